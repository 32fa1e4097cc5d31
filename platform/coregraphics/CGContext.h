#pragma once
// The drawing context: a graphics-state stack (transform, clip, alpha, shadow, dash, line settings,
// colours) and the drawing operations. Two implementations: cairo on an image surface
// (CairoContext.h) and a recording context that logs every operation with its transform
// (RecordingContext.h). Views draw into the current context (UIGraphicsGetCurrentContext).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIColor.h"
#include "platform/coregraphics/UIFont.h"

namespace cg {

class UIImage;

// A linear gradient's colours at locations in 0..1 (increasing).
struct CGGradient {
    std::vector<UIColor> colors;
    std::vector<CGFloat> locations;  // empty: evenly spaced from 0 to 1
    CGGradient() = default;
    CGGradient(std::vector<UIColor> c, std::vector<CGFloat> l = {}) : colors(std::move(c)), locations(std::move(l)) {}
    // Stops as drawn: between 0 and the first stop the first colour, after the last stop the last.
    std::vector<std::pair<CGFloat, UIColor>> paddedStops() const;
};

enum CGGradientDrawingOptions : unsigned {
    drawsBeforeStartLocation = 1,
    drawsAfterEndLocation = 2,
};

// A shadow: offset and blur in device space (not changed by the transform), y down.
struct CGShadow {
    CGSize offset;
    CGFloat blur = 0;
    UIColor color = UIColor::black().withAlphaComponent(1.0 / 3.0);
    friend bool operator==(const CGShadow&, const CGShadow&) = default;
};

struct CGGState {
    CGAffineTransform ctm;
    CGFloat alpha = 1;
    std::optional<CGShadow> shadow;
    CGStrokeStyle stroke;  // line width 1, butt caps, miter joins, no dash
    UIColor fillColor = UIColor::black();
    UIColor strokeColor = UIColor::black();
    // Device-space bounding box of the clip (infinite when nothing clips).
    CGRect clipBoundingBox = CGRect::infinite();
    // True while every clip so far was an axis-aligned rectangle (then the clip is its bounding box).
    bool clipIsRectangular = true;
    // A fingerprint of every clip so far (path, fill rule and transform): equal fingerprints mean
    // the same clip, so a picture drawn through it can be kept and composited again. 0: no clip.
    std::uint64_t clipKey = 0;
};

class CGContext {
public:
    virtual ~CGContext() = default;
    CGContext(const CGContext&) = delete;
    CGContext& operator=(const CGContext&) = delete;

    // Graphics state.
    void saveGState();
    void restoreGState();
    void translateBy(CGFloat x, CGFloat y);
    void scaleBy(CGFloat sx, CGFloat sy);
    void rotate(CGFloat radians);
    void concatenate(const CGAffineTransform& t);
    // User space to device pixels (includes the context's base scale).
    const CGAffineTransform& ctm() const { return state_.ctm; }
    // The pixel density the context was made with (2 for a 2x render).
    CGFloat baseScale() const { return baseScale_; }
    const CGGState& gstate() const { return state_; }
    std::size_t gstateDepth() const { return stack_.size(); }

    void setAlpha(CGFloat alpha);
    // Offset and blur in points of the device (times the base scale), not transformed.
    void setShadow(CGSize offset, CGFloat blur, std::optional<UIColor> color);
    void setShadow(CGSize offset, CGFloat blur) { setShadow(offset, blur, std::nullopt); }
    void clearShadow();
    void setLineWidth(CGFloat width);
    void setLineCap(CGLineCap cap);
    void setLineJoin(CGLineJoin join);
    void setMiterLimit(CGFloat limit);
    void setLineDash(CGFloat phase, const std::vector<CGFloat>& lengths);
    void setFillColor(const UIColor& color);
    void setStrokeColor(const UIColor& color);

    // Clipping (intersects with the current clip; saved with the state).
    void clip(const CGRect& rect);
    void clip(const UIBezierPath& path);
    // Intersects the clip with a rectangle in device pixels, exactly, whatever the transform (a
    // window's damaged pixels).
    void clipToDeviceRect(const CGRect& rect);
    CGRect boundingBoxOfClipPath() const;

    // Drawing with the state's colours and stroke settings.
    void fill(const CGRect& rect);
    void stroke(const CGRect& rect);
    void fillPath(const UIBezierPath& path);
    void strokePath(const UIBezierPath& path);
    // A stroke with explicit settings (how a path strokes with its own width, cap and join).
    void strokePath(const UIBezierPath& path, const CGStrokeStyle& style);
    void fillEllipse(const CGRect& rect);
    void strokeEllipse(const CGRect& rect);
    void strokeLine(CGPoint from, CGPoint to);
    // Clears to transparent inside the rectangle.
    void clear(const CGRect& rect);

    // Everything drawn between begin and end is composited at the end as one picture, with the alpha
    // and shadow that were set at begin; inside, alpha is 1 and there is no shadow.
    void beginTransparencyLayer();
    void endTransparencyLayer();

    // Fills the clip with the gradient along start -> end. Without options nothing is drawn before
    // the start point nor after the end point; between them the first/last stop colours pad.
    void drawLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options = 0);
    // Draws the image upright, scaled to the rectangle.
    void draw(const UIImage& image, const CGRect& rect);
    // Text wrapped at the rectangle's width, drawn from its top-left.
    void drawText(const std::string& text, const CGRect& rect, const TextAttributes& attributes);

protected:
    explicit CGContext(CGFloat baseScale);

    // Back-end hooks. The state (ctm, colours, alpha, shadow, stroke) is current in `state_`.
    virtual void doSave() {}
    virtual void doRestore() {}
    virtual void doStateChanged(const char* /*what*/) {}
    virtual void doClip(const UIBezierPath& path) = 0;
    virtual void doFill(const UIBezierPath& path, bool evenOdd) = 0;
    virtual void doStroke(const UIBezierPath& path, const CGStrokeStyle& style) = 0;
    virtual void doClear(const CGRect& rect) = 0;
    virtual void doBeginLayer() = 0;
    // `alpha` and `shadow` are the ones captured at begin.
    virtual void doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) = 0;
    virtual void doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) = 0;
    virtual void doImage(const UIImage& image, const CGRect& rect) = 0;
    virtual void doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) = 0;

    CGGState state_;

private:
    struct Layer {
        CGFloat alpha;
        std::optional<CGShadow> shadow;
        std::size_t depth;
    };
    std::vector<CGGState> stack_;
    std::vector<Layer> layers_;
    CGFloat baseScale_ = 1;
};

// The current drawing context: what views and paths draw into. A stack per thread.
CGContext* UIGraphicsGetCurrentContext();
void UIGraphicsPushContext(CGContext* context);
void UIGraphicsPopContext();

// Makes a context current for the lifetime of the object.
class GraphicsContextScope {
public:
    explicit GraphicsContextScope(CGContext& context) { UIGraphicsPushContext(&context); }
    ~GraphicsContextScope() { UIGraphicsPopContext(); }
    GraphicsContextScope(const GraphicsContextScope&) = delete;
    GraphicsContextScope& operator=(const GraphicsContextScope&) = delete;
};

}  // namespace cg
