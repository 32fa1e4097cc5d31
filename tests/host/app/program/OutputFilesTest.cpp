// The files the programs write: the host without a window and zq_render on a full disk, killed
// halfway, with a file already at the path, with an empty piece and with a piece too long to render.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "host/app/HeadlessRender.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "support/Programs.h"
#include "support/Sanitizers.h"
#include "support/SmfBuilder.h"
#include "support/TemporaryFolders.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::cat;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes tempo(std::uint32_t microsPerBeat) {
    return {0xFF, 0x51, 0x03, std::uint8_t(microsPerBeat >> 16), std::uint8_t(microsPerBeat >> 8), std::uint8_t(microsPerBeat)};
}

// Notes of `beats` beats at 120 per minute, one a beat.
Bytes piece(int beats) {
    Bytes events;
    for (int b = 0; b < beats; ++b) events = cat({events, {0x00, 0x90, 60, 90}, test::vlq(96), {0x80, 60, 0}});
    return test::SmfBuilder().header(0, 1, 96).track(events).bytes();
}

// Temporary files the writers leave beside their target.
std::vector<std::string> partialFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

class OutputFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::temporaryRoot() / ("out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // In the sanitizer build the program's leak check leaves out fontconfig's caches, as the tests' own does.
        std::ofstream(dir_ / "leaks.supp") << "leak:libfontconfig.so\n";
        writeBytes(dir_ / "short.mid", piece(4));
        writeBytes(dir_ / "two-minutes.mid", piece(240));
        // Controllers only: a piece of some length without a single note.
        writeBytes(dir_ / "empty.mid",
                   test::SmfBuilder().header(0, 1, 96).track({0x00, 0xB0, 7, 100, 0x83, 0x00, 0xB0, 10, 64}).bytes());
        // One beat of 16.7 s: a note at beat 700 comes after more than three hours.
        writeBytes(dir_ / "long.mid", test::SmfBuilder()
                                          .header(0, 1, 1)
                                          .track(cat({{0x00}, tempo(0xFFFFFF), {0x00, 0x90, 60, 90}, test::vlq(700),
                                                      {0x80, 60, 0}}))
                                          .bytes());
    }
    std::vector<std::string> environment() const {
        return {std::string("ZQ_COMPONENT_PATH=") + ZQ_STAGED_COMPONENTS, "ZQ_DOCUMENTS_ROOT=" + (dir_ / "documents").string(),
                "ZQ_AUDIO_DRIVER=null", "DISPLAY=", "WAYLAND_DISPLAY=", "ZQ_VERBOSE=",
                "LSAN_OPTIONS=suppressions=" + (dir_ / "leaks.supp").string()};
    }
    // Runs a shell command line in the test's folder (its standard output and error in `said`).
    int shell(const std::string& script, std::string& said) const {
        return test::runProgram({"sh", "-c", "cd \"$0\" && " + script, dir_.string()}, &said, environment(), true);
    }
    // The same as on a fresh machine: no display, no audio driver chosen (whatever ctest or the test's
    // own environment set), and as the JACK server the one named `server` (none runs by that name unless
    // the test started it).
    int freshShell(const std::string& script, std::string& said, const std::string& server) const {
        return test::runProgram({"env", "-u", "ZQ_AUDIO_DRIVER", "-u", "ZQ_MIDI_DRIVER", "-u", "DISPLAY", "-u",
                                 "WAYLAND_DISPLAY", "-u", "ZQ_UI_BACKEND", "JACK_DEFAULT_SERVER=" + server, "sh", "-c",
                                 "cd \"$0\" && " + script, dir_.string()},
                                &said, environment(), true);
    }
    // A server name nobody runs.
    static std::string noServer() { return fmt::format("zq-none-{}", getpid()); }
    fs::path dir_;
};

constexpr const char* kHost = ZQ_HOST_PROGRAM;
constexpr const char* kRender = ZQ_STAGED_RENDER;

TEST_F(OutputFilesTest, PiecesThatCannotBeRenderedAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::string command;
        std::string reason;
    } cases[] = {
        // One limit, on the piece itself, said with its length: a tail asked for does not count.
        {"host, longer than three hours", fmt::format("{} --render out.wav long.mid", kHost),
         "cannot render \"long.mid\": the piece's last MIDI message is at 3 h 15 min 44 s, past the three hours "
         "rendered at most"},
        {"zq_render, longer than three hours", fmt::format("{} --tail 0 -o out.wav long.mid", kRender),
         "cannot render \"long.mid\": the piece's last MIDI message is at 3 h 15 min 44 s, past the three hours "
         "rendered at most"},
        {"host, two pieces for one named file", fmt::format("{} --render out.wav short.mid empty.mid", kHost),
         "names one file, but 2 pieces were given"},
        {"zq_render, AIFF over 2 GiB", fmt::format("{} --rate 384000 --tail 600 -o out.aiff two-minutes.mid", kRender),
         "do not fit an AIFF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_NE(shell(c.command, said), 0) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
        EXPECT_FALSE(fs::exists(dir_ / "out.aiff"));
        EXPECT_TRUE(partialFiles(dir_).empty());
    }
}

// A full disk: a 256 KiB file system of its own, mounted in a mount namespace of the test's own.
TEST_F(OutputFilesTest, AFullDiskIsSaidWithItsReasonAndTheEarlierFileStays) {
    std::string probe;
    if (test::runProgram({"unshare", "-r", "-m", "sh", "-c", "mount -t tmpfs -o size=256k tmpfs \"$0\"", dir_.string()},
                         &probe, {}, true) != 0)
        GTEST_SKIP() << "no small file system can be mounted here: " << probe;
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"host", fmt::format("{} --render disk/out.wav short.mid", kHost)},
        {"zq_render", fmt::format("{} -q --tail 5 -o disk/out.wav short.mid", kRender)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        // Inside the namespace: the small disk, an earlier file on it, the program, and then what is left.
        const std::string script =
            "mkdir -p disk && mount -t tmpfs -o size=256k tmpfs disk && echo earlier > disk/out.wav && " + c.command +
            "; echo \"status $?\"; ls -a disk | tr '\\n' ' '; echo; cat disk/out.wav";
        ASSERT_EQ(test::runProgram({"unshare", "-r", "-m", "sh", "-c", "cd \"$0\" && " + script, dir_.string()}, &said,
                                   environment(), true),
                  0)
            << said;
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
        EXPECT_EQ(said.find("status 0\n"), std::string::npos) << said;
        EXPECT_NE(said.find("\n. .. out.wav \nearlier\n"), std::string::npos) << "a partial file or another text:\n" << said;
    }
}

TEST_F(OutputFilesTest, ARenderStoppedHalfwayLeavesTheEarlierFile) {
    // Long enough to be stopped while it writes.
    writeBytes(dir_ / "piece.mid", piece(600));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int signal;
        bool partialLeft;  // a killed program cannot remove its temporary file
    } cases[] = {
        {"host, killed", {kHost, "--render", (dir_ / "out.wav").string(), (dir_ / "piece.mid").string()}, SIGKILL, true},
        {"zq_render, interrupted", {kRender, "-q", "-o", (dir_ / "out.wav").string(), (dir_ / "piece.mid").string()}, SIGINT,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : partialFiles(dir_)) fs::remove(p);
        std::ofstream(dir_ / "out.wav") << "earlier";
        const pid_t pid = test::startProgram(c.args, environment(), (dir_ / "said.txt").string());
        ASSERT_GT(pid, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < end) {
            for (const auto& p : partialFiles(dir_)) writing = writing || fs::file_size(p) > 100000;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, c.signal);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(writing) << read(dir_ / "said.txt");
        EXPECT_TRUE(WIFSIGNALED(status)) << read(dir_ / "said.txt");
        EXPECT_EQ(read(dir_ / "out.wav"), "earlier");
        EXPECT_EQ(partialFiles(dir_).empty(), !c.partialLeft);
    }
}

// Without a display the host renders the files given, each into a file of its name, and puts none
// in place of a file that is there.
TEST_F(OutputFilesTest, WithoutADisplayTheFilesGivenAreRenderedBesideTheFilesThere) {
    std::ofstream(dir_ / "short.wav") << "earlier";
    std::string said;
    ASSERT_EQ(shell(fmt::format("{} short.mid", kHost), said), 0) << said;
    EXPECT_EQ(read(dir_ / "short.wav"), "earlier");
    EXPECT_NE(said.find("\"short.wav\" is there already: writing \"short-2.wav\" instead"), std::string::npos) << said;
    EXPECT_NE(said.find("short-2.wav: 6.000 s through the host"), std::string::npos) << said;
    // No picture of the main screen unasked.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".png") << e.path();
    EXPECT_TRUE(partialFiles(dir_).empty());

    // Two pieces of one name in a folder without their files: the second is named after the first's file.
    fs::create_directories(dir_ / "twice" / "other");
    fs::copy_file(dir_ / "short.mid", dir_ / "twice" / "other" / "short.mid");
    said.clear();
    ASSERT_EQ(shell(fmt::format("cd twice && {} ../short.mid other/short.mid", kHost), said), 0) << said;
    EXPECT_NE(said.find("\"short.wav\" is written for an earlier piece of the same name: writing \"short-2.wav\" instead"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("there already"), std::string::npos) << said;
    EXPECT_TRUE(fs::exists(dir_ / "twice" / "short.wav"));
    EXPECT_TRUE(fs::exists(dir_ / "twice" / "short-2.wav"));

    // A file named by the user is replaced, and the line says so.
    ASSERT_EQ(shell(fmt::format("{} --render short.wav short.mid", kHost), said), 0) << said;
    EXPECT_NE(said.find("short.wav: 6.000 s through the host"), std::string::npos) << said;
    EXPECT_NE(said.find("in place of the earlier file"), std::string::npos) << said;
    EXPECT_GT(fs::file_size(dir_ / "short.wav"), 100000u);
}

// 120,000 controller changes at 0.5 s, then a note: at 256 messages a slice they take about five seconds,
// longer than the piece and its tail. The render goes on until the note has been played, and a tail after it.
TEST_F(OutputFilesTest, ACrowdedEndIsPlayedWholeThroughTheHost) {
    Bytes track = cat({{0x00, 0x90, 48, 100}, test::vlq(480), {0xB0, 7, 100}});
    for (int i = 1; i < 120000; ++i) track.insert(track.end(), {0x00, 7, std::uint8_t(100 - i % 2)});
    track.insert(track.end(), {0x00, 0x80, 48, 0, 0x00, 0x90, 72, 127, 0x83, 0x60, 0x80, 72, 0});
    writeBytes(dir_ / "crowded-end.mid", test::SmfBuilder().header(0, 1, 480).track(track).bytes());
    std::string said;
    ASSERT_EQ(shell(fmt::format("{} --render out.wav crowded-end.mid", kHost), said), 0) << said;
    SF_INFO info{};
    SNDFILE* f = sf_open((dir_ / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << said;
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    ASSERT_GT(info.frames, 6 * info.samplerate) << said;
    // The note after the crowd sounds after five seconds.
    float late = 0;
    for (std::size_t i = std::size_t(5.2 * info.samplerate) * 2; i < samples.size(); ++i)
        late = std::max(late, std::fabs(samples[i]));
    EXPECT_GT(late, 0.01f) << said;
}

struct Sound {
    double seconds = 0;  // the file's length
    double onset = -1;   // first sample above 0.01, in seconds (-1: none)
    float peak = 0;
    float endPeak = 0;  // loudest sample of the last 0.1 s
    // The level (over 20 ms) 0.1 s after the onset against the level at it: a held piano note still
    // sounds at about three quarters, a released one at about a third.
    double heldAfterOnset = 0;
};

Sound measure(const fs::path& file) {
    Sound m;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return m;
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    m.seconds = double(info.frames) / info.samplerate;
    const std::size_t endFrom = samples.size() - std::min(samples.size(), std::size_t(0.1 * info.samplerate) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float v = std::fabs(samples[i]);
        if (m.onset < 0 && v > 0.01f) m.onset = double(i / 2) / info.samplerate;
        m.peak = std::max(m.peak, v);
        if (i >= endFrom) m.endPeak = std::max(m.endPeak, v);
    }
    const auto level = [&](double from) {
        const auto first = std::size_t(from * info.samplerate) * 2, last = first + std::size_t(0.02 * info.samplerate) * 2;
        double sum = 0;
        for (std::size_t i = first; i < std::min(last, samples.size()); ++i) sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / double(last - first));
    };
    if (m.onset >= 0 && level(m.onset) > 0) m.heldAfterOnset = level(m.onset + 0.1) / level(m.onset);
    return m;
}

// The pieces at the edges, one rule in both programs: a crowd at the start is handed over whole, and the
// piece waits for it: the note after it sounds as long as it is written, and the tail follows it; a note
// of no length is released as it starts and rendered with its tail; a time-code file is rendered at its
// length; a piece without notes is refused. The host's tail is 4 s, zq_render's 2 s.
TEST_F(OutputFilesTest, EdgePiecesFollowOneRuleInBothPrograms) {
    // 120,000 controller changes and then a note, all at tick 0; the note lasts a second, and the piece with
    // it, while the crowd takes 4.99 s to hand over at 256 messages a slice.
    Bytes crowd{0x00, 0xB0, 7, 100};
    for (int i = 1; i < 120000; ++i) crowd.insert(crowd.end(), {0x00, 7, std::uint8_t(100 - i % 2)});
    crowd = cat({crowd, {0x00, 0x90, 72, 127}, test::vlq(960), {0x80, 72, 0}});
    writeBytes(dir_ / "crowd.mid", test::SmfBuilder().header(0, 1, 480).track(crowd).bytes());
    // A note of no length at 1 s.
    writeBytes(dir_ / "zero.mid", test::SmfBuilder().header(0, 1, 96).track({0x81, 0x40, 0x90, 60, 110, 0x00, 0x80, 60, 0}).bytes());
    // A note of a second with a system-exclusive message of 64 KiB at 0.5 s, longer than the instrument takes.
    Bytes sysex = cat({{0x00, 0x90, 72, 127}, test::vlq(480), {0xF0}, test::vlq(65536)});
    sysex.insert(sysex.end(), 65535, 0x10);
    sysex = cat({sysex, {0xF7}, test::vlq(480), {0x80, 72, 0}});
    writeBytes(dir_ / "sysex.mid", test::SmfBuilder().header(0, 1, 480).track(sysex).bytes());
    // Time code (25 frames of 40 ticks a second): 50,000 notes of no length at tick 0, a piece of no length
    // whose 100,000 messages take 4.17 s to hand over.
    Bytes smpte;
    for (int n = 0; n < 50000; ++n) smpte.insert(smpte.end(), {0x00, 0x90, std::uint8_t(48 + n % 10), 80, 0x00, 0x80, std::uint8_t(48 + n % 10), 0});
    writeBytes(dir_ / "smpte.mid", test::SmfBuilder().header(0, 1, 0xE728).track(smpte).bytes());
    // Two notes written after the track's end-of-track event: never played, and said to be there.
    writeBytes(dir_ / "late.mid", test::SmfBuilder().header(0, 1, 96)
                                      .track({0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0x90, 62, 100},
                                             false)
                                      .bytes());
    struct Case {
        const char* what;
        bool host;
        const char* piece;
        int status;
        std::string said;           // a line the program must say
        double seconds;             // the file's length (0: no file)
        double onsetFrom, onsetTo;  // where the first sound must be
        enum { any, held, released } note;  // the first note 0.1 s after it starts
    } cases[] = {
        {"crowd", true, "crowd.mid", 0, "(up to 4992.0 ms late); the piece plays 4992.0 ms later from there on", 9.992,
         4.95, 5.05, Case::held},
        {"crowd", false, "crowd.mid", 0, "(up to 4992.0 ms late); the piece plays 4992.0 ms later from there on", 7.992,
         4.95, 5.05, Case::held},
        {"zero-length note", true, "zero.mid", 0, "out.wav: 5.000 s", 5.0, 1.0, 1.05, Case::released},
        {"zero-length note", false, "zero.mid", 0, "out.wav: 3.000 s", 3.0, 1.0, 1.05, Case::released},
        // Heard while its messages are handed over; the file ends a tail after the last of them.
        {"time code", true, "smpte.mid", 0, "99744 MIDI messages of crowded moments", 8.17, 0, 4.17, Case::any},
        {"time code", false, "smpte.mid", 0, "99744 MIDI messages of crowded moments", 6.17, 0, 4.17, Case::any},
        // Said with the message's time and length; the sound is whole without it, so the render succeeds.
        {"long system-exclusive", true, "sysex.mid", 0,
         "1 system-exclusive message was not handed to the unit, which takes messages of up to 57312 bytes: the one at "
         "0.500 s has 65537 bytes",
         5.0, 0, 0.05, Case::any},
        {"long system-exclusive", false, "sysex.mid", 0,
         "1 system-exclusive message was not handed to the unit, which takes messages of up to 57312 bytes: the one at "
         "0.500 s has 65537 bytes",
         3.0, 0, 0.05, Case::any},
        {"no notes", true, "empty.mid", 1, "the piece has no notes, so there is nothing to hear", 0, 0, 0, Case::any},
        {"no notes", false, "empty.mid", 1, "the piece has no notes, so there is nothing to hear", 0, 0, 0, Case::any},
        {"notes after the end of the track", true, "late.mid", 1,
         "late.mid: track chunk 1 has 2 notes after its end-of-track event, which are not played", 0, 0, 0, Case::any},
        {"notes after the end of the track", false, "late.mid", 1,
         "late.mid: track chunk 1 has 2 notes after its end-of-track event, which are not played", 0, 0, 0, Case::any},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}", c.what, c.host ? "host" : "zq_render"));
        fs::remove(dir_ / "out.wav");
        std::string said;
        const std::string command = c.host ? fmt::format("{} --render out.wav {}", kHost, c.piece)
                                           : fmt::format("{} -q -o out.wav {}", kRender, c.piece);
        EXPECT_EQ(shell(command, said), c.status) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("lost"), std::string::npos) << said;
        if (c.seconds == 0) {
            EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
            continue;
        }
        const Sound m = measure(dir_ / "out.wav");
        EXPECT_NEAR(m.seconds, c.seconds, 0.05) << said;
        EXPECT_GE(m.onset, c.onsetFrom) << said;
        EXPECT_LE(m.onset, c.onsetTo) << said;
        // Whole: the sound has died away before the file ends, not cut at its full level.
        EXPECT_LT(m.endPeak, 0.1f * m.peak) << said;
        if (c.note == Case::held) {
            EXPECT_GT(m.heldAfterOnset, 0.6) << said;
        } else if (c.note == Case::released) {
            EXPECT_LT(m.heldAfterOnset, 0.45) << said;
        }
    }
}

// The RMS level of both channels over `length` seconds from `from`.
double levelAt(const fs::path& file, double from, double length = 0.02) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return -1;
    std::vector<float> samples(std::size_t(length * info.samplerate) * std::size_t(info.channels));
    sf_seek(f, sf_count_t(from * info.samplerate), SEEK_SET);
    const sf_count_t got = sf_readf_float(f, samples.data(), sf_count_t(samples.size()) / info.channels);
    sf_close(f);
    double sum = 0;
    for (std::size_t i = 0; i < std::size_t(got * info.channels); ++i) sum += double(samples[i]) * samples[i];
    return got > 0 ? std::sqrt(sum / double(got * info.channels)) : 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A system-exclusive message of 50,000 bytes takes most of the instrument's queue: what does not fit beside
// it goes in the next slice, and no note is lost, in both programs, which say what waited. Both hand the
// message over first, as the file has it, so the notes wait.
TEST_F(OutputFilesTest, NotesBehindALongSystemExclusiveMessageWaitInBothPrograms) {
    for (const int notes : {100, 130, 200, 255}) {
        Bytes track = cat({test::vlq(480), {0xF0}, test::vlq(49999)});
        track.insert(track.end(), 49998, 0x10);
        track.push_back(0xF7);
        for (int n = 0; n < notes; ++n) track = cat({track, {0x00, 0x90, std::uint8_t(36 + n % 48), 80}});
        track = cat({track, test::vlq(480)});
        for (int n = 0; n < notes; ++n) track = cat({track, {0x80, std::uint8_t(36 + n % 48), 0, 0x00}});
        track.pop_back();
        writeBytes(dir_ / "sysex.mid", test::SmfBuilder().header(0, 1, 480).track(track).bytes());
        for (const bool host : {true, false}) {
            SCOPED_TRACE(fmt::format("{} notes, {}", notes, host ? "host" : "zq_render"));
            fs::remove(dir_ / "out.wav");
            std::string said;
            const std::string command = host ? fmt::format("{} --render out.wav sysex.mid", kHost)
                                             : fmt::format("{} -q -o out.wav sysex.mid", kRender);
            EXPECT_EQ(shell(command, said), 0) << said;
            EXPECT_EQ(said.find("lost"), std::string::npos) << said;
            EXPECT_EQ(said.find("cannot render"), std::string::npos) << said;
            EXPECT_NE(said.find(fmt::format("\n{} MIDI messages of crowded moments were handed to the unit in later slices",
                                            notes)),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("the first was due at 0.500 s"), std::string::npos) << said;
            ASSERT_TRUE(fs::exists(dir_ / "out.wav")) << said;
            const Sound m = measure(dir_ / "out.wav");
            EXPECT_GE(m.onset, 0.49) << said;
            EXPECT_LE(m.onset, 0.53) << said;
            EXPECT_GT(m.peak, 0.05f) << said;
        }
    }
}

// The tracks of a format 1 file sound together: key 60, started at 1 s in one track, ends at 1.5 s by a
// note-off in another, in both programs, while a note-off that ends nothing is said once.
TEST_F(OutputFilesTest, ANoteOffInAnotherTrackEndsTheNoteInBothPrograms) {
    writeBytes(dir_ / "tracks.mid",
               test::SmfBuilder()
                   .header(1, 3, 480)
                   .track(cat({{0x00}, tempo(500000)}))
                   .track(cat({test::vlq(960), {0x90, 60, 100}, test::vlq(4800), {0xB0, 64, 0}}))
                   .track(cat({test::vlq(1440), {0x80, 60, 64, 0x00, 0x80, 62, 64}}))
                   .bytes());
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "zq_render");
        fs::remove(dir_ / "out.wav");
        std::string said;
        const std::string command = host ? fmt::format("{} --render out.wav tracks.mid", kHost)
                                         : fmt::format("{} -q -o out.wav tracks.mid", kRender);
        EXPECT_EQ(shell(command, said), 0) << said;
        EXPECT_EQ(occurrences(said, "tracks.mid: 1 note-off found no note of its channel and key sounding in any "
                                    "track, so it ends nothing (the first: channel 1, key 62, at beat 3.000 of track "
                                    "chunk 3)"),
                  1u)
            << said;
        const Sound m = measure(dir_ / "out.wav");
        EXPECT_GE(m.onset, 1.0) << said;
        EXPECT_LE(m.onset, 1.02) << said;
        // Held to 1.5 s, then damped: 0.2 s after the note-off little is left of it.
        const double held = levelAt(dir_ / "out.wav", 1.4), after = levelAt(dir_ / "out.wav", 1.7);
        EXPECT_GT(held, 0.01) << said;
        EXPECT_LT(after, 0.25 * held) << said;
    }
}

// The messages of one moment play in the file's order in both programs: a controller on channel 9 written
// before a note on channel 1 at one tick (the instrument takes controllers from every channel) sounds as it
// does written on channel 1, where splitting a file by channel cannot move it after the note. A pedal
// pressed at the moment of a note of no length holds it. The instrument bends a sounding note too, so the
// bend's row sounds alike in either order; both programs must still agree on it.
TEST_F(OutputFilesTest, TheMessagesOfOneMomentPlayInTheFilesOrderInBothPrograms) {
    struct Case {
        const char* what;
        Bytes controller;  // status of channel 1, then the data
        bool noteOfNoLength;
    } cases[] = {
        {"volume", {0xB0, 7, 24}, false},
        {"expression", {0xB0, 11, 24}, false},
        {"pedal", {0xB0, 64, 127}, true},
        {"pitch bend", {0xE0, 0, 32}, false},
    };
    // Format 0, 96 ticks a beat: the controller, then the note, at tick 0; the note lasts a beat or nothing.
    const auto file = [](const Case& c, std::uint8_t channel) {
        Bytes controller = c.controller;
        controller[0] = std::uint8_t(controller[0] | channel);
        const Bytes note = c.noteOfNoLength ? Bytes{0x00, 0x90, 60, 100, 0x00, 0x80, 60, 0}
                                            : Bytes{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0};
        return test::SmfBuilder().header(0, 1, 96).track(cat({{0x00}, controller, note})).bytes();
    };
    for (const Case& c : cases) {
        writeBytes(dir_ / fmt::format("{}-1.mid", c.what), file(c, 0));
        writeBytes(dir_ / fmt::format("{}-9.mid", c.what), file(c, 8));
        double peak[2][2], held[2][2];  // [host][channel 9]
        for (const bool host : {true, false}) {
            for (const bool nine : {false, true}) {
                SCOPED_TRACE(fmt::format("{} on channel {}, {}", c.what, nine ? 9 : 1, host ? "host" : "zq_render"));
                const std::string piece = fmt::format("\"{}-{}.mid\"", c.what, nine ? 9 : 1);
                fs::remove(dir_ / "out.wav");
                std::string said;
                ASSERT_EQ(shell(host ? fmt::format("{} --render out.wav {}", kHost, piece)
                                     : fmt::format("{} -q -o out.wav {}", kRender, piece),
                                said),
                          0)
                    << said;
                peak[host][nine] = 20 * std::log10(measure(dir_ / "out.wav").peak);
                held[host][nine] = 20 * std::log10(levelAt(dir_ / "out.wav", 0.25));
            }
        }
        SCOPED_TRACE(c.what);
        for (const bool host : {true, false}) {
            EXPECT_NEAR(peak[host][1], peak[host][0], 0.5) << (host ? "host" : "zq_render");
            EXPECT_NEAR(held[host][1], held[host][0], 1.0) << (host ? "host" : "zq_render");
        }
        EXPECT_NEAR(peak[true][1], peak[false][1], 0.5);
        EXPECT_NEAR(held[true][1], held[false][1], 1.0);
    }
}

// One measure of a piece in both programs: up to its last MIDI message. A text event three hours later
// does not make a second's piece long; a last note-off at three hours exactly is within the limit, though
// its track ends a second later; one a second later is refused, with where it is. (The piece of three hours
// is not rendered whole: its render starting, its temporary file there, is the answer.)
TEST_F(OutputFilesTest, APieceIsMeasuredToItsLastMessageInBothPrograms) {
    constexpr std::uint32_t kBeat = 96, kThreeHours = 21600 * kBeat;  // 120 beats a minute
    const Bytes first = {0x00, 0x90, 60, 100, 0x81, 0x40, 0x80, 60, 0};  // two beats: a second
    writeBytes(dir_ / "text.mid", test::SmfBuilder()
                                      .header(0, 1, kBeat)
                                      // "hi" at 3:00:01
                                      .track(cat({first, test::vlq(kThreeHours), {0xFF, 0x01, 2, 'h', 'i'}}))
                                      .bytes());
    // A note from two beats before three hours to three hours, and the end of the track a second later.
    const auto lastNoteTo = [&](std::uint32_t end) {
        return test::SmfBuilder()
            .header(0, 1, kBeat)
            .track(cat({first, test::vlq(end - 4 * kBeat), {0x90, 62, 100}, test::vlq(2 * kBeat), {0x80, 62, 0},
                        test::vlq(2 * kBeat), {0xFF, 0x2F, 0x00}}),
                   false)
            .bytes();
    };
    writeBytes(dir_ / "three-hours.mid", lastNoteTo(kThreeHours));
    writeBytes(dir_ / "a-second-more.mid", lastNoteTo(kThreeHours + 2 * kBeat));
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "zq_render");
        const auto command = [&](const char* piece) {
            return host ? fmt::format("{} --render out.wav {}", kHost, piece) : fmt::format("{} -q -o out.wav {}", kRender, piece);
        };
        std::string said;
        fs::remove(dir_ / "out.wav");
        EXPECT_EQ(shell(command("text.mid"), said), 0) << said;
        EXPECT_NEAR(measure(dir_ / "out.wav").seconds, host ? 5.0 : 3.0, 0.01) << said;

        EXPECT_EQ(shell(command("a-second-more.mid"), said), 1) << said;
        EXPECT_NE(said.find("cannot render \"a-second-more.mid\": the piece's last MIDI message is at 3 h 00 min 01 s, "
                            "past the three hours rendered at most"),
                  std::string::npos)
            << said;

        const std::vector<std::string> args =
            host ? std::vector<std::string>{kHost, "--render", (dir_ / "out.wav").string(), (dir_ / "three-hours.mid").string()}
                 : std::vector<std::string>{kRender, "-q", "-o", (dir_ / "out.wav").string(), (dir_ / "three-hours.mid").string()};
        const pid_t pid = test::startProgram(args, environment(), (dir_ / "said.txt").string());
        ASSERT_GT(pid, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        bool ended = false;
        while (partialFiles(dir_).empty() && !ended && std::chrono::steady_clock::now() < end) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool rendering = !partialFiles(dir_).empty();
        if (!ended) {
            kill(pid, SIGINT);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(rendering) << read(dir_ / "said.txt");
        EXPECT_EQ(read(dir_ / "said.txt").find("cannot render"), std::string::npos) << read(dir_ / "said.txt");
        for (const auto& p : partialFiles(dir_)) fs::remove(p);
    }
}

// A note whose track ends at its note-on, ended a beat later by a note-off in another track, sounds that
// beat in both programs, and nothing is said of a note-off that ends nothing.
TEST_F(OutputFilesTest, ANoteWhoseTrackEndsAtItsStartWaitsForItsNoteOffInBothPrograms) {
    writeBytes(dir_ / "ends.mid", test::SmfBuilder()
                                      .header(1, 2, 480)
                                      .track({0x00, 0x90, 60, 100})
                                      .track(cat({test::vlq(480), {0x80, 60, 0}}))
                                      .bytes());
    // The same note ended in its own track: what it must sound like.
    writeBytes(dir_ / "whole.mid", test::SmfBuilder()
                                       .header(1, 2, 480)
                                       .track(cat({{0x00, 0x90, 60, 100}, test::vlq(480), {0x80, 60, 0}}))
                                       .track({})
                                       .bytes());
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "zq_render");
        double level[2];
        for (const bool ends : {false, true}) {
            fs::remove(dir_ / "out.wav");
            const char* piece = ends ? "ends.mid" : "whole.mid";
            std::string said;
            EXPECT_EQ(shell(host ? fmt::format("{} --render out.wav {}", kHost, piece)
                                 : fmt::format("{} -q -o out.wav {}", kRender, piece),
                            said),
                      0)
                << said;
            EXPECT_EQ(said.find("ends nothing"), std::string::npos) << said;
            level[ends] = levelAt(dir_ / "out.wav", 0.25);
        }
        // Half a beat in: held, at the whole note's level (cut to nothing, it had fallen by 14 dB).
        EXPECT_GT(level[0], 0.01);
        EXPECT_NEAR(20 * std::log10(level[1]), 20 * std::log10(level[0]), 1.0);
    }
}

// The instrument's bundle beside the test, its samples as `sample` says: a link to each file of the
// staged bundle, or what `sample(name, path)` puts there instead (it returns false to leave the link).
fs::path bundleWithSamples(const fs::path& at, const std::function<bool(const std::string&, const fs::path&)>& sample) {
    const fs::path staged = fs::path(ZQ_STAGED_COMPONENTS).parent_path();
    fs::remove_all(at);
    fs::create_directories(at / "components");
    fs::copy_file(staged / "components" / "ZOV_Quintara_Extension.plist", at / "components" / "ZOV_Quintara_Extension.plist");
    const fs::path extension = staged / "ZOV_Quintara_Extension";
    fs::create_directories(at / "ZOV_Quintara_Extension" / "Resources" / "Sounds" / "Piano");
    // The library is copied: the extension finds its resources beside where it really is.
    fs::copy_file(extension / "ZOV_Quintara_Extension.so", at / "ZOV_Quintara_Extension" / "ZOV_Quintara_Extension.so");
    for (const auto& e : fs::directory_iterator(extension / "Resources"))
        if (e.path().filename() != "Sounds")
            fs::create_symlink(e.path(), at / "ZOV_Quintara_Extension" / "Resources" / e.path().filename());
    fs::create_symlink(extension / "Resources" / "Sounds" / "IRs", at / "ZOV_Quintara_Extension" / "Resources" / "Sounds" / "IRs");
    for (const auto& e : fs::directory_iterator(extension / "Resources" / "Sounds" / "Piano")) {
        const fs::path here = at / "ZOV_Quintara_Extension" / "Resources" / "Sounds" / "Piano" / e.path().filename();
        if (!sample(e.path().filename().string(), here)) fs::create_symlink(e.path(), here);
    }
    return at / "components";
}

// One rule for every bad sample in both programs: the model loads, one line names the file and the
// reason, the piece is rendered with the rest. With every sample refused, the render is silent, which is
// a failure that says so.
TEST_F(OutputFilesTest, BadSamplesOfTheModelFollowOneRuleInBothPrograms) {
    writeBytes(dir_ / "note.mid", piece(1));
    // First with none of the samples: which the model names, in its order.
    const fs::path none = bundleWithSamples(dir_ / "none", [](const std::string&, const fs::path&) { return true; });
    std::vector<std::string> named;
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host, no samples" : "zq_render, no samples");
        std::string said;
        EXPECT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {}", none.string(),
                                    host ? fmt::format("{} --render out.wav note.mid", kHost)
                                         : fmt::format("{} -q -o out.wav note.mid", kRender)),
                        said),
                  1)
            << said;
        EXPECT_NE(said.find("rendered only silence for 1 note: the instrument loaded, but none of its zones can sound"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("no instrument was loaded"), std::string::npos) << said;
        EXPECT_EQ(said.find("AudioUnitSampler::loadPreset(): ERROR"), std::string::npos) << said;
        named.clear();
        const std::string mark = "Sounds/Piano/";
        for (std::size_t at = said.find(mark); at != std::string::npos; at = said.find(mark, at + 1))
            named.push_back(said.substr(at + mark.size(), said.find('"', at) - at - mark.size()));
    }
    ASSERT_GT(named.size(), 1u);
    // The model's last sample: the top of the keyboard, far from the note played.
    const std::string bad = named.back();
    const std::string source = (fs::path(ZQ_STAGED_COMPONENTS).parent_path() / "ZOV_Quintara_Extension/Resources/Sounds/Piano" / bad).string();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string reason;
    } cases[] = {
        {"missing", [](const fs::path&) {}, "it is missing"},
        {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "it is a FIFO, not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder, not a regular file"},
        {"not audio", [](const fs::path& p) { std::ofstream(p) << "not a sound"; }, "cannot read sample"},
        {"cut short", [&](const fs::path& p) {
             fs::copy_file(source, p);
             fs::resize_file(p, fs::file_size(p) / 2);
         }, "the file is cut short"},
    };
    // The whole model's level for the note, in each program: a model swapped for another plays it at another.
    const fs::path whole = bundleWithSamples(dir_ / "whole", [](const std::string&, const fs::path&) { return false; });
    float wholePeak[2] = {0, 0};
    for (const bool host : {true, false}) {
        std::string said;
        ASSERT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {}", whole.string(),
                                    host ? fmt::format("{} --render out.wav note.mid", kHost)
                                         : fmt::format("{} -q -o out.wav note.mid", kRender)),
                        said),
                  0)
            << said;
        wholePeak[host] = measure(dir_ / "out.wav").peak;
    }
    for (const Case& c : cases) {
        const fs::path components = bundleWithSamples(dir_ / "one-bad", [&](const std::string& name, const fs::path& here) {
            if (name != bad) return false;
            c.make(here);
            return true;
        });
        for (const bool host : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, host ? "host" : "zq_render"));
            fs::remove(dir_ / "out.wav");
            std::string said;
            EXPECT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {}", components.string(),
                                        host ? fmt::format("{} --render out.wav note.mid", kHost)
                                             : fmt::format("{} -q -o out.wav note.mid", kRender)),
                            said),
                      0)
                << said;
            // One line, naming the file and the reason; the model itself loaded.
            std::size_t lines = 0;
            for (std::size_t at = said.find("AVAudioUnitSampler: WARNING: "); at != std::string::npos;
                 at = said.find("AVAudioUnitSampler: WARNING: ", at + 1)) {
                ++lines;
                const std::string line = said.substr(at, said.find('\n', at) - at);
                EXPECT_NE(line.find(bad), std::string::npos) << line;
                EXPECT_NE(line.find(c.reason), std::string::npos) << line;
            }
            EXPECT_EQ(lines, 1u) << said;
            EXPECT_EQ(said.find("AudioUnitSampler::loadPreset(): ERROR"), std::string::npos) << said;
            EXPECT_GT(wholePeak[host], 0.01f);
            EXPECT_NEAR(measure(dir_ / "out.wav").peak, wholePeak[host], 0.05f * wholePeak[host]) << said;
        }
    }
}

// The instrument's bundle beside the test with one resource (`relative` to its Resources folder) made by
// `make(staged, here)`, and links to the staged bundle's other files.
fs::path bundleWithResource(const fs::path& at, const fs::path& relative,
                            const std::function<void(const fs::path&, const fs::path&)>& make) {
    const fs::path staged = fs::path(ZQ_STAGED_COMPONENTS).parent_path();
    fs::remove_all(at);
    fs::create_directories(at / "components");
    fs::copy_file(staged / "components" / "ZOV_Quintara_Extension.plist", at / "components" / "ZOV_Quintara_Extension.plist");
    const fs::path extension = staged / "ZOV_Quintara_Extension";
    fs::create_directories(at / "ZOV_Quintara_Extension");
    fs::copy_file(extension / "ZOV_Quintara_Extension.so", at / "ZOV_Quintara_Extension" / "ZOV_Quintara_Extension.so");
    fs::path from = extension / "Resources", here = at / "ZOV_Quintara_Extension" / "Resources";
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        fs::create_directories(here);
        for (const auto& e : fs::directory_iterator(from))
            if (e.path().filename() != *part) fs::create_symlink(e.path(), here / e.path().filename());
        from /= *part;
        here /= *part;
    }
    make(from, here);
    return at / "components";
}

std::vector<std::string> linesWith(const std::string& said, const std::string& part) {
    std::vector<std::string> found;
    for (std::size_t at = said.find(part); at != std::string::npos; at = said.find(part, at + 1)) {
        const std::size_t begin = said.rfind('\n', at) == std::string::npos ? 0 : said.rfind('\n', at) + 1;
        found.push_back(said.substr(begin, said.find('\n', at) - begin));
        at = said.find('\n', at);
        if (at == std::string::npos) break;
    }
    return found;
}

// A model preset cut short in the bundle, in both programs: the terminal names the file and says it is cut
// short or damaged (both samplers tried it: the log has a line from each, the terminal the same line once),
// then which piano plays instead; the piece is rendered with that piano, at the level it has when it is the
// model chosen.
TEST_F(OutputFilesTest, ADamagedModelPresetSaysWhichPianoPlaysInBothPrograms) {
    writeBytes(dir_ / "note.mid", piece(1));
    const fs::path model = "Presets/Base Model 30 (RR).aupreset";
    const fs::path components = bundleWithResource(dir_ / "cut", model, [](const fs::path& staged, const fs::path& here) {
        fs::copy_file(staged, here);
        fs::resize_file(here, fs::file_size(here) / 2);
    });
    // The default piano chosen as the model: the level the damaged model's render must have.
    const fs::path defaultAsModel = bundleWithResource(dir_ / "default", model, [](const fs::path& staged, const fs::path& here) {
        fs::copy_file(staged.parent_path().parent_path() / "default.aupreset", here);
    });
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "zq_render");
        const std::string run = host ? fmt::format("{} --render out.wav note.mid", kHost)
                                     : fmt::format("{} -q -o out.wav note.mid", kRender);
        std::string said;
        ASSERT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {}", defaultAsModel.string(), run), said), 0) << said;
        const float expected = measure(dir_ / "out.wav").peak;
        fs::remove(dir_ / "out.wav");
        said.clear();
        EXPECT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {}", components.string(), run), said), 0) << said;
        const auto errors = linesWith(said, "ERROR");
        ASSERT_EQ(errors.size(), 1u) << said;
        for (const auto& error : errors) {
            EXPECT_NE(error.find("Base Model 30 (RR).aupreset"), std::string::npos) << error;
            EXPECT_NE(error.find("a binary property list that is cut short or damaged"), std::string::npos) << error;
        }
        EXPECT_EQ(said.find("not a property list"), std::string::npos) << said;
        EXPECT_NE(said.find("WARNING: The piano model 30 ('Presets/Base Model 30 (RR)') was not loaded: the default "
                            "piano ('default.aupreset') plays instead."),
                  std::string::npos)
            << said;
        EXPECT_GT(expected, 0.01f);
        EXPECT_NEAR(measure(dir_ / "out.wav").peak, expected, 0.02f * expected) << said;
    }
}

// A bundled picture whose compressed data has 64 bytes flipped (its check sum made valid) is left out of
// the main screen with one line on the terminal that names it and says its data is damaged, not "out of
// memory"; the render and the screenshot are still written.
TEST_F(OutputFilesTest, ADamagedBundledPictureIsNamedOnTheTerminal) {
    const fs::path components = bundleWithResource(dir_ / "png", "Play Icon.png", [](const fs::path& staged, const fs::path& here) {
        std::ifstream in(staged, std::ios::binary);
        std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string idatName = "IDAT";
        const auto idat = std::size_t(std::search(png.begin(), png.end(), idatName.begin(), idatName.end()) - png.begin()) - 4;
        ASSERT_LT(idat, png.size());
        const std::size_t length = (std::size_t(png[idat]) << 24) | (std::size_t(png[idat + 1]) << 16) |
                                   (std::size_t(png[idat + 2]) << 8) | png[idat + 3];
        ASSERT_GT(length, 200u);
        for (std::size_t i = 0; i < 64; ++i) png[idat + 8 + length / 2 + i] ^= 0xff;
        // The chunk's CRC-32 (over its type and data) made to match again.
        std::uint32_t crc = 0xffffffffu;
        for (std::size_t i = idat + 4; i < idat + 8 + length; ++i) {
            crc ^= png[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xffffffffu;
        for (int k = 0; k < 4; ++k) png[idat + 8 + length + std::size_t(k)] = std::uint8_t(crc >> (24 - 8 * k));
        std::ofstream(here, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    });
    std::string said;
    EXPECT_EQ(shell(fmt::format("ZQ_COMPONENT_PATH={} {} --render out.wav --screenshot screen.png short.mid",
                                components.string(), kHost),
                    said),
              0)
        << said;
    const auto lines = linesWith(said, "Play Icon.png");
    ASSERT_EQ(lines.size(), 1u) << said;
    EXPECT_EQ(lines[0].rfind("UIImage: ERROR: the image \"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Play Icon.png\" is not shown: its data is damaged: "), std::string::npos) << lines[0];
    EXPECT_EQ(said.find("out of memory"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "out.wav"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "screen.png"));
}

// A WAV file's samples, all channels interleaved (empty when it cannot be read).
std::vector<float> samplesOf(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    samples.resize(std::size_t(sf_readf_float(f, samples.data(), info.frames) * info.channels));
    sf_close(f);
    return samples;
}

// Empty when both files hold the same samples; else where they first differ and by how much at most.
std::string sampleDifference(const fs::path& expected, const fs::path& actual) {
    const std::vector<float> a = samplesOf(expected), b = samplesOf(actual);
    if (a.empty()) return fmt::format("{} has no samples", expected.filename().string());
    if (a.size() != b.size()) return fmt::format("{} samples, not {}", b.size(), a.size());
    std::size_t first = a.size();
    float most = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            first = std::min(first, i);
            most = std::max(most, std::fabs(a[i] - b[i]));
        }
    if (first == a.size()) return {};
    return fmt::format("they differ from {:.4f} s on, by up to {:.6f}", double(first / 2) / 48000, most);
}

// Busy loops, one per core asked for, for as long as the object lives.
class BusyMachine {
public:
    explicit BusyMachine(int loops) {
        for (int i = 0; i < loops; ++i) pids_.push_back(test::startProgram({"sh", "-c", "while :; do :; done"}, {}, "/dev/null"));
    }
    ~BusyMachine() {
        for (const pid_t pid : pids_)
            if (pid > 0) test::stopChild(pid);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Each piece of a job sounds as it does rendered alone, sample for sample, as a fresh machine renders it
// (no display, no audio driver chosen), with no JACK server, with one, and with the machine busy: no
// watcher stops the player inside the render, and nothing of a piece reaches the next. A piece that turns
// the volume down, pans hard left, closes the tone, slows the attack and ends with the pedal held and a
// note still ringing leaves neither its controllers (the reset of all controllers that starts each piece
// keeps volume, pan and tone, as it does in the window) nor its tail; loud low notes under the pedal
// leave nothing either; a piece whose length is no whole number of the voices' control steps leaves the
// next piece's notes where they fall alone; a note at the very start of a piece finds the instrument's own
// settings in place.
TEST_F(OutputFilesTest, EachPieceOfAJobSoundsAsItDoesAlone) {
    // 96 ticks a beat at 120 a minute. Controllers, and a note of a beat under the pedal, held on.
    const Bytes controllers = test::SmfBuilder()
                                  .header(0, 1, 96)
                                  .track({0x00, 0xB0, 7, 24, 0x00, 10, 0, 0x00, 11, 40, 0x00, 74, 10, 0x00, 73, 127,
                                          0x00, 64, 127, 0x00, 0x90, 60, 110, 0x60, 0x80, 60, 0})
                                  .bytes();
    writeBytes(dir_ / "controllers.mid", controllers);
    // A plain note at a quarter of a second (what comes before it is the earlier piece's), and one at 0.
    writeBytes(dir_ / "later-note.mid",
               test::SmfBuilder().header(0, 1, 96).track({0x30, 0x90, 60, 100, 0x60, 0x80, 60, 0}).bytes());
    writeBytes(dir_ / "note-at-start.mid",
               test::SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}).bytes());
    // Keys 24 and 31 at full velocity under the pedal, then 36, the pedal held to the end.
    writeBytes(dir_ / "loud-low.mid", test::SmfBuilder()
                                          .header(0, 1, 96)
                                          .track({0x00, 0xB0, 64, 127, 0x00, 0x90, 24, 127, 0x00, 0x90, 31, 127, 0x60,
                                                  0x80, 24, 0, 0x00, 0x80, 31, 0, 0x00, 0x90, 36, 127, 0x60, 0x80, 36, 0})
                                          .bytes());
    // Notes at 0.08 s and 0.58 s; its file ends off the 64-frame grid (5.0833 s).
    writeBytes(dir_ / "plain.mid",
               test::SmfBuilder().header(0, 1, 96).track({0x10, 0x90, 60, 80, 0x60, 0x90, 67, 80, 0x00, 0x80, 60, 0,
                                                          0x60, 0x80, 67, 0}).bytes());
    // Three notes, the second at 0.5 s.
    writeBytes(dir_ / "three-notes.mid",
               test::SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 90, 0x60, 0x80, 60, 0, 0x00, 0x90, 64, 90, 0x60,
                                                          0x80, 64, 0, 0x00, 0x90, 67, 90, 0x60, 0x80, 67, 0}).bytes());
    const std::vector<std::string> job = {"controllers", "later-note", "loud-low", "plain", "three-notes", "controllers",
                                          "note-at-start"};
    // What a fresh machine's program sees.
    std::string environment;
    ASSERT_EQ(freshShell("env", environment, noServer()), 0);
    for (const char* name : {"ZQ_AUDIO_DRIVER=", "DISPLAY=", "WAYLAND_DISPLAY=", "ZQ_UI_BACKEND="})
        EXPECT_EQ(("\n" + environment).find(std::string("\n") + name), std::string::npos) << environment;

    std::string said;
    for (const auto& piece : job) {
        ASSERT_EQ(freshShell(fmt::format("{0} --render alone-{1}.wav {1}.mid", kHost, piece), said, noServer()), 0) << said;
        ASSERT_FALSE(samplesOf(dir_ / fmt::format("alone-{}.wav", piece)).empty()) << said;
    }
    std::string pieces;
    for (std::size_t i = 0; i < job.size(); ++i) {
        fs::copy_file(dir_ / (job[i] + ".mid"), dir_ / fmt::format("job-{}-{}.mid", i, job[i]));
        pieces += fmt::format(" ../job-{}-{}.mid", i, job[i]);
    }
    enum Server { none, running, noneBusy };
    for (const Server server : {none, running, noneBusy}) {
        SCOPED_TRACE(server == none ? "no JACK server" : server == running ? "a JACK server" : "no JACK server, a busy machine");
        std::unique_ptr<test::JackServer> jack;
        if (server == running) {
            jack = std::make_unique<test::JackServer>(48000, 256);
            ASSERT_TRUE(jack->ready()) << jack->log();
        }
        const int cores = int(std::thread::hardware_concurrency());
        BusyMachine busy(server == noneBusy ? std::max(2, cores) : 0);
        fs::remove_all(dir_ / "job");
        fs::create_directory(dir_ / "job");
        said.clear();
        ASSERT_EQ(freshShell(std::string("cd job && ") + kHost + pieces, said, jack ? jack->name() : noServer()), 0)
            << said;
        // A render asks no JACK server for anything, and no watcher stops its player.
        EXPECT_EQ(said.find("JACK"), std::string::npos) << said;
        EXPECT_EQ(said.find("stopped again"), std::string::npos) << said;
        for (std::size_t i = 0; i < job.size(); ++i) {
            SCOPED_TRACE(fmt::format("piece {} of the job, {}", i + 1, job[i]));
            EXPECT_EQ(sampleDifference(dir_ / fmt::format("alone-{}.wav", job[i]),
                                       dir_ / "job" / fmt::format("job-{}-{}.wav", i, job[i])),
                      "")
                << said;
        }
        // No picture of the main screen unasked.
        for (const auto& e : fs::directory_iterator(dir_ / "job")) EXPECT_NE(e.path().extension(), ".png") << e.path();
    }
}

// Without a display and without arguments the program renders the first bundled piece as --render renders
// it, sample for sample, and writes no picture of the main screen unasked.
TEST_F(OutputFilesTest, WithoutADisplayTheFirstBundledPieceIsRenderedAsRenderRendersIt) {
    fs::create_directory(dir_ / "first");
    std::string said;
    ASSERT_EQ(freshShell(fmt::format("cd first && {}", kHost), said, noServer()), 0) << said;
    EXPECT_NE(said.find("no display: rendering the first bundled piece through the host instead of opening a window"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("JACK"), std::string::npos) << said;
    std::string alone;
    ASSERT_EQ(freshShell(fmt::format("{} --render alone.wav", kHost), alone, noServer()), 0) << alone;
    EXPECT_EQ(sampleDifference(dir_ / "alone.wav", dir_ / "first" / "vozer-first-piece.wav"), "") << said;
    std::set<std::string> written;
    for (const auto& e : fs::directory_iterator(dir_ / "first")) written.insert(e.path().filename().string());
    EXPECT_EQ(written, std::set<std::string>{"vozer-first-piece.wav"}) << said;
}

// Under a low limit on open files (a shell's `ulimit -n`) a job without a display renders as --render
// and zq_render do there: it asks JACK for nothing, so it needs no descriptors for a client.
TEST_F(OutputFilesTest, AJobWithoutADisplayRendersUnderALowLimitOnOpenFiles) {
    std::string said;
    ASSERT_EQ(freshShell(fmt::format("{} --render alone.wav short.mid", kHost), said, noServer()), 0) << said;
    // The undefined-behaviour checks test whether an object's memory can be read through a pipe of their
    // own (two descriptors) the first time they meet its type, and take a failed pipe for a broken object:
    // under the sanitizers the limits leave them that room and a little more.
    const int room = zq::test::kSanitized ? 4 : 0;
    for (const int limit : {8 + room, 11 + room, 14 + room}) {
        SCOPED_TRACE(fmt::format("ulimit -n {}", limit));
        fs::remove(dir_ / "short.wav");
        said.clear();
        EXPECT_EQ(freshShell(fmt::format("ulimit -n {} && {} short.mid", limit, kHost), said, noServer()), 0) << said;
        EXPECT_EQ(said.find("JACK"), std::string::npos) << said;
        EXPECT_EQ(sampleDifference(dir_ / "alone.wav", dir_ / "short.wav"), "") << said;
    }
}

TEST(HeadlessRenderTest, ThePiecesOwnLengthUpToThreeHours) {
    struct Case {
        double seconds;
        std::size_t notes;
        double rendered;  // -1: refused
    } cases[] = {
        {3660, 100, 3664},  // an hour and a minute, whole
        {12.5, 3, 16.5},
        {3 * 3600.0, 10, 3 * 3600.0 + 4},
        {3 * 3600.0 + 1e-9, 10, 3 * 3600.0 + 4 + 1e-9},  // three hours, as a tempo map's arithmetic may give it
        {3 * 3600.0 + 1, 10, -1},
        {120, 0, -1},  // no notes
        {0, 5, 4},     // notes of no length at the start: their tail
        {-1, 5, -1},
    };
    for (const Case& c : cases) {
        const auto r = renderSeconds(c.seconds, c.notes);
        if (c.rendered < 0) EXPECT_FALSE(r.ok()) << c.seconds << " s, " << c.notes << " notes";
        else EXPECT_DOUBLE_EQ(r.ok() ? *r : -1, c.rendered) << c.seconds << " s";
    }
    EXPECT_EQ(renderSeconds(3 * 3600.0 + 0.2, 10).error().description,
              "the piece's last MIDI message is at 3 h 00 min 01 s, past the three hours rendered at most");
}

// Two runs in one folder, started together, each given pieces of the same names: each keeps every file
// it wrote, at the name its line gives, and neither run's render takes the other's place.
TEST_F(OutputFilesTest, TwoRunsInOneFolderKeepEachOthersFiles) {
    for (const char* run : {"a", "b"}) {
        fs::create_directory(dir_ / run);
        for (int p = 1; p <= 4; ++p) writeBytes(dir_ / run / fmt::format("p{}.mid", p), piece(1));
    }
    std::string said;
    ASSERT_EQ(shell(fmt::format("{{ {0} a/p1.mid a/p2.mid a/p3.mid a/p4.mid > a.txt 2>&1 & {0} b/p1.mid b/p2.mid "
                                "b/p3.mid b/p4.mid > b.txt 2>&1; s=$?; wait $!; echo \"status $s $?\"; }}",
                                kHost),
                    said),
              0)
        << said;
    EXPECT_NE(said.find("status 0 0"), std::string::npos) << said << read(dir_ / "a.txt") << read(dir_ / "b.txt");
    // The files each run's lines name.
    std::set<std::string> named;
    for (const char* run : {"a.txt", "b.txt"}) {
        const std::string text = read(dir_ / run);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = text.substr(at, end - at);
            const auto colon = line.find(": ");
            if (colon != std::string::npos && line.find(": 4.500 s through the host") == colon)
                named.insert(line.substr(0, colon));
        }
    }
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".wav" || ext == ".png") there.insert(e.path().filename().string());
    }
    EXPECT_EQ(there.size(), 8u) << read(dir_ / "a.txt") << read(dir_ / "b.txt");
    EXPECT_EQ(named, there) << read(dir_ / "a.txt") << read(dir_ / "b.txt");
    EXPECT_TRUE(partialFiles(dir_).empty());
}

}  // namespace
}  // namespace zq
