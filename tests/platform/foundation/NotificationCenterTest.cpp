/*
 * Posts notifications to observers filtered by name and sender and compares what they record, in
 * order of registration. Delivery happens inside post, so the results can be read as soon as it
 * returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"

namespace {

TEST(NotificationCenter, DeliversSynchronouslyToMatchingObserversInOrder) {
    fnd::NotificationCenter center;
    int sender = 0, other = 0;
    std::vector<std::string> seen;
    auto a = center.addObserver("OpenInNotification", nullptr, [&](const fnd::Notification& n) {
        // A missing entry gives a null pointer, as in the later posts that carry no data.
        const auto* url = n.value<fnd::URL>("url");
        seen.push_back("a:" + (url ? url->lastPathComponent() : std::string("none")));
    });
    // The sender is matched by address, so a post from `other` passes this observer by. A null
    // sender accepts any, and an empty name accepts every name.
    center.addObserver("OpenInNotification", &sender, [&](const fnd::Notification&) { seen.push_back("b"); });
    center.addObserver("", nullptr, [&](const fnd::Notification& n) { seen.push_back("all:" + n.name); });

    center.post("OpenInNotification", &sender, {{"url", fnd::URL::fileURL("/tmp/Song.mid")}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:Song.mid", "b", "all:OpenInNotification"}));

    seen.clear();
    center.post("OpenInNotification", &other);
    center.post("Other");
    EXPECT_EQ(seen, (std::vector<std::string>{"a:none", "all:OpenInNotification", "all:Other"}));

    seen.clear();
    center.removeObserver(a);
    center.post("OpenInNotification", &sender);
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "all:OpenInNotification"}));
    EXPECT_EQ(center.observerCount(), 2u);
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled) {
    fnd::NotificationCenter center;
    int secondCalls = 0;
    fnd::NotificationCenter::ObserverToken second = 0;
    // `second` is captured by reference because its token exists only after the next registration.
    // The second post removes the same token again, which must do no harm.
    center.addObserver("n", nullptr, [&](const fnd::Notification&) { center.removeObserver(second); });
    second = center.addObserver("n", nullptr, [&](const fnd::Notification&) { ++secondCalls; });
    center.post("n");
    center.post("n");
    EXPECT_EQ(secondCalls, 0);
}

}  // namespace
