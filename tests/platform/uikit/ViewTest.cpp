/*
 * Exercises the view layer without a real display: geometry, hierarchy, redraw bookkeeping,
 * control events, touch and key routing, rendering to PNG, and the placement and scale of the
 * desktop window. Tests build small trees, push synthetic touches, keys or display passes through
 * a window or straight into a view, then compare frames, logs, counters or pixels. The probe
 * control ties several of them together, since it logs its handlers and paints a known pattern.
 * The last two tests are tables of cases for plain functions and need no views.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/coregraphics/RecordingContext.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "platform/uikit/WindowLoop.h"
#include "support/TemporaryFolders.h"

using namespace ui;

namespace {

// Builds the full path for an output file. The folder is test-artefacts below ZQ_TEST_BINARY_DIR
// when that variable is set, else the system's temporary folder itself. The folder is created when
// absent, and an existing one is no error. Nothing here deletes the file, so the same name gives
// the same path on a later run.
std::string artefact(const std::string& name) {
    const char* dir = std::getenv("ZQ_TEST_BINARY_DIR");
    std::filesystem::path base = dir ? std::filesystem::path(dir) / "test-artefacts" : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    return (base / name).string();
}

// A view that records its draw calls and touches.
class Probe : public UIControl {
public:
    using UIControl::UIControl;
    // Goes up once per draw() on this object, so several display requests answered by one pass add
    // one.
    int draws = 0;
    // Handler names in the order they were entered. One touch end adds two entries, "ended" and
    // then "moved", because touchesEnded calls touchesMoved.
    std::vector<std::string> calls;
    // In this view's own bounds coordinates, after undoing any transform. A cancelled touch leaves
    // it as it was.
    CGPoint lastLocation;
    void draw(const CGRect& rect) override {
        ++draws;
        UIColor::red().setFill();
        // Paints just the left half and leaves the right half untouched, so what lies behind shows
        // there. Tests that sample pixels rely on this split: in a probe 40 wide, x from 0 to 20
        // is red.
        UIBezierPath::rect(CGRect{0, 0, rect.size.width / 2, rect.size.height}).fill();
    }
    void touchesBegan(const TouchSet& t, const UIEvent* e) override {
        calls.push_back("began");
        // Reads the front touch without a check, so the set must hold at least one.
        lastLocation = t.front()->location(this);
        UIControl::touchesBegan(t, e);
    }
    void touchesMoved(const TouchSet& t, const UIEvent* e) override {
        calls.push_back("moved");
        lastLocation = t.front()->location(this);
        UIControl::touchesMoved(t, e);
    }
    void touchesEnded(const TouchSet& t, const UIEvent* e) override {
        // Logged before the nested call below, which is why the expected lists read "ended",
        // "moved" and not the reverse.
        calls.push_back("ended");
        // Ending goes through the moved handler by virtual dispatch, as the panel does.
        touchesMoved(t, e);
        UIControl::touchesEnded(t, e);
    }
    void touchesCancelled(const TouchSet& t, const UIEvent* e) override {
        calls.push_back("cancelled");
        UIControl::touchesCancelled(t, e);
    }
};

}  // namespace

// Checks that the frame is derived from centre, bounds and transform, and that conversion to a
// parent and back agrees with it.
TEST(UIView, FrameBoundsCenterAndUniformScale) {
    auto v = std::make_shared<UIView>(CGRect{10, 20, 100, 50});
    EXPECT_EQ(v->bounds(), (CGRect{0, 0, 100, 50}));
    EXPECT_EQ(v->center(), (CGPoint{60, 45}));
    v->setTransform(CGAffineTransform::scale(0.5, 0.5));
    // The centre (60, 45) stays fixed while the size halves to 50 x 25, so the origin is 60 - 25 =
    // 35 and 45 - 12.5 = 32.5.
    EXPECT_EQ(v->frame(), (CGRect{35, 32.5, 50, 25}));
    EXPECT_EQ(v->bounds(), (CGRect{0, 0, 100, 50}));  // bounds are untouched by the transform
    // The transform goes back to identity first, so that the frame set next and the bounds have
    // the same size.
    v->setTransform(CGAffineTransform::identity());
    v->setFrame({0, 0, 40, 30});
    EXPECT_EQ(v->bounds().size, (CGSize{40, 30}));

    auto parent = std::make_shared<UIView>(CGRect{0, 0, 400, 300});
    parent->addSubview(v);
    v->setFrame({100, 100, 40, 30});
    // The bounds' corner lies (20, 15) from the centre. Doubled, that is (40, 30), so the corner
    // lands at 120 - 40 = 80 and 115 - 30 = 85.
    v->setTransform(CGAffineTransform::scale(2, 2));
    // A point of v's bounds in the parent: around the centre (120, 115), doubled.
    EXPECT_EQ(v->convert(CGPoint{0, 0}, parent.get()), (CGPoint{80, 85}));
    EXPECT_EQ(v->convertFrom(CGPoint{80, 85}, parent.get()), (CGPoint{0, 0}));
}

TEST(UIView, HierarchyWindowAndTags) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 300, 200});
    auto a = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
    auto b = std::make_shared<UIView>(CGRect{10, 10, 10, 10});
    b->tag = 7;
    a->addSubview(b);
    EXPECT_EQ(b->superview(), a.get());
    // Having a superview is not enough: a itself is not in a window yet.
    EXPECT_EQ(b->window(), nullptr);
    // Adding a attaches its whole subtree, so b gains a window without being touched, and the tag
    // search finds it two levels down.
    window->addSubview(a);
    EXPECT_EQ(b->window(), window.get());
    EXPECT_EQ(window->viewWithTag(7), b.get());
    // Moving a view to another superview takes it out of the first.
    window->addSubview(b);
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(window->subviews().back(), b);
    b->removeFromSuperview();
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_EQ(b->window(), nullptr);
}

TEST(UIView, DisplayRequestsAreCountedAndAskTheWindowForAFrame) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 100, 100});
    auto v = std::make_shared<Probe>(CGRect{0, 0, 50, 50});
    window->addSubview(v);
    cg::RecordingContext ctx;
    window->displayIfNeeded(ctx);
    EXPECT_FALSE(window->needsFrame());
    EXPECT_FALSE(v->needsDisplay());
    // The first display pass draws the view without any setNeedsDisplay() call, so the request
    // count is still zero.
    EXPECT_EQ(v->displayRequestCount(), 0u);
    v->setNeedsDisplay();
    v->setNeedsDisplay();
    EXPECT_EQ(v->displayRequestCount(), 2u);
    EXPECT_TRUE(v->needsDisplay());
    EXPECT_TRUE(window->needsFrame());
    window->displayIfNeeded(ctx);
    // One draw from the first pass and one for the two requests together: requests are counted
    // singly but drawn once per pass.
    EXPECT_EQ(v->draws, 2);
    // A hidden view is not drawn.
    v->setHidden(true);
    window->displayIfNeeded(ctx);
    EXPECT_EQ(v->draws, 2);
}

TEST(UIView, PinToSuperviewEdgesFollowsLaterResizes) {
    auto parent = std::make_shared<UIView>(CGRect{0, 0, 300, 200});
    auto child = std::make_shared<UIView>(CGRect{5, 5, 10, 10});
    // Without a superview nothing changes, not even the autoresizing setting.
    child->pinToSuperviewEdges();
    EXPECT_TRUE(child->translatesAutoresizingMaskIntoConstraints);
    EXPECT_EQ(child->frame(), (CGRect{5, 5, 10, 10}));
    parent->addSubview(child);
    // The same call now has a superview to fill: it switches the autoresizing flag off and sets
    // the frame at once, with no layout pass in between.
    child->pinToSuperviewEdges();
    EXPECT_FALSE(child->translatesAutoresizingMaskIntoConstraints);
    EXPECT_EQ(child->frame(), (CGRect{0, 0, 300, 200}));
    parent->setFrame({0, 0, 640, 480});
    EXPECT_EQ(child->frame(), (CGRect{0, 0, 640, 480}));
    // A pinned view keeps following through the window's resize too.
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 100, 100});
    window->addSubview(parent);
    parent->pinToSuperviewEdges();
    // The new size passes down two pinned levels, from window to parent to child.
    window->resize({800, 600});
    EXPECT_EQ(child->frame(), (CGRect{0, 0, 800, 600}));
}

TEST(UIControl, TargetsActionsAndTouchTracking) {
    auto c = std::make_shared<Probe>(CGRect{0, 0, 100, 40});
    std::vector<std::string> log;
    // Only the address matters: it is the key that removeTarget() later uses to find the two
    // actions registered with it. The value is never read.
    int token = 0;
    c->addTarget(&token, [&](UIControl&, const UIEvent*) { log.push_back("down"); }, UIControl::touchDown);
    c->addTarget(&token, [&](UIControl&, const UIEvent*) { log.push_back("up-in"); }, UIControl::touchUpInside);
    c->addTarget(nullptr, [&](UIControl&, const UIEvent*) { log.push_back("up-out"); }, UIControl::touchUpOutside);
    c->addTarget(nullptr, [&](UIControl&, const UIEvent*) { log.push_back("value"); }, UIControl::valueChanged);

    c->sendActions(UIControl::valueChanged);
    EXPECT_EQ(log, (std::vector<std::string>{"value"}));
    log.clear();

    // The touches go straight to the control, with no window and a null event, so this covers the
    // control's tracking apart from hit testing.
    c->touchesBegan(touchAt(*c, {10, 10}), nullptr);
    EXPECT_TRUE(c->isHighlighted());
    c->touchesEnded(touchAt(*c, {20, 10}), nullptr);
    EXPECT_FALSE(c->isHighlighted());
    c->touchesBegan(touchAt(*c, {10, 10}), nullptr);
    // x = 500 is far beyond the control's width of 100, so the touch ends outside and "up-out" is
    // sent instead of "up-in".
    c->touchesEnded(touchAt(*c, {500, 10}), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"down", "up-in", "down", "up-out"}));
    EXPECT_EQ(c->calls, (std::vector<std::string>{"began", "ended", "moved", "began", "ended", "moved"}));

    c->removeTarget(&token);
    // Four actions were added and two carried the token. The two registered with a null target
    // stay.
    EXPECT_EQ(c->actionCount(), 2u);
    log.clear();
    c->setEnabled(false);
    c->touchesBegan(touchAt(*c, {10, 10}), nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(UIWindow, TouchesGoToTheHitViewUntilTheyEndAndKeysToTheFirstResponder) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto back = std::make_shared<Probe>(CGRect{0, 0, 400, 300});
    auto front = std::make_shared<Probe>(CGRect{100, 100, 50, 50});
    back->addSubview(front);
    window->addSubview(back);
    front->setTransform(CGAffineTransform::scale(2, 2));  // now covers 75..175

    // (80, 80) is outside front's original frame, which starts at 100, but inside the scaled area.
    // Hit testing therefore has to take the transform into account.
    window->sendTouchBegan(1, {80, 80}, 0.0);
    window->sendTouchMoved(1, {300, 250}, 0.1);  // far outside, still the same view
    window->sendTouchEnded(1, {300, 250}, 0.2);
    EXPECT_EQ(front->calls, (std::vector<std::string>{"began", "moved", "ended", "moved"}));
    // The offset from the centre (125, 125) is (175, 125). Halved for the scale it is (87.5,
    // 62.5), and adding the bounds' centre (25, 25) gives (112.5, 87.5).
    EXPECT_EQ(front->lastLocation, (CGPoint{112.5, 87.5}));  // window (300, 250) in front's bounds
    EXPECT_TRUE(back->calls.empty());

    window->sendTouchBegan(2, {20, 20}, 1.0);
    // The touch is still down here, so back gets a cancel in place of an end, and no "moved"
    // follows it.
    window->cancelAllTouches(1.1);
    EXPECT_EQ(back->calls, (std::vector<std::string>{"began", "cancelled"}));

    // Hidden and non-interactive views are not hit.
    front->isUserInteractionEnabled = false;
    // This point lies within front's area, so the touch falls through to the view behind it.
    window->sendTouchBegan(3, {120, 120}, 2.0);
    EXPECT_EQ(back->calls.back(), "began");
    window->sendTouchEnded(3, {120, 120}, 2.1);

    // A minimal text receiver: it accepts first responder status and returns true to report that
    // the text was taken.
    struct Field : UIView {
        using UIView::UIView;
        std::string text;
        bool canBecomeFirstResponder() const override { return true; }
        bool insertText(const std::string& t) override {
            text += t;
            return true;
        }
    };
    auto field = std::make_shared<Field>(CGRect{0, 0, 10, 10});
    // The field exists but nothing is first responder yet, so the text has no receiver and the
    // call reports false.
    EXPECT_FALSE(window->sendText("x"));
    EXPECT_FALSE(field->becomeFirstResponder());  // not in a window
    window->addSubview(field);
    EXPECT_TRUE(field->becomeFirstResponder());
    EXPECT_TRUE(window->sendText("ab"));
    EXPECT_EQ(field->text, "ab");
    // Leaving the window also gives up first responder status, so the window is not left pointing
    // at a view outside its tree.
    field->removeFromSuperview();
    EXPECT_EQ(window->firstResponder(), nullptr);
}

// A shortcut found along the chain runs on the nearest responder that can perform its action; a
// responder that says it cannot is passed over, and with none left the key is not taken.
TEST(UIWindow, ShortcutsRunOnTheNearestResponderThatCanPerformTheAction) {
    // Offers the shortcut "g" for the action "go:" and counts its runs. The shortcut is listed
    // whatever allowed says, so switching allowed off tests the refusal of the action and not a
    // missing shortcut.
    struct Screen : UIViewController {
        bool allowed = true;
        int runs = 0;
        Screen() { setAction("go:", [this](const void*) { ++runs; }); }
        bool canPerformAction(const std::string& action, const void* sender) const override {
            return allowed && UIViewController::canPerformAction(action, sender);
        }
        std::vector<UIKeyCommand> keyCommands() const override { return {{"g", "go:", "Go"}}; }
    };
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 200, 200});
    auto screen = std::make_shared<Screen>();
    window->setRootViewController(screen);
    // The view has to exist before inner can be added to it.
    screen->loadViewIfNeeded();
    auto inner = std::make_shared<UIView>(CGRect{0, 0, 20, 20});
    screen->view()->addSubview(inner);

    EXPECT_TRUE(inner->canPerformAction("go:", nullptr) == false);
    EXPECT_TRUE(window->sendKeyCommand("g"));
    EXPECT_EQ(screen->runs, 1);
    EXPECT_FALSE(window->sendKeyCommand("h"));  // no shortcut for it

    int innerRuns = 0;
    inner->setAction("go:", [&](const void* sender) {
        // The sender given to sendAction() must reach the handler unchanged.
        EXPECT_EQ(sender, window.get());
        ++innerRuns;
    });
    // Both inner and the screen can perform "go:" now. The search starts at inner and stops there,
    // so the screen's count stays at 1.
    EXPECT_TRUE(inner->sendAction("go:", window.get()));
    EXPECT_EQ(innerRuns, 1);
    EXPECT_EQ(screen->runs, 1);

    screen->allowed = false;
    EXPECT_FALSE(screen->sendAction("go:", nullptr));
    // The search runs from the screen's view upwards. The action on inner, a subview, is not on
    // that path, so no target is found.
    EXPECT_EQ(screen->view()->targetForAction("go:", nullptr), nullptr);
    EXPECT_EQ(screen->runs, 1);
    inner->setAction("go:", {});  // a cleared action is not offered
    EXPECT_FALSE(inner->canPerformAction("go:", nullptr));
    EXPECT_FALSE(window->sendKeyCommand("g"));
    EXPECT_EQ(screen->runs, 1);
}

// Renders one tree at two scales, reads the PNG files back and samples the same points in each.
// The probe covers x from 40 to 80, so it is red up to 60 and clear after that.
TEST(Render, ViewTreeToPNGAtOneAndTwoTimes) {
    auto root = std::make_shared<UIView>(CGRect{0, 0, 80, 40});
    root->setBackgroundColor(UIColor::blue());
    auto probe = std::make_shared<Probe>(CGRect{40, 0, 40, 40});
    root->addSubview(probe);
    auto faded = std::make_shared<UIView>(CGRect{0, 20, 20, 20});
    faded->setBackgroundColor(UIColor::whiteColor());
    faded->setAlpha(0.5);
    root->addSubview(faded);
    for (CGFloat scale : {1.0, 2.0}) {
        const std::string path = artefact(scale == 1 ? "view-1x.png" : "view-2x.png");
        ASSERT_TRUE(renderToPNG(*root, path, scale));
        cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
        ASSERT_EQ(cairo_image_surface_get_width(png), int(80 * scale));
        ASSERT_EQ(cairo_image_surface_get_height(png), int(40 * scale));
        // Takes points and converts them to pixels: (45, 5) is read at pixel (90, 10) at scale 2.
        // The checks below therefore hold for both files.
        const auto px = [&](double x, double y) { return cg::CairoContext::pixelOf(png, int(x * scale), int(y * scale)); };
        EXPECT_NEAR(px(10, 5).b, 1, 0.01);   // background
        EXPECT_NEAR(px(45, 5).r, 1, 0.01);   // the probe's red left half
        EXPECT_NEAR(px(75, 5).b, 1, 0.01);   // its right half shows the background
        // Half white over half blue gives red 0.5 + 0 = 0.5 and blue 0.5 + 0.5 = 1.
        EXPECT_NEAR(px(10, 30).r, 0.5, 0.02);  // white at 0.5 over blue
        EXPECT_NEAR(px(10, 30).b, 1, 0.02);
        // The surface read from the file belongs to the caller and must be released in each round.
        cairo_surface_destroy(png);
    }
    root->setHidden(true);
    auto ctx = renderToContext(*root, 1);
    // A hidden root paints nothing, not even its background, so the pixel stays fully transparent.
    EXPECT_EQ(ctx->pixel(10, 5).a, 0);
}

TEST(UIWindow, DirtyRegionRedrawsOnlyTheViewsThatAskedForDisplay) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto a = std::make_shared<Probe>(CGRect{0, 0, 100, 100});
    auto b = std::make_shared<Probe>(CGRect{200, 0, 100, 100});
    auto inner = std::make_shared<Probe>(CGRect{10, 10, 20, 20});
    b->addSubview(inner);
    window->addSubview(a);
    window->addSubview(b);
    // Two pixels per point, so pixel reads from this context need their coordinates doubled.
    cg::CairoContext ctx({400, 300}, 2);
    window->displayIfNeeded(ctx);
    EXPECT_EQ(a->drawCount(), 1u);
    EXPECT_EQ(window->dirtyRect(), CGRect::zero());
    EXPECT_FALSE(window->needsFrame());

    // A thousand requests between two frames: drawn once.
    for (int i = 0; i < 1000; ++i) inner->setNeedsDisplay();
    // The dirty area is kept in window coordinates: inner's origin (10, 10) plus b's origin (200,
    // 0) gives (210, 10).
    EXPECT_EQ(window->dirtyRect(), (CGRect{210, 10, 20, 20}));
    window->displayIfNeeded(ctx);
    EXPECT_EQ(inner->drawCount(), 2u);
    EXPECT_EQ(b->drawCount(), 2u);  // under the dirty part: drawn again to repaint it
    EXPECT_EQ(a->drawCount(), 1u);  // elsewhere: not drawn
    // The redrawn part shows the views, not a hole.
    EXPECT_NEAR(ctx.pixel(2 * 215, 2 * 15).r, 1, 0.01);

    a->setNeedsDisplay();
    inner->setNeedsDisplay();
    // Dirty areas merge into one enclosing rectangle: x from 0 to 100 joined with 210 to 230 gives
    // a width of 230, and a's height of 100 covers inner's.
    EXPECT_EQ(window->dirtyRect(), (CGRect{0, 0, 230, 100}));
    // A geometry change redraws the whole window.
    a->setFrame({0, 0, 50, 50});
    EXPECT_EQ(window->dirtyRect(), window->bounds());
}

namespace {

// A window of 1024 x 768 points whose content needs 720 x 560, on screens of several sizes and desktop
// scales: it lies within the screen's free area, never smaller than its minimum at the scale it uses,
// and the scale comes down (in quarter steps) only where the minimum would not fit.
TEST(WindowPlacement, TheWindowLiesWithinTheScreenAndKeepsItsMinimumAtEveryScale) {
    // One screen and desktop scale with the placement expected for them. The expected values are
    // listed as scale, x, y, width, height, minimum width and minimum height.
    struct Case {
        CGRect area;
        double scale;
        WindowPlacement expected;
    };
    // Both sizes are in points. The expected sizes are these multiplied by the scale that was
    // finally chosen, then limited by the screen.
    const CGSize size{1024, 768}, minimum{720, 560};
    // In the second case scale 2 needs 1440 x 1120 and 1.75 needs 1260 x 980, both too large for
    // 1280 x 900, while 1.5 needs 1080 x 840 and fits. The window would be 1536 x 1152 and is cut
    // to the screen. Where there is room it is centred: in the first case (1280 - 1024) / 2 = 128
    // and (900 - 768) / 2 = 66. An empty area sets no limit, so the last case keeps the full size.
    const Case cases[] = {
        {{0, 0, 1280, 900}, 1, {1, 128, 66, 1024, 768, 720, 560}},
        {{0, 0, 1280, 900}, 2, {1.5, 0, 0, 1280, 900, 1080, 840}},
        {{0, 0, 1280, 900}, 1.25, {1.25, 0, 0, 1280, 900, 900, 700}},
        {{0, 0, 3840, 2160}, 2, {2, 896, 312, 2048, 1536, 1440, 1120}},
        {{0, 32, 1366, 736}, 1, {1, 171, 32, 1024, 736, 720, 560}},  // a panel along the top
        {{0, 0, 1024, 600}, 1, {1, 0, 0, 1024, 600, 720, 560}},
        {{1920, 0, 800, 480}, 1, {1, 1920, 0, 800, 560, 720, 560}},  // too small even at scale 1: the minimum
        {{0, 0, 0, 0}, 2, {2, 0, 0, 2048, 1536, 1440, 1120}},           // the screen unknown
    };
    for (const Case& c : cases) {
        // The checks are shared by all rows, so the trace names the screen and scale of the row
        // that failed.
        SCOPED_TRACE(testing::Message() << c.area.size.width << "x" << c.area.size.height << " at " << c.scale);
        const WindowPlacement p = placeWindow(size, minimum, c.scale, c.area);
        EXPECT_EQ(p.scale, c.expected.scale);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        EXPECT_EQ(p.minimumWidth, c.expected.minimumWidth);
        EXPECT_EQ(p.minimumHeight, c.expected.minimumHeight);
    }
    // Without a minimum the scale stays and the window only shrinks to the screen.
    const WindowPlacement free = placeWindow(size, {}, 2, {0, 0, 1280, 900});
    EXPECT_EQ(free.scale, 2);
    EXPECT_EQ(free.width, 1280);
    EXPECT_EQ(free.height, 900);
    EXPECT_EQ(free.minimumWidth, 0);
}

// The desktop's scale: ZQ_UI_SCALE, else GDK_SCALE, a number from 1 to 4. Anything else is passed
// over with one line that says what the window takes instead.
TEST(WindowPlacement, ADesktopScaleOutsideOneToFourIsRefusedWithALine) {
    // The rows cover the order of choice as well as bad values. With "1.5" and "3" the first wins
    // and nothing is logged. With "2x" and "2" the first is refused and the second used. With "9"
    // and "0" both are refused, giving two lines and scale 1.
    struct Case {
        const char* ours;  // ZQ_UI_SCALE (null: unset)
        const char* gdk;   // GDK_SCALE
        double scale;
        std::string said;  // the log (empty: nothing)
    } cases[] = {
        {nullptr, nullptr, 1, ""},
        {"2", nullptr, 2, ""},
        {"1.5", "3", 1.5, ""},
        {nullptr, "3", 3, ""},
        {"0", nullptr, 1, "window: warning: ZQ_UI_SCALE=\"0\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"-3", nullptr, 1, "window: warning: ZQ_UI_SCALE=\"-3\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"nan", nullptr, 1, "window: warning: ZQ_UI_SCALE=\"nan\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"1e308", nullptr, 1,
         "window: warning: ZQ_UI_SCALE=\"1e308\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"100", nullptr, 1, "window: warning: ZQ_UI_SCALE=\"100\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"2x", nullptr, 1, "window: warning: ZQ_UI_SCALE=\"2x\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"2x", "2", 2,
         "window: warning: ZQ_UI_SCALE=\"2x\" is not a scale from 1 to 4: the window uses scale 2 (GDK_SCALE)\n"},
        {nullptr, "big", 1, "window: warning: GDK_SCALE=\"big\" is not a scale from 1 to 4: the window uses scale 1\n"},
        {"9", "0", 1,
         "window: warning: ZQ_UI_SCALE=\"9\" is not a scale from 1 to 4: the window uses scale 1\n"
         "window: warning: GDK_SCALE=\"0\" is not a scale from 1 to 4: the window uses scale 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ZQ_UI_SCALE=" << (c.ours ? c.ours : "(unset)")
                                        << " GDK_SCALE=" << (c.gdk ? c.gdk : "(unset)"));
        // Set before desktopScale() is called and declared inside the loop, so each row gets its
        // own pair of variables.
        zq::test::ScopedEnvironment ours("ZQ_UI_SCALE", c.ours), gdk("GDK_SCALE", c.gdk);
        // A new capture for each row, so the text compared below holds that row's lines and none
        // from earlier ones.
        fnd::LogCapture log;
        EXPECT_EQ(desktopScale(), c.scale);
        // Compares the whole text, so an extra or missing line fails too, and an empty string
        // demands silence.
        EXPECT_EQ(log.text(), c.said);
    }
}

}  // namespace
