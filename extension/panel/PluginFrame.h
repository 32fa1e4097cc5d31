#pragma once
// The frame control around the panel: holds a contrast value and a main colour and hands both to its
// drawing model on every redraw. Neither draws anything; the screen's layout gives it its look.

#include <cstdint>
#include <memory>
#include <optional>

#include "extension/panel/PanelTypes.h"
#include "platform/uikit/UIControl.h"

namespace zq {

class PluginFrameBase {
public:
    enum class ResizingBehavior : std::int64_t { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };
    static std::optional<ResizingBehavior> makeResizingBehavior(std::int64_t rawValue);
    // Places `rect` into `target` by the behaviour, centred.
    static CGRect apply(ResizingBehavior behavior, CGRect rect, CGRect target);

    virtual ~PluginFrameBase() = default;
    double contrast = 0;
    UIColor mainColor = UIColor::lightGray();
    virtual void draw(CGRect frame, ResizingBehavior resizing);
};

class PluginFrame : public ui::UIControl {
public:
    explicit PluginFrame(CGRect frame = CGRect::zero()) : ui::UIControl(frame) {}

    float contrast = 0.1f;
    UIColor mainColor = UIColor::lightGray();
    std::unique_ptr<PluginFrameBase> baseClass = std::make_unique<PluginFrameBase>();

    // Copies contrast and colour into the drawing model; draws nothing.
    void draw(const CGRect& rect) override;
};

}  // namespace zq
