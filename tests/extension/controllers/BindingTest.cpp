// The factory and the view binding: both arrival orders of unit and view, parameters both ways
// (also from another thread), a replaced unit, the collection listing, the layout and the
// visibility test.

#include <gtest/gtest.h>

#include <thread>

#include "ControllerFixtures.h"

namespace zq {
namespace {

using test::ControllerTest;

// Creates view controllers, embeds their views in a test window and drains the main queue at
// chosen moments, then compares the controller's parameter tree, its panel and the captured log.
// Creating a unit makes it known to the controller at once, but binding its tree waits for the
// queue or for the view to load, so the place of each drain decides what a test observes. The last
// two tests leave binding aside and check the container's frame arithmetic and the visibility
// rule. The helper here counts log phrases, stepping one character past each hit, so overlapping
// matches would count too.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class BindingTest : public ControllerTest {};

TEST_F(BindingTest, UnitAndViewInEitherOrder) {
    struct Case {
        bool viewFirst;  // the view loads before the factory's connect block runs
        // How often the controller tries to connect. One try binds and the others log that the
        // parameters are initialized already, hence `connects - 1` below.
        std::size_t connects;
        bool sizeable;
        double freezeAlpha;
    };
    // Unit first: the connect block runs without a view and warns, then loading the view binds,
    // which makes one connect. View first: loading the view binds, then the block still queued
    // connects a second time, and the controller ends up frozen with the button at full alpha.
    for (const Case c : {Case{false, 1, true, 0.5}, Case{true, 2, false, 1.0}}) {
        fnd::LogCapture log;
        auto vc = makeController();
        auto made = vc->createAudioUnit(test::kInstrument);
        ASSERT_TRUE(made.ok());
        auto unit = std::static_pointer_cast<ZOVQuintara_AudioUnit>(*made);
        EXPECT_EQ(vc->audioUnit(), unit) << "the controller knows the unit it made";
        // Runs the factory's block while there is no view yet. In the other case it stays queued
        // until the drain after `embed`.
        if (!c.viewFirst) fnd::MainQueue::drain();
        embed(vc);
        fnd::MainQueue::drain();
        const auto text = log.text();
        EXPECT_EQ(occurrences(text, "Connected parameters to the plugins interface."), 1u);
        EXPECT_EQ(occurrences(text, "Parameters already initialized."), c.connects - 1);
        EXPECT_EQ(occurrences(text, "WARNING: Plugin view is not loaded."), c.viewFirst ? 0u : 1u);
        EXPECT_EQ(vc->isSizeable, c.sizeable);
        EXPECT_DOUBLE_EQ(vc->freezeButton->alpha(), c.freezeAlpha);
        EXPECT_EQ(vc->parameters.size(), 148u);
        // Host and window are shared by both rounds, so this controller is taken out before the
        // next one is embedded.
        vc->view()->removeFromSuperview();
        vc->removeFromParent();
    }
}

TEST_F(BindingTest, AUnitMadeOnAnotherThreadIsBoundOnTheMainThreadWhileTicksRun) {
    fnd::MainQueue::setMainThread();
    auto vc = makeController();
    auto first = bind(vc);
    ASSERT_TRUE(first);
    ASSERT_EQ(vc->parameterTree, first->parameterTree());
    std::atomic<bool> done{false};
    std::shared_ptr<ZOVQuintara_AudioUnit> second;
    // The thread sets `done` even when creation fails, so the loop below ends either way and the
    // failure shows up as an empty `second`.
    std::thread factory([&] {
        auto made = vc->createAudioUnit(test::kInstrument);
        if (made.ok()) second = std::static_pointer_cast<ZOVQuintara_AudioUnit>(*made);
        done = true;
    });
    // The tick reads the unit while the factory's thread sets it.
    while (!done) vc->monitorTick();
    // Joined before any ASSERT: a fatal assertion returns from the test, and destroying a thread
    // that is still joinable would terminate the process. The join also makes the plain `second`
    // readable here.
    factory.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(vc->audioUnit(), second);
    // The old binding stays until the main queue runs; then the new unit's tree is bound.
    EXPECT_EQ(vc->parameterTree, first->parameterTree());
    fnd::MainQueue::drain();
    EXPECT_EQ(vc->parameterTree, second->parameterTree());
    EXPECT_EQ(vc->parameters.size(), 148u);
    vc->monitorTick();
}

// The fields that no operation of the controller reads keep their defaults through creation,
// binding and ticks.
TEST_F(BindingTest, UnreadFieldsKeepTheirDefaults) {
    auto vc = makeController();
    auto made = vc->createAudioUnit(test::kInstrument);
    ASSERT_TRUE(made.ok());
    embed(vc);
    fnd::MainQueue::drain();
    // Runs for 3 / 60 + 0.0001 s, so a tick due at exactly 0.05 s falls inside the span despite
    // rounding.
    ticks(3);
    EXPECT_TRUE(vc->useObservers);
    EXPECT_EQ(vc->sharedPath, "");
    EXPECT_EQ(vc->sharedPath2, "");
    EXPECT_EQ(vc->reasonForQuestion, "");
    EXPECT_EQ(vc->reasonForImport, "");
    EXPECT_EQ(vc->pianoRollStartIndex, 0);
    EXPECT_EQ(vc->lastPianoRollStartIndex, 0);
    vc->view()->removeFromSuperview();
    vc->removeFromParent();
}

TEST_F(BindingTest, ViewWithoutUnitShowsDefaultsAndTicksDoNothing) {
    // Capturing starts before the controller exists, so messages from creation and view loading
    // are both in the text.
    fnd::LogCapture log;
    auto vc = makeController();
    embed(vc);
    fnd::MainQueue::drain();
    ticks(3);
    EXPECT_NE(log.text().find("The audio unit plugin is nil (yet?)."), std::string::npos);
    EXPECT_TRUE(vc->filelist.empty());
    EXPECT_EQ(vc->counter, 0);
    // The panel gets its delegate when the view loads, even with no unit to bind.
    EXPECT_EQ(vc->mainView->delegate, vc.get());
}

TEST_F(BindingTest, ParametersReachThePanelFromAnyThreadAndThePanelReachesTheUnit) {
    auto vc = makeController();
    auto unit = bind(vc);
    ASSERT_TRUE(unit);
    auto tree = unit->parameterTree();
    // Values at bind time are pushed, in the tree's order.
    EXPECT_DOUBLE_EQ(vc->mainView->baseClass->valueVolume, tree->parameterWithAddress(0)->value());

    // Joined at once, so the write is complete before the next line. A panel value that is still
    // old then shows that the change is waiting in the queue, not that the thread was slow.
    std::thread([&] { tree->parameterWithAddress(2)->setValue(0.3f); }).join();
    EXPECT_NE(vc->mainView->baseClass->valuePan, 0.3f) << "the panel is touched on the main queue only";
    fnd::MainQueue::drain();
    EXPECT_FLOAT_EQ(static_cast<float>(vc->mainView->baseClass->valuePan), 0.3f);

    // The panel's reports go through the unit's own routing.
    vc->onZOVQuintaraViewParameter(4, 0.25f);
    // No drain is needed in this direction: the panel's report is in the tree when the call
    // returns.
    EXPECT_FLOAT_EQ(tree->parameterWithAddress(4)->value(), 0.25f);
    // The velocity report carries neither address nor value, so 99 is first put into the panel
    // under 1005 and is then expected in the tree at that same address.
    vc->mainView->setParameter(1000 + 5, 99);
    vc->onZOVQuintaraViewVelocity();
    EXPECT_FLOAT_EQ(tree->parameterWithAddress(1005)->value(), 99.0f);
}

TEST_F(BindingTest, AReplacedUnitIsBoundAndTheOldOneLetGo) {
    auto vc = makeController();
    auto first = bind(vc);
    ASSERT_TRUE(first);
    auto made = vc->createAudioUnit(test::kInstrument);
    ASSERT_TRUE(made.ok());
    auto second = std::static_pointer_cast<ZOVQuintara_AudioUnit>(*made);
    // The view is already loaded here, so the block queued by the factory is enough to move the
    // binding to the second unit.
    fnd::MainQueue::drain();
    EXPECT_EQ(vc->parameterTree, second->parameterTree());

    // Drained before the check, so a notification from the old tree would have reached the panel
    // by then if it were still observed.
    first->parameterTree()->parameterWithAddress(3)->setValue(0.9f);
    fnd::MainQueue::drain();
    EXPECT_NE(static_cast<float>(vc->mainView->baseClass->valueBrillance), 0.9f) << "the old unit no longer moves the panel";
    second->parameterTree()->parameterWithAddress(3)->setValue(0.2f);
    fnd::MainQueue::drain();
    EXPECT_FLOAT_EQ(static_cast<float>(vc->mainView->baseClass->valueBrillance), 0.2f);
    vc->onZOVQuintaraViewParameter(5, 0.4f);
    EXPECT_FLOAT_EQ(second->parameterTree()->parameterWithAddress(5)->value(), 0.4f);
    // Reports from the panel must reach the new unit alone. The same address in the old tree keeps
    // its value.
    EXPECT_NE(first->parameterTree()->parameterWithAddress(5)->value(), 0.4f);
}

TEST_F(BindingTest, TheCollectionIsListedRecursively) {
    // The files are in place before `bind`, which fills the list. Folders are entries of their
    // own, names are relative to the collection, and nothing is filtered by extension, so
    // `notes.txt` is listed as well.
    resources.addPiece("b.mid");
    resources.addPiece("a/inner.MID");
    resources.addFile("notes.txt");
    auto vc = makeController();
    bind(vc);
    EXPECT_EQ(vc->filelist, (std::vector<std::string>{"a", "a/inner.MID", "b.mid", "notes.txt"}));

    // A folder that cannot be listed keeps the list and says so.
    std::filesystem::remove_all(resources.collection());
    fnd::LogCapture log;
    vc->generateFileList();
    fnd::MainQueue::drain();
    // The four entries from the first listing survive the failed one.
    EXPECT_EQ(vc->filelist.size(), 4u);
    EXPECT_NE(log.text().find("Error: Could not generate a filelist."), std::string::npos);
}

TEST_F(BindingTest, ContainerLayout) {
    struct Case {
        cg::CGFloat w, h;
        bool fit;
        cg::CGRect frame;
    };
    // The expected frames follow from an inset of 80 and a 4:3 or 3:4 shape. For 1000 x 700
    // fitted, the height is 700 - 160 = 540, the width 540 * 4 / 3 = 720 and x is 500 - 360 = 140.
    // Not fitted, the width is 1000 - 160 = 840 and the height 630, and y is the centred 35 plus
    // the inset, 115, so the container runs 45 points past the bottom.
    const Case cases[] = {
        {1000, 700, true, {500 - 360, 80, 720, 540}},            // landscape: as high as the view less insets
        {800, 800, true, {80, 400 - 240, 640, 480}},             // square: ratio 0.75 and the portrait branch
        {600, 1000, true, {80, 500 - 440 * 2.0 / 3, 440, 440 * 4.0 / 3}},  // portrait: 3:4, as wide as the view less insets
        {1000, 700, false, {80, 350 - 315 + 80, 840, 630}},      // landscape, not fitted to height
        {600, 1000, false, {80, 500 - 440 * 2.0 / 3 + 80, 440, 440 * 4.0 / 3}},
    };
    auto vc = makeController();
    vc->view();
    for (const auto& c : cases) {
        vc->view()->setFrame({0, 0, c.w, c.h});
        vc->centerpluginView();
        vc->fitToHeight = c.fit;
        vc->layoutPluginView(c.w, c.h, vc->viewInset);
        const auto f = vc->pluginView->frame();
        // Compared with a tolerance because the portrait sizes contain thirds, such as 440 * 4 /
        // 3.
        EXPECT_NEAR(f.origin.x, c.frame.origin.x, 1e-9) << c.w << "x" << c.h << " fit " << c.fit;
        EXPECT_NEAR(f.origin.y, c.frame.origin.y, 1e-9) << c.w << "x" << c.h << " fit " << c.fit;
        EXPECT_NEAR(f.size.width, c.frame.size.width, 1e-9) << c.w << "x" << c.h << " fit " << c.fit;
        EXPECT_NEAR(f.size.height, c.frame.size.height, 1e-9) << c.w << "x" << c.h << " fit " << c.fit;
    }
    // The host's container size reaches the panel container while the controller is sizeable.
    auto bound = makeController();
    bind(bound);
    host->view()->setFrame({0, 0, 1000, 700});
    window->layoutIfNeeded();
    // The same numbers as the first case, this time reached through the pinned edges and the
    // window's layout pass instead of a direct call.
    EXPECT_EQ(bound->pluginView->frame(), cg::CGRect(140, 80, 720, 540));
}

TEST_F(BindingTest, Visibility) {
    auto parent = std::make_shared<ui::UIView>(cg::CGRect{0, 0, 200, 200});
    auto child = std::make_shared<ui::UIView>(cg::CGRect{10, 10, 50, 50});
    parent->addSubview(child);
    // Nothing is hidden and the child lies inside its parent, so the missing window alone decides.
    EXPECT_FALSE(AudioUnitViewController::isViewVisible(child.get())) << "no window";
    window->addSubview(parent);
    EXPECT_TRUE(AudioUnitViewController::isViewVisible(child.get()));
    child->setHidden(true);
    EXPECT_FALSE(AudioUnitViewController::isViewVisible(child.get()));
    child->setHidden(false);
    parent->setHidden(true);
    EXPECT_FALSE(AudioUnitViewController::isViewVisible(child.get())) << "hidden superview";
    parent->setHidden(false);
    // x = 300 is outside the 200 point wide parent but inside the 1184 point wide window, so
    // testing against the window alone would give the wrong answer.
    child->setFrame({300, 300, 50, 50});
    EXPECT_FALSE(AudioUnitViewController::isViewVisible(child.get())) << "outside its superview";
    parent->setFrame({5000, 0, 200, 200});
    // The child goes back inside its parent, which leaves the parent's own position as the one
    // reason for being invisible.
    child->setFrame({10, 10, 50, 50});
    EXPECT_FALSE(AudioUnitViewController::isViewVisible(child.get())) << "the superview off the window";
}

}  // namespace
}  // namespace zq
