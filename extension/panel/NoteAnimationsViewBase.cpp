/*
 * Draws the running notes as stroked squares, laid out in a 1024-unit design square that is fitted
 * into the caller's frame. drawMain() gets the placement from apply(), which also records the
 * scale that getScalingFactor() returns, then strokes one shared path per note under that note's
 * own transform. The animators supply only the progress of each note; drawing reads it and never
 * advances it.
 */
#include "extension/panel/NoteAnimationsViewBase.h"

#include <algorithm>
#include <cmath>

#include "extension/panel/AnimatedNote.h"
#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/UIBezierPath.h"

namespace zq {

using cg::CGFloat;
using cg::CGRect;

namespace {
// Room for 128 notes of 8 units each.
constexpr CGFloat kDesignSide = 1024;
}

std::optional<NoteAnimationsViewBase::ResizingBehavior> NoteAnimationsViewBase::makeResizingBehavior(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<ResizingBehavior>(rawValue);
}

// Scales and centres rect in target. With aspectFit, a 1024 square in a 720 by 400 target has
// ratios 0.703 and 0.391; the smaller wins, giving a 400 by 400 result at x = (720 - 400) / 2 =
// 160.
CGRect NoteAnimationsViewBase::apply(ResizingBehavior behavior, const CGRect& rect, const CGRect& target,
                                     NoteAnimationsViewBase& instance) {
    if (rect == target || target == CGRect::zero()) return rect;
    CGFloat sx = std::fabs(target.size.width / rect.size.width);
    CGFloat sy = std::fabs(target.size.height / rect.size.height);
    switch (behavior) {
    case ResizingBehavior::aspectFit: sx = sy = std::min(sx, sy); break;
    case ResizingBehavior::aspectFill: sx = sy = std::max(sx, sy); break;
    case ResizingBehavior::stretch: break;
    case ResizingBehavior::center: sx = sy = 1; break;
    }
    instance.viewScale = {sx, sy};
    CGRect result = rect.standardized();
    result.size.width *= sx;
    result.size.height *= sy;
    result.origin.x = target.minX() + (target.width() - result.size.width) / 2;
    result.origin.y = target.minY() + (target.height() - result.size.height) / 2;
    return result;
}

void NoteAnimationsViewBase::makeColors() {
    // Saturation and brightness of the source colour; 1 when it cannot be read as HSB. Each channel
    // takes its own hue.
    CGFloat hue = 1, saturation = 1, brightness = 1;
    if (!channelColor.getHue(&hue, &saturation, &brightness, nullptr)) saturation = brightness = 1;
    // Hues are a sixteenth of the circle apart: index 4 gets 0.25 and index 15 gets 0.9375, just
    // short of returning to the first hue.
    for (std::size_t i = 0; i < channelColors.size(); ++i) {
        channelColors[i] = cg::UIColor::hsb(static_cast<CGFloat>(i) * 0.0625, saturation, brightness, 0.5);
    }
}

void NoteAnimationsViewBase::drawMain(const CGRect& frame, ResizingBehavior resizing) {
    cg::CGContext* context = cg::UIGraphicsGetCurrentContext();
    if (!context) return;
    context->saveGState();
    const CGRect r = apply(resizing, CGRect(0, 0, kDesignSide, kDesignSide), frame, *this);
    context->translateBy(r.minX(), r.minY());
    context->scaleBy(r.width() / kDesignSide, r.height() / kDesignSide);

    // The frame's height in the caller's units is used as a design-space length.
    const CGFloat height = frame.height();
    // Every note strokes the same square under its own transform: made once per drawing.
    auto path = cg::UIBezierPath::roundedRect(CGRect(-4, -4, 8, 8), 2);
    // Scaled along with the square, so at k = 26 the line is 13 design units wide.
    path.lineWidth = 0.5;
    const auto notes = animators->getItems();
    for (const auto& item : notes) {
        auto* note = dynamic_cast<AnimatedNote*>(item.get());
        if (!note) continue;
        const double e = static_cast<double>(note->getValue());
        note->easing = e;
        // The centre of the note's 8-unit column: note 60 lies at 484, note 127 at 1020.
        const CGFloat x = note->noteNumber * 8 + 4;
        // Full velocity lies at the top edge, velocity 0 at the full height below it.
        const CGFloat y = (1 - note->velocity) * height;
        // Louder notes grow further: velocity 0.5 at progress 0.5 gives 26, a square 208 units
        // wide. The added 1 keeps the scale from being zero at the start or at velocity 0.
        const CGFloat k = note->velocity * 100 * e + 1;

        context->saveGState();
        context->translateBy(x, y);
        context->scaleBy(k, k);
        context->saveGState();
        // Fades as the square grows, reaching full transparency at progress 1. The inner save and
        // restore keep this alpha from carrying over to the next note.
        context->setAlpha(1 - e);
        colorEmphasize.setStroke();
        path.stroke();
        context->restoreGState();
        context->restoreGState();
    }
    context->restoreGState();
}

// The horizontal scale alone; it differs from the vertical one only with stretch.
float NoteAnimationsViewBase::getScalingFactor() const { return static_cast<float>(viewScale.width); }

}  // namespace zq
