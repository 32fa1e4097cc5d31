#pragma once
// Plays a standard MIDI file with the engine's own sequencer (av::AVAudioSequencer) into audio
// units of an audio engine, instead of the render-clocked player. A file is loaded either straight
// into the sequencer or first through a MIDISequence16, which records the file's program changes
// per channel on the way; tracks are routed to one unit or to one unit per MIDI channel.
//
// Threads: none of its own; operations run on the caller's thread. Loading and routing lines go
// through debugprint (main queue); transport lines are written directly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioSequencer.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/SequenceFoundDelegate.h"

namespace zq {

class MIDISequencer : public SequenceFoundDelegate, public std::enable_shared_from_this<MIDISequencer> {
public:
    // The default file is the "test1.mid" resource of the calling module's bundle, or of `bundle`.
    static std::shared_ptr<MIDISequencer> make();
    static std::shared_ptr<MIDISequencer> make(const fnd::Bundle& bundle);
    ~MIDISequencer() override = default;

    std::optional<fnd::URL> defaultMIDIFile;  // no operation reads it
    std::shared_ptr<MIDISequence16> sequences;
    std::shared_ptr<av::AVAudioEngine> engine;
    std::shared_ptr<av::AVAudioUnit> unit;
    std::shared_ptr<av::AVAudioSequencer> sequencer;
    au::MusicSequence musicSequence;
    double lengthInSeconds = 0.0;
    double lengthInBeats = 0.0;
    std::optional<fnd::URL> currentMIDIFile;
    double currentPosition = 0.0;  // beats, kept by pause()
    std::vector<std::uint8_t> melodicPatches;
    std::vector<std::uint8_t> rhythmicPatches;
    std::array<std::uint8_t, 16> patches{};

    // Set-up.
    virtual void connect(const std::shared_ptr<av::AVAudioEngine>& engine);
    virtual void connect(const std::shared_ptr<av::AVAudioUnit>& unit);

    // Loading; failures are logged.
    virtual void loadMIDIFile(const fnd::URL& url);
    virtual void loadMIDIFileAndParse(const fnd::URL& url);
    virtual std::optional<std::vector<std::uint8_t>> sequenceData(const au::MusicSequence& sequence);

    // Routing.
    virtual void setTrackPorts();
    virtual void setTrackPorts(const std::vector<std::shared_ptr<av::AVAudioUnit>>& units);

    // Transport and queries; without a sequencer they report a stopped, empty player.
    virtual bool isPlaying();
    virtual bool start();
    virtual bool pause();
    virtual bool play();
    virtual bool stop();
    virtual double getPosition();
    virtual double getLength();
    virtual double getBeats();
    virtual double getTime();
    virtual fnd::PlistDictionary getInfo();
    virtual void setTempo(float factor);
    virtual void setPosition(float value);
    virtual void checkStatus(std::int32_t status);

    // Program numbers.
    virtual std::vector<std::uint8_t> getMelodicPatches();
    virtual std::vector<std::uint8_t> getRhythmicPatches();
    virtual std::uint8_t getPatch(std::int64_t channel);
    virtual void resetPatches();

    void foundProgramChangeEvent(const std::shared_ptr<MidiProgramChangeEvent>& event) override;

protected:
    explicit MIDISequencer(const fnd::Bundle& bundle);

private:
    // Raises the lengths to the track's and logs them.
    void updateLengths(const av::AVMusicTrack& track);
};

}  // namespace zq
