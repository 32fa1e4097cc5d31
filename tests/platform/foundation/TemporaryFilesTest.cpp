// Temporary files a killed program left beside their final place are removed when the folder is next used.

#include "platform/foundation/TemporaryFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace
