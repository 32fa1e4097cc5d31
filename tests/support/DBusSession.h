#pragma once
// Starts a private D-Bus session bus (`dbus-daemon --session`) for a test and stops it again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Programs.h"

extern char** environ;

namespace zq::test {

class DBusSession {
public:
    DBusSession() {
        pid_ = startReportingService(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, address_);
    }

    ~DBusSession() {
        stopChild(pid_);
    }

    DBusSession(const DBusSession&) = delete;
    DBusSession& operator=(const DBusSession&) = delete;

    bool ready() const { return !address_.empty(); }
    // Ends the bus now, as a desktop that restarts it or a logout does (its clients are disconnected).
    void stop() {
        stopChild(pid_);
        pid_ = -1;
    }
    // The bus address, for DBUS_SESSION_BUS_ADDRESS or `busctl --address=`.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace zq::test
