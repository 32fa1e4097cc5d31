// The grid of looping players: started once, advanced per call, merged into one list.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/MatrixSections.h"
#include "shared/realtime/PlayerFixtures.h"

namespace zq {
namespace {

TEST(MatrixSections, BuildsEightRowsOfSixteenSingleChannelLoopingPlayers) {
    MatrixSections grid;
    ASSERT_EQ(grid.sections.size(), 8u);
    for (const auto& s : grid.sections) {
        ASSERT_EQ(s->tracks.size(), 16u);
        for (std::size_t c = 0; c < 16; ++c) {
            EXPECT_FALSE(s->tracks[c]->isMultiChannel);
            EXPECT_TRUE(s->tracks[c]->isLooping.load());
            // The column gives the channel, so each of the sixteen channels occurs eight times in
            // the grid, once per row.
            EXPECT_EQ(s->tracks[c]->currentChannel(), c);
        }
    }
    // Room for merged events is already reserved at construction, before the first process call.
    EXPECT_GE(grid.allEvents.capacity(), 4096u);
}

TEST(MatrixSections, EmptyPlayersReportOnceAndGiveNothing) {
    MatrixSections grid;
    // Work queued earlier is run before the capture starts, so the count below covers this grid
    // alone.
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    EXPECT_EQ(grid.process(1000, 512), nullptr);
    EXPECT_EQ(grid.process(1512, 512), nullptr);
    fnd::MainQueue::drain();
    const auto lines = log.lines();
    // Eight rows of sixteen players make 128 lines, one per player, although process ran twice: a
    // player does not repeat its report on the second call.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AUMIDISequencer::ERROR: There is no MIDI data available for playing."),
              128);
    grid.deallocateRealtimeEventListHead(nullptr);
}

// Each event of each player's file arrives once per pass, on the player's channel, at the render
// time of the first call plus its file time; passes repeat.
TEST(MatrixSections, PlayersAdvanceWithoutRepeatsAndLoop) {
    MatrixSections grid;
    grid.sections[0]->tracks[2]->loadEvents(test::noteFile(0, 1000, 3));  // 6 events up to 2500
    grid.sections[5]->tracks[9]->loadEvents(test::noteFile(300, 2000, 1));
    std::vector<ListedEvent> got;
    const au::AUEventSampleTime t0 = 10000;
    // Twelve slices of 512 cover 6144 frames, enough for two passes of the first file, whose last
    // event lies at 2500.
    for (au::AUEventSampleTime t = t0; t < t0 + 512 * 12; t += 512) {
        auto list = listEvents(grid.process(t, 512));
        got.insert(got.end(), list.begin(), list.end());
        for (const auto& e : list) EXPECT_LE(e.time, t + 512);
    }
    std::vector<au::AUEventSampleTime> ch2, ch9;
    for (const auto& e : got) {
        // noteFile wrote these events on channel 0, so a low nibble of 2 or 9 can only come from
        // the player's own channel: 0x90 arrives as 0x92 from track 2.
        if ((e.b0 & 0x0F) == 2) ch2.push_back(e.time - t0);
        if ((e.b0 & 0x0F) == 9) ch9.push_back(e.time - t0);
    }
    ASSERT_GE(ch2.size(), 12u);
    const std::vector<au::AUEventSampleTime> pass = {0, 500, 1000, 1500, 2000, 2500};
    EXPECT_EQ(std::vector<au::AUEventSampleTime>(ch2.begin(), ch2.begin() + 6), pass);
    // The second pass is measured from its own first event, so the spacing is checked without
    // fixing the loop length.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ch2[6 + i] - ch2[6], pass[i]);
    ASSERT_GE(ch9.size(), 2u);
    EXPECT_EQ(ch9[0], 300);
    // The note starts at 300 and ends half a step of 2000 later, at 1300.
    EXPECT_EQ(ch9[1], 1300);
    fnd::MainQueue::drain();
    fnd::RenderLog::drain();
}

}  // namespace
}  // namespace zq
