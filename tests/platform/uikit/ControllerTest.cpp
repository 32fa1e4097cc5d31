/*
 * Checks how view controllers are presented, dismissed, reached by segues and nested, by recording
 * their life-cycle calls. Each Logged controller appends its name and the call to the fixture's
 * one log, which the tests compare with the expected order. Presentation begins at once but
 * finishes on the main queue, so a test drains the queue before it looks at the later calls or at
 * completions. Each test starts with an empty log and a visible root.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

using namespace ui;

namespace {

// Logs its life cycle into a shared list.
class Logged : public UIViewController {
public:
    // The title is set to the name because prepare and the expected warnings name controllers by
    // it. The log is held by reference and must outlive the controller.
    Logged(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) { title = name_; }
    void viewDidLoad() override { log_.push_back(name_ + ".didLoad"); }
    void viewWillAppear(bool) override { log_.push_back(name_ + ".willAppear"); }
    void viewDidAppear(bool) override { log_.push_back(name_ + ".didAppear"); }
    void viewWillDisappear(bool) override { log_.push_back(name_ + ".willDisappear"); }
    void viewDidDisappear(bool) override { log_.push_back(name_ + ".didDisappear"); }
    // Records the segue, its destination and whether the sender was this controller, and keeps the
    // destination so a test can compare it with what is presented.
    void prepare(UIStoryboardSegue& segue, const void* sender) override {
        log_.push_back(name_ + ".prepare " + segue.identifier() + " -> " + segue.destination()->title +
                       (sender == this ? " (self)" : ""));
        prepared = segue.destination();
    }
    std::shared_ptr<UIViewController> prepared;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

struct Fixture : ::testing::Test {
    // Declared before root, so it exists when root takes a reference to it and is destroyed after
    // root is released.
    std::vector<std::string> log;
    std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>(CGRect{0, 0, 800, 600});
    std::shared_ptr<Logged> root = std::make_shared<Logged>("root", log);
    void SetUp() override {
        // The queue is shared by the process, so work left by an earlier test is run before the
        // window is set up.
        fnd::MainQueue::drain();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        // Drops the calls of root's own loading and appearance, so the expected lists start with
        // what the test does.
        log.clear();
    }
    void TearDown() override { fnd::MainQueue::drain(); }
};

using ViewController = Fixture;

}  // namespace

TEST_F(ViewController, PresentationAndDismissalOrderWithCompletionsOnTheMainQueue) {
    auto sheet = std::make_shared<Logged>("sheet", log);
    root->present(sheet, true, [&] { log.push_back("presented"); });
    // Loaded and about to appear at once; the rest waits for the main queue.
    EXPECT_EQ(log, (std::vector<std::string>{"sheet.didLoad", "sheet.willAppear"}));
    EXPECT_EQ(root->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    EXPECT_TRUE(sheet->view()->window() == window.get());
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "presented");
    EXPECT_EQ(log[2], "sheet.didAppear");
    EXPECT_TRUE(root->isVisible());  // a sheet does not hide its presenter

    log.clear();
    sheet->dismiss(true, [&] { log.push_back("dismissed"); });
    EXPECT_EQ(log, (std::vector<std::string>{"sheet.willDisappear"}));
    fnd::MainQueue::drain();
    EXPECT_EQ(log, (std::vector<std::string>{"sheet.willDisappear", "sheet.didDisappear", "dismissed"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->view()->window(), nullptr);

    // Full screen: the presenter disappears and comes back.
    log.clear();
    auto full = std::make_shared<Logged>("full", log);
    full->modalPresentationStyle = UIViewController::ModalPresentationStyle::fullScreen;
    root->present(full, false);
    fnd::MainQueue::drain();
    root->dismiss(false);
    fnd::MainQueue::drain();
    // The first five entries come from presenting and the last four from dismissing. In both
    // halves the two will calls come before the two did calls, and the controller that leaves is
    // told before the one that arrives.
    EXPECT_EQ(log, (std::vector<std::string>{"root.willDisappear", "full.didLoad", "full.willAppear", "root.didDisappear",
                                             "full.didAppear", "full.willDisappear", "root.willAppear",
                                             "full.didDisappear", "root.didAppear"}));
}

TEST_F(ViewController, EscapeLeavesTheFrontmostScreenAsItsCancelOrCloseDoes) {
    // A sheet with a Close button, over it one with Cancel and Close: Escape presses Cancel, then Close.
    auto addButton = [&](UIViewController& screen, const std::string& title) {
        auto b = UIButton::button(UIButton::ButtonType::system, title);
        // The title is copied and the screen kept as a pointer, because both are parameters that
        // are gone by the time the button is pressed.
        b->addTarget(nullptr, [&, title, s = &screen](UIControl&, const UIEvent*) {
            log.push_back(s->title + " " + title);
            s->dismiss(false);
        }, UIControl::touchUpInside);
        screen.view()->addSubview(b);
    };
    auto settings = std::make_shared<Logged>("settings", log);
    settings->modalPresentationStyle = UIViewController::ModalPresentationStyle::formSheet;
    addButton(*settings, "Close");
    root->present(settings, false);
    auto editor = std::make_shared<Logged>("editor", log);
    addButton(*editor, "Close");
    // Cancel is added after Close, so the first Escape shows that Cancel is preferred and not just
    // the first button found.
    addButton(*editor, "Cancel");
    settings->present(editor, false);
    fnd::MainQueue::drain();
    log.clear();
    EXPECT_TRUE(window->sendKey(UIKey::escape));
    fnd::MainQueue::drain();
    EXPECT_EQ(log.front(), "editor Cancel");
    EXPECT_EQ(settings->presentedViewController(), nullptr);
    EXPECT_TRUE(window->sendKey(UIKey::escape));
    fnd::MainQueue::drain();
    // The log still holds the editor's calls, so this counts the entry instead of looking at the
    // front; 1 also shows that the first Escape did not press this button.
    EXPECT_EQ(std::count(log.begin(), log.end(), "settings Close"), 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // A screen without either button is dismissed; with nothing presented, Escape is not taken.
    auto plain = std::make_shared<Logged>("plain", log);
    root->present(plain, false);
    fnd::MainQueue::drain();
    EXPECT_TRUE(window->sendKey(UIKey::escape));
    fnd::MainQueue::drain();
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_FALSE(window->sendKey(UIKey::escape));
}

TEST_F(ViewController, ASecondPresentationIsRefusedWithALogLine) {
    fnd::LogCapture capture;
    auto first = std::make_shared<Logged>("first", log);
    auto second = std::make_shared<Logged>("second", log);
    bool secondDone = false;
    root->present(first, true);
    // Refused though the first presentation has not finished on the queue: the presenter counts as
    // busy from the call to present.
    root->present(second, true, [&] { secondDone = true; });
    fnd::MainQueue::drain();
    EXPECT_FALSE(secondDone);
    EXPECT_FALSE(second->isViewLoaded());
    EXPECT_EQ(capture.text(),
              "Warning: Attempt to present <second> on <root> which is already presenting <first>\n");
    // After the dismissal has finished, a new presentation goes through (from its completion too).
    root->dismiss(true, [&] { root->present(second, true, [&] { secondDone = true; }); });
    fnd::MainQueue::drain();
    EXPECT_TRUE(secondDone);
    // The presented controller may present on top of itself.
    auto third = std::make_shared<Logged>("third", log);
    second->present(third, false);
    EXPECT_EQ(root->topPresentedController(), third.get());
    // Dismissing the bottom one takes down the whole stack.
    root->dismiss(false);
    fnd::MainQueue::drain();
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(second->presentedViewController(), nullptr);
    EXPECT_FALSE(third->isVisible());
}

TEST_F(ViewController, SeguesPrepareBeforeTheDestinationAppears) {
    root->registerSegue("showPresets", [&] { return std::make_shared<Logged>("presets", log); });
    // Passing root as the sender is what makes prepare add (self).
    root->performSegue("showPresets", root.get());
    fnd::MainQueue::drain();
    // The destination's view is not loaded yet when `prepare` runs.
    EXPECT_EQ(log, (std::vector<std::string>{"root.prepare showPresets -> presets (self)", "presets.didLoad",
                                             "presets.willAppear", "presets.didAppear"}));
    EXPECT_EQ(root->presentedViewController(), root->prepared);

    fnd::LogCapture capture;
    root->performSegue("ShowNothing");
    EXPECT_EQ(capture.text(), "Receiver <root> has no segue with identifier 'ShowNothing'\n");
}

TEST_F(ViewController, ChildrenFollowTheirParentsAppearance) {
    auto child = std::make_shared<Logged>("child", log);
    std::vector<std::string> moves;
    root->addChild(child);
    // Asking for the child's view loads it, and as root is already on screen the child appears
    // without waiting for the main queue; no drain is needed before the check.
    root->view()->addSubview(child->view());
    child->didMove(root.get());
    EXPECT_EQ(log, (std::vector<std::string>{"child.didLoad", "child.willAppear", "child.didAppear"}));
    EXPECT_EQ(child->parent(), root.get());
    EXPECT_EQ(root->children().size(), 1u);
    log.clear();
    // Presenting from a child presents from its parent's context.
    auto full = std::make_shared<Logged>("full", log);
    full->modalPresentationStyle = UIViewController::ModalPresentationStyle::fullScreen;
    child->present(full, false);
    EXPECT_EQ(root->presentedViewController(), full);
    fnd::MainQueue::drain();
    // The full-screen controller hides root, and the child goes with it; dismissing brings the
    // child back.
    EXPECT_NE(std::find(log.begin(), log.end(), "child.didDisappear"), log.end());
    root->dismiss(false);
    fnd::MainQueue::drain();
    EXPECT_TRUE(child->isVisible());
    // Breaks the link on both sides: the child forgets its parent and the parent drops the child.
    child->removeFromParent();
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_TRUE(root->children().empty());
}
