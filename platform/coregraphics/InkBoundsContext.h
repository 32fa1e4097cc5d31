#pragma once
// A drawing context that draws nothing and collects where drawing would change pixels: device
// rectangles in whole pixels, generous by a pixel for anti-aliasing, clipped to the clip and the
// target's extent. A window uses it to learn which pixels a view's redraw touches before drawing it.
//
// Fills, images and clears count their bounds; the outline of a rectangle or rounded rectangle
// (solid, under an axis-aligned transform) counts its four sides only, not the area inside it;
// other strokes their bounds widened by the stroke; gradients and text the whole clip. A shadow adds
// its offset, blurred copy.

#include <cstddef>
#include <vector>

#include "platform/coregraphics/CGContext.h"

namespace cg {

class InkBoundsContext : public CGContext {
public:
    // `extent`: the device pixels drawing can reach (a target of that size); the CTM starts as
    // scale(baseScale).
    InkBoundsContext(const CGRect& extent, CGFloat baseScale);

    // Rectangles (device pixels, whole numbers) that cover every pixel the drawing so far may change.
    const std::vector<CGRect>& ink() const { return ink_; }
    void clearInk() { ink_.clear(); }

protected:
    void doClip(const UIBezierPath&) override {}
    void doFill(const UIBezierPath& path, bool evenOdd) override;
    void doStroke(const UIBezierPath& path, const CGStrokeStyle& style) override;
    void doClear(const CGRect& rect) override;
    void doBeginLayer() override;
    void doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) override;
    void doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) override;
    void doImage(const UIImage& image, const CGRect& rect) override;
    void doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) override;

private:
    // Adds a device rectangle (and its shadow, when one is set), clipped and rounded out to pixels.
    void add(const CGRect& device);
    void addClipped(const CGRect& device);
    CGRect userToDevice(const CGRect& user, CGFloat margin) const;
    // The pixels a shadow of `device` can reach.
    CGRect shadowOf(const CGRect& device, const CGShadow& shadow) const;

    CGRect extent_;
    std::vector<CGRect> ink_;
    std::vector<std::size_t> layers_;  // ink_ size at each open layer's start
};

}  // namespace cg
