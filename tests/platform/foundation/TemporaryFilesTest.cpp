// Output files: written beside their place and put there whole, what is at the target (a link, a device,
// a FIFO, a name another program took meanwhile) met as a user expects, and the temporary files a killed
// program left beside their final place removed when the folder is next used.

#include "platform/foundation/TemporaryFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "TempDir.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OutputFile.h"

namespace {

using fnd::TemporaryKind;

// The id of a process that has ended (and was reaped).
pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void age(const std::string& path, int seconds) {
    struct utimbuf times {};
    times.actime = times.modtime = ::time(nullptr) - seconds;
    ::utime(path.c_str(), &times);
}

TEST(TemporaryFiles, OnlyStaleOnesOfTheirKindAreRemoved) {
    testutil::TempDir dir;
    const pid_t dead = deadPid(), self = ::getpid(), alive = ::getppid();
    struct Row {
        TemporaryKind kind;
        std::string name;
        int ageSeconds;
        bool removed;
    };
    const std::vector<Row> rows = {
        {TemporaryKind::part, fmt::format(".a.wav.part-{}-Ab3xYz", dead), 0, true},     // its writer is gone
        {TemporaryKind::part, fmt::format(".b.wav.part-{}-Ab3xYz", self), 120, false},  // this process's own
        {TemporaryKind::part, fmt::format(".c.wav.part-{}-Ab3xYz", alive), 0, false},   // being written
        {TemporaryKind::part, fmt::format(".d.wav.part-{}-Ab3xYz", alive), 120, true},  // untouched for long
        {TemporaryKind::part, ".e.wav.part-Ab3xYz", 0, false},                           // earlier naming, fresh
        {TemporaryKind::part, ".f.wav.part-Zz9q0P", 120, true},                          // earlier naming, old
        {TemporaryKind::part, fmt::format("g.wav.part-{}-Ab3xYz", dead), 120, false},   // not hidden: a user's
        {TemporaryKind::part, fmt::format(".h.wav.part-{}-Ab3xY", dead), 120, false},   // not a made name
        {TemporaryKind::part, "piece.wav", 120, false},
        {TemporaryKind::import, fmt::format(".import-{}-Ab3xYz", dead), 0, true},
        {TemporaryKind::import, ".import-Ab3xYz", 120, true},
        {TemporaryKind::import, fmt::format(".import-{}-Qw3xYz", alive), 0, false},
        {TemporaryKind::import, fmt::format(".import-{}x-Ab3xYz", dead), 120, false},
    };
    for (const TemporaryKind kind : {TemporaryKind::part, TemporaryKind::import}) {
        SCOPED_TRACE(kind == TemporaryKind::part ? "part" : "import");
        for (const Row& r : rows) {
            dir.write(r.name, "partial");
            age(dir / r.name, r.ageSeconds);
        }
        // A folder of such a name is never touched.
        std::filesystem::create_directory(dir / fmt::format(".import-{}-Dir000", dead));
        std::filesystem::create_directory(dir / fmt::format(".x.part-{}-Dir000", dead));
        fnd::LogCapture log;
        std::size_t expected = 0;
        for (const Row& r : rows) expected += r.kind == kind && r.removed;
        EXPECT_EQ(fnd::removeStaleTemporaryFiles(dir.path.string(), kind), expected);
        for (const Row& r : rows)
            EXPECT_EQ(std::filesystem::exists(dir / r.name), !(r.kind == kind && r.removed)) << r.name;
        EXPECT_TRUE(std::filesystem::is_directory(dir / fmt::format(".import-{}-Dir000", dead)));
        EXPECT_EQ(log.lines().front(), fmt::format("removed {} temporary files in {} that a stopped program left behind",
                                                   expected, dir.path.string()));
        // Once clean, the next use says nothing.
        log.clear();
        EXPECT_EQ(fnd::removeStaleTemporaryFiles(dir.path.string(), kind), 0u);
        EXPECT_EQ(log.text(), "");
    }
}

// A program killed while writing leaves its partial file; the next output file in that folder removes it.
TEST(TemporaryFiles, AKilledWritersPartialFileGoesWhenTheFolderIsNextUsed) {
    testutil::TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto file = fnd::OutputFile::create(dir / "render.wav");
        if (file) (void)file->write("RIFF", 4);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    auto hidden = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename().string().rfind(".render.wav.part-", 0) == 0) out.push_back(e.path().string());
        return out;
    };
    ASSERT_EQ(hidden().size(), 1u);
    EXPECT_NE(hidden().front().find(fmt::format(".part-{}-", child)), std::string::npos) << hidden().front();

    fnd::LogCapture log;
    auto next = fnd::OutputFile::create(dir / "other.wav");
    ASSERT_TRUE(next);
    EXPECT_TRUE(hidden().empty());
    EXPECT_TRUE(log.contains("removed 1 temporary file in " + dir.path.string() + " that a stopped program left behind"))
        << log.text();
    EXPECT_TRUE(std::filesystem::exists(next->temporaryPath()));  // its own stays
}

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `text` as an output file of that name: what the writer said (the reason, or "written to <name>").
std::string writeOutput(const std::string& target, const std::string& text, fnd::OutputName name = fnd::OutputName::given) {
    auto file = fnd::OutputFile::create(target, name);
    if (!file) return file.error().description;
    if (auto w = file->write(text.data(), text.size()); !w) return w.error().description;
    if (auto c = file->commit(); !c) return c.error().description;
    return "written to " + file->target();
}

// What is at the target decides how it is written: a link's file is replaced beside itself (keeping its
// own mode) or made, a character device is written into, a FIFO, socket or folder is refused and left as
// it was; any name the folder takes is written, however long.
TEST(OutputFile, WhatIsAtTheTargetIsWrittenThroughOrRefusedWithTheReason) {
    testutil::TempDir dir;
    const mode_t mask = ::umask(022);
    const std::string longest(251, 'n'), longName = longest + ".wav";  // 255 bytes, as long as a name can be
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // puts something at the target
        std::string said;                              // the start of what the writer says
        std::string reason;                            // and the reason it gives
        std::function<void(const std::string&)> after; // checks what is there now
    } cases[] = {
        {"a FIFO", [](const std::string& t) { ::mkfifo(t.c_str(), 0600); }, "cannot write", "it is a FIFO (a named pipe)",
         [](const std::string& t) {
             struct stat st {};
             EXPECT_EQ(::lstat(t.c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         }},
        {"a link to /dev/full", [](const std::string& t) { fs::create_symlink("/dev/full", t); }, "cannot write", std::strerror(ENOSPC),
         [](const std::string& t) { EXPECT_EQ(fs::read_symlink(t), "/dev/full"); }},
        {"a link to /dev/null", [](const std::string& t) { fs::create_symlink("/dev/null", t); }, "written to", "",
         [](const std::string& t) { EXPECT_EQ(fs::read_symlink(t), "/dev/null"); }},
        {"a link to a file", [&](const std::string& t) {
             dir.write("real.wav", "earlier");
             ::chmod((dir / "real.wav").c_str(), 0640);
             fs::create_symlink("real.wav", t);
         }, "written to", "",
         [&](const std::string& t) {
             EXPECT_EQ(fs::read_symlink(t), "real.wav");
             EXPECT_EQ(contentOf(dir / "real.wav"), "new sound");
             EXPECT_EQ(fs::status(dir / "real.wav").permissions(), fs::perms(0640));
         }},
        {"a link to no file yet", [&](const std::string& t) {
             fs::create_directory(dir / "sub");
             fs::create_symlink("sub/made.wav", t);
         }, "written to", "",
         [&](const std::string& t) {
             EXPECT_EQ(fs::read_symlink(t), "sub/made.wav");
             EXPECT_EQ(contentOf(dir / "sub/made.wav"), "new sound");
             EXPECT_EQ(fs::status(dir / "sub/made.wav").permissions(), fs::perms(0644));  // a new file's, not the link's
         }},
        {"a socket", [](const std::string& t) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, t.c_str(), sizeof addr.sun_path - 1);
             (void)!::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ::close(fd);
         }, "cannot write", "it is a socket",
         [](const std::string& t) {
             struct stat st {};
             EXPECT_EQ(::lstat(t.c_str(), &st), 0);
             EXPECT_TRUE(S_ISSOCK(st.st_mode));
         }},
        {"a name of 255 bytes", [](const std::string&) {}, "written to", "",
         [&](const std::string& t) { EXPECT_EQ(contentOf(t), "new sound"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A socket's name must fit its address; the others stand in the test's folder.
        const std::string target = std::string(c.what) == "a socket" ? fmt::format("/tmp/zq-out-{}.wav", ::getpid())
                                   : std::string(c.what) == "a name of 255 bytes" ? dir / longName
                                                                                  : dir / "out.wav";
        fs::remove(target);
        c.make(target);
        const std::string said = writeOutput(target, "new sound");
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        c.after(target);
        // Nothing left beside it.
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
        fs::remove(target);
    }
    ::umask(mask);
}

// Two programs racing, time and again, for names that each made up as free: each keeps its own file, at
// the name it says, and neither is put in place of the other's.
TEST(OutputFile, TwoProgramsRacingForAMadeUpNameKeepBothFiles) {
    testutil::TempDir dir;
    constexpr int kRounds = 100;
    int pipes[2][2];
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(::pipe(pipes[c]), 0);
        children[c] = ::fork();
        if (children[c] == 0) {
            char start;
            (void)!::read(go[0], &start, 1);
            std::string names;
            for (int r = 0; r < kRounds; ++r)
                names += writeOutput(dir / fmt::format("piece-{}.wav", r), fmt::format("{}:{}", c, r),
                                     fnd::OutputName::madeUp) + "\n";
            (void)!::write(pipes[c][1], names.data(), names.size());
            ::_exit(0);
        }
        ::close(pipes[c][1]);
    }
    (void)!::write(go[1], "xx", 2);  // both start at once
    std::set<std::string> said;
    for (int c = 0; c < 2; ++c) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipes[c][0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        ::close(pipes[c][0]);
        int status = 0;
        ::waitpid(children[c], &status, 0);
        // Each says the name it wrote, and that file holds what it wrote.
        std::size_t at = 0;
        for (int r = 0; r < kRounds; ++r) {
            const std::size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos) << text;
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            ASSERT_EQ(line.rfind("written to ", 0), 0u) << line;
            const std::string name = line.substr(11);
            EXPECT_EQ(contentOf(name), fmt::format("{}:{}", c, r)) << name;
            said.insert(name);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(said.size(), std::size_t(2 * kRounds));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2 * kRounds);
    // The second of each pair got the next free name.
    EXPECT_TRUE(said.count(dir / "piece-7.wav") && said.count(dir / "piece-7-2.wav"));
    // A name at the file systems' limit keeps its number; its stem gives way.
    const std::string longest = dir / (std::string(251, 'n') + ".wav");
    EXPECT_EQ(writeOutput(longest, "a", fnd::OutputName::madeUp), "written to " + longest);
    EXPECT_EQ(writeOutput(longest, "b", fnd::OutputName::madeUp), "written to " + dir / (std::string(249, 'n') + "-2.wav"));
}

}  // namespace
