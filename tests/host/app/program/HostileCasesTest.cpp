// The host without a window and zq_render run as a careless user or a hostile neighbour would have
// them run: the log's folder in /tmp taken by another user, one file named for two outputs or an
// output that is the piece itself, and renders ended by the signals a terminal, a pipe or a timer
// sends. Each case says what went wrong, ends with its status, and loses or overwrites nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/OtherUser.h"
#include "support/Programs.h"
#include "support/Sanitizers.h"
#include "support/SmfBuilder.h"
#include "support/TemporaryFolders.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::cat;

constexpr const char* kHost = ZQ_HOST_PROGRAM;
constexpr const char* kRender = ZQ_STAGED_RENDER;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Notes of `beats` beats at 120 per minute, one a beat.
Bytes piece(int beats) {
    Bytes events;
    for (int b = 0; b < beats; ++b) events = cat({events, {0x00, 0x90, 60, 90}, test::vlq(96), {0x80, 60, 0}});
    return test::SmfBuilder().header(0, 1, 96).track(events).bytes();
}

// Every file of a folder (not following links) with what it holds, or where it points.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) found[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) found[name] = read(e.path());
        else found[name] = "(folder)";
    }
    return found;
}

std::vector<std::string> partialFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

class HostileCasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::temporaryRoot() / ("hostile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // In the sanitizer build the program's leak check leaves out fontconfig's caches, as the tests' own does.
        std::ofstream(dir_ / "leaks.supp") << "leak:libfontconfig.so\n";
        writeBytes(dir_ / "short.mid", piece(4));
    }
    std::vector<std::string> environment() const {
        return {std::string("ZQ_COMPONENT_PATH=") + ZQ_STAGED_COMPONENTS, "ZQ_DOCUMENTS_ROOT=" + (dir_ / "documents").string(),
                "ZQ_AUDIO_DRIVER=null", "DISPLAY=", "WAYLAND_DISPLAY=", "ZQ_VERBOSE=",
                "LSAN_OPTIONS=suppressions=" + (dir_ / "leaks.supp").string()};
    }
    // Runs a shell command line in the test's folder (its standard output and error in `said`).
    int shell(const std::string& script, std::string& said, const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> args = prefix;
        for (const std::string& a : {std::string("sh"), std::string("-c"), "cd \"$0\" && " + script, dir_.string()})
            args.push_back(a);
        return test::runProgram(args, &said, environment(), true);
    }
    fs::path dir_;
};

// With no home, the log's folder is /tmp/zov-quintara-<uid>/state. Each case runs in a mount
// namespace of its own with an empty /tmp, so that no other program's folder there is touched.
TEST_F(HostileCasesTest, TheLogAndCacheFoldersInTmpAreUsedOnlyWhenTheyAreTheUsersAlone) {
    std::string probe;
    if (test::runProgram({"unshare", "-m", "true"}, &probe, {}, true) != 0)
        GTEST_SKIP() << "no mount namespace can be made here (needs root): " << probe;
    const std::string mine = fmt::format("/tmp/zov-quintara-{}", ::getuid());
    std::ofstream(dir_ / "victim.txt") << "the user's own text\n";
    fs::permissions(dir_ / "victim.txt", fs::perms(0600));
    const std::string asOther = fmt::format("setpriv --reuid={0} --regid={0} --clear-groups sh -c", test::kOtherUser);
    struct Case {
        const char* what;
        std::string prepare;  // a shell command run in the namespace before the program
        std::string said;     // what the program says of its log (empty: it is written, nothing said)
        bool otherUser;
        bool host;  // the host too (the same log code as zq_render's; its start is slower)
        std::string cacheHome = "";  // XDG_CACHE_HOME (else unset)
    };
    const Case cases[] = {
        {"nothing there", "true", "", false, true},
        {"another user's folder, a link to the user's file in place of the log",
         fmt::format("{0} 'mkdir -m 755 {1} {1}/state && ln -s {2} {1}/state/zq_render.log && ln -s {2} "
                     "{1}/state/ZOV_Quintara_Vozer.log'",
                     asOther, mine, (dir_ / "victim.txt").string()),
         fmt::format("no log file: the folder {} belongs to user {}, not to this user", mine, test::kOtherUser), true, true},
        {"another user's folder, a log all may read",
         fmt::format("{0} 'mkdir -m 777 {1} {1}/state && touch {1}/state/zq_render.log {1}/state/ZOV_Quintara_Vozer.log "
                     "&& chmod 666 {1}/state/zq_render.log {1}/state/ZOV_Quintara_Vozer.log'",
                     asOther, mine),
         fmt::format("no log file: the folder {} belongs to user {}, not to this user", mine, test::kOtherUser), true, false},
        {"the user's folders from an earlier version (0755)", fmt::format("mkdir -m 755 {0} {0}/state", mine), "", false,
         false},
        // The cache's folder is in /tmp only when XDG_CACHE_HOME says so.
        {"the cache's folder made by another user",
         fmt::format("{} 'mkdir -m 777 /tmp/cache /tmp/cache/zov-quintara'", asOther),
         fmt::format("SampleCache: WARNING: no sample cache (the folder /tmp/cache belongs to user {}, not to this user",
                     test::kOtherUser),
         true, false, "/tmp/cache"},
        {"the cache's folder open to others",
         "mkdir -m 700 /tmp/cache && mkdir /tmp/cache/zov-quintara && chmod 777 /tmp/cache/zov-quintara",
         "SampleCache: WARNING: no sample cache (the folder /tmp/cache/zov-quintara can be written by other users (mode "
         "0777; it must be 0700))",
         false, false, "/tmp/cache"},
    };
    const std::string report = "; echo \"status $?\"; stat -c '%a %u %n' {0} {0}/state {0}/state/*.log; cat victim.txt";
    struct Program {
        const char* name;
        std::string command;
    } programs[] = {
        // Quiet: a refused log is said all the same.
        {"zq_render", fmt::format("{} -q -o out.wav short.mid", kRender)},
        {"host", fmt::format("{} --render out.wav short.mid", kHost)},
    };
    // A build tree under /tmp is mounted back into the empty /tmp from the one hidden below it (still
    // open as descriptor 8; the path is taken as written, not resolved to the new /tmp), so the programs
    // are found wherever the checkout lies.
    std::string keepBuildTree;
    std::set<std::string> kept;
    for (const char* path : {kHost, kRender, static_cast<const char*>(ZQ_STAGED_COMPONENTS)}) {
        const fs::path relative = fs::path(path).lexically_relative("/tmp");
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string top = relative.begin()->string();
        if (kept.insert(top).second)
            keepBuildTree += fmt::format(" && mkdir /tmp/{0} && mount --no-canonicalize --bind /proc/$$/fd/8/{0} /tmp/{0}", top);
    }
    for (const Case& c : cases) {
        if (c.otherUser && !test::whyNoOtherUser().empty()) {
            std::cout << "[  SKIPPED ] " << c.what << ": " << test::whyNoOtherUser() << "\n";
            continue;
        }
        for (const Program& p : programs) {
            if (!c.host && p.command.rfind(kHost, 0) == 0) continue;
            SCOPED_TRACE(fmt::format("{}: {}", p.name, c.what));
            fs::remove(dir_ / "out.wav");
            std::string said;
            // The test's folder is under /tmp too: the shell's own folder still reaches it (/proc/$$/cwd).
            const std::string script = "exec 8</tmp && mount -t tmpfs tmpfs /tmp && chmod 1777 /tmp" + keepBuildTree +
                                       " && " + c.prepare +
                                       " && export LSAN_OPTIONS=suppressions=/proc/$$/cwd/leaks.supp" +
                                       " && env -u HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME " +
                                       (c.cacheHome.empty() ? "" : "XDG_CACHE_HOME=" + c.cacheHome + " ") + p.command +
                                       fmt::format(fmt::runtime(report), mine);
            ASSERT_EQ(shell(script, said, {"unshare", "-m"}), 0) << said;
            EXPECT_NE(said.find("status 0\n"), std::string::npos) << said;
            if (!c.said.empty()) {
                EXPECT_NE(said.find(c.said), std::string::npos) << said;
            }
            if (c.said.find("no log file") == std::string::npos) {
                EXPECT_EQ(said.find("no log file"), std::string::npos) << said;
            }
            EXPECT_TRUE(fs::file_size(dir_ / "out.wav") > 100000) << said;
            EXPECT_EQ(read(dir_ / "victim.txt"), "the user's own text\n") << said;
            if (!c.otherUser && c.cacheHome.empty()) {
                // Private, and left private: the host's single-instance check takes the same folder.
                const bool earlier = c.prepare != "true";  // the folder above the log's is left as it was
                EXPECT_NE(said.find(fmt::format("{} {} {}\n", earlier ? 755 : 700, ::getuid(), mine)), std::string::npos)
                    << said;
                EXPECT_NE(said.find(fmt::format("700 {} {}/state\n", ::getuid(), mine)), std::string::npos) << said;
                EXPECT_NE(said.find(fmt::format("600 {} {}/state/", ::getuid(), mine)), std::string::npos) << said;
            }
        }
    }
}

// One path for two outputs, or an output that is the piece itself (by another spelling or a link):
// refused before anything is written, with status 2.
TEST_F(HostileCasesTest, OnePathForTwoOutputsOrForThePieceIsRefused) {
    std::ofstream(dir_ / "x.wav") << "earlier";
    fs::create_symlink("x.wav", dir_ / "link.png");
    fs::create_symlink("short.mid", dir_ / "link.mid");
    fs::create_hard_link(dir_ / "short.mid", dir_ / "other-name.mid");
    fs::create_directory(dir_ / "sub");
    fs::copy_file(dir_ / "short.mid", dir_ / "song.wav");  // a MIDI file of a name an output may have
    struct Case {
        const char* what;
        std::string command;
        std::string said;
    } cases[] = {
        {"host, render and screenshot", fmt::format("{} --render x.wav --screenshot x.wav short.mid", kHost),
         "\"x.wav\" is named for both the render and the screenshot"},
        {"host, render and screenshot spelled apart", fmt::format("{} --render ./x.wav --screenshot x.wav short.mid", kHost),
         "\"x.wav\" is named for both the render and the screenshot"},
        {"host, the screenshot a link to the render", fmt::format("{} --render x.wav --screenshot link.png short.mid", kHost),
         "\"link.png\" is named for both the render and the screenshot"},
        {"host, render into the piece", fmt::format("{} --render short.mid short.mid", kHost),
         "\"short.mid\" is the piece \"short.mid\" itself: the render would be written over it"},
        {"host, render into the piece spelled apart", fmt::format("{} --render sub/../short.mid ./short.mid", kHost),
         "\"sub/../short.mid\" is the piece \"./short.mid\" itself"},
        {"host, render into a link to the piece", fmt::format("{} --render link.mid --piece short.mid", kHost),
         "\"link.mid\" is the piece \"short.mid\" itself"},
        {"host, render into another name of the piece", fmt::format("{} --render other-name.mid short.mid", kHost),
         "\"other-name.mid\" is the piece \"short.mid\" itself"},
        {"host, screenshot into the piece", fmt::format("{} --render y.wav --screenshot short.mid short.mid", kHost),
         "\"short.mid\" is the piece \"short.mid\" itself: the screenshot would be written over it"},
        {"host without a display, output into the piece", fmt::format("{} --output ./short.mid short.mid", kHost),
         "\"./short.mid\" is the piece \"short.mid\" itself"},
        {"zq_render, into the MIDI file", fmt::format("{} -o short.mid short.mid", kRender),
         "\"short.mid\" is the MIDI file \"short.mid\" itself: the render would be written over it"},
        {"zq_render, into the MIDI file spelled apart", fmt::format("{} -o ./sub/../short.mid {}/short.mid", kRender, "."),
         "\"./sub/../short.mid\" is the MIDI file \"./short.mid\" itself"},
        {"zq_render, into a link to the MIDI file", fmt::format("{} -o link.mid short.mid", kRender),
         "\"link.mid\" is the MIDI file \"short.mid\" itself"},
        {"zq_render, into a MIDI file named .wav", fmt::format("{} -o song.wav ./song.wav", kRender),
         "\"song.wav\" is the MIDI file \"./song.wav\" itself"},
        {"host, into a MIDI file named .wav", fmt::format("{} --render ./song.wav song.wav", kHost),
         "\"./song.wav\" is the piece \"song.wav\" itself"},
    };
    const auto before = contents(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_EQ(shell(c.command, said), 2) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("so nothing is written"), std::string::npos) << said;
        EXPECT_EQ(contents(dir_), before) << said;
    }
    // Two files of their own are both written.
    std::string said;
    ASSERT_EQ(shell(fmt::format("{} --render x.wav --screenshot x.png short.mid", kHost), said), 0) << said;
    EXPECT_GT(fs::file_size(dir_ / "x.wav"), 100000u);
    EXPECT_EQ(read(dir_ / "x.png").substr(1, 3), "PNG");
    EXPECT_EQ(read(dir_ / "short.mid"), before.at("short.mid"));
}

// Bad options of the host: refused with status 2 and a line naming the option and what it may be,
// before anything is loaded or written.
TEST_F(HostileCasesTest, BadHostOptionsAreRefusedWithWhatTheyMayBe) {
    struct Case {
        const char* what;
        std::string args;
        std::string said;
        std::string environment = "";  // set before the program (a shell assignment)
    } cases[] = {
        {"an unknown driver", "--driver bogus short.mid",
         "bad value for --driver: unknown audio driver \"bogus\" (choose jack, file or null)"},
        {"an unknown driver with a render", "--render out.wav --driver bogus short.mid", "bad value for --driver"},
        // The driver named in the environment is judged as the option is, and the line says where it came from.
        {"an unknown driver in the environment", "short.mid",
         "bad value for ZQ_AUDIO_DRIVER: unknown audio driver \"bogus\" (choose jack, file or null)", "ZQ_AUDIO_DRIVER=bogus"},
        {"an unknown driver in the environment with a render", "--render out.wav short.mid",
         "bad value for ZQ_AUDIO_DRIVER: unknown audio driver \"bogus\"", "ZQ_AUDIO_DRIVER=bogus"},
        {"the option over the environment", "--driver bogus short.mid", "bad value for --driver: unknown audio driver",
         "ZQ_AUDIO_DRIVER=null"},
        {"a screenshot named .jpg", "--render out.wav --screenshot s.jpg short.mid",
         "bad value for --screenshot: \"s.jpg\": the screenshot is a PNG image, so its name ends in .png"},
        {"a length shorter than a frame", "--seconds 1e-9 short.mid",
         "bad value for --seconds: \"1e-9\": a number of seconds from 0.001 to 86400"},
        {"an unknown option", "--bogus short.mid", "bad option: --bogus"},
    };
    const auto before = contents(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_EQ(shell(c.environment + " " + kHost + " " + c.args, said), 2) << said;
        EXPECT_EQ(said.find("through the host"), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(contents(dir_), before) << said;
    }
}

// The bytes of `said` that a terminal would act on (a line feed ends a line; a carriage return may start
// zq_render's progress line, which it rewrites in place).
std::string controlBytesIn(const std::string& said) {
    std::string found;
    for (std::size_t i = 0; i < said.size(); ++i) {
        const auto c = static_cast<unsigned char>(said[i]);
        if (c == '\n' || (c == '\r' && said.compare(i + 1, 10, "Rendering ") == 0)) continue;
        if (c < 0x20 || c == 0x7f) found += fmt::format("\\x{:02x} at {}; ", c, i);
    }
    return found;
}

// Names with an escape sequence, a line break or bytes that are no UTF-8, as outputs and as pieces of both
// programs, written, refused and missing: no control byte reaches the terminal, every line names the file
// as its \xNN form (a plain name as it is), and the file on the disk has its real name.
TEST_F(HostileCasesTest, NamesReachTheTerminalOnlyInTheirPrintableForm) {
    struct Name {
        const char* what;
        std::string name, shown;
    } names[] = {
        {"an escape sequence", "esc\x1b[31mred", "esc\\x1b[31mred"},
        {"a line break", "two\nlines", "two\\x0alines"},
        {"bytes that are no UTF-8", "bad\xff\xfe", "bad\\xff\\xfe"},
        {"a plain name", "Walk 3 (\xc3\xa9)", "Walk 3 (\xc3\xa9)"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.what);
        writeBytes(dir_ / (n.name + ".mid"), piece(4));
        struct Run {
            const char* what;
            std::vector<std::string> args;
            int status;
            std::string said;     // a line the output holds, as it is shown
            std::string written;  // the file made, by its real name (empty: none)
        } runs[] = {
            {"zq_render writes", {kRender, "-o", n.name + " render.wav", n.name + ".mid"}, 0, n.shown + " render.wav: ",
             n.name + " render.wav"},
            {"zq_render, a missing piece", {kRender, "-o", "x.wav", n.name + "-gone.mid"}, 1,
             "could not read the MIDI file \"" + n.shown + "-gone.mid\"", ""},
            {"zq_render, an output that cannot be", {kRender, "-o", n.name + "/x.wav", "short.mid"}, 1,
             "cannot write \"" + n.shown + "/x.wav\": its folder \"" + n.shown + "\" does not exist", ""},
            {"host, a piece rendered beside it", {kHost, n.name + ".mid"}, 0, n.shown + ".wav: ", n.name + ".wav"},
            {"host, a missing piece", {kHost, "--render", "x.wav", n.name + "-gone.mid"}, 1,
             "cannot render \"" + n.shown + "-gone.mid\"", ""},
            {"host, the output named for the piece", {kHost, "--render", n.name + ".mid", n.name + ".mid"}, 2,
             "\"" + n.shown + ".mid\" is the piece \"" + n.shown + ".mid\" itself", ""},
        };
        for (const Run& r : runs) {
            SCOPED_TRACE(r.what);
            std::vector<std::string> args = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.string()};
            args.insert(args.end(), r.args.begin(), r.args.end());
            std::string said;
            EXPECT_EQ(test::runProgram(args, &said, environment(), true), r.status) << said;
            EXPECT_EQ(controlBytesIn(said), "") << said;
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
            if (!r.written.empty()) {
                EXPECT_GT(fs::file_size(dir_ / r.written), 100000u) << said;
            }
        }
    }
}

// Folders named in the environment that cannot be used: a documents root that is a file or a device, a
// sample cache in the kernel's /proc. Each is said once, in one line with its true cause, the render goes on,
// and nothing is changed there (a folder's mode narrowed to the user's would close /proc to everyone else).
TEST_F(HostileCasesTest, UnusableFoldersInTheEnvironmentAreSaidOnceWithTheirCause) {
    std::ofstream(dir_ / "a-file") << "not a folder";
    struct Case {
        const char* what;
        std::string variable, value;
        std::string said;      // the one line about it, in part
        std::string aboutIt;   // what every line about it holds
    } cases[] = {
        {"a documents root that is a file", "ZQ_DOCUMENTS_ROOT", (dir_ / "a-file").string(),
         "'" + (dir_ / "a-file").string() + "' is a file, not a folder", "Presets"},
        {"a documents root that is a device", "ZQ_DOCUMENTS_ROOT", "/dev/null", "'/dev/null' is a device, not a folder",
         "Presets"},
        {"the sample cache in /proc", "ZQ_SAMPLE_CACHE", "/proc",
         "SampleCache: WARNING: no sample cache (the folder /proc is on the kernel's proc file system, where no files "
         "can be kept); samples are read whole",
         "SampleCache"},
    };
    struct stat procBefore {};
    ASSERT_EQ(::stat("/proc", &procBefore), 0);
    for (const Case& c : cases) {
        for (const std::string& program : {std::string(kRender), std::string(kHost)}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, program == kHost ? "host" : "zq_render"));
            std::vector<std::string> env;
            for (const std::string& e : environment())
                if (e.rfind(c.variable + "=", 0) != 0) env.push_back(e);
            env.push_back(c.variable + "=" + c.value);
            const std::vector<std::string> args =
                program == kHost ? std::vector<std::string>{kHost, "--render", (dir_ / "out.wav").string(),
                                                            (dir_ / "short.mid").string()}
                                 : std::vector<std::string>{kRender, "-q", "-o", (dir_ / "out.wav").string(),
                                                            (dir_ / "short.mid").string()};
            std::string said;
            EXPECT_EQ(test::runProgram(args, &said, env, true), 0) << said;
            std::size_t lines = 0;
            for (std::size_t at = 0, eol; (eol = said.find('\n', at)) != std::string::npos; at = eol + 1) {
                const std::string line = said.substr(at, eol - at);
                lines += line.find(c.aboutIt) != std::string::npos ? 1 : 0;
                EXPECT_NE(line.rfind(" : ", 0), 0u) << "a line that begins with a blank name: " << line;
            }
            EXPECT_EQ(lines, 1u) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_GT(fs::file_size(dir_ / "out.wav"), 100000u) << said;
            struct stat proc {};
            ASSERT_EQ(::stat("/proc", &proc), 0);
            EXPECT_EQ(proc.st_mode, procBefore.st_mode) << said;
            if (proc.st_mode != procBefore.st_mode) ::chmod("/proc", procBefore.st_mode & 07777);  // as it was
        }
    }
}

// Under a memory limit (ulimit -v) both programs end with status 1 and a line that names memory as the
// cause, never by a signal; nothing is left behind. (The sanitizers reserve more address space than any
// such limit allows: there the programs could not start at all.)
TEST_F(HostileCasesTest, UnderAMemoryLimitBothProgramsSayItIsMemory) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers' own reservations exceed the limits tried";
    struct Case {
        const char* what;
        int kibibytes;
        std::string command;
    } cases[] = {
        {"zq_render", 100000, fmt::format("{} -q -o out.wav short.mid", kRender)},
        {"host", 100000, fmt::format("{} --render out.wav short.mid", kHost)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        ASSERT_EQ(shell(fmt::format("(ulimit -v {}; {}); echo \"status $?\"", c.kibibytes, c.command), said), 0) << said;
        // Ended with a status of its own (a model that could not be read leaves the rest to render), not by a signal.
        EXPECT_TRUE(said.find("status 1\n") != std::string::npos || said.find("status 0\n") != std::string::npos) << said;
        EXPECT_NE(said.find("out of memory while "), std::string::npos) << said;
        EXPECT_NE(said.find("(the address space is limited to"), std::string::npos) << said;
        EXPECT_EQ(partialFiles(dir_), std::vector<std::string>{});
        fs::remove(dir_ / "out.wav");
    }
}

// Outputs that are not regular files, in the host as in zq_render: a link's file is replaced beside itself
// and keeps its mode, /dev/full is written into and says it is full, a FIFO is refused and stays a FIFO; a
// name of 255 bytes is written. Two runs: each names a render and a screenshot.
TEST_F(HostileCasesTest, OutputsThatAreNotRegularFilesAreWrittenThroughOrRefused) {
    std::ofstream(dir_ / "real.wav") << "earlier";
    fs::permissions(dir_ / "real.wav", fs::perms(0640));
    fs::create_symlink("real.wav", dir_ / "link.wav");
    fs::create_symlink("/dev/full", dir_ / "full.wav");
    ::mkfifo((dir_ / "fifo.png").c_str(), 0600);
    const std::string longName = std::string(251, 'n') + ".png";
    struct Case {
        const char* what;
        std::string command;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"a link to a file, a name of 255 bytes",
         fmt::format("{} --render link.wav --screenshot {} short.mid", kHost, longName), 0,
         {"link.wav: 6.000 s through the host", ", in place of the earlier file", longName + ": the main screen"}},
        {"a link to /dev/full, a FIFO", fmt::format("{} --render full.wav --screenshot fifo.png short.mid", kHost), 1,
         {"cannot write \"full.wav\": No space left on device", "cannot write \"fifo.png\": it is a FIFO (a named pipe)"}},
        // zq_render follows the same rule: a file replaced is said to be, a character device of any name is written into.
        {"zq_render, a link to a file", fmt::format("{} -q -o link.wav short.mid", kRender), 0,
         {"link.wav: ", ", in place of the earlier file"}},
        {"zq_render, /dev/null", fmt::format("{} -q -o /dev/null short.mid", kRender), 0, {"/dev/null: "}},
        {"host, /dev/null", fmt::format("{} --render /dev/null short.mid", kHost), 0, {"/dev/null: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_EQ(shell(c.command, said), c.status) << said;
        for (const std::string& line : c.said) EXPECT_NE(said.find(line), std::string::npos) << said;
        if (c.status == 0) {
            EXPECT_EQ(said.find("in place of the earlier file") != std::string::npos,
                      c.command.find("link.wav") != std::string::npos)
                << said;
        }
    }
    EXPECT_EQ(fs::read_symlink(dir_ / "link.wav"), "real.wav");
    EXPECT_GT(fs::file_size(dir_ / "real.wav"), 100000u);
    EXPECT_EQ(fs::status(dir_ / "real.wav").permissions(), fs::perms(0640));
    EXPECT_EQ(read(dir_ / longName).substr(1, 3), "PNG");
    EXPECT_EQ(fs::read_symlink(dir_ / "full.wav"), "/dev/full");
    EXPECT_EQ(fs::symlink_status(dir_ / "fifo.png").type(), fs::file_type::fifo);
    EXPECT_EQ(partialFiles(dir_), std::vector<std::string>{});
}

// A render ended by a signal other than SIGINT and SIGTERM removes its unfinished file, leaves the
// earlier file at the path as it was, and ends as that signal ends a program (a real broken pipe too).
TEST_F(HostileCasesTest, ARenderEndedByAnySignalLeavesNoPartialFile) {
    writeBytes(dir_ / "piece.mid", piece(600));  // long enough to be stopped while it writes
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's core would be left in the folder
    struct Program {
        const char* name;
        std::vector<std::string> args;
    } programs[] = {
        {"zq_render", {kRender, "-q", "-o", (dir_ / "out.wav").string(), (dir_ / "piece.mid").string()}},
        {"host", {kHost, "--render", (dir_ / "out.wav").string(), (dir_ / "piece.mid").string()}},
    };
    for (const Program& p : programs) {
        for (int sig : {SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE}) {
            SCOPED_TRACE(fmt::format("{}, {}", p.name, strsignal(sig)));
            for (const auto& f : partialFiles(dir_)) fs::remove(f);
            std::ofstream(dir_ / "out.wav") << "earlier";
            fs::remove(dir_ / "said.txt");
            const pid_t pid = test::startProgram(p.args, environment(), (dir_ / "said.txt").string());
            ASSERT_GT(pid, 0);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool writing = false;
            while (!writing && std::chrono::steady_clock::now() < end) {
                for (const auto& f : partialFiles(dir_)) {
                    std::error_code ec;
                    writing = writing || fs::file_size(f, ec) > 100000;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(writing) << read(dir_ / "said.txt");
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << ": " << read(dir_ / "said.txt");
            EXPECT_EQ(read(dir_ / "out.wav"), "earlier");
            EXPECT_EQ(partialFiles(dir_), std::vector<std::string>{});
        }
    }
    // A real broken pipe: the reader of the progress line goes away while the render runs.
    std::ofstream(dir_ / "out.wav") << "earlier";
    std::string said;
    ASSERT_EQ(shell(fmt::format("bash -c '\"$0\" -o out.wav piece.mid | head -c 1 >/dev/null; echo \"status ${{PIPESTATUS[0]}}\"' {}",
                                kRender),
                    said),
              0)
        << said;
    EXPECT_NE(said.find(fmt::format("status {}", 128 + SIGPIPE)), std::string::npos) << said;
    EXPECT_EQ(read(dir_ / "out.wav"), "earlier");
    EXPECT_EQ(partialFiles(dir_), std::vector<std::string>{});
}

// A signal ignored when the render started stays ignored, in both programs and in the host's job without a
// display: `cmd &` in a script (the shell ignores the interrupt for it), nohup (the hangup), `trap '' TERM`.
// Sent that signal halfway, the render goes on to its end, writes its file and leaves no partial file.
TEST_F(HostileCasesTest, ASignalIgnoredAtTheStartStaysIgnored) {
    writeBytes(dir_ / "medium.mid", piece(120));
    struct Program {
        const char* name;
        std::string command;  // run in the test's folder
        const char* written;
    } programs[] = {
        {"zq_render", fmt::format("\"{}\" -q -o out.wav medium.mid", kRender), "out.wav"},
        {"host --render", fmt::format("\"{}\" --render out.wav medium.mid", kHost), "out.wav"},
        {"host without a display", fmt::format("\"{}\" medium.mid", kHost), "medium.wav"},
    };
    struct Ignored {
        const char* signal;
        const char* how;  // what the shell does before it starts the program in the background
    } ignored[] = {{"INT", ""}, {"TERM", "trap '' TERM; "}, {"HUP", "trap '' HUP; "}};
    for (const Program& p : programs) {
        for (const Ignored& i : ignored) {
            SCOPED_TRACE(fmt::format("{}, SIG{}", p.name, i.signal));
            for (const auto& f : partialFiles(dir_)) fs::remove(f);
            fs::remove(dir_ / "medium.wav");
            std::ofstream(dir_ / "out.wav") << "earlier";
            // The signal goes once the partial file is there (at most 60 s of waiting for it, and no longer
            // than the program runs).
            const std::string script = fmt::format(
                "{}{} & pid=$!; n=0; "
                "while kill -0 $pid 2>/dev/null && [ -z \"$(find . -maxdepth 1 -name '*.part-*' -size +100k)\" ] && "
                "[ $n -lt 6000 ]; do "
                "sleep 0.01; n=$((n+1)); done; kill -{} $pid; wait $pid; echo \"status $?\"",
                i.how, p.command, i.signal);
            std::string said;
            ASSERT_EQ(shell(script, said), 0) << said;
            EXPECT_NE(said.find("status 0"), std::string::npos) << said;
            EXPECT_GT(fs::file_size(dir_ / p.written), 1000000u) << said;
            EXPECT_EQ(partialFiles(dir_), std::vector<std::string>{}) << said;
        }
    }
}

}  // namespace
}  // namespace zq
