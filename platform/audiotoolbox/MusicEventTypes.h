#pragma once
// Event records of the music-sequence service, with their exact byte layout. Records that end in a
// one-byte data array are variable-length: their payload continues behind the declared field.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace au {

using MusicTimeStamp = double;  // beats (quarter notes)
using MusicEventType = std::uint32_t;
using MusicDeviceInstrumentID = std::uint32_t;
using MusicDeviceGroupID = std::uint32_t;
using AudioUnitParameterID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitParameterValue = float;
using MIDITimeStamp = std::uint64_t;

enum : MusicEventType {
    kMusicEventType_NULL = 0,
    kMusicEventType_ExtendedNote = 1,
    kMusicEventType_ExtendedControl = 2,
    kMusicEventType_ExtendedTempo = 3,
    kMusicEventType_User = 4,
    kMusicEventType_Meta = 5,
    kMusicEventType_MIDINoteMessage = 6,
    kMusicEventType_MIDIChannelMessage = 7,
    kMusicEventType_MIDIRawData = 8,
    kMusicEventType_Parameter = 9,
    kMusicEventType_AUPreset = 10,
};

struct MIDINoteMessage {
    std::uint8_t channel;
    std::uint8_t note;
    std::uint8_t velocity;
    std::uint8_t releaseVelocity;  // 0 when the note was ended by a note-on with velocity 0
    float duration;                // beats
};

// Where a note's messages go among the messages at one time, for every player of a sequence, as the
// file writer writes them: the note-offs of notes that began earlier first (a note that ends where the
// same key starts again must not cut the new one short), then everything else in the sequence's order,
// where the note-off of a note of no length follows its own note-on.
enum class OrderAtOneTime : std::uint8_t { endOfEarlierNote = 0, inSequence = 1 };
inline OrderAtOneTime noteOffOrder(double noteLength) {
    return noteLength > 0 ? OrderAtOneTime::endOfEarlierNote : OrderAtOneTime::inSequence;
}

// A message's place in the order a sequence plays, the same for every player (the host's sequencer,
// zq_render): by time; at one time as OrderAtOneTime says; then as the file has them: the tracks in the
// order of the file, and within a track in its order. A player loads a file's tracks as they are (not a
// track per channel), so a controller the file gives before a note at one tick reaches the unit first,
// whatever their channels.
struct PlayingPlace {
    double time;             // beats, or seconds through the tempo map
    OrderAtOneTime order;
    std::uint32_t track;     // the track's number in the file
    std::uint64_t inTrack;   // the message's place in its track (a note-off follows its note-on)
};
inline bool playsBefore(const PlayingPlace& a, const PlayingPlace& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.order != b.order) return a.order < b.order;
    if (a.track != b.track) return a.track < b.track;
    return a.inTrack < b.inTrack;
}

struct MIDIChannelMessage {
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    std::uint8_t reserved;
};

struct MIDIRawData {
    std::uint32_t length;
    std::uint8_t data[1];  // `length` bytes
};

struct MIDIMetaEvent {
    std::uint8_t metaEventType;
    std::uint8_t unused1;
    std::uint8_t unused2;
    std::uint8_t unused3;
    std::uint32_t dataLength;
    std::uint8_t data[1];  // `dataLength` bytes
};

struct MusicEventUserData {
    std::uint32_t length;
    std::uint8_t data[1];  // `length` bytes
};

struct ExtendedTempoEvent {
    double bpm;
};

struct NoteParamsControlValue {
    AudioUnitParameterID mID;
    AudioUnitParameterValue mValue;
};

struct MusicDeviceNoteParams {
    std::uint32_t argCount;
    float mPitch;
    float mVelocity;
    NoteParamsControlValue mControls[1];
};

struct ExtendedNoteOnEvent {
    MusicDeviceInstrumentID instrumentID;
    MusicDeviceGroupID groupID;
    float duration;
    MusicDeviceNoteParams extendedParams;
};

struct ExtendedControlEvent {
    MusicDeviceGroupID groupID;
    AudioUnitParameterID controlID;
    AudioUnitParameterValue value;
};

struct ParameterEvent {
    AudioUnitParameterID parameterID;
    AudioUnitScope scope;
    AudioUnitElement element;
    AudioUnitParameterValue value;
};

struct AUPresetEvent {
    AudioUnitScope scope;
    AudioUnitElement element;
    const void* preset;  // not owned
};

struct MusicTrackLoopInfo {
    MusicTimeStamp loopDuration;
    std::int32_t numberOfLoops;
};

// A MIDI packet as the MIDI services hand it over: packed, so the data follow the length directly.
#pragma pack(push, 4)
struct MIDIPacket {
    MIDITimeStamp timeStamp;
    std::uint16_t length;
    std::uint8_t data[256];
};
#pragma pack(pop)

static_assert(sizeof(MIDINoteMessage) == 8 && offsetof(MIDINoteMessage, duration) == 4);
static_assert(sizeof(MIDIChannelMessage) == 4);
static_assert(offsetof(MIDIRawData, data) == 4);
static_assert(offsetof(MIDIMetaEvent, dataLength) == 4 && offsetof(MIDIMetaEvent, data) == 8);
static_assert(offsetof(MusicEventUserData, data) == 4);
static_assert(sizeof(ExtendedTempoEvent) == 8);
static_assert(sizeof(ExtendedNoteOnEvent) == 32 && offsetof(ExtendedNoteOnEvent, extendedParams) == 12);
static_assert(sizeof(ExtendedControlEvent) == 12);
static_assert(sizeof(ParameterEvent) == 16);
static_assert(sizeof(AUPresetEvent) == 16 && offsetof(AUPresetEvent, preset) == 8);
static_assert(sizeof(MusicTrackLoopInfo) == 16 && offsetof(MusicTrackLoopInfo, numberOfLoops) == 8);
static_assert(offsetof(MIDIPacket, length) == 8 && offsetof(MIDIPacket, data) == 10);
static_assert(std::is_trivially_copyable_v<MIDIMetaEvent> && std::is_standard_layout_v<MIDIMetaEvent>);
static_assert(std::is_trivially_copyable_v<MIDIPacket> && std::is_standard_layout_v<MIDIPacket>);

}  // namespace au
