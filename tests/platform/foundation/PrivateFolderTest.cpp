// Folders of the user's alone: what another user, an earlier version or a link can have put in the
// place of one, and what the check makes of each.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/PrivateFolder.h"
#include "support/OtherUser.h"

namespace fnd {
namespace {

namespace fs = std::filesystem;
using zq::test::asOtherUser;
using zq::test::kOtherUser;

// A shared place as /tmp is: anyone may make folders in it, none may remove another's.
class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared_ = fs::temp_directory_path() / fmt::format("zq-shared-{}-{}", ::getpid(), counter_++);
        fs::create_directories(shared_);
        fs::permissions(shared_, fs::perms(01777));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(shared_, ec);
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static inline int counter_ = 0;
    fs::path shared_;
};

TEST_F(PrivateFolderTest, AFolderIsUsedOnlyWhenItIsTheUsersAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        std::string problem;  // empty: used, with mode 0700
        bool otherUser = false;
    };
    const Case cases[] = {
        {"missing: made", [](const fs::path&) {}, ""},
        {"ours and private", [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0700)); }, ""},
        {"ours, others may read (an earlier version's): narrowed",
         [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0755)); }, ""},
        {"ours, others may write",
         [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0777)); },
         "can be written by other users (mode 0777; it must be 0700)"},
        {"ours, the group may write",
         [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0770)); },
         "can be written by other users (mode 0770; it must be 0700)"},
        {"a link to a private folder of ours",
         [](const fs::path& f) {
             fs::create_directory(f.string() + "-real");
             fs::permissions(f.string() + "-real", fs::perms(0700));
             fs::create_directory_symlink(f.string() + "-real", f);
         },
         "is a symbolic link, not a folder of this user's"},
        {"a link to nothing", [](const fs::path& f) { fs::create_directory_symlink("/nonexistent/x", f); },
         "is a symbolic link, not a folder of this user's"},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, "is not a folder"},
        {"made first by another user, private to them",
         [](const fs::path& f) { EXPECT_EQ(asOtherUser(kOtherUser, [&] { return ::mkdir(f.c_str(), 0700) ? 1 : 0; }), 0); },
         fmt::format("belongs to user {}, not to this user ({})", kOtherUser, ::geteuid()), true},
        {"made first by another user, open to all",
         [](const fs::path& f) {
             EXPECT_EQ(asOtherUser(kOtherUser, [&] { return ::mkdir(f.c_str(), 0777) || ::chmod(f.c_str(), 0777) ? 1 : 0; }), 0);
         },
         fmt::format("belongs to user {}, not to this user ({})", kOtherUser, ::geteuid()), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !zq::test::whyNoOtherUser().empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << zq::test::whyNoOtherUser() << "\n";
            continue;
        }
        const fs::path folder = shared_ / fmt::format("zov-quintara-{}", n++);
        c.prepare(folder);
        const std::string problem = makePrivateFolder(folder.string());
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(modeOf(folder), 0700u);
            EXPECT_EQ(fs::status(folder).type(), fs::file_type::directory);
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_NE(problem.find(folder.string()), std::string::npos) << "names the folder: " << problem;
        }
        // The same rule through the path's walk.
        EXPECT_EQ(makePrivatePath(folder.string()), problem);
    }
}

// A path below a shared place: each folder made there is checked, not only the last.
TEST_F(PrivateFolderTest, EveryFolderInASharedPlaceIsCheckedOnTheWayDown) {
    const fs::path mine = shared_ / "user" / "state";
    EXPECT_EQ(makePrivatePath(mine.string()), "");
    EXPECT_EQ(modeOf(shared_ / "user"), 0700u);
    EXPECT_EQ(modeOf(mine), 0700u);

    // The first folder is another user's: refused there, nothing made below it.
    if (zq::test::whyNoOtherUser().empty()) {
        const fs::path theirs = shared_ / "taken";
        ASSERT_EQ(asOtherUser(kOtherUser, [&] { return ::mkdir(theirs.c_str(), 0777) || ::chmod(theirs.c_str(), 0777) ? 1 : 0; }), 0);
        const std::string problem = makePrivatePath((theirs / "state").string());
        EXPECT_NE(problem.find(fmt::format("the folder {} belongs to user {}", theirs.string(), kOtherUser)),
                  std::string::npos)
            << problem;
        EXPECT_FALSE(fs::exists(theirs / "state"));
        // Seen by a user who is not root: another user's folder closed to all is said as whose it is, and a
        // folder of root's on the way that others cannot write in is safe.
        const fs::path closed = shared_ / "closed";
        ASSERT_EQ(asOtherUser(kOtherUser, [&] { return ::mkdir(closed.c_str(), 0700) ? 1 : 0; }), 0);
        fs::create_directories(shared_ / "roots" / "state");
        fs::permissions(shared_ / "roots", fs::perms(0755));
        ASSERT_EQ(::chown((shared_ / "roots" / "state").c_str(), kOtherUser + 1, kOtherUser + 1), 0);
        fs::permissions(shared_ / "roots" / "state", fs::perms(0700));
        const struct {
            fs::path path;
            std::string problem;
        } seen[] = {
            {closed / "state", fmt::format("the folder {} belongs to user {}, not to this user ({}), and is closed to this user",
                                           closed.string(), kOtherUser, kOtherUser + 1)},
            {shared_ / "roots" / "state", ""},
        };
        for (const auto& c : seen) {
            SCOPED_TRACE(c.path.string());
            EXPECT_EQ(asOtherUser(kOtherUser + 1,
                                  [&] {
                                      const std::string problem = makePrivatePath(c.path.string());
                                      if (problem == c.problem) return 0;
                                      std::cerr << "said: " << problem << "\n";
                                      return 1;
                                  }),
                      0);
        }
    } else {
        std::cout << "[  SKIPPED ] another user's folder on the way: " << zq::test::whyNoOtherUser() << "\n";
    }
    // A folder of the user's on the way that others may look into is left so; one they may write in is not gone through.
    fs::create_directory(shared_ / "looked-into");
    fs::permissions(shared_ / "looked-into", fs::perms(0755));
    EXPECT_EQ(makePrivatePath((shared_ / "looked-into" / "state").string()), "");
    EXPECT_EQ(modeOf(shared_ / "looked-into"), 0755u);
    EXPECT_EQ(modeOf(shared_ / "looked-into" / "state"), 0700u);
    fs::create_directory(shared_ / "written-into");
    fs::permissions(shared_ / "written-into", fs::perms(0777));
    EXPECT_NE(makePrivatePath((shared_ / "written-into" / "state").string()).find("can be written by other users"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(shared_ / "written-into" / "state"));
    // A shared place of its own inside (sticky and open to all, as /tmp/.X11-unix is) is gone through.
    fs::create_directory(shared_ / "sticky");
    fs::permissions(shared_ / "sticky", fs::perms(01777));
    EXPECT_EQ(makePrivatePath((shared_ / "sticky" / "mine" / "state").string()), "");
    EXPECT_EQ(modeOf(shared_ / "sticky"), 01777u);
    EXPECT_EQ(modeOf(shared_ / "sticky" / "mine"), 0700u);
    // A link on the way in the shared place.
    fs::create_directory_symlink(shared_ / "user", shared_ / "linked");
    EXPECT_NE(makePrivatePath((shared_ / "linked" / "state").string()).find("is a symbolic link"), std::string::npos);

    // Outside shared places the folders above are the user's own business: made when missing (0700),
    // left as they are when there.
    const fs::path home = shared_ / "user" / "home";
    fs::create_directories(home / "open");
    fs::permissions(home / "open", fs::perms(0755));
    EXPECT_EQ(makePrivatePath((home / "open" / "new" / "zov-quintara").string()), "");
    EXPECT_EQ(modeOf(home / "open"), 0755u);
    EXPECT_EQ(modeOf(home / "open" / "new"), 0700u);
    EXPECT_EQ(modeOf(home / "open" / "new" / "zov-quintara"), 0700u);
    // A file in the way of a folder above.
    std::ofstream(home / "file") << "x";
    EXPECT_NE(makePrivatePath((home / "file" / "logs").string()).find("Not a directory"), std::string::npos);
}

}  // namespace
}  // namespace fnd
