/*
 * Provides double-precision value types for geometry and the affine maps between coordinate
 * spaces. Methods return new values and leave their object unchanged, so there is no shared state.
 * The null rectangle ties the rectangle operations together: a failed intersection or an excessive
 * inset yields it, and a union ignores it, so a bounding box can be accumulated starting from
 * null. Transforms are built from simple ones by concatenation, and a rectangle is mapped through
 * its corner points.
 */
#pragma once
// Points, sizes, rectangles and affine transforms in points (y grows downward, as on screen).

#include <algorithm>
#include <cmath>
#include <limits>

namespace cg {

using CGFloat = double;

struct CGPoint {
    CGFloat x = 0, y = 0;
    static constexpr CGPoint zero() { return {0, 0}; }
    friend constexpr bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
    CGFloat width = 0, height = 0;
    static constexpr CGSize zero() { return {0, 0}; }
    friend constexpr bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGVector {
    CGFloat dx = 0, dy = 0;
    friend constexpr bool operator==(const CGVector&, const CGVector&) = default;
};

// A rectangle: origin plus size. The size may be negative; the min/max/width/height accessors and
// `standardized()` read it as the rectangle with non-negative size that covers the same area.
struct CGRect {
    CGPoint origin;
    CGSize size;

    constexpr CGRect() = default;
    constexpr CGRect(CGPoint o, CGSize s) : origin(o), size(s) {}
    constexpr CGRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) : origin{x, y}, size{w, h} {}

    static constexpr CGRect zero() { return {}; }
    // The "null" rectangle: what an intersection of disjoint rectangles gives.
    static CGRect null() {
        const CGFloat inf = std::numeric_limits<CGFloat>::infinity();
        // The infinite origin is the marker isNull() tests; the zero size alone would not tell
        // null from an ordinary empty rectangle.
        return {inf, inf, 0, 0};
    }
    static CGRect infinite() {
        // Stays finite, so isNull() is false and origin plus size gives big / 2 rather than
        // infinity or NaN.
        const CGFloat big = std::numeric_limits<CGFloat>::max() / 4;
        return {-big / 2, -big / 2, big, big};
    }

    CGRect standardized() const {
        CGRect r = *this;
        // The origin must move before the sign flips: x 10 with width -4 becomes x 6 with width 4.
        if (r.size.width < 0) { r.origin.x += r.size.width; r.size.width = -r.size.width; }
        if (r.size.height < 0) { r.origin.y += r.size.height; r.size.height = -r.size.height; }
        return r;
    }
    CGFloat width() const { return std::fabs(size.width); }
    CGFloat height() const { return std::fabs(size.height); }
    CGFloat minX() const { return std::min(origin.x, origin.x + size.width); }
    CGFloat maxX() const { return std::max(origin.x, origin.x + size.width); }
    CGFloat minY() const { return std::min(origin.y, origin.y + size.height); }
    CGFloat maxY() const { return std::max(origin.y, origin.y + size.height); }
    // Needs no standardising: x 10 with width -4 gives 8, the middle of 6..10.
    CGFloat midX() const { return origin.x + size.width / 2; }
    CGFloat midY() const { return origin.y + size.height / 2; }
    CGPoint center() const { return {midX(), midY()}; }
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
    // A negative size is not empty, since it still covers an area.
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

    // Half-open: the min edges are inside, the max edges are not.
    bool contains(CGPoint p) const {
        return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool contains(const CGRect& r) const {
        // Edges may coincide here, unlike in the point test, so a non-empty rectangle contains
        // itself.
        return !isEmpty() && !r.isNull() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
               r.maxY() <= maxY();
    }
    CGRect intersection(const CGRect& r) const {
        // Two null rectangles would otherwise reach inf - inf below and produce a NaN size.
        if (isNull() || r.isNull()) return null();
        const CGFloat x0 = std::max(minX(), r.minX()), x1 = std::min(maxX(), r.maxX());
        const CGFloat y0 = std::max(minY(), r.minY()), y1 = std::min(maxY(), r.maxY());
        // Strict comparison, so touching rectangles give an empty but non-null result: {0, 0, 10,
        // 10} and {10, 0, 5, 10} give {10, 0, 0, 10}. intersects() rejects that case separately.
        if (x1 < x0 || y1 < y0) return null();
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const CGRect& r) const {
        const CGRect i = intersection(r);
        return !i.isNull() && !i.isEmpty();
    }
    CGRect unionWith(const CGRect& r) const {
        // Without these checks the infinite origin of null would stretch the union to infinity. An
        // empty rectangle that is not null still extends the result.
        if (isNull()) return r.standardized();
        if (r.isNull()) return standardized();
        const CGFloat x0 = std::min(minX(), r.minX()), x1 = std::max(maxX(), r.maxX());
        const CGFloat y0 = std::min(minY(), r.minY()), y1 = std::max(maxY(), r.maxY());
        return {x0, y0, x1 - x0, y1 - y0};
    }
    CGRect insetBy(CGFloat dx, CGFloat dy) const {
        CGRect r = standardized();
        // Each side moves, hence twice the amount off the size; negative amounts grow the
        // rectangle. Insetting {0, 0, 10, 10} by 5 leaves an empty rectangle at (5, 5), by 6 gives
        // null.
        r.origin.x += dx; r.origin.y += dy; r.size.width -= 2 * dx; r.size.height -= 2 * dy;
        if (r.size.width < 0 || r.size.height < 0) return null();
        return r;
    }
    CGRect offsetBy(CGFloat dx, CGFloat dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }

    // Equality of all four components as stored (no standardising).
    friend constexpr bool operator==(const CGRect&, const CGRect&) = default;
};

// x' = a*x + c*y + tx, y' = b*x + d*y + ty.
struct CGAffineTransform {
    CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static constexpr CGAffineTransform identity() { return {}; }
    static constexpr CGAffineTransform translation(CGFloat x, CGFloat y) { return {1, 0, 0, 1, x, y}; }
    static constexpr CGAffineTransform scale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
    // Positive angles (radians) turn clockwise on a y-down screen.
    static CGAffineTransform rotation(CGFloat radians) {
        const CGFloat s = std::sin(radians), co = std::cos(radians);
        return {co, s, -s, co, 0, 0};
    }

    // Exact comparison: a full turn built from sine and cosine may miss identity through rounding.
    bool isIdentity() const { return *this == identity(); }
    // This transform followed by `t`.
    constexpr CGAffineTransform concatenating(const CGAffineTransform& t) const {
        // Order matters: translation(10, 0) followed by scale(2, 2) has tx 20, while the reverse
        // order keeps tx 10.
        return {a * t.a + b * t.c,   a * t.b + b * t.d,   c * t.a + d * t.c,
                c * t.b + d * t.d,   tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
    }
    // Transforms that apply `op` before this one (the way a context's CTM grows).
    CGAffineTransform translatedBy(CGFloat x, CGFloat y) const { return translation(x, y).concatenating(*this); }
    CGAffineTransform scaledBy(CGFloat sx, CGFloat sy) const { return scale(sx, sy).concatenating(*this); }
    CGAffineTransform rotatedBy(CGFloat radians) const { return rotation(radians).concatenating(*this); }
    CGAffineTransform inverted() const {
        const CGFloat det = a * d - b * c;
        // A singular transform such as scale(0, 1) has no inverse and comes back unchanged, so
        // callers cannot assume the result undoes this one.
        if (det == 0) return *this;
        // For scale 2 with tx 10, det is 4 and the inverse has a 0.5 and tx -5: 3 maps to 16 and
        // back to 3.
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    constexpr CGPoint apply(CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // A size has no position, so the translation is left out; a rotation or flip can make
    // components negative.
    CGSize apply(CGSize s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
    // Bounding box of the transformed rectangle.
    CGRect apply(const CGRect& r) const {
        const CGRect s = r.standardized();
        const CGPoint p[4] = {apply(CGPoint{s.minX(), s.minY()}), apply(CGPoint{s.maxX(), s.minY()}),
                              apply(CGPoint{s.minX(), s.maxY()}), apply(CGPoint{s.maxX(), s.maxY()})};
        // Any corner can become an extreme once rotated, so all four are compared: a quarter turn
        // takes {0, 0, 2, 1} to about {-1, 0, 1, 2}.
        CGFloat x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (const auto& q : p) {
            x0 = std::min(x0, q.x); x1 = std::max(x1, q.x); y0 = std::min(y0, q.y); y1 = std::max(y1, q.y);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }
    friend constexpr bool operator==(const CGAffineTransform&, const CGAffineTransform&) = default;
};

inline CGPoint applying(CGPoint p, const CGAffineTransform& t) { return t.apply(p); }
inline CGRect applying(const CGRect& r, const CGAffineTransform& t) { return t.apply(r); }

constexpr CGFloat degreesToRadians(CGFloat degrees) { return degrees * 3.14159265358979323846 / 180.0; }

}  // namespace cg
