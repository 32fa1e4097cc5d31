#include "platform/coregraphics/InkBoundsContext.h"

#include <algorithm>
#include <cmath>

namespace cg {

InkBoundsContext::InkBoundsContext(const CGRect& extent, CGFloat baseScale)
    : CGContext(baseScale), extent_(extent.standardized()) {}

CGRect InkBoundsContext::userToDevice(const CGRect& user, CGFloat margin) const {
    if (user.isNull()) return CGRect::null();
    return state_.ctm.apply(user.standardized()).insetBy(-margin, -margin);
}

CGRect InkBoundsContext::shadowOf(const CGRect& device, const CGShadow& shadow) const {
    // The blur spreads about three standard deviations (half the blur each) plus the box passes'
    // rounding; the mask lands on a whole pixel.
    const double spread = 2 * shadow.blur * baseScale() + 4;
    return device.offsetBy(shadow.offset.width * baseScale(), shadow.offset.height * baseScale())
        .insetBy(-spread, -spread);
}

void InkBoundsContext::addClipped(const CGRect& device) {
    if (device.isNull() || device.isEmpty()) return;
    const CGRect r = device.intersection(state_.clipBoundingBox).intersection(extent_);
    if (r.isNull() || r.isEmpty()) return;
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    const double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    ink_.push_back({x0, y0, x1 - x0, y1 - y0});
}

void InkBoundsContext::add(const CGRect& device) {
    addClipped(device);
    if (state_.shadow && !device.isNull()) addClipped(shadowOf(device, *state_.shadow));
}

void InkBoundsContext::doFill(const UIBezierPath& path, bool) { add(userToDevice(path.bounds(), 1)); }

void InkBoundsContext::doStroke(const UIBezierPath& path, const CGStrokeStyle& style) {
    const CGAffineTransform& m = state_.ctm;
    const auto shape = path.shape();
    const bool outline = (shape == UIBezierPath::Shape::rect || shape == UIBezierPath::Shape::roundedRect) &&
                         style.dash.lengths.empty() && m.b == 0 && m.c == 0;
    if (outline) {
        const CGRect r = path.shapeRect().standardized();
        const double h = std::fabs(style.lineWidth) / 2, R = std::max(0.0, path.cornerRadius());
        // Beyond the outer edge by a pixel for anti-aliasing; the inner edge is at least half the
        // width away from every point of the rectangle inset by the radius, less a pixel likewise.
        const CGRect outer = userToDevice(r.insetBy(-h, -h), 1);
        const CGRect innerUser = r.insetBy(h + R, h + R);
        const CGRect inner = innerUser.isNull() ? CGRect::null() : userToDevice(innerUser, 0).insetBy(1, 1);
        if (outer.isNull()) return;
        if (inner.isNull() || inner.isEmpty() || !outer.contains(inner)) {
            add(outer);
            return;
        }
        add({outer.minX(), outer.minY(), outer.width(), inner.minY() - outer.minY()});
        add({outer.minX(), inner.maxY(), outer.width(), outer.maxY() - inner.maxY()});
        add({outer.minX(), inner.minY(), inner.minX() - outer.minX(), inner.height()});
        add({inner.maxX(), inner.minY(), outer.maxX() - inner.maxX(), inner.height()});
        return;
    }
    // Miter joins reach up to half the miter limit times the width from the path; square caps about
    // 0.71 of the width.
    const double reach = std::fabs(style.lineWidth) *
                         std::max(1.0, style.lineJoin == CGLineJoin::miter ? style.miterLimit / 2 : 1.0);
    const double scale = std::max(std::hypot(m.a, m.b), std::hypot(m.c, m.d));
    add(userToDevice(path.bounds(), (reach + 1) * scale + 1));
}

void InkBoundsContext::doClear(const CGRect& rect) { addClipped(userToDevice(rect, 1)); }

void InkBoundsContext::doBeginLayer() { layers_.push_back(ink_.size()); }

void InkBoundsContext::doEndLayer(CGFloat, const std::optional<CGShadow>& shadow) {
    if (layers_.empty()) return;
    const std::size_t from = layers_.back();
    layers_.pop_back();
    if (!shadow) return;
    const std::size_t to = ink_.size();
    for (std::size_t i = from; i < to; ++i) addClipped(shadowOf(ink_[i], *shadow));
}

void InkBoundsContext::doGradient(const CGGradient&, CGPoint, CGPoint, unsigned) { add(extent_); }

void InkBoundsContext::doImage(const UIImage&, const CGRect& rect) { add(userToDevice(rect, 1)); }

// A text's glyphs may reach beyond its rectangle (overhangs, lines below it): the whole clip.
void InkBoundsContext::doText(const std::string&, const CGRect&, const TextAttributes&) { add(extent_); }

}  // namespace cg
