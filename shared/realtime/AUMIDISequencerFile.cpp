// Loading and converting files for the player: runs on the calling thread, never on the render
// thread, which only receives the converted list.

#include <fmt/format.h>

#include <filesystem>

#include "shared/midi/Globals.h"
#include "shared/midi/MIDISequence.h"
#include "shared/realtime/AUMIDISequencer.h"

namespace zq {

void AUMIDISequencer::createSequence() { sequence = MIDISequence16::make(); }

void AUMIDISequencer::readFile(const fnd::URL& url) {
    sequence = MIDISequence16::make();
    // The file's tracks as they are, not a track per channel: the messages of one tick then play in the
    // file's order whatever their channels (a controller on channel 12 written before a note on channel 1
    // reaches the instrument first), as the host's player and zq_render play them.
    sequence->loadFlag = au::kMusicSequenceLoadSMF_PreserveTracks;
    sequence->loadFromFile(url);
    sequence->musicSequenceToSequenceNode();
}

AUMIDIEventList AUMIDISequencer::convertSequence() {
    AUMIDIEventList events = sequence->nodesToAUMIDIEvent(samplerate_, cable_, MIDISequence::TieOrder::read);
    // The player needs only the list: the tree's memory goes back now, and a new rate rebuilds the
    // tree from the platform sequence.
    sequence->releaseSequenceNode();
    return events;
}

void AUMIDISequencer::loadMIDIFile(const fnd::URL& url, bool force) {
    stop();
    tempoFactor_.store(1.0);
    currentFile_ = url;
    std::error_code ec;
    if (!std::filesystem::exists(url.path(), ec)) {
        safeprint("AUMIDISequencer::ERROR: The given MIDI file (" + url.path() + " does not exist.");
        currentFile_.reset();
        // A file waiting for the next wrap is no longer wanted either.
        if (isLoadPending_) {
            isLoadPending_ = false;
            pendingMain_.reset();
            handOver(PlayerCommand::Kind::loadPending, nullptr);
        }
        return;
    }
    safeprint("AUMIDISequencer: The following MIDI file will be loaded and parsed: " + url.path());
    if (!force) {
        // Converted now, swapped in by the render thread at the next wrap of a looping file.
        readFile(url);
        AUMIDIEventList events = convertSequence();
        pendingMain_ = makeFile(std::move(events));
        isLoadPending_ = true;
        handOver(PlayerCommand::Kind::loadPending, pendingMain_);
        return;
    }
    rewind();
    parseMIDIFile();
}

void AUMIDISequencer::parseMIDIFile() {
    if (!currentFile_) return;
    readFile(*currentFile_);
    mainFile_ = makeFile(convertSequence());
    pendingMain_.reset();
    isLoadPending_ = false;
    handOver(PlayerCommand::Kind::load, mainFile_);
    if (!isMultiChannel) setChannel(currentChannel_);
    if (auto* d = delegate()) d->sequencerDidLoad();
}

void AUMIDISequencer::loadSequence(const au::MusicSequence& music) {
    sequence = MIDISequence16::make();
    sequence->musicSequence = music;
    sequence->diagnostics();
    sequence->musicSequenceToSequenceNode();
    mainFile_ = makeFile(convertSequence());
    pendingMain_.reset();
    isLoadPending_ = false;
    handOver(PlayerCommand::Kind::load, mainFile_);
    if (!isMultiChannel) setChannel(currentChannel_);
    if (auto* d = delegate()) d->sequencerDidLoad();
}

void AUMIDISequencer::setSamplerate(double rate) {
    if (!(rate > 0.0) || rate == samplerate_) return;
    const double ratio = rate / samplerate_;
    samplerate_ = rate;
    adoptPending();
    if (!sequence || !sequence->sequenceNode) return;
    // The tree was released after the last conversion: it is rebuilt from the platform sequence.
    auto reconvert = [this] {
        if (sequence->musicSequence) sequence->musicSequenceToSequenceNode();
        return convertSequence();
    };
    // `sequence` holds the last file read: a file still waiting for the wrap is converted again
    // and handed over anew.
    if (pendingMain_) {
        pendingMain_ = makeFile(reconvert());
        handOver(PlayerCommand::Kind::loadPending, pendingMain_);
        return;
    }
    // Loaded events are converted again for the new rate; the position moves along.
    if (!mainFile_->events.empty()) {
        mainFile_ = makeFile(reconvert());
        if (!isMultiChannel) {
            const std::uint8_t ch = currentChannel_;
            auto keep = mainFile_;
            handOver(PlayerCommand::Kind::replace, keep, ratio);
            setChannel(ch);
        } else {
            handOver(PlayerCommand::Kind::replace, mainFile_, ratio);
        }
    }
}

AUMIDIEventList AUMIDISequencer::getTempoEvents() {
    if (!sequence || !sequence->musicSequence) return {};
    au::MusicTrack tempo;
    if (au::MusicSequenceGetTempoTrack(sequence->musicSequence, &tempo) != 0 || !tempo) return {};
    return sequence->getTempoEvents(tempo, samplerate_);
}

std::uint8_t AUMIDISequencer::getPatchForChannel(std::uint8_t channel) {
    if (channel > 15 || !sequence) return 0;
    return sequence->getPatches()[channel];
}

void AUMIDISequencer::saveMIDIFile(const fnd::URL& url) {
    if (!sequence || !sequence->musicSequence) {
        safeprint("MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden.");
        return;
    }
    const au::OSStatus status = au::MusicSequenceFileCreate(sequence->musicSequence, url, au::kMusicSequenceFile_MIDIType,
                                                            au::kMusicSequenceFileFlags_EraseFile, 0);
    if (status != 0) {
        safeprint(fmt::format("MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : {}", status));
        sequence->checkStatus(status);
    }
}

}  // namespace zq
