#pragma once
// Six phrases combined into one accompaniment: a master chord track, four tracks that follow its
// chords (pad, sequence, lead, bass) and a drum track played as recorded.

#include <memory>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/arrangement/MIDIChordPhrase.h"
#include "shared/arrangement/MIDIPhrase.h"

namespace zq {

class MIDIPhraseArranger {
public:
    static constexpr double kSamplesPerBeat = 24000.0;  // 48000 samples a second at 120 beats a minute

    MIDIPhraseArranger();
    virtual ~MIDIPhraseArranger() = default;

    std::shared_ptr<MIDIChordPhrase> chordTrack;
    std::shared_ptr<MIDIChordPhrase> padTrack;
    std::shared_ptr<MIDIChordPhrase> sequenceTrack;
    std::shared_ptr<MIDIChordPhrase> leadTrack;
    std::shared_ptr<MIDIChordPhrase> bassTrack;
    std::shared_ptr<MIDIPhrase> drumTrack;

    // Loads nothing: the tracks are filled by loading files into the phrases themselves.
    virtual void loadTrack(std::int64_t track, const fnd::URL& url);
    // Mixes and writes the mix as a standard MIDI file: one note per note-start record, with the
    // record's length, on the track of the record's channel; note-end records write nothing.
    // Failures are logged.
    virtual void save(const fnd::URL& url);
    // Mixes and converts to render-time MIDI events sorted by sample time: a note-on per note start
    // and a note-on of velocity 0 at its end (start + length, at most beat 16); note-end records
    // are not converted again. Program change and channel pressure carry two bytes.
    virtual std::vector<au::AUMIDIEvent> phraseEventsToAUMIDIEvents();

    // The records of the last mix.
    const PhraseEventList& mixedEvents() const { return events_; }
    // The sequence built by the last save.
    const std::shared_ptr<MIDISequence16>& savedSequence() const { return sequence_; }

private:
    void mixChannels();

    std::shared_ptr<MIDISequence16> sequence_;
    PhraseEventList events_;
};

}  // namespace zq
