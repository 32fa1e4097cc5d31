/*
 * Checks a tree of parameters and groups: lookup by address, key paths, and the route a value
 * change takes through callbacks and observers. Setting a value runs the nearest implementor
 * callback first, then the observers from the innermost group outward, on the calling thread and
 * before the setter returns. A parameter outside a tree, or one whose tree has been destroyed,
 * still stores its value. The tests share one small nested tree, built afresh for each.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/audiotoolbox/AUParameter.h"

using namespace au;

namespace {

// The default range of 0 to 1 is what the clamping test deliberately exceeds.
std::shared_ptr<AUParameter> param(const std::string& id, AUParameterAddress address, AUValue min = 0, AUValue max = 1) {
    return AUParameterTree::createParameter(id, id + " name", address, min, max, kAudioUnitParameterUnit_Generic,
                                            std::nullopt, kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable);
}

// tree: [a(0), g1[b(1), g2[c(2)], d(3)], e(4)]
struct Fixture {
    std::shared_ptr<AUParameter> a = param("a", 0), b = param("b", 1), c = param("c", 2), d = param("d", 3), e = param("e", 4);
    std::shared_ptr<AUParameterGroup> g2 = AUParameterTree::createGroup("g2", "Group 2", {c});
    std::shared_ptr<AUParameterGroup> g1 = AUParameterTree::createGroup("g1", "Group 1", {b, g2, d});
    std::shared_ptr<AUParameterTree> tree = AUParameterTree::createTree({a, g1, e});
};

std::vector<AUParameterAddress> addresses(const std::vector<std::shared_ptr<AUParameter>>& ps) {
    std::vector<AUParameterAddress> out;
    for (const auto& p : ps) out.push_back(p->address());
    return out;
}

}  // namespace

TEST(AUParameterTree, ChildrenInOrderAndAllParametersDepthFirst) {
    Fixture f;
    ASSERT_EQ(f.tree->children().size(), 3u);
    EXPECT_EQ(f.tree->children()[0].get(), f.a.get());
    EXPECT_EQ(f.tree->children()[1].get(), f.g1.get());
    EXPECT_TRUE(f.tree->children()[1]->isGroup());
    EXPECT_EQ(addresses(f.tree->allParameters()), (std::vector<AUParameterAddress>{0, 1, 2, 3, 4}));
    // A group lists its own subtree, with the nested group's parameter 2 between its direct
    // children 1 and 3.
    EXPECT_EQ(addresses(f.g1->allParameters()), (std::vector<AUParameterAddress>{1, 2, 3}));
    EXPECT_EQ(f.c->keyPath(), "g1.g2.c");
    EXPECT_EQ(f.a->keyPath(), "a");
    EXPECT_EQ(f.c->tree(), f.tree.get());
}

TEST(AUParameterTree, ParameterWithAddress) {
    Fixture f;
    for (AUParameterAddress a : {0, 1, 2, 3, 4}) {
        auto p = f.tree->parameterWithAddress(a);
        ASSERT_NE(p, nullptr) << a;
        EXPECT_EQ(p->address(), a);
    }
    // Covers the first address past the end, sparse ones and the largest 64-bit value; a missing
    // address gives null.
    for (AUParameterAddress a : {5ull, 20ull, 999ull, 0xFFFFFFFFFFFFFFFFull}) EXPECT_EQ(f.tree->parameterWithAddress(a), nullptr) << a;
}

TEST(AUParameter, ValuesAreNotClamped) {
    Fixture f;
    f.a->setValue(200);
    EXPECT_EQ(f.a->value(), 200);
    f.a->setValue(-3.5f);
    EXPECT_EQ(f.a->value(), -3.5f);
}

TEST(AUParameter, OutsideATreeNothingIsCalled) {
    auto lone = param("lone", 7);
    int calls = 0;
    lone->setImplementorValueObserver([&](AUParameter&, AUValue) { ++calls; });
    // Both observers are attached to the parameter itself, so a count of 0 shows that being
    // outside a tree is what silences them.
    lone->tokenByAddingParameterObserver([&](AUParameterAddress, AUValue) { ++calls; });
    lone->setValue(0.25f);
    EXPECT_EQ(lone->value(), 0.25f);
    EXPECT_EQ(calls, 0);
}

TEST(AUParameter, ObserversFireInlineOnTheSettingThreadInOrder) {
    Fixture f;
    std::vector<std::string> calls;
    std::thread::id observerThread;
    f.tree->setImplementorValueObserver([&](AUParameter& p, AUValue v) {
        calls.push_back("implementor " + std::to_string(p.address()) + "=" + std::to_string(int(v)));
    });
    f.tree->tokenByAddingParameterObserver([&](AUParameterAddress a, AUValue v) {
        observerThread = std::this_thread::get_id();
        calls.push_back("tree " + std::to_string(a) + "=" + std::to_string(int(v)));
    });
    f.g1->tokenByAddingParameterObserver([&](AUParameterAddress a, AUValue) { calls.push_back("g1 " + std::to_string(a)); });

    std::thread::id setter;
    std::thread t([&] {
        // The thread id is written before the value is set, and both ids are read after the join,
        // so the comparison needs no lock.
        setter = std::this_thread::get_id();
        f.c->setValue(5);
        // Everything ran before setValue returned.
        EXPECT_EQ(calls.size(), 3u);
    });
    t.join();
    EXPECT_EQ(observerThread, setter);
    // Parameter 2 sits in g2 inside g1, so the change passes g1's observer before the tree's,
    // although the tree's was added first.
    EXPECT_EQ(calls, (std::vector<std::string>{"implementor 2=5", "g1 2", "tree 2=5"}));

    calls.clear();
    f.e->setValue(1);  // outside g1: the group's observer is not told
    EXPECT_EQ(calls, (std::vector<std::string>{"implementor 4=1", "tree 4=1"}));
}

TEST(AUParameter, RemovedObserverAndOriginatorAreSkipped) {
    Fixture f;
    int first = 0, second = 0;
    auto t1 = f.tree->tokenByAddingParameterObserver([&](AUParameterAddress, AUValue) { ++first; });
    auto t2 = f.tree->tokenByAddingParameterObserver([&](AUParameterAddress, AUValue) { ++second; });
    EXPECT_NE(t1, t2);
    // Passing a token names that observer as the source of the change, so it isn't told of its own
    // edit while the second one is.
    f.a->setValue(0.1f, t1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    f.tree->removeParameterObserver(t2);
    // With no originator given, the first observer hears this change; the second count stays at 1
    // because its token was removed.
    f.a->setValue(0.2f);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(AUParameter, ProviderAnswersReadsAndStringCallbacks) {
    Fixture f;
    AUValue slot = 42;
    // The provider takes over reads: after setting 1 the value still reads 42. It captures slot by
    // reference, so the later 7 is visible at once and for any parameter in the tree.
    f.tree->setImplementorValueProvider([&](AUParameter&) { return slot; });
    f.a->setValue(1);
    EXPECT_EQ(f.a->value(), 42);
    slot = 7;
    EXPECT_EQ(f.c->value(), 7);

    // Default text: the number, or the value string of an indexed value.
    auto indexed = AUParameterTree::createParameter("mode", "Mode", 9, 1, 3, kAudioUnitParameterUnit_Indexed, std::nullopt,
                                                    kAudioUnitParameterFlag_IsReadable,
                                                    std::vector<std::string>{"one", "two", "three"});
    AUValue two = 2;
    // Value strings are counted from the minimum, here 1, so the value 2 picks the entry at
    // position 1, and "three" maps back to 3.
    EXPECT_EQ(indexed->stringFromValue(&two), "two");
    EXPECT_EQ(indexed->valueFromString("three"), 3);
    AUValue plain = 0.5f;
    EXPECT_EQ(f.b->stringFromValue(&plain), "0.5");

    // The callback receives a null pointer when the caller gives no value and so asks for the text
    // of the current one.
    f.tree->setImplementorStringFromValueCallback([](AUParameter& p, const AUValue* v) {
        return p.identifier() + (v ? ":" + std::to_string(int(*v)) : std::string(":current"));
    });
    EXPECT_EQ(f.b->stringFromValue(&two), "b:2");
    EXPECT_EQ(f.b->stringFromValue(), "b:current");
}

TEST(AUParameter, NearestImplementorCallbackWins) {
    Fixture f;
    std::vector<std::string> calls;
    f.tree->setImplementorValueObserver([&](AUParameter&, AUValue) { calls.push_back("tree"); });
    f.g2->setImplementorValueObserver([&](AUParameter&, AUValue) { calls.push_back("g2"); });
    f.c->setValue(1);
    f.b->setValue(1);
    // The search climbs from the parameter: c finds g2's callback and stops there, while b finds
    // none on g1 and reaches the tree's. The tree's callback doesn't run in addition.
    EXPECT_EQ(calls, (std::vector<std::string>{"g2", "tree"}));
}

TEST(AUParameter, OutlivingItsTreeIsSafe) {
    std::shared_ptr<AUParameter> p = param("x", 1);
    {
        // The tree shares ownership of the parameter, so the end of this scope destroys the tree
        // but not p, whose link back must then read null.
        auto tree = AUParameterTree::createTree({p});
        EXPECT_EQ(p->tree(), tree.get());
    }
    EXPECT_EQ(p->tree(), nullptr);
    p->setValue(3);
    EXPECT_EQ(p->value(), 3);
}
