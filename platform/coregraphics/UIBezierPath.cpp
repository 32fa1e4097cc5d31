/*
 * Builds vector outlines as a list of elements, then measures, transforms, flattens, hit-tests and
 * draws them. The building calls append to elements_ and keep current_ and subpathStart_ in step:
 * both are set or both are empty. Edits reset shape_ to custom, so the factories set their tag
 * last. Arcs are stored as centre, radius and angles; addArc, apply, bounds and flattened all
 * resolve the end through arcEnd, so a sweep means the same in each. contains tests the polygons
 * from flattened rather than the curves, and drawing goes through the current context.
 */
#include "platform/coregraphics/UIBezierPath.h"

#include <algorithm>
#include <cmath>

#include "platform/coregraphics/CGContext.h"

namespace cg {

namespace {

constexpr CGFloat kPi = 3.14159265358979323846;
// Control-point distance of a quarter circle as a cubic curve.
constexpr CGFloat kKappa = 0.5522847498307936;

// The arc's end angle after normalising the sweep direction the way cairo does.
CGFloat arcEnd(CGFloat start, CGFloat end, bool clockwise) {
    // Whole turns are added or removed until the end lies on the sweep's side of the start.
    // Clockwise from 3*pi/2 to 0 ends at 2*pi, a quarter turn; counterclockwise from 0 to pi/2
    // ends at -3*pi/2. Equal angles give an empty sweep, and a sweep of more than one turn in the
    // right direction is kept.
    if (clockwise) {
        while (end < start) end += 2 * kPi;
    } else {
        while (end > start) end -= 2 * kPi;
    }
    return end;
}

CGPoint arcPoint(const CGPathElement& e, CGFloat angle) {
    return {e.center.x + e.radius * std::cos(angle), e.center.y + e.radius * std::sin(angle)};
}

CGPoint cubic(CGPoint p0, CGPoint p1, CGPoint p2, CGPoint p3, CGFloat t) {
    const CGFloat u = 1 - t;
    // Bernstein weights, which sum to 1: t = 0 gives p0 and t = 1 gives p3.
    const CGFloat a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

// Parameters in (0,1) where one coordinate of a cubic has an extremum.
void cubicExtrema(CGFloat p0, CGFloat p1, CGFloat p2, CGFloat p3, std::vector<CGFloat>& ts) {
    const CGFloat a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
    // derivative / 3 = a t^2 + b t + c
    if (std::fabs(a) < 1e-12) {
        // With a near zero the derivative is a line with at most one root, and dividing by 2 * a
        // below would blow up. For 0, 10, 10, 0: a = 0, b = -20, c = 10, so t = 0.5, where the
        // curve reaches 7.5 and not the control value 10. If b is also near zero there is no
        // single turning point to add.
        if (std::fabs(b) > 1e-12) ts.push_back(-c / b);
        return;
    }
    const CGFloat disc = b * b - 4 * a * c;
    if (disc < 0) return;
    const CGFloat sq = std::sqrt(disc);
    // Roots are pushed without a range check; bounds drops those outside (0,1).
    ts.push_back((-b + sq) / (2 * a));
    ts.push_back((-b - sq) / (2 * a));
}

}  // namespace

UIBezierPath UIBezierPath::rect(const CGRect& r) {
    UIBezierPath p;
    const CGRect s = r.standardized();
    p.move({s.minX(), s.minY()});
    p.addLine({s.maxX(), s.minY()});
    p.addLine({s.maxX(), s.maxY()});
    p.addLine({s.minX(), s.maxY()});
    p.close();
    // Must follow the building calls, each of which sets shape_ back to custom. shapeRect_ keeps
    // the rectangle as the caller gave it, while the corners come from the standardized one.
    p.shape_ = Shape::rect;
    p.shapeRect_ = r;
    return p;
}

UIBezierPath UIBezierPath::roundedRect(const CGRect& r, CGFloat cornerRadius) {
    const CGRect s = r.standardized();
    // The radius is limited to half the shorter side so that opposite corners cannot overlap: a
    // radius of 50 on a 100 by 20 rectangle becomes 10. cornerRadius_ records this limited value.
    const CGFloat rad = std::clamp(cornerRadius, 0.0, std::min(s.width(), s.height()) / 2);
    // Without a radius the plain rectangle serves, and only the tag differs; cornerRadius_ stays
    // 0.
    if (rad <= 0) {
        UIBezierPath p = rect(r);
        p.shape_ = Shape::roundedRect;
        return p;
    }
    UIBezierPath p;
    p.move({s.minX() + rad, s.minY()});
    p.addLine({s.maxX() - rad, s.minY()});
    // With y pointing down, -pi/2 is the top of the circle and 0 its right side, so increasing
    // angles round the top right corner. Each arc starts where the preceding line ended and turns
    // a quarter further, the last one ending at the first point.
    p.addArc({s.maxX() - rad, s.minY() + rad}, rad, -kPi / 2, 0, true);
    p.addLine({s.maxX(), s.maxY() - rad});
    p.addArc({s.maxX() - rad, s.maxY() - rad}, rad, 0, kPi / 2, true);
    p.addLine({s.minX() + rad, s.maxY()});
    p.addArc({s.minX() + rad, s.maxY() - rad}, rad, kPi / 2, kPi, true);
    p.addLine({s.minX(), s.minY() + rad});
    p.addArc({s.minX() + rad, s.minY() + rad}, rad, kPi, 3 * kPi / 2, true);
    p.close();
    p.shape_ = Shape::roundedRect;
    p.shapeRect_ = r;
    p.cornerRadius_ = rad;
    return p;
}

UIBezierPath UIBezierPath::oval(const CGRect& r) {
    const CGRect s = r.standardized();
    const CGFloat cx = s.midX(), cy = s.midY(), rx = s.width() / 2, ry = s.height() / 2;
    const CGFloat kx = rx * kKappa, ky = ry * kKappa;
    UIBezierPath p;
    // Starts at the rightmost point and goes round by increasing angle in four quarter curves. The
    // control distance is scaled separately for each axis, which turns the circle approximation
    // into an ellipse.
    p.move({cx + rx, cy});
    p.addCurve({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
    p.addCurve({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
    p.addCurve({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
    p.addCurve({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
    p.close();
    p.shape_ = Shape::oval;
    p.shapeRect_ = r;
    return p;
}

UIBezierPath UIBezierPath::arc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
    UIBezierPath p;
    p.addArc(center, radius, startAngle, endAngle, clockwise);
    return p;
}

void UIBezierPath::move(CGPoint pt) {
    CGPathElement e;
    e.type = CGPathElement::Type::moveTo;
    e.point = pt;
    elements_.push_back(e);
    current_ = pt;
    // close returns to this point, so each move has to record it.
    subpathStart_ = pt;
    shape_ = Shape::custom;
}

void UIBezierPath::addLine(CGPoint pt) {
    // Without a current point there is nothing to draw from, so the first line only sets the
    // start.
    if (!current_) {
        move(pt);
        return;
    }
    CGPathElement e;
    e.type = CGPathElement::Type::lineTo;
    e.point = pt;
    elements_.push_back(e);
    current_ = pt;
    shape_ = Shape::custom;
}

void UIBezierPath::addCurve(CGPoint to, CGPoint control1, CGPoint control2) {
    // A curve needs a start point; on an empty path its first control point serves as one.
    if (!current_) move(control1);
    CGPathElement e;
    e.type = CGPathElement::Type::curveTo;
    e.point = to;
    e.control1 = control1;
    e.control2 = control2;
    elements_.push_back(e);
    current_ = to;
    shape_ = Shape::custom;
}

void UIBezierPath::addQuadCurve(CGPoint to, CGPoint control) {
    // Raises the quadratic to a cubic whose controls lie two thirds of the way from each end to
    // the single control. From (0,0) to (6,0) with control (3,3) they are (2,2) and (4,2). Falling
    // back to the control matches the start that addCurve picks on an empty path.
    const CGPoint from = current_.value_or(control);
    addCurve(to, {from.x + 2.0 / 3.0 * (control.x - from.x), from.y + 2.0 / 3.0 * (control.y - from.y)},
             {to.x + 2.0 / 3.0 * (control.x - to.x), to.y + 2.0 / 3.0 * (control.y - to.y)});
}

void UIBezierPath::addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
    CGPathElement e;
    e.type = CGPathElement::Type::arc;
    e.center = center;
    e.radius = radius;
    e.startAngle = startAngle;
    e.endAngle = endAngle;
    e.clockwise = clockwise;
    const CGPoint start = arcPoint(e, startAngle);
    // On an empty path the arc itself opens the subpath, so close must return to its first point.
    // Otherwise the arc continues the open subpath, joined to it by a straight line.
    if (!current_) subpathStart_ = start;
    elements_.push_back(e);
    // The normalised end gives the same point as the raw angle, since the two differ by whole
    // turns.
    current_ = arcPoint(e, arcEnd(startAngle, endAngle, clockwise));
    shape_ = Shape::custom;
}

void UIBezierPath::close() {
    if (!current_) return;
    CGPathElement e;
    e.type = CGPathElement::Type::close;
    elements_.push_back(e);
    // Drawing may go on without a move: the next line or curve starts from the closed subpath's
    // first point.
    current_ = subpathStart_;
    shape_ = Shape::custom;
}

void UIBezierPath::append(const UIBezierPath& other) {
    for (const auto& e : other.elements_) {
        elements_.push_back(e);
    }
    // The appended path decides where drawing continues; an empty one leaves this path's points as
    // they were.
    current_ = other.current_ ? other.current_ : current_;
    subpathStart_ = other.subpathStart_ ? other.subpathStart_ : subpathStart_;
    shape_ = Shape::custom;
}

void UIBezierPath::removeAllPoints() {
    elements_.clear();
    // Both points go together with the elements. Line width, caps, joins and dash are kept.
    current_.reset();
    subpathStart_.reset();
    shape_ = Shape::custom;
}

void UIBezierPath::apply(const CGAffineTransform& t) {
    std::vector<CGPathElement> out;
    std::optional<CGPoint> cur;
    // True for rotation with uniform scale, where a circle stays a circle and an arc can stay an
    // arc. Anything else, such as scale (2, 1) or a mirror, turns arcs into curves below.
    const bool similarity = std::fabs(t.a - t.d) < 1e-12 && std::fabs(t.b + t.c) < 1e-12;
    for (const auto& e : elements_) {
        if (e.type == CGPathElement::Type::arc) {
            const CGFloat end = arcEnd(e.startAngle, e.endAngle, e.clockwise);
            if (similarity && t.a * t.d - t.b * t.c > 0) {
                CGPathElement a = e;
                a.center = t.apply(e.center);
                // The length of the transformed x unit vector is the uniform scale: a = 0, b = 2
                // doubles the radius and turns the arc by pi/2.
                a.radius = e.radius * std::sqrt(t.a * t.a + t.b * t.b);
                const CGFloat rot = std::atan2(t.b, t.a);
                a.startAngle += rot;
                // Built from the normalised end, so that start and end move by the same rotation
                // and the sweep is unchanged.
                a.endAngle = end + rot;
                out.push_back(a);
                cur = arcPoint(a, a.endAngle);
                continue;
            }
            // Split into quarter-circle curves, then transform.
            const CGFloat sweep = end - e.startAngle;
            // One curve per started quarter turn, at least one. The small subtraction stops
            // rounding from adding a fifth piece to a full circle, where the quotient is 4.
            const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)));
            const CGFloat step = sweep / n;
            CGPoint p0 = arcPoint(e, e.startAngle);
            CGPathElement m;
            // Keeps the straight join from earlier elements to the arc's start; an arc that comes
            // first opens the subpath instead.
            m.type = cur ? CGPathElement::Type::lineTo : CGPathElement::Type::moveTo;
            m.point = t.apply(p0);
            out.push_back(m);
            for (int i = 0; i < n; ++i) {
                const CGFloat a0 = e.startAngle + step * i, a1 = a0 + step;
                // Control distance for the piece's own angle, as a fraction of the radius: a
                // quarter turn gives 4/3 * tan(pi/8), about 0.5523, the same as kKappa. It is
                // negative for a counterclockwise step, which points the controls along the
                // direction of travel.
                const CGFloat k = 4.0 / 3.0 * std::tan((a1 - a0) / 4);
                const CGPoint p3 = arcPoint(e, a1);
                // The controls lie on the tangents at both ends: forward from p0 and backward from
                // p3. They are computed on the untransformed circle, because an affine map of the
                // control points maps the whole curve.
                const CGPoint c1{p0.x - k * e.radius * std::sin(a0), p0.y + k * e.radius * std::cos(a0)};
                const CGPoint c2{p3.x + k * e.radius * std::sin(a1), p3.y - k * e.radius * std::cos(a1)};
                CGPathElement c;
                c.type = CGPathElement::Type::curveTo;
                c.point = t.apply(p3);
                c.control1 = t.apply(c1);
                c.control2 = t.apply(c2);
                out.push_back(c);
                p0 = p3;
            }
            cur = t.apply(p0);
            continue;
        }
        CGPathElement x = e;
        x.point = t.apply(e.point);
        x.control1 = t.apply(e.control1);
        x.control2 = t.apply(e.control2);
        out.push_back(x);
        if (e.type != CGPathElement::Type::close) cur = x.point;
    }
    elements_ = std::move(out);
    // The tracked points must move with the elements, or later building calls would continue from
    // the old place.
    if (current_) current_ = t.apply(*current_);
    if (subpathStart_) subpathStart_ = t.apply(*subpathStart_);
    shape_ = Shape::custom;
}

CGRect UIBezierPath::bounds() const {
    bool any = false;
    CGFloat x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    auto add = [&](CGPoint p) {
        // The first point sets the box; starting from 0,0 would wrongly pull the origin into it.
        if (!any) {
            x0 = x1 = p.x;
            y0 = y1 = p.y;
            any = true;
            return;
        }
        x0 = std::min(x0, p.x); x1 = std::max(x1, p.x); y0 = std::min(y0, p.y); y1 = std::max(y1, p.y);
    };
    CGPoint cur{};
    for (const auto& e : elements_) {
        switch (e.type) {
            case CGPathElement::Type::moveTo:
            case CGPathElement::Type::lineTo:
                add(e.point);
                cur = e.point;
                break;
            case CGPathElement::Type::curveTo: {
                add(cur);
                add(e.point);
                std::vector<CGFloat> ts;
                cubicExtrema(cur.x, e.control1.x, e.control2.x, e.point.x, ts);
                cubicExtrema(cur.y, e.control1.y, e.control2.y, e.point.y, ts);
                // The end points are already in, so only turning points strictly inside the curve
                // can widen the box.
                for (CGFloat t : ts)
                    if (t > 0 && t < 1) add(cubic(cur, e.control1, e.control2, e.point, t));
                cur = e.point;
                break;
            }
            case CGPathElement::Type::arc: {
                const CGFloat end = arcEnd(e.startAngle, e.endAngle, e.clockwise);
                const CGFloat lo = std::min(e.startAngle, end), hi = std::max(e.startAngle, end);
                add(arcPoint(e, e.startAngle));
                add(arcPoint(e, end));
                // An arc reaches its extremes where it crosses an axis, at multiples of pi/2. For
                // a sweep from pi/4 to 3*pi/4 the loop starts at k = 1, adds the point at pi/2,
                // and stops since pi is beyond the end.
                for (int k = static_cast<int>(std::ceil(lo / (kPi / 2))); k * (kPi / 2) <= hi; ++k)
                    add(arcPoint(e, k * (kPi / 2)));
                cur = arcPoint(e, end);
                break;
            }
            case CGPathElement::Type::close:
                break;
        }
    }
    if (!any) return CGRect::zero();
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<std::vector<CGPoint>> UIBezierPath::flattened(CGFloat tolerance) const {
    std::vector<std::vector<CGPoint>> polys;
    std::vector<CGPoint>* poly = nullptr;
    CGPoint cur{};
    auto start = [&](CGPoint p) {
        polys.emplace_back();
        // Growing polys may move its polygons, so the pointer is taken afresh each time one is
        // added.
        poly = &polys.back();
        poly->push_back(p);
    };
    for (const auto& e : elements_) {
        switch (e.type) {
            case CGPathElement::Type::moveTo:
                start(e.point);
                cur = e.point;
                break;
            case CGPathElement::Type::lineTo:
                // After a close there is no open polygon; the next one starts at cur, the first
                // point of the one just closed.
                if (!poly) start(cur);
                poly->push_back(e.point);
                cur = e.point;
                break;
            case CGPathElement::Type::curveTo: {
                if (!poly) start(cur);
                const CGFloat len = std::hypot(e.control1.x - cur.x, e.control1.y - cur.y) +
                                    std::hypot(e.control2.x - e.control1.x, e.control2.y - e.control1.y) +
                                    std::hypot(e.point.x - e.control2.x, e.point.y - e.control2.y);
                // The step count grows with the square root of the control polygon's length, since
                // the error of a chord shrinks with the square of the step. A length of 100 at
                // tolerance 0.1 gives 32 lines.
                const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(len / tolerance))), 2, 256);
                for (int i = 1; i <= n; ++i) poly->push_back(cubic(cur, e.control1, e.control2, e.point, CGFloat(i) / n));
                cur = e.point;
                break;
            }
            case CGPathElement::Type::arc: {
                const CGFloat end = arcEnd(e.startAngle, e.endAngle, e.clockwise);
                const CGPoint p0 = arcPoint(e, e.startAngle);
                if (!poly) start(p0);
                else poly->push_back(p0);
                const CGFloat sweep = end - e.startAngle;
                const CGFloat r = std::max(e.radius, tolerance);
                // The widest step whose chord stays within tolerance of the arc, from r * (1 -
                // cos(step / 2)) = tolerance. With r = 10 and 0.1 it is about 0.283, so a quarter
                // turn takes 6 lines. Raising r to at least the tolerance avoids dividing by a
                // zero radius, and the 1e-3 floor below bounds the step for huge radii.
                const CGFloat maxStep = 2 * std::acos(std::max(-1.0, 1 - tolerance / r));
                const int n = std::clamp(static_cast<int>(std::ceil(std::fabs(sweep) / std::max(maxStep, 1e-3))), 1, 1024);
                for (int i = 1; i <= n; ++i) poly->push_back(arcPoint(e, e.startAngle + sweep * i / n));
                cur = poly->back();
                break;
            }
            case CGPathElement::Type::close:
                // The first point is not repeated at the end; contains joins last to first itself.
                if (poly && !poly->empty()) cur = poly->front();
                poly = nullptr;
                break;
        }
    }
    return polys;
}

bool UIBezierPath::contains(CGPoint p) const {
    if (elements_.empty()) return false;
    int winding = 0, crossings = 0;
    for (const auto& poly : flattened()) {
        const std::size_t n = poly.size();
        if (n < 3) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const CGPoint a = poly[i], b = poly[(i + 1) % n];
            // Casts a ray to the right and counts the edges it crosses. Taking a.y <= p.y on one
            // side only makes a vertex on the ray count once, and it skips horizontal edges, so
            // the division below never has a zero divisor.
            if ((a.y <= p.y) != (b.y <= p.y)) {
                const CGFloat x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
                if (x > p.x) {
                    ++crossings;
                    winding += b.y > a.y ? 1 : -1;
                }
            }
        }
    }
    // Two nested rectangles drawn in the same direction give winding 2 and two crossings at an
    // inner point: inside by the winding rule, outside by even-odd.
    return usesEvenOddFillRule ? (crossings % 2) == 1 : winding != 0;
}

CGStrokeStyle UIBezierPath::strokeStyle(const CGLineDash& contextDash) const {
    CGStrokeStyle s;
    s.lineWidth = lineWidth;
    s.lineCap = lineCapStyle;
    s.lineJoin = lineJoinStyle;
    s.miterLimit = miterLimit;
    // A dash set on the path wins even with no lengths, which is how a path asks for a solid line
    // in a dashed context.
    s.dash = dash_ ? *dash_ : contextDash;
    return s;
}

void UIBezierPath::fill() const {
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->fillPath(*this);
}

void UIBezierPath::stroke() const {
    // The context's dash is read at stroke time, so later changes to it affect paths without their
    // own. With no current context nothing is drawn.
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->strokePath(*this, strokeStyle(ctx->gstate().stroke.dash));
}

void UIBezierPath::addClip() const {
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->clip(*this);
}

}  // namespace cg
