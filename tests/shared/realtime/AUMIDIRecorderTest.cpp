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
    ASSERT_NE(r.recorder, nullptr);
    EXPECT_EQ(r.recorder->tempo, 120.0);
    r.record(*fileEvent(10, {0x90, 60, 100}));
    EXPECT_EQ(r.getCount(), 0);
    r.start(48000);
    EXPECT_TRUE(r.isRecording());
    r.record(*fileEvent(48480, {0x90, 60, 100}));
    EXPECT_EQ(r.getPosition(), 480);
    // Note events on key 0 are left out; other messages with a 0 are not.
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool recorded;
    };
    const Case cases[] = {{{0x90, 0, 100}, false}, {{0x83, 0, 0}, false}, {{0xB0, 0, 5}, true},
                          {{0xC0, 0}, true},       {{0xA0, 0, 9}, true},  {{0x91, 1, 100}, true}};
    for (const Case& c : cases) {
        const auto before = r.getCount();
        r.record(*fileEvent(48600, c.bytes));
        EXPECT_EQ(r.getCount() - before, c.recorded ? 1 : 0) << int(c.bytes[0]);
    }
    EXPECT_EQ(r.getCount(), 5);
    const auto events = r.getEvents();
    EXPECT_EQ(events[0]->event().eventSampleTime, 480);
    EXPECT_EQ(events[1]->data()[0], 0xB0);
    r.stop();
    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.getCount(), 5);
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

// Saving goes through a new `recorder`, so tempo changes and meta events reach the file too; sample
// positions turn into beats at the rate the recording was made at.
TEST(AUMIDIRecorder, SavedFileCarriesTempoAndMetaRecordsAtTheRecordingsRate) {
    struct Case {
        float rate;  // 0: not set
        std::int64_t second;  // one second of the recording, in its samples
    };
    for (const Case c : {Case{0.0f, 48000}, Case{44100.0f, 44100}}) {
        SCOPED_TRACE(c.rate);
        const auto path = test::temporaryRoot() / "zq_recorder_meta.mid";
        AUMIDIRecorder r;
        if (c.rate > 0.0f) r.setSamplerate(c.rate);
        const auto initial = r.recorder;
        r.start(0);
        auto text = fileEvent(c.second / 4, {0xFD, 0x01, 0x00, 'h', 'i'}, au::AURenderEventMIDISysEx, 0);
        text->meta = 0x01;
        r.record(*text);
        r.record(*test::tempoEvent(c.second / 2, 96));
        r.record(*fileEvent(c.second, {0x90, 60, 100}));
        r.record(*fileEvent(c.second * 2, {0x80, 60, 0}));
        r.save(fnd::URL::fileURL(path.string()));
        fnd::MainQueue::drain();
        EXPECT_NE(r.recorder, initial);
        EXPECT_EQ(r.getCount(), 4);

        // Read back at 48000 samples a second (120 beats a minute: 24000 samples a beat).
        AUMIDISequencer p;
        p.loadMIDIFile(fnd::URL::fileURL(path.string()), true);
        fnd::MainQueue::drain();
        std::vector<std::int64_t> tempi, texts, notes;
        for (const auto& e : p.getTempoEvents())
            if (e->length() >= 3 && e->data()[1] == 0x51) tempi.push_back(e->event().eventSampleTime * 1000 + e->data()[2]);
        for (const auto& e : p.getEventList()) {
            const std::uint8_t* d = e->data();
            if (d[0] == 0xFD && d[1] == 0x01 && e->length() >= 5 && d[e->length() - 2] == 'h' && d[e->length() - 1] == 'i')
                texts.push_back(e->event().eventSampleTime);
            if ((d[0] & 0xF0) == 0x90 && d[2] > 0) notes.push_back(e->event().eventSampleTime);
        }
        EXPECT_EQ(tempi, (std::vector<std::int64_t>{0 * 1000 + 120, 24000 * 1000 + 96}));
        EXPECT_EQ(texts, (std::vector<std::int64_t>{12000}));
        EXPECT_EQ(notes, (std::vector<std::int64_t>{48000}));
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace zq
