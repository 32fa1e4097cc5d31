// Loading standard MIDI files into the player: conversion off the render thread, forced and
// pending loads, missing files and rate changes.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/AUMIDISequencer.h"
#include "shared/realtime/PlayerFixtures.h"
#include "shared/realtime/SequencerFile.h"
#include "support/SmfBuilder.h"

namespace zq {
namespace {

TEST(SequencerFile, StartsEmptyAndHoldsWhatItIsGiven) {
    SequencerFile file;
    EXPECT_TRUE(file.filePath.empty());
    EXPECT_TRUE(file.fileEvents.empty());
    file.filePath = "/music/piece.mid";
    file.fileEvents.push_back(std::make_shared<AUMIDIEventEx>(8, std::vector<std::uint8_t>{0x90, 60, 100}, 3, 480));
    SequencerFile copy = file;
    EXPECT_EQ(copy.filePath, "/music/piece.mid");
    ASSERT_EQ(copy.fileEvents.size(), 1u);
    EXPECT_EQ(copy.fileEvents[0], file.fileEvents[0]);  // the events are shared, not copied
}

using test::Bytes;

class PlayerFileLoad : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zq_player_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        fnd::MainQueue::drain();
        fnd::RenderLog::drain();
        std::filesystem::remove_all(dir_);
    }
    // One track at 480 ticks a beat: note 60 at beat 0 for one beat, note 62 at beat 1 for one beat.
    fnd::URL write(const std::string& name, std::uint8_t secondKey = 62) {
        test::SmfBuilder b;
        b.header(0, 1, 480).track({0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0x90, secondKey, 100, 0x83, 0x60,
                                   0x80, secondKey, 0});
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.bytes().data()),
                                                    static_cast<std::streamsize>(b.bytes().size()));
        return fnd::URL::fileURL(path.string());
    }
    std::vector<std::uint8_t> playKeys(AUMIDISequencer& p, au::AUEventSampleTime t, int calls) {
        std::vector<std::uint8_t> keys;
        for (int i = 0; i < calls; ++i, t += 512)
            for (const auto& e : test::render(p, t, 512))
                if (e.cable == 1 && (e.b0 & 0xF0) == 0x90 && e.b2 > 0 && e.time >= t) keys.push_back(e.b1);
        return keys;
    }
    std::filesystem::path dir_;
};

TEST_F(PlayerFileLoad, ForcedLoadConvertsAtTheRateAndPlays) {
    AUMIDISequencer p;
    p.setSamplerate(44100);
    p.loadMIDIFile(write("a.mid"), true);
    EXPECT_FALSE(p.isEmpty());
    const auto& ev = p.getEventList();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()->pEvent()->eventSampleTime, 44100);  // end of the second note, beat 2
    EXPECT_DOUBLE_EQ(p.getDurationInSeconds(), 1.0);
    p.start(0);
    int stopsAt = -1;
    for (int i = 0; i < 400 && stopsAt < 0; ++i) {
        test::render(p, 512 + i * 512, 512);
        if (p.stopped()) stopsAt = i;
    }
    // The file ends with its last note: the end-of-track mark is not a record the walk waits for.
    EXPECT_NEAR(stopsAt, 44100 / 512, 1);
}

// A note-off on the tick of its note-on follows it, and a key struck again ends before it restarts.
TEST_F(PlayerFileLoad, SameTimeEventsKeepTheFilesOrder) {
    test::SmfBuilder b;
    b.header(0, 1, 480).track({0x00, 0x90, 60, 100, 0x00, 0x80, 60, 0, 0x00, 0x90, 61, 80, 0x83, 0x60, 0x80, 61, 0,
                               0x00, 0x90, 61, 90, 0x00, 0x80, 61, 0});
    const auto path = dir_ / "short.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.bytes().data()),
                                                static_cast<std::streamsize>(b.bytes().size()));
    AUMIDISequencer p;
    p.setSamplerate(48000);
    p.loadMIDIFile(fnd::URL::fileURL(path.string()), true);
    std::vector<std::array<std::uint8_t, 3>> order;
    for (const auto& e : p.getEventList())
        if (e->length() == 3 && (e->data()[0] & 0xE0) == 0x80) order.push_back({e->data()[0], e->data()[1], e->data()[2]});
    const std::vector<std::array<std::uint8_t, 3>> expected = {{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 61, 80},
                                                                 {0x80, 61, 0},   {0x90, 61, 90}, {0x80, 61, 0}};
    EXPECT_EQ(order, expected);
}

// The messages of one tick play in the file's order whatever their channels (the instrument takes
// controllers from every channel), as the host's player and zq_render play them: the tracks of a format 1
// file one after another, the end of an earlier note before the rest of its tick.
TEST_F(PlayerFileLoad, TheMessagesOfOneTickPlayInTheFilesOrder) {
    for (const test::OneTickOrder& c : test::oneTickOrders(11)) {
        SCOPED_TRACE(c.what);
        const auto path = dir_ / "order.mid";
        const Bytes file = c.file();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        AUMIDISequencer p;
        p.setSamplerate(48000);
        p.loadMIDIFile(fnd::URL::fileURL(path.string()), true);
        // What the player hands the render, as it plays the file (the first call, at time 0, hands over the
        // start's resets alone).
        p.start(0);
        test::render(p, 0, 512);
        std::vector<Bytes> played;
        for (int i = 0; i < 200 && played.size() < c.first.size(); ++i)
            for (const auto& e : test::render(p, 512 + i * 512, 512)) {
                const Bytes m = (e.b0 & 0xF0) == 0xC0 || (e.b0 & 0xF0) == 0xD0 ? Bytes{e.b0, e.b1} : Bytes{e.b0, e.b1, e.b2};
                if (e.cable == 1 && e.b0 >= 0x80 && e.b0 < 0xF0 && played.size() < c.first.size()) played.push_back(m);
            }
        EXPECT_EQ(played, c.first);
    }
}

TEST_F(PlayerFileLoad, MissingFileKeepsTheOldEvents) {
    AUMIDISequencer p;
    p.loadMIDIFile(write("a.mid"), true);
    const auto count = p.getEventList().size();
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    p.loadMIDIFile(fnd::URL::fileURL((dir_ / "none.mid").string()), true);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("AUMIDISequencer::ERROR: The given MIDI file (" + (dir_ / "none.mid").string() +
                             " does not exist."));
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.getEventList().size(), count);
}

TEST_F(PlayerFileLoad, BrokenFileLeavesNoEvents) {
    const auto path = dir_ / "broken.mid";
    std::ofstream(path, std::ios::binary) << "MThd garbage";
    AUMIDISequencer p;
    p.loadMIDIFile(fnd::URL::fileURL(path.string()), true);
    EXPECT_FALSE(p.isEmpty());
    EXPECT_TRUE(p.getEventList().empty());
    p.start(0);
    EXPECT_TRUE(p.stopped());
}

// A load without force waits for the next wrap of a looping file; the render thread only swaps.
TEST_F(PlayerFileLoad, PendingLoadTakesOverAtTheWrap) {
    AUMIDISequencer p;
    p.loadMIDIFile(write("a.mid"), true);
    p.isLooping = true;
    p.start(0);
    EXPECT_EQ(playKeys(p, 512, 10), (std::vector<std::uint8_t>{60}));
    p.loadMIDIFile(write("b.mid", 70), false);
    EXPECT_TRUE(p.isLoadPending());
    // loadMIDIFile stops; start again and play through the wrap.
    p.start(0);
    const auto keys = playKeys(p, 10000, 200);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[0], 60);
    EXPECT_EQ(keys[1], 62);
    EXPECT_EQ(keys[2], 60);
    EXPECT_EQ(keys[3], 70);
    // The main side sees the new file once the render thread has taken it.
    EXPECT_FALSE(p.isLoadPending());
    EXPECT_EQ(p.getEventList().front()->data()[1], 60);
    EXPECT_EQ(p.getEventList().back()->data()[1], 70);
}

// Changing the rate after loading converts the events for the new rate.
TEST_F(PlayerFileLoad, RateChangeReconvertsTheFile) {
    AUMIDISequencer p;
    p.loadMIDIFile(write("a.mid"), true);
    EXPECT_EQ(p.getDurationInSamples(), 48000);
    p.setSamplerate(96000);
    EXPECT_EQ(p.getDurationInSamples(), 96000);
    EXPECT_DOUBLE_EQ(p.getDurationInSeconds(), 1.0);
    p.start(0);
    std::vector<au::AUEventSampleTime> times;
    for (au::AUEventSampleTime t = 512; t < 512 * 200; t += 512)
        for (const auto& e : test::render(p, t, 512))
            if (e.cable == 1 && e.b0 == 0x90 && e.b2 > 0 && e.time >= t) times.push_back(e.time);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - times[0], 48000);  // one beat at 96 kHz
}

TEST_F(PlayerFileLoad, SingleChannelPlayerMovesTheFileOntoItsChannel) {
    AUMIDISequencer p;
    p.isMultiChannel = false;
    p.setChannel(9);
    p.loadMIDIFile(write("a.mid"), true);
    for (const auto& e : p.getEventList())
        if (e->data()[0] >= 0x80 && e->data()[0] < 0xF0) {
            EXPECT_EQ(e->data()[0] & 0x0F, 9);
        }
}

}  // namespace
}  // namespace zq
