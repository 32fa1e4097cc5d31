#pragma once
// The music-sequence service: sequences of tracks holding timed events (beats), a tempo track,
// event iterators, track properties and range operations, and standard MIDI file reading and
// writing. Calls return an OSStatus; null or stale handles give a status, never a crash.
//
// Ownership: a sequence is shared (std::shared_ptr); its tracks are owned by it and handed out as
// shared handles that stay safe to use after the track leaves the sequence (calls on such a track
// then fail). An iterator holds its track; dispose of it with DisposeMusicEventIterator.

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/audiotoolbox/MusicEventTypes.h"
#include "platform/foundation/URL.h"

namespace au {

class OpaqueMusicSequence;
class OpaqueMusicTrack;
class OpaqueMusicEventIterator;
using MusicSequence = std::shared_ptr<OpaqueMusicSequence>;
using MusicTrack = std::shared_ptr<OpaqueMusicTrack>;
using MusicEventIterator = OpaqueMusicEventIterator*;

// Status codes of the service.
constexpr OSStatus kAudioToolboxErr_InvalidSequenceType = -10846;
constexpr OSStatus kAudioToolboxErr_InvalidPlayerState = -10852;
constexpr OSStatus kAudioToolboxErr_InvalidEventType = -10853;
constexpr OSStatus kAudioToolboxErr_NoSequence = -10854;
constexpr OSStatus kAudioToolboxErr_IllegalTrackDestination = -10855;
constexpr OSStatus kAudioToolboxErr_StartOfTrack = -10856;
constexpr OSStatus kAudioToolboxErr_EndOfTrack = -10857;
constexpr OSStatus kAudioToolboxErr_TrackNotFound = -10858;
constexpr OSStatus kAudioToolboxErr_TrackIndexError = -10859;
constexpr OSStatus kAudioToolboxErr_CannotDoInCurrentContext = -10863;
// File statuses: not found, unreadable/unwritable, already there, malformed contents, wrong type.
constexpr OSStatus kAudioFileFileNotFoundError = -43;
constexpr OSStatus kAudioFileIOError = -36;
constexpr OSStatus kAudioFileDuplicateError = -48;
constexpr OSStatus kAudioFileInvalidFileError = static_cast<OSStatus>(fourCC("dta?"));
constexpr OSStatus kAudioFileUnsupportedFileTypeError = static_cast<OSStatus>(fourCC("typ?"));

// Track properties.
enum : std::uint32_t {
    kSequenceTrackProperty_LoopInfo = 0,             // MusicTrackLoopInfo
    kSequenceTrackProperty_OffsetTime = 1,           // MusicTimeStamp
    kSequenceTrackProperty_MuteStatus = 2,           // one byte, 0 or 1
    kSequenceTrackProperty_SoloStatus = 3,           // one byte, 0 or 1
    kSequenceTrackProperty_AutomatedParameters = 4,  // one byte, 0 or 1
    kSequenceTrackProperty_TrackLength = 5,          // MusicTimeStamp
    kSequenceTrackProperty_TimeResolution = 6,       // int16, ticks per beat; tempo track only
};

using MusicSequenceFileTypeID = std::uint32_t;
constexpr MusicSequenceFileTypeID kMusicSequenceFile_AnyType = 0;
constexpr MusicSequenceFileTypeID kMusicSequenceFile_MIDIType = fourCC("midi");

using MusicSequenceLoadFlags = std::uint32_t;
constexpr MusicSequenceLoadFlags kMusicSequenceLoadSMF_PreserveTracks = 0;
constexpr MusicSequenceLoadFlags kMusicSequenceLoadSMF_ChannelsToTracks = 1;

using MusicSequenceFileFlags = std::uint32_t;
constexpr MusicSequenceFileFlags kMusicSequenceFileFlags_Default = 0;
constexpr MusicSequenceFileFlags kMusicSequenceFileFlags_EraseFile = 1;

// Resolution of a new sequence's tempo track, and the default of written files.
constexpr std::int16_t kMusicSequenceDefaultResolution = 480;
// Largest standard MIDI file the reader takes, and the largest single event payload it keeps.
constexpr std::size_t kMusicSequenceMaxFileSize = 256u << 20;
constexpr std::size_t kMusicSequenceMaxEventSize = 16u << 20;
// Most events a file may hold (a note with its note-off is one): each costs tens of bytes here
// and in every schedule made from the sequence, so a file of more is refused with its count.
constexpr std::size_t kMusicSequenceMaxEventCount = 10'000'000;

// Sequences and tracks.
OSStatus NewMusicSequence(MusicSequence* outSequence);
OSStatus DisposeMusicSequence(MusicSequence sequence);  // empties it; handles held elsewhere stay valid
OSStatus MusicSequenceNewTrack(const MusicSequence& sequence, MusicTrack* outTrack);
OSStatus MusicSequenceDisposeTrack(const MusicSequence& sequence, const MusicTrack& track);
OSStatus MusicSequenceGetTrackCount(const MusicSequence& sequence, std::uint32_t* outNumberOfTracks);
OSStatus MusicSequenceGetIndTrack(const MusicSequence& sequence, std::uint32_t trackIndex, MusicTrack* outTrack);
OSStatus MusicSequenceGetTrackIndex(const MusicSequence& sequence, const MusicTrack& track, std::uint32_t* outIndex);
OSStatus MusicSequenceGetTempoTrack(const MusicSequence& sequence, MusicTrack* outTrack);

// Standard MIDI files. Loading replaces the sequence's tracks only when the whole file reads well.
// On failure `outReason`, when given, receives why: the reader's reason ("no header chunk", ...) or,
// for a file that cannot be opened or read, the system's words ("No such file or directory").
OSStatus MusicSequenceFileLoad(const MusicSequence& sequence, const fnd::URL& fileURL,
                               MusicSequenceFileTypeID fileTypeHint, MusicSequenceLoadFlags flags,
                               std::string* outReason = nullptr);
OSStatus MusicSequenceFileLoadData(const MusicSequence& sequence, std::span<const std::uint8_t> data,
                                   MusicSequenceFileTypeID fileTypeHint, MusicSequenceLoadFlags flags,
                                   std::string* outReason = nullptr);
// Writes a format-1 file; resolution 0 means the tempo track's time resolution.
OSStatus MusicSequenceFileCreate(const MusicSequence& sequence, const fnd::URL& fileURL,
                                 MusicSequenceFileTypeID fileType, MusicSequenceFileFlags flags,
                                 std::int16_t resolution);
OSStatus MusicSequenceFileCreateData(const MusicSequence& sequence, MusicSequenceFileTypeID fileType,
                                     MusicSequenceFileFlags flags, std::int16_t resolution,
                                     std::vector<std::uint8_t>* outData);

// Text dump of a sequence (tracks, properties, events); CAShow writes it to the log.
std::string MusicSequenceDump(const MusicSequence& sequence);
void CAShow(const MusicSequence& sequence);

// Track properties. A get with *ioLength 0 fills the property's full size; a non-zero *ioLength
// smaller than the property is an error. *ioLength receives the size written.
OSStatus MusicTrackGetProperty(const MusicTrack& track, std::uint32_t propertyID, void* outData,
                               std::uint32_t* ioLength);
OSStatus MusicTrackSetProperty(const MusicTrack& track, std::uint32_t propertyID, const void* data,
                               std::uint32_t length);

// Adding events. Each track keeps its events in time order, stable for equal times.
OSStatus MusicTrackNewMIDINoteEvent(const MusicTrack& track, MusicTimeStamp time, const MIDINoteMessage* message);
OSStatus MusicTrackNewMIDIChannelEvent(const MusicTrack& track, MusicTimeStamp time, const MIDIChannelMessage* message);
OSStatus MusicTrackNewMIDIRawDataEvent(const MusicTrack& track, MusicTimeStamp time, const MIDIRawData* rawData);
OSStatus MusicTrackNewExtendedNoteEvent(const MusicTrack& track, MusicTimeStamp time, const ExtendedNoteOnEvent* info);
OSStatus MusicTrackNewExtendedControlEvent(const MusicTrack& track, MusicTimeStamp time, const ExtendedControlEvent* info);
OSStatus MusicTrackNewParameterEvent(const MusicTrack& track, MusicTimeStamp time, const ParameterEvent* info);
OSStatus MusicTrackNewExtendedTempoEvent(const MusicTrack& track, MusicTimeStamp time, double bpm);
OSStatus MusicTrackNewMetaEvent(const MusicTrack& track, MusicTimeStamp time, const MIDIMetaEvent* metaEvent);
OSStatus MusicTrackNewUserEvent(const MusicTrack& track, MusicTimeStamp time, const MusicEventUserData* userData);
OSStatus MusicTrackNewAUPresetEvent(const MusicTrack& track, MusicTimeStamp time, const AUPresetEvent* presetEvent);
// Adds an event of any type from its record bytes (types without a call of their own, such as 0).
OSStatus MusicTrackNewEventRecord(const MusicTrack& track, MusicTimeStamp time, MusicEventType type,
                                  std::span<const std::uint8_t> record);

// Range operations over [startTime, endTime).
OSStatus MusicTrackClear(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime);
// Removes the range and moves later events earlier by its length.
OSStatus MusicTrackCut(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime);
// Moves the events of the range by moveTime (a signed amount, not a target); times stay >= 0.
OSStatus MusicTrackMoveEvents(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime,
                              MusicTimeStamp moveTime);
// Copies the range of source into destination at destInsertTime, without moving anything there.
OSStatus MusicTrackMerge(const MusicTrack& sourceTrack, MusicTimeStamp sourceStartTime, MusicTimeStamp sourceEndTime,
                         const MusicTrack& destTrack, MusicTimeStamp destInsertTime);
// Copies the range into destination at destInsertTime, moving its events at or after that time
// later by the range's length.
OSStatus MusicTrackCopyInsert(const MusicTrack& sourceTrack, MusicTimeStamp sourceStartTime,
                              MusicTimeStamp sourceEndTime, const MusicTrack& destTrack,
                              MusicTimeStamp destInsertTime);

// Iterators. NextEvent from the last event moves past the end and succeeds; from past the end it
// fails with kAudioToolboxErr_EndOfTrack. DeleteEvent leaves the iterator on the following event.
OSStatus NewMusicEventIterator(const MusicTrack& track, MusicEventIterator* outIterator);
OSStatus DisposeMusicEventIterator(MusicEventIterator iterator);
OSStatus MusicEventIteratorSeek(MusicEventIterator iterator, MusicTimeStamp timeStamp);
OSStatus MusicEventIteratorNextEvent(MusicEventIterator iterator);
OSStatus MusicEventIteratorPreviousEvent(MusicEventIterator iterator);
// The pointer is valid until the track changes; *outEventDataSize is the stored record's size.
OSStatus MusicEventIteratorGetEventInfo(MusicEventIterator iterator, MusicTimeStamp* outTimeStamp,
                                        MusicEventType* outEventType, const void** outEventData,
                                        std::uint32_t* outEventDataSize);
OSStatus MusicEventIteratorSetEventTime(MusicEventIterator iterator, MusicTimeStamp timeStamp);
OSStatus MusicEventIteratorDeleteEvent(MusicEventIterator iterator);
OSStatus MusicEventIteratorHasPreviousEvent(MusicEventIterator iterator, bool* outHasPrevEvent);
OSStatus MusicEventIteratorHasNextEvent(MusicEventIterator iterator, bool* outHasNextEvent);
OSStatus MusicEventIteratorHasCurrentEvent(MusicEventIterator iterator, bool* outHasCurrentEvent);

// Calls f(time, type, record bytes, record size) for every event of the track in order. An event whose
// information cannot be read, or whose time is not a number, is passed over.
template <typename F>
void forEachMusicEvent(const MusicTrack& track, F&& f) {
    MusicEventIterator it = nullptr;
    if (NewMusicEventIterator(track, &it) != noErr) return;
    bool has = false;
    while (MusicEventIteratorHasCurrentEvent(it, &has) == noErr && has) {
        MusicTimeStamp time = 0;
        MusicEventType type = 0;
        const void* data = nullptr;
        std::uint32_t size = 0;
        if (MusicEventIteratorGetEventInfo(it, &time, &type, &data, &size) == noErr && data != nullptr &&
            std::isfinite(time))
            f(time, type, static_cast<const std::uint8_t*>(data), size);
        if (MusicEventIteratorNextEvent(it) != noErr) break;
    }
    DisposeMusicEventIterator(it);
}

// The time of the track's last heard message: the end of its last note, its last channel or raw-data
// message (meta events are not heard); 0 for none. For a track read from a standard MIDI file whose events
// have not moved since, it is exact in the file's ticks, which a note's float duration is not.
MusicTimeStamp lastHeardTime(const MusicTrack& track);

// Failure injection for tests: the chosen call fails with the chosen status instead of running.
// Per thread, so tests never disturb other threads.
enum class MusicSequenceCall {
    NewMusicSequence, MusicSequenceNewTrack, MusicSequenceDisposeTrack, MusicSequenceGetTrackCount,
    MusicSequenceGetIndTrack, MusicSequenceGetTrackIndex, MusicSequenceGetTempoTrack,
    MusicSequenceFileLoad, MusicSequenceFileCreate, MusicSequenceFileCreateData,
    MusicTrackGetProperty, MusicTrackSetProperty,
    MusicTrackNewMIDINoteEvent, MusicTrackNewMIDIChannelEvent, MusicTrackNewMIDIRawDataEvent,
    MusicTrackNewExtendedNoteEvent, MusicTrackNewExtendedControlEvent, MusicTrackNewParameterEvent,
    MusicTrackNewExtendedTempoEvent, MusicTrackNewMetaEvent, MusicTrackNewUserEvent,
    MusicTrackNewAUPresetEvent, MusicTrackClear, MusicTrackCut, MusicTrackMoveEvents, MusicTrackMerge,
    MusicTrackCopyInsert, NewMusicEventIterator, MusicEventIteratorNextEvent,
    MusicEventIteratorPreviousEvent, MusicEventIteratorGetEventInfo, MusicEventIteratorDeleteEvent,
    MusicEventIteratorHasNextEvent, MusicEventIteratorHasCurrentEvent, MusicEventIteratorSeek,
    Count
};

namespace test {
// The call fails once with `status` after `skip` further calls of it have run normally.
void failCall(MusicSequenceCall call, OSStatus status, int skip = 0);
// Every call of it fails with `status` until cleared.
void failCallAlways(MusicSequenceCall call, OSStatus status);
void clearCallFailures();
}  // namespace test

}  // namespace au
