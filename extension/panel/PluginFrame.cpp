/*
 * Copies the control's contrast and colour into its drawing model at redraw, and reuses the
 * panel's placement code for resizing.
 */
#include "extension/panel/PluginFrame.h"

#include "extension/panel/ZOVQuintaraViewBase.h"

namespace zq {

std::optional<PluginFrameBase::ResizingBehavior> PluginFrameBase::makeResizingBehavior(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ResizingBehavior>(raw);
}

// The cast goes through the raw number, so both enums must give 0 to 3 the same meaning.
CGRect PluginFrameBase::apply(ResizingBehavior behavior, CGRect rect, CGRect target) {
    // The same placement as the panel's.
    return zq::apply(static_cast<ZOVQuintaraViewBaseResizingBehavior>(static_cast<std::int64_t>(behavior)), rect, target);
}

void PluginFrameBase::draw(CGRect, ResizingBehavior) {}

void PluginFrame::draw(const CGRect&) {
    baseClass->contrast = contrast;
    baseClass->mainColor = mainColor;
}

}  // namespace zq
