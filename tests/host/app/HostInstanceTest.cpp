// The single-instance socket: where it may live, who may reach it, what a later start hands over and
// how the running instance serves requests that are too big, broken, slow or idle.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/app/HostInstance.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "support/OtherUser.h"
#include "support/Patience.h"

namespace {

using namespace zq;
namespace fs = std::filesystem;

// What a running instance receives.
class Received {
public:
    std::function<void(std::vector<std::string>)> sink() {
        return [this](std::vector<std::string> paths) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& p : paths) paths_.push_back(std::move(p));
            ++batches_;
            changed_.notify_all();
        };
    }
    // Waits until `count` paths arrived (at most five seconds); returns all received.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(zq::test::kHangSeconds), [&] { return paths_.size() >= count; });
        return paths_;
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    int batches_ = 0;
};

std::string lengthBytes(std::size_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xff));
    return out;
}

// A request as the protocol frames it: the length of the rest, then each path's length and bytes.
std::string request(const std::vector<std::string>& paths) {
    std::string body;
    for (const auto& p : paths) body += lengthBytes(p.size()) + p;
    return lengthBytes(body.size()) + body;
}

int rawConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer's first line on `fd`; empty when the connection closed without one (the deadline only bounds
// a hang).
std::string answerOf(int fd, double seconds = test::kHangSeconds) {
    std::string reply;
    pollfd in{fd, POLLIN, 0};
    char buffer[256];
    while (reply.find('\n') == std::string::npos && poll(&in, 1, int(seconds * 1000)) > 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, std::size_t(n));
    }
    if (const auto eol = reply.find('\n'); eol != std::string::npos) reply.resize(eol + 1);
    return reply;
}

using test::asOtherUser;

class HostInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("zq-instance-{}-{}", getpid(), counter_++);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    HostInstance::Place place() const { return {(dir_ / "vozer.socket").string(), {}, {}}; }

    static inline int counter_ = 0;
    fs::path dir_;
};

TEST_F(HostInstanceTest, APrivateFolderInASharedPlaceIsUsedOnlyWhenItIsTheUsersAlone) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        std::string problem;  // empty: the folder is used
    };
    const uid_t stranger = 4242;
    const Case cases[] = {
        {"missing: made private", [](const fs::path&) {}, ""},
        {"ours and private",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all);
         },
         ""},
        // As a log of an earlier version left it: others could look in but not write, so it is narrowed.
        {"ours, open to others for reading: narrowed",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0755));
         },
         ""},
        // The program's log made the folder first (its log folder is inside it when there is no home).
        {"made by the log first",
         [](const fs::path& f) {
             fnd::ProgramLog::Options o;
             o.program = "ZOV_Quintara_Vozer";
             o.folder = (f / "state").string();
             fnd::ProgramLog log(o, {});
             EXPECT_NE(log.path(), "") << log.openError();
         },
         ""},
        {"open to others for writing",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0777));
         },
         "can be written by other users (mode 0777; it must be 0700)"},
        {"a symbolic link to a private folder",
         [](const fs::path& f) {
             fs::create_directory(f.string() + "-real");
             fs::permissions(f.string() + "-real", fs::perms::owner_all);
             fs::create_directory_symlink(f.string() + "-real", f);
         },
         "is a symbolic link, not a folder of this user's"},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, "is not a folder"},
        // Another user makes the folder first, as an attacker on a shared machine would.
        {"made by another user",
         [&](const fs::path& f) {
             fs::permissions(f.parent_path(), fs::perms(01777));
             EXPECT_EQ(asOtherUser(stranger, [&] { return mkdir(f.c_str(), 0700) == 0 ? 0 : 1; }), 0);
         },
         fmt::format("belongs to user {}, not to this user", stranger)},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (!root && c.problem.find("belongs to user") != std::string::npos) {
            // Without a second user, the refusal logic is shown by the folder open to others above.
            continue;
        }
        const fs::path base = dir_ / std::to_string(n++);
        fs::create_directories(base);
        const fs::path folder = base / fmt::format("zov-quintara-{}", getuid());
        c.prepare(folder);
        const auto place = HostInstance::placeFor(nullptr, base.string());
        fnd::LogCapture log;
        Received received;
        HostInstance instance(place, received.sink());
        std::string said;
        if (c.problem.empty()) {
            EXPECT_EQ(place.problem, "") << c.name;
            EXPECT_EQ(place.path, (folder / "vozer.socket").string()) << c.name;
            EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all) << c.name;
            EXPECT_TRUE(instance.listening()) << c.name;
            EXPECT_EQ(HostInstance::handOver(place, {"/in/a.mid"}, said), HostInstance::Handover::handed) << c.name;
            EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/in/a.mid"}) << c.name;
        } else {
            EXPECT_NE(place.problem.find(c.problem), std::string::npos) << c.name << ": " << place.problem;
            EXPECT_NE(place.problem.find("no single instance"), std::string::npos) << c.name;
            EXPECT_FALSE(instance.listening()) << c.name;
            // Said as a warning, so that the terminal shows it too and not only the log.
            const std::string line = "single instance: warning: " + place.problem;
            EXPECT_TRUE(log.contains(line + "\n")) << c.name << ": " << log.text();
            EXPECT_EQ(fnd::terminalLine(line).value_or("(not shown)"), line) << c.name;
            // A later start does not hand anything to whoever owns the folder: it starts as a program of its own.
            EXPECT_EQ(HostInstance::handOver(place, {"/in/a.mid"}, said), HostInstance::Handover::noneRunning) << c.name;
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "vozer.socket", ec))) << c.name;
        }
    }
}

// The runtime folder holds the socket only when it is this user's alone (mode 0700); a folder others can
// reach (1777, as some containers set it) would let another user listen under the socket's name. Then the
// private folder is used, and the place says why.
TEST_F(HostInstanceTest, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersWithMode0700) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        std::string note;  // empty: the runtime folder is used
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"ours, 0700", [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0700)); }, ""},
        {"shared, 1777", [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(01777)); },
         "has mode 1777, so other users can reach what is in it (it must be 0700)"},
        {"readable by others, 0755", [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms(0755)); },
         "has mode 0755"},
        {"missing", [](const fs::path&) {}, "cannot be looked at (No such file or directory)"},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, "is not a folder"},
        {"another user's, 0700",
         [](const fs::path& f) {
             fs::create_directory(f), fs::permissions(f, fs::perms(0700));
             EXPECT_EQ(chown(f.c_str(), 4242, 4242), 0);
         },
         "belongs to user 4242, not to this user", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;  // only root can give a folder to another user
        const fs::path base = dir_ / std::to_string(n++);
        fs::create_directories(base);
        const fs::path runtime = base / "run";
        c.prepare(runtime);
        const auto place = HostInstance::placeFor(runtime.c_str(), base.string());
        EXPECT_EQ(place.problem, "") << c.name;
        if (c.note.empty()) {
            EXPECT_EQ(place.path, (runtime / "zov-quintara-vozer.socket").string()) << c.name;
            EXPECT_EQ(place.note, "") << c.name;
            continue;
        }
        const fs::path own = base / fmt::format("zov-quintara-{}", getuid());
        EXPECT_EQ(place.path, (own / "vozer.socket").string()) << c.name;
        EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all) << c.name;
        EXPECT_NE(place.note.find("the runtime folder " + runtime.string() + " ($XDG_RUNTIME_DIR) " + c.note), std::string::npos)
            << c.name << ": " << place.note;
        EXPECT_NE(place.note.find("the socket goes in the program's private folder instead (" + own.string() + ")"),
                  std::string::npos)
            << c.name << ": " << place.note;
        // The private folder serves as the runtime folder would have.
        Received received;
        HostInstance instance(place, received.sink());
        std::string said;
        EXPECT_EQ(HostInstance::handOver(place, {"/in/a.mid"}, said), HostInstance::Handover::handed) << c.name << said;
        EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/in/a.mid"}) << c.name;
    }

    const std::string deep = dir_.string() + "/" + std::string(120, 'd');
    fs::create_directories(deep);
    fs::permissions(deep, fs::perms(0700));
    const auto place = HostInstance::placeFor(deep.c_str(), "/nonexistent");
    EXPECT_NE(place.problem.find("bytes long, more than a socket's 107"), std::string::npos) << place.problem;
    fnd::LogCapture log;
    HostInstance instance(place, [](std::vector<std::string>) {});
    EXPECT_FALSE(instance.listening());
    EXPECT_TRUE(log.contains("no single instance")) << log.text();
    std::string said;
    EXPECT_EQ(HostInstance::handOver(place, {}, said), HostInstance::Handover::noneRunning);
}

// Another user listens where this user's socket would be: a later start sends it nothing (not even a
// count) and does not take its made-up answer; a first start does not take it for a running program.
TEST_F(HostInstanceTest, AListenerOfAnotherUserIsHandedNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user (the test runs as root to act as one)";
    const auto at = place();
    fs::permissions(dir_, fs::perms(01777));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The other user's listener: it answers every connection as a running program would, and its exit
    // status is how many bytes it was sent (100: it could not listen).
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(4242) != 0 || setuid(4242) != 0) _exit(100);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, at.path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) _exit(100);
        (void)!write(ready[1], "r", 1);
        std::size_t heard = 0;
        for (int connections = 0; connections < 2; ++connections) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 10000) <= 0) break;
            const int peer = accept(fd, nullptr, nullptr);
            const std::string reply = "ok 1 0\ntaken\t/music/secret.mid\topened\n";
            (void)!send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            char buffer[512];
            for (pollfd in{peer, POLLIN, 0}; poll(&in, 1, 1000) > 0;) {
                const ssize_t got = read(peer, buffer, sizeof buffer);
                if (got <= 0) break;
                heard += std::size_t(got);
            }
            close(peer);
        }
        _exit(int(std::min<std::size_t>(heard, 99)));
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's listener did not start";
    close(ready[0]);

    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/music/secret.mid"}, said), HostInstance::Handover::noneRunning) << said;
    EXPECT_NE(said.find("the socket " + at.path + " is held by user 4242, not by this user: nothing was handed to it"),
              std::string::npos)
        << said;
    fnd::LogCapture log;
    Received received;
    HostInstance instance(at, received.sink());
    EXPECT_FALSE(instance.listening());
    EXPECT_FALSE(instance.anotherIsRunning());
    const std::string line = "single instance: warning: the socket " + at.path +
                             " is held by user 4242, not by this user; nothing is handed to it";
    EXPECT_TRUE(log.contains(line)) << log.text();
    EXPECT_TRUE(log.contains("no single instance")) << log.text();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bytes the other user was sent (100: it could not listen)";
    // Its socket is left as it is.
    EXPECT_TRUE(fs::exists(fs::symlink_status(at.path)));
}

TEST_F(HostInstanceTest, OnlyASocketNobodyListensOnIsReplaced) {
    const auto at = place();
    auto content = [&] {
        std::ifstream in(at.path);
        std::string line;
        std::getline(in, line);
        return line;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool listens;
        std::string said;               // in the log
        std::function<void()> after;    // what must still be there once the instance is gone
    };
    Received first;
    std::unique_ptr<HostInstance> running;
    const Case cases[] = {
        {"nothing there", [] {}, true, "", {}},
        {"a socket left by an instance that crashed",
         [&] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, at.path.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);  // the name stays, nobody listens
         },
         true, "", {}},
        {"a regular file", [&] { std::ofstream(at.path) << "keep me"; }, false,
         "is in the way of the socket and is not one; it is left alone",
         [&] { EXPECT_EQ(content(), "keep me"); }},
        {"a live instance", [&] { running = std::make_unique<HostInstance>(at, first.sink()); }, false,
         "already listens on", {}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(at.path, ec);
        c.prepare();
        fnd::LogCapture log;
        Received received;
        {
            HostInstance instance(at, received.sink());
            EXPECT_EQ(instance.listening(), c.listens) << c.name;
            if (!c.said.empty()) {
                EXPECT_TRUE(log.contains(c.said)) << c.name << ": " << log.text();
            }
            std::string said;
            if (c.listens) {
                EXPECT_EQ(fs::status(at.path).permissions(), fs::perms(0600)) << c.name;
                EXPECT_EQ(HostInstance::handOver(at, {"/in/b.mid"}, said), HostInstance::Handover::handed) << c.name;
                EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/in/b.mid"}) << c.name;
            }
        }
        if (c.listens) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at.path, ec))) << c.name << ": the socket stays";
        }
        if (c.after) c.after();
    }
    // The live instance kept its socket through the other one's start and end, and still gets every file.
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->listening());
    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/in/c.mid"}, said), HostInstance::Handover::handed) << said;
    EXPECT_EQ(first.waitFor(1), std::vector<std::string>{"/in/c.mid"});
}

TEST_F(HostInstanceTest, ALaterStartHandsOverEveryFileAndSaysWhatItRefused) {
    const auto at = place();
    Received received;
    HostInstance instance(at, received.sink());
    ASSERT_TRUE(instance.listening());
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back(fmt::format("/music/piece {:03}.mid", i));
    const std::string huge(4000, 'h');
    std::vector<std::string> tooMany;
    for (std::size_t i = 0; i * 4004 <= HostInstance::kMaxMessage; ++i) tooMany.push_back("/" + huge);
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        HostInstance::Handover result;
        std::vector<std::string> taken;
        std::string said;
    };
    const Case cases[] = {
        {"no files", {}, HostInstance::Handover::handed, {}, "ZOV_Quintara_Vozer is already running (no files to hand over)"},
        {"one file", {"/music/a b.mid"}, HostInstance::Handover::handed, {"/music/a b.mid"},
         "ZOV_Quintara_Vozer is already running: the files handed to it: 1 of 1 copied"},
        {"many files", many, HostInstance::Handover::handed, many, "the files handed to it: 300 of 300 copied"},
        {"a newline in a name", {"/music/other.mid\nevil.mid", "/music/c.kar"}, HostInstance::Handover::refused,
         {"/music/c.kar"}, "not handed over: /music/other.mid\\x0aevil.mid (a control character in its name)"},
        {"a relative path", {"relative.mid", "/music/d.mid"}, HostInstance::Handover::refused, {"/music/d.mid"},
         "the files handed to it: 1 of 2 copied, 1 refused"},
        {"more than a request may hold", tooMany, HostInstance::Handover::refused, {},
         "files are too many to hand over at once"},
    };
    for (const auto& c : cases) {
        received.clear();
        std::string said;
        EXPECT_EQ(HostInstance::handOver(at, c.paths, said), c.result) << c.name;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(received.waitFor(c.taken.size()), c.taken) << c.name;
        EXPECT_TRUE(instance.listening()) << c.name;
    }
    // Nothing arrived late, and the instance still serves.
    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/music/last.mid"}, said), HostInstance::Handover::handed);
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/music/last.mid"});
}

// The running instance judges each file: the later start says, file by file, what became of it, and
// reports a refusal (its exit status follows); every file that can be named is passed on to the window,
// which says what became of it too.
TEST_F(HostInstanceTest, ALaterStartSaysWhatTheInstanceDidWithEachFile) {
    const auto at = place();
    Received received;
    HostInstance instance(at, received.sink(), [](const std::string& path) {
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0)
            return HostInstance::Verdict{false, "not a MIDI file"};
        if (path.find("missing") != std::string::npos) return HostInstance::Verdict{false, "no such file"};
        if (path.find("there") != std::string::npos)
            return HostInstance::Verdict{true, "not copied: a file of that name is there already", true};
        return HostInstance::Verdict{true, "opened"};
    });
    ASSERT_TRUE(instance.listening());
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        HostInstance::Handover result;
        std::vector<std::string> taken;
        std::vector<std::string> said;  // in this order
    };
    const Case cases[] = {
        // Every file that can be named reaches the program, refused ones too: its window says what became of each.
        {"a text file", {"/music/notes.txt"}, HostInstance::Handover::refused, {"/music/notes.txt"},
         {"the files handed to it: 0 of 1 copied, 1 refused", "\n  /music/notes.txt: refused: not a MIDI file"}},
        {"one of each", {"/music/notes.txt", "/music/missing.mid", "/music/good.mid"}, HostInstance::Handover::refused,
         {"/music/notes.txt", "/music/missing.mid", "/music/good.mid"},
         {"the files handed to it: 1 of 3 copied, 2 refused", "\n  /music/notes.txt: refused: not a MIDI file",
          "\n  /music/missing.mid: refused: no such file", "\n  /music/good.mid: opened"}},
        // One of that name already there is taken but not copied: counted as what it is.
        {"one already there", {"/music/there.mid"}, HostInstance::Handover::handed, {"/music/there.mid"},
         {"the files handed to it: 0 of 1 copied, 1 already there",
          "\n  /music/there.mid: not copied: a file of that name is there already"}},
        {"one of each and one there", {"/music/missing.mid", "/music/there.mid", "/music/good.mid"},
         HostInstance::Handover::refused, {"/music/missing.mid", "/music/there.mid", "/music/good.mid"},
         {"the files handed to it: 1 of 3 copied, 1 already there, 1 refused"}},
        {"all good", {"/music/a.mid", "/music/b.mid"}, HostInstance::Handover::handed, {"/music/a.mid", "/music/b.mid"},
         {"the files handed to it: 2 of 2 copied", "\n  /music/a.mid: opened", "\n  /music/b.mid: opened"}},
        {"a newline in a name and a good one", {"/music/x\ny.mid", "/music/c.mid"}, HostInstance::Handover::refused,
         {"/music/c.mid"},
         {"not handed over: /music/x\\x0ay.mid (a control character in its name)",
          "the files handed to it: 1 of 2 copied, 1 refused",
          "\n  /music/c.mid: opened"}},
    };
    for (const auto& c : cases) {
        received.clear();
        std::string said;
        EXPECT_EQ(HostInstance::handOver(at, c.paths, said), c.result) << c.name << ": " << said;
        std::size_t from = 0;
        for (const auto& part : c.said) {
            const auto found = said.find(part, from);
            EXPECT_NE(found, std::string::npos) << c.name << ": \"" << part << "\" not in order in:\n" << said;
            if (found != std::string::npos) from = found + part.size();
        }
        EXPECT_EQ(said.find(": handed over"), std::string::npos) << said;
        EXPECT_EQ(received.waitFor(c.taken.size()), c.taken) << c.name;
    }
}

TEST_F(HostInstanceTest, TheInstanceRefusesOversizedAndBrokenRequestsAndKeepsServing) {
    const auto at = place();
    Received received;
    fnd::LogCapture log;
    HostInstance instance(at, received.sink());
    ASSERT_TRUE(instance.listening());
    const std::string nul("/music/notes.txt\0.mid", 21);
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"announces more than the bound", lengthBytes(HostInstance::kMaxMessage + 1) + "/x",
         fmt::format("refused the request is larger than {} bytes ({} bytes)", HostInstance::kMaxMessage,
                     HostInstance::kMaxMessage + 1),
         {}},
        {"a NUL in a path", request({nul, "/music/e.mid"}), "ok 1 1 0", {"/music/e.mid"}},
        {"a path longer than the request", lengthBytes(8) + lengthBytes(100) + "/abc",
         "refused the request's framing is broken: path 1 announces 100 bytes but 4 follow", {}},
        {"half a path's length", lengthBytes(2) + std::string("\x05\x00", 2), "refused the request's framing is broken: path 1 has 2 "
         "bytes of its 4-byte length", {}},
        // A path too long is one refused file, said with its cause; the rest of the request is taken.
        {"a path of 5,000 bytes", request({"/" + std::string(4999, 'a'), "/music/i.mid"}), "ok 1 1 0",
         {"/music/i.mid"}},
        {"a path with a carriage return", request({"/music/f\r.mid"}), "ok 0 1 0", {}},
    };
    for (const auto& c : cases) {
        received.clear();
        const int fd = rawConnect(at.path);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size())) << c.name;
        EXPECT_EQ(answerOf(fd), c.answer + "\n") << c.name;
        close(fd);
        EXPECT_EQ(received.waitFor(c.taken.size()), c.taken) << c.name;
    }
    EXPECT_TRUE(log.contains("a file handed over by a later start was refused: /music/notes.txt\\x00.mid")) << log.text();
    EXPECT_TRUE(log.contains("a file handed over by a later start was refused: /" + std::string(199, 'a') +
                             "... (longer than 4096 bytes)"))
        << log.text();
    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/music/g.mid"}, said), HostInstance::Handover::handed) << said;
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/music/g.mid"});
}

TEST_F(HostInstanceTest, SlowAndIdleClientsDoNotHoldUpAHandover) {
    const auto at = place();
    Received received;
    // A client's time longer than any wait of the test: a handover that waited for the others to run out
    // of theirs would never come, however slow or fast the machine.
    HostInstance instance(at, received.sink(), {}, int(10 * test::kHangSeconds * 1000));
    ASSERT_TRUE(instance.listening());
    // More idle connections than the instance serves at once, and one that sends half a request.
    std::vector<int> idle;
    for (std::size_t i = 0; i < HostInstance::kMaxClients + 6; ++i) idle.push_back(rawConnect(at.path));
    const int slow = rawConnect(at.path);
    ASSERT_EQ(write(slow, "\x10\x00", 2), 2);
    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/music/h.mid"}, said), HostInstance::Handover::handed) << said;
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/music/h.mid"});
    // The newest 50 are still open, unanswered.
    for (std::size_t i = idle.size() - 50; i < idle.size(); ++i) {
        pollfd in{idle[i], POLLIN, 0};
        EXPECT_EQ(poll(&in, 1, 0), 0) << "idle connection " << i;
    }
    // The oldest made way.
    EXPECT_EQ(answerOf(idle[0]), "refused too many requests at once\n");
    for (int fd : idle) close(fd);
    close(slow);
}

// A client that sends half a request is refused once its time is up, and says so.
TEST_F(HostInstanceTest, ASlowClientIsRefusedOnceItsTimeIsUp) {
    const auto at = place();
    Received received;
    HostInstance instance(at, received.sink());
    ASSERT_TRUE(instance.listening());
    const int slow = rawConnect(at.path);
    ASSERT_EQ(write(slow, "\x10\x00", 2), 2);
    EXPECT_EQ(answerOf(slow), fmt::format("refused the request took longer than {} ms\n", HostInstance::kClientMilliseconds));
    close(slow);
}

TEST_F(HostInstanceTest, ClosingRemovesOnlyTheInstancesOwnSocket) {
    const auto at = place();
    {
        HostInstance instance(at, [](std::vector<std::string>) {});
        ASSERT_TRUE(instance.listening());
        HostInstance::closeListening();  // as an exit that does not unwind main does
        EXPECT_FALSE(instance.listening());
        EXPECT_FALSE(fs::exists(fs::symlink_status(at.path)));
        instance.close();  // again: nothing happens
    }
    HostInstance old(at, [](std::vector<std::string>) {});
    ASSERT_TRUE(old.listening());
    // Someone removed the socket and another instance took the name: the old one leaves it alone.
    fs::remove(at.path);
    Received received;
    HostInstance newer(at, received.sink());
    ASSERT_TRUE(newer.listening());
    old.close();
    EXPECT_TRUE(fs::exists(fs::symlink_status(at.path)));
    std::string said;
    EXPECT_EQ(HostInstance::handOver(at, {"/music/i.mid"}, said), HostInstance::Handover::handed);
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"/music/i.mid"});
}

TEST_F(HostInstanceTest, AnotherUserIsNotServedEvenWhenTheSocketIsReachable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user (the test runs as root to act as one)";
    const auto at = place();
    Received received;
    fnd::LogCapture log;
    HostInstance instance(at, received.sink());
    ASSERT_TRUE(instance.listening());
    // A folder and socket opened up by mistake: the peer's user is still checked.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(at.path, fs::perms(0666));
    const std::string bytes = request({"/music/stolen.mid"});
    const int status = asOtherUser(4242, [&] {
        const int fd = rawConnect(at.path);
        if (fd < 0) return 2;
        // The server may close the connection before the request is written: refused all the same.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return 0;
        if (sent != ssize_t(bytes.size())) return 3;
        char c;
        return read(fd, &c, 1) <= 0 ? 0 : 4;  // closed without an answer
    });
    EXPECT_EQ(status, 0) << "2: could not connect (errno in the child), 3: request cut short, 4: answered, "
                            "100: could not become the other user, 101: the child did not exit";
    EXPECT_TRUE(log.contains("a connection from user 4242 to the socket was refused")) << log.text();
    EXPECT_TRUE(received.now().empty());
}

}  // namespace
