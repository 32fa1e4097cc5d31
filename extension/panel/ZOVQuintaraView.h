#pragma once
// The instrument panel as a touch control: draws its drawing model in landscape or portrait, shows
// the parameter values pushed into it and reports what the user changes to its delegate.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "extension/panel/ZOVQuintaraViewBase.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIEvent.h"

namespace zq {

// Receives the panel's reports. The panel does not own its delegate (the view controller owns the
// panel and is its delegate); the delegate must outlive the panel or be cleared first.
class ZOVQuintaraViewDelegate {
public:
    virtual ~ZOVQuintaraViewDelegate() = default;
    // A knob (0, 2...6, 8, 9, 11, 13: 0...1), a model button (7: 10...44), a painted handle (1000 + i: 0...127).
    virtual void onZOVQuintaraViewParameter(int address, float value) = 0;
    // 1128 play, 1129 stop, 1130 speed (0...1), 2000 presets.
    virtual void onZOVQuintaraViewOption(int address, float value) = 0;
    // The whole velocity curve changed.
    virtual void onZOVQuintaraViewVelocity() = 0;
};

class ZOVQuintaraView : public ui::UIControl {
public:
    explicit ZOVQuintaraView(CGRect frame = CGRect::zero());

    ZOVQuintaraViewDelegate* delegate = nullptr;
    // True from a touch-down on a hotspot until that touch ends or is cancelled.
    bool touchesLocked = false;
    std::unique_ptr<ZOVQuintaraViewBase> baseClass = std::make_unique<ZOVQuintaraViewBase>();

    virtual void setFocus(bool focus);
    // Shows one parameter value: the knobs, the selected model (7) and the velocity curve
    // (1000...1127, 0...127). Other addresses, and values that are not finite, change nothing.
    virtual void setParameter(std::int64_t address, float value);
    virtual void setProgress(float value);
    virtual void setPlaying(bool value);
    // The curve as bytes 0...127 (each handle times 127, truncated).
    virtual std::array<std::uint8_t, 128> getVelocities();
    // Sets every handle strictly between `from` and `to` to `value`, walking from `from` towards `to`,
    // and reports each.
    virtual void setHandles(std::int64_t from, std::int64_t to, double value);
    // Shows a curve value (0...127) pushed from outside; no report.
    virtual void updateHandle(std::int64_t index, float value);
    // Sets one handle (0...1) and reports it.
    virtual void setHandle(std::int64_t index, float value);
    // Names the hotspot under a point in design units (empty: none) in `hotspotMode` and logs it.
    virtual void findHotspot(CGPoint point);

    void draw(const CGRect& rect) override;
    void touchesBegan(const ui::TouchSet& touches, const ui::UIEvent* event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::UIEvent* event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::UIEvent* event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::UIEvent* event) override;

    // The hotspot the current touch began on ("" between touches), for the panel's owner and tests.
    const std::string& currentHotspot() const { return hotspotMode; }
    // A point in view coordinates in the design units of the last full-panel drawing.
    CGPoint designPoint(CGPoint viewPoint) const;
    // Where the open models panel lies in view coordinates, as last drawn; null while it is closed.
    cg::CGRect modelsPanelFrame() const;

private:
    void press();
    void release();
    void paintDown(CGPoint p);
    void paintMove(CGPoint p);
    CGPoint firstTouchInDesign(const ui::TouchSet& touches) const;

    std::array<std::uint8_t, 128> velocities{};
    std::string hotspotMode;
    CGPoint startLocation{0, 0};
    double scaler = 1.0;
    double savedValue = 0;
    std::int64_t lastIndex = 0;
};

}  // namespace zq
