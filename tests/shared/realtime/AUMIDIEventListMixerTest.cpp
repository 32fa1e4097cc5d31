/*
 * Checks how a host list and a player list of render events become one list sorted by time. Most
 * rules sit in a table: each case fills two builders, may set up velocity, channel or note
 * filters, and states the exact list, the number of events set aside and the number of warnings.
 * Channel messages go into the returned list, while system messages are moved to specialEvents.
 * The later tests cover offsets, marker times, reuse of nodes between calls, full lists and the
 * channel filter by itself.
 */
#include "shared/realtime/AUMIDIEventListMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/RenderListBuilder.h"

namespace zq {
namespace {

using test::RenderListBuilder;
using L = ListedEvent;
// Base of the times that mean a frame offset rather than an absolute time. It is negative as a
// signed number, so kMarker + 3 sorts before 100.
constexpr au::AUEventSampleTime kMarker = au::AUEventSampleTimeImmediate;
const char* const kZeroWarning = "AUMIDIEvents::mixEvents() : WARNING: An ON velocity was mapped to zero!";

std::vector<std::string> drainRenderLog(fnd::LogCapture& log) {
    // Drained first, so that lines still waiting in the render log are among those returned.
    fnd::RenderLog::drain();
    return log.lines();
}

// One table row. The first list given to `lists` is the host's and the second the player's; a null
// `setup` keeps the mixer's defaults.
struct MixCase {
    const char* name;
    std::function<void(RenderListBuilder&, RenderListBuilder&)> lists;
    std::function<void(AUMIDIEventListMixer&)> setup;
    bool noteSplit;
    std::vector<L> expected;
    std::size_t specials;
    int zeroWarnings;
};

class MixerTable : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixerTable, BuildsTheExpectedList) {
    const MixCase& c = GetParam();
    // Empties the render log before the capture begins, so that lines left by earlier tests don't
    // count here.
    fnd::RenderLog::drain();
    fnd::LogCapture log;
    AUMIDIEventListMixer mixer;
    if (c.setup) c.setup(mixer);
    RenderListBuilder host, player;
    c.lists(host, player);
    // The two zeros are the time offsets of the host and player lists.
    au::AURenderEvent* out = mixer.mixEvents(host.head(), player.head(), 0, 0, c.noteSplit);
    EXPECT_EQ(listEvents(out), c.expected);
    EXPECT_EQ(mixer.specialEvents().size(), c.specials);
    int warnings = 0;
    for (const auto& l : drainRenderLog(log)) warnings += l == kZeroWarning;
    EXPECT_EQ(warnings, c.zeroWarnings);
}

// An expected entry reads time, event type, length, cable, status byte and the two data bytes.
const std::vector<MixCase> kCases = {
    {"BothEmpty", [](auto&, auto&) {}, nullptr, true, {}, 0, 0},
    {"HostFirstOnTies",
     [](auto& h, auto& p) {
         // Both events are at time 10, and the host's goes first.
         h.midi(10, {0x90, 60, 100});
         p.midi(10, {0x90, 61, 100});
     },
     nullptr, true, {L{10, 8, 3, 0, 0x90, 60, 100}, L{10, 8, 3, 0, 0x90, 61, 100}}, 0, 0},
    {"MergesByTimeEachListKeepsItsOrder",
     [](auto& h, auto& p) {
         // Three events share time 20. The host's note off and controller keep their order, and
         // the player's note off follows them.
         h.midi(5, {0x90, 1, 1}).midi(20, {0x80, 1, 0}).midi(20, {0xB0, 7, 3});
         p.midi(0, {0x90, 2, 2}).midi(20, {0x80, 2, 0}).midi(30, {0x90, 3, 3});
     },
     nullptr, false,
     {L{0, 8, 3, 0, 0x90, 2, 2}, L{5, 8, 3, 0, 0x90, 1, 1}, L{20, 8, 3, 0, 0x80, 1, 0}, L{20, 8, 3, 0, 0xB0, 7, 3},
      L{20, 8, 3, 0, 0x80, 2, 0}, L{30, 8, 3, 0, 0x90, 3, 3}},
     0, 0},
    {"SignedTimesMarkerFirst",
     [](auto& h, auto&) { h.midi(100, {0x90, 60, 1}).midi(kMarker + 3, {0x90, 61, 1}); },
     nullptr, false, {L{kMarker + 3, 8, 3, 0, 0x90, 61, 1}, L{100, 8, 3, 0, 0x90, 60, 1}}, 0, 0},
    {"VelocityMapBothLists",
     [](auto& h, auto& p) {
         // Velocity 100 becomes 64 in both lists. A note on with velocity 0 means note off in
         // MIDI, so it must stay 0 and not turn into a sounding note; it causes no warning either.
         h.midi(0, {0x90, 60, 100}).midi(1, {0x90, 60, 0});
         p.midi(2, {0x91, 62, 100});
     },
     [](AUMIDIEventListMixer& m) { m.setVelocity(100, 64); }, false,
     {L{0, 8, 3, 0, 0x90, 60, 64}, L{1, 8, 3, 0, 0x90, 60, 0}, L{2, 8, 3, 0, 0x91, 62, 64}}, 0, 0},
    {"ZeroMappedVelocityLoggedForHostOnly",
     [](auto& h, auto& p) {
         // Both notes are mapped from 100 to 0 and both stay in the list, yet one warning is
         // expected, for the host's note.
         h.midi(0, {0x90, 60, 100});
         p.midi(0, {0x90, 61, 100});
     },
     [](AUMIDIEventListMixer& m) { m.setVelocity(100, 0); }, false,
     {L{0, 8, 3, 0, 0x90, 60, 0}, L{0, 8, 3, 0, 0x90, 61, 0}}, 0, 1},
    {"DisabledChannelPassesOnlyHostResets",
     [](auto& h, auto& p) {
         // Controllers 123 (all notes off) and 121 (reset all controllers) pass from the host even
         // on a muted channel, so held notes can still be ended. The note, controller 7 and the
         // player's own 123 are dropped.
         h.midi(0, {0xB5, 123, 0}).midi(1, {0x95, 60, 90}).midi(2, {0xB5, 121, 0}).midi(3, {0xB5, 7, 90});
         p.midi(0, {0xB5, 123, 0});
     },
     [](AUMIDIEventListMixer& m) { m.mute(5); }, false, {L{0, 8, 3, 0, 0xB5, 123, 0}, L{2, 8, 3, 0, 0xB5, 121, 0}}, 0,
     0},
    {"EvenNoteFilter",
     [](auto& h, auto&) {
         // The filter keeps even keys, so both the note on and the note off for 61 go. The
         // controller and the poly pressure also carry 61 but pass, as the filter leaves these
         // kinds alone.
         h.midi(0, {0x90, 61, 90}).midi(1, {0x80, 61, 0}).midi(2, {0xB0, 61, 5}).midi(3, {0xA0, 61, 5}).midi(4, {0x90, 60, 90});
     },
     [](AUMIDIEventListMixer& m) { m.makeNoteFilter(2, 0); }, true,
     {L{2, 8, 3, 0, 0xB0, 61, 5}, L{3, 8, 3, 0, 0xA0, 61, 5}, L{4, 8, 3, 0, 0x90, 60, 90}}, 0, 0},
    {"OddNoteFilter",
     [](auto& h, auto&) { h.midi(0, {0x90, 61, 90}).midi(4, {0x90, 60, 90}); },
     [](AUMIDIEventListMixer& m) { m.makeNoteFilter(2, 1); }, true, {L{0, 8, 3, 0, 0x90, 61, 90}}, 0, 0},
    {"NoteFilterOffWithoutNoteSplit",
     [](auto& h, auto&) { h.midi(0, {0x90, 61, 90}); },
     [](AUMIDIEventListMixer& m) { m.makeNoteFilter(2, 0); }, false, {L{0, 8, 3, 0, 0x90, 61, 90}}, 0, 0},
    {"SystemMessagesSetAsideDataBytesDropped",
     [](auto& h, auto& p) {
         // 0xF0, 0xF8 and the player's 0xFA make up the three special events. 0x42 is below 0x80
         // and so no status byte; that event ends up in neither list.
         h.midi(5, {0xF0, 1, 2, 3, 0xF7}, au::AURenderEventMIDISysEx).midi(6, {0x42, 1, 2}).midi(7, {0xF8});
         p.midi(8, {0xFA});
     },
     nullptr, false, {}, 3, 0},
    {"ParameterEventsNeverMistakenForMIDI",
     [](auto& h, auto&) {
         // Ramp of 61440 frames: its second byte (0xF0) stands where a status byte would.
         h.parameter(0, 61440, 3, 0.5f, au::AURenderEventParameterRamp).parameter(1, 0x9000, 3, 0.5f).midi(2, {0x90, 1, 1});
     },
     nullptr, false, {L{2, 8, 3, 0, 0x90, 1, 1}}, 0, 0},
    {"NodesCarryCableZeroAndThreeBytes",
     [](auto&, auto& p) { p.midi(4, {0x90, 64, 80}, au::AURenderEventMIDI, 1); },
     nullptr, false, {L{4, 8, 3, 0, 0x90, 64, 80}}, 0, 0},
};

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Mixer, MixerTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MixCase>& i) { return std::string(i.param.name); });

TEST(AUMIDIEventListMixer, ResetGivesIdentityVelocitiesAllNotesAllChannels) {
    AUMIDIEventListMixer m;
    auto v = m.velocities();
    // Entry 0 is the one exception to the identity map.
    EXPECT_EQ(v[0], 1);
    for (int i = 1; i < 128; ++i) EXPECT_EQ(v[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(m.notes().size(), 128u);
    EXPECT_EQ(m.channels().size(), 16u);
}

TEST(AUMIDIEventListMixer, NoteFilters) {
    AUMIDIEventListMixer m;
    m.makeNoteFilter(2, 0);
    // The keys 0, 2, ... 126 make 64 entries; with remainder 1 they are 1, 3, ... 127.
    ASSERT_EQ(m.notes().size(), 64u);
    EXPECT_EQ(m.notes().front(), 0);
    EXPECT_EQ(m.notes().back(), 126);
    m.makeNoteFilter(2, 1);
    ASSERT_EQ(m.notes().size(), 64u);
    EXPECT_EQ(m.notes().back(), 127);
    // Arguments out of range leave an empty list, not the 64 keys of the previous filter.
    for (auto bad : {std::pair<int, int>{0, 0}, {-1, 0}, {2, -1}, {2, 128}}) {
        m.makeNoteFilter(bad.first, bad.second);
        EXPECT_TRUE(m.notes().empty());
    }
    m.reset();
    EXPECT_EQ(m.notes().size(), 128u);
}

TEST(AUMIDIEventListMixer, SystemExclusiveKeepsAllBytesAndItsOwnTime) {
    AUMIDIEventListMixer m;
    RenderListBuilder h;
    h.midi(5, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, au::AURenderEventMIDISysEx, 2);
    // The host offset of 100 doesn't apply to events set aside: the time stays 5, not 105. With no
    // channel message in the list, the result is null.
    EXPECT_EQ(m.mixEvents(h.head(), nullptr, 100, 0, true), nullptr);
    ASSERT_EQ(m.specialEvents().size(), 1u);
    const AUMIDIEventEx& r = m.specialEvents()[0];
    EXPECT_EQ(r.pEvent()->eventSampleTime, 5);
    EXPECT_EQ(r.pEvent()->eventType, 9);
    EXPECT_EQ(r.pEvent()->cable, 0);
    EXPECT_EQ(r.pEvent()->next, nullptr);
    EXPECT_EQ(r.array(), (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    // A later short message in the same record slot reports only its own bytes.
    m.specialEvents().clear();
    RenderListBuilder h2;
    h2.midi(1, {0xF8});
    m.mixEvents(h2.head(), nullptr, 0, 0, true);
    ASSERT_EQ(m.specialEvents().size(), 1u);
    EXPECT_EQ(m.specialEvents()[0].array(), (std::vector<std::uint8_t>{0xF8}));
}

TEST(AUMIDIEventListMixer, OffsetsApplyPerList) {
    AUMIDIEventListMixer m;
    RenderListBuilder h, p;
    h.midi(10, {0x90, 1, 1});
    p.midi(10, {0x90, 2, 2});
    // The host's 10 + 5 gives 15 and the player's 10 - 5 gives 5. The player's event comes out
    // first, so the offsets must be applied before the lists are merged.
    auto out = listEvents(m.mixEvents(h.head(), p.head(), 5, -5, false));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].time, 5);
    EXPECT_EQ(out[0].b1, 2);
    EXPECT_EQ(out[1].time, 15);
}

TEST(AUMIDIEventListMixer, MarkerTimesPlacedAtTheirFrameBeforeSorting) {
    AUMIDIEventListMixer m;
    RenderListBuilder h, p;
    h.midi(kMarker + 10, {0x90, 1, 1}).midi(kMarker, {0x90, 2, 2});
    p.midi(1005, {0x90, 3, 3});
    // With the frame at 1000, the host's markers become 1010 and 1000. The player's 1005 then
    // belongs between them, which sorting by the raw marker times would get wrong.
    auto out = listEvents(m.mixEvents(h.head(), p.head(), 0, 0, false, au::AUEventSampleTime{1000}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].time, 1000);
    EXPECT_EQ(out[0].b1, 2);
    EXPECT_EQ(out[1].time, 1005);
    EXPECT_EQ(out[1].b1, 3);
    EXPECT_EQ(out[2].time, 1010);
}

TEST(AUMIDIEventListMixer, NodesAreZeroBeyondTheHeaderAndTheLastLinkIsNull) {
    AUMIDIEventListMixer m;
    RenderListBuilder h;
    h.midi(1, {0xF0, 1, 0xF7}, au::AURenderEventMIDISysEx).midi(2, {0x90, 1, 1}).midi(3, {0x80, 1, 0});
    // Several rounds on one mixer would show bytes or links left over from the round before.
    for (int round = 0; round < 3; ++round) {
        au::AURenderEvent* out = m.mixEvents(h.head(), nullptr, 0, 0, false);
        int n = 0;
        for (au::AURenderEvent* e = out; e; e = e->head.next, ++n) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
            // Covers the part of a render event that lies past the MIDI event, as the node has the
            // size of the larger type.
            for (std::size_t i = sizeof(au::AUMIDIEvent); i < sizeof(au::AURenderEvent); ++i) ASSERT_EQ(bytes[i], 0) << i;
        }
        // The system exclusive event is set aside, so two of the three remain in the chain.
        EXPECT_EQ(n, 2);
    }
}

TEST(AUMIDIEventListMixer, EachCallReplacesTheListAndDeallocateFreesIt) {
    AUMIDIEventListMixer m;
    RenderListBuilder h1, h2;
    h1.midi(1, {0x90, 1, 1}).midi(2, {0x90, 2, 2});
    h2.midi(7, {0x90, 3, 3});
    // Turned into values at once, because the next mixEvents call replaces the list.
    auto first = listEvents(m.mixEvents(h1.head(), nullptr, 0, 0, false));
    EXPECT_EQ(first.size(), 2u);
    auto second = listEvents(m.mixEvents(h2.head(), nullptr, 0, 0, false));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].time, 7);
    m.deallocateRealtimeEventListHead();
    EXPECT_EQ(m.mixEvents(nullptr, nullptr, 0, 0, false), nullptr);
}

TEST(AUMIDIEventListMixer, OverflowDropsTheRestAndLogsOnce) {
    fnd::RenderLog::drain();
    fnd::LogCapture log;
    // Room for four events in the list and one set aside.
    AUMIDIEventListMixer m(4, 1);
    RenderListBuilder h;
    for (int i = 0; i < 6; ++i) h.midi(i, {0x90, static_cast<std::uint8_t>(i), 1});
    h.midi(9, {0xF8}).midi(9, {0xF8});
    auto out = listEvents(m.mixEvents(h.head(), nullptr, 0, 0, false));
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(m.specialEvents().size(), 1u);
    // Two of the six notes and one of the two 0xF8 messages find no room: 2 + 1 = 3. All three
    // drops share a single warning.
    EXPECT_EQ(m.droppedEvents(), 3u);
    auto lines = drainRenderLog(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("AUMIDIEvents::mixEvents() : WARNING: Events were dropped, the list is full!")),
              1);
}

TEST(ChannelFilter, SoloMuteUnmute) {
    AUMIDIEventListMixer f;
    f.mute(3);
    // Muting or unmuting a channel twice has the same effect as once, so the counts below stay at
    // 15 and 16.
    f.mute(3);
    EXPECT_TRUE(f.filters(3));
    EXPECT_EQ(f.channels().size(), 15u);
    f.unmute(3);
    f.unmute(3);
    EXPECT_FALSE(f.filters(3));
    // An unmuted channel is added at the end, so the channel list is not kept in numeric order.
    EXPECT_EQ(f.channels().back(), 3);
    EXPECT_EQ(f.channels().size(), 16u);
    // Channels run from 0 to 15. Solo on 16 changes nothing, and filters(16) below is true even
    // after unmuteAll.
    f.solo(16);
    EXPECT_EQ(f.channels().size(), 16u);
    f.solo(9);
    EXPECT_EQ(f.channels(), std::vector<std::uint8_t>{9});
    EXPECT_TRUE(f.filters(0));
    f.muteAll();
    EXPECT_TRUE(f.filters(9));
    f.unmuteAll();
    EXPECT_FALSE(f.filters(15));
    EXPECT_TRUE(f.filters(16));
}

}  // namespace
}  // namespace zq
