// The panel's drawing: the whole face in both orientations and its symbols, in design units, into
// the current graphics context. Colours, gradients and fonts are made on every call from the model.

#include <cmath>
#include <limits>
#include <mutex>

#include "extension/panel/ZOVQuintaraViewBase.h"
#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIFont.h"
#include "platform/coregraphics/UIImage.h"

namespace zq {

namespace {

using cg::CGContext;
using cg::CGLineCap;
using cg::CGLineJoin;
using cg::NSTextAlignment;
using cg::TextAttributes;
using cg::UIBezierPath;
using cg::UIFont;
using R = ZOVQuintaraViewBaseResizingBehavior;

// Keeps the bundle in a function-local static, so it is shared by every view object and built on
// first use. It returns a reference, which lets setResourceBundle write through the same slot that
// drawMain reads.
std::shared_ptr<const fnd::Bundle>& resourceBundleSlot() {
    static std::shared_ptr<const fnd::Bundle> bundle;
    return bundle;
}

CGFloat rad(CGFloat degrees) { return cg::degreesToRadians(degrees); }

// Halfway blend of two colours, alpha included. Black and the default 0.179 grey give 0.0895 per
// colour channel.
UIColor mix(const UIColor& a, const UIColor& b) {
    return {0.5 * a.redComponent() + 0.5 * b.redComponent(), 0.5 * a.greenComponent() + 0.5 * b.greenComponent(),
            0.5 * a.blueComponent() + 0.5 * b.blueComponent(), 0.5 * a.alphaComponent() + 0.5 * b.alphaComponent()};
}

// Black at both ends, `gradientColor` in a narrow band in the middle.
cg::CGGradient bodyGradient(const UIColor& gradientColor) {
    const UIColor black = UIColor::black();
    // The five colours pair by index with the five locations, so both lists must keep the same
    // length. The band rises sharply between 0.49 and 0.51 and falls off more slowly, through 0.61
    // to black at 1.0.
    return cg::CGGradient({black, mix(black, gradientColor), gradientColor, mix(gradientColor, black), black},
                          {0.33, 0.49, 0.51, 0.61, 1.0});
}

// Takes the path by value because it writes the line attributes into it. Callers can therefore
// fill and outline one const path, or stroke it again with another width.
void stroke(UIBezierPath path, const UIColor& color, CGFloat width, CGLineCap cap = CGLineCap::butt,
            CGLineJoin join = CGLineJoin::miter) {
    path.lineWidth = width;
    path.lineCapStyle = cap;
    path.lineJoinStyle = join;
    color.setStroke();
    path.stroke();
}

void strokeRound(const UIBezierPath& path, const UIColor& color, CGFloat width) {
    stroke(path, color, width, CGLineCap::round, CGLineJoin::round);
}

void fill(const UIBezierPath& path, const UIColor& color) {
    color.setFill();
    path.fill();
}

UIBezierPath line(CGPoint a, CGPoint b) {
    UIBezierPath p;
    p.move(a);
    p.addLine(b);
    return p;
}

UIBezierPath triangle(CGPoint a, CGPoint b, CGPoint c) {
    UIBezierPath p;
    p.move(a);
    p.addLine(b);
    p.addLine(c);
    // Closing the path gives the third corner a proper join when the outline is stroked; an open
    // path would end there in two caps.
    p.close();
    return p;
}

enum class VAlign { center, bottom };

// Text laid out at the box's width, placed in the box vertically centred or on its bottom edge, and
// clipped to the box.
void drawBoxText(CGContext& ctx, const std::string& text, const CGRect& box, const UIFont& font, const UIColor& color,
                 NSTextAlignment alignment, VAlign valign = VAlign::center) {
    TextAttributes attrs;
    attrs.font = font;
    attrs.foregroundColor = color;
    attrs.alignment = alignment;
    // Measures the text wrapped at the box's width with no height limit, so explicit line breaks
    // and wrapped lines both count towards the height.
    const CGFloat h =
        cg::boundingRect(text, {box.width(), std::numeric_limits<CGFloat>::max()}, attrs).height();
    // A text 20 high in a box 42 high starts 11 below the top when centred. A text taller than the
    // box gets a negative offset: centred it loses both ends to the clip, bottom-aligned it loses
    // its top.
    const CGFloat y = valign == VAlign::bottom ? box.minY() + box.height() - h : box.minY() + (box.height() - h) / 2;
    ctx.saveGState();
    ctx.clip(box);
    cg::drawText(text, CGRect(box.minX(), y, box.width(), h), attrs);
    ctx.restoreGState();
}

// Saves the state and maps a design box of w x h into `frame`; the caller restores.
void beginSymbol(CGContext& ctx, R resizing, CGFloat w, CGFloat h, const CGRect& frame) {
    const CGRect r = apply(resizing, CGRect(0, 0, w, h), frame);
    ctx.saveGState();
    ctx.translateBy(r.minX(), r.minY());
    // Width and height scale separately, so a stretched frame may distort the symbol. A 100 x 100
    // knob box in a 50 x 50 frame is drawn at 0.5.
    ctx.scaleBy(r.width() / w, r.height() / h);
}

// One knob of the panel: which model fields supply its value and highlight, how its arc is drawn,
// and its centre in the design units of each orientation.
struct KnobPlace {
    CGFloat ZOVQuintaraViewBase::*value;
    bool ZOVQuintaraViewBase::*active;
    const char* label;
    bool bipolar;
    CGPoint landscape;
    CGPoint portrait;
};

using B = ZOVQuintaraViewBase;
// The order is also the paint order. A touched knob is 200 units wide while neighbours can sit
// about 110 apart, so it overlaps them, and later rows are painted over earlier ones.
const KnobPlace kKnobs[] = {
    {&B::valueStringResonance, &B::isStringResonanceActive, "string resonance", true, {174, 512}, {324, 467}},
    {&B::valueBodyResonance, &B::isBodyResonanceActive, "body resonance", true, {284, 512}, {444, 467}},
    {&B::valueBrillance, &B::isBrillanceActive, "brillance", true, {405, 436}, {270, 594}},
    {&B::valuePan, &B::isPanActive, "pan", true, {405, 580}, {270, 738}},
    {&B::valueVolume, &B::isVolumeActive, "volume", false, {615, 580}, {500, 738}},
    {&B::valueStereo, &B::isStereoActive, "stereo", true, {510, 580}, {385, 738}},
    {&B::valueTone, &B::isToneActive, "tone", true, {510, 435}, {385, 593}},
    {&B::valueBalance, &B::isBalanceActive, "balance", true, {615, 435}, {500, 593}},
    {&B::valueDecay, &B::isDecayActive, "decay", true, {738, 512}, {325, 873}},
    {&B::valueRelease, &B::isReleaseActive, "release", true, {848, 512}, {445, 873}},
};

}  // namespace

// The setting is shared by all views and is read afresh in each drawing pass, so a change shows at
// the next redraw. Passing null goes back to the default picture lookup.
void ZOVQuintaraViewBase::setResourceBundle(std::shared_ptr<const fnd::Bundle> bundle) {
    resourceBundleSlot() = std::move(bundle);
}

void ZOVQuintaraViewBase::drawMainH(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing) {
    drawMain(frame, resizing, true);
}

void ZOVQuintaraViewBase::drawMainV(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing) {
    drawMain(frame, resizing, false);
}

void ZOVQuintaraViewBase::drawMain(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing, bool L) {
    const CGRect design = L ? kDesignLandscape : kDesignPortrait;
    // Must run before the context check: it also records the scale and offset in the model, and
    // touch conversion needs these even when nothing can be drawn.
    const CGRect r = apply(resizing, design, frame, *this);
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) {
        // Nothing to draw into; the touch areas still follow the orientation.
        if (L) drawSymbolHotspotsH(design, ZOVQuintaraViewBaseResizingBehavior0::stretch);
        else drawSymbolHotspotsV(design, ZOVQuintaraViewBaseResizingBehavior0::stretch);
        return;
    }
    CGContext& ctx = *c;
    // Picks between the landscape and the portrait value of one quantity. In translateBy(pick(a,
    // b), pick(c, d)) the landscape point is therefore (a, c) and the portrait point (b, d), not
    // (a, b) and (c, d).
    auto pick = [L](auto a, auto b) { return L ? a : b; };
    const UIColor white50 = colorWhite.withAlphaComponent(0.5);
    const UIColor white30 = colorWhite.withAlphaComponent(0.3);
    const UIFont buttonFont("HelveticaNeue", 11);
    const UIFont captionFont = UIFont::systemFont(UIFont::smallSystemFontSize);

    // Opens the design-unit coordinate system for the rest of the pass; the last restore of this
    // method closes it.
    ctx.saveGState();
    const CGFloat sx = r.width() / design.width();
    const CGFloat sy = r.height() / design.height();
    ctx.translateBy(r.minX(), r.minY());
    ctx.scaleBy(sx, sy);
    // The smaller axis scale, used where a length must be scaled by hand and cannot follow both
    // axes.
    const CGFloat s = std::min(sx, sy);

    // The picture, at half scale behind everything.
    ctx.saveGState();
    // At half scale the 2048 square covers 1024 design units. In portrait the shift of -128
    // centres it across the 768 width, as (1024 - 768) / 2 = 128; in landscape it fills the width
    // and is moved up by 180.
    ctx.translateBy(pick(0.0, -128.0), pick(-180.0, -86.0));
    ctx.scaleBy(0.5, 0.5);
    ctx.clip(CGRect(0, 0, 2048, 2048));
    const auto& bundle = resourceBundleSlot();
    const auto picture = bundle ? cg::UIImage::named("ZOV Quintara.png", *bundle) : cg::UIImage::named("ZOV Quintara.png");
    // A picture that cannot be found is skipped, and the controls are still drawn.
    if (picture) picture->draw(CGPoint{0, 0});
    ctx.restoreGState();

    // The knob panel casts one shadow for everything on it.
    if (isPanelVisible) {
        const CGRect bodyRect = pick(CGRect(68, 346, 882, 334), CGRect(122, 382, 523, 589));
        ctx.saveGState();
        // Everything on the panel and its shadow lie within 60 units of the body (touched knobs reach 15
        // beyond it, the shadow 46 below); the layers need no larger picture than that.
        ctx.clip(bodyRect.insetBy(-60, -60));
        // Shadow offset and blur ignore the context's transform, so they are multiplied by the
        // scale here; at half size, 16 and 20 become 8 and 10. The shadow must be set before the
        // layer begins, because it is applied to the layer's finished content.
        ctx.setShadow({0, 16 * s}, 20 * s, UIColor::black().withAlphaComponent(0.82));
        ctx.beginTransparencyLayer();

        ctx.saveGState();
        // The 1.5 wide border is centred on the edge and reaches 0.75 outside the body, so one
        // unit of margin keeps it whole.
        ctx.clip(bodyRect.insetBy(-1, -1));
        // The alpha applies to the inner layer as a unit. Without that layer, gradient and border
        // would each be blended at 0.8 and the gradient would show through the inner half of the
        // border.
        ctx.setAlpha(0.8);
        ctx.beginTransparencyLayer();
        const UIBezierPath body = UIBezierPath::roundedRect(bodyRect, 15);
        ctx.saveGState();
        body.addClip();
        ctx.drawLinearGradient(bodyGradient(gradientColor), pick(CGPoint{368.37, 211.42}, CGPoint{206.28, 343.19}),
                               pick(CGPoint{649.63, 814.58}, CGPoint{560.72, 1009.81}), 0);
        // Drops the clip to the body before the border is stroked; otherwise the outer half of the
        // border would be cut away.
        ctx.restoreGState();
        stroke(body, colorEmphasize, 1.5);
        ctx.endTransparencyLayer();
        ctx.restoreGState();

        for (const KnobPlace& k : kKnobs) {
            const CGPoint centre = L ? k.landscape : k.portrait;
            const bool active = this->*k.active;
            ctx.saveGState();
            ctx.translateBy(centre.x, centre.y);
            // The knob's frame is 50 units, so it covers 100 design units at rest and 200 while
            // touched. Scaling after the move to the centre makes it grow around that centre.
            ctx.scaleBy(active ? 4 : 2, active ? 4 : 2);
            ctx.saveGState();
            ctx.clip(CGRect(-25, -25, 50, 50));
            // Moves the frame's corner to -25, -25 so that its middle lies on the knob's centre.
            ctx.translateBy(-25, -25);
            if (k.bipolar) drawSymbolKnobBiDi(CGRect(0, 0, 50, 50), R::stretch, this->*k.value, active, k.label);
            else drawSymbolKnobUni(CGRect(0, 0, 50, 50), R::stretch, this->*k.value, active, k.label);
            ctx.restoreGState();
            ctx.restoreGState();
        }

        // The velocity button: an outlined box with a rising diagonal.
        ctx.saveGState();
        ctx.translateBy(pick(174.5, 200.5), pick(618.5, 465.5));
        const CGFloat vs = isButtonVelocityActive ? 1.3 : 1.0;
        // The box is drawn around the origin, so a touched button grows evenly on all sides, from
        // 40 x 22 to 52 x 28.6. The line widths grow with it.
        ctx.scaleBy(vs, vs);
        stroke(UIBezierPath::roundedRect(CGRect(-20, -11, 40, 22), 3), white50, 1.5);
        stroke(line({-15, 5}, {15, -5}), white50, 1, CGLineCap::round, CGLineJoin::bevel);
        ctx.restoreGState();

        ctx.saveGState();
        // The clip is given in design units and so has to come before the translation; it matches
        // the portrait position of the button.
        if (!L) ctx.clip(CGRect(565, 418, 44, 44));
        ctx.translateBy(pick(874.0, 565.0), pick(372.0, 418.0));
        drawSymbolButtonClose(CGRect(0, 0, 44, 44), R::stretch, isButtonPanelCloseActive);
        ctx.restoreGState();

        // Flattens the panel and casts its shadow. Layers and saved states are nested, so the
        // layer has to end before the state saved ahead of it is restored.
        ctx.endTransparencyLayer();
        ctx.restoreGState();
    }

    if (isLabelVisible)
        drawBoxText(ctx, "Composer\nComposition", pick(CGRect(443, 132, 380, 49), CGRect(473, 104, 217, 86)),
                    captionFont, colorWhite, NSTextAlignment::right);

    if (isPlayerVisible) {
        // The caption and its pointer line belong to the landscape layout alone.
        if (L) {
            drawBoxText(ctx, "Virtual \nPianist", CGRect(219, 65, 61, 37), captionFont, white30, NSTextAlignment::left);
            strokeRound(line({213.5, 101.5}, {196.5, 120.5}), white30, 1);
        }
        ctx.saveGState();
        ctx.translateBy(pick(148.0, 384.0), pick(173.0, 147.0));
        // The player's 100 unit box covers 200 design units, or 300 while the player is touched.
        // The speed highlight is separate: it enlarges the marker inside the symbol and shows its
        // label.
        const CGFloat ps = isPlayerActive ? 3 : 2;
        ctx.scaleBy(ps, ps);
        ctx.saveGState();
        ctx.clip(CGRect(-50, -50, 100, 100));
        ctx.translateBy(-50, -50);
        drawSymbolPlay(CGRect(0, 0, 100, 100), R::stretch, isSpeedActive, isPlaying, valueSpeed);
        ctx.restoreGState();
        ctx.restoreGState();
    }

    auto button = [&](const CGRect& box, bool active, const char* text) {
        const UIBezierPath p = UIBezierPath::roundedRect(box, 4);
        // An idle button is filled with a fully transparent colour, so the background stays
        // visible inside the outline.
        fill(p, active ? white30 : colorTransparent);
        stroke(p, colorWhite, 0.5);
        drawBoxText(ctx, text, box, buttonFont, colorWhite, NSTextAlignment::center);
    };
    button(pick(CGRect(588, 254, 112, 28.5), CGRect(452.75, 357.75, 112, 28.5)), isButtonPresetsActive, "PRESETS");
    button(pick(CGRect(712, 254, 112, 28.5), CGRect(578.25, 357.75, 112, 28.5)), isButtonModelsActive, "MODELS");

    if (isIndicatorsVisible) {
        // The two level bars are up to 100 units long and 8 apart; at width 6 that leaves a gap of
        // 2. In landscape, valueLeft 0.5 draws from x 353 to 403.
        const CGFloat x0 = pick(353.0, 232.0), y1 = pick(282.0, 324.0), y2 = pick(290.0, 332.0);
        // The half unit of height difference keeps the line from having zero length at level 0, so
        // its round caps still show a dot.
        strokeRound(line({x0 + 100 * valueLeft, y1 + 0.5}, {x0, y1}), colorWhite, 6);
        strokeRound(line({x0 + 100 * valueRight, y2 + 0.5}, {x0, y2}), colorWhite, 6);
    }

    // Paint order is stacking order: the velocity panel covers the knob panel, and the models
    // panel further down covers both.
    if (isVelocityVisible) {
        const CGRect box = pick(CGRect(202, 383, 620, 256), CGRect(74, 567, 620, 256));
        ctx.saveGState();
        ctx.clip(box);
        ctx.translateBy(box.minX(), box.minY());
        drawSymbolVelocity(CGRect(0, 0, 620, 256), R::stretch);
        ctx.restoreGState();
    }

    if (isModelsVisible) {
        // In portrait the panel is wider than the 768 design width and overhangs by 57 on each
        // side, as (882 - 768) / 2 = 57. Its button columns still fit, from x 43 to 725.
        const CGRect box = pick(CGRect(69, 87, 882, 593), CGRect(-57, 242, 882, 593));
        ctx.saveGState();
        ctx.clip(box);
        ctx.translateBy(box.minX(), box.minY());
        drawSymbolModels(CGRect(0, 0, 882, 593), R::stretch);
        ctx.restoreGState();
    }

    // Runs whichever panels are visible. It passes the design rectangle itself because the context
    // is already in design units.
    ctx.saveGState();
    ctx.clip(design);
    if (L) drawSymbolHotspotsH(design, ZOVQuintaraViewBaseResizingBehavior0::stretch);
    else drawSymbolHotspotsV(design, ZOVQuintaraViewBaseResizingBehavior0::stretch);
    ctx.restoreGState();

    ctx.restoreGState();
}

void ZOVQuintaraViewBase::drawSymbolKnobUni(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat value,
                                            bool active, const std::string& label) {
    drawKnob(frame, resizing, value, active, label, false);
}

void ZOVQuintaraViewBase::drawSymbolKnobBiDi(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat value,
                                             bool active, const std::string& label) {
    drawKnob(frame, resizing, value, active, label, true);
}

// Draws both knob kinds. The cap turns the same way for either; the difference is where the value
// arc starts: at the lower left end of the track, or at the top centre for a bipolar knob.
void ZOVQuintaraViewBase::drawKnob(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat v, bool active,
                                   const std::string& label, bool bipolar) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;
    beginSymbol(ctx, resizing, 100, 100, frame);
    const UIColor track = colorWhite.withAlphaComponent(0.3);
    const UIColor arc = colorWhite.withAlphaComponent(0.6);
    const UIColor ring = active ? colorEmphasize : colorBlack;

    drawBoxText(ctx, label, CGRect(1, 85, 98, 16), UIFont("HelveticaNeue", 12), colorWhite, NSTextAlignment::center,
                VAlign::bottom);

    // The track: round-capped dots 6 units apart.
    ctx.saveGState();
    // Dashes of length 0 become dots through the round caps, here 4 wide with gaps of 2. The saved
    // state confines the pattern to the track, so the value arc stays solid.
    ctx.setLineDash(0, {0, 6});
    // The y axis points down, so -90 degrees is the top. The sweep from -220 to 40 covers 260
    // degrees and leaves a gap of 100 degrees centred on the bottom.
    strokeRound(UIBezierPath::arc({50, 50}, 41, rad(-220), rad(40), true), track, 4);
    ctx.restoreGState();

    if (!bipolar) {
        // The value spreads over the full 260 degrees: 0.5 ends at -90, the top, and 1 ends at 40,
        // the end of the track.
        strokeRound(UIBezierPath::arc({50, 50}, 41, rad(-220), rad(-220 + 260 * v), true), arc, 4);
    } else if (v > 0.5) {
        // Each half of the range covers 130 degrees from the top. A value of 0.75 draws from -90
        // to -25; exactly 0.5 draws no arc.
        strokeRound(UIBezierPath::arc({50, 50}, 41, rad(-90), rad(-90 + (2 * v - 1) * 130), true), arc, 4);
    } else if (v < 0.5) {
        // Start and end are swapped so that the arc still runs clockwise. For 0.25 it goes from
        // -155 to -90; with -90 first it would take the long way round.
        strokeRound(UIBezierPath::arc({50, 50}, 41, rad(-90 + (2 * v - 1) * 130), rad(-90), true), arc, 4);
    }

    // The cap turns with the value about a point one unit below the arcs' centre.
    ctx.saveGState();
    ctx.translateBy(50, 51);
    // Turns from -130 to 130 degrees. At 0.75 this is 65 degrees from the top, the direction in
    // which the value arc ends, so the two formulas must change together.
    ctx.rotate(rad((2 * v - 1) * 130));
    strokeRound(UIBezierPath::oval(CGRect(-30, -30, 60, 60)), ring, 3);
    const UIBezierPath dot = UIBezierPath::oval(CGRect(-3, -21, 5, 5));
    fill(dot, colorWhite);
    strokeRound(dot, colorBlack, 0.5);
    // Drawn at the top, pointing outwards just beyond the arc's radius of 41; the rotation above
    // carries it to the value's position.
    const UIBezierPath tip = triangle({0, -46}, {2.6, -41.5}, {-2.6, -41.5});
    fill(tip, colorWhite);
    strokeRound(tip, colorWhite, 2.5);
    ctx.restoreGState();

    ctx.restoreGState();
}

void ZOVQuintaraViewBase::drawSymbolPlay(CGRect, ZOVQuintaraViewBaseResizingBehavior, bool active, bool, CGFloat v) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;

    ctx.saveGState();
    ctx.translateBy(50, 50);
    // Makes angle 0 point up, so the progress ring starts at the top and runs clockwise. A
    // progress of 0.25 ends at the right, and 1 closes the circle.
    ctx.rotate(rad(-90));
    strokeRound(UIBezierPath::arc({0, 0}, 30, 0, rad(progress * 360), true), colorWhite.withAlphaComponent(0.5), 2);
    ctx.restoreGState();

    strokeRound(UIBezierPath::oval(CGRect(25, 25, 50, 50)), UIColor::darkGray(), 3.5);

    // The speed marker travels on a circle about the glyph, its tip towards the centre.
    ctx.saveGState();
    ctx.translateBy(50, 51);
    // Uses the knobs' mapping: 0.5 puts the marker at the top, 0 and 1 put it 130 degrees to
    // either side.
    ctx.rotate(rad((2 * v - 1) * 130));
    ctx.saveGState();
    // Moving out after the rotation and before the scaling keeps the marker on its circle of
    // radius 39.5 while it grows around its own origin.
    ctx.translateBy(0, -39.5);
    const CGFloat ms = isSpeedActive ? 1.3 : 1.0;
    ctx.scaleBy(ms, ms);
    const UIBezierPath marker = triangle({0, 3}, {2.6, -1.5}, {-2.6, -1.5});
    fill(marker, colorEmphasize);
    strokeRound(marker, colorEmphasize, 1.5);
    ctx.restoreGState();
    ctx.restoreGState();

    if (!isPlaying) {
        ctx.saveGState();
        ctx.translateBy(50, 51);
        // The triangle is defined pointing up; a quarter turn makes it point right.
        ctx.rotate(rad(90));
        const UIBezierPath play = triangle({0, -8.5}, {-8.23, 4.25}, {8.23, 4.25});
        fill(play, colorEmphasize);
        strokeRound(play, colorEmphasize, 3);
        ctx.restoreGState();
    } else {
        // The square is centred on (50, 51), the same point the triangle turns about, so the glyph
        // does not jump when the state changes.
        const UIBezierPath stop = UIBezierPath::roundedRect(CGRect(42, 43, 16, 16), 2);
        fill(stop, colorEmphasize);
        strokeRound(stop, colorEmphasize, 3);
    }

    if (active)
        drawBoxText(ctx, "speed", CGRect(20, 84, 60, 18), UIFont("HelveticaNeue", 9), colorWhite, NSTextAlignment::center);
}

void ZOVQuintaraViewBase::drawSymbolButtonClose(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, bool isActive) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;
    beginSymbol(ctx, resizing, 44, 44, frame);
    const UIColor ringColor = isActive ? colorWhite : colorWhite.withAlphaComponent(0.2);
    ctx.saveGState();
    ctx.translateBy(21.69, 22);
    // The cross is built from an upright and a level stroke and turned by 45 degrees into an X.
    ctx.rotate(rad(-45));
    strokeRound(line({0, -8}, {0, 8}), UIColor::lightGray(), 4);
    strokeRound(line({-8, 0}, {8, 0}), UIColor::lightGray(), 4);
    ctx.restoreGState();
    // The line of width 4 on a circle from 2 to 42 reaches exactly from 0 to 44, so the ring fills
    // the design box without being cut by a clip to it.
    stroke(UIBezierPath::oval(CGRect(2, 2, 40, 40)), ringColor, 4);
    ctx.restoreGState();
}

void ZOVQuintaraViewBase::drawSymbolModels(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;
    beginSymbol(ctx, resizing, 882, 593, frame);
    const UIColor outline = colorWhite.withAlphaComponent(0.3);
    const UIFont labelFont("HelveticaNeue-CondensedBlack", 17);
    const UIFont descriptionFont("HelveticaNeue-CondensedBold", 14);

    const UIBezierPath body = UIBezierPath::roundedRect(CGRect(1, 1, 880, 590), 15);
    ctx.saveGState();
    body.addClip();
    ctx.drawLinearGradient(bodyGradient(gradientColor), {251.52, -110.34}, {630.48, 702.34}, 0);
    ctx.restoreGState();
    stroke(body, colorEmphasize, 4);

    static const CGFloat columns[] = {100, 272, 444, 616};
    static const CGFloat rows[] = {256, 313, 370, 428};
    // The code is compared with selectedModel to choose a white or a dimmed outline. A value that
    // matches no button, such as the initial 1, leaves all of them dimmed.
    auto modelButton = [&](CGFloat x, CGFloat y, std::int64_t code, const std::string& label) {
        const CGRect box(x, y, 166, 42);
        stroke(UIBezierPath::roundedRect(box, 5), selectedModel == code ? colorWhite : outline, 1);
        drawBoxText(ctx, label, box, labelFont, UIColor::whiteColor(), NSTextAlignment::center);
    };
    for (int i = 0; i < 4; ++i) modelButton(columns[i], 122, 10 * (i + 1), "MODEL " + std::to_string(i + 1));
    // The code's tens digit is the row and its units digit the column, both counted from 1. For r
    // = 1 and col = 2 it is 10 * 2 + 2 + 1 = 23, labelled FUSION 2/3 and placed at x 444, y 313.
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            modelButton(columns[col], rows[r], 10 * (r + 1) + col + 1,
                        "FUSION " + std::to_string(r + 1) + "/" + std::to_string(col + 1));

    static const char* const descriptions[] = {"Contemporary \nGerman Vozer", "Classic \nGerman Vozer",
                                               "Modern \nGerman Vozer", "Expressive \nGerman Vozer"};
    for (int i = 0; i < 4; ++i)
        drawBoxText(ctx, descriptions[i], CGRect(columns[i], 181.5, 166, 52.5), descriptionFont, colorEmphasize,
                    NSTextAlignment::center);

    ctx.saveGState();
    ctx.translateBy(421, 83);
    ctx.saveGState();
    ctx.clip(CGRect(0, -42, 42, 42));
    ctx.translateBy(0, -42);
    // The 44 unit symbol is stretched into 42 units here, so it comes out slightly smaller than on
    // the knob panel.
    drawSymbolButtonClose(CGRect(0, 0, 42, 42), R::stretch, isButtonModelsCloseActive);
    ctx.restoreGState();
    ctx.restoreGState();

    ctx.restoreGState();
}

void ZOVQuintaraViewBase::drawSymbolVelocity(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;
    beginSymbol(ctx, resizing, 620, 256, frame);
    const UIColor white50 = colorWhite.withAlphaComponent(0.5);
    const UIColor white30 = colorWhite.withAlphaComponent(0.3);

    const UIBezierPath body = UIBezierPath::roundedRect(CGRect(7, 9, 606, 238), 10);
    fill(body, UIColor::black());
    stroke(body, colorEmphasize, 8);

    const UIBezierPath curveBox = UIBezierPath::roundedRect(CGRect(38.5, 63.5, 546, 160), 5);
    fill(curveBox, colorTransparent);
    strokeRound(curveBox, white50, 2);
    // A straight rising reference line, drawn before the handles so that they lie on top of it.
    strokeRound(line({54.5, 206.5}, {567.5, 81.5}), white30, 1);

    ctx.saveGState();
    // The clip cuts off whatever the handles draw beyond the curve area, such as the upper part of
    // a dot at value 1.
    ctx.clip(CGRect(55, 80, 512, 128));
    ctx.translateBy(55, 80);
    drawSymbolHandles(CGRect(0, 0, 512, 128), R::stretch);
    ctx.restoreGState();

    // The three curve-preset buttons: linear, flat then steep, steep then flat.
    for (CGFloat x : {38.5, 87.5, 135.5}) stroke(UIBezierPath::roundedRect(CGRect(x, 29.5, 40, 22), 3), white50, 1.5);
    stroke(line({43.5, 45.5}, {73.5, 35.5}), white50, 1, CGLineCap::round, CGLineJoin::bevel);
    UIBezierPath quad;
    quad.move({92.5, 45.36});
    // The end point comes first, followed by the two control points. The next segment starts at
    // this end point, so changing it moves both halves of the curve.
    quad.addCurve({110.5, 43.5}, {92.5, 45.36}, {102.5, 46.5});
    quad.addCurve({122.5, 35.5}, {118.5, 40.5}, {122.5, 35.5});
    strokeRound(quad, white50, 1);
    UIBezierPath squar;
    squar.move({140.5, 46.34});
    squar.addCurve({152.5, 38.5}, {140.5, 46.34}, {145, 41.19});
    squar.addCurve({170.5, 36.48}, {160, 35.81}, {170.5, 36.48});
    strokeRound(squar, white50, 1);

    drawBoxText(ctx, "VELOCITY CURVE", CGRect(315, 34, 269, 20), UIFont("HelveticaNeue-CondensedBold", 18),
                colorEmphasize, NSTextAlignment::center);

    ctx.restoreGState();
}

void ZOVQuintaraViewBase::drawSymbolHandles(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing) {
    CGContext* c = cg::UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContext& ctx = *c;
    // The handles have a design box of their own, 1026 x 266, which the velocity panel shrinks to
    // 512 x 128, about half size.
    beginSymbol(ctx, resizing, 1026, 266, frame);
    const UIBezierPath dot = UIBezierPath::oval(CGRect(-4, -4, 8, 8));
    for (int i = 0; i < 128; ++i) {
        const bool selected = isHandleSelected[i];
        ctx.saveGState();
        // Handles stand 8 units apart, from x 6 for velocity 0 to 1022 for velocity 127. The value
        // is flipped because y points down: 1 gives y 2, 0.5 gives 130 and 0 gives 258. Values are
        // not clamped here, so one outside 0...1 leaves the box.
        ctx.translateBy(8.0 * i + 6, 2 + 256 * (1 - valueHandle[i]));
        const CGFloat hs = selected ? 2 : 1;
        // Scaling after the move to the handle's position doubles a selected dot in place.
        ctx.scaleBy(hs, hs);
        fill(dot, selected ? colorEmphasize : colorWhite);
        strokeRound(dot, colorWhite, 1);
        ctx.restoreGState();
    }
    ctx.restoreGState();
}

}  // namespace zq
