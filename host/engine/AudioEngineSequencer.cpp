// The host's MIDI-file player: a file read with the MIDI data layer, turned back into standard MIDI
// file data and played by the engine's sequencer into the instrument.

#include <algorithm>
#include <cmath>

#include "host/engine/AudioEngine.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/AVAudioSession.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "shared/midi/FileMemory.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
// Posts a state notification to the main queue; skipped when there is no delegate then.
void postState(const std::weak_ptr<AudioEngineDelegate>& delegate, const char* state) {
    if (delegate.expired()) return;
    // The block runs later, so it holds the delegate weakly and locks it again; a delegate that
    // goes away in between just misses the notice. The state text is kept as a bare pointer, so
    // callers must pass string literals or other text that outlives the block.
    fnd::MainQueue::async([delegate, state] {
        if (auto d = delegate.lock()) d->onSequencerState(state);
    });
}
}  // namespace

// Every path returns false. The transport methods return whether the piece plays after the call,
// and after a stop it does not.
bool AudioEngine::stopSequencer() {
    // The timer goes first, and even without a sequencer, so that no repeating tick outlives the
    // playback it reports on.
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    if (!sequencer_) return false;
    if (sequencer_->isPlaying()) sequencer_->stop();
    // startPlaying begins at this stored position, so clearing it makes the next play start from
    // the beginning.
    currentPosition_ = 0;
    postState(delegate_, "stop");
    // A note whose note-off had not yet been played would otherwise go on sounding.
    sendAllNotesOff();
    return false;
}

void AudioEngine::loadMIDIFile(const fnd::URL& url) {
    // The method returns nothing, so this text carries the outcome. It holds the reason of the
    // stage now being tried, is replaced as later stages fail, and is emptied only once the player
    // has taken the data.
    midiFileProblem_ = "the instrument is not loaded";
    // Leaving here, before closeMIDIFile, keeps a file loaded earlier as it was.
    if (!instrument_ || !instrument_->audioUnit0()) return;
    // This has to work on the old sequencer, stopping it and its timer, before the next line lets
    // that sequencer go.
    closeMIDIFile();
    // Without this reset the new player would be constructed while the old one was still held on
    // the same engine.
    sequencer_.reset();
    sequencer_ = std::make_shared<av::AVAudioSequencer>(engine_);
    resetAllControllers();
    connectTracks();
    if (!sequencer_) {
        midiFileProblem_ = "the player could not be made";
        safeprint("AudioEngine::loadMIDIFile() : ERROR: The sequencer is not initialized.");
        return;
    }
    stopSequencer();
    if (auto why = midiFileMemoryRefusal(url.path())) {
        midiFileProblem_ = *why;
        safeprint("AudioEngine::loadMIDIFile() : ERROR: The MIDI file '" + url.path() + "' is not read: " + *why + ".");
        return;
    }
    // A file the MIDI data layer cannot read is a failed load, not an empty piece.
    {
        // The probe sequence exists only for its load status. The outcome of loadFromFile further
        // down is not looked at, so an unreadable file has to be caught here.
        au::MusicSequence probe;
        au::NewMusicSequence(&probe);
        std::string reason;
        const au::OSStatus status = au::MusicSequenceFileLoad(probe, url, au::kMusicSequenceFile_MIDIType, 0, &reason);
        if (status != au::noErr) {
            midiFileProblem_ = reason.empty() ? "it could not be read (status " + std::to_string(status) + ")"
                                              : "it could not be read: " + reason;
            safeprint("AudioEngine::loadMIDIFile() : ERROR: The MIDI file '" + url.path() + "' could not be read. Status: " +
                      std::to_string(status) + (reason.empty() ? std::string() : " (" + reason + ")"));
            return;
        }
    }
    sequence_ = MIDISequence16::make();
    events_.clear();
    // Clearing the flag with the list makes getEvents build the events of the new file on its next
    // call, not now.
    eventsMade_ = false;
    // The file's tracks as they are, not a track per channel: the messages of one tick then play in the
    // file's order whatever their channels (a track per channel would put channel 1's note before
    // channel 9's controller written ahead of it), as zq_render plays them (au::playsBefore).
    sequence_->loadFlag = au::kMusicSequenceLoadSMF_PreserveTracks;
    sequence_->loadFromFile(url);
    auto data = sequenceData(&sequence_->musicSequence);
    if (!data) {
        midiFileProblem_ = "its notes could not be handed to the player";
        safeprint("AudioEngine::loadMIDIFile() : ERROR: Could not receive data from music sequence.");
        return;
    }
    if (auto loaded = sequencer_->load(*data, av::AVMusicSequenceLoadSMF_PreserveTracks); !loaded) {
        midiFileProblem_ = "the player could not take it: " + loaded.error().description;
        safeprint("AudioEngine::loadMIDIFile() : Error: The external sequencer could not load Data. Status: " +
                  loaded.error().description);
        return;
    }
    midiFileProblem_.clear();
    safeprint("AudioEngine::loadMIDIFile() : The external sequencer was loaded with data.");
    connectTracks();  // now that the tracks exist
    sequencer_->prepareToPlay();
    // This reads the player's tracks, so it must follow the load. onTimer and the position setters
    // compare against these lengths.
    updateLengths();
    // closeMIDIFile has emptied the path, so a load that fails after that point leaves no current
    // file behind.
    currentMIDIFile_ = url.path();
    // Unlike the state notices, this call reaches the delegate directly on the loading thread.
    if (auto d = delegate_.lock()) d->onMIDIFileLoaded(url);
}

// With both lengths at zero the progress methods return 0 instead of dividing by the lengths of
// the old file.
void AudioEngine::closeMIDIFile() {
    stopSequencer();
    currentMIDIFile_.clear();
    currentPosition_ = 0;
    lengthInSeconds_ = 0;
    lengthInBeats_ = 0;
    sendAllNotesOff();
}

// Gives the bytes of a standard MIDI file held in memory, or nothing when the sequence is null or
// the conversion fails. Both failures are logged here, so the caller only has to stop.
std::optional<std::vector<std::uint8_t>> AudioEngine::sequenceData(const au::MusicSequence* sequence) {
    if (sequence == nullptr) {
        safeprint("AudioEngine::sequenceData() : ERROR: MusicSequence is nil.");
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    const au::OSStatus status = au::MusicSequenceFileCreateData(*sequence, au::kMusicSequenceFile_MIDIType,
                                                                au::kMusicSequenceFileFlags_EraseFile, 480, &data);
    if (status != au::noErr) {
        safeprint("AudioEngine::sequenceData() : ERROR: " + std::to_string(status) + ". \n" +
                  "Could not convert the sequence to data object.");
        return std::nullopt;
    }
    return data;
}

void AudioEngine::connectTracks() {
    if (!instrument_) {
        safeprint("AudioEngine::connectTracks() : ERROR: Audio Unit not available yet.");
        return;
    }
    if (!sequencer_) return;
    for (const auto& track : sequencer_->tracks()) track->setDestinationAudioUnit(instrument_->avAudioUnit);
}

// The list is built on first use and then kept. The reference is to the member itself, so its
// contents change when another file is loaded.
const AUMIDIEventList& AudioEngine::getEvents() {
    if (!eventsMade_ && sequence_) makeEvents();
    return events_;
}

void AudioEngine::makeEvents() {
    events_.clear();
    eventsMade_ = true;
    if (!sequence_) {
        safeprint("AudioEngine::makeEvents() : ERROR: THe sequence is undefined.");
        return;
    }
    sequence_->musicSequenceToSequenceNode();
    // The sample rate is read at this moment. The kept list is not rebuilt if the session's rate
    // changes afterwards.
    events_ = sequence_->nodesToAUMIDIEvent(sessionSampleRate(), 0);
    sequence_->releaseSequenceNode();  // the list is what is kept; the tree was only the way to it
}

// Takes the longest track, separately for seconds and for beats: tracks of 10 and 12.5 seconds
// give 12.5. Both start from zero so that a short piece does not keep the length of a longer one
// before it.
void AudioEngine::updateLengths() {
    if (!sequencer_) return;
    lengthInSeconds_ = 0;
    lengthInBeats_ = 0;
    for (const auto& track : sequencer_->tracks()) {
        if (track->lengthInSeconds() > lengthInSeconds_) lengthInSeconds_ = track->lengthInSeconds();
        if (track->lengthInBeats() > lengthInBeats_) lengthInBeats_ = track->lengthInBeats();
    }
}

// Common start of every play method; the caller must have checked that sequencer_ is set. It
// starts at currentPosition_, which a pause or playSequencerFrom has stored, and returns true only
// if the player really started.
bool AudioEngine::startPlaying(const char* operation) {
    sequencer_->setCurrentPositionInSeconds(currentPosition_);
    if (auto started = sequencer_->start(); !started) {
        // Only the player is wound back. currentPosition_ keeps its value, so another attempt
        // starts from the place that was asked for.
        sequencer_->setCurrentPositionInSeconds(0);
        midiFileProblem_ = "the player did not start: " + started.error().description;
        safeprint(std::string("AudioEngine::") + operation + "() : ERROR: " + started.error().description + ". \n" +
                  "The sequencer could not be started.");
        return false;
    }
    // A play during playback would otherwise leave two timers reporting side by side.
    if (timer_) timer_->invalidate();
    // The engine owns the timer, so a strong reference in the callback would make a cycle and keep
    // the engine alive.
    std::weak_ptr<AudioEngine> weak = weak_from_this();
    timer_ = fnd::Timer::scheduledTimer(0.1, true, [weak](fnd::Timer&) {
        if (auto self = weak.lock()) self->onTimer();
    });
    timer_->setTolerance(0.02);
    postState(delegate_, "play");
    return true;
}

// A call during playback starts again from the last stored position, not from where the piece has
// got to: after playSequencerFrom(30) it goes back to 30 seconds.
bool AudioEngine::playSequencer() {
    if (!sequencer_) return false;
    if (sequencer_->isPlaying()) sequencer_->stop();
    return startPlaying("playSequencer");
}

bool AudioEngine::playSequencerFrom(double seconds) {
    if (!sequencer_) return false;
    if (sequencer_->isPlaying()) sequencer_->stop();
    // With a length of 60, 75 becomes 60 and -3 becomes 0. NaN passes through std::clamp
    // unchanged, so it is caught first; infinity also gives 0, not the end.
    currentPosition_ = std::isfinite(seconds) ? std::clamp(seconds, 0.0, lengthInSeconds_) : 0.0;
    return startPlaying("playSequencer");
}

bool AudioEngine::pauseSequencer() {
    if (!sequencer_) return false;
    if (sequencer_->isPlaying()) sequencer_->stop();
    // The next start resumes from the position kept here.
    currentPosition_ = sequencer_->currentPositionInSeconds();
    postState(delegate_, "pause");
    return false;
}

// Returns the state after the call: true if this call started playback, false if it paused, could
// not start or had no sequencer.
bool AudioEngine::toggleSequencer() {
    if (!sequencer_) return false;
    if (!sequencer_->isPlaying()) return startPlaying("toggleSequencer");
    currentPosition_ = sequencer_->currentPositionInSeconds();
    sequencer_->stop();
    postState(delegate_, "pause");
    return false;
}

void AudioEngine::onTimer() {
    const double position = sequencerPosition();
    // A crowded end is played whole: the player ends once the last of its messages went to the instrument.
    // Where the render ends the piece itself (see setPieceEndLeftToRender) the timer reports progress only.
    if (!pieceEndLeftToRender_ && lengthInSeconds_ <= position && !(sequencer_ && sequencer_->hasWaitingMessages())) {
        // Stopping first puts the "stop" notice on the main queue ahead of the finished notice. It
        // also ends the timer, so the end is reported once.
        stopSequencer();
        if (!delegate_.expired()) {
            fnd::MainQueue::async([delegate = delegate_] {
                if (auto d = delegate.lock()) d->onSequencerFinished();
            });
        }
        return;
    }
    if (delegate_.expired()) return;
    std::weak_ptr<AudioEngine> weak = weak_from_this();
    // The length is taken at the tick, but the position is read again when the block runs, so a
    // busy main queue does not deliver a stale one. If the engine has gone by then, 0 is reported.
    const double length = lengthInSeconds_;
    fnd::MainQueue::async([weak, delegate = delegate_, length] {
        auto d = delegate.lock();
        if (!d) return;
        auto self = weak.lock();
        d->onSequencerProgress(self ? self->sequencerPosition() : 0.0, length);
    });
}

double AudioEngine::sequencerPosition() { return sequencer_ ? sequencer_->currentPositionInSeconds() : 0.0; }
double AudioEngine::sequencerPositionInBeats() { return sequencer_ ? sequencer_->currentPositionInBeats() : 0.0; }

void AudioEngine::setSequencerPosition(double seconds) {
    // A position outside the piece is ignored, not clamped as in playSequencerFrom. NaN fails the
    // comparisons and is ignored too.
    if (seconds >= 0 && sequencer_ && seconds <= lengthInSeconds_) sequencer_->setCurrentPositionInSeconds(seconds);
}

void AudioEngine::setSequencerPositionInBeats(double beats) {
    if (beats >= 0 && sequencer_ && beats <= lengthInBeats_) sequencer_->setCurrentPositionInBeats(beats);
}

double AudioEngine::sequencerProgress() {
    // Written as a negated comparison so that a zero length and a NaN are both turned away before
    // the division.
    if (!sequencer_ || !(lengthInSeconds_ > 0)) return 0;
    // The position can run past the end before the next timer tick, so the fraction is capped at
    // 1.
    return std::min(1.0, sequencerPosition() / lengthInSeconds_);
}

double AudioEngine::sequencerProgressInBeats() {
    if (!sequencer_ || !(lengthInBeats_ > 0)) return 0;
    return std::min(1.0, sequencerPositionInBeats() / lengthInBeats_);
}

std::int64_t AudioEngine::sequencerSamplePosition() {
    // At 44100 Hz, 200 seconds long and a quarter through, this gives 44100 * 200 * 0.25 =
    // 2205000. Going through the capped progress keeps the result from passing the end of the
    // piece.
    return static_cast<std::int64_t>(sessionSampleRate() * lengthInSeconds_ * sequencerProgress());
}

std::int64_t AudioEngine::sequencerSamplePositionInBeats() {
    // The beat position in seconds through the file's tempo map.
    if (!sequencer_) return 0;
    // Length times progress gives back the beat position, capped at the last beat. No fixed factor
    // could turn it into seconds, since the tempo may change within the file.
    const double seconds = sequencer_->secondsForBeats(lengthInBeats_ * sequencerProgressInBeats());
    return static_cast<std::int64_t>(sessionSampleRate() * seconds);
}

bool AudioEngine::isSequencerPlaying() { return sequencer_ && sequencer_->isPlaying(); }

void AudioEngine::setSequencerRate(float rate) {
    if (sequencer_) sequencer_->setRate(rate);
}

float AudioEngine::sequencerRate() { return sequencer_ ? sequencer_->rate() : 1.0f; }

void AudioEngine::loadPreset(std::int64_t number) {
    loadPresetFile(number == 40 ? "Presets/Base Model 40 (RR)" : "default", "aupreset");
}

void AudioEngine::loadPresetFile(const std::string& name, const std::string& extension) {
    const fnd::URL url = fnd::Bundle::main().url(name, extension);
    if (!url.path().empty()) {
        safeprint("AudioEngine::loadPresetFile() : The file '" + url.path() + "' will be loaded into the sampler.");
    } else {
        safeprint("AudioEngine::loadPresetFile() : ERROR: Preset file could not be found in resources.");
    }
}

}  // namespace zq
