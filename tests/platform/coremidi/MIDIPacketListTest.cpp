/*
 * Builds packet lists in fixed arrays and in a buffer that grows, then checks their byte layout,
 * the joining of messages with equal times and the refusal of what does not fit. Each test appends
 * packets one after another and compares what a single walking helper reads back with what went
 * in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/coremidi/MIDIPacketList.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packets vary in length, so packet[1] is not the second one; each next start is worked out from
// the current packet. After the last packet p has moved past the list, but it is not read there.
std::vector<std::pair<cm::MIDITimeStamp, Bytes>> walk(const cm::MIDIPacketList* list) {
    std::vector<std::pair<cm::MIDITimeStamp, Bytes>> out;
    const cm::MIDIPacket* p = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, p = cm::MIDIPacketNext(p))
        out.emplace_back(p->timeStamp, Bytes(p->data, p->data + p->length));
    return out;
}

TEST(MIDIPacketList, PacketsStartOnFourByteBoundaries) {
    alignas(8) std::uint8_t storage[256] = {};
    auto* list = reinterpret_cast<cm::MIDIPacketList*>(storage);
    cm::MIDIPacket* p = cm::MIDIPacketListInit(list);
    const Bytes a{0xC0, 0x05}, b{0xF0, 0x01, 0x02, 0xF7, 0x11}, c{0xF8};
    p = cm::MIDIPacketListAdd(list, sizeof storage, p, 10, a.size(), a.data());
    p = cm::MIDIPacketListAdd(list, sizeof storage, p, 20, b.size(), b.data());
    p = cm::MIDIPacketListAdd(list, sizeof storage, p, 30, c.size(), c.data());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(list->numPackets, 3u);
    const cm::MIDIPacket* second = cm::MIDIPacketNext(&list->packet[0]);
    // Header 4 + packet header 10 + 2 bytes = 16: already aligned; the third follows 5 bytes at 26 -> 44.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(second) - storage, 16);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(cm::MIDIPacketNext(second)) - storage, 32);
    EXPECT_EQ(walk(list), (std::vector<std::pair<cm::MIDITimeStamp, Bytes>>{{10, a}, {20, b}, {30, c}}));
    // The size stops at the last data byte, 43, with no padding after the final packet.
    EXPECT_EQ(cm::MIDIPacketListSize(list), 32u + 10u + 1u);
}

TEST(MIDIPacketList, SameTimeJoinsUnlessSysexAndAFullListRefuses) {
    cm::MIDIPacketListBuffer buffer(64);
    const Bytes note{0x90, 0x3C, 0x40}, off{0x80, 0x3C, 0x00}, sysex{0xF0, 0x7F, 0xF7};
    buffer.add(5, note.data(), note.size());
    buffer.add(5, off.data(), off.size());    // joins the note
    buffer.add(5, sysex.data(), sysex.size());  // system exclusive stays alone
    buffer.add(6, note.data(), note.size());
    EXPECT_EQ(walk(buffer.list()), (std::vector<std::pair<cm::MIDITimeStamp, Bytes>>{
                                       {5, {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}}, {5, sysex}, {6, note}}));

    alignas(8) std::uint8_t small[32] = {};
    auto* list = reinterpret_cast<cm::MIDIPacketList*>(small);
    cm::MIDIPacket* p = cm::MIDIPacketListInit(list);
    const Bytes big(19, 0x10);
    // 4 + 10 + 19 = 33 bytes, one more than the area holds, while 18 bytes fill it exactly. The
    // refusal must leave the list and p usable, since the last line adds through the same p.
    EXPECT_EQ(cm::MIDIPacketListAdd(list, sizeof small, p, 1, big.size(), big.data()), nullptr);
    EXPECT_EQ(list->numPackets, 0u);
    EXPECT_NE(cm::MIDIPacketListAdd(list, sizeof small, p, 1, 18, big.data()), nullptr);
}

TEST(MIDIPacketList, PacketsLongerThanTheDeclaredArea) {
    cm::MIDIPacketListBuffer buffer(16);
    Bytes long1(1000, 0x22), long2(3, 0x33);
    long1[0] = 0xF0;
    long2[0] = 0xF0;
    ASSERT_TRUE(buffer.add(1, long1.data(), long1.size()));
    ASSERT_TRUE(buffer.add(2, long2.data(), long2.size()));
    // A packet's length field has 16 bits, so 70000 is over its maximum of 65535 however far the
    // buffer grows. The two packets already added must survive the refusal.
    EXPECT_FALSE(buffer.add(3, Bytes(70000).data(), 70000));
    EXPECT_EQ(walk(buffer.list()), (std::vector<std::pair<cm::MIDITimeStamp, Bytes>>{{1, long1}, {2, long2}}));
}

}  // namespace
