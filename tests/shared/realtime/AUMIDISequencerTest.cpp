// The render-clocked player: placement of file events, the per-slice list, transport and live events.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/AUMIDISequencer.h"
#include "shared/realtime/PlayerFixtures.h"

namespace zq {
namespace {

using test::fileEvent;
using test::noteFile;
using test::render;
using Bytes = std::vector<std::uint8_t>;

// Both queues are drained before reading, because lines posted on the main queue or by the render
// side reach the log only when drained; without this a test could look at the capture too early
// and miss them.
std::vector<std::string> logLines(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    fnd::RenderLog::drain();
    return log.lines();
}

// Lines posted before a capture starts are written out first, so the capture sees only its own.
void quiet() {
    fnd::MainQueue::drain();
    fnd::RenderLog::drain();
}

// Matches by kind, cable and type alone, so it cannot tell a file note from a live one: sendEvent
// also produces cable 1 and type 8. The velocity-0 note-ons that end running notes match too,
// which is why some callers also test the time or the velocity.
bool isFileNote(const ListedEvent& e) {
    const int kind = e.b0 & 0xF0;
    return (kind == 0x90 || kind == 0x80) && e.cable == 1 && e.type == 8;
}

// time is render time, not the event's position in the file; tests compare it with the file sample
// time plus the time of the first advancing call.
struct Placed {
    au::AUEventSampleTime time;
    std::uint8_t key, velocity;
};

// Plays a whole file from render time t0 in slices of `frames`, returning the placed notes.
std::vector<Placed> playAll(AUMIDISequencer& p, au::AUEventSampleTime t0, std::uint32_t frames, int maxCalls = 100000) {
    std::vector<Placed> out;
    au::AUEventSampleTime t = t0;
    for (int i = 0; i < maxCalls; ++i, t += frames) {
        // Notes stamped before the slice start are left out, such as those marked for immediate
        // playing, whose time is negative.
        for (const auto& e : render(p, t, frames))
            if (isFileNote(e) && e.time >= t) out.push_back({e.time, e.b1, e.b2});
        // Checked only after the slice's notes are collected, because the player stops in the same
        // call that hands over the last event. maxCalls bounds the loop for a player that does not
        // stop.
        if (p.stopped()) break;
    }
    return out;
}

TEST(AUMIDISequencer, NoFileNoLiveEventsReturnsNothing) {
    AUMIDISequencer p;
    EXPECT_EQ(p.process(1000, 512), nullptr);
    // An empty player still takes over the render time of the call, although it has nothing to
    // hand back.
    EXPECT_EQ(p.currentSampleTime(), 1000);
    EXPECT_TRUE(p.stopped());
}

// At speed 1 every file event lands at the render time of the first advancing call plus its file
// sample time, whatever the slice size and the rate.
TEST(AUMIDISequencer, SampleAccurateAtSpeedOne) {
    struct Case {
        std::uint32_t frames;
        double rate;
    };
    for (const Case c : {Case{64, 44100}, Case{512, 44100}, Case{4096, 44100}, Case{64, 48000}, Case{512, 48000},
                         Case{4096, 48000}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate);
        AUMIDISequencer p;
        // The step is cut to whole samples: 44100 * 0.5 * 0.37 = 8158.5 gives 8158, and 48000
        // gives 8880. It is no multiple of the slice sizes, so the notes fall at changing offsets
        // within their slices.
        p.setSamplerate(c.rate);
        // A beat is rate / 2 samples; notes every 0.37 beat, some falling on slice edges.
        const auto step = static_cast<std::int64_t>(c.rate * 0.5 * 0.37);
        p.loadEvents(noteFile(0, step, 40));
        p.start(0);
        // The first call must not be at time 0, since such a call does not advance the file. With
        // t1 = 7168, an event at file sample 8158 is expected at 15326.
        const au::AUEventSampleTime t1 = 7 * 1024;
        const auto placed = playAll(p, t1, c.frames);
        ASSERT_EQ(placed.size(), 80u);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            // The index into the placed notes also serves for the file list, because this file
            // holds nothing but note-ons and note-offs: 40 notes give 80 records in both.
            const auto tE = p.getEventList()[i]->pEvent()->eventSampleTime;
            EXPECT_EQ(placed[i].time, t1 + tE) << "event " << i;
        }
    }
}

// At a tempo factor of 0.8333 the length of the piece does not depend on the slice size.
TEST(AUMIDISequencer, FractionalSpeedKeepsLengthWhateverTheSliceSize) {
    for (std::uint32_t frames : {64u, 512u, 4096u}) {
        SCOPED_TRACE(frames);
        AUMIDISequencer p;
        p.loadEvents(noteFile(0, 24000, 60));  // one note a beat for 60 beats
        p.setTempoFactor(0.8333);
        p.start(0);
        const auto placed = playAll(p, 4096, frames);
        ASSERT_EQ(placed.size(), 120u);
        // At factor 0.8333 a 64-frame slice covers 53.3312 file samples. Rounding that to 53 in
        // every slice would lose about 0.6 percent of the tempo, far beyond the one sample allowed
        // below, so the fraction has to carry over from slice to slice.
        const double ideal = 4096 + static_cast<double>(p.getDurationInSamples()) / 0.8333;
        EXPECT_NEAR(static_cast<double>(placed.back().time), ideal, 1.0);
    }
}

TEST(AUMIDISequencer, SpeedTwoAdvancesDoubleAndPlacesAtHalfTheOffset) {
    AUMIDISequencer p;
    // The last event at 90000 keeps the player from reaching the end of the file, so no stop
    // resets join the lists checked below.
    p.loadEvents({fileEvent(0, {0xB0, 7, 100}), fileEvent(1324, {0x90, 60, 100}), fileEvent(90000, {0x80, 60, 0})});
    p.setTempoFactor(2.0);
    p.start(0);
    render(p, 1000, 512);  // advances to 1024
    EXPECT_EQ(p.getCurrentPositionInSamples(), 1024);
    const auto list = render(p, 1512, 512);  // 1324 is 300 file samples after 1024
    ASSERT_EQ(list.size(), 1u);
    // The 300 file samples shrink to 300 / 2 = 150 render samples, giving 1662. The list holds
    // this one event because the start's resets already went out with the first slice.
    EXPECT_EQ(list[0].time, 1512 + 150);
}

// A crowded moment: `count` note-ons at one time, then one note a beat later. A slice hands on at most
// kFileMessagesPerSlice file messages; the rest follow, in file order, at the start of the next slices.
TEST(AUMIDISequencer, CrowdedMomentsFollowInLaterSlicesInOrder) {
    const std::size_t budget = AUMIDISequencer::kFileMessagesPerSlice;
    // The counts lie below, at and one past the budget, and 1500 is the largest fixed size.
    for (const std::size_t count : {std::size_t(100), budget, budget + 1, std::size_t(1500)}) {
        SCOPED_TRACE(count);
        quiet();
        fnd::LogCapture log;
        AUMIDISequencer p;
        AUMIDIEventList file;
        // Channel and key together are unique for up to 2048 events, so no note-on strikes a note
        // that is already sounding: 1500 events use channels 0 to 11.
        for (std::size_t i = 0; i < count; ++i)
            file.push_back(fileEvent(1000, {std::uint8_t(0x90 | (i / 128) % 16), std::uint8_t(i % 128), 100}));
        file.push_back(fileEvent(25000, {0x90, 60, 90}));
        p.loadEvents(std::move(file));
        p.start(0);
        const auto placed = playAll(p, 512, 512);
        ASSERT_EQ(placed.size(), count + 1);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(placed[i].key, i % 128) << i;
            // Due at 512 + 1000; the ones a full slice left wait for the start of a following one.
            const auto slice = i / budget;
            // The moment falls at 1512, inside the slice that starts at 1024. The first full
            // budget keeps that exact time; the next one moves to the slice start 1024 + 512 =
            // 1536, the one after to 2048, and so on.
            EXPECT_EQ(placed[i].time, slice == 0 ? 1512 : 1024 + std::int64_t(slice) * 512) << i;
        }
        EXPECT_EQ(placed.back().time, 512 + 25000);  // the moment after is on time
        EXPECT_EQ(placed.back().velocity, 90);
        // Each postponed message counts once, however many slices it waits, so the total is simply
        // what exceeds one budget.
        const std::uint64_t deferred = count > budget ? count - budget : 0;
        EXPECT_EQ(p.deferredEventCount(), deferred);
        quiet();
        // The line must appear exactly when something was postponed; for the smaller counts the
        // pattern reads "0 MIDI messages" and must be absent.
        EXPECT_EQ(log.contains(fmt::format("AUMIDISequencer: {} MIDI messages of a crowded moment were played in later "
                                           "slices",
                                           deferred)),
                  deferred > 0)
            << log.text();
        EXPECT_FALSE(log.contains("dropped")) << log.text();
    }
}

TEST(AUMIDISequencer, CallAtTimeZeroNeverAdvances) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(100, {0x80, 60, 0})});
    p.start(0);
    // The start's resets may already come out in this call, so only notes of the file are ruled
    // out, not an empty list.
    for (const auto& e : render(p, 0, 512)) EXPECT_FALSE(isFileNote(e));
    EXPECT_EQ(p.getCurrentPositionInSamples(), 0);
}

TEST(AUMIDISequencer, StoppedDeliversLiveEventsAfterTheSlice) {
    AUMIDISequencer p;
    p.sendEvent(0, 0xB0, 7, 100);
    p.sendEvent(1, 0xB0, 10, 64);
    const auto list = render(p, 2048, 256);
    ASSERT_EQ(list.size(), 2u);
    // While stopped, live events are stamped at the end of the slice, 2048 + 256 = 2304, in the
    // order they were sent and with the channel merged into the status byte.
    EXPECT_EQ(list[0], (ListedEvent{2048 + 256, 8, 3, 1, 0xB0, 7, 100}));
    EXPECT_EQ(list[1], (ListedEvent{2048 + 256, 8, 3, 1, 0xB1, 10, 64}));
    EXPECT_EQ(p.queuedCommands(), 0u);
    // A delivered command leaves the queue, so the following slice has nothing to return.
    EXPECT_EQ(p.process(2304, 256), nullptr);
}

// An instrument's initial settings lead its first slice; what comes later waits for the slice end.
TEST(AUMIDISequencer, SettingsQueuedBeforeTheFirstSliceLeadIt) {
    AUMIDISequencer p;
    // The setting applies to what is queued before the first process call; it is therefore
    // switched on before anything is sent or rendered.
    p.setSettingsLeadFirstSlice(true);
    p.sendEvent(0, 0xB0, 7, 100);
    // The stamp 2047 is one sample ahead of the slice start 2048, which puts the settings before
    // whatever the slice itself plays. From the second slice on the usual end-of-slice time
    // applies again.
    EXPECT_EQ(render(p, 2048, 256), (std::vector<ListedEvent>{{2047, 8, 3, 1, 0xB0, 7, 100}}));
    p.sendEvent(0, 0xB0, 7, 90);
    EXPECT_EQ(render(p, 2304, 256), (std::vector<ListedEvent>{{2304 + 256, 8, 3, 1, 0xB0, 7, 90}}));
}

// Live events and their records, operation by operation.
TEST(AUMIDISequencer, LiveEventTable) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // on the player passed in alone.
        void (*op)(AUMIDISequencer&);
        std::vector<ListedEvent> expected;
    };
    // The time is 0 here because the loop below checks the real time separately and then clears it
    // before comparing whole lists.
    auto cc = [](std::uint8_t ch, std::uint8_t n) { return ListedEvent{0, 8, 3, 1, std::uint8_t(0xB0 + ch), n, 0}; };
    std::vector<ListedEvent> notesOff, soundsOff, programs, controllers, solo4;
    // The order matters as much as the content: channels rise from 0 to 15, and resetControllers
    // sends its two messages for one channel before moving on to the next.
    for (std::uint8_t c = 0; c < 16; ++c) {
        notesOff.push_back(cc(c, 123));
        soundsOff.push_back(cc(c, 120));
        programs.push_back({0, 8, 2, 1, std::uint8_t(0xC0 + c), 0, 0});
        controllers.push_back(cc(c, 121));
        controllers.push_back(cc(c, 64));
        if (c != 4) solo4.push_back(cc(c, 123));
    }
    const std::vector<Case> cases = {
        {"sendEvent", [](AUMIDISequencer& p) { p.sendEvent(2, 0x90, 60, 100); }, {{0, 8, 3, 1, 0x92, 60, 100}}},
        {"allNotesOff", [](AUMIDISequencer& p) { p.allNotesOff(); }, notesOff},
        {"allNotesOff(5)", [](AUMIDISequencer& p) { p.allNotesOff(5); }, {cc(5, 123)}},
        {"allSoundsOff", [](AUMIDISequencer& p) { p.allSoundsOff(); }, soundsOff},
        {"resetPrograms", [](AUMIDISequencer& p) { p.resetPrograms(); }, programs},
        {"resetControllers", [](AUMIDISequencer& p) { p.resetControllers(); }, controllers},
        {"mute(3)", [](AUMIDISequencer& p) { p.mute(3); }, {cc(3, 123)}},
        {"solo(4)", [](AUMIDISequencer& p) { p.solo(4); }, solo4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new player for each case keeps commands of one operation out of the next one's list.
        AUMIDISequencer p;
        c.op(p);
        auto list = render(p, 1000, 100);
        for (auto& e : list) {
            EXPECT_EQ(e.time, 1100);
            e.time = 0;
        }
        EXPECT_EQ(list, c.expected);
    }
}

TEST(AUMIDISequencer, SendEventWithDataCarriesAllItsBytes) {
    AUMIDISequencer p;
    const Bytes sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    p.sendEvent(sysex);
    // Calls process directly instead of the render helper, because a ListedEvent shows only three
    // data bytes and this message has six.
    const au::AURenderEvent* head = p.process(500, 64);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->MIDI.eventType, 9);
    EXPECT_EQ(head->MIDI.length, 6);
    EXPECT_EQ(head->MIDI.cable, 0);
    // The declared data array of a MIDI event holds three bytes and a longer message runs on past
    // it in the same node. The bytes are therefore read by offset from the start of the node
    // rather than by indexing the array.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(head) + offsetof(au::AUMIDIEvent, data);
    EXPECT_EQ(Bytes(bytes, bytes + 6), sysex);

    quiet();
    fnd::LogCapture log;
    // A message of 300 bytes is refused as a whole: nothing enters the queue, and the refusal is
    // logged.
    p.sendEvent(Bytes(300, 0xF0));
    EXPECT_EQ(p.queuedCommands(), 0u);
    EXPECT_TRUE(logLines(log).size() >= 1);
}

// A stop, even while stopped, ends the running notes at the slice start, then sends its 80 resets.
TEST(AUMIDISequencer, StopEndsNotesThenSendsItsResets) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(10, {0x91, 64, 90}), fileEvent(50000, {0x80, 60, 0})});
    p.start(0);
    // Both note-ons, at 0 and 10, fall into this first slice, while the note-off at 50000 stays
    // far ahead, so both notes are running when the stop comes.
    render(p, 1000, 512);
    EXPECT_EQ(p.runningNoteCount(), 2);
    // The running notes as copies of the file's note-on records, oldest first.
    const auto running = p.getRunningNotes();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0]->array(), (Bytes{0x90, 60, 100}));
    EXPECT_EQ(running[1]->array(), (Bytes{0x91, 64, 90}));
    EXPECT_EQ(running[1]->event().eventSampleTime, 10);
    EXPECT_EQ(running[1]->event().cable, 1);
    EXPECT_EQ(p.getRunningNotesCount(), 2);
    p.stop();
    const auto list = render(p, 1512, 512);
    ASSERT_EQ(list.size(), 82u);
    // A running note is ended by a note-on with velocity 0 on its own channel, placed at the slice
    // start so that it precedes the resets at the slice end, 2024.
    EXPECT_EQ(list[0], (ListedEvent{1512, 8, 3, 1, 0x90, 60, 0}));
    EXPECT_EQ(list[1], (ListedEvent{1512, 8, 3, 1, 0x91, 64, 0}));
    for (std::size_t i = 2; i < 82; ++i) EXPECT_EQ(list[i].time, 1512 + 512);
    EXPECT_EQ(list[2].b1, 123);
    // After the two note ends come 32 messages, then 32 for the controllers (two per channel) from
    // index 34, then 16 program changes from index 66: 32 + 32 + 16 = 80.
    EXPECT_EQ(list[34].b1, 121);
    EXPECT_EQ(list[35].b1, 64);
    EXPECT_EQ(list[66].b0, 0xC0);
    EXPECT_EQ(p.runningNoteCount(), 0);
    EXPECT_TRUE(p.getRunningNotes().empty());
}

// The resets of a start come before the file's own set-up at beat 0.
TEST(AUMIDISequencer, StartResetsPrecedeTheFilesFirstEvents) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0xC0, 5}), fileEvent(0, {0xB0, 7, 90}), fileEvent(0, {0x90, 60, 100}),
                  fileEvent(48000, {0x80, 60, 0})});
    p.start(0);
    const auto list = render(p, 4096, 512);
    ASSERT_GE(list.size(), 83u);
    // Unlike the resets of a stop, these carry the slice start as their time. The file's events at
    // beat 0 share that time, 4096, so their place after the resets in the list is what keeps
    // program 5 and volume 90 from being undone.
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(list[i].time, 4096) << i;
    const std::size_t n = list.size();
    EXPECT_EQ(list[n - 3], (ListedEvent{4096, 8, 2, 1, 0xC0, 5, 0}));
    EXPECT_EQ(list[n - 2], (ListedEvent{4096, 8, 3, 1, 0xB0, 7, 90}));
    EXPECT_EQ(list[n - 1], (ListedEvent{4096, 8, 3, 1, 0x90, 60, 100}));
}

TEST(AUMIDISequencer, SeekPositionsAndClamps) {
    struct Case {
        double value;
        std::int64_t position, index;
    };
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(40000, {0x80, 60, 0}), fileEvent(48000, {0x90, 62, 100}),
                  fileEvent(96000, {0x80, 62, 0})});
    // The value is a fraction of the file's length: 0.5 * 96000 = 48000, where record 2 lies.
    // Values past 1 go to the last record; negative ones and NaN go to the start.
    for (const Case c : {Case{0.5, 48000, 2}, Case{7.0, 96000, 3}, Case{-3.0, 0, 0}, Case{std::nan(""), 0, 0}}) {
        SCOPED_TRACE(c.value);
        p.seekToPosition(c.value);
        // The seek is a queued command that takes effect in process. As the player is stopped, the
        // slice does not advance the position, so it can be compared exactly.
        render(p, 100, 64);
        EXPECT_EQ(p.getCurrentPositionInSamples(), c.position);
        EXPECT_EQ(p.getCurrentEventIndex(), c.index);
    }
    quiet();
    fnd::LogCapture log;
    p.seekToPosition(7);
    const auto lines = logLines(log);
    ASSERT_FALSE(lines.empty());
    // The log shows the value as it was requested, before it is clamped.
    EXPECT_EQ(lines[0], "AUMIDISequencer::seek(7.0)");
}

TEST(AUMIDISequencer, ProgressAndDurations) {
    AUMIDISequencer p;
    EXPECT_EQ(p.getProgress(), 0.0);
    p.loadEvents({fileEvent(0, {0x90, 60, 100})});
    // With the last event at 0 the duration is 0 too, and progress must be 0 rather than the
    // result of a division by zero.
    EXPECT_EQ(p.getProgress(), 0.0);  // last event at 0
    p.loadEvents(noteFile(0, 24000, 2));  // last at 36000
    EXPECT_DOUBLE_EQ(p.getDurationInSeconds(), 0.75);
    p.start(0);
    playAll(p, 1000, 512);
    // The position may run past the last event, because it moves on by slices; progress must still
    // end at exactly 1.
    EXPECT_GE(p.getCurrentPositionInSamples(), 36000);
    EXPECT_EQ(p.getProgress(), 1.0);
}

TEST(AUMIDISequencer, MultipliersAreClamped) {
    AUMIDISequencer p;
    p.setTempoFactor(0.05);
    // Both multipliers stay within 0.1 to 10, and NaN, which passes no ordinary comparison, ends
    // up at the lower bound.
    EXPECT_EQ(p.getTempoFactor(), 0.1);
    p.setRate(12);
    EXPECT_EQ(p.getRate(), 10.0);
    p.setTempoFactor(std::nan(""));
    EXPECT_EQ(p.getTempoFactor(), 0.1);
}

TEST(AUMIDISequencer, SetChannelMovesChannelMessagesOnly) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x93, 60, 100}), fileEvent(0, {0xB0, 7, 1}), test::tempoEvent(0, 120),
                  fileEvent(10, {0xF0, 1, 0xF7}, 9)});
    // This copies the list but shares the records. setChannel has to put changed copies in the
    // player's list; changing records in place would show through here as well.
    const auto before = p.getEventList();
    p.setChannel(5);
    const auto& after = p.getEventList();
    EXPECT_EQ(after[0]->data()[0], 0x95);
    EXPECT_EQ(after[1]->data()[0], 0xB5);
    EXPECT_EQ(after[2]->data()[0], 0xFD);
    EXPECT_EQ(after[3]->data()[0], 0xF0);
    EXPECT_EQ(before[0]->data()[0], 0x93);  // records already handed out stay as they were

    quiet();
    fnd::LogCapture log;
    p.setChannel(16);
    // Channels run from 0 to 15, so 16 is rejected and the earlier choice stays in force.
    EXPECT_EQ(p.currentChannel(), 5);
    const auto lines = logLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "AUMIDISequencer::ERROR: The channel is invalid.");
}

// Muted channels do not play; tempo records and live events still arrive; solo plays one channel.
TEST(AUMIDISequencer, MuteAndSoloFilterTheFile) {
    auto file = [] {
        return AUMIDIEventList{test::tempoEvent(0, 100), fileEvent(0, {0x90, 60, 100}), fileEvent(0, {0x94, 61, 100}),
                               fileEvent(90000, {0x80, 60, 0})};
    };
    {
        AUMIDISequencer p;
        p.loadEvents(file());
        p.muteAll();
        p.sendEvent(0, 0xB0, 1, 2);
        p.start(0);
        int notes = 0;
        // Counting notes only leaves out the start's resets and the live controller, which muting
        // does not hold back.
        for (const auto& e : render(p, 1000, 512)) notes += isFileNote(e);
        EXPECT_EQ(notes, 0);
        ASSERT_EQ(p.specialEvents.size(), 1u);
        // The copy handed to the render block carries the render time, 1000 + 0, in place of its
        // file time.
        EXPECT_EQ(p.specialEvents[0].event().eventSampleTime, 1000);
        EXPECT_EQ(p.specialEvents[0].data()[2], 100);
    }
    {
        AUMIDISequencer p;
        p.loadEvents(file());
        p.solo(4);
        p.start(0);
        std::vector<std::uint8_t> played;
        for (const auto& e : render(p, 1000, 512))
            if (isFileNote(e)) played.push_back(e.b0);
        EXPECT_EQ(played, (std::vector<std::uint8_t>{0x94}));
        // channelFilter lists the channels that play, so a solo leaves exactly one entry.
        EXPECT_EQ(p.channelFilter, (std::vector<std::uint8_t>{4}));
    }
    {
        AUMIDISequencer p;
        EXPECT_EQ(p.channelFilter.size(), 16u);
        p.mute(3);
        p.mute(3);
        // Muting a channel twice removes one entry, and unmuting it twice below adds one back, so
        // the list never gains duplicates.
        EXPECT_EQ(p.channelFilter.size(), 15u);
        p.unmute(3);
        p.unmute(3);
        EXPECT_EQ(p.channelFilter.size(), 16u);
    }
}

// Both filters are plain lists the owner writes; the next slice plays by what they hold. The status
// filter holds message kinds and starts empty; tempo records pass whatever the filters say.
TEST(AUMIDISequencer, FiltersWrittenDirectlyReachTheNextSlice) {
    struct Case {
        Bytes kindsOff, channels, played;
    };
    const Bytes all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The two lists work in opposite senses: a kind listed in kindsOff is silenced, while a
    // channel must be listed to play. In the case of 0xC0 with channel 1 only 0xC1 passes the
    // channel list, and its kind then removes it.
    const Case cases[] = {
        {{}, all, {0x90, 0xB0, 0xC1, 0xE0}},
        {{0xB0}, all, {0x90, 0xC1, 0xE0}},
        {{0x90, 0xE0}, all, {0xB0, 0xC1}},
        {{0x91}, all, {0x90, 0xB0, 0xC1, 0xE0}},  // not a kind: filters nothing
        {{}, {1}, {0xC1}},
        {{0xC0}, {1}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kinds " << testing::PrintToString(c.kindsOff) << " channels "
                                        << testing::PrintToString(c.channels));
        AUMIDISequencer p;
        EXPECT_TRUE(p.statusFilter.empty());
        p.loadEvents({test::tempoEvent(100, 90), fileEvent(100, {0x90, 60, 100}), fileEvent(100, {0xB0, 7, 1}),
                      fileEvent(100, {0xC1, 5}), fileEvent(100, {0xE0, 0, 64}), fileEvent(90000, {0x80, 60, 0})});
        p.start(0);
        // Written after start but before the next process call, with no setter in between; the
        // slice must pick up the lists as they are at that point.
        p.statusFilter = c.kindsOff;
        p.channelFilter = c.channels;
        Bytes played;
        // The file's events are due at 1000 + 100 = 1100. The start's resets are stamped 1000, so
        // the time alone separates the two.
        for (const auto& e : render(p, 1000, 512))
            if (e.time == 1100) played.push_back(e.b0);
        EXPECT_EQ(played, c.played);
        EXPECT_EQ(p.specialEvents.size(), 1u);
    }
}

// `seeking` asks the next slice to end the notes the player started, once.
TEST(AUMIDISequencer, SeekingSetByItsOwnerEndsTheRunningNotesOnce) {
    AUMIDISequencer p;
    // The note-off lies far ahead at 900000, so only the seeking flag can end the note within this
    // test.
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(900000, {0x80, 60, 0})});
    p.start(0);
    render(p, 1000, 512);
    ASSERT_EQ(p.runningNoteCount(), 1);
    EXPECT_FALSE(p.seeking.load());
    p.seeking = true;
    auto ended = [](const std::vector<ListedEvent>& list) {
        int n = 0;
        for (const auto& e : list) n += e.b0 == 0x90 && e.b1 == 60 && e.b2 == 0;
        return n;
    };
    EXPECT_EQ(ended(render(p, 1512, 512)), 1);
    // The slice that ends the notes also clears the flag, which makes the request a single one.
    EXPECT_FALSE(p.seeking.load());
    EXPECT_EQ(p.runningNoteCount(), 0);
    EXPECT_EQ(ended(render(p, 2024, 512)), 0);
}

// File records are never changed: a due tempo record goes to the render block as a stamped copy,
// so looping replays the same events at the same offsets.
TEST(AUMIDISequencer, LoopingReplaysTheSameEventsAndCountsWraps) {
    // Declared before the player and so destroyed after it, which keeps the delegate valid for the
    // player's whole life.
    struct Loop : AUMIDISequencerDelegate {
        std::vector<std::int64_t> counts;
        void sequencerDidEnd() override {}
        void sequencerDidLoop(std::int64_t count) override { counts.push_back(count); }
        void sequencerDidLoad() override {}
    } delegate;
    AUMIDISequencer p;
    p.setDelegate(&delegate);
    // The closing controller at 5000 leaves 2000 samples without notes before the wrap. That is
    // more than a 256-frame slice, so a slice containing the wrap has no notes of the old pass to
    // be counted in the new one.
    p.loadEvents({test::tempoEvent(0, 90), fileEvent(100, {0x90, 60, 100}), fileEvent(3000, {0x80, 60, 0}),
                  fileEvent(5000, {0xB0, 7, 1})});
    p.isLooping = true;
    p.start(0);
    std::vector<std::vector<std::int64_t>> offsets;  // per pass: note offsets from the tempo record
    au::AUEventSampleTime t = 1024;
    std::int64_t passStart = -1;
    for (int call = 0; call < 60; ++call, t += 256) {
        const auto list = render(p, t, 256);
        // The tempo record at file time 0 marks the start of a pass. It is looked at before the
        // notes of the same slice, since their offsets are measured from it.
        for (std::size_t i = 0; i < p.specialEvents.size(); ++i) {
            passStart = p.specialEvents[i].event().eventSampleTime;
            offsets.emplace_back();
        }
        // The player only adds to this list; without clearing it the same record would open
        // another pass on the next call.
        p.specialEvents.clear();
        for (const auto& e : list)
            if (isFileNote(e) && e.time >= t && passStart >= 0 && !(e.b0 == 0x90 && e.b2 == 0)) offsets.back().push_back(e.time - passStart);
    }
    ASSERT_GE(offsets.size(), 3u);
    // The last pass is skipped because the 60 calls may end in the middle of it.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) EXPECT_EQ(offsets[i], (std::vector<std::int64_t>{100, 3000}));
    for (std::size_t i = 0; i < delegate.counts.size(); ++i) EXPECT_EQ(delegate.counts[i], static_cast<std::int64_t>(i + 1));
    EXPECT_GE(delegate.counts.size(), 2u);
    EXPECT_EQ(p.getEventList()[0]->event().eventSampleTime, 0);
}

TEST(AUMIDISequencer, SeekingBackReplaysTheSameEvents) {
    AUMIDISequencer p;
    p.loadEvents({test::tempoEvent(0, 120), fileEvent(1000, {0x90, 60, 100}), fileEvent(2000, {0x80, 60, 0}),
                  fileEvent(40000, {0x90, 61, 100})});
    p.start(0);
    // Eight slices of 512 cover 4096 file samples at speed 1: enough for the records at 1000 and
    // 2000, but not for the one at 40000.
    auto pass = [&](au::AUEventSampleTime t) {
        std::vector<std::int64_t> out;
        for (int i = 0; i < 8; ++i, t += 512)
            for (const auto& e : render(p, t, 512))
                if (isFileNote(e) && e.time >= t) out.push_back(e.time);
        return out;
    };
    const auto first = pass(5000);
    p.seekToPosition(0.0);
    const auto second = pass(50000);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[1] - first[0], second[1] - second[0]);
    // The seek returns the file to 0 in the first slice of the second pass, so the note at 1000 is
    // due at 51000 whatever render time went by before.
    EXPECT_EQ(second[0], 50000 + 1000);
}

// The end of the file is the last record, whatever its kind: a file ending with a meta record
// stops, and no more tempo records pile up.
TEST(AUMIDISequencer, FileEndingWithMetaRecordStops) {
    struct End : AUMIDISequencerDelegate {
        int ends = 0;
        void sequencerDidEnd() override { ++ends; }
        void sequencerDidLoop(std::int64_t) override {}
        void sequencerDidLoad() override {}
    } delegate;
    AUMIDISequencer p;
    p.setDelegate(&delegate);
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(500, {0x80, 60, 0}), test::tempoEvent(1000, 120)});
    p.start(0);
    for (au::AUEventSampleTime t = 512; t < 512 * 20; t += 512) render(p, t, 512);
    EXPECT_TRUE(p.stopped());
    EXPECT_EQ(delegate.ends, 1);
    // Nothing clears the list during the 19 calls, so a size of 1 shows that the last record was
    // handed over once and not again after the stop.
    EXPECT_EQ(p.specialEvents.size(), 1u);
}

TEST(AUMIDISequencer, LastNoteStopsInTheSameCall) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(700, {0x80, 60, 0})});
    p.start(0);
    render(p, 512, 512);
    EXPECT_FALSE(p.stopped());
    const auto list = render(p, 1024, 512);
    ASSERT_EQ(list.size(), 1u);
    // The first slice covered file samples 0 to 511, so 700 lies 188 samples into the second one,
    // at 1212.
    EXPECT_EQ(list[0].time, 1024 + 700 - 512);
    EXPECT_TRUE(p.stopped());
    EXPECT_GE(p.getCurrentPositionInSamples(), 700);
    // The next call brings the stop's resets.
    EXPECT_EQ(render(p, 1536, 512).size(), 80u);
}

// Going back to an earlier event makes its records late: notes are dropped, controllers go now.
TEST(AUMIDISequencer, LateEventsFollowThePlacementRules) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(0, {0xB0, 7, 1}), fileEvent(5000, {0x90, 62, 100}),
                  fileEvent(90000, {0x80, 62, 0})});
    p.start(0);
    for (au::AUEventSampleTime t = 512; t < 512 * 12; t += 512) render(p, t, 512);
    // Only the next event moves back; the position stays where 11 slices brought it, at 11 * 512 =
    // 5632. The records at 0 and 5000 are therefore all in the past, unlike after seekToPosition.
    p.seekToEvent(0);
    quiet();
    fnd::LogCapture log;
    std::vector<ListedEvent> files;
    for (const auto& e : render(p, 512 * 12, 512))
        if (e.cable == 1 && (e.b0 == 0x90 || e.b0 == 0xB0) && e.b2 != 0) files.push_back(e);
    ASSERT_EQ(files.size(), 1u);
    // The late controller keeps its effect by being marked for immediate playing, while both late
    // note-ons are missing from the list.
    EXPECT_EQ(files[0], (ListedEvent{au::AUEventSampleTimeImmediate, 8, 3, 1, 0xB0, 7, 1}));
    const auto lines = logLines(log);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "AUMIDISequencer::WARNING: A MIDI events is out of the timeframe (in the past) and will be scheduled now.");
    EXPECT_EQ(lines[5], "tempo factor: 1.0 (120.0) bpm");
}

TEST(AUMIDISequencer, PauseAndContinueResumeAtTheSamePosition) {
    AUMIDISequencer p;
    p.loadEvents(noteFile(0, 24000, 10));
    p.start(0);
    au::AUEventSampleTime t = 512;
    for (; t < 512 * 10; t += 512) render(p, t, 512);
    const auto pos = p.getCurrentPositionInSamples();
    const double clock = p.getCurrentTimeInSeconds();
    p.pause();
    // Render time goes on for 5120 frames during the pause, and none of it may count towards the
    // file position or the clock.
    for (int i = 0; i < 10; ++i, t += 512) render(p, t, 512);
    EXPECT_EQ(p.getCurrentPositionInSamples(), pos);
    p._continue();
    render(p, t, 512);
    EXPECT_EQ(p.getCurrentPositionInSamples(), pos + 512);
    EXPECT_NEAR(p.getCurrentTimeInSeconds(), clock + 512.0 / 48000.0, 1e-9);
}

TEST(AUMIDISequencer, StartWithoutDataStaysStopped) {
    AUMIDISequencer p;
    p.loadEvents(noteFile(0, 100, 2));
    // Resetting drops the loaded file, so the start below has nothing to play and must leave the
    // player stopped.
    p.reset();
    quiet();
    fnd::LogCapture log;
    p.start(0);
    EXPECT_TRUE(p.stopped());
    const auto lines = logLines(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "AUMIDISequencer::ERROR: There is no MIDI data available for playing."),
              lines.end());
    EXPECT_TRUE(p.getEventList().empty());
}

TEST(AUMIDISequencer, DumpoutListsTheFile) {
    AUMIDISequencer p;
    p.loadEvents({fileEvent(0, {0x90, 60, 100}), fileEvent(24000, {0x80, 60, 0})});
    quiet();
    fnd::LogCapture log;
    p.dumpout();
    EXPECT_EQ(logLines(log), (std::vector<std::string>{
                                 "AUMIDISequencer: The following MIDI data is loaded and scheduled for playing: ",
                                 " - 0 : (144, 60, 100)", " - 24000 : (128, 60, 0)"}));
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Continuing after the end of the file plays it again from the start instead of sending every
// record late.
TEST(AUMIDISequencer, ContinueAfterTheEndStartsOver) {
    AUMIDISequencer p;
    p.loadEvents({test::fileEvent(0, {0x90, 60, 100}), test::fileEvent(700, {0x80, 60, 0})});
    p.start(0);
    // Three calls: the second reaches the note-off at 700 and stops, and the third takes the
    // resets of that stop, so they do not mix with what follows.
    for (au::AUEventSampleTime t = 512; t < 512 * 4; t += 512) test::render(p, t, 512);
    ASSERT_TRUE(p.stopped());
    p._continue();
    quiet();
    fnd::LogCapture log;
    std::vector<au::AUEventSampleTime> notes;
    for (au::AUEventSampleTime t = 512 * 10; t < 512 * 14; t += 512)
        for (const auto& e : test::render(p, t, 512))
            if (isFileNote(e)) notes.push_back(e.time);
    // The file begins again at the first slice after continuing, so its two records land at 5120
    // and 5820, relative to the new render time.
    EXPECT_EQ(notes, (std::vector<au::AUEventSampleTime>{512 * 10, 512 * 10 + 700}));
    for (const auto& line : logLines(log)) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

}  // namespace
}  // namespace zq
