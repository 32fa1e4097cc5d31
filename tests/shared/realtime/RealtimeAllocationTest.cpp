// The render path allocates nothing once warmed up.

#include <gtest/gtest.h>

#include <random>

#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/AUMIDIEventListMixer.h"
#include "shared/realtime/AUMIDIEventListSorter.h"
#include "shared/realtime/AUMIDIEventListSplitter.h"
#include "shared/realtime/RenderListBuilder.h"
#include "support/AllocationCounter.h"

namespace zq {
namespace {

using test::RenderListBuilder;

// A slice's worth of events: mostly notes, some controllers, system exclusive and parameters,
// some timed from the immediate marker.
void fill(RenderListBuilder& b, std::mt19937& rng, int n, au::AUEventSampleTime t, int frames) {
    // The draw r splits the events: 0 to 89 are notes, 90 to 94 controllers, 95 to 97 system
    // exclusive, 98 and 99 parameters. Among the notes, odd r gives note-on and even r note-off,
    // and multiples of 7 carry the immediate marker plus an offset inside the slice instead of an
    // absolute time. Times are drawn independently, so the list is not in time order.
    for (int i = 0; i < n; ++i) {
        const int r = static_cast<int>(rng() % 100);
        const auto time = t + static_cast<au::AUEventSampleTime>(rng() % static_cast<unsigned>(frames));
        const auto key = static_cast<std::uint8_t>(21 + rng() % 88);
        const auto ch = static_cast<std::uint8_t>(rng() % 16);
        if (r < 90)
            b.midi(r % 7 == 0 ? au::AUEventSampleTimeImmediate + (time - t) : time,
                   {static_cast<std::uint8_t>((r % 2 ? 0x90 : 0x80) | ch), key, static_cast<std::uint8_t>(1 + rng() % 127)});
        else if (r < 95)
            b.midi(time, {static_cast<std::uint8_t>(0xB0 | ch), 7, 100});
        else if (r < 98)
        {
            std::vector<std::uint8_t> sysex(20, 0x10);
            sysex.front() = 0xF0;
            sysex.back() = 0xF7;
            b.midi(time, sysex, au::AURenderEventMIDISysEx);
        }
        else
            b.parameter(time, 0, 3, 0.25f);
    }
}

TEST(RealtimeAllocation, ThreeMixersSorterAndSplitterOverAThousandSlices) {
    AUMIDIEventListMixer all, even, odd;
    even.makeNoteFilter(2, 0);
    odd.makeNoteFilter(2, 1);
    all.setVelocity(3, 0);  // zero-mapped velocities post to the render log
    AUMIDIEventListSorter sorter;
    AUMIDIEventListSplitter splitter;
    // The fixed seed gives the same events on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    constexpr int kSlices = 1000;
    std::vector<RenderListBuilder> hosts(8), players(8);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        fill(hosts[i], rng, 64, 48000 + static_cast<int>(i) * 512, 512);
        fill(players[i], rng, 64, 48000 + static_cast<int>(i) * 512, 512);
        // Both lists are linked here; the head() calls inside slice only write the same links
        // again.
        hosts[i].head();
        players[i].head();
    }
    auto slice = [&](int s) {
        auto& h = hosts[static_cast<std::size_t>(s) % hosts.size()];
        auto& p = players[static_cast<std::size_t>(s) % players.size()];
        const au::AURenderEvent* hh = h.head();
        const au::AURenderEvent* ph = p.head();
        // The start time must match the one fill used for the chosen lists. Slice 9 takes list 1
        // and time 48512, which is 48000 + 1 * 512.
        const au::AUEventSampleTime t = 48000 + (s % 8) * 512;
        std::size_t n = 0;
        for (auto* m : {&all, &even, &odd}) {
            for (auto* e = m->mixEvents(hh, ph, 0, 0, true, t); e; e = e->head.next) ++n;
            // Emptied after each mix so that special events do not pile up over a thousand slices.
            m->specialEvents().clear();
        }
        sorter.sortEvents(hh, 0);
        // Instance -1 asks for all channels and 0 to 15 for one each, so both ways of splitting
        // are exercised, seventeen calls per slice.
        for (int i = -1; i < 16; ++i) splitter.splitRealtimeEventListHead(ph, i);
        return n;
    };
    // Sixteen slices go through the eight prepared pairs twice, so the counted slices meet no list
    // that the objects have not already handled.
    for (int s = 0; s < 16; ++s) slice(s);  // warm-up
    std::size_t nodes = 0;
    std::size_t allocations = 0;
    {
        // The counter lives in its own block and is read before the block ends, which keeps the
        // assertions and log work below out of the count.
        test::AllocationCounter counter;
        for (int s = 0; s < kSlices; ++s) nodes += slice(s);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // More than 100 nodes per slice, summed over the three mixers, shows that the zero above does
    // not come from empty output.
    EXPECT_GT(nodes, static_cast<std::size_t>(kSlices) * 100);
    fnd::LogCapture quiet;
    // Draining is left until after the count, with a capture in place, because delivering the
    // posted messages is not part of the render path.
    fnd::RenderLog::drain();
}

}  // namespace
}  // namespace zq
