// Loading files for the player. Until the sequence layer is in, only converted lists can be
// handed over (loadEvents).

#include "shared/midi/Globals.h"
#include "shared/realtime/AUMIDISequencer.h"

namespace zq {

void AUMIDISequencer::createSequence() {}
AUMIDIEventList AUMIDISequencer::convertSequence() { return {}; }
void AUMIDISequencer::loadMIDIFile(const fnd::URL& url, bool) {
    stop();
    safeprint("AUMIDISequencer::ERROR: The given MIDI file (" + url.path() + " does not exist.");
}
void AUMIDISequencer::parseMIDIFile() {}
void AUMIDISequencer::loadSequence(const au::MusicSequence&) {}
void AUMIDISequencer::setSamplerate(double rate) {
    if (rate > 0.0) samplerate_ = rate;
}
AUMIDIEventList AUMIDISequencer::getTempoEvents() { return {}; }
std::uint8_t AUMIDISequencer::getPatchForChannel(std::uint8_t) { return 0; }
void AUMIDISequencer::saveMIDIFile(const fnd::URL&) {}

}  // namespace zq
