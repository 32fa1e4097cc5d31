// The offline host: tempo map, scheduling of a MIDI file by sample time, and a whole render through
// the test plug-in found in the registry.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>
#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/audiotoolbox/AudioComponent.h"
#include "support/Programs.h"
#include "support/SmfBuilder.h"
#include "tools/render/CommandLine.h"
#include "tools/render/Renderer.h"

// Every call to sleep a set time made by a thread that counts them: a render whose end is polled (a sleep,
// then a look) instead of waited for shows as such calls on the thread that waits for it.
namespace {
thread_local bool tCountingSleeps = false;
std::atomic<int> gSleeps{0};
template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static const auto real = realFunction<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (tCountingSleeps) gSleeps.fetch_add(1);
    return real(request, remaining);
}
extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    static const auto real =
        realFunction<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    if (tCountingSleeps) gSleeps.fetch_add(1);
    return real(clock, flags, request, remaining);
}
extern "C" int usleep(useconds_t micros) {
    static const auto real = realFunction<int (*)(useconds_t)>("usleep");
    if (tCountingSleeps) gSleeps.fetch_add(1);
    return real(micros);
}

namespace zq::render {
namespace {

using test::Bytes;
using test::cat;

constexpr au::AudioComponentDescription kTestUnit{au::fourCC("aumu"), au::fourCC("rndr"), au::fourCC("ZqPl"), 0, 0};

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-render-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

Bytes tempo(std::uint32_t microsPerBeat) {
    return {0xFF, 0x51, 0x03, std::uint8_t(microsPerBeat >> 16), std::uint8_t(microsPerBeat >> 8), std::uint8_t(microsPerBeat)};
}

// Division 480. Tempo 120 until beat 2, then 60. Notes: key 127 at beat 1 to beat 2 on channel 0;
// key 64 at beat 3 for one beat on channel 1; a program change at beat 0.
Bytes tempoFile() {
    test::SmfBuilder smf;
    smf.header(1, 2, 480);
    smf.track(cat({{0x00}, tempo(500000), test::vlq(960), tempo(1000000)}));
    smf.track(cat({{0x00, 0xC0, 0x05},
                   test::vlq(480), {0x90, 0x7F, 0x64},
                   test::vlq(480), {0x80, 0x7F, 0x00},
                   test::vlq(480), {0x91, 0x40, 0x50},
                   test::vlq(480), {0x81, 0x40, 0x00}}));
    return smf.bytes();
}

std::string writeFile(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const auto path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

TEST(TempoMapTest, BeatsToSeconds) {
    TempoMap map;
    EXPECT_DOUBLE_EQ(map.secondsForBeats(4), 2.0);
    map.add(4, 60);
    map.add(6, 240);
    map.add(6, -3);  // ignored
    map.add(8, std::nan(""));
    EXPECT_DOUBLE_EQ(map.secondsForBeats(2), 1.0);
    EXPECT_DOUBLE_EQ(map.secondsForBeats(5), 3.0);
    EXPECT_DOUBLE_EQ(map.secondsForBeats(6), 4.0);
    EXPECT_DOUBLE_EQ(map.secondsForBeats(10), 5.0);
}

TEST(MidiScheduleTest, EventsAtTheirFramesWithTheTempoMap) {
    TempDir dir;
    auto events = scheduleFile(writeFile(dir, "t.mid", tempoFile()), 48000);
    ASSERT_TRUE(events.ok()) << events.error().description;
    struct Expected {
        std::int64_t frame;
        Bytes bytes;
    };
    const Expected expected[] = {
        {0, {0xC0, 0x05}},
        {24000, {0x90, 0x7F, 0x64}},
        {48000, {0x80, 0x7F, 0x00}},
        {96000, {0x91, 0x40, 0x50}},  // two beats at 120, one at 60
        {144000, {0x81, 0x40, 0x00}},
    };
    ASSERT_EQ(events->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ((*events)[i].frame, expected[i].frame) << i;
        EXPECT_EQ((*events)[i].bytes, expected[i].bytes) << i;
    }
    auto at441 = scheduleFile(dir.file("t.mid"), 44100);
    ASSERT_TRUE(at441.ok());
    EXPECT_EQ((*at441)[3].frame, 88200);
}

// Notes that start and end on one frame keep the file's order: a note-off on the tick of its note-on,
// and (at one microsecond per beat) every note, where a repeated key still ends before it starts again.
TEST(MidiScheduleTest, SameFrameEventsKeepTheFilesOrder) {
    TempDir dir;
    test::SmfBuilder smf;
    smf.header(1, 2, 480);
    smf.track(cat({{0x00}, tempo(1)}));
    smf.track(cat({{0x00, 0x90, 0x3C, 0x64}, {0x00, 0x80, 0x3C, 0x00},
                   test::vlq(480), {0x90, 0x40, 0x64},
                   test::vlq(480), {0x80, 0x40, 0x00}, {0x00, 0x90, 0x40, 0x50},
                   test::vlq(480), {0x80, 0x40, 0x00}}));
    auto events = scheduleFile(writeFile(dir, "short.mid", smf.bytes()), 48000);
    ASSERT_TRUE(events.ok()) << events.error().description;
    const Bytes expected[] = {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}, {0x90, 0x40, 0x64},
                              {0x80, 0x40, 0x00}, {0x90, 0x40, 0x50}, {0x80, 0x40, 0x00}};
    ASSERT_EQ(events->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ((*events)[i].frame, 0) << i;
        EXPECT_EQ((*events)[i].bytes, expected[i]) << i;
    }
}

TEST(MidiScheduleTest, BadFilesGiveAnError) {
    TempDir dir;
    EXPECT_FALSE(scheduleFile(dir.file("absent.mid"), 48000).ok());
    EXPECT_FALSE(scheduleFile(writeFile(dir, "junk.mid", {'M', 'T', 'h', 'x', 1, 2}), 48000).ok());
}

class RenderThroughPlugin : public ::testing::Test {
protected:
    RenderThroughPlugin() {
        token_ = au::AudioComponentRegistry::shared().registerLibraryComponent(kTestUnit, "ZqPl: Render", 1,
                                                                               ZQ_TEST_UNIT_PLUGIN, "ZQTestUnitFactoryCreate");
    }
    ~RenderThroughPlugin() override { au::AudioComponentRegistry::shared().unregisterComponent(token_); }

    std::vector<float> readLeft(const std::string& path, SF_INFO& info) {
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) return {};
        std::vector<float> interleaved(std::size_t(info.frames) * info.channels);
        sf_readf_float(f, interleaved.data(), info.frames);
        sf_close(f);
        std::vector<float> left(std::size_t(info.frames));
        for (std::size_t i = 0; i < left.size(); ++i) left[i] = interleaved[i * info.channels];
        return left;
    }

    au::AudioComponentToken token_;
    TempDir dir_;
};

TEST_F(RenderThroughPlugin, RendersTheFileAtItsSampleTimes) {
    RenderOptions options;
    options.description = kTestUnit;
    options.midiPath = writeFile(dir_, "t.mid", tempoFile());
    options.outputPath = dir_.file("out.wav");
    options.framesPerSlice = 100;  // slices that do not line up with the events
    options.tailSeconds = 0.5;
    std::uint64_t lastDone = 0, lastTotal = 0;
    auto summary = renderMidiFile(options, [&](std::uint64_t done, std::uint64_t total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    EXPECT_EQ(summary->frames, 144000u + 24000u);
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_FLOAT_EQ(summary->peak, 1.0f);
    EXPECT_EQ(summary->events, 5u);

    SF_INFO info{};
    auto left = readLeft(options.outputPath, info);
    ASSERT_EQ(info.frames, 168000);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(left[23999], 0.0f);
    EXPECT_EQ(left[24000], 1.0f);
    EXPECT_EQ(left[47999], 1.0f);
    EXPECT_EQ(left[48000], 0.0f);
    EXPECT_EQ(left[95999], 0.0f);
    EXPECT_FLOAT_EQ(left[96000], 64.0f / 127.0f);
    EXPECT_EQ(left[144000], 0.0f);
}

// A note keeps its length: one of no length is released as it starts, and one after a crowd that takes
// five seconds to hand over (120,000 controller changes at tick 0) plays late but whole, and so does
// what follows it. The test unit sounds key/127 while a note is held.
TEST_F(RenderThroughPlugin, NotesKeepTheirLengths) {
    Bytes crowd{0x00, 0xB0, 0x07, 0x64};
    for (int i = 1; i < 120000; ++i) crowd.insert(crowd.end(), {0x00, 0x07, 0x64});
    crowd = cat({crowd, {0x00, 0x90, 0x40, 0x64}, test::vlq(960), {0x80, 0x40, 0x00}, test::vlq(480), {0x90, 0x7F, 0x64},
                 test::vlq(480), {0x80, 0x7F, 0x00}});
    struct Row {
        const char* what;
        Bytes track;
        std::int64_t onset;   // first sounding frame (-1: none)
        std::int64_t length;  // frames at the first note's level
        std::int64_t waited;  // frames the piece waited for its crowd
    } rows[] = {
        {"a note of no length at 1 s", cat({test::vlq(960), {0x90, 0x40, 0x64}, {0x00, 0x80, 0x40, 0x00}}), -1, 0, 0},
        // The 120,001 messages at tick 0 take 469 slices of 512 frames; the note-on comes in the last.
        {"a note after a crowd", crowd, 468 * 512, 48000, 468 * 512},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RenderOptions options;
        options.description = kTestUnit;
        options.midiPath = writeFile(dir_, "notes.mid", test::SmfBuilder().header(0, 1, 480).track(row.track).bytes());
        options.outputPath = dir_.file("out.wav");
        options.outputNamed = true;
        options.tailSeconds = 0.5;
        auto summary = renderMidiFile(options);
        ASSERT_TRUE(summary.ok()) << summary.error().description;
        EXPECT_EQ(summary->untaken.lost, 0u);
        EXPECT_EQ(summary->crowd.waitedFrames, row.waited);
        SF_INFO info{};
        const auto left = readLeft(options.outputPath, info);
        const auto onset = std::find_if(left.begin(), left.end(), [](float v) { return v > 0; });
        EXPECT_EQ(onset == left.end() ? -1 : onset - left.begin(), row.onset);
        const auto length = std::find_if(onset, left.end(), [](float v) { return v != 64.0f / 127.0f; }) - onset;
        EXPECT_EQ(length, row.length);
        // What follows the crowd keeps its distance from it, and the file ends a tail after it.
        if (row.waited > 0) {
            EXPECT_EQ(left[std::size_t(row.onset + 72000)], 1.0f);
            EXPECT_EQ(info.frames, row.onset + 96000 + 24000);
        }
    }
}

TEST_F(RenderThroughPlugin, RateFollowsTheOption) {
    RenderOptions options;
    options.description = kTestUnit;
    options.midiPath = writeFile(dir_, "t.mid", tempoFile());
    options.outputPath = dir_.file("out.aiff");
    options.sampleRate = 44100;
    options.tailSeconds = 0;
    auto summary = renderMidiFile(options);
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    SF_INFO info{};
    auto left = readLeft(options.outputPath, info);
    EXPECT_EQ(info.samplerate, 44100);
    ASSERT_EQ(info.frames, 132300);
    EXPECT_EQ(left[22049], 0.0f);
    EXPECT_EQ(left[22050], 1.0f);
}

// The render's end is waited for, not polled: the thread that waits for it never sleeps a set time to
// look again, so a render of a few milliseconds returns as soon as its file is closed. Judged by what
// the waiting thread does, not by how long it took: a busy machine makes any render slow.
TEST_F(RenderThroughPlugin, AShortRenderReturnsWhenItsFileIsClosed) {
    RenderOptions options;
    options.description = kTestUnit;
    options.midiPath = writeFile(dir_, "t.mid", tempoFile());
    options.outputPath = dir_.file("short.wav");
    options.tailSeconds = 0;
    std::uint64_t ticks = 0;
    gSleeps = 0;
    tCountingSleeps = true;
    auto summary = renderMidiFile(options, [&](std::uint64_t, std::uint64_t) { ++ticks; });
    tCountingSleeps = false;
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    EXPECT_EQ(gSleeps.load(), 0) << "the render's end was polled";
    EXPECT_GE(ticks, 1u) << "the progress was not told at the end";
    // The counting itself: a sleep on this thread is seen.
    gSleeps = 0;
    tCountingSleeps = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tCountingSleeps = false;
    EXPECT_EQ(gSleeps.load(), 1);
}

TEST_F(RenderThroughPlugin, ErrorsAreReported) {
    RenderOptions options;
    options.description = kTestUnit;
    options.midiPath = writeFile(dir_, "t.mid", tempoFile());
    options.outputPath = dir_.file("out.wav");

    struct Case {
        const char* what;
        std::function<void(RenderOptions&)> change;
    };
    const Case cases[] = {
        {"missing MIDI file", [&](RenderOptions& o) { o.midiPath = dir_.file("none.mid"); }},
        {"unknown component", [](RenderOptions& o) { o.description.componentSubType = au::fourCC("nope"); }},
        {"factory refuses", [](RenderOptions& o) { o.description.componentSubType = au::fourCC("fail"); }},
        {"bad output type", [&](RenderOptions& o) { o.outputPath = dir_.file("out.txt"); }},
        {"bad rate", [](RenderOptions& o) { o.sampleRate = 0; }},
        {"bad slice", [](RenderOptions& o) { o.framesPerSlice = 5000; }},
    };
    const auto failToken = au::AudioComponentRegistry::shared().registerLibraryComponent(
        {au::fourCC("aumu"), au::fourCC("fail"), au::fourCC("ZqPl"), 0, 0}, "ZqPl: Fail", 1, ZQ_TEST_UNIT_PLUGIN,
        "ZQTestUnitFactoryCreate");
    for (const auto& c : cases) {
        RenderOptions o = options;
        c.change(o);
        auto summary = renderMidiFile(o);
        EXPECT_FALSE(summary.ok()) << c.what;
        if (!summary.ok()) {
            EXPECT_FALSE(summary.error().description.empty()) << c.what;
        }
    }
    au::AudioComponentRegistry::shared().unregisterComponent(failToken);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.txt")));
}

TEST(MidiScheduleTest, UnreadableFilesSayWhy) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    } cases[] = {
        {"missing", dir.file("absent.mid"), std::strerror(ENOENT)},
        {"a folder", dir.file(""), std::strerror(EISDIR)},
        {"no header", writeFile(dir, "junk.mid", {'M', 'T', 'h', 'x', 1, 2}), "no header chunk"},
        {"division 0", writeFile(dir, "d0.mid", test::SmfBuilder().header(1, 1, 0).track({}).bytes()), "division 0"},
    };
    for (const Case& c : cases) {
        auto events = scheduleFile(c.path, 48000);
        ASSERT_FALSE(events.ok()) << c.what;
        EXPECT_EQ(events.error().description, "could not read the MIDI file \"" + c.path + "\": " + c.reason) << c.what;
    }
}

// A note at 0, a system-exclusive message of `bytes` bytes at beat 1 (0.5 s), `notesAfter` notes more at
// the same tick, the piece ending at 3 s.
Bytes sysexPiece(std::size_t bytes, int notesAfter) {
    Bytes track = cat({{0x00, 0x90, 60, 100}, test::vlq(480), {0xF0}, test::vlq(std::uint32_t(bytes - 1))});
    track.insert(track.end(), bytes - 2, 0x10);
    track.push_back(0xF7);
    for (int n = 0; n < notesAfter; ++n) track = cat({track, {0x00, 0x90, std::uint8_t(n % 128), 1}});
    return test::SmfBuilder().header(0, 1, 480).track(cat({track, test::vlq(2400), {0x80, 60, 0}})).bytes();
}

// The test plug-in's counting unit and the one whose queue something else fills, registered meanwhile.
class CountingUnits {
public:
    CountingUnits() {
        for (const au::FourCharCode subtype : {au::fourCC("cnts"), au::fourCC("full")})
            tokens_.push_back(au::AudioComponentRegistry::shared().registerLibraryComponent(
                {au::fourCC("aumu"), subtype, au::fourCC("ZqPl"), 0, 0}, "ZqPl: " + std::to_string(subtype), 1,
                ZQ_TEST_UNIT_PLUGIN, "ZQTestUnitFactoryCreate"));
    }
    ~CountingUnits() {
        for (const auto& token : tokens_) au::AudioComponentRegistry::shared().unregisterComponent(token);
    }

private:
    std::vector<au::AudioComponentToken> tokens_;
};

// zq_render as a user runs it: its exit status and what it writes to standard output and error.
class CommandLineTest : public RenderThroughPlugin {
protected:
    CommandLineTest() {
        muteToken_ = au::AudioComponentRegistry::shared().registerLibraryComponent(
            {au::fourCC("aumu"), au::fourCC("mute"), au::fourCC("ZqPl"), 0, 0}, "ZqPl: Mute", 1, ZQ_TEST_UNIT_PLUGIN,
            "ZQTestUnitFactoryCreate");
    }
    ~CommandLineTest() override { au::AudioComponentRegistry::shared().unregisterComponent(muteToken_); }

    struct Run {
        int status;
        std::string out, err;
    };
    Run run(std::vector<std::string> args) {
        Run r{};
        r.status = runCommandLine(args, [&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; });
        return r;
    }
    std::vector<std::string> unit(const char* subtype) { return {"--subtype", subtype, "--manufacturer", "ZqPl"}; }
    static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    au::AudioComponentToken muteToken_;
};

TEST_F(CommandLineTest, UnitErrorsReachStandardErrorAndSilenceFromNotesFails) {
    const std::string midi = writeFile(dir_, "t.mid", tempoFile());
    const std::string wav = dir_.file("out.wav");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        bool progress, ordinaryLine, errorLine, silenceLine;
    } cases[] = {
        {"sounding unit", join(unit("rndr"), {"--tail", "0", "-o", wav, midi}), 0, true, false, false, false},
        {"no instrument", join(unit("mute"), {"--tail", "0", "-o", wav, midi}), 1, true, false, true, true},
        {"no instrument, quiet", join(unit("mute"), {"-q", "--tail", "0", "-o", wav, midi}), 1, false, false, true, true},
        {"no instrument, verbose", join(unit("mute"), {"-v", "--tail", "0", "-o", wav, midi}), 1, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Run r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.find("Rendering ") != std::string::npos, c.progress) << r.out;
        EXPECT_NE(r.out.find(wav + ": 3.000 s"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("TestUnit: loading the sounds\n") != std::string::npos, c.ordinaryLine) << r.err;
        EXPECT_EQ(r.err.find("TestUnit: ERROR: the sounds could not be loaded.\n") != std::string::npos, c.errorLine)
            << r.err;
        EXPECT_EQ(r.err.find("zq_render: the unit rendered only silence for 2 notes: no instrument was loaded (see the "
                             "errors above)") != std::string::npos,
                  c.silenceLine)
            << r.err;
    }
}

TEST_F(CommandLineTest, BadArgumentsAreRefusedBeforeAnyUnitIsLoaded) {
    const std::string midi = writeFile(dir_, "t.mid", tempoFile());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"fractional slice", join(unit("rndr"), {"--frames", "1.5", midi}), 2, "zq_render: bad value for --frames: \"1.5\""},
        {"slice of 0", join(unit("rndr"), {"--frames", "0", midi}), 2,
         "zq_render: bad value for --frames: \"0\": a whole number from 1 to 4096"},
        // Every bad option value has one status, 2, and says what it may be.
        {"negative tail", join(unit("rndr"), {"--tail", "-1", midi}), 2, "zq_render: bad value for --tail: \"-1\": 0 to 600 seconds"},
        {"rate past 32 bits", join(unit("rndr"), {"--rate", "4294967296", midi}), 2,
         "zq_render: bad value for --rate: \"4294967296\": the rate is 8000 to 384000 Hz"},
        {"negative rate", join(unit("rndr"), {"--rate", "-1", midi}), 2,
         "zq_render: bad value for --rate: \"-1\": the rate is 8000 to 384000 Hz"},
        {"rate too low", join(unit("rndr"), {"--rate", "10", midi}), 2,
         "zq_render: bad value for --rate: \"10\": the rate is 8000 to 384000 Hz"},
        // After "--" a name beginning with "-" is the MIDI file (here one that is not there).
        {"a file named -dash.mid after --", join(unit("rndr"), {"-o", dir_.file("o.wav"), "--", "-dash.mid"}), 1,
         "zq_render: could not read the MIDI file \"-dash.mid\": " + std::string(std::strerror(ENOENT))},
        {"an option after --", join(unit("rndr"), {"--", midi, "-q"}), 2,
         "zq_render: one MIDI file at a time: \"" + midi + "\" and \"-q\" were given"},
        {"rate that is no number", join(unit("rndr"), {"--rate", "fast", midi}), 2, "zq_render: bad value for --rate"},
        {"option without its value", join(unit("rndr"), {midi, "--tail"}), 2, "zq_render: --tail needs a value"},
        {"no MIDI file", unit("rndr"), 2, "zq_render: no MIDI file given"},
        // The unit named here does not exist: the output is refused first, so that is what is said.
        {"output folder missing", join(unit("none"), {"-o", dir_.file("no/out.wav"), midi}), 1,
         "zq_render: cannot write \"" + dir_.file("no/out.wav") + "\": its folder \"" + dir_.file("no") +
             "\" does not exist"},
        {"two MIDI files", join(unit("rndr"), {midi, dir_.file("b.mid")}), 2,
         "zq_render: one MIDI file at a time: \"" + midi + "\" and \"" + dir_.file("b.mid") + "\" were given"},
        {"a rate with a fraction", join(unit("rndr"), {"--rate", "44100.5", midi}), 2,
         "zq_render: bad value for --rate: \"44100.5\": the rate is a whole number of Hz"},
        {"output type unknown", join(unit("none"), {"-o", dir_.file("out.mp3"), midi}), 1,
         "zq_render: cannot write \"" + dir_.file("out.mp3") + "\": the output must be a .wav or .aif/.aiff file"},
        {"output is a folder", join(unit("none"), {"-o", dir_.file("") + ".wav/", midi}), 1, "zq_render: cannot write"},
        {"MIDI file missing", join(unit("rndr"), {"-o", dir_.file("o.wav"), dir_.file("none.mid")}), 1,
         "zq_render: could not read the MIDI file \"" + dir_.file("none.mid") + "\": " + std::strerror(ENOENT)},
    };
    std::filesystem::create_directory(dir_.file("") + ".wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Run r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("no component matches"), std::string::npos) << r.err;
    }
}

// The output is made beside its target and then takes its place: a target the user may write in a folder
// the user may not is refused with the folder as the cause, before anything renders, and stays as it was.
// The user without the folder's permission is "nobody" when the test runs as root.
TEST_F(CommandLineTest, AWritableFileInAFolderThatIsNotIsRefusedWithTheFolderAndKept) {
    const std::string midi = writeFile(dir_, "t.mid", tempoFile());
    const std::string folder = dir_.file("locked");
    std::filesystem::create_directory(folder);
    const std::string wav = folder + "/x.wav";
    std::ofstream(wav) << "earlier";
    const bool root = geteuid() == 0;
    // The log's own folder is one the user running zq_render may write in, so only the output is refused.
    // (in /tmp itself: the log's walk down refuses a folder of another user on the way).
    char stateTemplate[] = "/tmp/zq-render-state-XXXXXX";
    ASSERT_NE(mkdtemp(stateTemplate), nullptr);
    const std::string state = stateTemplate;
    struct RemoveState {
        std::string path;
        ~RemoveState() { std::filesystem::remove_all(path); }
    } removeState{state};
    if (root) {
        if (chown(wav.c_str(), 65534, 65534) != 0 || chown(state.c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "cannot give the files to nobody";
        ::chmod(dir_.file("").c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
    } else {
        ::chmod(folder.c_str(), 0555);
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(3);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        std::string said;
        const int status = runCommandLine(join(unit("rndr"), {"-q", "-o", wav, midi}), [](std::string_view) {},
                                          [&](std::string_view t) { said += t; });
        said = std::to_string(status) + "\n" + said;
        (void)!write(pipeFds[1], said.data(), said.size());
        _exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    ::chmod(folder.c_str(), 0755);
    const std::string expected = "1\nzq_render: cannot write \"" + wav + "\": its folder \"" + folder +
                                 "\" does not let this user make files in it (Permission denied); the new file is made "
                                 "there and then takes the old one's place\n";
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
    std::ifstream in(wav);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// What is at the output decides how it is written, one rule with the host's: a link's file is replaced
// beside itself and keeps its mode, /dev/null and /dev/full are written into, a FIFO is refused and left a
// FIFO; a name of 255 bytes is written; the name made up when none is given never replaces a file.
TEST_F(CommandLineTest, OutputsThatAreNotRegularFilesAreWrittenThroughOrRefused) {
    namespace fs = std::filesystem;
    const std::string midi = writeFile(dir_, "t.mid", tempoFile());
    const std::string out = dir_.file("out.wav"), real = dir_.file("real.wav");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> output;  // the -o option (none: the name made up)
        int status;
        std::string said;  // in what zq_render says
        std::function<void()> after;
    } cases[] = {
        {"a FIFO", [&] { ::mkfifo(out.c_str(), 0600); }, {"-o", out}, 1,
         "zq_render: cannot write \"" + out + "\": it is a FIFO (a named pipe)",
         [&] { EXPECT_EQ(fs::symlink_status(out).type(), fs::file_type::fifo); }},
        {"a link to /dev/full", [&] { fs::create_symlink("/dev/full", out); }, {"-o", out}, 1, std::strerror(ENOSPC),
         [&] { EXPECT_EQ(fs::read_symlink(out), "/dev/full"); }},
        {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", out); }, {"-o", out}, 0, out + ": 3.000 s",
         [&] { EXPECT_EQ(fs::read_symlink(out), "/dev/null"); }},
        {"a link to a file",
         [&] {
             std::ofstream(real) << "earlier";
             ::chmod(real.c_str(), 0640);
             fs::create_symlink("real.wav", out);
         },
         {"-o", out}, 0, out + ": 3.000 s",
         [&] {
             EXPECT_EQ(fs::read_symlink(out), "real.wav");
             EXPECT_GT(fs::file_size(real), 100000u);
             EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
         }},
        {"a name of 255 bytes", [] {}, {"-o", dir_.file(std::string(251, 'n') + ".wav")}, 0, ": 3.000 s",
         [&] { EXPECT_GT(fs::file_size(dir_.file(std::string(251, 'n') + ".wav")), 100000u); }},
        {"the name made up, taken", [&] { std::ofstream(dir_.file("zq-render.wav")) << "earlier"; }, {}, 0,
         "\"zq-render.wav\" is there already: wrote \"zq-render-2.wav\" instead",
         [&] {
             std::ifstream in(dir_.file("zq-render.wav"));
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "earlier");
             EXPECT_GT(fs::file_size(dir_.file("zq-render-2.wav")), 100000u);
         }},
    };
    const fs::path here = fs::current_path();
    fs::current_path(dir_.file(""));  // the made-up name is in the current folder
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        c.make();
        const Run r = run(join(join(unit("rndr"), c.output), {"-q", "--tail", "0", midi}));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        c.after();
        for (const auto& e : fs::directory_iterator(dir_.file("")))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    fs::current_path(here);
}

// One rule for what the unit does not take: a system-exclusive message longer than it takes is said, and
// the render (complete without it) succeeds; messages lost because its queue was full fail the render,
// say where the first was, and leave no file.
TEST_F(CommandLineTest, WhatTheUnitDoesNotTakeIsSaidAndOnlyALossFails) {
    CountingUnits units;
    struct Case {
        const char* what;
        const char* subtype;
        Bytes midi;
        int status;
        std::string said;
    } cases[] = {
        {"a message of 64 KiB", "rndr", sysexPiece(65537, 0), 0,
         "1 system-exclusive message was not handed to the unit, which takes messages of up to 57312 bytes: the one "
         "at 0.500 s has 65537 bytes; the instrument does nothing with system-exclusive messages, so the sound is "
         "complete"},
        // Something else fills the unit's queue at every slice: from the message at 0.5 s (in the slice from
        // 0.491 s) on, all four within the piece are lost.
        {"a queue something else fills", "full", sysexPiece(100, 3), 1,
         "zq_render: 4 MIDI messages were lost: the unit could not take them (the first at 0.491 s), so \"" +
             dir_.file("out.wav") + "\" was not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir_.file("out.wav"));
        const Run r = run(join(unit(c.subtype), {"-q", "--tail", "0", "-o", dir_.file("out.wav"), writeFile(dir_, "s.mid", c.midi)}));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        // Written and said so, or neither.
        EXPECT_EQ(r.out.find(dir_.file("out.wav") + ": 3.000 s") != std::string::npos, c.status == 0) << r.out;
        EXPECT_EQ(std::filesystem::exists(dir_.file("out.wav")), c.status == 0);
    }
}

// A system-exclusive message of 50,000 bytes takes most of the unit's queue: the notes at its time go in
// the next slice, all of them, and the piece waits for them. The counting unit sounds a thousandth for
// every note-on it has taken, so its level says how many arrived and from which frame.
TEST_F(CommandLineTest, NotesBehindALongMessageWaitForTheNextSliceAndNoneIsLost) {
    CountingUnits units;
    for (const int notes : {100, 130, 200, 255}) {
        SCOPED_TRACE(notes);
        const Run r = run(join(unit("cnts"), {"-q", "--tail", "0", "-o", dir_.file("out.wav"),
                                              writeFile(dir_, "s.mid", sysexPiece(50000, notes))}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("lost"), std::string::npos) << r.out << r.err;
        // Due at frame 24,000, in the slice the message took (from 23,552): handed over at 24,064.
        EXPECT_NE(r.out.find(fmt::format("{} MIDI messages of crowded moments were handed to the unit in later slices "
                                         "(up to 1.3 ms late); the piece plays 1.3 ms later from there on; the first "
                                         "was due at 0.500 s",
                                         notes)),
                  std::string::npos)
            << r.out;
        SF_INFO info{};
        const auto left = readLeft(dir_.file("out.wav"), info);
        ASSERT_EQ(info.frames, 144000 + 64);
        EXPECT_EQ(left[24063], 1 / 1000.0f);
        EXPECT_EQ(left[24064], float(notes + 1) / 1000.0f);
        EXPECT_EQ(left.back(), float(notes + 1) / 1000.0f);
    }
}

// The three hours are a limit on the piece, up to its last message, whatever tail is asked for after it;
// a piece over it is refused with its length.
TEST(RenderFramesTest, TheLimitIsOnThePieceAndSaysItsLength) {
    struct Case {
        double seconds;  // the last message's time
        double tail;
        double rendered;  // -1: refused
    } cases[] = {
        {3 * 3600.0, 600, 3 * 3600.0 + 600},
        {2 * 3600.0 + 51 * 60, 600, 2 * 3600.0 + 61 * 60},
        {3 * 3600.0 + 1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        RenderOptions options;
        options.midiPath = "p.mid";
        options.tailSeconds = c.tail;
        std::vector<ScheduledEvent> events(2);
        events[0].bytes = MidiBytes{0x90, 60, 100};
        events[1].frame = std::int64_t(c.seconds * options.sampleRate);
        events[1].bytes = MidiBytes{0x80, 60, 0};
        const auto frames = renderFrames(events, av::PieceMeasure{1, c.seconds}, options);
        if (c.rendered > 0) {
            ASSERT_TRUE(frames.ok()) << frames.error().description;
            EXPECT_EQ(*frames, std::uint64_t(c.rendered * options.sampleRate));
        } else {
            ASSERT_FALSE(frames.ok());
            EXPECT_EQ(frames.error().description,
                      "cannot render \"p.mid\": the piece's last MIDI message is at 3 h 00 min 01 s, past the three "
                      "hours rendered at most");
        }
    }
}

TEST(ParseCodeTest, FourCharactersOnly) {
    EXPECT_EQ(*parseCode("zqnt"), au::fourCC("zqnt"));
    EXPECT_FALSE(parseCode("abc").ok());
    EXPECT_FALSE(parseCode("abcde").ok());
}

// The installed renderer with the real instrument, in `dir` as its home: its exit status, what it said.
int renderStaged(const TempDir& dir, std::vector<std::string> args, std::string& said) {
    args.insert(args.begin(), ZQ_STAGED_RENDER);
    return test::runProgram(args, &said,
                            {"HOME=" + dir.file(""), "XDG_DATA_HOME=" + dir.file("data"),
                             std::string("ZQ_COMPONENT_PATH=") + ZQ_STAGED_COMPONENTS},
                            true);
}

// The renderer as installed, with the real instrument: a plain quiet render says only its summary.
// (The instrument's view controller warns that its view is not loaded; a renderer never shows one.)
TEST(StagedRenderer, RendersTheInstrumentWithoutAWordOnStandardError) {
    TempDir dir;
    const std::string midi = writeFile(dir, "t.mid", tempoFile());
    std::string said;
    const int status = renderStaged(dir, {"-q", "--tail", "0", "-o", dir.file("out.wav"), midi}, said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.rfind(dir.file("out.wav") + ": 3.000 s", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A crowded moment: 1,100 controller changes at one tick, then a note at the same tick. At most 256
// messages go into one slice; the rest follow in the next slices, and the note sounds.
TEST(StagedRenderer, ACrowdedMomentLosesNoNote) {
    TempDir dir;
    Bytes track{0x00, 0xB0, 0x07, 0x64};
    for (int i = 1; i < 1100; ++i) track.insert(track.end(), {0x00, 0x07, 0x64});
    track.insert(track.end(), {0x00, 0x90, 0x3C, 0x64});
    const Bytes end = cat({test::vlq(480), {0x80, 0x3C, 0x00}});
    track.insert(track.end(), end.begin(), end.end());
    const std::string midi = writeFile(dir, "crowded.mid", test::SmfBuilder().header(0, 1, 480).track(track).bytes());
    std::string said;
    const int status = renderStaged(dir, {"-q", "--tail", "0.5", "-o", dir.file("out.wav"), midi}, said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("1102 MIDI messages"), std::string::npos) << said;
    // 1,101 messages at frame 0: 256 in the first slice, 845 in the four after it (512 frames each).
    EXPECT_NE(said.find("845 MIDI messages of crowded moments were handed to the unit in later slices (up to 42.7 ms "
                        "late)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("lost"), std::string::npos) << said;
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
}

// A crowded end without a tail: the render goes on until the last message has been handed over.
TEST(StagedRenderer, ACrowdedEndIsRenderedUntilItsLastMessage) {
    TempDir dir;
    Bytes track{0x00, 0x90, 0x3C, 0x64};
    const Bytes later = cat({test::vlq(480), {0xB0, 0x07, 0x64}});
    track.insert(track.end(), later.begin(), later.end());
    for (int i = 1; i < 1100; ++i) track.insert(track.end(), {0x00, 0x07, 0x64});
    track.insert(track.end(), {0x00, 0x80, 0x3C, 0x00});
    const std::string midi = writeFile(dir, "crowded-end.mid", test::SmfBuilder().header(0, 1, 480).track(track).bytes());
    std::string said;
    const int status = renderStaged(dir, {"-q", "--tail", "0", "-o", dir.file("out.wav"), midi}, said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find("lost"), std::string::npos) << said;
    // 1,101 messages at 0.5 s (frame 24,000, in the slice from 23,552) take that slice and four more.
    EXPECT_NE(said.find("845 MIDI messages of crowded moments"), std::string::npos) << said;
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, 23552 + 5 * 512);
}

}  // namespace
}  // namespace zq::render
