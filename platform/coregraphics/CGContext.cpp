/*
 * Keeps the state of a drawing context and passes the drawing itself on to the `do...` hooks.
 * Setters change `state_` first and then call their hook, which therefore sees the new value.
 * Saved states lie on `stack_` and open transparency layers on `layers_`; each layer remembers the
 * depth of the first, so that restores and layer ends cannot get out of step. Clips are tracked in
 * device coordinates along with a running fingerprint. A separate stack per thread holds the
 * current context.
 */
#include "platform/coregraphics/CGContext.h"

#include <algorithm>
#include <cstring>

#include "platform/foundation/Log.h"

namespace cg {

std::vector<std::pair<CGFloat, UIColor>> CGGradient::paddedStops() const {
    std::vector<std::pair<CGFloat, UIColor>> stops;
    const std::size_t n = colors.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Colours without a location are spread evenly by index: three colours and no locations
        // give 0, 0.5 and 1. A single colour sits at 0, which also avoids dividing by zero.
        CGFloat at = i < locations.size() ? locations[i] : (n == 1 ? 0 : CGFloat(i) / CGFloat(n - 1));
        at = std::clamp(at, 0.0, 1.0);
        // Keeps the stops in ascending order by raising a location that falls back: 0.6 followed
        // by 0.4 becomes 0.6 and 0.6.
        if (!stops.empty()) at = std::max(at, stops.back().first);
        stops.emplace_back(at, colors[i]);
    }
    if (stops.empty()) return stops;
    // Pad to both ends with the end colours: the space before the first stop shows its colour.
    if (stops.front().first > 0) stops.insert(stops.begin(), {0.0, stops.front().second});
    // One colour at 0.3 thus ends up as three stops, at 0, 0.3 and 1.
    if (stops.back().first < 1) stops.emplace_back(1.0, stops.back().second);
    return stops;
}

namespace {

// 64-bit FNV-1a over the exact bits of the values.
struct Fingerprint {
    // Has no default, so it must be seeded on creation: with the FNV offset basis or with an
    // earlier result.
    std::uint64_t h;
    void add(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    void add(CGFloat v) { add(&v, sizeof v); }
    void add(CGPoint p) { add(p.x); add(p.y); }
};

// Seeding with the previous key makes the result stand for the whole sequence of clips, in order.
// Zero means no clip so far. The matrix is included because the same path under another transform
// clips another area.
std::uint64_t clipFingerprint(std::uint64_t previous, const CGAffineTransform& m, const UIBezierPath& path) {
    Fingerprint f{previous ? previous : 0xcbf29ce484222325ull};
    for (CGFloat v : {m.a, m.b, m.c, m.d, m.tx, m.ty}) f.add(v);
    const unsigned char evenOdd = path.usesEvenOddFillRule ? 1 : 0;
    f.add(&evenOdd, 1);
    for (const auto& e : path.elements()) {
        const auto type = static_cast<unsigned char>(e.type);
        // The type goes in ahead of the coordinates, so a move and a line to the same point give
        // different keys.
        f.add(&type, 1);
        switch (e.type) {
            case CGPathElement::Type::moveTo:
            case CGPathElement::Type::lineTo: f.add(e.point); break;
            case CGPathElement::Type::curveTo: f.add(e.point); f.add(e.control1); f.add(e.control2); break;
            case CGPathElement::Type::arc:
                f.add(e.center);
                // Values are added one by one, not as a whole element, so padding and fields
                // unused by this type stay out of the key.
                for (CGFloat v : {e.radius, e.startAngle, e.endAngle}) f.add(v);
                f.add(&e.clockwise, sizeof e.clockwise);
                break;
            case CGPathElement::Type::close: break;
        }
    }
    // An empty clip and no clip must differ.
    return f.h ? f.h : 1;
}

}  // namespace

CGContext::CGContext(CGFloat baseScale) : baseScale_(baseScale) {
    // The base scale is part of the matrix from the start, so the transforms that follow build on
    // it.
    state_.ctm = CGAffineTransform::scale(baseScale, baseScale);
}

void CGContext::saveGState() {
    stack_.push_back(state_);
    doSave();
}

void CGContext::restoreGState() {
    if (stack_.empty()) {
        fnd::Log::writeLine("CGContext: restoreGState without a matching saveGState");
        return;
    }
    // A layer begun after the matching save is not closed by a restore: keep the stacks apart.
    if (!layers_.empty() && layers_.back().depth >= stack_.size()) {
        // A layer's depth is the stack size just after its own save. Begun with one state already
        // saved, it has depth 2: a restore at size 3 undoes a save made inside the layer, one at
        // size 2 is refused.
        fnd::Log::writeLine("CGContext: restoreGState inside an open transparency layer");
        return;
    }
    state_ = stack_.back();
    stack_.pop_back();
    doRestore();
}

void CGContext::translateBy(CGFloat x, CGFloat y) {
    state_.ctm = state_.ctm.translatedBy(x, y);
    doStateChanged("translate");
}
void CGContext::scaleBy(CGFloat sx, CGFloat sy) {
    state_.ctm = state_.ctm.scaledBy(sx, sy);
    doStateChanged("scale");
}
void CGContext::rotate(CGFloat radians) {
    state_.ctm = state_.ctm.rotatedBy(radians);
    doStateChanged("rotate");
}
void CGContext::concatenate(const CGAffineTransform& t) {
    // The new transform stands on the left and the old matrix on the right; swapping them would
    // give a different result.
    state_.ctm = t.concatenating(state_.ctm);
    doStateChanged("concat");
}
void CGContext::setAlpha(CGFloat alpha) {
    state_.alpha = std::clamp(alpha, 0.0, 1.0);
    doStateChanged("alpha");
}
void CGContext::setShadow(CGSize offset, CGFloat blur, std::optional<UIColor> color) {
    CGShadow s;
    s.offset = offset;
    s.blur = std::max(0.0, blur);
    if (color) s.color = *color;
    // A colour without any opacity is stored as no shadow at all, the same state `clearShadow`
    // leaves.
    if (s.color.alphaComponent() <= 0) state_.shadow.reset();
    else state_.shadow = s;
    doStateChanged("shadow");
}
void CGContext::clearShadow() {
    state_.shadow.reset();
    doStateChanged("shadow");
}
void CGContext::setLineWidth(CGFloat width) {
    state_.stroke.lineWidth = width;
    doStateChanged("lineWidth");
}
void CGContext::setLineCap(CGLineCap cap) {
    state_.stroke.lineCap = cap;
    doStateChanged("lineCap");
}
void CGContext::setLineJoin(CGLineJoin join) {
    state_.stroke.lineJoin = join;
    doStateChanged("lineJoin");
}
void CGContext::setMiterLimit(CGFloat limit) {
    state_.stroke.miterLimit = limit;
    doStateChanged("miterLimit");
}
void CGContext::setLineDash(CGFloat phase, const std::vector<CGFloat>& lengths) {
    state_.stroke.dash = CGLineDash{phase, lengths};
    doStateChanged("dash");
}
void CGContext::setFillColor(const UIColor& color) {
    state_.fillColor = color;
    doStateChanged("fillColor");
}
void CGContext::setStrokeColor(const UIColor& color) {
    state_.strokeColor = color;
    doStateChanged("strokeColor");
}

void CGContext::clip(const CGRect& rect) { clip(UIBezierPath::rect(rect)); }

void CGContext::clipToDeviceRect(const CGRect& rect) {
    // Under the identity matrix `clip` takes the rectangle as device coordinates, and both the
    // fingerprint and `doClip` see that matrix. The old one is put back without a state-change
    // call.
    const CGAffineTransform saved = state_.ctm;
    state_.ctm = CGAffineTransform::identity();
    clip(rect);
    state_.ctm = saved;
}

void CGContext::clip(const UIBezierPath& path) {
    // An empty path clips everything away: its null rectangle leaves nothing of the intersection.
    const CGRect device = path.isEmpty() ? CGRect::null() : state_.ctm.apply(path.bounds());
    // Each clip can only shrink the box; `restoreGState` is what brings back a larger one,
    // together with the flag and the key.
    state_.clipBoundingBox = state_.clipBoundingBox.intersection(device);
    if (path.shape() != UIBezierPath::Shape::rect || state_.ctm.b != 0 || state_.ctm.c != 0)
        state_.clipIsRectangular = false;
    // A null box is replaced by a zero one, so later code has ordinary coordinates to work with.
    if (state_.clipBoundingBox.isNull()) state_.clipBoundingBox = CGRect::zero();
    // Updated ahead of `doClip`, so the hook already sees the key that includes this path.
    state_.clipKey = clipFingerprint(state_.clipKey, state_.ctm, path);
    doClip(path);
}

CGRect CGContext::boundingBoxOfClipPath() const {
    // The box is kept in device coordinates, so the inverse matrix takes it back to the caller's
    // space.
    return state_.ctm.inverted().apply(state_.clipBoundingBox);
}

void CGContext::fill(const CGRect& rect) { fillPath(UIBezierPath::rect(rect)); }
void CGContext::stroke(const CGRect& rect) { strokePath(UIBezierPath::rect(rect)); }
void CGContext::fillPath(const UIBezierPath& path) {
    if (!path.isEmpty()) doFill(path, path.usesEvenOddFillRule);
}
void CGContext::strokePath(const UIBezierPath& path) { strokePath(path, state_.stroke); }
// Uses the given style for this stroke and leaves the one in the state untouched.
void CGContext::strokePath(const UIBezierPath& path, const CGStrokeStyle& style) {
    if (!path.isEmpty()) doStroke(path, style);
}
void CGContext::fillEllipse(const CGRect& rect) { fillPath(UIBezierPath::oval(rect)); }
void CGContext::strokeEllipse(const CGRect& rect) { strokePath(UIBezierPath::oval(rect)); }
void CGContext::strokeLine(CGPoint from, CGPoint to) {
    UIBezierPath p;
    p.move(from);
    p.addLine(to);
    strokePath(p);
}
void CGContext::clear(const CGRect& rect) { doClear(rect); }

void CGContext::beginTransparencyLayer() {
    // Saving first keeps the outer alpha and shadow for the end of the layer. They are then reset,
    // so they apply once to the finished layer and not to each drawing inside it as well.
    saveGState();
    layers_.push_back({state_.alpha, state_.shadow, stack_.size()});
    state_.alpha = 1;
    state_.shadow.reset();
    doBeginLayer();
}

void CGContext::endTransparencyLayer() {
    if (layers_.empty()) {
        fnd::Log::writeLine("CGContext: endTransparencyLayer without a matching beginTransparencyLayer");
        return;
    }
    const Layer layer = layers_.back();
    // Unwind states saved inside the layer and left open.
    while (stack_.size() > layer.depth) {
        // Stops at the layer's depth, which leaves the layer's own save on the stack for the
        // `restoreGState` at the end.
        state_ = stack_.back();
        stack_.pop_back();
        doRestore();
    }
    // Has to come before `restoreGState`, which would otherwise refuse because the layer is still
    // open.
    layers_.pop_back();
    doEndLayer(layer.alpha, layer.shadow);
    restoreGState();
}

void CGContext::drawLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) {
    if (gradient.colors.empty()) return;
    doGradient(gradient, start, end, options);
}

void CGContext::draw(const UIImage& image, const CGRect& rect) { doImage(image, rect); }

void CGContext::drawText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    if (!text.empty()) doText(text, rect, attributes);
}

namespace {
// One stack per thread, so contexts pushed on one thread are not current on another. The pointers
// are not owned: a context must be popped before it is destroyed.
thread_local std::vector<CGContext*> contextStack;
}

CGContext* UIGraphicsGetCurrentContext() { return contextStack.empty() ? nullptr : contextStack.back(); }
void UIGraphicsPushContext(CGContext* context) { contextStack.push_back(context); }
void UIGraphicsPopContext() {
    if (!contextStack.empty()) contextStack.pop_back();
}

}  // namespace cg
