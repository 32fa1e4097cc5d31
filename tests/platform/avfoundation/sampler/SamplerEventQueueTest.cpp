// The order in which a slice applies MIDI sent from other threads and the render list's events.

#include <gtest/gtest.h>

#include <vector>

#include "platform/avfoundation/sampler/SamplerEventQueue.h"

namespace {

using av::SamplerEventQueue;

TEST(SamplerEventQueue, RefusesAnythingButChannelMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool taken;
    } cases[] = {
        {"note-on", {0x90, 60, 100}, true},
        {"pitch bend on channel 16", {0xEF, 0, 64}, true},
        {"running status (a data byte first)", {0x40, 60}, false},
        {"system exclusive", {0xF0, 0x7E, 0xF7}, false},
        {"clock", {0xF8}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SamplerEventQueue queue;
        EXPECT_EQ(queue.push(au::AUEventSampleTimeImmediate, c.bytes.data(), c.bytes.size()), c.taken) << c.name;
    }
    SamplerEventQueue queue;
    EXPECT_FALSE(queue.push(au::AUEventSampleTimeImmediate, nullptr, 3));
}

// Events of one frame keep the order they came in, queued ones before the list's; "immediate + k" and
// absolute times land on the same frame.
TEST(SamplerEventQueue, OneFrameKeepsTheOrderEventsCameIn) {
    SamplerEventQueue queue;
    const std::int64_t start = 1000;
    const std::uint8_t a[3] = {0x90, 1, 1}, d[3] = {0x90, 4, 4}, late[3] = {0x90, 6, 6};
    ASSERT_TRUE(queue.push(au::AUEventSampleTimeImmediate + 5, a, 3));
    ASSERT_TRUE(queue.push(start + 5, d, 3));
    ASSERT_TRUE(queue.push(start + 64, late, 3));  // the next slice's
    // The list: b at frame 5, then c and e at frame 2, behind the queued ones.
    const std::pair<std::int64_t, std::uint8_t> listed[] = {{5, 2}, {2, 3}, {2, 5}};
    std::vector<au::AURenderEvent> list(3);
    for (std::size_t i = 0; i < list.size(); ++i) {
        au::AURenderEvent& e = list[i];
        e = {};
        e.MIDI.eventType = au::AURenderEventMIDI;
        e.MIDI.eventSampleTime = start + listed[i].first;
        e.MIDI.length = 3;
        e.MIDI.data[0] = 0x90, e.MIDI.data[1] = listed[i].second;
        if (i + 1 < list.size()) e.head.next = &list[i + 1];
    }
    const int due = queue.gather(start, 64, &list[0]);
    ASSERT_EQ(due, 5);
    const std::pair<std::int64_t, int> expected[] = {{2, 3}, {2, 5}, {5, 1}, {5, 4}, {5, 2}};
    for (int i = 0; i < due; ++i) {
        EXPECT_EQ(queue.due()[i].offset, expected[i].first) << i;
        EXPECT_EQ(queue.due()[i].bytes[1], expected[i].second) << i;
    }
    ASSERT_EQ(queue.gather(start + 64, 64, nullptr), 1);
    EXPECT_EQ(queue.due()[0].offset, 0);
    EXPECT_EQ(queue.due()[0].bytes[1], 6);
}

}  // namespace
