#pragma once
// A piece of MIDI music in its two forms: a platform music sequence (the form in which standard
// MIDI files are loaded and saved) and a node tree mirroring it (the form the rest of the system
// inspects and converts into sample-timed render events).
//
// Objects are made by the static `make()` of their class, which constructs and then runs the
// virtual `init()`: that is where the overridable `create(numberOfTracks)` runs, so a subclass's
// version of it takes effect during creation. The operations are split over several source files
// by subject (tracks and properties, reading, tempo, render conversion); further groups of
// operations go into further files of the same class.
//
// Failures are written as German log lines through safeprint and never thrown; operations go on or
// return a neutral value. One thread uses an object at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/URL.h"
#include "shared/midi/EventNodes.h"
#include "shared/midi/PayloadRecords.h"
#include "shared/midi/SequenceFoundDelegate.h"
#include "shared/realtime/AUMIDIEventEx.h"

namespace zq {

using au::OSStatus;

// Render-time event records, sorted by sample time; the caller owns them.
using AUMIDIEventList = std::vector<std::shared_ptr<AUMIDIEventEx>>;

class MIDISequence : public std::enable_shared_from_this<MIDISequence> {
public:
    // The MIDI channel found on one platform track while reading.
    class ChannelAssignment {
    public:
        virtual ~ChannelAssignment() = default;
        std::int64_t index = 0;    // platform track index, 0-15
        std::uint8_t channel = 0;  // channel of the last channel event of that track; 0 without one
    };

    // A one-track sequence and tree.
    static std::shared_ptr<MIDISequence> make();
    virtual ~MIDISequence();
    MIDISequence(const MIDISequence&) = delete;
    MIDISequence& operator=(const MIDISequence&) = delete;

    // Name of the module the code runs in, shown in the text form of render records
    // ("ZOV_Quintara_Extension.AUMIDIEventEx"). A program sets it once at start-up.
    static void setModuleName(const char* name);
    static const char* moduleName();

    const std::int16_t midiResolution = 480;  // ticks per quarter note; nothing reads it
    std::uint16_t maxTracks = 16;             // platform tracks the tree is expected to mirror
    au::MusicSequenceLoadFlags loadFlag = au::kMusicSequenceLoadSMF_ChannelsToTracks;
    // Listener of the reading; not owned (a listener often owns the sequence it listens to).
    std::weak_ptr<SequenceFoundDelegate> delegate;
    au::MusicSequence musicSequence;             // shared: released when its last owner lets go
    std::shared_ptr<SequenceNode> sequenceNode;  // the node tree
    double sequenceLength = 0.0;                 // beats: the latest event position seen
    double currentTempo = 120.0;                 // beats per minute

    // Sequence and tracks.
    virtual void create(std::uint16_t numberOfTracks);
    virtual void deleteTrack(const au::MusicTrack& track);
    // Empties every platform track and sets sequenceLength to 0; the node tree stays.
    virtual void clear();
    // Empties one platform track (every event, also those at beat 0).
    virtual void clear(const au::MusicTrack& track);

    virtual std::uint32_t getTrackIndex(const au::MusicTrack& track);
    virtual double getTrackLength(const au::MusicTrack& track);
    virtual au::MusicTrackLoopInfo getTrackLoopInfo(const au::MusicTrack& track);
    virtual double getTrackOffsetTime(const au::MusicTrack& track);
    virtual bool getTrackMuteStaus(const au::MusicTrack& track);
    virtual bool getTrackSoloStatus(const au::MusicTrack& track);
    virtual bool getTrackAutomatedParameters(const au::MusicTrack& track);
    virtual std::int16_t getTrackTimeResolution(const au::MusicTrack& track);

    virtual void setTrackLength(const au::MusicTrack& track, double value);
    virtual void setLoopInfo(const au::MusicTrack& track, double from, double to, std::int32_t times);
    virtual void setOfssetTime(const au::MusicTrack& track, double offset);
    virtual void setMuteStatus(const au::MusicTrack& track, bool value);
    virtual void setSoloStatus(const au::MusicTrack& track, bool value);
    // Both take a list of tracks and leave them as they are.
    virtual void setAutomatedParameters(const std::vector<au::MusicTrack>& tracks);
    virtual void setTimeResolution(const std::vector<au::MusicTrack>& tracks);

    // Replaces the held platform sequence only; the node tree stays.
    virtual void setMusicSequence(const au::MusicSequence& sequence);
    virtual au::MusicSequence getMusicSequence();
    virtual std::shared_ptr<SequenceNode> getSequenceNode();
    virtual double getLength();
    // Platform tracks without the tempo track; -1 without a platform sequence, 0 when unreadable.
    virtual std::int64_t getNumberOfTracks();
    // The track at the index, or none (with a log line).
    virtual au::MusicTrack getTrack(std::int64_t trackIndex);

    virtual void ensureSongLength(double length);

    // Tempo.
    // Replaces every tempo change by one at beat 0.
    virtual void setTempo(double tempo);
    virtual double getTempo();
    // Deletes every tempo change of the track.
    virtual void removeTempoEvents(const au::MusicTrack& track);
    // One render-time tempo record per tempo change of the track, in track order.
    virtual AUMIDIEventList getTempoEvents(const au::MusicTrack& track, double samplerate);
    // Adds one tempo change; the others stay.
    virtual void setTempo(double tempo, double at);
    virtual au::MusicTrack getTempoTrack();

    // Channel assignments and patches found by the last reading.
    virtual const std::vector<std::shared_ptr<ChannelAssignment>>& getChannelAssignments() const;
    virtual void setChannelAssignments(std::vector<std::shared_ptr<ChannelAssignment>> assignments);
    virtual const std::array<std::uint8_t, 16>& getPatches() const;
    virtual void setPatches(const std::array<std::uint8_t, 16>& values);
    // `channel` is a position in the assignment list (the platform track index after a clean read).
    virtual std::uint8_t getChannelAssignment(std::uint8_t channel);
    virtual std::uint8_t getPatchForChannel(std::uint8_t channel);

    // Reading.
    // Refills the node tree, the assignments and the patches from the platform sequence.
    virtual void musicSequenceToSequenceNode();
    // Adds one node per event of the track to the tree and reports it; index -1 is the tempo track.
    virtual void iterateEvents(const au::MusicTrack& track, std::int64_t index);
    // Writes the platform sequence's tracks and events to the log.
    virtual void diagnostics();
    // Replaces the platform sequence by a standard MIDI file's content; the tree is not touched.
    // A file that cannot be loaded leaves an empty sequence and tree of sixteen tracks.
    virtual void loadFromFile(const fnd::URL& url);
    virtual bool isEmpty(const au::MusicTrack& track);
    // Append at most 1024 payload bytes of the record to the node's data.
    virtual void fillUserData(MusicEventUserDataEx* source, UserEvent* dest);
    virtual void fillMetaData(MIDIMetaEventEx* source, UserEvent* dest);
    virtual void fillSysExData(MIDIRawDataEx* source, SystemExclusiveEvent* dest);
    // Logs the status, the platform's description of it and its meaning.
    virtual void checkStatus(std::int32_t status);

    // Render conversion (not overridable). Sample times at a fixed 120 beats per minute
    // (samplerate x 0.5 samples per beat); the tempo travels in the list as tempo records.
    AUMIDIEventList nodesToAUMIDIEvent(double samplerate, std::uint8_t cable);
    // The fixed-size form: three data bytes per event, no tempo records, no payloads.
    std::vector<au::AUMIDIEvent> nodesToAUMIDIEvent(double samplerate);
    void nodesToPhraseEvents() {}
    void diagnose(const std::string& /*text*/) {}

protected:
    MIDISequence() = default;
    // Second phase of creation: runs create(1).
    virtual void init();

    // Reading helpers.
    // Adds the node to a tree track and returns whether it was added.
    bool addNode(const std::shared_ptr<TrackNode>& track, const std::shared_ptr<EventNode>& node);
    std::shared_ptr<TrackNode> nodeTrack(std::int64_t index) const;
    void readEvent(double time, au::MusicEventType type, const void* data, std::uint32_t size, std::int64_t index,
                   ChannelAssignment& assignment);
    void readMeta(double time, const void* data, std::uint32_t size, std::int64_t index);
    void readChannelMessage(double time, const au::MIDIChannelMessage& message, ChannelAssignment& assignment);

    // Walks the tempo track for removeTempoEvents (remove) or getTempoEvents (collect).
    void walkTempoTrack(const au::MusicTrack& track, double samplerate, bool remove, AUMIDIEventList* out);

    // "MIDISequence::Fehler: <status>. \n<text>"
    void logFailure(std::int32_t status, const char* text);

private:
    std::vector<std::shared_ptr<ChannelAssignment>> channelAssignments;
    std::array<std::uint8_t, 16> patches{};
};

// The sixteen-track sequence that the players, the pattern classes and the host create.
class MIDISequence16 : public MIDISequence {
public:
    static std::shared_ptr<MIDISequence16> make();
    const std::uint8_t trackCount = 16;

protected:
    MIDISequence16() = default;
    // Runs the base's creation, then maxTracks 16 and create(16).
    void init() override;
};

// The platform's description of a status ("The operation couldn’t be completed. (OSStatus error -50.)").
std::string osStatusDescription(std::int32_t status);

}  // namespace zq
