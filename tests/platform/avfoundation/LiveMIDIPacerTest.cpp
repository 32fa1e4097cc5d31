// Live MIDI for the renderer, slice by slice: a crowded slice is spread over the following ones in
// order, and only a full ring loses messages, counted as lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "platform/avfoundation/drivers/LiveMIDIPacer.h"
#include "support/AllocationCounter.h"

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
    // Two a slice; controllers may fill half of the ring: four waiting three-byte messages (seven bytes
    // each with their length).
    av::LiveMIDIPacer pacer(64, 2);
    std::vector<std::vector<std::uint8_t>> crowded;
    for (int i = 0; i < 20; ++i) crowded.push_back(controller(i));
    const auto out = run(pacer, {crowded}, 5);
    EXPECT_EQ(pacer.lost(), 14u);
    EXPECT_EQ(pacer.lostOthers(), 14u);
    EXPECT_EQ(pacer.lostNoteOns(), 0u);
    EXPECT_EQ(pacer.deferred(), 4u);
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].bytes, controller(int(i))) << "the first ones, in order";

    // Cleared (the renderer stopped), nothing waits any more.
    auto ignore = [](std::uint32_t, const std::uint8_t*, std::size_t) {};
    pacer.beginSlice(ignore);
    for (int i = 0; i < 3; ++i) pacer.offer(0, crowded[std::size_t(i)].data(), 3, ignore);
    EXPECT_EQ(pacer.waiting(), 1u);
    pacer.clear();
    EXPECT_TRUE(run(pacer, {}, 1).empty());
}

// A flood: thousands of controllers a slice with notes among them. The controllers that find no room
// are dropped and counted; every note-on and note-off arrives, in its order, and nothing allocates.
TEST(LiveMIDIPacer, AFloodDropsControllersAndKeepsEveryNote) {
    struct Case {
        const char* what;
        std::size_t ringBytes;
        int controllersPerSlice, notesPerSlice;
        bool noteOnsLost;  // a ring too small for the notes themselves: note-ons may go, note-offs never
    } cases[] = {
        {"the usual ring", std::size_t(1) << 17, 5000, 40, false},
        {"a small ring, more notes than slices take", 2048, 2000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        av::LiveMIDIPacer pacer(c.ringBytes);
        std::vector<std::vector<std::vector<std::uint8_t>>> slices;
        std::vector<std::vector<std::uint8_t>> notesSent;
        int notes = 0;
        for (int s = 0; s < 30; ++s) {
            std::vector<std::vector<std::uint8_t>> slice;
            for (int i = 0; i < c.controllersPerSlice; ++i) {
                slice.push_back(controller(i));
                if (i % (c.controllersPerSlice / c.notesPerSlice) == 0) {
                    // A note-on, then the note-off of the same key (now and then as a note-on of velocity 0).
                    const auto key = std::uint8_t(36 + (notes / 2) % 60);
                    std::vector<std::uint8_t> note = notes % 2 == 0 ? std::vector<std::uint8_t>{0x90, key, 100}
                                                     : notes % 3    ? std::vector<std::uint8_t>{0x80, key, 0}
                                                                    : std::vector<std::uint8_t>{0x90, key, 0};
                    ++notes;
                    slice.push_back(note);
                    notesSent.push_back(note);
                }
            }
            // The pedal let go at the end of each slice: a release too.
            slice.push_back({0xB0, 64, 0});
            notesSent.push_back({0xB0, 64, 0});
            slices.push_back(std::move(slice));
        }
        // Kept in storage sized beforehand: nothing in the slices may allocate.
        std::vector<std::array<std::uint8_t, 3>> arrived;
        arrived.reserve(notesSent.size());
        std::size_t allocations = 0;
        auto deliver = [&](std::uint32_t, const std::uint8_t* bytes, std::size_t length) {
            const bool note = (bytes[0] & 0xE0) == 0x80 || (bytes[0] == 0xB0 && bytes[1] == 64);
            if (note && length == 3 && arrived.size() < arrived.capacity()) arrived.push_back({bytes[0], bytes[1], bytes[2]});
        };
        for (int slice = 0; slice < int(slices.size()) || (pacer.waiting() > 0 && slice < 100000); ++slice) {
            zq::test::AllocationCounter counter;
            pacer.beginSlice(deliver);
            if (slice < int(slices.size()))
                for (const auto& m : slices[std::size_t(slice)]) pacer.offer(7, m.data(), m.size(), deliver);
            allocations += counter.count();
        }
        std::vector<std::vector<std::uint8_t>> notesArrived;
        for (const auto& m : arrived) notesArrived.push_back({m[0], m[1], m[2]});
        EXPECT_EQ(allocations, 0u);
        EXPECT_GT(pacer.lostOthers(), 0u) << "the flood was not one";
        std::vector<std::vector<std::uint8_t>> releasesSent, releasesArrived;
        const auto isRelease = [](const std::vector<std::uint8_t>& m) {
            return (m[0] & 0xF0) == 0x80 || m[2] == 0;
        };
        for (const auto& m : notesSent)
            if (isRelease(m)) releasesSent.push_back(m);
        for (const auto& m : notesArrived)
            if (isRelease(m)) releasesArrived.push_back(m);
        if (!c.noteOnsLost) {
            EXPECT_EQ(releasesArrived, releasesSent) << "every note-off and pedal release, in order";
        } else {
            // Each one sent arrives (those past the ring before what waits); cancelled note-ons come as releases too.
            std::sort(releasesSent.begin(), releasesSent.end());
            std::sort(releasesArrived.begin(), releasesArrived.end());
            EXPECT_TRUE(std::includes(releasesArrived.begin(), releasesArrived.end(), releasesSent.begin(),
                                      releasesSent.end()))
                << "a note-off or pedal release was lost";
        }
        // No note is left without its end: on each key note-ons and releases alternate (a lost note-on
        // leaves two releases in a row, never two note-ons), and the last is a release.
        std::map<int, int> sounding;
        std::size_t restarted = 0;
        for (const auto& m : notesArrived)
            if ((m[0] & 0xF0) == 0x90 && m[2] > 0) restarted += std::exchange(sounding[m[1]], 1);
            else if ((m[0] & 0xF0) == 0x80 || (m[0] & 0xF0) == 0x90) sounding[m[1]] = 0;
        EXPECT_EQ(restarted, 0u) << "a note-on came after its own note-off";
        for (const auto& [key, on] : sounding) EXPECT_EQ(on, 0) << "key " << key << " is stuck";
        if (c.noteOnsLost) {
            EXPECT_GT(pacer.lostNoteOns(), 0u);
            EXPECT_GT(pacer.overflowedReleases(), 0u);
        } else {
            EXPECT_EQ(pacer.lostNoteOns(), 0u);
            EXPECT_EQ(notesArrived, notesSent) << "every note, in order";
        }
        EXPECT_EQ(pacer.lost(), pacer.lostOthers() + pacer.lostNoteOns());
    }
}

// A note-off that finds the ring full goes on at once; the note-on it ends, still waiting behind the
// crowd, is ended before it starts (it would otherwise start after its own note-off and never stop).
TEST(LiveMIDIPacer, ANoteOffPastAFullRingEndsItsWaitingNote) {
    av::LiveMIDIPacer pacer(64, 1);  // one a slice; nine waiting three-byte messages fill the ring
    std::vector<std::vector<std::uint8_t>> slice{{0x90, 60, 100}, {0x90, 62, 100}};
    for (int k = 0; k < 8; ++k) slice.push_back({0x80, std::uint8_t(70 + k), 0});  // releases of other keys
    slice.push_back({0x80, 62, 0});
    const auto out = run(pacer, {slice}, 12);
    ASSERT_EQ(out.size(), slice.size());
    EXPECT_EQ(pacer.overflowedReleases(), 1u);
    EXPECT_EQ(pacer.lostNoteOns(), 1u);
    EXPECT_EQ(out[1].bytes, (std::vector<std::uint8_t>{0x80, 62, 0})) << "the note-off past the ring, at once";
    EXPECT_EQ(out[2].bytes, (std::vector<std::uint8_t>{0x90, 62, 0})) << "its note-on, ended before it starts";
}

}  // namespace
