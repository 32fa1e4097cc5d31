/*
 * Posts lines to a ring and checks what reaches the log once it is drained. The ring is static and
 * shared by the tests, so each one drains it before opening its LogCapture; otherwise lines left
 * by an earlier test would count against the capacity or show up in the text.
 */
#include "platform/foundation/RenderLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace fnd {
namespace {

TEST(RenderLog, LinesReachTheSinkInOrderWhenDrained) {
    RenderLog::drain();
    LogCapture log;
    EXPECT_TRUE(RenderLog::post("first"));
    EXPECT_TRUE(RenderLog::post("second"));
    // Posting alone writes nothing to the sink. The lines wait for a drain, which scheduleDrain
    // leaves to the main queue.
    EXPECT_TRUE(log.text().empty());
    RenderLog::scheduleDrain();
    MainQueue::drain();
    EXPECT_EQ(log.text(), "first\nsecond\n");
    EXPECT_EQ(RenderLog::drain(), 0u);
}

TEST(RenderLog, FullRingDropsAndSaysHowMany) {
    RenderLog::drain();
    LogCapture log;
    for (std::size_t i = 0; i < RenderLog::kCapacity; ++i) EXPECT_TRUE(RenderLog::post(std::to_string(i)));
    EXPECT_FALSE(RenderLog::post("lost"));
    EXPECT_FALSE(RenderLog::post("lost"));
    // The count has one more than the capacity because the notice about dropped lines is itself a
    // line written.
    EXPECT_EQ(RenderLog::drain(), RenderLog::kCapacity + 1);
    auto lines = log.lines();
    // A full ring refuses the new line and keeps the old ones, so the first line posted is still
    // the first out.
    EXPECT_EQ(lines[0], "0");
    EXPECT_TRUE(log.contains("RenderLog: 2 lines were dropped.\n"));
    EXPECT_FALSE(log.contains("lost"));
}

TEST(RenderLog, LongLinesAreCut) {
    RenderLog::drain();
    LogCapture log;
    RenderLog::post(std::string(1000, 'x'));
    RenderLog::drain();
    // The limit covers the text alone: the newline comes on top of kLineBytes.
    std::string cut(RenderLog::kLineBytes, 'x');
    cut += '\n';
    EXPECT_EQ(log.text(), cut);
}

TEST(RenderLog, SeveralWritersLoseNothingThatFits) {
    RenderLog::drain();
    LogCapture log;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < 50; ++i) RenderLog::post("w" + std::to_string(w) + ":" + std::to_string(i));
        });
    // Joining first means that all 4 x 50 = 200 posts are done before the one drain that counts
    // them. The ring must have room for 200 lines, or some would be dropped.
    for (auto& t : writers) t.join();
    EXPECT_EQ(RenderLog::drain(), 200u);
    for (int w = 0; w < 4; ++w) EXPECT_TRUE(log.contains("w" + std::to_string(w) + ":49\n"));
}

}  // namespace
}  // namespace fnd
