// Copying a file the user opens into the documents folder: only a regular file's whole content arrives,
// nothing half-written stays, an existing file is kept, and every refusal says why.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/app/DocumentImport.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/TemporaryFiles.h"

namespace {

using namespace zq;
namespace fs = std::filesystem;
using Status = DocumentImport::Status;

// Gives a status as text, for readable failure messages and because the child processes below can
// hand back nothing but text.
const char* statusName(Status s) {
    switch (s) {
        case Status::copied: return "copied";
        case Status::exists: return "exists";
        case Status::refused: return "refused";
        case Status::failed: return "failed";
    }
    return "?";
}

// A file that cannot be opened reads as "", the same as an empty one, so a test that must tell
// them apart also checks that the file exists.
std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists hidden files too, which is how a leftover temporary copy shows up. Directory order is
// unspecified, hence the sort. A folder that cannot be read gives an empty list instead of an
// exception.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `body` in a child process (its own mounts stay there); what it returns, or "" when it died.
std::string inChild(const std::function<std::string()>& body) {
    int pipe_[2];
    if (pipe(pipe_) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_[0]);
        // A failed expectation inside the body would be recorded in the child's copy of the test
        // state and lost. Bodies therefore return what they saw as text, and the parent does the
        // asserting.
        const std::string out = body();
        (void)!write(pipe_[1], out.data(), out.size());
        // Leaves without running exit handlers or destructors, so the forked copy of the test
        // program does not carry on with the remaining tests or clean up the folder the parent
        // still uses.
        _exit(0);
    }
    // The parent must drop its own write end: while it is open, read() would never see the end of
    // the data and the loop below would hang.
    close(pipe_[1]);
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting for the child. The other way round, output larger than the
    // pipe holds would block the child in write() and the parent in waitpid().
    for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    close(pipe_[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// Undoes the newline-joined reports of the child bodies. Empty fields are kept, so "a\n\nb" gives
// three and "" gives one, and a field's position stays fixed.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out(1);
    for (const char c : text) {
        if (c == '\n') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// A private mount namespace with a small tmpfs at `at`; false where the test may not mount.
bool mountSmallDisk(const fs::path& at, const char* options) {
    // Call this in a child process: the new namespace belongs to the calling process for the rest
    // of its life, even when a later step fails.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace can still share mount events with the one it was copied from. Making the
    // whole tree private first keeps the tmpfs from appearing outside the child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
}

// Gives each test a fresh pair of folders: sources go into incoming(), and documents() is the
// import's target, whose listing shows whether anything was left behind.
class DocumentImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at once, the counter the tests within one
        // program.
        dir_ = fs::temp_directory_path() / fmt::format("zq-import-{}-{}", getpid(), counter_++);
        fs::create_directories(incoming());
        fs::create_directories(documents());
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken write permission from this folder, and a change made in a child
        // process stays on disk. Without the reset its contents could not be removed.
        fs::permissions(documents(), fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path incoming() const { return dir_ / "incoming"; }
    fs::path documents() const { return dir_ / "documents"; }
    fs::path file(const std::string& name, const std::string& content) const {
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // file before the path is returned.
        std::ofstream(incoming() / name, std::ios::binary) << content;
        return incoming() / name;
    }

    static inline int counter_ = 0;
    fs::path dir_;
};

// Each case makes its source, imports it under the same name and compares the whole documents
// folder with the list expected so far. The cases share that folder, so a stray file from one
// would also fail those after it.
TEST_F(DocumentImportTest, OnlyARegularFilesContentIsCopiedAndAnExistingFileIsKept) {
    file("piece.mid", "MThd-piece");
    fs::create_directories(incoming() / "folder");
    std::ofstream(documents() / "kept.mid") << "kept";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        Status status;
        std::string reason;   // a part of it
        std::string content;  // of the copy, when copied
    };
    // Root reads files whatever their permission bits say, so the unreadable case turns into a
    // plain copy when the tests run as root.
    const bool root = geteuid() == 0;
    // The long name is 251 letters plus ".mid", 255 bytes in all. A temporary name made by adding
    // to it would be too long for common file systems.
    const Case cases[] = {
        {"plain.mid", [&](const fs::path& p) { fs::copy_file(incoming() / "piece.mid", p); }, Status::copied, "",
         "MThd-piece"},
        {std::string(251, 'n') + ".mid", [&](const fs::path& p) { fs::copy_file(incoming() / "piece.mid", p); },
         Status::copied, "", "MThd-piece"},  // the longest name a folder holds
        // A link is followed to a regular file this user can read: its content arrives, not the link.
        {"link.mid", [&](const fs::path& p) { fs::create_symlink(incoming() / "piece.mid", p); }, Status::copied, "",
         "MThd-piece"},
        {"link-to-folder.mid", [&](const fs::path& p) { fs::create_directory_symlink(incoming() / "folder", p); },
         Status::refused, "it is a folder, not a file", ""},
        {"dangling.mid", [&](const fs::path& p) { fs::create_symlink(incoming() / "none.mid", p); }, Status::failed,
         "it cannot be read: No such file or directory", ""},
        {"dir.mid", [](const fs::path& p) { fs::create_directories(p / "inner.mid"); }, Status::refused,
         "it is a folder, not a file", ""},
        {"fifo.mid", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, Status::refused, "not a regular file", ""},
        {"kept.mid", [&](const fs::path& p) { std::ofstream(p) << "new"; }, Status::exists,
         "a file of that name is in the documents folder already", ""},
        {"unreadable.mid",
         [&](const fs::path& p) {
             // The content has to be written before the permissions go, since afterwards the owner
             // could not open the file either.
             std::ofstream(p) << "secret";
             fs::permissions(p, fs::perms::none);
         },
         root ? Status::copied : Status::failed, root ? "" : "it cannot be read: Permission denied",
         root ? "secret" : ""},
    };
    // Starts with the file placed there beforehand and grows by the name of each case that should
    // be copied.
    std::vector<std::string> expected = {"kept.mid"};
    for (const auto& c : cases) {
        const fs::path source = incoming() / c.name;
        c.make(source);
        const auto r = importDocument(source.string(), documents().string(), c.name);
        EXPECT_STREQ(statusName(r.status), statusName(c.status)) << c.name << ": " << r.reason;
        if (c.reason.empty()) EXPECT_EQ(r.reason, "") << c.name;
        else EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        if (c.status == Status::copied) {
            expected.push_back(c.name);
            // symlink_status() does not follow links. A copied link would have the right content
            // when read, and fails here instead.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(documents() / c.name))) << c.name;
            EXPECT_EQ(contentOf(documents() / c.name), c.content) << c.name;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(documents()), expected) << c.name;  // nothing else, no temporary copy
    }
    EXPECT_EQ(contentOf(documents() / "kept.mid"), "kept");
}

// A start killed while copying leaves its hidden copy; the next import into the folder removes it.
TEST_F(DocumentImportTest, ACopyLeftByAKilledStartGoesWithTheNextImport) {
    // The child plays the program that dies in mid-copy. SIGKILL cannot be caught, so no cleanup
    // of its own can run and the half-written file stays.
    const pid_t child = fork();
    if (child == 0) {
        std::string temporary = fnd::temporaryPattern(documents().string(), fnd::TemporaryKind::import);
        // mkstemp() writes the final name into the string it is given, so the pattern must be a
        // modifiable string.
        const int fd = mkstemp(temporary.data());
        if (fd >= 0) (void)!write(fd, "MThd-half", 9);
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    // Once reaped, the child is truly gone rather than a zombie, and the process id in its file's
    // name no longer stands for a process.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto left = names(documents());
    ASSERT_EQ(left.size(), 1u);
    // rfind() with position 0 is a prefix test: the name must begin with the dead child's process
    // id, not merely contain it.
    EXPECT_EQ(left[0].rfind(fmt::format(".import-{}-", child), 0), 0u) << left[0];

    // Must exist before the import, or the line about the removed file would be missed.
    fnd::LogCapture log;
    const auto copied = importDocument(file("piece.mid", "MThd-whole").string(), documents().string(), "piece.mid");
    EXPECT_EQ(copied.status, Status::copied) << copied.reason;
    EXPECT_EQ(names(documents()), (std::vector<std::string>{"piece.mid"}));
    EXPECT_TRUE(log.contains("removed 1 temporary file in " + documents().string() + " that a stopped program left behind"))
        << log.text();
}

// The source is 256 KiB and the room 64 KiB, so the copy breaks off part-way. It runs in a child
// because both the mount and the file size limit would otherwise stay with the test program.
TEST_F(DocumentImportTest, AFullDiskLeavesNothingAndTheSameFileArrivesLater) {
    // Both sources are made outside documents(), because the small disk is mounted over that
    // folder and hides what was in it.
    const fs::path source = file("big.mid", std::string(256 * 1024, 'x'));
    const fs::path small = file("small.mid", "MThd-small");
    const std::string out = inChild([&] {
        std::string expected = std::strerror(ENOSPC);
        if (!mountSmallDisk(documents(), "size=64k")) {
            // No mount here: the file size limit fails the writes the same way, part-way through.
            signal(SIGXFSZ, SIG_IGN);
            // The limit applies to each file, not to the folder, so the later small file still
            // fits. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of
            // killing the process.
            const rlimit limit{64 * 1024, 64 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no way to fill the disk");
            expected = std::strerror(EFBIG);
        }
        const auto full = importDocument(source.string(), documents().string(), "big.mid");
        // Counted before the second import, which adds a file of its own.
        const std::size_t left = names(documents()).size();
        // The name is not taken by a partial copy: the file arrives once there is room.
        const auto later = importDocument(small.string(), documents().string(), "big.mid");
        // The folder's content is gathered here because a tmpfs mounted in the child disappears
        // with it. fmt prints a bool as "true" or "false", which the checks below compare as text.
        return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", statusName(full.status),
                           full.reason.find(expected) != std::string::npos, left, statusName(later.status),
                           contentOf(documents() / "big.mid"), full.reason);
    });
    ASSERT_NE(out, "no way to fill the disk");
    const auto f = fields(out);
    ASSERT_EQ(f.size(), 6u) << out;
    EXPECT_EQ(f[0], "failed") << out;
    EXPECT_EQ(f[1], "true") << "the reason: " << f[5];
    EXPECT_NE(f[5].find("its copy cannot be written whole: "), std::string::npos) << f[5];
    EXPECT_EQ(f[2], "0") << "a partial copy stayed";
    EXPECT_EQ(f[3], "copied");
    EXPECT_EQ(f[4], "MThd-small");
}

// There are two ways to get a folder that refuses writes, each with its own system error: a
// read-only mount gives EROFS, missing write permission EACCES. The reason must carry the text of
// the one in use.
TEST_F(DocumentImportTest, AReadOnlyFolderIsNamedAsTheReason) {
    const fs::path source = file("piece.mid", "MThd");
    const std::string out = inChild([&] {
        std::string expected = std::strerror(EROFS);
        if (mountSmallDisk(documents(), "size=64k")) {
            if (mount(nullptr, documents().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return std::string("skip: cannot make the folder read-only");
        } else if (geteuid() != 0) {
            fs::permissions(documents(), fs::perms(0555));
            expected = std::strerror(EACCES);
        } else {
            // Root that may not mount has neither way left, since permission bits do not stop it
            // from writing.
            return std::string("skip: cannot make the folder read-only");
        }
        const auto r = importDocument(source.string(), documents().string(), "piece.mid");
        return fmt::format("{}\n{}\n{}\n{}", statusName(r.status), r.reason.find(expected) != std::string::npos,
                           names(documents()).size(), r.reason);
    });
    // The child reports a skip as text, because GTEST_SKIP() there would not reach the parent's
    // result.
    if (out.rfind("skip", 0) == 0) GTEST_SKIP() << out;
    const auto f = fields(out);
    ASSERT_EQ(f.size(), 4u) << out;
    EXPECT_EQ(f[0], "failed");
    EXPECT_EQ(f[1], "true") << "the reason: " << f[3];
    EXPECT_EQ(f[2], "0");
    EXPECT_NE(f[3].find("nothing can be written into the documents folder " + documents().string()), std::string::npos)
        << f[3];
}

}  // namespace

namespace {

// What a running program says of a file a later start hands it, before it opens it.
TEST_F(DocumentImportTest, AFileHandedOverIsJudgedBeforeItIsOpened) {
    file("piece.mid", "MThd");
    file("Loud.MIDI", "MThd");
    file("notes.txt", "text");
    file("kept.kar", "MThd");
    std::ofstream(documents() / "kept.kar") << "kept";
    // Carries a MIDI name so that it passes the name check and is refused for being a folder.
    fs::create_directories(incoming() / "folder.mid");
    file("fake.mid", "not midi");
    file("empty.mid", "");
    // The length is passed explicitly because the text holds zero bytes, at which a plain C string
    // would end. This and the next file share the RIFF start and differ in the type after it, so
    // "RIFF" alone must not be enough.
    file("song.rmi.mid", std::string("RIFF\x10\0\0\0RMIDdata", 16));
    file("wave.mid", std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
    using Kind = OpenedFileCheck::Kind;
    struct Case {
        std::string name;
        bool accepted;
        Kind kind;
        std::string said;  // a part of it
    } cases[] = {
        {"piece.mid", true, Kind::copy, "opened: copied into the documents folder, where the toolbar's Files lists it"},
        {"Loud.MIDI", true, Kind::copy, "opened: copied into the documents folder"},
        // Nothing is opened or copied: the file there stays, and the answer says so.
        {"kept.kar", true, Kind::kept, "not copied: a file of that name is already in the documents folder, and that one is kept"},
        {"notes.txt", false, Kind::notMidiName, "not a MIDI file"},
        {"missing.mid", false, Kind::unreadable, "no such file"},
        {"folder.mid", false, Kind::notRegular, "it is a folder, not a file"},
        {"no-extension", false, Kind::notMidiName, "not a MIDI file"},
        // The content is judged, not the name.
        {"fake.mid", false, Kind::notMidiContent,
         "not a MIDI file: its content is neither a standard MIDI file (which begins with \"MThd\") nor an RMID file"},
        {"empty.mid", false, Kind::notMidiContent, "not a MIDI file: it is empty"},
        {"song.rmi.mid", true, Kind::copy, "copied into the documents folder"},
        {"wave.mid", false, Kind::notMidiContent, "not a MIDI file: its content is neither"},
    };
    for (const auto& c : cases) {
        const OpenedFileCheck check = checkOpenedFile((incoming() / c.name).string(), documents().string());
        EXPECT_EQ(check.accepted, c.accepted) << c.name << ": " << check.said;
        EXPECT_EQ(check.kind, c.kind) << c.name << ": " << check.said;
        // `said` is matched as a part of the answer, so a case can leave out wording that it does
        // not test.
        EXPECT_NE(check.said.find(c.said), std::string::npos) << c.name << ": " << check.said;
    }
}

}  // namespace
