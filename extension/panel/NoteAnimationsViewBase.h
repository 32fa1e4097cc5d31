#pragma once
// The note overlay's drawing model: its colours, the stack of running notes, and the drawing of one
// growing, fading square outline per note over a 1024 x 1024 design space.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIColor.h"
#include "shared/ui/AnimatorStack.h"

namespace zq {

class NoteAnimationsViewBase {
public:
    // How the design square is placed into a frame.
    enum class ResizingBehavior : std::int64_t { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };
    static std::optional<ResizingBehavior> makeResizingBehavior(std::int64_t rawValue);
    // Maps `rect` into `target` by the behaviour, centred, and records the scale in
    // `instance.viewScale`. An equal or zero target returns `rect` and records nothing.
    static cg::CGRect apply(ResizingBehavior behavior, const cg::CGRect& rect, const cg::CGRect& target,
                            NoteAnimationsViewBase& instance);

    NoteAnimationsViewBase() = default;
    virtual ~NoteAnimationsViewBase() = default;
    NoteAnimationsViewBase(const NoteAnimationsViewBase&) = delete;
    NoteAnimationsViewBase& operator=(const NoteAnimationsViewBase&) = delete;

    // Stroke colour of every note square.
    cg::UIColor colorEmphasize{0.643, 0.273, 0.999, 0.75};
    // Source of the channel colours.
    cg::UIColor channelColor{0.8, 0.4, 0.4, 1.0};
    // One colour per MIDI channel, made by makeColors().
    std::array<cg::UIColor, 16> channelColors{};
    // The running notes (AnimatedNote objects), in the order they were added.
    std::shared_ptr<AnimatorStack> animators = std::make_shared<AnimatorStack>();
    // The scale found by the last resizing computation.
    cg::CGSize viewScale{1, 1};

    // Sixteen colours around the colour circle with the saturation and brightness of
    // `channelColor`, at half opacity.
    virtual void makeColors();
    // Draws every running note into the current context; nothing without one.
    virtual void drawMain(const cg::CGRect& frame, ResizingBehavior resizing);
    virtual float getScalingFactor() const;
};

}  // namespace zq
