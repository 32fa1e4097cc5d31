// Live MIDI for the renderer, slice by slice: a crowded slice is spread over the following ones in
// order, and only a full ring loses messages, counted as lost.

#include <gtest/gtest.h>

#include <vector>

#include "platform/avfoundation/drivers/LiveMIDIPacer.h"

namespace {

struct Delivered {
    int slice;
    std::uint32_t frame;
    std::vector<std::uint8_t> bytes;
};

// Runs slices through a pacer: in each, what waited first, then the slice's own messages (at frame 7).
// Returns everything handed on, with its slice.
std::vector<Delivered> run(av::LiveMIDIPacer& pacer, const std::vector<std::vector<std::vector<std::uint8_t>>>& slices,
                           int extraSlices) {
    std::vector<Delivered> out;
    int slice = 0;
    auto deliver = [&](std::uint32_t frame, const std::uint8_t* bytes, std::size_t length) {
        out.push_back({slice, frame, std::vector<std::uint8_t>(bytes, bytes + length)});
    };
    for (; slice < int(slices.size()) + extraSlices; ++slice) {
        pacer.beginSlice(deliver);
        if (slice < int(slices.size()))
            for (const auto& m : slices[std::size_t(slice)]) pacer.offer(7, m.data(), m.size(), deliver);
    }
    return out;
}

std::vector<std::uint8_t> controller(int i) { return {0xB0, 7, std::uint8_t(i % 128)}; }

TEST(LiveMIDIPacer, ACrowdedSliceGoesOnInTheFollowingSlicesInOrderAndLosesNothing) {
    av::LiveMIDIPacer pacer;  // 256 a slice
    std::vector<std::vector<std::uint8_t>> crowded;
    for (int i = 0; i < 1100; ++i) crowded.push_back(controller(i));
    // A note of the next slice waits behind the crowd; a long system-exclusive message too, whole.
    std::vector<std::uint8_t> sysex(300, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const auto out = run(pacer, {crowded, {{0x90, 60, 100}, sysex}}, 4);
    ASSERT_EQ(out.size(), 1102u);
    for (int i = 0; i < 1100; ++i) {
        EXPECT_EQ(out[std::size_t(i)].bytes, controller(i)) << i;
        EXPECT_EQ(out[std::size_t(i)].slice, i / 256) << i;
        EXPECT_EQ(out[std::size_t(i)].frame, i < 256 ? 7u : 0u) << "a deferred message goes at its slice's first frame";
    }
    EXPECT_EQ(out[1100].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(out[1100].slice, 4);
    EXPECT_EQ(out[1101].bytes, sysex);
    EXPECT_EQ(pacer.deferred(), 1100u - 256u + 2u);
    EXPECT_EQ(pacer.lost(), 0u);
    EXPECT_EQ(pacer.waiting(), 0u);

    // Once the crowd has gone, a slice's messages go at their own frames again.
    const auto later = run(pacer, {{{0x80, 60, 0}}}, 0);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].frame, 7u);
}

TEST(LiveMIDIPacer, AFullRingLosesTheMessagesThatFindNoRoomAndCountsThem) {
    // Two a slice; room for nine waiting three-byte messages (seven bytes each with their length).
    av::LiveMIDIPacer pacer(64, 2);
    std::vector<std::vector<std::uint8_t>> crowded;
    for (int i = 0; i < 20; ++i) crowded.push_back(controller(i));
    const auto out = run(pacer, {crowded}, 5);
    EXPECT_EQ(pacer.lost(), 9u);
    EXPECT_EQ(pacer.deferred(), 9u);
    ASSERT_EQ(out.size(), 11u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].bytes, controller(int(i))) << "the first ones, in order";

    // Cleared (the renderer stopped), nothing waits any more.
    auto ignore = [](std::uint32_t, const std::uint8_t*, std::size_t) {};
    pacer.beginSlice(ignore);
    for (int i = 0; i < 3; ++i) pacer.offer(0, crowded[std::size_t(i)].data(), 3, ignore);
    EXPECT_EQ(pacer.waiting(), 1u);
    pacer.clear();
    EXPECT_TRUE(run(pacer, {}, 1).empty());
}

}  // namespace
