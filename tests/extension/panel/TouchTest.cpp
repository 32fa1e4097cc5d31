// Touches on the panel: press, drag and release of every hotspot, velocity painting, the touch states,
// and whole gestures as a user makes them.

#include <gtest/gtest.h>

#include <functional>

#include "tests/extension/panel/PanelFixtures.h"

namespace zq {
namespace {

using B = ZOVQuintaraViewBase;
using test::curve;
using test::DelegateCall;
using test::option;
using test::Panel;
using test::param;
using Calls = std::vector<DelegateCall>;

// Gives the centre in design units, which equal view points on the default 1024 x 768 panel. The
// name must be in the hotspot table, because the row is dereferenced without a check.
CGPoint centreOf(const char* name, bool landscape = true) {
    const HotspotRow* row = findHotspotRow(name);
    return test::centre(landscape ? row->landscape : row->portrait);
}

// The member pointers name the model's value and highlight flag, so one loop can set, drag and
// check any dial. The address is a parameter address or an option number, depending on kind.
struct DialCase {
    const char* name;
    CGFloat B::*value;
    bool B::*active;
    DelegateCall::Kind kind;
    int address;
};

// Each knob and the speed ring: press lights it, 100 units up raise it by half the range (a sixth on the
// speed ring), the release reports the value once more and puts the light out.
TEST(Touch, EveryDialDragsAndReports) {
    // The speed ring is the one dial here that reports as an option, 1130; the knobs report as
    // parameters.
    const DialCase cases[] = {
        {"volume", &B::valueVolume, &B::isVolumeActive, DelegateCall::parameter, 0},
        {"pan", &B::valuePan, &B::isPanActive, DelegateCall::parameter, 2},
        {"brillance", &B::valueBrillance, &B::isBrillanceActive, DelegateCall::parameter, 3},
        {"tone", &B::valueTone, &B::isToneActive, DelegateCall::parameter, 4},
        {"decay", &B::valueDecay, &B::isDecayActive, DelegateCall::parameter, 5},
        {"release", &B::valueRelease, &B::isReleaseActive, DelegateCall::parameter, 6},
        {"stereo", &B::valueStereo, &B::isStereoActive, DelegateCall::parameter, 8},
        {"balance", &B::valueBalance, &B::isBalanceActive, DelegateCall::parameter, 9},
        {"body", &B::valueBodyResonance, &B::isBodyResonanceActive, DelegateCall::parameter, 11},
        {"strings", &B::valueStringResonance, &B::isStringResonanceActive, DelegateCall::parameter, 13},
        {"speed", &B::valueSpeed, &B::isSpeedActive, DelegateCall::option, 1130},
    };
    for (const auto& c : cases) {
        Panel p;
        p.model().isPanelVisible = true;
        p.draw();
        // Starting at 0.2 leaves room for the drag: half the range ends at 0.7, short of the clamp
        // at 1.
        p.model().*c.value = 0.2;
        const CGRect r = findHotspotRow(c.name)->landscape;
        // The speed ring is pressed near its left edge, 120 units down, where the knobs are
        // pressed at their centres.
        const CGPoint start = std::string(c.name) == "speed" ? CGPoint{r.minX() + 10, r.minY() + 120} : test::centre(r);
        p.down(start);
        EXPECT_EQ(p.view->currentHotspot(), c.name);
        EXPECT_TRUE(p.model().*c.active) << c.name;
        EXPECT_TRUE(p.view->touchesLocked);
        // The press lights the dial and locks touches but reports nothing; the first report comes
        // with the move.
        EXPECT_TRUE(p.delegate.calls.empty()) << c.name;

        p.move({start.x, start.y - 100});
        // A knob covers its range in 200 units and the speed ring in 600, so 100 units add 100/200
        // = 0.5 or 100/600 = 1/6, about 0.367 in all for the ring.
        const double expected = std::string(c.name) == "speed" ? 0.2 + 1.0 / 6 : 0.7;
        EXPECT_NEAR(p.model().*c.value, expected, 1e-6) << c.name;
        p.up({start.x, start.y - 100});
        // The delegate receives floats, so the model's double is narrowed the same way before the
        // exact comparison below. Comparing with a literal 0.7 could miss by a rounding step.
        const float v = float(p.model().*c.value);
        // One report comes from the move and one from the release, which runs the move handler
        // again at the same point and so repeats the value.
        EXPECT_EQ(p.delegate.calls, (Calls{{c.kind, c.address, v}, {c.kind, c.address, v}})) << c.name;
        EXPECT_FALSE(p.model().*c.active) << c.name;
        EXPECT_FALSE(p.view->touchesLocked);
        EXPECT_EQ(p.view->currentHotspot(), "");
    }
}

// Entries in moves are offsets from the touch-down point, not from the previous move, and expected
// is the value after the last of them.
struct DragCase {
    const char* what;
    CGFloat viewWidth;
    const char* dial;
    double startValue;
    std::vector<CGPoint> moves;  // travel in design units from the touch-down point
    double expected;
};

TEST(Touch, DragFollowsTheWholeTravelSinceTouchDown) {
    // Travel up and to the right both raise a knob: 50 up and 50 right give 0.2 + (50 + 50) / 200
    // = 0.7, and 50 left gives 0.5 - 0.25 = 0.25. Going out 100 and returning to the start must
    // restore 0.2 exactly, which would fail if successive moves were added up.
    const DragCase cases[] = {
        {"100 up", 1024, "volume", 0.2, {{0, -100}}, 0.7},
        {"300 up clamps at 1", 1024, "volume", 0.2, {{0, -300}}, 1.0},
        {"300 down clamps at 0", 1024, "volume", 0.2, {{0, 300}}, 0.0},
        {"50 up and 50 right", 1024, "volume", 0.2, {{50, -50}}, 0.7},
        {"50 left lowers", 1024, "volume", 0.5, {{-50, 0}}, 0.25},
        {"back at the start gives the start value", 1024, "volume", 0.2, {{0, -100}, {0, -40}, {0, 0}}, 0.2},
        {"speed ring 150 up", 1024, "speed", 0.5, {{0, -150}}, 0.75},
        {"half scale: 50 view points are 100 units", 512, "volume", 0.8, {{0, 100}}, 0.3},
    };
    for (const auto& c : cases) {
        Panel p(c.viewWidth, c.viewWidth * 0.75);
        // View points per design unit. The 4:3 size matches the design, so there is no centring
        // offset to add. At width 512 the factor is 0.5: a drag of 100 design units is 50 view
        // points and still moves the knob by half its range.
        const double s = c.viewWidth / 1024;
        p.model().isPanelVisible = true;
        p.draw();
        const HotspotRow* row = findHotspotRow(c.dial);
        // Any dial other than speed is read through valueVolume, so a row for another knob needs
        // its own field chosen here.
        CGFloat B::*field = std::string(c.dial) == "speed" ? &B::valueSpeed : &B::valueVolume;
        // The start value is set before the press because the drag is measured from the state at
        // touch-down.
        p.model().*field = c.startValue;
        const CGPoint start = std::string(c.dial) == "speed" ? CGPoint{row->landscape.minX() + 10, row->landscape.minY() + 180}
                                                             : test::centre(row->landscape);
        p.down({start.x * s, start.y * s});
        for (CGPoint m : c.moves) p.move({(start.x + m.x) * s, (start.y + m.y) * s});
        EXPECT_NEAR(p.model().*field, c.expected, 1e-6) << c.what;
        // Stops the test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(p.delegate.calls.empty());
        // No release is sent here, so the last report belongs to the last move.
        EXPECT_NEAR(p.delegate.calls.back().value, c.expected, 1e-6) << c.what;
    }
}

// pressCalls is the complete list of reports for the gesture: it is compared after the press,
// again after a small move and again after the release. The two callbacks check the model at the
// moments when a button may act.
struct ButtonCase {
    const char* what;
    const char* hotspot;
    std::function<void(B&)> setup;
    Calls pressCalls;
    std::function<void(const B&)> afterPress;
    std::function<void(const B&)> afterRelease;
};

TEST(Touch, ButtonsActOnPressAndOnRelease) {
    // The rows fix when a button acts: opening a panel happens on press, while the two close
    // buttons wait for the release. Play sends option 1128 when stopped and 1129 when playing and
    // leaves isPlaying alone. For handle 64 the curves give 64/127 = 0.50394 for linear, its
    // square 0.25395 for quad and its root 0.70989 for squar. The velo3 row starts from linear
    // because a fresh model already holds the squar curve.
    const ButtonCase cases[] = {
        {"play while stopped", "play", [](B&) {}, {option(1128, 0)},
         [](const B& m) { EXPECT_TRUE(m.isPlayerActive); },
         [](const B& m) { EXPECT_FALSE(m.isPlayerActive); EXPECT_FALSE(m.isPlaying); }},
        {"play while playing stops", "play", [](B& m) { m.isPlaying = true; }, {option(1129, 0)},
         [](const B& m) { EXPECT_TRUE(m.isPlayerActive); },
         [](const B& m) { EXPECT_FALSE(m.isPlayerActive); EXPECT_TRUE(m.isPlaying); }},
        {"presets", "presets", [](B&) {}, {option(2000, 1)},
         [](const B& m) { EXPECT_TRUE(m.isButtonPresetsActive); },
         [](const B& m) { EXPECT_FALSE(m.isButtonPresetsActive); }},
        {"models opens its panel on press", "models", [](B&) {}, {},
         [](const B& m) { EXPECT_TRUE(m.isButtonModelsActive); EXPECT_TRUE(m.isModelsVisible); },
         [](const B& m) { EXPECT_FALSE(m.isButtonModelsActive); EXPECT_TRUE(m.isModelsVisible); }},
        {"models close closes on release", "models close", [](B& m) { m.isModelsVisible = true; }, {},
         [](const B& m) { EXPECT_TRUE(m.isButtonModelsCloseActive); EXPECT_TRUE(m.isModelsVisible); },
         [](const B& m) { EXPECT_FALSE(m.isButtonModelsCloseActive); EXPECT_FALSE(m.isModelsVisible); }},
        {"close shuts knob and velocity panels", "close",
         [](B& m) { m.isPanelVisible = true; m.isVelocityVisible = true; }, {},
         [](const B& m) { EXPECT_TRUE(m.isButtonPanelCloseActive); EXPECT_TRUE(m.isPanelVisible); },
         [](const B& m) {
             // One release puts out the highlight and closes both panels, as the velocity curve
             // must not stay open behind a closed knob panel.
             EXPECT_FALSE(m.isButtonPanelCloseActive);
             EXPECT_FALSE(m.isPanelVisible);
             EXPECT_FALSE(m.isVelocityVisible);
         }},
        {"keys open the knob panel", "keys", [](B&) {}, {},
         [](const B& m) { EXPECT_TRUE(m.isPanelVisible); EXPECT_FALSE(m.isVelocityVisible); },
         [](const B& m) { EXPECT_TRUE(m.isPanelVisible); }},
        {"caption closes it and the curve", "caption", [](B& m) { m.isPanelVisible = true; m.isVelocityVisible = false; },
         {}, [](const B& m) { EXPECT_FALSE(m.isPanelVisible); EXPECT_FALSE(m.isVelocityVisible); },
         [](const B& m) { EXPECT_FALSE(m.isPanelVisible); }},
        {"velocity button opens the curve", "velocityButton", [](B& m) { m.isPanelVisible = true; }, {},
         [](const B& m) { EXPECT_TRUE(m.isButtonVelocityActive); EXPECT_TRUE(m.isVelocityVisible); },
         [](const B& m) { EXPECT_FALSE(m.isButtonVelocityActive); EXPECT_TRUE(m.isVelocityVisible); }},
        {"velo1 linear", "velo1", [](B& m) { m.isVelocityVisible = true; }, {curve()},
         [](const B& m) { EXPECT_DOUBLE_EQ(m.valueHandle[64], 64.0 / 127); }, [](const B&) {}},
        {"velo2 quad", "velo2", [](B& m) { m.isVelocityVisible = true; }, {curve()},
         [](const B& m) { EXPECT_NEAR(m.valueHandle[64], 0.25395, 1e-5); }, [](const B&) {}},
        {"velo3 squar", "velo3", [](B& m) { m.isVelocityVisible = true; m.initVelocities("linear"); }, {curve()},
         [](const B& m) { EXPECT_NEAR(m.valueHandle[64], 0.70989, 1e-5); }, [](const B&) {}},
        {"model1", "model1", [](B& m) { m.isModelsVisible = true; }, {param(7, 10)},
         [](const B& m) { EXPECT_EQ(m.selectedModel, 10); }, [](const B& m) { EXPECT_TRUE(m.isModelsVisible); }},
        {"model4", "model4", [](B& m) { m.isModelsVisible = true; }, {param(7, 40)},
         [](const B& m) { EXPECT_EQ(m.selectedModel, 40); }, [](const B&) {}},
        {"model23", "model23", [](B& m) { m.isModelsVisible = true; }, {param(7, 23)},
         [](const B& m) { EXPECT_EQ(m.selectedModel, 23); }, [](const B&) {}},
        {"model41", "model41", [](B& m) { m.isModelsVisible = true; }, {param(7, 41)},
         [](const B& m) { EXPECT_EQ(m.selectedModel, 41); }, [](const B&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Panel p;
        c.setup(p.model());
        // The panel is drawn in the state the setup chose, and the redraw count is read after
        // that, so the check below sees what the press alone asked for.
        p.draw();
        const CGPoint at = centreOf(c.hotspot);
        const auto r = p.redraws();
        p.down(at);
        EXPECT_EQ(p.view->currentHotspot(), c.hotspot);
        EXPECT_EQ(p.redraws(), r + 1);
        EXPECT_EQ(p.delegate.calls, c.pressCalls);
        c.afterPress(p.model());
        // One unit is enough to run the move handler while staying on the button. It shows that
        // the dragging code ignores hotspots that are not dials or the curve.
        p.move({at.x + 1, at.y + 1});
        EXPECT_EQ(p.delegate.calls, c.pressCalls) << "a move on a button reports nothing";
        p.up({at.x + 1, at.y + 1});
        EXPECT_EQ(p.delegate.calls, c.pressCalls) << "the release reports nothing";
        c.afterRelease(p.model());
    }
}

// The velocity area in landscape starts at (256, 463); handle i's column is 4 units wide from x = 2 + 4i.
CGPoint handlePoint(int i, double value) { return {256.0 + 2 + 4 * i + 2, 463 + (1 - value) * 128}; }

// A finger can cross several handles between two events, so the panel fills those it skipped. Each
// handle is reported at address 1000 plus its index, with its 0...1 value times 127: 0.5 becomes
// 63.5.
TEST(Touch, PaintingTheCurve) {
    Panel p;
    p.model().isVelocityVisible = true;
    p.draw();

    // A single move from handle 10 to handle 20 fills the gap walking back from the new handle.
    p.down(handlePoint(10, 0.5));
    p.move(handlePoint(20, 0.5));
    // The order is part of the check: the press reports 1010, the move then reports the gap from
    // 1019 down to 1011, and the handle under the finger, 1020, comes last.
    Calls expected{param(1010, 63.5f)};
    for (int a = 1019; a >= 1011; --a) expected.push_back(param(a, 63.5f));
    expected.push_back(param(1020, 63.5f));
    EXPECT_EQ(p.delegate.calls, expected);
    EXPECT_TRUE(p.model().isHandleSelected[20]);
    // The mark follows the finger. Handles passed or left behind lose it even though they keep
    // their painted values.
    EXPECT_FALSE(p.model().isHandleSelected[10]);

    // And back again.
    p.delegate.calls.clear();
    p.move(handlePoint(10, 0.25));
    expected.clear();
    // Moving left, the fill again begins beside the new handle, so the addresses now rise from
    // 1011 to 1019 before 1010 closes the list.
    for (int a = 1011; a <= 1019; ++a) expected.push_back(param(a, 31.75f));
    expected.push_back(param(1010, 31.75f));
    EXPECT_EQ(p.delegate.calls, expected);
    for (int i = 10; i <= 19; ++i) EXPECT_EQ(p.model().valueHandle[i], 0.25) << i;
    // The fill stops short of the handle the stroke came from, so handle 20 keeps the 0.5 it had
    // from the earlier move.
    EXPECT_EQ(p.model().valueHandle[20], 0.5);

    // The release paints once more, clears the marks and reports the whole curve.
    p.delegate.calls.clear();
    // The point is the same as in the last move, so the final paint repeats 31.75 for handle 10
    // before the curve report.
    p.up(handlePoint(10, 0.25));
    EXPECT_EQ(p.delegate.calls, (Calls{param(1010, 31.75f), curve()}));
    for (bool s : p.model().isHandleSelected) EXPECT_FALSE(s);
}

// The points are offsets from the area's corner at (256, 463). The area is 128 units high with 1
// at the top, so an offset of y = 64 means 0.5, reported as 63.5.
struct PaintCase {
    const char* what;
    CGPoint down;          // offsets in the velocity area
    std::vector<CGPoint> moves;
    int handle;            // the handle painted last
    float reported;        // its value on the 0...127 scale
};

TEST(Touch, PaintingEdges) {
    // An offset of x = 100 falls on handle 24, since (100 - 2) / 4 = 24.5 rounds down. Points
    // outside the area are clamped on both axes, so x = 5000 gives handle 127 and y = 900 gives 0,
    // with no index past the ends of the curve.
    const PaintCase cases[] = {
        {"a touch-down in the first 6 units selects handle 1", {3, 64}, {}, 1, 63.5f},
        {"a move back into that strip reaches handle 0", {3, 64}, {{1, 64}}, 0, 63.5f},
        {"top edge is the top value", {100, 0}, {}, 24, 127.0f},
        {"at the bottom edge the value is 0", {100, 64}, {{100, 128}}, 24, 0.0f},
        {"far below and far right stay on the last handle at 0", {100, 64}, {{5000, 900}}, 127, 0.0f},
        {"far above and left stay on handle 0 at the top", {100, 64}, {{-5000, -900}}, 0, 127.0f},
    };
    for (const auto& c : cases) {
        Panel p;
        p.model().isVelocityVisible = true;
        p.draw();
        p.down({256 + c.down.x, 463 + c.down.y});
        for (CGPoint m : c.moves) p.move({256 + m.x, 463 + m.y});
        ASSERT_FALSE(p.delegate.calls.empty()) << c.what;
        // The handle under the finger is reported after any gap that was filled, so the last call
        // identifies it even after a jump from 24 to 127. No release follows, which would put the
        // curve report last.
        EXPECT_EQ(p.delegate.calls.back(), param(1000 + c.handle, c.reported)) << c.what;
        EXPECT_TRUE(p.model().isHandleSelected[c.handle]) << c.what;
        // Counts the marks, because a long jump fills many handles and must still leave a single
        // one marked.
        int selected = 0;
        for (bool s : p.model().isHandleSelected) selected += s;
        EXPECT_EQ(selected, 1) << c.what;
    }
}

TEST(Touch, TouchStates) {
    // Missed: nothing is locked, reported or redrawn; moves do nothing; the release redraws.
    {
        Panel p;
        p.model().isPanelVisible = true;
        p.draw();
        const auto r = p.redraws();
        // This point lies on no hotspot while the knob panel is open, so the touch stays without a
        // name for its whole life.
        p.down({20, 600});
        EXPECT_EQ(p.view->currentHotspot(), "");
        EXPECT_FALSE(p.view->touchesLocked);
        EXPECT_EQ(p.redraws(), r);
        // The move ends over the drawn volume knob, whose pivot is (615, 581). A touch that missed
        // must not pick up a control it slides onto later.
        p.move({600, 600});
        EXPECT_EQ(p.redraws(), r);
        // A fresh model supplies the default volume, so the check does not depend on what that
        // default is.
        const B fresh;
        EXPECT_EQ(p.model().valueVolume, fresh.valueVolume);
        p.up({600, 600});
        EXPECT_EQ(p.redraws(), r + 1);
        EXPECT_TRUE(p.delegate.calls.empty());
    }
    // No delegate: touch-down, move and release change nothing.
    {
        Panel p;
        p.draw();
        // Taken away before the press, so the whole gesture is ignored. The same tap on the keys
        // opens the knob panel when a delegate is set.
        p.view->delegate = nullptr;
        const auto r = p.redraws();
        p.tap(centreOf("keys"));
        EXPECT_FALSE(p.model().isPanelVisible);
        EXPECT_FALSE(p.view->touchesLocked);
        EXPECT_EQ(p.view->currentHotspot(), "");
        // Unlike the missed touch above, the release without a delegate does not ask for a redraw
        // either.
        EXPECT_EQ(p.redraws(), r);
    }
}

// A cancelled touch takes back every highlight its press set; the name stays until the next touch-down.
TEST(Touch, CancelClearsWhatThePressSet) {
    // flag is the highlight that the press sets and the cancel has to clear; setup opens the panel
    // the hotspot belongs to.
    struct Case {
        const char* hotspot;
        std::function<void(B&)> setup;
        bool B::*flag;
    };
    const Case cases[] = {
        {"volume", [](B& m) { m.isPanelVisible = true; }, &B::isVolumeActive},
        {"speed", [](B& m) { m.isPanelVisible = true; }, &B::isSpeedActive},
        {"play", [](B&) {}, &B::isPlayerActive},
        {"presets", [](B&) {}, &B::isButtonPresetsActive},
        {"models", [](B&) {}, &B::isButtonModelsActive},
        {"models close", [](B& m) { m.isModelsVisible = true; }, &B::isButtonModelsCloseActive},
        {"close", [](B& m) { m.isPanelVisible = true; }, &B::isButtonPanelCloseActive},
        {"velocityButton", [](B& m) { m.isPanelVisible = true; }, &B::isButtonVelocityActive},
    };
    for (const auto& c : cases) {
        Panel p;
        c.setup(p.model());
        p.draw();
        const CGRect r = findHotspotRow(c.hotspot)->landscape;
        // The speed hotspot is pressed 8 units in from its rectangle's corner, showing that it
        // answers there as well as beside its left edge.
        const CGPoint at = std::string(c.hotspot) == "speed" ? CGPoint{r.minX() + 8, r.minY() + 8} : test::centre(r);
        p.down(at);
        ASSERT_TRUE(p.model().*c.flag) << c.hotspot;
        // Panel visibility is recorded after the press, not before it. The models button has
        // already opened its panel and cancelling leaves it open, while the two close buttons act
        // on release, so a cancel must not close anything.
        const bool panel = p.model().isPanelVisible, models = p.model().isModelsVisible;
        // A copy of what the press reported, such as the one option call of play. The cancel must
        // add nothing to it.
        const auto calls = p.delegate.calls;
        p.view->delegate = nullptr;  // cancel does not need the delegate
        p.cancel(at);
        EXPECT_FALSE(p.model().*c.flag) << c.hotspot;
        EXPECT_FALSE(p.view->touchesLocked) << c.hotspot;
        EXPECT_EQ(p.view->currentHotspot(), c.hotspot);
        EXPECT_EQ(p.model().isPanelVisible, panel) << c.hotspot;
        EXPECT_EQ(p.model().isModelsVisible, models) << c.hotspot;
        EXPECT_EQ(p.delegate.calls, calls) << c.hotspot;
    }
    // A cancelled painting stroke leaves no handle marked.
    Panel p;
    p.model().isVelocityVisible = true;
    p.draw();
    p.down(handlePoint(30, 0.5));
    ASSERT_TRUE(p.model().isHandleSelected[30]);
    p.cancel(handlePoint(30, 0.5));
    for (bool s : p.model().isHandleSelected) EXPECT_FALSE(s);
    // The stroke's own paint stays reported, but the curve report that a release would send is
    // absent.
    EXPECT_EQ(p.delegate.calls, Calls{param(1030, 63.5f)});
}

TEST(Touch, TouchesAreConvertedWithTheCentringOfTheDrawing) {
    // A square view draws the landscape face centred 128 points down; a touch on the drawn keys hits them.
    Panel p(1024, 1024);
    // The drawing works out scale and centring, and touches are converted with them. Width limits
    // the scale to 1, the face is 768 high, and (1024 - 768) / 2 = 128 is left above it.
    p.draw();
    EXPECT_EQ(p.model().viewScale, (CGSize{1, 1}));
    p.down({512, 600 + 128});
    EXPECT_EQ(p.view->currentHotspot(), "keys");
    p.up({512, 600 + 128});

    // A panel drawn at half size and then at its design size converts at the design size again.
    Panel q(512, 384);
    q.draw();
    EXPECT_EQ(q.model().viewScale, (CGSize{0.5, 0.5}));
    q.view->setFrame(CGRect(0, 0, 1024, 768));
    // Drawing again after the resize brings the scale up to date. With the old factor of 0.5 the
    // touch at (150, 150) would be read as design point (300, 300) instead of landing on play.
    q.draw();
    EXPECT_EQ(q.model().viewScale, (CGSize{1, 1}));
    q.down({150, 150});
    EXPECT_EQ(q.view->currentHotspot(), "play");
}

// The release runs the move handler as a final move, so a panel that refines moves sees that one too.
TEST(Touch, ReleaseRunsTheMoveHandlerOfTheActualPanel) {
    // Counts the calls and then passes them on, so the panel behaves as usual. The count stays 0
    // if the release reaches the base class's handler without going through the virtual call.
    struct CountingPanel : ZOVQuintaraView {
        using ZOVQuintaraView::ZOVQuintaraView;
        void touchesMoved(const ui::TouchSet& touches, const ui::UIEvent* event) override {
            ++moves;
            ZOVQuintaraView::touchesMoved(touches, event);
        }
        int moves = 0;
    };
    test::RecordingDelegate delegate;
    auto view = std::make_shared<CountingPanel>(CGRect(0, 0, 1024, 768));
    view->delegate = &delegate;
    view->touchesBegan(ui::touchAt(*view, {512, 600}), nullptr);
    // The test sends no move of its own, so the single counted call can come from nowhere but this
    // release.
    view->touchesEnded(ui::touchAt(*view, {512, 600}), nullptr);
    EXPECT_EQ(view->moves, 1);
    // The delegate is a local object that the view points to, so the pointer is cleared before the
    // test's objects go away.
    view->delegate = nullptr;
}

// What a user does, start to end, with the panel drawn between the steps as the screen would.
TEST(Touch, UserSession) {
    Panel p;
    p.draw();

    // Open the knob panel, turn the volume 100 up from 0.2 and let go.
    p.view->setParameter(0, 0.2f);
    p.tap(centreOf("keys"));
    p.draw();
    EXPECT_TRUE(p.model().isPanelVisible);
    const CGPoint knob = centreOf("volume");
    p.down(knob);
    p.draw();
    EXPECT_TRUE(p.model().isVolumeActive);
    // Two moves of 50 units give 0.2 + 0.25 = 0.45 and then 0.7, and the release repeats 0.7, so
    // the turn makes three reports.
    p.move({knob.x, knob.y - 50});
    p.move({knob.x, knob.y - 100});
    p.up({knob.x, knob.y - 100});
    p.draw();
    EXPECT_FALSE(p.model().isVolumeActive);

    // Presets.
    p.tap(centreOf("presets"));

    // Open the models panel and choose fusion 2/3; close it.
    p.tap(centreOf("models"));
    p.draw();
    p.tap(centreOf("model23"));
    p.draw();
    EXPECT_EQ(p.model().selectedModel, 23);
    p.tap(centreOf("models close"));
    p.draw();
    EXPECT_FALSE(p.model().isModelsVisible);

    // Open the velocity panel and paint from handle 10 to 20 and back.
    p.tap(centreOf("velocityButton"));
    p.draw();
    ASSERT_TRUE(p.model().isVelocityVisible);
    // Five calls are expected by now: three from the volume, one from presets and one from the
    // model. Opening and closing panels adds none.
    const std::size_t paintingFrom = p.delegate.calls.size();
    p.down(handlePoint(10, 1.0));
    p.move(handlePoint(20, 1.0));
    p.move(handlePoint(10, 1.0));
    p.up(handlePoint(10, 1.0));
    p.draw();

    Calls expected{param(0, 0.45f), param(0, 0.7f), param(0, 0.7f), option(2000, 1), param(7, 23)};
    // The stroke adds 23 calls: the press, nine filled handles and 1020 on the way out, nine more
    // and 1010 on the way back, then the release's repeat of 1010 and the whole curve.
    expected.push_back(param(1010, 127));
    for (int a = 1019; a >= 1011; --a) expected.push_back(param(a, 127));
    expected.push_back(param(1020, 127));
    for (int a = 1011; a <= 1019; ++a) expected.push_back(param(a, 127));
    expected.push_back(param(1010, 127));
    expected.push_back(param(1010, 127));
    expected.push_back(curve());
    ASSERT_EQ(paintingFrom, 5u);
    // Equal lengths are required before the loop, which indexes both lists.
    ASSERT_EQ(p.delegate.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.delegate.calls[i].kind, expected[i].kind) << i;
        EXPECT_EQ(p.delegate.calls[i].address, expected[i].address) << i;
        // Values are compared with a tolerance because the volume passed through float and double
        // on its way; kind and address must match exactly.
        EXPECT_NEAR(p.delegate.calls[i].value, expected[i].value, 1e-5) << i;
    }
    // The exported curve holds whole numbers on the 0...127 scale, so handles painted at 1.0 read
    // back as 127, including those that were only filled in.
    const auto bytes = p.view->getVelocities();
    for (int i = 10; i <= 20; ++i) EXPECT_EQ(bytes[i], 127) << i;
    EXPECT_EQ(p.view->currentHotspot(), "");
    EXPECT_FALSE(p.view->touchesLocked);
}

}  // namespace
}  // namespace zq
