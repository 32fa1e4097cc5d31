/*
 * Checks the controls, gesture recognisers and scroll view by feeding them touches, keys, text and
 * wheel input and reading back their state and the actions sent. Some tests call a control's touch
 * methods directly; others send input through a window, which finds the view or the focused field.
 * Where holds are involved the clock is virtual: touch times are passed with the events, while
 * runFor lets the hold's timer come due. Expected positions follow from the frames and content
 * sizes set in each test.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UISlider.h"
#include "platform/uikit/UISwitch.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIWindow.h"

using namespace ui;

TEST(UIButton, TitlesAndImagesPerStateAndTheTapPath) {
    auto b = std::make_shared<UIButton>(CGRect{0, 0, 100, 30});
    b->setTitle("Play");
    b->setTitle("Stop", UIControl::selected);
    auto img = UIImage::render({4, 4}, 1, [](CGContext& c) { c.fill(CGRect{0, 0, 4, 4}); });
    b->setImage(img, UIControl::normal);
    EXPECT_EQ(b->currentTitle(), "Play");
    b->setSelected(true);
    EXPECT_EQ(b->currentTitle(), "Stop");
    EXPECT_EQ(b->currentImage(), img);  // no selected image: the normal one
    b->setEnabled(false);
    // No title was set for disabled, so the normal one answers, although the button is also
    // selected and has a title for that.
    EXPECT_EQ(b->title(UIControl::disabled), "Play");

    int taps = 0, primary = 0;
    b->addTarget(nullptr, [&](UIControl&, const UIEvent*) { ++taps; }, UIControl::touchUpInside);
    b->addTarget(nullptr, [&](UIControl&, const UIEvent*) { ++primary; }, UIControl::primaryActionTriggered);
    b->tap();
    EXPECT_EQ(taps, 0);  // disabled
    b->setEnabled(true);
    b->tap();
    b->touchesBegan(touchAt(*b, {5, 5}), nullptr);
    b->touchesEnded(touchAt(*b, {6, 5}), nullptr);
    // One from tap() after the button was enabled and one from the pair of touches; the tap while
    // it was disabled sent nothing.
    EXPECT_EQ(taps, 2);
    EXPECT_EQ(primary, 2);
}

TEST(UISlider, DragSetsTheValueAndSendsValueChanged) {
    auto s = std::make_shared<UISlider>(CGRect{0, 0, 222, 31});  // track 11..211
    s->setMinimumValue(0);
    s->setMaximumValue(2);
    s->setValue(5);
    EXPECT_EQ(s->value(), 2);  // clamped
    int changes = 0;
    s->addTarget(nullptr, [&](UIControl&, const UIEvent*) { ++changes; }, UIControl::valueChanged);
    // The touch sets the value without any move: 61 is 50 points into the 200-point track, a
    // quarter of the range 0 to 2, so 0.5. In the same way 111 gives 1.0.
    s->touchesBegan(touchAt(*s, {61, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 0.5f);
    s->touchesMoved(touchAt(*s, {111, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 1.0f);
    s->touchesEnded(touchAt(*s, {111, 15}), nullptr);
    EXPECT_EQ(changes, 2);  // continuous: each change; the release at the same place adds none
    // Without isContinuous the whole drag sends valueChanged once, taking the count from 2 to 3.
    // Position 300 lies past the track's end at 211 and gives the maximum, 2.0.
    s->isContinuous = false;
    s->touchesBegan(touchAt(*s, {0, 15}), nullptr);
    s->touchesMoved(touchAt(*s, {300, 15}), nullptr);
    s->touchesEnded(touchAt(*s, {300, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 2.0f);
    EXPECT_EQ(changes, 3);
}

// A drag that starts on a slider moves its thumb under the pointer at every step, wherever the slider
// sits: in a scroll view (whose pan would take a drag over), under a view that recognises holds, and
// standing upright. A drag beside the slider still scrolls.
TEST(UISlider, ItsThumbFollowsADragAtEveryStepWhateverRecognisesGesturesAroundIt) {
    // With the virtual clock, runFor makes a hold's timer come due without real waiting; timers
    // left by earlier tests are cleared so that none fires here.
    fnd::VirtualClockScope clock;
    fnd::RunLoop::main().removeAllTimers();
    struct Case {
        const char* where;
        CGRect frame;  // of the slider in the window
        bool holds;    // the scroll view also recognises holds
    };
    for (const Case& c : {Case{"in a scroll view", {20, 40, 222, 31}, false}, Case{"in a scroll view that recognises holds", {20, 40, 222, 31}, true},
                          Case{"upright in a scroll view", {40, 20, 31, 222}, false}}) {
        SCOPED_TRACE(c.where);
        auto window = std::make_shared<UIWindow>(CGRect{0, 0, 300, 300});
        auto scroll = std::make_shared<UIScrollView>(CGRect{0, 0, 300, 300});
        scroll->setContentSize({300, 1000});
        int holds = 0;
        auto hold = std::make_shared<UILongPressGestureRecognizer>([&](UIGestureRecognizer& g) {
            holds += g.state() == UIGestureRecognizer::State::began;
        });
        if (c.holds) scroll->addGestureRecognizer(hold);
        window->addSubview(scroll);
        auto slider = std::make_shared<UISlider>(c.frame);
        scroll->addSubview(slider);
        // No orientation is set: a frame taller than it is wide makes the slider upright.
        const bool upright = c.frame.height() > c.frame.width();
        int changes = 0, cancels = 0;
        slider->addTarget(nullptr, [&](UIControl&, const UIEvent*) { ++changes; }, UIControl::valueChanged);
        slider->addTarget(nullptr, [&](UIControl&, const UIEvent*) { ++cancels; }, UIControl::touchCancel);
        // Pressed, held a moment (as long as a hold takes), then dragged along the track from its minimum
        // end: 150 points in steps of 5.
        auto at = [&](double along) {
            // Gives the window point that lies a distance along the track from its minimum end.
            // The track starts 11 points inside the frame; upright, the minimum is at the bottom,
            // so y falls as the value grows: 20 along is y 242 - 11 - 20 = 211.
            return upright ? CGPoint{c.frame.midX(), c.frame.maxY() - 11 - along} : CGPoint{c.frame.minX() + 11 + along, c.frame.midY()};
        };
        double t = 0;
        window->sendTouchBegan(1, at(20), t);
        // Longer than the half second that a hold takes, with the finger still: a hold recogniser
        // that had the touch would begin here.
        fnd::RunLoop::main().runFor(0.6);
        t += 0.6;
        for (double along = 25; along <= 170; along += 5) {
            window->sendTouchMoved(1, at(along), t += 0.02);
            const CGPoint thumb = slider->convert(slider->thumbRect().center(), nullptr);
            ASSERT_NEAR(upright ? thumb.y : thumb.x, upright ? at(along).y : at(along).x, 0.5) << "at " << along;
            // The slider keeps its default range of 0 to 1 over a 200-point track, so 25 along is
            // 0.125.
            EXPECT_FLOAT_EQ(slider->value(), float(along / 200));
            // Code that sets the value meanwhile (a progress tick) does not pull the thumb away.
            slider->setValue(0);
            EXPECT_FLOAT_EQ(slider->value(), float(along / 200));
        }
        window->sendTouchEnded(1, at(170), t += 0.1);
        EXPECT_FLOAT_EQ(slider->value(), 0.85f);
        // One change for the press, which moves the thumb from 0 to 0.1, and one for each of the
        // 30 moves from 25 to 170; the release and the calls to setValue send none.
        EXPECT_EQ(changes, 31);
        EXPECT_EQ(cancels, 0);
        EXPECT_EQ(holds, 0);
        EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 0}));
        slider->setValue(0.25f);  // once released, code sets it again
        EXPECT_FLOAT_EQ(slider->value(), 0.25f);

        // A drag beside the slider scrolls.
        window->sendTouchBegan(2, {250, 250}, t += 1);
        window->sendTouchMoved(2, {250, 200}, t += 0.1);
        window->sendTouchMoved(2, {250, 150}, t += 0.1);
        window->sendTouchEnded(2, {250, 150}, t += 0.1);
        EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 100}));
        fnd::RunLoop::main().removeAllTimers();
    }
}

TEST(UISwitch, TapTogglesSetOnDoesNotSend) {
    auto sw = std::make_shared<UISwitch>();
    int changes = 0;
    // Adds 1 when the switch is on and 10 when it is off, so the total tells what was sent with
    // which value. The handler reads the new state, so the switch must change before it sends.
    sw->addTarget(nullptr, [&](UIControl& c, const UIEvent*) { changes += static_cast<UISwitch&>(c).isOn() ? 1 : 10; },
                  UIControl::valueChanged);
    sw->setOn(true);
    EXPECT_EQ(changes, 0);
    sw->touchesBegan(touchAt(*sw, {10, 10}), nullptr);
    sw->touchesEnded(touchAt(*sw, {10, 10}), nullptr);
    EXPECT_FALSE(sw->isOn());
    sw->toggle();
    EXPECT_TRUE(sw->isOn());
    // The touch turned it off, adding 10, and toggle turned it on, adding 1; setOn added nothing.
    EXPECT_EQ(changes, 11);
}

TEST(UITextField, EditingThroughTheKeyboard) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto field = std::make_shared<UITextField>();
    field->setPlaceholder("Name");
    window->addSubview(field);
    std::vector<std::string> events;
    field->addTarget(nullptr, [&](UIControl&, const UIEvent*) { events.push_back("begin"); }, UIControl::editingDidBegin);
    field->addTarget(nullptr, [&](UIControl&, const UIEvent*) { events.push_back("changed"); }, UIControl::editingChanged);
    field->addTarget(nullptr, [&](UIControl&, const UIEvent*) { events.push_back("end"); }, UIControl::editingDidEnd);
    field->addTarget(nullptr, [&](UIControl&, const UIEvent*) { events.push_back("exit"); }, UIControl::editingDidEndOnExit);

    EXPECT_FALSE(window->sendText("x"));  // not editing yet
    // A tap on the field starts the editing; before it nothing in the window accepts text, and
    // sendText says so by returning false.
    window->sendTouchBegan(1, {20, 10}, 0);
    window->sendTouchEnded(1, {20, 10}, 0.1);
    EXPECT_TRUE(field->isEditing());
    window->sendText("Grand");
    window->sendText("ü");
    window->sendKey(UIKey::backspace);  // removes the two-byte character whole
    // From here Grand becomes A Grand, then End and Left put the caret before the d, which
    // deleteForward removes.
    window->sendKey(UIKey::home);
    window->sendText("A ");
    window->sendKey(UIKey::end);
    window->sendKey(UIKey::left);
    window->sendKey(UIKey::deleteForward);
    EXPECT_EQ(field->text(), "A Gran");
    window->sendKey(UIKey::returnKey);
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(events.front(), "begin");
    EXPECT_EQ(events[events.size() - 2], "end");
    EXPECT_EQ(events.back(), "exit");
    // Five edits changed the text: Grand, ü, the backspace, A with its space, and the forward
    // delete. Moving the caret sends nothing.
    EXPECT_EQ(std::count(events.begin(), events.end(), "changed"), 5);
}

TEST(UITextField, SelectionAndWordKeysEditAsUsual) {
    // Keys are written as letters: a select all, h/e Home/End, H/E Shift+Home/End, </> arrows, [/] Shift+arrows,
    // x Delete, b Backspace, w Ctrl+Backspace, W Ctrl+Delete; text in quotes is typed.
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> steps;
        const char* expected;
    };
    // Each case starts with the caret after the last character, where setText leaves it. Deleting
    // a word backwards takes the spaces after it but not the one before, so New Preset with two
    // closing spaces becomes New and one space; forwards from the start it takes New and leaves
    // the space.
    const Case cases[] = {
        {"select all, then typing replaces everything", "New Preset", {"a", "'Bright Piano'"}, "Bright Piano"},
        {"select all, then Delete empties", "New Preset", {"a", "x"}, ""},
        {"Shift+Home selects back to the start", "New Preset", {"H", "'Old'"}, "Old"},
        {"Shift+End from the start selects all", "New Preset", {"h", "E", "b"}, ""},
        {"Shift+arrows select characters", "Grand", {"h", "]", "]", "'P'"}, "Pand"},
        {"Shift+Left after the end", "Grand", {"[", "[", "x"}, "Gra"},
        {"an arrow ends a selection at its side", "Grand", {"a", "<", "'X'"}, "XGrand"},
        {"Ctrl+Backspace deletes the word before the caret and its spaces", "New Preset  ", {"w"}, "New "},
        {"Ctrl+Backspace twice", "New Preset", {"w", "w"}, ""},
        {"Ctrl+Delete deletes the next word", "New Preset", {"h", "W"}, " Preset"},
        {"Ctrl+Backspace with a selection deletes only it", "New Preset", {"[", "[", "w"}, "New Pres"},
        {"Home and End move without selecting", "ab", {"h", "'x'", "e", "'y'"}, "xaby"},
        {"a selection across a two-byte character", "Straße", {"[", "[", "b"}, "Stra"},
    };
    for (const auto& c : cases) {
        auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
        auto field = std::make_shared<UITextField>();
        window->addSubview(field);
        field->setText(c.text);
        ASSERT_TRUE(field->becomeFirstResponder());
        for (const auto& step : c.steps) {
            if (step.front() == '\'') {
                // Drops the two quotes: the step 'P' has three characters, of which one is typed.
                window->sendText(step.substr(1, step.size() - 2));
                continue;
            }
            static const std::map<char, UIKey> keys = {
                {'a', UIKey::selectAll}, {'h', UIKey::home}, {'e', UIKey::end}, {'H', UIKey::selectToHome},
                {'E', UIKey::selectToEnd}, {'<', UIKey::left}, {'>', UIKey::right}, {'[', UIKey::selectLeft},
                {']', UIKey::selectRight}, {'x', UIKey::deleteForward}, {'b', UIKey::backspace},
                {'w', UIKey::deleteWordBackward}, {'W', UIKey::deleteWordForward}};
            // at throws for a letter that is not in the table, so a mistyped step fails the test
            // instead of being skipped.
            EXPECT_TRUE(window->sendKey(keys.at(step.front()))) << c.name;
        }
        EXPECT_EQ(field->text(), c.expected) << c.name;
    }
    // What is selected, and that drawing shows it.
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto field = std::make_shared<UITextField>();
    window->addSubview(field);
    field->setText("Grand");
    field->becomeFirstResponder();
    window->sendKey(UIKey::selectLeft);
    window->sendKey(UIKey::selectLeft);
    // The pair is a start and a length: two steps back from 5 select from 3 with length 2. Right
    // then ends the selection at its far side, giving 5 with length 0.
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{3, 2}));
    window->sendKey(UIKey::right);
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{5, 0}));
}

TEST(Gestures, RecognizersMoveThroughTheirStates) {
    fnd::VirtualClockScope clock;
    fnd::RunLoop::main().removeAllTimers();
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto view = std::make_shared<UIView>(CGRect{0, 0, 400, 300});
    window->addSubview(view);
    std::vector<std::string> seen;
    auto record = [&](const char* name) {
        // The name is copied, while seen is taken by reference and so must outlive the last event
        // the recognisers report.
        return [&seen, name](UIGestureRecognizer& g) {
            // Indexed by the number of the state, so the names must stand in the order of the
            // State enumerators.
            static const char* names[] = {"possible", "began", "changed", "ended", "cancelled", "failed"};
            seen.push_back(std::string(name) + ":" + names[static_cast<int>(g.state())]);
        };
    };
    auto pan = std::make_shared<UIPanGestureRecognizer>(record("pan"));
    auto tap = std::make_shared<UITapGestureRecognizer>(record("tap"));
    auto dbl = std::make_shared<UITapGestureRecognizer>(record("double"));
    dbl->numberOfTapsRequired = 2;
    auto pinch = std::make_shared<UIPinchGestureRecognizer>(record("pinch"));
    auto hold = std::make_shared<UILongPressGestureRecognizer>(record("hold"));
    // All five sit on the same view, so each list below also shows which of them stayed silent.
    for (auto r : std::initializer_list<std::shared_ptr<UIGestureRecognizer>>{pan, tap, dbl, pinch, hold})
        view->addGestureRecognizer(r);

    // A drag: pan began, changed, ended; the tap fails; the hold fails once moved.
    window->sendTouchBegan(1, {100, 100}, 0);
    // Five points are too few for a pan: the three moves yield one began and one changed.
    window->sendTouchMoved(1, {105, 100}, 0.01);
    window->sendTouchMoved(1, {130, 110}, 0.02);
    // The translation counts from where the finger went down, at 100, 100, and not from where the
    // pan was recognised.
    EXPECT_EQ(pan->translation(view.get()), (CGPoint{30, 10}));
    window->sendTouchMoved(1, {150, 120}, 0.03);
    window->sendTouchEnded(1, {150, 120}, 0.04);
    EXPECT_EQ(seen, (std::vector<std::string>{"pan:began", "pan:changed", "pan:ended"}));

    // A click and a double click.
    seen.clear();
    window->sendTouchBegan(1, {10, 10}, 1);
    window->sendTouchEnded(1, {10, 10}, 1.05);
    // The last argument is the tap count of the click. The single-tap recogniser does not wait for
    // the double one: it ends on both clicks, and on the second it reports before the double tap.
    window->sendTouchBegan(1, {10, 10}, 1.2, 2);
    window->sendTouchEnded(1, {10, 10}, 1.25);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:ended", "tap:ended", "double:ended"}));

    // Press and hold half a second without moving, then drag and release.
    seen.clear();
    window->sendTouchBegan(1, {50, 50}, 2);
    fnd::RunLoop::main().runFor(0.4);
    EXPECT_TRUE(seen.empty());
    // Together with the 0.4 before, this makes 0.6 seconds, past the half second that the hold
    // needs.
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(seen, (std::vector<std::string>{"hold:began"}));
    window->sendTouchMoved(1, {52, 50}, 2.7);
    window->sendTouchEnded(1, {52, 50}, 2.8);
    EXPECT_EQ(seen, (std::vector<std::string>{"hold:began", "hold:changed", "hold:ended"}));

    // Pinch from the presenter (Ctrl + wheel).
    seen.clear();
    // The number after the scale is the phase: 0 begins the pinch, 1 changes it and 2 ends it.
    window->sendPinch({200, 150}, 1.0, 0, 3);
    window->sendPinch({200, 150}, 1.5, 1, 3.1);
    EXPECT_EQ(pinch->scale, 1.5);
    window->sendPinch({200, 150}, 1.6, 2, 3.2);
    EXPECT_EQ(seen, (std::vector<std::string>{"pinch:began", "pinch:changed", "pinch:ended"}));
    EXPECT_EQ(pinch->state(), UIGestureRecognizer::State::possible);
    fnd::RunLoop::main().removeAllTimers();
}

TEST(UIScrollView, DraggingAndTheWheelScrollTheContent) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 200, 200});
    auto scroll = std::make_shared<UIScrollView>(CGRect{0, 0, 200, 200});
    scroll->setContentSize({200, 1000});
    auto label = std::make_shared<UILabel>(CGRect{0, 500, 200, 30});
    scroll->addSubview(label);
    window->addSubview(scroll);
    window->sendTouchBegan(1, {100, 150}, 0);
    window->sendTouchMoved(1, {100, 100}, 0.1);
    window->sendTouchMoved(1, {100, 50}, 0.2);
    window->sendTouchEnded(1, {100, 50}, 0.3);
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 100}));
    // The furthest offset is the content's height less the view's, 1000 - 200 = 800, so the
    // wheel's 2000 stops there.
    EXPECT_TRUE(window->sendScroll({100, 100}, 0, 2000));
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 800}));  // clamped to the content
    // The label at 500 in the content stands at 500 - 800 = -300 in the window.
    EXPECT_EQ(label->convert(CGPoint{0, 0}, nullptr), (CGPoint{0, -300}));

    // A scroll view inside whose content fits passes drags and the wheel on to the one around it.
    auto inner = std::make_shared<UIScrollView>(CGRect{0, 300, 200, 100});
    inner->setContentSize({200, 100});
    scroll->addSubview(inner);
    // Brings the inner view, at 300 in the content, to 100 in the window, so the drag from 150
    // starts on it and not beside it.
    scroll->setContentOffset({0, 200});
    window->sendTouchBegan(1, {100, 150}, 1);
    window->sendTouchMoved(1, {100, 120}, 1.1);
    window->sendTouchMoved(1, {100, 100}, 1.2);
    window->sendTouchEnded(1, {100, 100}, 1.3);
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 250}));
    window->sendPan({100, 100}, {0, 0}, 0, 2);
    // Both later events carry -30 and the offset grows by 30 once, from 250 to 280: the movement
    // is the total since the start, not a step.
    window->sendPan({100, 100}, {0, -30}, 1, 2.1);
    window->sendPan({100, 100}, {0, -30}, 2, 2.2);
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 280}));
    EXPECT_EQ(inner->contentOffset(), (CGPoint{0, 0}));
}

TEST(UIScrollView, KeysAndTheIndicatorScrollTheWayAPersonExpects) {
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 300, 200});
    auto scroll = std::make_shared<UIScrollView>(CGRect{0, 0, 200, 200});
    scroll->setContentSize({200, 1000});
    auto content = std::make_shared<UIView>(CGRect{0, 0, 200, 1000});
    scroll->addSubview(content);
    window->addSubview(scroll);
    // Nothing focused: the keys scroll the frontmost screen's scroll view.
    const std::pair<UIKey, double> keys[] = {{UIKey::pageDown, 160}, {UIKey::down, 200}, {UIKey::pageDown, 360},
                                             {UIKey::up, 320},       {UIKey::end, 800},   {UIKey::pageDown, 800},
                                             {UIKey::pageUp, 640},   {UIKey::home, 0},    {UIKey::up, 0}};
    // Each key works on from the offset the last one left. A page is 160, four fifths of the
    // height, and an arrow 40. At either end the key is still taken, though the offset stays.
    for (const auto& [key, offset] : keys) {
        EXPECT_TRUE(window->sendKey(key));
        EXPECT_EQ(scroll->contentOffset().y, offset) << int(key);
    }
    // The indicator's thumb (the view's height squared over the content's: 40 points, at the top) dragged
    // down 40 points moves a quarter of its track, so a quarter of the way down the content.
    const CGRect thumb = scroll->indicatorRect();
    EXPECT_EQ(thumb, (CGRect{195, 0, 3, 40}));
    // The thumb lies over the content but belongs to the scroll view, so a press on it drags the
    // indicator.
    EXPECT_EQ(window->hitTest({196, 20}, nullptr), scroll.get());
    EXPECT_EQ(window->hitTest({196, 120}, nullptr), content.get());  // beside the thumb: the content's
    window->sendTouchBegan(1, {196, 20}, 0);
    window->sendTouchMoved(1, {196, 40}, 0.1);
    window->sendTouchMoved(1, {196, 60}, 0.2);
    window->sendTouchEnded(1, {196, 60}, 0.3);
    // The thumb can travel 200 - 40 = 160 points for an offset of up to 800, five for each one, so
    // 40 gives 200.
    EXPECT_EQ(scroll->contentOffset().y, 200);
    // Back up past the top: clamped.
    window->sendTouchBegan(1, {196, 70}, 1);
    // At an offset of 200 the thumb spans 40 to 80, so the press at 70 lands on it. Going up 70
    // would ask for 200 - 350 = -150, and the offset stops at 0.
    window->sendTouchMoved(1, {196, 0}, 1.1);
    window->sendTouchEnded(1, {196, 0}, 1.2);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    // Content that fits: the keys are not taken.
    scroll->setContentSize({200, 200});
    // False tells the caller that the key, and below it the wheel, was not used.
    EXPECT_FALSE(window->sendKey(UIKey::pageDown));
    EXPECT_FALSE(window->sendScroll({100, 100}, 0, 54));
}
