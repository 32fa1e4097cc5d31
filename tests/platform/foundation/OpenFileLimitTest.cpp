// The limit on open files: raised to the hard limit at start, and one line when even that is too low.

#include <sys/resource.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/OpenFileLimit.h"

namespace {

// In a child process: sets the soft and hard limits, raises, and exits 0 when the soft limit is the
// hard one afterwards and the call says so.
[[noreturn]] void raiseUnder(rlim_t soft, rlim_t hard) {
    const rlimit set{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &set) != 0) std::_Exit(2);
    const std::uint64_t now = fnd::raiseOpenFileLimit("program", 128);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    std::_Exit(after.rlim_cur == hard && now == hard ? 0 : 1);
}

TEST(OpenFileLimitDeathTest, TheSoftLimitIsRaisedToTheHardOneAndALowOneIsSaidInOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raiseUnder(32, 1024), ::testing::ExitedWithCode(0), ::testing::Eq(""));
    EXPECT_EXIT(raiseUnder(20, 64), ::testing::ExitedWithCode(0),
                ::testing::Eq("program: WARNING: only 64 files may be open at once (ulimit -n), fewer than the 128 "
                              "this program may need; samples, devices or the session bus may fail to open\n"));
}

}  // namespace
