#pragma once
// A ring of 1024 packets; the first push writes slot 1.

#include <cstddef>
#include <vector>

#include "platform/coremidi/MIDIPacketList.h"

namespace zq {

class PacketStack {
public:
    PacketStack() : packets(1024, cm::MIDIPacket{}) {}
    void push(const cm::MIDIPacket& packet) {
        ++index;
        if (index >= packets.size()) index = 0;
        packets[index] = packet;
    }
    const cm::MIDIPacket& current() const { return packets[index]; }

    std::vector<cm::MIDIPacket> packets;
    std::size_t index = 0;
};

}  // namespace zq
