// The engine's sequencer: a file's messages reach the destination units at their sample times
// (tempo map, sample rate, rate), transport and position, routing, failures, and a render path
// that allocates nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioSequencer.h"
#include "support/AllocationCounter.h"
#include "support/RecordingMIDIUnit.h"
#include "support/SmfBuilder.h"
#include "support/TemporaryFolders.h"

using namespace av;
using zq::test::Bytes;
using zq::test::RecordingMIDIUnit;

namespace {

// Format 1, 480 ticks per beat. Tempo track: 120 bpm, 60 bpm from beat 4, title "Etude".
// Channel 0: C4 beats 0-1, D4 beats 2-2.5, volume 100 at beat 3, E4 beats 5-6 (after the change).
// Channel 1: program 5 at 0, C3 beats 1-1.5 with release velocity 30.
Bytes fixtureFile() {
    using zq::test::cat;
    using zq::test::vlq;
    zq::test::SmfBuilder smf;
    smf.header(1, 3, 480);
    // The tempo events hold microseconds per beat: 07 A1 20 is 500,000 (120 bpm) and 0F 42 40 is
    // 1,000,000 (60 bpm). The delta of 1920 ticks is 4 beats of 480, so the change falls at 4 *
    // 0.5 s = 2 s.
    smf.track(cat({{0x00, 0xFF, 0x03, 0x05}, zq::test::text("Etude"), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                   vlq(1920), {0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}}));
    // Deltas add up from the previous event: 480 + 480 puts D4 at tick 960 (beat 2), and 960 ticks
    // after the volume change at 1440 comes E4 at 2400 (beat 5). A changed delta therefore moves
    // everything behind it, and kFixtureMessages has to follow.
    smf.track(cat({{0x00, 0x90, 60, 100}, vlq(480), {0x80, 60, 0}, vlq(480), {0x90, 62, 90}, vlq(240), {0x80, 62, 0},
                   vlq(240), {0xB0, 7, 100}, vlq(960), {0x90, 64, 80}, vlq(480), {0x80, 64, 0}}));
    smf.track(cat({{0x00, 0xC1, 5}, vlq(480), {0x91, 48, 70}, vlq(240), {0x81, 48, 30}}));
    return smf.bytes();
}

// One expected message in file time, before start frame, sample rate and playback rate are
// applied; expectedAt() does that.
struct Expected {
    double seconds;
    // A program change has length 2 and leaves its unused third byte at 0.
    std::uint16_t length;
    std::array<std::uint8_t, 3> bytes;
};

// The fixture's messages with their file times in seconds (beat 4 = 2 s, then 1 s per beat).
const std::vector<Expected> kFixtureMessages = {
    {0.0, 3, {0x90, 60, 100}}, {0.5, 3, {0x80, 60, 0}}, {1.0, 3, {0x90, 62, 90}}, {1.25, 3, {0x80, 62, 0}},
    {1.5, 3, {0xB0, 7, 100}},  {3.0, 3, {0x90, 64, 80}}, {4.0, 3, {0x80, 64, 0}}, {0.0, 2, {0xC1, 5, 0}},
    {0.5, 3, {0x91, 48, 70}},  {0.75, 3, {0x81, 48, 30}},
};

// An engine in manual rendering mode with one recording unit and a sequencer. Nothing advances
// unless a test renders, so sample times are exact and repeatable. Members are destroyed in
// reverse order, which makes the sequencer go before the node and the engine it was built on.
struct Rig {
    double sampleRate;
    AVAudioFrameCount slice;
    std::shared_ptr<AVAudioEngine> engine = std::make_shared<AVAudioEngine>();
    std::shared_ptr<RecordingMIDIUnit> unit;
    std::shared_ptr<AVAudioUnit> node;
    std::unique_ptr<AVAudioPCMBuffer> buffer;
    std::unique_ptr<AVAudioSequencer> sequencer;

    // The rendering mode is set before the unit is attached, and unit and buffer use the same rate
    // as the engine. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit Rig(double rate = 44100, AVAudioFrameCount frames = 512) : sampleRate(rate), slice(frames) {
        EXPECT_TRUE(engine->enableManualRenderingMode(AVAudioFormat(rate, 2), frames));
        std::tie(unit, node) = zq::test::attachRecordingUnit(*engine, rate);
        buffer = AVAudioPCMBuffer::create(AVAudioFormat(rate, 2), frames);
        sequencer = std::make_unique<AVAudioSequencer>(engine);
    }
    void startEngine() { ASSERT_TRUE(engine->start()); }
    // Loading makes the tracks, so the routing has to be repeated after each successful load. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void loadFixture() {
        const Bytes bytes = fixtureFile();
        ASSERT_TRUE(sequencer->load(std::span<const std::uint8_t>(bytes), AVMusicSequenceLoadSMF_ChannelsToTracks));
        for (auto& track : sequencer->tracks()) track->setDestinationAudioUnit(node);
    }
    // Each pass renders one slice into the same buffer and moves the engine's clock by `slice`
    // frames.
    void render(int slices = 1) {
        for (int i = 0; i < slices; ++i)
            ASSERT_EQ(engine->renderOffline(slice, *buffer), AVAudioEngineManualRenderingStatus::Success);
    }
    // Rounds up to whole slices, so at least the asked time is rendered: 1.2 s at 44100 Hz in
    // slices of 512 is 103.4, hence 104 slices or 53,248 frames.
    void renderSeconds(double seconds) { render(int(std::ceil(seconds * sampleRate / slice))); }
};

// Turns file times into engine sample times. `start` is the engine frame at which playback begins
// and `from` the file position in seconds that falls on it. E4 at 3.0 s with start 1323, 44100 Hz
// and rate 2 gives 1323 + 66,150 = 67,473.
std::vector<RecordingMIDIUnit::Message> expectedAt(const std::vector<Expected>& list, std::int64_t start,
                                                   double sampleRate, double rate, double from = 0.0) {
    std::vector<RecordingMIDIUnit::Message> out;
    for (const auto& e : list) {
        // Messages before the start position are dropped and not moved to the start: from 1 s on,
        // the program change at 0 is not expected.
        if (e.seconds < from) continue;
        RecordingMIDIUnit::Message m;
        // Half frames are rounded up: at 44100 Hz and rate 2 the end of D4 (1.25 s) lies at
        // 27,562.5 frames and is expected at start + 27,563.
        m.time = start + std::llround((e.seconds - from) * sampleRate / rate);
        m.length = e.length;
        m.bytes = e.bytes;
        out.push_back(m);
    }
    // The list runs track by track, not by time, so it is sorted before it is compared with the
    // unit's sortedMessages().
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Covers rates where a message falls between two frames and slices of different sizes, since
// neither may shift a message.
TEST(AVAudioSequencer, DeliversTheFilesMessagesAtTheirSampleTimes) {
    // Rows: sample rate, slice size, playback rate.
    struct Row {
        double sampleRate;
        AVAudioFrameCount slice;
        float rate;
    } rows[] = {{44100, 512, 1.0f}, {48000, 480, 1.0f}, {44100, 441, 2.0f}, {48000, 512, 2.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.sampleRate << " Hz, rate " << row.rate);
        Rig rig(row.sampleRate, row.slice);
        rig.startEngine();
        rig.loadFixture();
        rig.sequencer->setRate(row.rate);
        rig.render(3);  // the engine's clock runs before the sequencer starts
        ASSERT_TRUE(rig.sequencer->start());
        // The last message is at 4.0 s of file time, so 4.5 s reaches it. Dividing by the rate
        // gives the engine time: 2.25 s at rate 2.
        rig.renderSeconds(4.5 / row.rate);
        // The three slices rendered before start() are part of every expected time, because
        // messages carry the engine's clock and not the file's.
        const std::int64_t start = 3 * std::int64_t(row.slice);
        EXPECT_EQ(rig.unit->sortedMessages(), expectedAt(kFixtureMessages, start, row.sampleRate, row.rate));
        EXPECT_EQ(rig.unit->overflow(), 0u);
    }
}

// 1,100 controller changes at one tick, then a note: 256 messages a slice go to the unit, the rest in
// the next slices, in the file's order; nothing is lost, the note arrives, and the piece waits for the
// crowd: the note keeps its length and the position stands still while the crowd is handed over.
TEST(AVAudioSequencer, ACrowdedMomentIsSpreadOverTheNextSlices) {
    Rig rig(48000, 512);
    rig.startEngine();
    // The status byte 0xB0 is written once. The events added below use running status: delta 0,
    // controller 7 and a value, three bytes each.
    Bytes track{0x00, 0xB0, 0x07, 0x00};
    // Data bytes have seven bits, hence the modulo. The values count up and wrap, so a lost or
    // swapped message shows in the comparison below.
    for (int i = 1; i < 1100; ++i) track.insert(track.end(), {0x00, 0x07, std::uint8_t(i % 128)});
    // Delta 0 keeps the note-on at tick 0 and makes it message 1,101 there. The file sets no
    // tempo, so the default of 120 bpm applies and the note's 480 ticks last 0.5 s, or 24,000
    // frames.
    const Bytes rest = zq::test::cat({{0x00, 0x90, 60, 100}, zq::test::vlq(480), {0x80, 60, 0}});
    track.insert(track.end(), rest.begin(), rest.end());
    const Bytes bytes = zq::test::SmfBuilder().header(0, 1, 480).track(track).bytes();
    ASSERT_TRUE(rig.sequencer->load(std::span<const std::uint8_t>(bytes), AVMusicSequenceLoadSMF_PreserveTracks));
    for (auto& t : rig.sequencer->tracks()) t->setDestinationAudioUnit(rig.node);
    ASSERT_TRUE(rig.sequencer->start());
    // Four slices hand over 4 * 256 = 1,024 messages, which leaves 76 controller changes and the
    // note-on.
    rig.render(4);
    EXPECT_TRUE(rig.sequencer->hasWaitingMessages());  // 1,024 of the 1,101 at tick 0 handed over
    // Only the first of the four slices moved the position; the other three were spent on the
    // crowd.
    EXPECT_EQ(rig.sequencer->currentPositionInSeconds(), 512 / 48000.0);
    rig.render(1);
    EXPECT_FALSE(rig.sequencer->hasWaitingMessages());
    // The note-off is due at frame 2,048 + 24,000 = 26,048. After the five slices above, 0.6 s
    // more goes well past it.
    rig.renderSeconds(0.6);
    const auto messages = rig.unit->messages();
    ASSERT_EQ(messages.size(), 1102u);
    EXPECT_EQ(rig.unit->overflow(), 0u);
    for (std::size_t i = 0; i < 1100; ++i) {
        EXPECT_EQ(messages[i].bytes, (std::array<std::uint8_t, 3>{0xB0, 7, std::uint8_t(i % 128)})) << i;
        // Integer division gives the slice: message 300 is in slice 1 and arrives at frame 512.
        EXPECT_EQ(messages[i].time, std::int64_t(i / 256) * 512) << i;  // each slice's first frame
    }
    EXPECT_EQ(messages[1100].bytes, (std::array<std::uint8_t, 3>{0x90, 60, 100}));
    // The note-on has index 1,100, and 1,100 / 256 = 4, so it leaves with the fifth slice at frame
    // 2,048.
    EXPECT_EQ(messages[1100].time, 4 * 512);
    EXPECT_EQ(messages[1101].bytes, (std::array<std::uint8_t, 3>{0x80, 60, 0}));
    // The note-off is moved by the same 2,048 frames as its note-on. Without that shift the note
    // would be 2,048 frames too short.
    EXPECT_EQ(messages[1101].time, 4 * 512 + 24000);
    // 1,101 messages at tick 0 less the 256 that went out in their own slice.
    EXPECT_EQ(rig.sequencer->deferredMessageCount(), 845u);
    // There is a single crowd, so the longest wait and the total wait are the same four slices.
    EXPECT_EQ(rig.sequencer->crowd().longestFrames(), 4 * 512);
    EXPECT_EQ(rig.sequencer->crowd().waitedFrames(), 4 * 512);
}

// Messages at one time, within a track and across tracks: the note-offs of earlier notes first (a key
// that starts again is not cut short), then the rest in the file's order, where a note of no length
// ends right after it starts.
TEST(AVAudioSequencer, MessagesAtOneTimePlayInTheFilesOrder) {
    using zq::test::cat;
    using zq::test::vlq;
    using Message = std::array<std::uint8_t, 3>;
    // One case: the tracks to load and the messages expected at beat 1. In the third case the file
    // has on, off, off at that beat, and the first off delivered ends the note held since beat 0.
    // In the last case the note-off comes from a later track than the note-on and still goes
    // first.
    struct Row {
        const char* what;
        std::vector<Bytes> tracks;
        std::vector<Message> atBeatOne;  // what the unit receives at beat 1, in order
    } rows[] = {
        {"a note of no length", {cat({vlq(480), {0x90, 60, 100}, {0x00, 0x80, 60, 0}})}, {{0x90, 60, 100}, {0x80, 60, 0}}},
        {"a key played again", {cat({{0x00, 0x90, 60, 100}, vlq(480), {0x80, 60, 0}, {0x00, 0x90, 60, 90}, vlq(480), {0x80, 60, 0}})},
         {{0x80, 60, 0}, {0x90, 60, 90}}},
        {"a note of no length where the key ends",
         {cat({{0x00, 0x90, 60, 100}, vlq(480), {0x90, 60, 90}, {0x00, 0x80, 60, 0}, {0x00, 0x80, 60, 0}})},
         {{0x80, 60, 0}, {0x90, 60, 90}, {0x80, 60, 0}}},
        {"the key played again on another track",
         {cat({vlq(480), {0x90, 62, 90}, vlq(480), {0x80, 62, 0}}), cat({{0x00, 0x90, 62, 100}, vlq(480), {0x80, 62, 0}})},
         {{0x80, 62, 0}, {0x90, 62, 90}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(48000, 512);
        rig.startEngine();
        zq::test::SmfBuilder smf;
        // The header counts the empty tempo track too, hence the plus one.
        smf.header(1, std::uint16_t(row.tracks.size() + 1), 480).track({});  // the tempo track first
        for (const Bytes& t : row.tracks) smf.track(t);
        const Bytes bytes = smf.bytes();
        ASSERT_TRUE(rig.sequencer->load(std::span<const std::uint8_t>(bytes), AVMusicSequenceLoadSMF_PreserveTracks));
        for (auto& t : rig.sequencer->tracks()) t->setDestinationAudioUnit(rig.node);
        ASSERT_TRUE(rig.sequencer->start());
        rig.renderSeconds(1.0);
        std::vector<Message> atBeatOne;
        // Beat 1 is 0.5 s at the default tempo, or frame 24,000 at 48000 Hz. messages() is read
        // and not sortedMessages(), because the order of arrival is what is tested.
        for (const auto& m : rig.unit->messages())
            if (m.time == 24000) atBeatOne.push_back(m.bytes);
        EXPECT_EQ(atBeatOne, row.atBeatOne);
    }
}

// Needs no started engine: lengths, tempo conversion and user info are there as soon as the file
// is loaded.
TEST(AVAudioSequencer, TracksLengthsThroughTheTempoMapAndUserInfo) {
    Rig rig;
    rig.loadFixture();
    const auto& tracks = rig.sequencer->tracks();
    ASSERT_EQ(tracks.size(), 3u);  // one per channel, then the rest of the conductor track (its title)
    // The last event of channel 0 is at beat 6: four beats of 0.5 s and two of 1 s make 4.0 s.
    // Channel 1 ends at beat 1.5, before the tempo change, so 0.75 s.
    EXPECT_DOUBLE_EQ(tracks[0]->lengthInBeats(), 6.0);
    EXPECT_DOUBLE_EQ(tracks[0]->lengthInSeconds(), 4.0);
    EXPECT_DOUBLE_EQ(tracks[1]->lengthInBeats(), 1.5);
    EXPECT_DOUBLE_EQ(tracks[1]->lengthInSeconds(), 0.75);
    ASSERT_NE(rig.sequencer->tempoTrack(), nullptr);
    EXPECT_TRUE(rig.sequencer->tempoTrack()->isTempoTrack());
    // Beat 5 is one beat past the change: 2 s + 1 s. The way back must give the same beat.
    EXPECT_DOUBLE_EQ(rig.sequencer->secondsForBeats(5), 3.0);
    EXPECT_DOUBLE_EQ(rig.sequencer->beatsForSeconds(3.0), 5.0);
    // The ASSERT comes before at(), which throws for a missing key.
    ASSERT_EQ(rig.sequencer->userInfo().count("title"), 1u);
    EXPECT_EQ(*rig.sequencer->userInfo().at("title").string(), "Etude");
}

// At first both conditions fail, and the error names the missing file. Only after a load does the
// stopped engine become the reported reason, so the two texts depend on this order of steps.
TEST(AVAudioSequencer, StartFailsWithoutARunningEngineOrWithNothingLoaded) {
    Rig rig;
    auto empty = rig.sequencer->start();
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().description.find("nothing loaded"), std::string::npos);
    rig.loadFixture();
    auto stopped = rig.sequencer->start();
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().description.find("not running"), std::string::npos);
    // A refused start must not leave the sequencer marked as playing.
    EXPECT_FALSE(rig.sequencer->isPlaying());
    rig.startEngine();
    EXPECT_TRUE(rig.sequencer->start());
    EXPECT_TRUE(rig.sequencer->isPlaying());
}

TEST(AVAudioSequencer, BrokenOrMissingFilesFailAndKeepWhatWasLoaded) {
    Rig rig;
    rig.loadFixture();
    // The header chunk announces 6 bytes but only 2 follow.
    const Bytes broken{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    auto bad = rig.sequencer->load(std::span<const std::uint8_t>(broken), AVMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().description.empty());
    // The fixture's three tracks are still there, so a failed load replaces nothing.
    EXPECT_EQ(rig.sequencer->tracks().size(), 3u);
    EXPECT_NE(rig.sequencer->tempoTrack(), nullptr);
    auto missing = rig.sequencer->load(fnd::URL::fileURL("/nonexistent/zq/none.mid"), AVMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_FALSE(missing);
    // The error names the path, so that a caller can tell which file was missing.
    EXPECT_NE(missing.error().description.find("/nonexistent/zq/none.mid"), std::string::npos);
    EXPECT_EQ(rig.sequencer->tracks().size(), 3u);
}

TEST(AVAudioSequencer, LoadsFromAFile) {
    const auto path = zq::test::temporaryRoot() / "zq-avseq-fixture.mid";
    {
        const Bytes bytes = fixtureFile();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before load() opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    Rig rig;
    ASSERT_TRUE(rig.sequencer->load(fnd::URL::fileURL(path.string()), AVMusicSequenceLoadSMF_ChannelsToTracks));
    EXPECT_EQ(rig.sequencer->tracks().size(), 3u);
    std::filesystem::remove(path);
}

// Slices of 480 frames at 48000 Hz last exactly 10 ms, which makes the positions below round
// numbers.
TEST(AVAudioSequencer, PositionFollowsTheSlicesAndStopKeepsIt) {
    Rig rig(48000, 480);
    rig.startEngine();
    rig.loadFixture();
    ASSERT_TRUE(rig.sequencer->start());
    rig.render(250);  // 2.5 s
    EXPECT_NEAR(rig.sequencer->currentPositionInSeconds(), 2.5, 1e-9);
    // 2.5 s is half a second past the tempo change at beat 4, and a beat lasts 1 s there.
    EXPECT_NEAR(rig.sequencer->currentPositionInBeats(), 4.5, 1e-9);
    rig.sequencer->stop();
    // The engine's clock goes on for ten slices while the sequencer is stopped; its position must
    // not follow.
    rig.render(10);
    EXPECT_FALSE(rig.sequencer->isPlaying());
    EXPECT_NEAR(rig.sequencer->currentPositionInBeats(), 4.5, 1e-9);
    // Rate 2 from here: one second of slices moves two seconds through the file.
    rig.sequencer->setRate(2.0f);
    ASSERT_TRUE(rig.sequencer->start());
    rig.render(100);
    // 100 slices are 1 s of engine time, so 2 s of file time are added to the kept 2.5 s.
    EXPECT_NEAR(rig.sequencer->currentPositionInSeconds(), 4.5, 1e-9);
    // A rate of 0 would never reach the next message; the earlier rate stays in force.
    rig.sequencer->setRate(0.0f);  // refused
    EXPECT_EQ(rig.sequencer->rate(), 2.0f);
}

TEST(AVAudioSequencer, StartsFromASetPositionAndJumpsWhilePlaying) {
    Rig rig;
    rig.startEngine();
    rig.loadFixture();
    rig.sequencer->setCurrentPositionInBeats(2.0);  // 1 s
    EXPECT_DOUBLE_EQ(rig.sequencer->currentPositionInBeats(), 2.0);
    ASSERT_TRUE(rig.sequencer->start());
    rig.renderSeconds(3.5);
    // Starting at 1 s puts D4 on frame 0. The 3.5 s rendered reach file time 4.5 s, past the last
    // message at 4 s.
    EXPECT_EQ(rig.unit->sortedMessages(), expectedAt(kFixtureMessages, 0, 44100, 1.0, 1.0));

    // A jump back to beat 0 while playing restarts the file at the next slice.
    rig.unit->clearMessages();
    rig.sequencer->setCurrentPositionInBeats(0.0);
    // Read before rendering, the engine's time is the first frame of the next slice, where the
    // messages of beat 0 must arrive.
    const std::int64_t at = rig.engine->manualRenderingSampleTime();
    rig.render(10);
    auto seen = rig.unit->sortedMessages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().time, at);
}

TEST(AVAudioSequencer, StoppingEndsSoundingNotesAtTheNextSlice) {
    Rig rig;
    rig.startEngine();
    rig.loadFixture();
    ASSERT_TRUE(rig.sequencer->start());
    // 10 * 512 frames are about 0.12 s, well before C4's own note-off at 0.5 s.
    rig.render(10);  // C4 sounds (beat 0 to 1)
    rig.sequencer->stop();
    // Cleared after stop() and before the next slice, so the note-off seen below can only come
    // from that slice.
    rig.unit->clearMessages();
    const std::int64_t at = rig.engine->manualRenderingSampleTime();
    // 200 slices are about 2.3 s, long enough for D4 and the volume change to show up if playback
    // went on.
    rig.render(200);
    const std::vector<RecordingMIDIUnit::Message> expected{{at, 3, {0x80, 60, 0}}};
    EXPECT_EQ(rig.unit->messages(), expected);
}

TEST(AVAudioSequencer, TracksGoToTheirOwnUnitsAndMutedOnesStayQuiet) {
    Rig rig;
    // The second unit is attached before the engine starts and works at the Rig's default rate.
    auto [second, secondNode] = zq::test::attachRecordingUnit(*rig.engine, 44100);
    rig.startEngine();
    rig.loadFixture();
    auto& tracks = rig.sequencer->tracks();
    // loadFixture() sent all tracks to the first unit; this moves channel 1 alone.
    tracks[1]->setDestinationAudioUnit(secondNode);
    ASSERT_TRUE(rig.sequencer->start());
    rig.renderSeconds(1.2);
    // The low four bits of a status byte are the channel.
    for (const auto& m : rig.unit->messages()) EXPECT_EQ(m.bytes[0] & 0x0F, 0);
    // Program change, note-on at 0.5 s and note-off at 0.75 s all lie within the 1.2 s.
    ASSERT_EQ(second->messages().size(), 3u);
    for (const auto& m : second->messages()) EXPECT_EQ(m.bytes[0] & 0x0F, 1);

    rig.sequencer->stop();
    rig.render();  // ends D4, which sounds at 1.2 s
    rig.sequencer->setCurrentPositionInBeats(0);
    tracks[0]->setMuted(true);
    // Cleared only after the slice that ends D4, or that note-off would count as a message from
    // the muted track.
    rig.unit->clearMessages();
    ASSERT_TRUE(rig.sequencer->start());
    rig.renderSeconds(4.5);
    // Track 0 is muted and track 1 plays on the other unit, so nothing may reach this one in the
    // whole file.
    EXPECT_TRUE(rig.unit->messages().empty());
}

TEST(AVAudioSequencer, RenderingWhilePlayingAllocatesNothing) {
    Rig rig;
    rig.startEngine();
    rig.loadFixture();
    ASSERT_TRUE(rig.sequencer->start());
    rig.render(4);  // warm-up
    std::size_t allocations = 0;
    {
        // The counted stretch calls renderOffline() directly, without the assertions of
        // Rig::render(). With 404 slices, or about 4.7 s, it covers the whole file, the tempo
        // change and the slices after stop().
        zq::test::AllocationCounter counter;
        for (int i = 0; i < 400; ++i) rig.engine->renderOffline(rig.slice, *rig.buffer);
        rig.sequencer->stop();
        for (int i = 0; i < 4; ++i) rig.engine->renderOffline(rig.slice, *rig.buffer);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Makes sure that messages were really played, since rendering silence could also pass with no
    // allocations.
    EXPECT_GT(rig.unit->messages().size(), 5u);
}

// Checks that the calls can overlap with rendering. Apart from the loads and the engine's start it
// asserts nothing, because how far the driver has come in any round is not fixed.
TEST(AVAudioSequencerThreads, TransportAndLoadsWhileADriverRenders) {
    // The file driver renders on its own thread while this one loads, starts, seeks and stops.
    auto engine = std::make_shared<AVAudioEngine>();
    AudioDriverOptions options;
    options.sampleRate = 48000;
    options.framesPerSlice = 256;
    options.filePath = (zq::test::temporaryRoot() / "zq-avseq-threads.wav").string();
    options.fileSeconds = 20;
    engine->setAudioDriver(makeAudioDriver(AudioDriverKind::file, options));
    auto [unit, node] = zq::test::attachRecordingUnit(*engine, 48000);
    AVAudioSequencer sequencer(engine);
    ASSERT_TRUE(engine->start());
    const Bytes bytes = fixtureFile();
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(sequencer.load(std::span<const std::uint8_t>(bytes), AVMusicSequenceLoadSMF_ChannelsToTracks));
        // Each load makes new tracks, so they are routed again in every round.
        for (auto& track : sequencer.tracks()) track->setDestinationAudioUnit(node);
        sequencer.setRate(round % 2 == 0 ? 1.0f : 2.0f);
        (void)sequencer.start();
        // Seeks to beats 0 to 4 in turn, the last being the place of the tempo change.
        sequencer.setCurrentPositionInBeats(round % 5);
        (void)sequencer.currentPositionInBeats();
        sequencer.stop();
    }
    // Rendering ends before the driver's output file is removed.
    engine->stop();
    std::filesystem::remove(options.filePath);
}
