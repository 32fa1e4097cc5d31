/*
 * Builds and measures packet lists in raw memory. Init gives the place of the first packet, and
 * each Add takes the packet returned by the call before it, so the calls form a chain.
 * MIDIPacketListBuffer keeps that chain itself and enlarges its storage when Add reports a full
 * list.
 */
#include "platform/coremidi/MIDIPacketList.h"

#include <algorithm>
#include <cstring>

namespace cm {

MIDIPacket* MIDIPacketListInit(MIDIPacketList* list) {
    list->numPackets = 0;
    return &list->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current, MIDITimeStamp time,
                              ByteCount length, const std::uint8_t* data) {
    if (list == nullptr || current == nullptr || length > 0xFFFF || (length > 0 && data == nullptr)) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(list);
    const std::uintptr_t end = base + listSize;
    // Appending needs no new header: 3 bytes after 3 bytes of the same time make one packet of 6.
    // When the sum would pass 65535, a new packet is started instead.
    if (list->numPackets > 0 && current->timeStamp == time && current->length > 0 && length > 0 &&
        current->data[0] != 0xF0 && data[0] != 0xF0 && std::size_t(current->length) + length <= 0xFFFF) {
        const auto at = reinterpret_cast<std::uintptr_t>(current) + kMIDIPacketHeaderSize + current->length;
        if (at + length > end) return nullptr;
        std::memcpy(reinterpret_cast<std::uint8_t*>(at), data, length);
        current->length = static_cast<std::uint16_t>(current->length + length);
        return current;
    }
    MIDIPacket* next = list->numPackets == 0 ? current : MIDIPacketNext(current);
    const auto at = reinterpret_cast<std::uintptr_t>(next);
    // Checked before the first write, so a full list stays as it was.
    if (at + kMIDIPacketHeaderSize + length > end) return nullptr;
    next->timeStamp = time;
    next->length = static_cast<std::uint16_t>(length);
    if (length > 0) std::memcpy(next->data, data, length);
    ++list->numPackets;
    return next;
}

ByteCount MIDIPacketListSize(const MIDIPacketList* list) {
    if (list->numPackets == 0) return kMIDIPacketListHeaderSize;
    const MIDIPacket* p = &list->packet[0];
    for (std::uint32_t i = 1; i < list->numPackets; ++i) p = MIDIPacketNext(p);
    // The padding after the last packet is not counted: one packet of 3 bytes gives 4 + 10 + 3 =
    // 17, although a next packet would start at 20.
    return static_cast<ByteCount>(reinterpret_cast<std::uintptr_t>(p) + kMIDIPacketHeaderSize + p->length -
                                  reinterpret_cast<std::uintptr_t>(list));
}

MIDIPacketListBuffer::MIDIPacketListBuffer(ByteCount capacity)
    : storage_((std::max<ByteCount>(capacity, sizeof(MIDIPacketList)) + 3) / 4, 0) {
    clear();
}

void MIDIPacketListBuffer::clear() { current_ = MIDIPacketListInit(list()); }

bool MIDIPacketListBuffer::add(MIDITimeStamp time, const std::uint8_t* data, ByteCount length) {
    if (length > 0xFFFF) return false;
    for (;;) {
        MIDIPacket* written = MIDIPacketListAdd(list(), capacity(), current_, time, length, data);
        if (written != nullptr) {
            current_ = written;
            // The offset has to be taken before the resize, which may move the storage and leave
            // current_ pointing into the old block.
            return true;
        }
        // Grow and keep the current packet's position.
        const auto offset = reinterpret_cast<std::uint8_t*>(current_) - reinterpret_cast<std::uint8_t*>(list());
        // Doubling plus room for this packet: 256 words and 2000 bytes give 512 + 503 = 1015
        // words.
        storage_.resize(storage_.size() * 2 + (length + kMIDIPacketHeaderSize + 3) / 4, 0);
        current_ = reinterpret_cast<MIDIPacket*>(reinterpret_cast<std::uint8_t*>(list()) + offset);
    }
}

std::vector<std::uint8_t> MIDIPacketListBuffer::bytes() const {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(list());
    return {begin, begin + MIDIPacketListSize(list())};
}

}  // namespace cm
