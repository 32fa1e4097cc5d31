/*
 * Wraps an av::AVAudioSequencer that comes into being when an engine is connected; until then
 * loading and transport calls return early. Loading clears patches and lengths, hands the file or
 * its parsed form to the sequencer and, if a unit is connected, routes the tracks to it. Routing
 * also measures the tracks, and getPosition() uses the resulting length to notice the end of
 * playback. When a file is parsed, its program changes come back through foundProgramChangeEvent()
 * and fill the patch tables. Positions are handled in beats, but the end test works in seconds.
 */
#include "shared/realtime/MIDISequencer.h"

#include <algorithm>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
void print(const std::string& line) { fnd::Log::writeLine(line); }
}  // namespace

std::shared_ptr<MIDISequencer> MIDISequencer::make() { return make(fnd::Bundle::main()); }

std::shared_ptr<MIDISequencer> MIDISequencer::make(const fnd::Bundle& bundle) {
    return std::shared_ptr<MIDISequencer>(new MIDISequencer(bundle));
}

MIDISequencer::MIDISequencer(const fnd::Bundle& bundle) {
    fnd::URL url = bundle.url("test1", "mid");
    if (!url.isEmpty()) defaultMIDIFile = url;
}

void MIDISequencer::connect(const std::shared_ptr<av::AVAudioEngine>& newEngine) {
    engine = newEngine;
    // Built once, at the first engine that is not null, and kept from then on.
    if (engine != nullptr && sequencer == nullptr) sequencer = std::make_shared<av::AVAudioSequencer>(engine);
}

void MIDISequencer::connect(const std::shared_ptr<av::AVAudioUnit>& newUnit) { unit = newUnit; }

void MIDISequencer::loadMIDIFile(const fnd::URL& url) {
    resetPatches();
    stop();
    // updateLengths() can only raise these values, so without the zeroes a short file would
    // inherit the length of a longer one loaded before it.
    lengthInSeconds = 0.0;
    lengthInBeats = 0.0;
    if (sequencer == nullptr) return;
    if (auto loaded = sequencer->load(url, av::AVMusicSequenceLoadSMF_ChannelsToTracks); !loaded) {
        debugprint("MIDISequencer::loadMIDIFile() : ERROR: The MIDI file could not be loaded: " +
                   loaded.error().description);
        return;
    }
    debugprint("MIDISequencer::loadMIDIFile() : The following file was loaded into the sequencer: " + url.absoluteString());
    // Set only after a successful load: on failure the earlier URL stays, although patches and
    // lengths are already cleared.
    currentMIDIFile = url;
    // Without a unit the lengths stay 0 as well, because tracks are measured only while they are
    // being routed. A unit connected later needs a call of setTrackPorts().
    if (unit != nullptr) {
        setTrackPorts();
        sequencer->prepareToPlay();
    }
}

void MIDISequencer::loadMIDIFileAndParse(const fnd::URL& url) {
    resetPatches();
    stop();
    lengthInSeconds = 0.0;
    lengthInBeats = 0.0;
    if (sequencer == nullptr) {
        debugprint("MIDISequencer::loadMIDIFileAndParse() : ERROR: sequencer is nil");
        return;
    }
    sequences = MIDISequence16::make();
    // Set before loading and parsing, so that program changes found on the way can reach this
    // object. weak_from_this() yields a usable pointer because make() puts the object into a
    // shared_ptr.
    sequences->delegate = weak_from_this();  // not owned: the sequence does not keep this object alive
    sequences->loadFromFile(url);
    sequences->musicSequenceToSequenceNode();
    musicSequence = sequences->musicSequence;
    // The sequencer receives the parsed sequence as MIDI file bytes in memory, so both work from
    // the same reading of the file.
    auto data = sequenceData(musicSequence);
    if (!data) {
        debugprint("MIDISequencer::loadMIDIFileAndParse() : ERROR: Could not receive data from music sequence.");
        return;
    }
    if (auto loaded = sequencer->load(std::span<const std::uint8_t>(*data), av::AVMusicSequenceLoadSMF_ChannelsToTracks);
        !loaded) {
        debugprint("MIDISequencer::loadMIDIFileAndParse() : ERROR: The external sequencer could not load Data. Status: " +
                   loaded.error().description);
        return;
    }
    debugprint("MIDISequencer::loadMIDIFileAndParse() : The external sequencer was loaded with data.");
    currentMIDIFile = url;
    if (unit != nullptr) {
        setTrackPorts();
        sequencer->prepareToPlay();
    }
}

std::optional<std::vector<std::uint8_t>> MIDISequencer::sequenceData(const au::MusicSequence& sequence) {
    std::vector<std::uint8_t> data;
    const au::OSStatus status = au::MusicSequenceFileCreateData(sequence, au::kMusicSequenceFile_MIDIType,
                                                                au::kMusicSequenceFileFlags_EraseFile, 480, &data);
    if (status != au::noErr) {
        debugprint("MIDISequencer::sequenceData() : Error: Could not convert music sequence to data. Status: " +
                   std::to_string(status));
        return std::nullopt;
    }
    return data;
}

void MIDISequencer::updateLengths(const av::AVMusicTrack& track) {
    // Keeps the longest track: lengths of 10, 12.5 and 7 seconds end at 12.5. Seconds and beats
    // are compared separately.
    lengthInSeconds = std::max(lengthInSeconds, track.lengthInSeconds());
    lengthInBeats = std::max(lengthInBeats, track.lengthInBeats());
    debugprint("lengthInSeconds: " + fnd::shortest(lengthInSeconds) + ", lengthInBeats: " + fnd::shortest(lengthInBeats));
}

void MIDISequencer::setTrackPorts() {
    if (unit == nullptr) {
        debugprint("MIDISequencer::setTrackPorts() : ERROR: The synthesizer is nil.");
        return;
    }
    if (sequencer == nullptr) return;
    if (const auto& tempo = sequencer->tempoTrack()) tempo->setDestinationAudioUnit(unit);
    for (const auto& track : sequencer->tracks()) {
        updateLengths(*track);
        track->setDestinationAudioUnit(unit);
    }
}

void MIDISequencer::setTrackPorts(const std::vector<std::shared_ptr<av::AVAudioUnit>>& units) {
    if (sequencer == nullptr) return;
    // The tempo track has no channel record and goes to the first unit.
    if (const auto& tempo = sequencer->tempoTrack(); tempo && !units.empty()) tempo->setDestinationAudioUnit(units.front());
    const auto& tracks = sequencer->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        updateLengths(*tracks[i]);
        // The channel recorded for the track while parsing; tracks without a record (no parsed
        // sequence, or past the 256 the record can name) count as channel 0.
        const std::size_t channel = (sequences != nullptr && i <= 0xFF)
                                        ? sequences->getChannelAssignment(static_cast<std::uint8_t>(i))
                                        : 0;
        // With four units, a track recorded for channel 9 ends the routing here. Tracks before it
        // already have their unit, those after it are neither measured nor routed, and the length
        // of this one has been counted.
        if (channel >= units.size()) {
            debugprint("MIDISequencer::setTrackPorts() : ERROR: The unit count is smaller than the channel number.");
            return;
        }
        tracks[i]->setDestinationAudioUnit(units[channel]);
    }
}

bool MIDISequencer::isPlaying() { return sequencer != nullptr && sequencer->isPlaying(); }

bool MIDISequencer::start() {
    if (sequencer == nullptr) return false;
    if (isPlaying()) stop();
    sequencer->setCurrentPositionInBeats(0.0);
    if (auto started = sequencer->start(); !started) {
        print("Error: The sequencer could not be started: " + started.error().description);
        return false;
    }
    print("The sequencer is playing.");
    return true;
}

bool MIDISequencer::play() {
    if (sequencer == nullptr) return false;
    if (isPlaying()) stop();
    // The position comes from the last pause(), not from the sequencer, which the stop() above may
    // just have moved to beat 0.
    sequencer->setCurrentPositionInBeats(currentPosition);
    if (auto started = sequencer->start(); !started) {
        // currentPosition is left as it was, so another play() tries the same place again.
        sequencer->setCurrentPositionInBeats(0.0);
        print("Error: The sequencer could not be started. Status: " + started.error().description);
        return false;
    }
    print("The sequencer is playing / continuing.");
    return true;
}

bool MIDISequencer::pause() {
    if (sequencer != nullptr) {
        if (sequencer->isPlaying()) sequencer->stop();
        // Read after stopping, so that playback cannot run on past the stored beat. When nothing
        // is playing, the sequencer's present position is stored.
        currentPosition = sequencer->currentPositionInBeats();
    }
    print("The sequencer was paused.");
    return true;
}

bool MIDISequencer::stop() {
    // False means that nothing was playing; the position is then left where it is.
    if (!isPlaying()) return false;
    sequencer->stop();
    sequencer->setCurrentPositionInBeats(0.0);
    print("The sequencer was stopped.");
    return true;
}

double MIDISequencer::getPosition() {
    if (sequencer == nullptr) return 0.0;
    // Allows four seconds beyond the longest track: a file of 60 seconds is ended once the
    // position passes 64. While no length is known, the limit is 5 seconds.
    const double limit = lengthInSeconds > 0 ? lengthInSeconds + 4.0 : 5.0;
    // This query also ends playback: past the limit it stops the sequencer and rewinds, and the
    // caller gets the rewound position. The class has no timer for this, so the check happens only
    // when a caller asks.
    if (sequencer->currentPositionInSeconds() > limit) {
        if (isPlaying()) stop();
        sequencer->setCurrentPositionInBeats(0.0);
        print("The sequencer has been finished.");
    }
    return sequencer->currentPositionInBeats();
}

// Gives 1.0 while no track has been measured, so a caller can divide by the result.
double MIDISequencer::getLength() { return lengthInSeconds > 0 ? lengthInSeconds : 1.0; }
double MIDISequencer::getBeats() { return lengthInBeats > 0 ? lengthInBeats : 1.0; }
double MIDISequencer::getTime() { return sequencer != nullptr ? sequencer->currentPositionInSeconds() : 0.0; }

fnd::PlistDictionary MIDISequencer::getInfo() { return sequencer != nullptr ? sequencer->userInfo() : fnd::PlistDictionary{}; }

void MIDISequencer::setTempo(float factor) {
    if (sequencer != nullptr) sequencer->setRate(factor);
}

void MIDISequencer::setPosition(float value) {
    if (sequencer != nullptr) sequencer->setCurrentPositionInBeats(value);
}

void MIDISequencer::checkStatus(std::int32_t) {}

std::vector<std::uint8_t> MIDISequencer::getMelodicPatches() { return melodicPatches; }
std::vector<std::uint8_t> MIDISequencer::getRhythmicPatches() { return rhythmicPatches; }

std::uint8_t MIDISequencer::getPatch(std::int64_t channel) {
    // The argument is signed and wide, so both ends are tested before it becomes an index: -1 and
    // 16 give 0.
    return (channel >= 0 && channel < 16) ? patches[static_cast<std::size_t>(channel)] : 0;
}

void MIDISequencer::resetPatches() {
    // Both lists start with program 0 and are not empty after a reset.
    melodicPatches = {0};
    rhythmicPatches = {0};
    patches.fill(0);
}

void MIDISequencer::foundProgramChangeEvent(const std::shared_ptr<MidiProgramChangeEvent>& event) {
    // patches has 16 entries, so a higher channel must not get through to the index below.
    if (event == nullptr || event->channel > 15) return;
    const std::uint8_t program = event->value;
    // The last change on a channel wins here, while melodicPatches gathers each program once
    // across the channels: after a reset, programs 5, 0 and 5 leave {0, 5}.
    patches[event->channel] = program;
    if (std::find(melodicPatches.begin(), melodicPatches.end(), program) == melodicPatches.end())
        melodicPatches.push_back(program);
}

}  // namespace zq
