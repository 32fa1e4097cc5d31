// Where the program's log may be written: its folder in a shared place (as /tmp is when the user has
// no home), made first by another user, opened up, or with a link, a FIFO, another's file or a file
// of other names in place of the log. The log is written into a file of the user's alone or not at
// all; whatever else is there stays as it was, and the terminal still gets the problems.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "support/OtherUser.h"

namespace fnd {
namespace {

namespace fs = std::filesystem;
using zq::test::asOtherUser;
using zq::test::kOtherUser;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ProgramLogPlaceTest : public ::testing::Test {
public:
    void SetUp() override {
        // A shared place, as /tmp is, and a file of the user's elsewhere that others would like written to.
        root_ = fs::temp_directory_path() / fmt::format("zq-logplace-{}-{}", ::getpid(), counter_++);
        shared_ = root_ / "tmp";
        fs::create_directories(shared_);
        fs::permissions(root_, fs::perms(0755));
        fs::permissions(shared_, fs::perms(01777));
        victim_ = root_ / "victim.txt";
        std::ofstream(victim_) << kVictimText;
        fs::permissions(victim_, fs::perms(0600));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The log's folder as the programs have it without a home: <shared>/zov-quintara-<uid>/state.
    fs::path userFolder() const { return shared_ / fmt::format("zov-quintara-{}", ::getuid()); }
    fs::path folder() const { return userFolder() / "state"; }
    fs::path log() const { return folder() / "zq_test.log"; }
    // Both folders made as the program makes them, before anything is put in.
    void ownFolders() const {
        fs::create_directories(folder());
        fs::permissions(userFolder(), fs::perms(0700));
        fs::permissions(folder(), fs::perms(0700));
    }

    static constexpr const char* kVictimText = "the user's own text\n";
    static inline int counter_ = 0;
    fs::path root_, shared_, victim_;
};

TEST_F(ProgramLogPlaceTest, TheLogIsWrittenIntoAFileOfTheUsersAloneOrNotAtAll) {
    struct Case {
        const char* name;
        std::function<void(ProgramLogPlaceTest&)> prepare;
        std::string problem;  // empty: the log is written
        bool otherUser = false;
        mode_t userFolderMode = 0700;  // when the log is written
    };
    const std::string other = fmt::format("belongs to user {}, not to this user ({})", kOtherUser, ::geteuid());
    const Case cases[] = {
        {"nothing there: made private", [](ProgramLogPlaceTest&) {}, ""},
        // The log's own folder is narrowed; the one above, which the socket's check narrows, left as it is.
        {"the folders as an earlier version left them (0755)",
         [](ProgramLogPlaceTest& t) {
             fs::create_directories(t.folder());
             fs::permissions(t.userFolder(), fs::perms(0755));
             fs::permissions(t.folder(), fs::perms(0755));
         },
         "", false, 0755},
        {"the user's folder made first by another user, with a link to the user's file",
         [](ProgramLogPlaceTest& t) {
             // The names are taken here: in the child, this user's id is the other's.
             const fs::path user = t.userFolder(), state = t.folder(), log = t.log(), victim = t.victim_;
             EXPECT_EQ(asOtherUser(kOtherUser,
                                   [&] {
                                       return ::mkdir(user.c_str(), 0755) || ::mkdir(state.c_str(), 0755) ||
                                                      ::symlink(victim.c_str(), log.c_str())
                                                  ? 1
                                                  : 0;
                                   }),
                       0);
         },
         other, true},
        {"the state folder made by another user in the user's open folder",
         [](ProgramLogPlaceTest& t) {
             fs::create_directories(t.userFolder());
             fs::permissions(t.userFolder(), fs::perms(0777));
             const fs::path state = t.folder();
             EXPECT_EQ(asOtherUser(kOtherUser, [&] { return ::mkdir(state.c_str(), 0777) ? 1 : 0; }), 0);
         },
         "can be written by other users (mode 0777; it must be 0700)", true},
        {"the user's folders open to all, with a link in place of the log",
         [](ProgramLogPlaceTest& t) {
             fs::create_directories(t.folder());
             fs::permissions(t.userFolder(), fs::perms(0777));
             fs::create_symlink(t.victim_, t.log());
         },
         "can be written by other users (mode 0777; it must be 0700)"},
        {"a link in place of the log", [](ProgramLogPlaceTest& t) { t.ownFolders(), fs::create_symlink(t.victim_, t.log()); },
         "is a symbolic link, and the log is not written through one"},
        {"a link to nothing in place of the log",
         [](ProgramLogPlaceTest& t) { t.ownFolders(), fs::create_symlink(t.root_ / "made-by-the-log", t.log()); },
         "is a symbolic link, and the log is not written through one"},
        {"the user's file under a second name (a hard link)",
         [](ProgramLogPlaceTest& t) { t.ownFolders(), fs::create_hard_link(t.victim_, t.log()); },
         "the file has other names (hard links)"},
        {"a FIFO in place of the log",
         [](ProgramLogPlaceTest& t) {
             t.ownFolders();
             EXPECT_EQ(::mkfifo(t.log().c_str(), 0600), 0);
         },
         "it is not a regular file"},
        {"a log of another user's",
         [](ProgramLogPlaceTest& t) {
             t.ownFolders();
             std::ofstream(t.log()) << "theirs\n";
             EXPECT_EQ(::chown(t.log().c_str(), kOtherUser, kOtherUser), 0);
             fs::permissions(t.log(), fs::perms(0666));
         },
         other, true},
        {"a log of the user's that all can read (0666): narrowed, its lines kept",
         [](ProgramLogPlaceTest& t) {
             t.ownFolders();
             std::ofstream(t.log()) << "earlier run\n";
             fs::permissions(t.log(), fs::perms(0666));
         },
         ""},
        {"a link in place of the previous run's file: replaced, not followed",
         [](ProgramLogPlaceTest& t) {
             t.ownFolders();
             std::ofstream(t.log()) << "earlier run\n";
             fs::permissions(t.log(), fs::perms(0600));
             fs::create_symlink(t.victim_, t.log().string() + ".1");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !zq::test::whyNoOtherUser().empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << zq::test::whyNoOtherUser() << "\n";
            continue;
        }
        TearDown();
        SetUp();
        c.prepare(*this);
        const bool hadEarlier = fs::is_regular_file(fs::symlink_status(log())) && read(log()) == "earlier run\n";
        std::string terminal;
        {
            ProgramLog::Options o;
            o.program = "zq_test";
            o.folder = folder().string();
            ProgramLog program(o, [&](std::string_view t) { terminal += t; });
            Log::writeLine("ordinary line");
            Log::writeLine("Unit: ERROR: broken");
            if (c.problem.empty()) {
                EXPECT_EQ(program.path(), log().string()) << program.openError();
            } else {
                EXPECT_EQ(program.path(), "");
                EXPECT_NE(program.openError().find(c.problem), std::string::npos) << program.openError();
            }
        }
        // The problem reaches the terminal either way; the user's file is as it was.
        EXPECT_EQ(terminal, "Unit: ERROR: broken\n");
        EXPECT_EQ(read(victim_), kVictimText);
        EXPECT_EQ(modeOf(victim_), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "made-by-the-log")));
        if (c.problem.empty()) {
            EXPECT_EQ(modeOf(userFolder()), c.userFolderMode);
            EXPECT_EQ(modeOf(folder()), 0700u);
            EXPECT_EQ(modeOf(log()), 0600u);
            EXPECT_EQ(read(log()), "ordinary line\nUnit: ERROR: broken\n");
            if (hadEarlier) {
                EXPECT_EQ(read(log().string() + ".1"), "earlier run\n");
                EXPECT_EQ(modeOf(log().string() + ".1"), 0600u);
            }
        }
    }
}

}  // namespace
}  // namespace fnd
