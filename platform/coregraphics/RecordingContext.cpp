/*
 * Turns drawing calls into RecordedOp entries appended to ops_ in call order. log() fills the part
 * common to all operations from state_, and the drawing methods then add their own arguments
 * through the reference it returns. The state is copied at that moment, so later changes to it
 * leave earlier records as they were.
 */
#include "platform/coregraphics/RecordingContext.h"

#include "platform/coregraphics/UIImage.h"

namespace cg {

// The reference holds only until the next log() or clearOps(), since push_back may move the
// records.
RecordedOp& RecordingContext::log(const char* name) {
    RecordedOp op;
    op.name = name;
    op.ctm = state_.ctm;
    op.state = state_;
    ops_.push_back(std::move(op));
    return ops_.back();
}

// Returns copies, which outlast clearOps().
std::vector<RecordedOp> RecordingContext::ops(const std::string& name) const {
    std::vector<RecordedOp> out;
    for (const auto& op : ops_)
        if (op.name == name) out.push_back(op);
    return out;
}

std::size_t RecordingContext::count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& op : ops_) n += op.name == name;
    return n;
}

void RecordingContext::doClip(const UIBezierPath& path) { log("clip").path = path; }

void RecordingContext::doFill(const UIBezierPath& path, bool evenOdd) {
    auto& op = log("fill");
    op.path = path;
    op.evenOdd = evenOdd;
    op.color = state_.fillColor;
}

void RecordingContext::doStroke(const UIBezierPath& path, const CGStrokeStyle& style) {
    auto& op = log("stroke");
    op.path = path;
    op.strokeStyle = style;
    op.color = state_.strokeColor;
}

void RecordingContext::doClear(const CGRect& rect) { log("clear").rect = rect; }

void RecordingContext::doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) {
    auto& op = log("endLayer");
    op.alpha = alpha;
    op.shadow = shadow;
}

void RecordingContext::doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) {
    auto& op = log("gradient");
    op.gradient = gradient;
    op.start = start;
    op.end = end;
    op.options = options;
}

void RecordingContext::doImage(const UIImage& image, const CGRect& rect) {
    auto& op = log("image");
    op.rect = rect;
    // Only the size is kept, not the pixels.
    op.imageSize = image.size();
}

void RecordingContext::doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    auto& op = log("text");
    op.text = text;
    op.rect = rect;
    op.textAttributes = attributes;
    // Text takes its colour from the attributes, not from the state's fill colour as doFill does.
    op.color = attributes.foregroundColor;
}

}  // namespace cg
