#include "extension/panel/NoteAnimationsView.h"

#include <algorithm>

#include "extension/panel/AnimatedNote.h"

namespace zq {

NoteAnimationsView::NoteAnimationsView(const cg::CGRect& frame) : ui::UIControl(frame) {
    baseClass->makeColors();
    // Redrawn every frame while notes play, over a panel that stays still.
    isOverlay = true;
}

void NoteAnimationsView::setColor(const cg::UIColor& color) { baseClass->colorEmphasize = color; }

void NoteAnimationsView::add(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
    if (note <= 127) {
        auto animated = std::make_shared<AnimatedNote>();
        animated->channel = channel;
        animated->noteNumber = note;
        animated->velocity = AnimatedNote::velocityOf(velocity);
        animated->setup(0, 1, 30, 0.009f, EnumEasing::EASING_easeOutQuad);
        // Notes advance only through animate(): neither the note's timer nor the stack's is started.
        baseClass->animators->add(std::move(animated));
    }
    setNeedsDisplay();
}

void NoteAnimationsView::reset() {
    baseClass->animators->reset();
    setNeedsDisplay();
}

void NoteAnimationsView::animate() {
    baseClass->animators->animate();
    setNeedsDisplay();
}

void NoteAnimationsView::draw(const cg::CGRect& /*rect*/) {
    if (isHidden() || baseClass->animators->getCount() == 0) return;
    auto* ctx = cg::UIGraphicsGetCurrentContext();
    if (!ctx || coveredRect.isNull() || coveredRect.isEmpty()) {
        baseClass->drawMain(bounds(), NoteAnimationsViewBase::ResizingBehavior::aspectFit);
        return;
    }
    // Everything but the covered part: the notes stay behind the panel over them.
    auto outside = cg::UIBezierPath::rect(bounds());
    outside.append(cg::UIBezierPath::rect(coveredRect));
    outside.usesEvenOddFillRule = true;
    ctx->saveGState();
    ctx->clip(outside);
    baseClass->drawMain(bounds(), NoteAnimationsViewBase::ResizingBehavior::aspectFit);
    ctx->restoreGState();
}

}  // namespace zq
