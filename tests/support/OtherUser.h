#pragma once
// A second user of the machine, for tests of what another user can do to this one's files: a child
// process that becomes a user id no account has (no account is made, none is left behind). Needs
// root; a test without it skips those cases and says why.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zq::test {

constexpr uid_t kOtherUser = 4242;

// Empty when a second user can be had here, else why not.
inline std::string whyNoOtherUser() {
    return ::geteuid() == 0 ? std::string() : std::string("acting as a second user needs root (a child takes its id)");
}

// Runs `body` in a child process as user and group `uid`; its exit status (100: could not become the
// user, 101: the child did not exit).
inline int asOtherUser(uid_t uid, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace zq::test
