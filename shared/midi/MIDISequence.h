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
#include <functional>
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
    // Records of one sample time stay in the order they are made (the tree's tracks, by channel), or
    // play in the order the platform sequence holds them: the ends of earlier notes first, then by
    // `readPlace` (with the file's tracks read as they are, that is the file's order, as the host's
    // player and zq_render play it).
    enum class TieOrder { made, read };
    AUMIDIEventList nodesToAUMIDIEvent(double samplerate, std::uint8_t cable, TieOrder ties = TieOrder::made);
    // Empties the node tree and gives its memory back (the tracks stay). Once the render lists are
    // built the tree is only a copy of the platform sequence; musicSequenceToSequenceNode rebuilds it.
    void releaseSequenceNode();
    // The fixed-size form: three data bytes per event, no tempo records, no payloads.
    std::vector<au::AUMIDIEvent> nodesToAUMIDIEvent(double samplerate);
    void nodesToPhraseEvents() {}
    void diagnose(const std::string& /*text*/) {}

    // Adding events. Each event operation makes a node, appends it to the tree track of its channel
    // and hands it to the message operation of its kind, which writes it as one platform event
    // into the platform track of that channel (system exclusive: track 0), reports it to the
    // delegate on the main queue and raises sequenceLength to its position. A refused platform
    // call is logged; the node stays in the tree.
    using Bytes = std::vector<std::uint8_t>;
    virtual void createNoteEvent(double position, std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                 std::uint8_t releaseVelocity, float duration);
    virtual void createNoteMessage(const std::shared_ptr<MidiNoteEvent>& event);
    virtual void createPolyphonicPressureEvent(double position, std::uint8_t channel, std::uint8_t number,
                                               std::uint8_t value);
    virtual void createPolyphonicPressureMessage(const std::shared_ptr<MidiPolyPressureEvent>& event);
    virtual void createControllerEvent(double position, std::uint8_t channel, std::uint8_t number, std::uint8_t value);
    virtual void createControllerMessage(const std::shared_ptr<MidiControllerEvent>& event);
    virtual void createProgramChangeEvent(double position, std::uint8_t channel, std::uint8_t value);
    virtual void createProgramChangeMessage(const std::shared_ptr<MidiProgramChangeEvent>& event);
    virtual void createAfterTouchEvent(double position, std::uint8_t channel, std::uint8_t value);
    virtual void createAfterTouchMessage(const std::shared_ptr<MidiChannelPressureEvent>& event);
    virtual void createPitchWheelEvent(double position, std::uint8_t channel, std::uint8_t msb, std::uint8_t lsb);
    virtual void createPitchWheelMessage(const std::shared_ptr<MidiPitchBendEvent>& event);
    // `data` is the whole message as it is to be written (0xF0 ... 0xF7).
    virtual void createSysExEvent(double position, std::uint16_t length, const Bytes& data);
    // Writes the bytes the node holds, at most `length` of them and at most one record's room.
    virtual void createSysExMessage(const std::shared_ptr<SystemExclusiveEvent>& event);
    virtual void createSystemTimeCodeEvent(double position, std::uint8_t value);
    virtual void createSystemTimeCodeMessage(const std::shared_ptr<SystemTimeCodeEvent>& event);
    virtual void createSystemSongPositionPointerEvent(double position, std::uint8_t msb, std::uint8_t lsb);
    virtual void createSystemSongPositionPointerMessage(const std::shared_ptr<SystemSongPositionPointerEvent>& event);
    virtual void createSystemSongSelectEvent(double position, std::uint8_t value);
    virtual void createSystemSongSelectMessage(const std::shared_ptr<SystemSongSelectEvent>& event);
    virtual void createSystemTuneRequestEvent(double position);
    virtual void createSystemTuneRequestMessage(const std::shared_ptr<SystemTuneRequestEvent>& event);
    virtual void createSystemTimingClockEvent(double position);
    virtual void createSystemTimingClockMessage(const std::shared_ptr<SystemClockEvent>& event);
    virtual void createSystemStartEvent(double position);
    virtual void createSystemStartMessage(const std::shared_ptr<SystemStartEvent>& event);
    virtual void createSystemContinueEvent(double position);
    virtual void createSystemContinueMessage(const std::shared_ptr<SystemContinueEvent>& event);
    virtual void createSystemStopEvent(double position);
    virtual void createSystemStopMessage(const std::shared_ptr<SystemStopEvent>& event);
    virtual void createSystemActiveSensingEvent(double position);
    virtual void createSystemActiveSensingMessage(const std::shared_ptr<SystemActiveSensingEvent>& event);
    virtual void createSystemResetEvent(double position);
    virtual void createSystemResetMessage(const std::shared_ptr<SystemResetEvent>& event);

    // Meta events: nodes go to tree track 0 and platform track 0; the message operations write the
    // node's own type and leave sequenceLength as it is.
    // A meta event in its file form (0xFF, type, length, payload): the payload from byte 3 on is
    // written under `type`. Lengths below 4 do nothing.
    virtual void createMetaEvent(double position, std::int64_t length, const Bytes& data, std::uint8_t type);
    virtual void createMetaSequenceNumberEvent(double position, std::uint16_t value);
    virtual void createMetaSequenceNumberMessage(const std::shared_ptr<MetaSequenceNumberEvent>& event);
    virtual void createMetaTextEvent(double position, const std::string& text);
    virtual void createMetaTextMessage(const std::shared_ptr<MetaTextEvent>& event);
    virtual void createMetaCopyrightEvent(double position, const std::string& text);
    virtual void createMetaCopyrightMessage(const std::shared_ptr<MetaCopyrightEvent>& event);
    virtual void createMetaTrackNameEvent(double position, const std::string& text);
    virtual void createMetaTrackNameMessage(const std::shared_ptr<MetaTrackNameEvent>& event);
    virtual void createMetaInstrumentNameEvent(double position, const std::string& text);
    virtual void createMetaInstrumentNameMessage(const std::shared_ptr<MetaInstrumentNameEvent>& event);
    virtual void createMetaLyricsEvent(double position, const std::string& text);
    virtual void createMetaLyricsMessage(const std::shared_ptr<MetaLyricsEvent>& event);
    virtual void createMetaMarkerEvent(double position, const std::string& text);
    virtual void createMetaMarkerMessage(const std::shared_ptr<MetaMarkerEvent>& event);
    virtual void createMetaCuePointEvent(double position, const std::string& text);
    virtual void createMetaCuePointMessage(const std::shared_ptr<MetaCuePointEvent>& event);
    virtual void createMetaProgramNameEvent(double position, const std::string& text);
    virtual void createMetaProgramNameMessage(const std::shared_ptr<MetaProgramNameEvent>& event);
    virtual void createMetaDeviceNameEvent(double position, const std::string& text);
    virtual void createMetaDeviceNameMessage(const std::shared_ptr<MetaDeviceNameEvent>& event);
    virtual void createMetaChannelPrefixEvent(double position, std::uint8_t prefix);
    virtual void createMetaChannelPrefixMessage(const std::shared_ptr<MetaChannelPrefixEvent>& event);
    virtual void createMetaMidiPortEvent(double position, std::uint8_t port);
    virtual void createMetaMidiPortMessage(const std::shared_ptr<MetaMidiPortEvent>& event);
    virtual void createMetaEndOfTrackEvent(double position);
    virtual void createMetaEndOfTrackMessage(const std::shared_ptr<MetaEndOfTrackEvent>& event);
    virtual void createMetaSetTempoEvent(double position, std::uint8_t value1, std::uint8_t value2,
                                        std::uint8_t value3);
    virtual void createMetaSetTempoMessage(const std::shared_ptr<MetaSetTempoEvent>& event);
    virtual void createMetaSMTPOffsetEvent(double position, std::uint8_t hours, std::uint8_t minutes,
                                           std::uint8_t seconds, std::uint8_t frames, std::uint8_t fract);
    virtual void createMetaSMTPOffsetMessage(const std::shared_ptr<MetaSMTPOffsetEvent>& event);
    virtual void createMetaTimeSignatureEvent(double position, std::uint8_t numerator, std::uint8_t denumerator,
                                              std::uint8_t _8th, std::uint8_t _32nd);
    virtual void createMetaTimeSignatureMessage(const std::shared_ptr<MetaTimeSignatureEvent>& event);
    virtual void createMetaKeySignatureEvent(double position, std::uint8_t sf, std::uint8_t mi);
    virtual void createMetaKeySignatureMessage(const std::shared_ptr<MetaKeySignatureEvent>& event);
    // `length` is not used: the node's length is the number of bytes in `data`.
    virtual void createMetaSequencerSpecificEvent(double position, std::uint32_t length, const Bytes& data);
    virtual void createMetaSequencerSpecificMessage(const std::shared_ptr<MetaSequencerSpecificEvent>& event);

    // Make no event; only raise sequenceLength to the position.
    virtual void createUserEvent(double position);
    virtual void createExtraEvent(double position);

    // Writing.
    // Writes the platform sequence (not the tree) as a standard MIDI file, replacing the file.
    virtual void saveToFile(const fnd::URL& url);
    // Empties the platform sequence once, then writes the tree's tempo changes and every track.
    virtual void sequenceNodeToMusicSequence();
    // Writes the track's events and its patterns' events by their own channels; erases nothing,
    // so several tree tracks can share a platform track.
    virtual void trackNodeToMusicTrack(const std::shared_ptr<TrackNode>& trackNode, const au::MusicTrack& musicTrack);
    // Empties the platform sequence, then writes the one track.
    virtual void trackNodeToMusicSequence(const std::shared_ptr<TrackNode>& trackNode);
    // Empties the platform track, then writes the pattern's events.
    virtual void patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode,
                                         const au::MusicTrack& musicTrack);
    // Empties the platform sequence, then writes the pattern's events.
    virtual void patternNodeToMusicSequence(const std::shared_ptr<PatternNode>& patternNode);
    // Writes one node through the message operation of its kind at its position plus `offset`;
    // the node itself keeps its position.
    virtual void eventsToMusicTrack(const std::shared_ptr<EventNode>& event, const au::MusicTrack& track,
                                    double offset);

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

    // Event creation helpers.
    // Appends the node to the tree track of its channel.
    void addToTree(const std::shared_ptr<EventNode>& node);
    // After a platform call of a message operation: on failure logs `failureLine` and the status
    // lines; on success posts `report` (given the delegate set when it runs) to the main queue and,
    // when `raiseLength`, raises sequenceLength to the node's position.
    void finishMessage(OSStatus status, const EventNode& node, const std::string& failureLine,
                       std::function<void(SequenceFoundDelegate&)> report, bool raiseLength);
    // Writes a meta node's type and payload into the platform track of its channel.
    void writeMetaMessage(const std::shared_ptr<MetaEvent>& event, const char* sentence,
                          std::function<void(SequenceFoundDelegate&)> report);

private:
    std::uint64_t readPlaces_ = 0;  // events read by the last musicSequenceToSequenceNode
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
