#include <gtest/gtest.h>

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
    s->touchesBegan(touchAt(*s, {61, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 0.5f);
    s->touchesMoved(touchAt(*s, {111, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 1.0f);
    s->touchesEnded(touchAt(*s, {111, 15}), nullptr);
    EXPECT_EQ(changes, 2);  // continuous: each change; the release at the same place adds none
    s->isContinuous = false;
    s->touchesBegan(touchAt(*s, {0, 15}), nullptr);
    s->touchesMoved(touchAt(*s, {300, 15}), nullptr);
    s->touchesEnded(touchAt(*s, {300, 15}), nullptr);
    EXPECT_FLOAT_EQ(s->value(), 2.0f);
    EXPECT_EQ(changes, 3);
}

TEST(UISwitch, TapTogglesSetOnDoesNotSend) {
    auto sw = std::make_shared<UISwitch>();
    int changes = 0;
    sw->addTarget(nullptr, [&](UIControl& c, const UIEvent*) { changes += static_cast<UISwitch&>(c).isOn() ? 1 : 10; },
                  UIControl::valueChanged);
    sw->setOn(true);
    EXPECT_EQ(changes, 0);
    sw->touchesBegan(touchAt(*sw, {10, 10}), nullptr);
    sw->touchesEnded(touchAt(*sw, {10, 10}), nullptr);
    EXPECT_FALSE(sw->isOn());
    sw->toggle();
    EXPECT_TRUE(sw->isOn());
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
    window->sendTouchBegan(1, {20, 10}, 0);
    window->sendTouchEnded(1, {20, 10}, 0.1);
    EXPECT_TRUE(field->isEditing());
    window->sendText("Grand");
    window->sendText("ü");
    window->sendKey(UIKey::backspace);  // removes the two-byte character whole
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
    EXPECT_EQ(std::count(events.begin(), events.end(), "changed"), 5);
}

TEST(Gestures, RecognizersMoveThroughTheirStates) {
    fnd::VirtualClockScope clock;
    fnd::RunLoop::main().removeAllTimers();
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
    auto view = std::make_shared<UIView>(CGRect{0, 0, 400, 300});
    window->addSubview(view);
    std::vector<std::string> seen;
    auto record = [&](const char* name) {
        return [&seen, name](UIGestureRecognizer& g) {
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
    for (auto r : std::initializer_list<std::shared_ptr<UIGestureRecognizer>>{pan, tap, dbl, pinch, hold})
        view->addGestureRecognizer(r);

    // A drag: pan began, changed, ended; the tap fails; the hold fails once moved.
    window->sendTouchBegan(1, {100, 100}, 0);
    window->sendTouchMoved(1, {105, 100}, 0.01);
    window->sendTouchMoved(1, {130, 110}, 0.02);
    EXPECT_EQ(pan->translation(view.get()), (CGPoint{30, 10}));
    window->sendTouchMoved(1, {150, 120}, 0.03);
    window->sendTouchEnded(1, {150, 120}, 0.04);
    EXPECT_EQ(seen, (std::vector<std::string>{"pan:began", "pan:changed", "pan:ended"}));

    // A click and a double click.
    seen.clear();
    window->sendTouchBegan(1, {10, 10}, 1);
    window->sendTouchEnded(1, {10, 10}, 1.05);
    window->sendTouchBegan(1, {10, 10}, 1.2, 2);
    window->sendTouchEnded(1, {10, 10}, 1.25);
    EXPECT_EQ(seen, (std::vector<std::string>{"tap:ended", "tap:ended", "double:ended"}));

    // Press and hold half a second without moving, then drag and release.
    seen.clear();
    window->sendTouchBegan(1, {50, 50}, 2);
    fnd::RunLoop::main().runFor(0.4);
    EXPECT_TRUE(seen.empty());
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(seen, (std::vector<std::string>{"hold:began"}));
    window->sendTouchMoved(1, {52, 50}, 2.7);
    window->sendTouchEnded(1, {52, 50}, 2.8);
    EXPECT_EQ(seen, (std::vector<std::string>{"hold:began", "hold:changed", "hold:ended"}));

    // Pinch from the presenter (Ctrl + wheel).
    seen.clear();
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
    EXPECT_TRUE(window->sendScroll({100, 100}, 0, 2000));
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 800}));  // clamped to the content
    EXPECT_EQ(label->convert(CGPoint{0, 0}, nullptr), (CGPoint{0, -300}));
}
