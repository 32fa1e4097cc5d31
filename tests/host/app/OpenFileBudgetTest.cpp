// The live program's plan for its limit on open files: everything, everything but the media keys, or
// not starting, with the line that says which.

#include <gtest/gtest.h>

#include <string>

#include "host/app/OpenFileBudget.h"

namespace {

using namespace zq;

TEST(OpenFileBudgetTest, TheLimitDecidesBetweenEverythingNoMediaKeysAndNotStarting) {
    enum Outcome { everything, noMediaKeys, noStart };
    struct Case {
        std::uint64_t limit;
        std::size_t open;
        bool jack, bus;
        Outcome outcome;
    } cases[] = {
        // JACK and a session bus, 5 open at the judgement: 41 to start, 45 with the media keys.
        {1024, 5, true, true, everything},
        {45, 5, true, true, everything},
        {44, 5, true, true, noMediaKeys},
        {41, 5, true, true, noMediaKeys},
        {40, 5, true, true, noStart},
        {32, 5, true, true, noStart},
        {16, 5, true, true, noStart},
        // Descriptors inherited below the limit count against it.
        {44, 9, true, true, noStart},
        // Without JACK the window alone: 23, and 27 with the media keys.
        {27, 5, false, true, everything},
        {24, 5, false, true, noMediaKeys},
        {16, 5, false, true, noStart},
        // Without a session bus neither the media keys nor the window's use of the bus count.
        {35, 5, true, false, everything},
        {34, 5, true, false, noStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", " << c.open << " open, " << (c.jack ? "JACK" : "null")
                                          << (c.bus ? ", a session bus" : ""));
        const OpenFilePlan plan = planOpenFiles("ZOV_Quintara_Vozer", c.limit, c.open, c.jack, c.bus);
        EXPECT_EQ(plan.runs, c.outcome != noStart);
        EXPECT_EQ(plan.mediaKeys, c.outcome == everything);
        EXPECT_EQ(plan.line.empty(), c.outcome == everything) << plan.line;
        if (c.outcome != everything) {
            EXPECT_NE(plan.line.find(fmt::format("only {} files may be open at once (ulimit -n)", c.limit)), std::string::npos)
                << plan.line;
        }
    }
    EXPECT_EQ(planOpenFiles("ZOV_Quintara_Vozer", 44, 5, true, true).line,
              "ZOV_Quintara_Vozer: WARNING: only 44 files may be open at once (ulimit -n), and the media keys and the "
              "desktop's now-playing entry would need 45: they are off; raise the limit to have them");
    EXPECT_EQ(planOpenFiles("ZOV_Quintara_Vozer", 32, 5, true, true).line,
              "ZOV_Quintara_Vozer: only 32 files may be open at once (ulimit -n), and the window with JACK needs 41 (45 "
              "with the media keys): raise the limit (ulimit -n 64), or start without sound (--driver null)");
}

}  // namespace
