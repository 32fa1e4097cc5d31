// The event recorder: positions from the start of recording, and saving as a MIDI file.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/realtime/AUMIDIRecorder.h"
#include "shared/realtime/AUMIDISequencer.h"
#include "shared/realtime/PlayerFixtures.h"
#include "support/TemporaryFolders.h"

namespace zq {
namespace {

using test::fileEvent;

TEST(AUMIDIRecorder, RecordsFromTheStartTimeOnly) {
    AUMIDIRecorder r;
    r.record(*fileEvent(10, {0x90, 60, 100}));
    EXPECT_EQ(r.getCount(), 0);
    r.start(48000);
    EXPECT_TRUE(r.isRecording());
    r.record(*fileEvent(48480, {0x90, 60, 100}));
    EXPECT_EQ(r.getPosition(), 480);
    r.record(*fileEvent(48500, {0x90, 0, 100}));  // key 0 is a note like any other
    r.record(*fileEvent(48600, {0xB0, 0, 5}));
    EXPECT_EQ(r.getCount(), 3);
    const auto events = r.getEvents();
    EXPECT_EQ(events[0]->event().eventSampleTime, 480);
    EXPECT_EQ(events[1]->data()[1], 0);
    r.stop();
    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.getCount(), 3);
    r.start(0);
    EXPECT_EQ(r.getCount(), 0);
    fnd::MainQueue::drain();
}

TEST(AUMIDIRecorder, SavingAnEmptyRecordingWritesNothing) {
    const auto path = test::temporaryRoot() / "zq_recorder_empty.mid";
    std::filesystem::remove(path);
    AUMIDIRecorder r;
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    r.save(fnd::URL::fileURL(path.string()));
    fnd::MainQueue::drain();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AUMIDIRecorder::save() : ERROR: The recorder list is empty."}));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Events recorded out of order are written in time order, and read back at their positions.
TEST(AUMIDIRecorder, SavedFileReadsBackInTimeOrder) {
    const auto path = test::temporaryRoot() / "zq_recorder_saved.mid";
    AUMIDIRecorder r;
    r.start(1000);
    r.record(*fileEvent(1000 + 24000, {0x90, 64, 90}));
    r.record(*fileEvent(1000, {0x90, 60, 100}));
    r.record(*fileEvent(1000 + 12000, {0x80, 60, 0}));
    r.record(*fileEvent(1000 + 36000, {0x80, 64, 0}));
    r.record(*fileEvent(1000 + 6000, {0xB1, 7, 80}));
    r.save(fnd::URL::fileURL(path.string()));
    fnd::MainQueue::drain();

    AUMIDISequencer p;
    p.loadMIDIFile(fnd::URL::fileURL(path.string()), true);
    fnd::MainQueue::drain();
    std::vector<std::pair<std::int64_t, std::uint8_t>> got;
    for (const auto& e : p.getEventList()) {
        const auto s = e->data()[0];
        if (s >= 0x80 && s < 0xF0) got.push_back({e->event().eventSampleTime, e->data()[1]});
    }
    // Note-ons, a controller and note ends (as velocity-0 note-ons or note-offs), in time order.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (std::pair<std::int64_t, std::uint8_t>{0, 60}));
    EXPECT_EQ(got[1], (std::pair<std::int64_t, std::uint8_t>{6000, 7}));
    EXPECT_EQ(got[2], (std::pair<std::int64_t, std::uint8_t>{12000, 60}));
    EXPECT_EQ(got[3], (std::pair<std::int64_t, std::uint8_t>{24000, 64}));
    EXPECT_EQ(got[4], (std::pair<std::int64_t, std::uint8_t>{36000, 64}));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zq
