// The files the programs write: the host without a window and zq_render on a full disk, killed
// halfway, with a file already at the path, with an empty piece and with a piece too long to render.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "host/app/HeadlessRender.h"
#include "support/Programs.h"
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
        {"host, empty piece", fmt::format("{} --render out.wav empty.mid", kHost), "has no notes"},
        {"host, longer than three hours", fmt::format("{} --render out.wav long.mid", kHost),
         "longer than the three hours rendered at most"},
        {"zq_render, longer than three hours", fmt::format("{} -o out.wav long.mid", kRender),
         "the piece is longer than three hours"},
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
    EXPECT_TRUE(fs::exists(dir_ / "vozer-main-screen.png"));
    EXPECT_TRUE(partialFiles(dir_).empty());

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

TEST(HeadlessRenderTest, ThePiecesOwnLengthUpToThreeHours) {
    struct Case {
        double seconds;
        std::size_t notes;
        double rendered;  // -1: refused
    } cases[] = {
        {3660, 100, 3664},  // an hour and a minute, whole
        {12.5, 3, 16.5},
        {3 * 3600.0, 10, 3 * 3600.0 + 4},
        {3 * 3600.0 + 1, 10, -1},
        {120, 0, -1},  // no notes
        {0, 5, -1},
    };
    for (const Case& c : cases) {
        const auto r = renderSeconds(c.seconds, c.notes);
        if (c.rendered < 0) EXPECT_FALSE(r.ok()) << c.seconds << " s, " << c.notes << " notes";
        else EXPECT_DOUBLE_EQ(r.ok() ? *r : -1, c.rendered) << c.seconds << " s";
    }
}

}  // namespace
}  // namespace zq
