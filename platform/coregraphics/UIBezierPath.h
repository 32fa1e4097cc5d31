#pragma once
// Paths: a list of move/line/curve/arc/close elements plus the stroke settings a path carries.

#include <optional>
#include <vector>

#include "platform/coregraphics/CGGeometry.h"

namespace cg {

enum class CGLineCap { butt, round, square };
enum class CGLineJoin { miter, round, bevel };

struct CGLineDash {
    CGFloat phase = 0;
    std::vector<CGFloat> lengths;
    friend bool operator==(const CGLineDash&, const CGLineDash&) = default;
};

// Stroke settings: what a stroke uses besides the colour.
struct CGStrokeStyle {
    CGFloat lineWidth = 1;  // the platform's default; cairo's own default (2) is never used
    CGLineCap lineCap = CGLineCap::butt;
    CGLineJoin lineJoin = CGLineJoin::miter;
    CGFloat miterLimit = 10;
    CGLineDash dash;  // no lengths: solid
    friend bool operator==(const CGStrokeStyle&, const CGStrokeStyle&) = default;
};

struct CGPathElement {
    enum class Type { moveTo, lineTo, curveTo, arc, close };
    Type type = Type::moveTo;
    CGPoint point;        // moveTo/lineTo/curveTo end point
    CGPoint control1, control2;
    CGPoint center;       // arc
    CGFloat radius = 0, startAngle = 0, endAngle = 0;
    bool clockwise = true;
};

class UIBezierPath {
public:
    // How the path was made, for readers of recorded drawing; `custom` for built-up paths.
    enum class Shape { custom, rect, roundedRect, oval };

    UIBezierPath() = default;
    static UIBezierPath rect(const CGRect& rect);
    static UIBezierPath roundedRect(const CGRect& rect, CGFloat cornerRadius);
    static UIBezierPath oval(const CGRect& rect);
    // Angles in radians; clockwise on screen means increasing angle (y down).
    static UIBezierPath arc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise);

    void move(CGPoint p);
    void addLine(CGPoint p);
    void addCurve(CGPoint to, CGPoint control1, CGPoint control2);
    void addQuadCurve(CGPoint to, CGPoint control);
    void addArc(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise);
    void close();
    void append(const UIBezierPath& other);
    void removeAllPoints();
    void apply(const CGAffineTransform& t);

    bool isEmpty() const { return elements_.empty(); }
    std::optional<CGPoint> currentPoint() const { return current_; }
    const std::vector<CGPathElement>& elements() const { return elements_; }
    Shape shape() const { return shape_; }
    // The rectangle a rect/roundedRect/oval path was made from, and the corner radius.
    const CGRect& shapeRect() const { return shapeRect_; }
    CGFloat cornerRadius() const { return cornerRadius_; }

    // Tight bounding box of the drawn outline (control points excluded); zero for an empty path.
    CGRect bounds() const;
    // Fill-rule containment; an empty path contains nothing.
    bool contains(CGPoint p) const;
    // The outline as polygons (one per subpath), curves and arcs split into short lines.
    std::vector<std::vector<CGPoint>> flattened(CGFloat tolerance = 0.1) const;

    CGFloat lineWidth = 1;
    CGLineCap lineCapStyle = CGLineCap::butt;
    CGLineJoin lineJoinStyle = CGLineJoin::miter;
    CGFloat miterLimit = 10;
    bool usesEvenOddFillRule = false;
    void setLineDash(const std::vector<CGFloat>& lengths, CGFloat phase) { dash_ = CGLineDash{phase, lengths}; }
    const std::optional<CGLineDash>& lineDash() const { return dash_; }
    // The stroke settings this path strokes with; `contextDash` applies when the path has none.
    CGStrokeStyle strokeStyle(const CGLineDash& contextDash = {}) const;

    // Drawing into the current context with its fill or stroke colour.
    void fill() const;
    void stroke() const;
    // Intersects the current context's clip with this path.
    void addClip() const;

private:
    std::vector<CGPathElement> elements_;
    std::optional<CGPoint> current_;
    std::optional<CGPoint> subpathStart_;
    std::optional<CGLineDash> dash_;
    Shape shape_ = Shape::custom;
    CGRect shapeRect_;
    CGFloat cornerRadius_ = 0;
};

}  // namespace cg
