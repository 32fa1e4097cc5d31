// The judge of what reached a MIDI destination over a JACK server: what a server that missed cycles
// does to a destination's input (a cycle lost, a buffer read twice, a buffer read while its writer fills
// it and then again) is told apart from messages that really came out of order.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/MidiDelivery.h"

namespace {

using Messages = std::vector<std::string>;

// Four notes, each struck and released in a cycle of its own.
const Messages kFourNotes = {"on1", "off1", "on2", "off2", "on3", "off3", "on4", "off4"};

struct DeliveryCase {
    const char* what;
    Messages arrived;
    std::size_t missing, repeated, outOfOrder;
    std::size_t firstOutOfOrder = zq::test::Delivery::kNone;  // its index in `arrived`
};

TEST(MidiDelivery, StaleBuffersAreRepeatsAndRealSwapsAreOutOfOrder) {
    const DeliveryCase cases[] = {
        {"all in order", kFourNotes, 0, 0, 0},
        {"the second note's cycle lost", {"on1", "off1", "on3", "off3", "on4", "off4"}, 2, 0, 0},
        {"the second note's buffer read twice", {"on1", "off1", "on2", "off2", "on2", "off2", "on3", "off3", "on4", "off4"}, 0, 2, 0},
        // The first reading caught the buffer half written and lost the strike; the second read it whole.
        {"a buffer read half written, then again",
         {"on1", "off1", "off2", "on2", "off2", "on3", "off3", "on4", "off4"}, 0, 2, 0},
        // The second note's cycle lost; the next reading finds the third note's strike, then the release
        // the buffer still held from before, then reads the buffer again.
        {"a lost cycle's release left in the buffer, then the buffer again",
         {"on1", "off1", "on3", "off2", "on3", "off3", "on4", "off4"}, 1, 2, 0},
        {"a release before its strike", {"on1", "off1", "off2", "on2", "on3", "off3", "on4", "off4"}, 1, 0, 1, 3},
        {"a release held back past the next strike", {"on1", "off1", "on2", "on3", "off2", "off3", "on4", "off4"}, 1, 0, 1, 4},
        {"the last two swapped", {"on1", "off1", "on2", "off2", "on3", "off3", "off4", "on4"}, 1, 0, 1, 7},
        // What follows the late strike is a repeat, but of one sent before it: no buffer read again.
        {"a swap followed by an older repeat", {"on1", "off1", "off2", "on2", "off1", "on3", "off3", "on4", "off4"}, 1, 1, 1, 3},
        {"a message never sent", {"on1", "off1", "on2", "off2", "on9", "on3", "off3", "on4", "off4"}, 0, 0, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const zq::test::Delivery d = zq::test::judgeDelivery(c.arrived, kFourNotes);
        EXPECT_EQ(d.arrived, c.arrived.size());
        EXPECT_EQ(d.missing, c.missing) << d.describe();
        EXPECT_EQ(d.repeated, c.repeated) << d.describe();
        EXPECT_EQ(d.outOfOrder, c.outOfOrder) << d.describe();
        EXPECT_EQ(d.firstOutOfOrder, c.firstOutOfOrder);
    }
}

// Missed cycles excuse as many missing, repeated or out-of-order messages as they could have carried
// twice over (two messages a cycle here), and nothing when none was missed.
TEST(MidiDelivery, MissedCyclesExplainAsMuchAsTheyCarried) {
    struct Case {
        std::size_t missing, repeated, outOfOrder;
        std::uint64_t missedCycles;
        bool explained;
    } cases[] = {
        {0, 0, 0, 0, true},  {0, 0, 1, 0, false}, {1, 0, 0, 0, false}, {0, 1, 0, 0, false},
        {4, 4, 4, 1, true},  {5, 0, 0, 1, false}, {0, 5, 0, 1, false}, {0, 0, 5, 1, false},
    };
    for (const Case& c : cases) {
        zq::test::Delivery d;
        d.missing = c.missing, d.repeated = c.repeated, d.outOfOrder = c.outOfOrder;
        const std::string said = zq::test::unexplained(d, c.missedCycles, 2);
        EXPECT_EQ(said.empty(), c.explained) << d.describe() << " with " << c.missedCycles << " missed: " << said;
    }
}

}  // namespace
