#pragma once
// Geometry and colour types the panel works with, and its hotspot rectangles.

#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIColor.h"

namespace zq {

using cg::CGFloat;
using cg::CGPoint;
using cg::CGRect;
using cg::CGSize;
using cg::UIColor;

// A touch area in design units. A hotspot that no drawing pass has stored yet is empty and contains
// no point. Containment is half-open (left and top edges inside, right and bottom edges outside), so
// two rectangles that share an edge never both contain a point on it.
struct Hotspot {
    CGRect rect;
    bool isEmpty = true;

    void set(const CGRect& r) {
        rect = r;
        isEmpty = false;
    }
    bool contains(CGPoint p) const { return !isEmpty && rect.contains(p); }
    bool operator==(const Hotspot&) const = default;
};

}  // namespace zq
