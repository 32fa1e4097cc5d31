// The panel's drawing, read back from a recording context: where each knob stands, its arcs and cap,
// which model button is lit, the player's glyphs and what a draw pass does with hidden panels.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "tests/extension/panel/PanelFixtures.h"

namespace zq {
namespace {

using B = ZOVQuintaraViewBase;
using R = ZOVQuintaraViewBaseResizingBehavior;
using cg::CGPathElement;
using cg::RecordedOp;
using cg::RecordingContext;
using test::Panel;

// The tests draw into a recording context and read the operations back, either through the Panel
// fixture, which runs a whole draw pass, or by calling one symbol's draw function while a scope
// makes the recording context current. A recorded path keeps its own local coordinates beside the
// transform it was drawn under. Shapes are therefore recognised by local geometry, such as an arc
// of radius 41 for a knob or 30 for the player's ring, and their place on screen comes from the
// operation's device conversion. Changing those dimensions in the drawing code means changing them
// here too.
double deg(double radians) { return radians * 180.0 / M_PI; }

// Gives the first arc with this radius, or null. The result points into the operation's path, so
// it must not be used after that operation is gone.
const CGPathElement* arcOf(const RecordedOp& op, double radius) {
    for (const auto& e : op.path.elements())
        if (e.type == CGPathElement::Type::arc && std::abs(e.radius - radius) < 1e-9) return &e;
    return nullptr;
}

// A bipolar knob's value arc starts from the top, at -90 degrees, a unipolar one's from the low
// end, at -220. The two points are the knob's centre in design units for each orientation.
struct KnobRow {
    const char* label;
    bool B::*active;
    bool bipolar;
    CGPoint landscape, portrait;
};

// Every knob stands at its centre, twice the symbol's scale at rest and four times while touched,
// with its kind's value arc.
TEST(Drawing, KnobTable) {
    const KnobRow rows[] = {
        {"string resonance", &B::isStringResonanceActive, true, {174, 512}, {324, 467}},
        {"body resonance", &B::isBodyResonanceActive, true, {284, 512}, {444, 467}},
        {"brillance", &B::isBrillanceActive, true, {405, 436}, {270, 594}},
        {"pan", &B::isPanActive, true, {405, 580}, {270, 738}},
        {"volume", &B::isVolumeActive, false, {615, 580}, {500, 738}},
        {"stereo", &B::isStereoActive, true, {510, 580}, {385, 738}},
        {"tone", &B::isToneActive, true, {510, 435}, {385, 593}},
        {"balance", &B::isBalanceActive, true, {615, 435}, {500, 593}},
        {"decay", &B::isDecayActive, true, {738, 512}, {325, 873}},
        {"release", &B::isReleaseActive, true, {848, 512}, {445, 873}},
    };
    for (bool landscape : {true, false}) {
        for (const KnobRow& row : rows) {
            for (bool active : {false, true}) {
                // The view has exactly the design size, so the scale is 1 and device positions can
                // be compared with design coordinates directly.
                Panel p(landscape ? 1024 : 768, landscape ? 768 : 1024);
                B& m = p.model();
                m.isPanelVisible = true;
                // At 0.75 both kinds of knob end their arc at the same angle, -220 + 260 * 0.75 =
                // -25 degrees. The construction value of 0.5 would leave the bipolar knobs without
                // an arc to find.
                for (auto f : {&B::valueStringResonance, &B::valueBodyResonance, &B::valueBrillance, &B::valuePan,
                               &B::valueVolume, &B::valueStereo, &B::valueTone, &B::valueBalance, &B::valueDecay,
                               &B::valueRelease})
                    m.*f = 0.75;
                m.*row.active = active;
                const RecordingContext& ctx = p.draw();
                std::optional<RecordedOp> label;
                // The caption identifies the knob, and its transform is then used to find the
                // knob's other strokes.
                for (const auto& op : ctx.ops("text"))
                    if (op.text == row.label) label = op;
                ASSERT_TRUE(label) << row.label;
                const CGPoint want = landscape ? row.landscape : row.portrait;
                // (50, 50) is the middle of the symbol's 100 x 100 box. It must land on the same
                // point at rest and while touched, so the knob grows about its centre.
                const CGPoint at = label->device({50, 50});
                EXPECT_NEAR(at.x, want.x, 1e-9) << row.label;
                EXPECT_NEAR(at.y, want.y, 1e-9) << row.label;
                // The recorded scale is 1 at rest and 2 while touched, at this view size.
                EXPECT_NEAR(label->ctm.a, active ? 2.0 : 1.0, 1e-12) << row.label;
                // The knob's own strokes: the dotted track, then the solid value arc of its kind.
                int tracks = 0, arcs = 0;
                for (const auto& op : ctx.ops("stroke")) {
                    // All ten knobs draw arcs of radius 41; the transform, shared with the
                    // caption, singles out this knob's.
                    if (!(op.ctm == label->ctm)) continue;
                    const CGPathElement* e = arcOf(op, 41);
                    if (!e) continue;
                    // Track and value arc have the same radius, so the dash pattern is what tells
                    // them apart.
                    if (!op.strokeStyle.dash.lengths.empty()) {
                        ++tracks;
                        EXPECT_EQ(op.strokeStyle.dash.lengths, (std::vector<CGFloat>{0, 6})) << row.label;
                        continue;
                    }
                    ++arcs;
                    EXPECT_NEAR(deg(e->startAngle), row.bipolar ? -90 : -220, 1e-9) << row.label;
                    EXPECT_NEAR(deg(e->endAngle), -25, 1e-9) << row.label;
                }
                EXPECT_EQ(tracks, 1) << row.label;
                EXPECT_EQ(arcs, 1) << row.label;
            }
        }
    }
}

// An empty arc means that no solid arc may be drawn at all, which differs from an arc of zero
// length.
struct ArcCase {
    double v;
    bool bipolar;
    std::optional<std::pair<double, double>> arc;  // start and end in degrees
};

// What a finger aims at is what it hits: the drawn centre of every knob, model button and text button lies
// inside the hotspot of the same name, in both orientations.
TEST(Drawing, DrawnControlsLieInsideTheirHotspots) {
    // Pairs the caption drawn on a knob with the name of its hotspot; the two differ for the
    // resonance knobs.
    const std::pair<const char*, const char*> knobs[] = {
        {"string resonance", "strings"}, {"body resonance", "body"}, {"brillance", "brillance"}, {"pan", "pan"},
        {"volume", "volume"}, {"stereo", "stereo"}, {"tone", "tone"}, {"balance", "balance"},
        {"decay", "decay"}, {"release", "release"}};
    for (bool landscape : {true, false}) {
        SCOPED_TRACE(landscape ? "landscape" : "portrait");
        Panel p(landscape ? 1024 : 768, landscape ? 768 : 1024);
        p.model().isPanelVisible = true;
        p.model().isModelsVisible = true;
        const RecordingContext& ctx = p.draw();
        // Keyed by hotspot name, so a caption drawn twice still counts once in the size check
        // below.
        std::map<std::string, CGPoint> drawn;
        for (const auto& op : ctx.ops("text")) {
            for (const auto& [label, hotspot] : knobs)
                if (op.text == label) drawn[hotspot] = op.device({50, 51});
            // Model buttons and the two text buttons: the centre of their label, laid out centred in the box.
            const CGPoint mid = op.device({op.rect.midX(), op.rect.midY()});
            // "MODEL 3" becomes "model3". The space in the prefix keeps the "MODELS" text button
            // out.
            if (op.text.rfind("MODEL ", 0) == 0) drawn["model" + op.text.substr(6)] = mid;
            // Takes the two digits around the slash: "FUSION 2/3" becomes "model23". This relies
            // on single-digit numbers.
            if (op.text.rfind("FUSION ", 0) == 0) drawn["model" + op.text.substr(7, 1) + op.text.substr(9, 1)] = mid;
            if (op.text == "PRESETS") drawn["presets"] = mid;
            if (op.text == "MODELS") drawn["models"] = mid;
        }
        // Ten knobs, four models with sixteen fusions, and two text buttons. Without this check a
        // renamed caption would drop out of the loop below unnoticed.
        ASSERT_EQ(drawn.size(), 10u + 20u + 2u);
        for (const auto& [name, at] : drawn) {
            const HotspotRow* row = findHotspotRow(name);
            ASSERT_NE(row, nullptr) << name;
            const CGRect r = landscape ? row->landscape : row->portrait;
            EXPECT_TRUE(r.contains(at)) << name << " drawn at " << at.x << ", " << at.y;
        }
    }
}

// The sweep is 260 degrees, from -220 to 40, so value v stands at -220 + 260 v. A unipolar arc
// runs from -220 to that angle. A bipolar one spans the stretch between it and -90, smaller angle
// first: 0.25 gives -155 to -90, 0.75 gives -90 to -25. At 0.5 the bipolar stretch is nil and
// nothing is drawn, while a unipolar knob at 0 still records an arc of zero length.
TEST(Drawing, KnobValueToGeometry) {
    const ArcCase cases[] = {
        {0.0, false, std::pair{-220.0, -220.0}}, {0.25, false, std::pair{-220.0, -155.0}},
        {0.5, false, std::pair{-220.0, -90.0}},  {0.75, false, std::pair{-220.0, -25.0}},
        {1.0, false, std::pair{-220.0, 40.0}},   {0.0, true, std::pair{-220.0, -90.0}},
        {0.25, true, std::pair{-155.0, -90.0}},  {0.5, true, std::nullopt},
        {0.75, true, std::pair{-90.0, -25.0}},   {1.0, true, std::pair{-90.0, 40.0}},
    };
    for (const auto& c : cases) {
        B m;
        RecordingContext ctx;
        {
            // The draw functions take no context and use the current one; the block ends the scope
            // before the recording is read.
            cg::GraphicsContextScope scope(ctx);
            if (c.bipolar) m.drawSymbolKnobBiDi(CGRect(0, 0, 100, 100), R::stretch, c.v, false, "k");
            else m.drawSymbolKnobUni(CGRect(0, 0, 100, 100), R::stretch, c.v, false, "k");
        }
        std::vector<const CGPathElement*> solid;
        // A named copy, because the pointers collected in solid point into these operations and
        // are used after the loop.
        std::vector<RecordedOp> strokes = ctx.ops("stroke");
        for (const auto& op : strokes) {
            if (!op.strokeStyle.dash.lengths.empty()) continue;
            if (const CGPathElement* e = arcOf(op, 41)) solid.push_back(e);
        }
        if (c.arc) {
            ASSERT_EQ(solid.size(), 1u) << c.v << (c.bipolar ? " bipolar" : " unipolar");
            EXPECT_NEAR(deg(solid[0]->startAngle), c.arc->first, 1e-9) << c.v;
            EXPECT_NEAR(deg(solid[0]->endAngle), c.arc->second, 1e-9) << c.v;
            EXPECT_TRUE(solid[0]->clockwise);
        } else {
            EXPECT_TRUE(solid.empty()) << c.v;
        }
        // The cap turns about (50, 51): the pointer's tip, 46 units up at rest, points along
        // -220 + 260 v degrees.
        bool sawTip = false;
        for (const auto& op : ctx.ops("fill")) {
            // The pointer is recognised by its four path elements and its first point at y = -46.
            if (op.path.elements().size() != 4 || op.path.elements()[0].point.y != -46) continue;
            sawTip = true;
            // The tip is fixed in the cap's own space, so its device position shows the rotation.
            // At v = 0.5 the direction is -90 degrees and the tip stands at (50, 5), straight
            // above the pivot.
            const CGPoint tip = op.device({0, -46});
            const double dir = -220 + 260 * c.v;
            EXPECT_NEAR(tip.x, 50 + 46 * std::cos(dir * M_PI / 180), 1e-9) << c.v;
            EXPECT_NEAR(tip.y, 51 + 46 * std::sin(dir * M_PI / 180), 1e-9) << c.v;
        }
        EXPECT_TRUE(sawTip) << c.v;
        // Only the ring's colour tells an active knob.
        for (const auto& op : strokes) {
            if (op.path.shape() == cg::UIBezierPath::Shape::oval && op.path.shapeRect() == CGRect(-30, -30, 60, 60)) {
                EXPECT_EQ(op.color, m.colorBlack);
            }
        }
    }
}

TEST(Drawing, OnlyTheSelectedModelIsLit) {
    struct Case {
        std::int64_t selected;
        std::optional<CGPoint> lit;
    };
    // Codes 10, 20, 30 and 40 are the models, left to right in columns 172 apart. In a two-digit
    // fusion code the first digit picks the row and the second the column: 23 is the second fusion
    // row, third column, at (444, 313). Digits beyond 4, a code below 10 and a negative one light
    // nothing.
    const Case cases[] = {
        {10, CGPoint{100, 122}}, {20, CGPoint{272, 122}}, {30, CGPoint{444, 122}}, {40, CGPoint{616, 122}},
        {11, CGPoint{100, 256}}, {23, CGPoint{444, 313}}, {44, CGPoint{616, 428}}, {1, std::nullopt},
        {15, std::nullopt},      {45, std::nullopt},      {50, std::nullopt},      {0, std::nullopt},
        {-23, std::nullopt},
    };
    for (const auto& c : cases) {
        B m;
        m.selectedModel = c.selected;
        RecordingContext ctx;
        {
            cg::GraphicsContextScope scope(ctx);
            m.drawSymbolModels(CGRect(0, 0, 882, 593), R::stretch);
        }
        int buttons = 0;
        std::vector<CGPoint> lit;
        for (const auto& op : ctx.ops("stroke")) {
            // The size of 166 x 42 separates the button frames from other rounded rectangles.
            // Their origins are in the symbol's own units, so no device conversion is needed.
            if (op.path.shape() != cg::UIBezierPath::Shape::roundedRect || op.path.shapeRect().size != CGSize{166, 42})
                continue;
            ++buttons;
            if (op.color == m.colorWhite) lit.push_back(op.path.shapeRect().origin);
            else EXPECT_EQ(op.color, m.colorWhite.withAlphaComponent(0.3));
        }
        EXPECT_EQ(buttons, 20);
        if (c.lit) {
            // Comparing the whole list also fails when a second button is lit.
            EXPECT_EQ(lit, std::vector<CGPoint>{*c.lit}) << c.selected;
        } else {
            EXPECT_TRUE(lit.empty()) << c.selected;
        }
        // Labels are the same whatever is lit.
        std::vector<std::string> labels;
        for (const auto& op : ctx.ops("text"))
            if (op.textAttributes.font.pointSize() == 17) labels.push_back(op.text);
        ASSERT_EQ(labels.size(), 20u);
        EXPECT_EQ(labels[0], "MODEL 1");
        EXPECT_EQ(labels[3], "MODEL 4");
        EXPECT_EQ(labels[4], "FUSION 1/1");
        // Models take indices 0 to 3, then fusions follow row by row, so 2/3 is at 4 + 4 * 1 + 2 =
        // 10.
        EXPECT_EQ(labels[10], "FUSION 2/3");
        EXPECT_EQ(labels[19], "FUSION 4/4");
    }
}

TEST(Drawing, PlayerGlyphsAndProgress) {
    struct Case {
        bool playing;
        double progress;
    };
    for (const Case c : {Case{false, 1.0}, Case{true, 0.25}, Case{false, 0.0}}) {
        B m;
        m.isPlaying = c.playing;
        m.progress = c.progress;
        RecordingContext ctx;
        {
            cg::GraphicsContextScope scope(ctx);
            m.drawSymbolPlay(CGRect(0, 0, 1, 1), R::aspectFill, false, !c.playing, 0.5);
        }
        bool square = false, triangle = false;
        for (const auto& op : ctx.ops("fill")) {
            if (op.path.shape() == cg::UIBezierPath::Shape::roundedRect && op.path.shapeRect() == CGRect(42, 43, 16, 16))
                square = true;
            if (op.path.elements().size() == 4 && op.path.elements()[0].point.y == -8.5) triangle = true;
        }
        // Exactly one glyph may show: the square while playing, the triangle otherwise.
        EXPECT_EQ(square, c.playing);
        EXPECT_EQ(triangle, !c.playing);
        bool ring = false;
        for (const auto& op : ctx.ops("stroke"))
            if (const CGPathElement* e = arcOf(op, 30)) {
                ring = true;
                // The sweep is the progress times a full turn: 0.25 gives a quarter, and 0.0 still
                // records a ring of zero sweep, which the check after the loop relies on.
                EXPECT_NEAR(e->endAngle - e->startAngle, c.progress * 2 * M_PI, 1e-12);
                EXPECT_NEAR(op.device({30, 0}).x, 50, 1e-9);  // the ring starts at the top
                EXPECT_NEAR(op.device({30, 0}).y, 20, 1e-9);
            }
        EXPECT_TRUE(ring);
        EXPECT_EQ(ctx.count("text"), 0u) << "no caption while the ring is not touched";
    }
}

TEST(Drawing, APassWithEveryPanelHidden) {
    // The model keeps its construction flags, so the knob and model panels are both hidden.
    Panel p;
    const RecordingContext& ctx = p.draw();
    EXPECT_EQ(ctx.count("beginLayer"), 0u) << "no knob panel, no shadowed layer";
    EXPECT_EQ(ctx.count("gradient"), 0u);
    std::vector<std::string> texts;
    for (const auto& op : ctx.ops("text")) texts.push_back(op.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Virtual \nPianist", "PRESETS", "MODELS"}));
    // Zero depth means that each saved graphics state was restored by the end of the pass.
    EXPECT_EQ(ctx.gstateDepth(), 0u);
    // The hotspots are laid out also when nothing optional is drawn.
    EXPECT_FALSE(p.model().hotspotKeysPath.isEmpty);
}

TEST(Drawing, KnobPanelCastsOneShadowScaledToTheView) {
    // Half the landscape design size, so the scale is 0.5.
    Panel p(512, 384);
    p.model().isPanelVisible = true;
    const RecordingContext& ctx = p.draw();
    const auto layers = ctx.ops("endLayer");
    // Operations are listed as layers end, so the inner layer comes before the one that encloses
    // it.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_DOUBLE_EQ(layers[0].alpha, 0.8);  // the body, inner
    EXPECT_FALSE(layers[0].shadow);
    ASSERT_TRUE(layers[1].shadow);           // everything on the panel, outer
    // Core Graphics does not apply the current transform to shadows, so offset and blur must
    // already be given for the view's size; these are the values at half scale.
    EXPECT_EQ(layers[1].shadow->offset, (CGSize{0, 8}));
    EXPECT_DOUBLE_EQ(layers[1].shadow->blur, 10);
    EXPECT_EQ(layers[1].shadow->color, UIColor(0, 0, 0, 0.82));
    const auto gradients = ctx.ops("gradient");
    ASSERT_EQ(gradients.size(), 1u);
    EXPECT_EQ(gradients[0].gradient.locations, (std::vector<CGFloat>{0.33, 0.49, 0.51, 0.61, 1.0}));
    // The middle stop equals the model's gradientColor at construction.
    EXPECT_EQ(gradients[0].gradient.colors[2], UIColor(0.179, 0.179, 0.179, 1.0));
}

TEST(Drawing, HiddenAndSquareViews) {
    Panel hidden;
    hidden.view->setHidden(true);
    EXPECT_TRUE(hidden.draw().ops().empty());

    Panel square(800, 800);
    square.draw();
    // Either orientation would give this scale, as the longer design side is 1024 in both. The
    // keys' rectangle on the next line, 1024 wide, is what shows that a square view gets the
    // landscape layout. It stays in design units and is not scaled down with the view.
    EXPECT_DOUBLE_EQ(square.model().viewScale.width, 800.0 / 1024);
    EXPECT_EQ(square.model().hotspotKeysPath.rect, CGRect(0, 434, 1024, 280));
}

}  // namespace
}  // namespace zq
