#pragma once
// Packet lists: a 32-bit packet count followed by variable-length packets (64-bit time stamp, 16-bit
// length, the bytes). Each packet starts at the first 4-byte boundary after the previous packet's last
// byte; the builder and the walker both follow that one rule, so a list built here is walked here.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cm {

using MIDITimeStamp = std::uint64_t;  // host time in nanoseconds (CLOCK_MONOTONIC); 0 = now
using ByteCount = std::size_t;

#pragma pack(push, 4)
struct MIDIPacket {
    MIDITimeStamp timeStamp;
    std::uint16_t length;
    std::uint8_t data[256];  // declared size; a packet in a list may hold up to 65535 bytes
};

struct MIDIPacketList {
    std::uint32_t numPackets;
    MIDIPacket packet[1];
};
#pragma pack(pop)

constexpr std::size_t kMIDIPacketHeaderSize = offsetof(MIDIPacket, data);
constexpr std::size_t kMIDIPacketListHeaderSize = offsetof(MIDIPacketList, packet);

// The packet after `packet`: right after its last byte, rounded up to a multiple of 4.
inline const MIDIPacket* MIDIPacketNext(const MIDIPacket* packet) {
    const auto end = reinterpret_cast<std::uintptr_t>(packet) + offsetof(MIDIPacket, data) + packet->length;
    return reinterpret_cast<const MIDIPacket*>((end + 3) & ~std::uintptr_t(3));
}
inline MIDIPacket* MIDIPacketNext(MIDIPacket* packet) {
    return const_cast<MIDIPacket*>(MIDIPacketNext(static_cast<const MIDIPacket*>(packet)));
}

// Empties the list; returns where the first packet goes.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* list);

// Adds `length` bytes at `time` after `current` (the result of the previous call, or of Init) in a
// list of `listSize` bytes. Bytes with the same time stamp as the current packet are appended to it
// unless either is system exclusive. Returns the packet written to, or null when the list is full
// (nothing is changed then).
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current, MIDITimeStamp time,
                              ByteCount length, const std::uint8_t* data);

// Bytes from the list's start to the end of its last packet.
ByteCount MIDIPacketListSize(const MIDIPacketList* list);

// A list in its own 4-byte aligned storage, for code that builds one list at a time.
class MIDIPacketListBuffer {
public:
    explicit MIDIPacketListBuffer(ByteCount capacity = 1024);
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(storage_.data()); }
    const MIDIPacketList* list() const { return reinterpret_cast<const MIDIPacketList*>(storage_.data()); }
    ByteCount capacity() const { return storage_.size() * sizeof(std::uint32_t); }
    // Starts over with an empty list.
    void clear();
    // Adds a packet (see MIDIPacketListAdd); grows the storage when needed. False only for more than
    // 65535 bytes.
    bool add(MIDITimeStamp time, const std::uint8_t* data, ByteCount length);
    // A copy of the list's bytes.
    std::vector<std::uint8_t> bytes() const;

private:
    std::vector<std::uint32_t> storage_;
    MIDIPacket* current_ = nullptr;
};

}  // namespace cm
