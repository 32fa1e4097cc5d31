// The live program's plan for its limit on open files: everything, everything but the media keys, or
// not starting, with the line that says which.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/OpenFileBudget.h"

namespace {

using namespace zq;

// Descriptors 0 to n - 1 open, and `above` beside them.
std::vector<int> openDescriptors(int n, std::vector<int> above = {}) {
    std::vector<int> open;
    for (int fd = 0; fd < n; ++fd) open.push_back(fd);
    open.insert(open.end(), above.begin(), above.end());
    return open;
}

TEST(OpenFileBudgetTest, TheLimitDecidesBetweenEverythingNoMediaKeysAndNotStarting) {
    enum Outcome { everything, noMediaKeys, noStart };
    struct Case {
        std::uint64_t limit;
        std::vector<int> open;
        bool jack, bus;
        Outcome outcome;
    } cases[] = {
        // JACK and a session bus, 5 open at the judgement: 41 to start, 45 with the media keys.
        {1024, openDescriptors(5), true, true, everything},
        {45, openDescriptors(5), true, true, everything},
        {44, openDescriptors(5), true, true, noMediaKeys},
        {41, openDescriptors(5), true, true, noMediaKeys},
        {40, openDescriptors(5), true, true, noStart},
        {32, openDescriptors(5), true, true, noStart},
        {16, openDescriptors(5), true, true, noStart},
        // Descriptors inherited below the limit count against it.
        {44, openDescriptors(9), true, true, noStart},
        // One inherited above a low limit takes none of its places, but one of a limit above it.
        {40, openDescriptors(4, {10}), true, true, noStart},
        {41, openDescriptors(4, {10}), true, true, noMediaKeys},
        {40, openDescriptors(4, {255}), true, true, noMediaKeys},
        // Without JACK the window alone: 23, and 27 with the media keys.
        {27, openDescriptors(5), false, true, everything},
        {24, openDescriptors(5), false, true, noMediaKeys},
        {16, openDescriptors(5), false, true, noStart},
        // Without a session bus neither the media keys nor the window's use of the bus count.
        {35, openDescriptors(5), true, false, everything},
        {34, openDescriptors(5), true, false, noStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", " << c.open.size() << " open (the last "
                                          << c.open.back() << "), " << (c.jack ? "JACK" : "null")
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
    EXPECT_EQ(planOpenFiles("ZOV_Quintara_Vozer", 44, openDescriptors(5), true, true).line,
              "ZOV_Quintara_Vozer: WARNING: only 44 files may be open at once (ulimit -n), and the media keys and the "
              "desktop's now-playing entry would need 45: they are off; raise the limit to have them");
    EXPECT_EQ(planOpenFiles("ZOV_Quintara_Vozer", 32, openDescriptors(5), true, true).line,
              "ZOV_Quintara_Vozer: only 32 files may be open at once (ulimit -n), and the window with JACK needs 41 (45 "
              "with the media keys): raise the limit (ulimit -n 64), or start without sound (--driver null)");
    // The limit the line names is one the program starts with: the descriptor inherited above a low limit
    // counts once the limit is raised past it, in every kind of start.
    struct Named {
        bool jack, bus;
        const char* needs;
    } named[] = {
        {true, true, "the window with JACK needs 41 (45 with the media keys)"},
        {false, true, "the window needs 23 (27 with the media keys)"},
        {true, false, "the window with JACK needs 35: "},
        {false, false, "the window needs 17: "},
    };
    for (const Named& n : named) {
        const std::vector<int> open = openDescriptors(4, {10});
        const std::string line = planOpenFiles("ZOV_Quintara_Vozer", 8, open, n.jack, n.bus).line;
        EXPECT_NE(line.find(n.needs), std::string::npos) << line;
        const std::uint64_t least = std::stoull(line.substr(line.find(" needs ") + 7));
        EXPECT_TRUE(planOpenFiles("ZOV_Quintara_Vozer", least, open, n.jack, n.bus).runs) << least;
        EXPECT_FALSE(planOpenFiles("ZOV_Quintara_Vozer", least - 1, open, n.jack, n.bus).runs) << least;
    }
}

}  // namespace
