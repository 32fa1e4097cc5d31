#pragma once
// A drawing context that draws nothing and logs every operation with the state it ran under: exact
// geometry for tests, without anti-aliasing noise.

#include <string>
#include <vector>

#include "platform/coregraphics/CGContext.h"

namespace cg {

struct RecordedOp {
    // "saveGState", "restoreGState", "translate", "scale", "rotate", "concat", "alpha", "shadow",
    // "lineWidth", "lineCap", "lineJoin", "miterLimit", "dash", "fillColor", "strokeColor", "clip",
    // "fill", "stroke", "clear", "beginLayer", "endLayer", "gradient", "image", "text".
    std::string name;
    CGAffineTransform ctm;      // the transform after the operation
    CGGState state;             // the whole state after the operation
    UIBezierPath path;          // clip, fill, stroke
    bool evenOdd = false;       // fill
    CGStrokeStyle strokeStyle;  // stroke
    UIColor color;              // fill/stroke: the colour used (before the context alpha)
    CGRect rect;                // clear, image, text
    std::string text;           // text
    TextAttributes textAttributes;
    CGGradient gradient;        // gradient
    CGPoint start, end;         // gradient
    unsigned options = 0;       // gradient
    CGFloat alpha = 1;          // endLayer: the captured alpha
    std::optional<CGShadow> shadow;  // endLayer: the captured shadow
    CGSize imageSize;           // image

    // Where a point of user space lands in device space under `ctm`.
    CGPoint device(CGPoint p) const { return ctm.apply(p); }
};

class RecordingContext : public CGContext {
public:
    explicit RecordingContext(CGFloat baseScale = 1) : CGContext(baseScale) {}

    const std::vector<RecordedOp>& ops() const { return ops_; }
    void clearOps() { ops_.clear(); }
    // The recorded operations with this name, in order.
    std::vector<RecordedOp> ops(const std::string& name) const;
    std::size_t count(const std::string& name) const;

protected:
    void doSave() override { log("saveGState"); }
    void doRestore() override { log("restoreGState"); }
    void doStateChanged(const char* what) override { log(what); }
    void doClip(const UIBezierPath& path) override;
    void doFill(const UIBezierPath& path, bool evenOdd) override;
    void doStroke(const UIBezierPath& path, const CGStrokeStyle& style) override;
    void doClear(const CGRect& rect) override;
    void doBeginLayer() override { log("beginLayer"); }
    void doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) override;
    void doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) override;
    void doImage(const UIImage& image, const CGRect& rect) override;
    void doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) override;

private:
    RecordedOp& log(const char* name);
    std::vector<RecordedOp> ops_;
};

}  // namespace cg
