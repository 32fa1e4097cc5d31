// The wrapper of the engine's sequencer: program numbers found while parsing, routing to one unit
// or a unit per channel, lengths, transport lines and return values, the end-of-file stop, and
// loading failures. The engine renders offline, so its slices are the clock.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/realtime/MIDISequencer.h"
#include "support/TemporaryFolders.h"
#include "support/RecordingMIDIUnit.h"
#include "support/SmfBuilder.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// 120 bpm. Channel 0: program 0, C4 beats 0-1. Channel 1: program 40, D4 beats 0-2.
// Channel 2: program 40, E4 beats 1-4 (the longest: 4 beats, 2 seconds).
Bytes fixtureFile() {
    using test::cat;
    using test::vlq;
    // Times are in ticks at 480 per beat. The tempo bytes 07 A1 20 are 500000 microseconds per
    // beat, so one beat lasts half a second. Each delta counts from the event before it: in the
    // last track the note starts after 480 ticks and ends 1440 later, at tick 1920, which is beat
    // 4. Most numbers expected in the tests follow from these values, so a change here has to be
    // carried through them.
    test::SmfBuilder smf;
    smf.header(1, 4, 480);
    smf.track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    smf.track(cat({{0x00, 0xC0, 0}, {0x00, 0x90, 60, 100}, vlq(480), {0x80, 60, 0}}));
    smf.track(cat({{0x00, 0xC1, 40}, {0x00, 0x91, 62, 100}, vlq(960), {0x81, 62, 0}}));
    smf.track(cat({{0x00, 0xC2, 40}, vlq(480), {0x92, 64, 100}, vlq(1440), {0x82, 64, 0}}));
    return smf.bytes();
}

// Writes the bytes below the temporary root and returns the file's URL. An existing file of that
// name is overwritten, so tests that run at the same time need different names. The stream is a
// temporary, so the file is flushed and closed before the URL is handed out.
fnd::URL writeFile(const std::string& name, const Bytes& bytes) {
    const fs::path path = test::temporaryRoot() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return fnd::URL::fileURL(path.string());
}

// Everything a test needs around one sequencer: an engine that renders offline, a recording unit
// attached to it, and the fixture on disk. The sequencer knows the engine but not the unit, and
// the engine is not started. Each test decides whether to connect the node and when to call
// startEngine, because both change what loading and starting do.
struct Rig {
    static constexpr double kRate = 44100;
    static constexpr av::AVAudioFrameCount kSlice = 441;  // 10 ms
    std::shared_ptr<av::AVAudioEngine> engine = std::make_shared<av::AVAudioEngine>();
    std::unique_ptr<av::AVAudioPCMBuffer> buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(kRate, 2), kSlice);
    std::shared_ptr<test::RecordingMIDIUnit> unit;
    std::shared_ptr<av::AVAudioUnit> node;
    std::shared_ptr<MIDISequencer> sequencer = MIDISequencer::make();
    // One file per test: ctest runs the tests of this program side by side.
    fnd::URL file = writeFile(std::string("zq-midisequencer-") +
                                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".mid",
                              fixtureFile());

    // Checks here use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    Rig() {
        // Offline mode is switched on before any test starts the engine. From then on time
        // advances only through renderOffline, which makes positions exact and independent of the
        // machine's speed.
        EXPECT_TRUE(engine->enableManualRenderingMode(av::AVAudioFormat(kRate, 2), kSlice));
        std::tie(unit, node) = test::attachRecordingUnit(*engine, kRate);
        sequencer->connect(engine);
    }
    ~Rig() { fs::remove(file.path()); }
    // A failed ASSERT leaves only this helper; the calling test carries on with an engine that is
    // not running.
    void startEngine() { ASSERT_TRUE(engine->start()); }
    void renderSeconds(double seconds) {
        // Rounds to whole 10 ms slices, so 0.25 seconds gives 25 and 4.9 gives 490. Plain
        // truncation could lose a slice when the floating-point product lands just below the whole
        // number.
        const int slices = int(std::lround(seconds * kRate / kSlice));
        for (int i = 0; i < slices; ++i) engine->renderOffline(kSlice, *buffer);
    }
    // Lines written since the last call, posted ones included.
    std::vector<std::string> lines(fnd::LogCapture& log) {
        // Some lines are only written by blocks posted to the main queue. They have to run before
        // the log is read, or they would turn up in a later call.
        fnd::MainQueue::drain();
        auto out = log.lines();
        log.clear();
        return out;
    }
};

// Matches the complete line, not a part of it.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(MIDISequencer, ParsingRecordsTheProgramsPerChannel) {
    Rig rig;
    // Before any parsing the list is empty, while resetPatches below leaves it holding program 0.
    EXPECT_TRUE(rig.sequencer->getMelodicPatches().empty());
    rig.sequencer->loadMIDIFileAndParse(rig.file);
    fnd::MainQueue::drain();
    // Program 40 is set on channels 1 and 2 but is listed once.
    EXPECT_EQ(rig.sequencer->getMelodicPatches(), (std::vector<std::uint8_t>{0, 40}));
    // The fixture sets no program on a percussion channel, and the list still holds program 0.
    EXPECT_EQ(rig.sequencer->getRhythmicPatches(), (std::vector<std::uint8_t>{0}));
    // Rows: channel -> program.
    const std::pair<std::int64_t, std::uint8_t> rows[] = {{0, 0}, {1, 40}, {2, 40}, {3, 0}, {15, 0}, {16, 0}, {-1, 0}};
    // Channels without a program change, and numbers outside 0 to 15, give program 0. The streamed
    // channel names the failing row.
    for (const auto& [channel, program] : rows) EXPECT_EQ(rig.sequencer->getPatch(channel), program) << channel;
    ASSERT_NE(rig.sequencer->musicSequence, nullptr);
    EXPECT_EQ(rig.sequencer->musicSequence, rig.sequencer->sequences->musicSequence);
    ASSERT_TRUE(rig.sequencer->currentMIDIFile.has_value());
    EXPECT_EQ(*rig.sequencer->currentMIDIFile, rig.file);

    rig.sequencer->resetPatches();
    EXPECT_EQ(rig.sequencer->getMelodicPatches(), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(rig.sequencer->getPatch(1), 0);
}

TEST(MIDISequencer, LoadingWithAUnitRoutesEveryTrackAndFindsTheLengths) {
    // Rows: parse first or load directly.
    for (const bool parse : {false, true}) {
        SCOPED_TRACE(parse ? "parsed" : "direct");
        // A new rig for each row, so the second load cannot pass on state left by the first. The
        // old rig removes its file before the next one writes it again under the same name.
        Rig rig;
        // The unit is connected before loading, because loading is what routes the tracks and
        // measures their lengths.
        rig.sequencer->connect(rig.node);
        fnd::LogCapture log;
        if (parse)
            rig.sequencer->loadMIDIFileAndParse(rig.file);
        else
            rig.sequencer->loadMIDIFile(rig.file);
        const auto lines = rig.lines(log);
        EXPECT_TRUE(has(lines, parse ? "MIDISequencer::loadMIDIFileAndParse() : The external sequencer was loaded with data."
                                     : "MIDISequencer::loadMIDIFile() : The following file was loaded into the sequencer: " +
                                           rig.file.absoluteString()));
        // The C4 track ends after one beat, the E4 track after four. The total length checked
        // below is that of the longest track.
        EXPECT_TRUE(has(lines, "lengthInSeconds: 0.5, lengthInBeats: 1.0"));
        EXPECT_TRUE(has(lines, "lengthInSeconds: 2.0, lengthInBeats: 4.0"));
        EXPECT_DOUBLE_EQ(rig.sequencer->getLength(), 2.0);
        EXPECT_DOUBLE_EQ(rig.sequencer->getBeats(), 4.0);
        for (const auto& track : rig.sequencer->sequencer->tracks()) EXPECT_EQ(track->destinationAudioUnit(), rig.node);
        EXPECT_EQ(rig.sequencer->sequencer->tempoTrack()->destinationAudioUnit(), rig.node);

        // The file plays into the unit: programs first, C4 ends at half a second.
        rig.startEngine();
        ASSERT_TRUE(rig.sequencer->start());
        // Half a second beyond the last note-off at 2.0 seconds, so every event has reached the
        // unit.
        rig.renderSeconds(2.5);
        const auto seen = rig.unit->sortedMessages();
        // Three program changes, three note-ons and three note-offs.
        ASSERT_EQ(seen.size(), 9u);
        // C4 ends after one beat, 0.5 seconds, which is frame 22050 at 44100 Hz.
        const test::RecordingMIDIUnit::Message c4Off{22050, 3, {0x80, 60, 0}};
        EXPECT_NE(std::find(seen.begin(), seen.end(), c4Off), seen.end());
    }
}

TEST(MIDISequencer, WithoutAUnitTheLengthsStayZeroAndTheEndComesAfterFiveSeconds) {
    Rig rig;
    rig.startEngine();
    fnd::LogCapture log;
    rig.sequencer->loadMIDIFile(rig.file);
    // With no unit connected both lengths read 1.0 whatever the file holds. The stop comes four
    // seconds after that length, hence at five seconds.
    EXPECT_EQ(rig.sequencer->getLength(), 1.0);
    EXPECT_EQ(rig.sequencer->getBeats(), 1.0);
    ASSERT_TRUE(rig.sequencer->start());
    rig.renderSeconds(4.9);
    // Two beats per second for 4.9 seconds. The position keeps counting although the last note
    // ended at beat 4.
    EXPECT_NEAR(rig.sequencer->getPosition(), 9.8, 1e-6);
    EXPECT_TRUE(rig.sequencer->isPlaying());
    // Discards the lines from loading and starting, so the comparison below sees only those of the
    // stop.
    rig.lines(log);
    rig.renderSeconds(0.2);
    EXPECT_EQ(rig.sequencer->getPosition(), 0.0);
    EXPECT_FALSE(rig.sequencer->isPlaying());
    EXPECT_EQ(rig.lines(log),
              (std::vector<std::string>{"The sequencer was stopped.", "The sequencer has been finished."}));
}

TEST(MIDISequencer, TheEndComesFourSecondsAfterTheLongestTrack) {
    Rig rig;
    rig.startEngine();
    rig.sequencer->connect(rig.node);
    rig.sequencer->loadMIDIFile(rig.file);
    ASSERT_TRUE(rig.sequencer->start());
    // The longest track lasts 2 seconds, so the stop is due at 6. The two renders end at 5.9 and
    // 6.1 seconds, one on each side of it.
    rig.renderSeconds(5.9);
    EXPECT_TRUE(rig.sequencer->getPosition() > 0);
    rig.renderSeconds(0.2);
    EXPECT_EQ(rig.sequencer->getPosition(), 0.0);
    EXPECT_FALSE(rig.sequencer->isPlaying());
    fnd::MainQueue::drain();
}

TEST(MIDISequencer, RoutingPerChannelStopsAtAChannelWithoutAUnit) {
    Rig rig;
    auto [second, secondNode] = test::attachRecordingUnit(*rig.engine, Rig::kRate);
    rig.sequencer->loadMIDIFileAndParse(rig.file);
    fnd::LogCapture log;
    // The place in the list is the channel number. Two units cover channels 0 and 1; the track on
    // channel 2 finds none, which logs the error and leaves it without a destination. The tempo
    // track goes to the first unit.
    rig.sequencer->setTrackPorts({rig.node, secondNode});
    const auto lines = rig.lines(log);
    EXPECT_EQ(lines.back(), "MIDISequencer::setTrackPorts() : ERROR: The unit count is smaller than the channel number.");
    const auto& tracks = rig.sequencer->sequencer->tracks();
    ASSERT_GE(tracks.size(), 3u);
    EXPECT_EQ(rig.sequencer->sequencer->tempoTrack()->destinationAudioUnit(), rig.node);
    EXPECT_EQ(tracks[0]->destinationAudioUnit(), rig.node);
    EXPECT_EQ(tracks[1]->destinationAudioUnit(), secondNode);
    EXPECT_EQ(tracks[2]->destinationAudioUnit(), nullptr);

    // With a unit for each channel every track reaches its own.
    auto [third, thirdNode] = test::attachRecordingUnit(*rig.engine, Rig::kRate);
    rig.sequencer->setTrackPorts({rig.node, secondNode, thirdNode});
    EXPECT_EQ(tracks[2]->destinationAudioUnit(), thirdNode);
    // An empty list routes nothing and does not fail.
    rig.sequencer->setTrackPorts(std::vector<std::shared_ptr<av::AVAudioUnit>>{});
    fnd::MainQueue::drain();
}

TEST(MIDISequencer, TransportLinesAndReturnValues) {
    Rig rig;
    rig.startEngine();
    rig.sequencer->connect(rig.node);
    rig.sequencer->loadMIDIFile(rig.file);
    fnd::LogCapture log;
    // The load happened before the capture began, but its posted lines are still waiting and would
    // otherwise show up in the first check.
    rig.lines(log);

    // Stop when not playing: nothing printed, false.
    EXPECT_FALSE(rig.sequencer->stop());
    EXPECT_TRUE(rig.lines(log).empty());
    // Pause when not playing still stores the position and returns true.
    rig.sequencer->setPosition(1.5f);
    EXPECT_TRUE(rig.sequencer->pause());
    EXPECT_DOUBLE_EQ(rig.sequencer->currentPosition, 1.5);
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"The sequencer was paused."}));

    // Start always begins at beat 0.
    EXPECT_TRUE(rig.sequencer->start());
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"The sequencer is playing."}));
    EXPECT_DOUBLE_EQ(rig.sequencer->getPosition(), 0.0);
    rig.renderSeconds(0.5);
    // Position counts beats and time counts seconds: half a second at 120 bpm is one beat.
    EXPECT_NEAR(rig.sequencer->getPosition(), 1.0, 1e-9);
    EXPECT_NEAR(rig.sequencer->getTime(), 0.5, 1e-9);

    // Pause keeps the beat; play resumes there.
    EXPECT_TRUE(rig.sequencer->pause());
    EXPECT_FALSE(rig.sequencer->isPlaying());
    EXPECT_NEAR(rig.sequencer->currentPosition, 1.0, 1e-9);
    // Rendering while paused must not move the beat. The later 1.5 is the stored 1.0 plus 0.25
    // seconds of playing.
    rig.renderSeconds(0.3);
    EXPECT_TRUE(rig.sequencer->play());
    EXPECT_EQ(rig.lines(log),
              (std::vector<std::string>{"The sequencer was paused.", "The sequencer is playing / continuing."}));
    rig.renderSeconds(0.25);
    EXPECT_NEAR(rig.sequencer->getPosition(), 1.5, 1e-9);

    // Double speed.
    rig.sequencer->setTempo(2.0f);
    rig.renderSeconds(0.25);
    // At double speed 0.25 seconds covers one beat instead of half a beat, from 1.5 to 2.5.
    EXPECT_NEAR(rig.sequencer->getPosition(), 2.5, 1e-9);

    // Start while playing stops first.
    EXPECT_TRUE(rig.sequencer->start());
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"The sequencer was stopped.", "The sequencer is playing."}));
    EXPECT_TRUE(rig.sequencer->stop());
    EXPECT_EQ(rig.sequencer->getPosition(), 0.0);
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"The sequencer was stopped."}));
}

TEST(MIDISequencer, AFailedStartIsReportedAndPlayGoesBackToTheStart) {
    Rig rig;  // the engine is not running
    rig.sequencer->loadMIDIFile(rig.file);
    fnd::LogCapture log;
    rig.lines(log);
    EXPECT_FALSE(rig.sequencer->start());
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"Error: The sequencer could not be started: The sequencer "
                                                        "cannot play: its audio engine is not running."}));
    // A stored beat other than zero, so that the position of 0 below shows that a failed play
    // rewinds.
    rig.sequencer->currentPosition = 3.0;
    EXPECT_FALSE(rig.sequencer->play());
    EXPECT_FALSE(rig.sequencer->isPlaying());
    EXPECT_EQ(rig.sequencer->getPosition(), 0.0);
    EXPECT_EQ(rig.lines(log), (std::vector<std::string>{"Error: The sequencer could not be started. Status: The "
                                                        "sequencer cannot play: its audio engine is not running."}));
}

TEST(MIDISequencer, LoadFailuresAreLoggedAndKeepTheCurrentFile) {
    Rig rig;
    rig.sequencer->connect(rig.node);
    rig.sequencer->loadMIDIFile(rig.file);
    fnd::LogCapture log;
    rig.lines(log);

    const fnd::URL missing = fnd::URL::fileURL("/nonexistent/zq/missing.mid");
    rig.sequencer->loadMIDIFile(missing);
    auto lines = rig.lines(log);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from index 0 can only match at the start, so this tests the prefix. The
    // rest of the message is checked only for the path.
    EXPECT_EQ(lines.back().rfind("MIDISequencer::loadMIDIFile() : ERROR: The MIDI file could not be loaded: ", 0), 0u);
    EXPECT_NE(lines.back().find("/nonexistent/zq/missing.mid"), std::string::npos);
    EXPECT_EQ(*rig.sequencer->currentMIDIFile, rig.file);
    // The failed load keeps the current file but not its length, which falls from 2.0 to 1.0.
    EXPECT_EQ(rig.sequencer->getLength(), 1.0);

    // The parsed sequence cannot be turned into file bytes.
    au::test::failCall(au::MusicSequenceCall::MusicSequenceFileCreateData, -50);
    rig.sequencer->loadMIDIFileAndParse(missing);
    // The forced failure is cleared before the checks, so it cannot affect later calls.
    au::test::clearCallFailures();
    lines = rig.lines(log);
    EXPECT_TRUE(has(lines, "MIDISequencer::sequenceData() : Error: Could not convert music sequence to data. Status: -50"));
    EXPECT_EQ(lines.back(), "MIDISequencer::loadMIDIFileAndParse() : ERROR: Could not receive data from music sequence.");
    EXPECT_EQ(*rig.sequencer->currentMIDIFile, rig.file);
}

TEST(MIDISequencer, BeforeAnEngineIsConnectedNothingFails) {
    auto sequencer = MIDISequencer::make();
    fnd::LogCapture log;
    sequencer->loadMIDIFile(fnd::URL::fileURL("/nonexistent/zq/a.mid"));
    sequencer->loadMIDIFileAndParse(fnd::URL::fileURL("/nonexistent/zq/a.mid"));
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("MIDISequencer::loadMIDIFileAndParse() : ERROR: sequencer is nil"));
    EXPECT_FALSE(sequencer->isPlaying());
    EXPECT_FALSE(sequencer->start());
    EXPECT_FALSE(sequencer->play());
    EXPECT_FALSE(sequencer->stop());
    // Pause reports success even without an engine, unlike start, play and stop.
    EXPECT_TRUE(sequencer->pause());
    EXPECT_EQ(sequencer->getPosition(), 0.0);
    EXPECT_EQ(sequencer->getTime(), 0.0);
    EXPECT_TRUE(sequencer->getInfo().empty());
    sequencer->setTempo(2.0f);
    sequencer->setPosition(3.0f);
    sequencer->setTrackPorts();
    sequencer->setTrackPorts({nullptr});
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("MIDISequencer::setTrackPorts() : ERROR: The synthesizer is nil."));

    // A second engine keeps the first sequencer.
    auto first = std::make_shared<av::AVAudioEngine>();
    sequencer->connect(first);
    auto made = sequencer->sequencer;
    sequencer->connect(std::make_shared<av::AVAudioEngine>());
    // The second connect neither replaces the sequencer object nor moves it to the new engine.
    EXPECT_EQ(sequencer->sequencer, made);
    EXPECT_EQ(made->engine(), first);
}

TEST(MIDISequencer, TheDefaultFileIsTheBundlesTest1Resource) {
    const fs::path folder = test::temporaryRoot() / "zq-midisequencer-bundle";
    fs::create_directories(folder / "Resources");
    {
        const Bytes bytes = fixtureFile();
        std::ofstream(folder / "Resources" / "test1.mid", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto withFile = MIDISequencer::make(*fnd::Bundle::atPath(folder.string()));
    ASSERT_TRUE(withFile->defaultMIDIFile.has_value());
    EXPECT_EQ(withFile->defaultMIDIFile->lastPathComponent(), "test1.mid");
    // Only the resource goes away; the bundle folder stays. The empty default below therefore
    // comes from the missing file alone.
    fs::remove(folder / "Resources" / "test1.mid");
    auto without = MIDISequencer::make(*fnd::Bundle::atPath(folder.string()));
    EXPECT_FALSE(without->defaultMIDIFile.has_value());
    fs::remove_all(folder);
}

}  // namespace zq
