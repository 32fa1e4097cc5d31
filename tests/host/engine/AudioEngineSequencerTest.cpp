// The host's MIDI-file player on the engine's sequencer: loading (tracks routed to the instrument once
// they exist; an unreadable file is a failure), play, pause, resume and stop, positions and lengths,
// and the progress timer.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "host/app/HeadlessRender.h"
#include "shared/midi/FileMemory.h"

#include "EngineHarness.h"
#include "support/SmfBuilder.h"

namespace zq {
namespace {

using test::Bytes;
using test::ManualEngineTest;

Bytes tempo(std::uint32_t microsPerBeat) {
    return {0xFF, 0x51, 0x03, std::uint8_t(microsPerBeat >> 16), std::uint8_t(microsPerBeat >> 8), std::uint8_t(microsPerBeat)};
}

// Division 480. A note on channel 0 from beat 0 to 1, one on channel 1 from beat 19 to 20; 120 beats
// a minute until beat 8 when `slower`, then 60. Without the change the piece lasts 20 beats = 10 s.
Bytes piece(bool slower = false) {
    test::SmfBuilder smf;
    smf.header(1, 2, 480);
    smf.track(slower ? test::cat({{0x00}, tempo(500000), test::vlq(8 * 480), tempo(1000000)}) : test::cat({{0x00}, tempo(500000)}));
    smf.track(test::cat({{0x00, 0x90, 60, 100}, test::vlq(480), {0x80, 60, 0},
                         test::vlq(18 * 480), {0x91, 64, 90}, test::vlq(480), {0x81, 64, 0}}));
    return smf.bytes();
}

class AudioEngineSequencerTest : public ManualEngineTest {
protected:
    bool heard(std::uint8_t status, std::uint8_t key) {
        for (const auto& m : fake().scheduled())
            if (m.bytes.size() == 3 && m.bytes[0] == status && m.bytes[1] == key) return true;
        return false;
    }
    test::ScratchDir dir;
};

TEST_F(AudioEngineSequencerTest, ALoadedFileIsRoutedToTheInstrumentAndPlays) {
    start();
    const auto path = dir.write("piece.mid", piece());
    host->loadMIDIFile(fnd::URL::fileURL(path));
    EXPECT_EQ(host->getCurrentMIDIFile(), path);
    EXPECT_DOUBLE_EQ(host->getLengthInSeconds(), 10.0);
    EXPECT_DOUBLE_EQ(host->getLengthInBeats(), 20.0);
    EXPECT_FALSE(host->getEvents().empty());
    ASSERT_FALSE(host->sequencer()->tracks().empty());
    for (const auto& track : host->sequencer()->tracks())
        EXPECT_EQ(track->destinationAudioUnit(), host->instrument()->avAudioUnit);  // routed after the load
    ASSERT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(delegate->events[0], "loaded " + path);  // called directly

    fake().clearScheduled();
    EXPECT_TRUE(host->playSequencer());
    EXPECT_TRUE(host->isSequencerPlaying());
    render(12000);
    EXPECT_TRUE(heard(0x90, 60));
    EXPECT_NE(host->timer(), nullptr);
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate->events.back(), "state play");
}

TEST_F(AudioEngineSequencerTest, AFileBeyondTheMemoryBoundIsRefusedWithTheBound) {
    start();
    fnd::LogCapture log;
    const auto path = dir.write("piece.mid", piece());
    setMIDIFileMemoryBound(999);
    host->loadMIDIFile(fnd::URL::fileURL(path));
    setMIDIFileMemoryBound(0);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("AudioEngine::loadMIDIFile() : ERROR: The MIDI file '" + path +
                             "' is not read: the MIDI file ("))
        << log.text();
    EXPECT_TRUE(log.contains("; at most 999 bytes are used for one file.")) << log.text();
    EXPECT_EQ(host->getCurrentMIDIFile(), "");
    EXPECT_FALSE(host->playSequencer());
    // Within the bound the same file loads.
    host->loadMIDIFile(fnd::URL::fileURL(path));
    EXPECT_EQ(host->getCurrentMIDIFile(), path);
}

TEST_F(AudioEngineSequencerTest, AnUnreadableFileIsAFailureWithoutALoadedReport) {
    start();
    fnd::LogCapture log;
    const auto path = dir.write("broken.mid", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1});
    host->loadMIDIFile(fnd::URL::fileURL(path));
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("AudioEngine::loadMIDIFile() : ERROR: The MIDI file '" + path + "' could not be read."));
    EXPECT_FALSE(log.contains("The external sequencer was loaded with data."));
    for (const auto& e : delegate->events) EXPECT_EQ(e.rfind("loaded", 0), std::string::npos) << e;
    EXPECT_EQ(host->getCurrentMIDIFile(), "");
    EXPECT_FALSE(host->playSequencer());  // nothing loaded to play
}

// What the Files screen says of a file that cannot be played: the real cause, kept by the engine. A piece
// of 233 hours keeps its length through the player (the headless render says it is too long in its true figure).
TEST_F(AudioEngineSequencerTest, AFileThatCannotBePlayedSaysWhy) {
    start();
    test::SmfBuilder long233;
    long233.header(0, 1, 96);
    long233.track(test::cat({{0x00, 0x90, 60, 100}, test::vlq(96), {0x80, 60, 0},
                             test::vlq(233u * 3600u * 2u * 96u - 2u * 96u), {0x90, 62, 100}, test::vlq(96), {0x80, 62, 0}}));
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t memoryBound;  // 0: the machine's
        std::string problem;        // empty: it loads
    } cases[] = {
        {"no header chunk", dir.write("cut.mid", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}), 0,
         "it could not be read: truncated header"},
        {"a folder", dir.file(""), 0, std::string("it could not be read: ") + std::strerror(EISDIR)},
        {"beyond the memory bound", dir.write("piece.mid", piece()), 999, "the MIDI file ("},
        {"233 hours", dir.write("long.mid", long233.bytes()), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setMIDIFileMemoryBound(c.memoryBound);
        host->loadMIDIFile(fnd::URL::fileURL(c.path));
        setMIDIFileMemoryBound(0);
        if (c.problem.empty()) {
            EXPECT_EQ(host->midiFileProblem(), "");
            EXPECT_EQ(host->getCurrentMIDIFile(), c.path);
            EXPECT_DOUBLE_EQ(host->getLengthInSeconds(), 233 * 3600.0);
            const auto refused = renderSeconds(host->getLengthInSeconds(), 2);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().description,
                      "the piece's last MIDI message is at 233 h 00 min 00 s, past the three hours rendered at most");
        } else {
            EXPECT_EQ(host->midiFileProblem().substr(0, c.problem.size()), c.problem) << host->midiFileProblem();
            EXPECT_EQ(host->getCurrentMIDIFile(), "");
            EXPECT_FALSE(host->playSequencer());
        }
    }
}

// The messages of one tick reach the instrument in the file's order, whatever their channels (the
// instrument takes controllers from every channel); the tracks of a format 1 file in their order; a
// note-off of an earlier note before the rest of its tick, so a repeated key is not cut short.
TEST_F(AudioEngineSequencerTest, TheMessagesOfOneTickPlayInTheFilesOrder) {
    start();
    for (const test::OneTickOrder& c : test::oneTickOrders(8)) {
        SCOPED_TRACE(c.what);
        host->loadMIDIFile(fnd::URL::fileURL(dir.write("order.mid", c.file())));
        fake().clearScheduled();
        ASSERT_TRUE(host->playSequencer());
        render(48000);
        host->stopSequencer();
        std::vector<Bytes> heard;
        for (const auto& m : fake().scheduled())
            if (heard.size() < c.first.size()) heard.push_back(m.bytes);
        EXPECT_EQ(heard, c.first);
    }
}

TEST_F(AudioEngineSequencerTest, PausingKeepsThePositionAndStoppingReturnsToTheStart) {
    start();
    host->loadMIDIFile(fnd::URL::fileURL(dir.write("piece.mid", piece())));
    ASSERT_TRUE(host->playSequencer());
    render(48000 * 3);
    host->pauseSequencer();
    EXPECT_FALSE(host->isSequencerPlaying());
    EXPECT_NEAR(host->currentPosition(), 3.0, 0.01);
    ASSERT_TRUE(host->toggleSequencer());  // resumes where it paused
    render(4800);
    EXPECT_NEAR(host->sequencerPosition(), 3.1, 0.01);
    EXPECT_FALSE(host->toggleSequencer());
    EXPECT_NEAR(host->currentPosition(), 3.1, 0.01);
    host->stopSequencer();
    EXPECT_EQ(host->currentPosition(), 0.0);
    EXPECT_EQ(host->timer(), nullptr);
    ASSERT_TRUE(host->playSequencer());
    render(64);
    EXPECT_LT(host->sequencerPosition(), 0.01);
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate->events.back(), "state play");
}

TEST_F(AudioEngineSequencerTest, PositionsProgressAndTheirBounds) {
    start();
    host->loadMIDIFile(fnd::URL::fileURL(dir.write("piece.mid", piece())));
    host->setSequencerPosition(2.5);
    EXPECT_DOUBLE_EQ(host->sequencerProgress(), 0.25);
    EXPECT_EQ(host->sequencerSamplePosition(), 120000);
    struct Case {
        double set, expected;
    };
    for (const Case c : {Case{-1, 2.5}, Case{10.5, 2.5}, Case{10.0, 10.0}, Case{0.0, 0.0}}) {
        host->setSequencerPosition(c.set);
        EXPECT_DOUBLE_EQ(host->sequencerPosition(), c.expected) << c.set;
    }
    host->setSequencerPositionInBeats(5);
    EXPECT_DOUBLE_EQ(host->sequencerPosition(), 2.5);
    host->setSequencerPositionInBeats(21);  // beyond the length: unchanged
    EXPECT_DOUBLE_EQ(host->sequencerPositionInBeats(), 5.0);
    host->setSequencerRate(2.0f);
    EXPECT_EQ(host->sequencerRate(), 2.0f);
}

TEST_F(AudioEngineSequencerTest, BeatPositionsInSamplesFollowTheTempoMap) {
    start();
    host->loadMIDIFile(fnd::URL::fileURL(dir.write("slower.mid", piece(/*slower=*/true))));
    // 8 beats at 120, then 12 at 60: 4 s + 12 s.
    EXPECT_DOUBLE_EQ(host->getLengthInSeconds(), 16.0);
    host->setSequencerPositionInBeats(10);  // 4 s + 2 s
    EXPECT_DOUBLE_EQ(host->sequencerProgressInBeats(), 0.5);
    EXPECT_EQ(host->sequencerSamplePositionInBeats(), 6 * 48000);
}

TEST_F(AudioEngineSequencerTest, TheTimerReportsProgressAndTheEnd) {
    start();
    host->loadMIDIFile(fnd::URL::fileURL(dir.write("piece.mid", piece())));
    ASSERT_TRUE(host->playSequencer());
    render(24000);
    host->onTimer();
    fnd::MainQueue::drain();
    ASSERT_EQ(delegate->progress.size(), 1u);
    EXPECT_NEAR(delegate->progress[0].first, 0.5, 0.01);
    EXPECT_EQ(delegate->progress[0].second, 10.0);
    host->setSequencerPosition(10.0);
    render(64);
    host->onTimer();
    fnd::MainQueue::drain();
    EXPECT_FALSE(host->isSequencerPlaying());
    EXPECT_EQ(host->timer(), nullptr);
    ASSERT_GE(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[delegate->events.size() - 2], "state stop");
    EXPECT_EQ(delegate->events.back(), "finished");
}

// An offline render runs ahead of the timer's clock: a timer that fires while the render is still in the
// piece's tail (a pedal holding its last note) changes nothing there, and the player plays on until the
// render stops it.
TEST_F(AudioEngineSequencerTest, WhereTheRenderEndsThePieceTheTimerLeavesItsEnd) {
    start();
    host->setPieceEndLeftToRender(true);
    host->loadMIDIFile(fnd::URL::fileURL(dir.write("piece.mid", piece())));
    ASSERT_TRUE(host->playSequencer());
    host->setSequencerPosition(10.0);
    render(64);
    fake().clearScheduled();
    host->onTimer();
    fnd::MainQueue::drain();
    EXPECT_TRUE(host->isSequencerPlaying());
    EXPECT_FALSE(heard(0xB0, 123)) << "All Notes Off in the middle of the render";
    EXPECT_NE(delegate->events.back(), "finished");
    ASSERT_EQ(delegate->progress.size(), 1u);
    EXPECT_NEAR(delegate->progress[0].first, 10.0, 0.01);
}

TEST_F(AudioEngineSequencerTest, WithoutAFileThePlayerDoesNothing) {
    start();
    fake().clearScheduled();
    EXPECT_FALSE(host->playSequencer());
    EXPECT_FALSE(host->toggleSequencer());
    EXPECT_FALSE(host->pauseSequencer());
    EXPECT_FALSE(host->stopSequencer());
    fnd::MainQueue::drain();
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_TRUE(fake().scheduled().empty());  // no notes-off without a sequencer
    EXPECT_EQ(host->sequencerProgress(), 0.0);
    EXPECT_EQ(host->sequencerRate(), 1.0f);
}

}  // namespace
}  // namespace zq
