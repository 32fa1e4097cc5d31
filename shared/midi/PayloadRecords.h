#pragma once
// Payload records with room for a whole payload: each head is byte for byte the service's record
// (meta, raw data, user data, MIDI packet), followed by a 1024-byte data area. The wrappers own one
// record and view it as the service's record, ready to hand to the music-sequence calls.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/audiotoolbox/MusicEventTypes.h"

namespace zq {

constexpr std::size_t kPayloadCapacity = 1024;

struct MIDIRawDataExtension {
    std::uint8_t bytes[kPayloadCapacity] = {};
};

struct MIDIMetaEventEx {
    std::uint8_t metaEventType = 0;
    std::uint8_t unused1 = 0;
    std::uint8_t unused2 = 0;
    std::uint8_t unused3 = 0;
    std::uint32_t dataLength = 0;
    MIDIRawDataExtension data;
    MIDIRawDataExtension* ptr = &data;  // address of `data` of the value created; copies keep it
};

struct MIDIRawDataEx {
    std::uint32_t length = 0;
    MIDIRawDataExtension data;
    MIDIRawDataExtension* ptr = &data;
};

struct MusicEventUserDataEx {
    std::uint32_t length = 0;
    MIDIRawDataExtension data;
    MIDIRawDataExtension* ptr = &data;
};

#pragma pack(push, 2)
struct MIDIPacketEx {
    std::uint64_t timeStamp = 0;
    std::uint16_t length = 0;
    std::uint8_t data[4] = {};

    MIDIPacketEx() = default;
    MIDIPacketEx(std::uint64_t timeStamp_, std::uint16_t length_, const std::uint8_t (&data_)[4])
        : timeStamp(timeStamp_), length(length_) {
        std::memcpy(data, data_, 4);
    }
};
#pragma pack(pop)

static_assert(sizeof(MIDIRawDataExtension) == 1024);
static_assert(offsetof(MIDIMetaEventEx, metaEventType) == offsetof(au::MIDIMetaEvent, metaEventType));
static_assert(offsetof(MIDIMetaEventEx, dataLength) == 4 && offsetof(au::MIDIMetaEvent, dataLength) == 4);
static_assert(offsetof(MIDIMetaEventEx, data) == 8 && offsetof(au::MIDIMetaEvent, data) == 8);
static_assert(offsetof(MIDIMetaEventEx, ptr) == 8 + 1024);
static_assert(offsetof(MIDIRawDataEx, length) == 0 && offsetof(MIDIRawDataEx, data) == 4);
static_assert(offsetof(MIDIRawDataEx, data) == offsetof(au::MIDIRawData, data));
static_assert(offsetof(MIDIRawDataEx, ptr) == 1032);
static_assert(offsetof(MusicEventUserDataEx, data) == 4 && offsetof(MusicEventUserDataEx, ptr) == 1032);
static_assert(offsetof(MusicEventUserDataEx, data) == offsetof(au::MusicEventUserData, data));
static_assert(offsetof(MIDIPacketEx, length) == 8 && offsetof(MIDIPacketEx, data) == 10);
static_assert(offsetof(MIDIPacketEx, length) == offsetof(au::MIDIPacket, length));
static_assert(offsetof(MIDIPacketEx, data) == offsetof(au::MIDIPacket, data));
static_assert(std::is_standard_layout_v<MIDIMetaEventEx> && std::is_standard_layout_v<MIDIRawDataEx>);
static_assert(std::is_standard_layout_v<MusicEventUserDataEx> && std::is_standard_layout_v<MIDIPacketEx>);

// Reading records the music-sequence service stored (`data`, `size` bytes), never beyond them.

// The 32-bit word at `offset`; the caller has checked that it lies inside the record.
inline std::uint32_t storedU32(const void* data, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(data) + offset, sizeof v);
    return v;
}

// A copy of a stored record of at least sizeof(T) bytes, or false.
template <typename T>
bool storedRecordAs(const void* data, std::uint32_t size, T& out) {
    if (!data || size < sizeof(T)) return false;
    std::memcpy(&out, data, sizeof(T));
    return true;
}

// Copies the payload of a stored record (length field at 0, bytes at `dataOffset`) into one of the
// records above, at most its 1024 bytes. Returns how many of the `length` bytes the record holds.
template <typename Ex>
std::uint32_t copyStoredPayload(const void* data, std::uint32_t size, std::size_t dataOffset, std::uint32_t length,
                                Ex& ex) {
    const std::uint32_t available = size > dataOffset ? static_cast<std::uint32_t>(size - dataOffset) : 0;
    const std::uint32_t held = length < available ? length : available;
    const std::size_t n = held < kPayloadCapacity ? held : kPayloadCapacity;
    if (n) std::memcpy(ex.data.bytes, static_cast<const std::uint8_t*>(data) + dataOffset, n);
    return held;
}

// Wrappers. Each owns its record; the two pointers point into the object and live as long as it.
// Payloads longer than the data area are cut to it with a warning line.

class MyMIDIMetaEvent {
public:
    MyMIDIMetaEvent();
    explicit MyMIDIMetaEvent(std::span<const std::uint8_t> data);
    MyMIDIMetaEvent(const MyMIDIMetaEvent&) = delete;
    MyMIDIMetaEvent& operator=(const MyMIDIMetaEvent&) = delete;

    MIDIMetaEventEx ext;
    au::MIDIMetaEvent* MIDIMetaEventPtr() { return reinterpret_cast<au::MIDIMetaEvent*>(&ext); }
    std::uint8_t* dataPtr() { return ext.data.bytes; }
};

class MyMusicEventUserData {
public:
    MyMusicEventUserData();
    explicit MyMusicEventUserData(std::span<const std::uint8_t> data);
    MyMusicEventUserData(const MyMusicEventUserData&) = delete;
    MyMusicEventUserData& operator=(const MyMusicEventUserData&) = delete;

    MusicEventUserDataEx ext;
    au::MusicEventUserData* MusicEventUserDataPtr() { return reinterpret_cast<au::MusicEventUserData*>(&ext); }
    std::uint8_t* dataPtr() { return ext.data.bytes; }
};

class MyMIDIRawData {
public:
    MyMIDIRawData();
    explicit MyMIDIRawData(std::span<const std::uint8_t> data);
    MyMIDIRawData(const MyMIDIRawData&) = delete;
    MyMIDIRawData& operator=(const MyMIDIRawData&) = delete;

    MIDIRawDataEx ext;
    au::MIDIRawData* MIDIRawDataPtr() { return reinterpret_cast<au::MIDIRawData*>(&ext); }
    std::uint8_t* dataPtr() { return ext.data.bytes; }
};

class MyMIDIPacket {
public:
    // Takes up to 4 message bytes; more are cut with a warning line.
    explicit MyMIDIPacket(std::span<const std::uint8_t> data);
    MyMIDIPacket(const MyMIDIPacket&) = delete;
    MyMIDIPacket& operator=(const MyMIDIPacket&) = delete;

    MIDIPacketEx ext;
    au::MIDIPacket* MIDIPacketPtr() { return reinterpret_cast<au::MIDIPacket*>(&ext); }
    std::uint8_t* dataPtr() { return ext.data; }
};

// An owned block of raw bytes.
class MyMetaEvent {
public:
    // A zero-filled block of `size` bytes (none for 0 or less).
    explicit MyMetaEvent(std::int64_t size);
    // Copies as many bytes as fit; returns how many were copied.
    std::size_t fill(std::span<const std::uint8_t> bytes);

    std::int64_t size = 0;
    std::unique_ptr<std::uint8_t[]> mem;
};

}  // namespace zq
