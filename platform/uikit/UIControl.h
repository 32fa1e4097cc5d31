#pragma once
// Controls: views with a state (enabled, selected, highlighted) and targets with actions for events.
// A touch that starts in a control tracks it: touch down, drags, touch up inside or outside.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIView.h"

namespace ui {

class UIControl : public UIView {
public:
    // Events, as a bit set.
    enum Event : std::uint32_t {
        touchDown = 1u << 0,
        touchDownRepeat = 1u << 1,
        touchDragInside = 1u << 2,
        touchDragOutside = 1u << 3,
        touchDragEnter = 1u << 4,
        touchDragExit = 1u << 5,
        touchUpInside = 1u << 6,
        touchUpOutside = 1u << 7,
        touchCancel = 1u << 8,
        valueChanged = 1u << 12,
        primaryActionTriggered = 1u << 13,
        editingDidBegin = 1u << 16,
        editingChanged = 1u << 17,
        editingDidEnd = 1u << 18,
        editingDidEndOnExit = 1u << 19,
        allTouchEvents = 0x00000FFFu,
        allEditingEvents = 0x000F0000u,
        allEvents = 0xFFFFFFFFu,
    };
    // States, as a bit set (normal is 0).
    enum State : std::uint32_t { normal = 0, highlighted = 1u << 0, disabled = 1u << 1, selected = 1u << 2, focused = 1u << 3 };

    using Action = std::function<void(UIControl& sender, const UIEvent* event)>;

    explicit UIControl(const CGRect& frame = {});

    // Registers an action for events. `target` identifies the registration for `removeTarget`
    // (it may be null); the action must not outlive what it captures.
    void addTarget(const void* target, Action action, std::uint32_t events);
    // Removes the target's actions for these events (all targets when `target` is null).
    void removeTarget(const void* target, std::uint32_t events = allEvents);
    std::size_t actionCount(std::uint32_t events = allEvents) const;
    // Runs the actions registered for any of these events, in registration order.
    void sendActions(std::uint32_t events, const UIEvent* event = nullptr);

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted);
    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }
    std::uint32_t state() const;

    // Tracking, called by the touch handlers below; return false to stop tracking.
    virtual bool beginTracking(const UITouch& touch, const UIEvent* event);
    virtual bool continueTracking(const UITouch& touch, const UIEvent* event);
    virtual void endTracking(const UITouch* touch, const UIEvent* event);
    virtual void cancelTracking(const UIEvent* event);

    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesMoved(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;

private:
    struct Registration {
        const void* target;
        Action action;
        std::uint32_t events;
        std::uint64_t id;
    };
    std::vector<Registration> actions_;
    std::uint64_t nextId_ = 1;
    bool enabled_ = true;
    bool selected_ = false;
    bool highlighted_ = false;
    bool tracking_ = false;
    bool touchInside_ = false;
};

}  // namespace ui
