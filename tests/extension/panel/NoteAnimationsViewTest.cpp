#include "extension/panel/NoteAnimationsView.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "extension/panel/AnimatedNote.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/RecordingContext.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/Render.h"

using namespace zq;
using cg::CGPoint;
using cg::CGRect;
using cg::UIColor;
using Resizing = NoteAnimationsViewBase::ResizingBehavior;

namespace {

// The stroke operations of one draw pass of the view.
std::vector<cg::RecordedOp> strokesOf(NoteAnimationsView& view, std::size_t* allOps = nullptr) {
    cg::RecordingContext context;
    {
        cg::GraphicsContextScope scope(context);
        view.draw(view.bounds());
    }
    if (allOps) *allOps = context.ops().size();
    return context.ops("stroke");
}

// Value of the note curve after `step` frames, as the animator computes it.
double easeOutQuadAt(int step) {
    Animator a;
    a.setup(0, 1, 30, 0.009f, EnumEasing::EASING_easeOutQuad);
    for (int i = 0; i < step; ++i) a.animate();
    return a.getValue();
}

TEST(NoteAnimationsView, SquareIsPlacedByNoteAndVelocity) {
    struct Row {
        double width, height;
        std::uint8_t note, velocity;
        CGPoint centre;  // in view points, after the first frame
        double scale;    // design units to points
    };
    const double fit = 600.0 / 1024;
    const Row rows[] = {
        {1024, 1024, 0, 127, {4, 0}, 1},
        {1024, 1024, 127, 127, {1020, 0}, 1},
        {1024, 1024, 0, 255, {4, 0}, 1},  // clamped to 127: the top edge, not above it
        // Landscape: the design square is halved and centred; the frame height (512) is used as
        // a design length, so velocity 0 lies at 256 points.
        {1024, 512, 0, 0, {258, 256}, 0.5},
        {1024, 512, 64, 127, {514, 0}, 0.5},
        {800, 600, 60, 64, {100 + 484 * fit, (1 - 64 / 127.0) * 600 * fit}, fit},
    };
    const double e = easeOutQuadAt(1);
    for (const Row& r : rows) {
        NoteAnimationsView view(CGRect(0, 0, r.width, r.height));
        view.add(3, r.note, r.velocity);
        view.animate();
        const auto strokes = strokesOf(view);
        ASSERT_EQ(strokes.size(), 1u);
        const auto& op = strokes[0];
        const CGPoint centre = op.device({0, 0});
        EXPECT_NEAR(centre.x, r.centre.x, 1e-9) << int(r.note) << " " << r.width << "x" << r.height;
        EXPECT_NEAR(centre.y, r.centre.y, 1e-9) << int(r.note) << " " << r.width << "x" << r.height;
        const double velocity = std::min<int>(r.velocity, 127) / 127.0;
        EXPECT_NEAR(op.ctm.a, r.scale * (velocity * 100 * e + 1), 1e-9);
        EXPECT_EQ(op.ctm.a, op.ctm.d);
        EXPECT_EQ(op.path.shape(), cg::UIBezierPath::Shape::roundedRect);
        EXPECT_EQ(op.path.shapeRect(), CGRect(-4, -4, 8, 8));
        EXPECT_EQ(op.path.cornerRadius(), 2);
        EXPECT_EQ(op.strokeStyle.lineWidth, 0.5);
        EXPECT_EQ(op.color, UIColor(0.643, 0.273, 0.999, 0.75));
        EXPECT_NEAR(op.state.alpha, 1 - e, 1e-12);
        EXPECT_NEAR(view.baseClass->viewScale.width, r.scale, 1e-12);
        EXPECT_FLOAT_EQ(view.baseClass->getScalingFactor(), float(r.scale));
    }
}

TEST(NoteAnimationsView, NoteGrowsAndFadesOverThirtyFramesAndLeavesOnTheThirtyFirst) {
    NoteAnimationsView view(CGRect(0, 0, 1024, 1024));
    view.add(0, 0, 127);
    const auto note = std::dynamic_pointer_cast<AnimatedNote>(view.baseClass->animators->getItems().at(0));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->velocity, 1.0);
    double previousSide = 0, previousAlpha = 2;
    for (int step = 1; step <= 30; ++step) {
        view.animate();
        const auto strokes = strokesOf(view);
        ASSERT_EQ(strokes.size(), 1u) << step;
        const double side = strokes[0].ctm.a * 8;
        EXPECT_GT(side, previousSide);
        EXPECT_LT(strokes[0].state.alpha, previousAlpha);
        previousSide = side;
        previousAlpha = strokes[0].state.alpha;
        EXPECT_EQ(note->easing, double(note->getValue()));
    }
    EXPECT_DOUBLE_EQ(previousSide, 808);
    EXPECT_EQ(previousAlpha, 0);
    EXPECT_EQ(view.baseClass->animators->getCount(), 1);
    view.animate();
    EXPECT_EQ(view.baseClass->animators->getCount(), 0);
    std::size_t ops = 0;
    EXPECT_TRUE(strokesOf(view, &ops).empty());
    EXPECT_EQ(ops, 0u);
}

TEST(NoteAnimationsView, HiddenEmptyOrResetOverlayDrawsNothing) {
    NoteAnimationsView view(CGRect(0, 0, 1024, 768));
    std::size_t ops = 99;
    strokesOf(view, &ops);
    EXPECT_EQ(ops, 0u);

    view.add(0, 60, 100);
    view.animate();
    view.setHidden(true);
    strokesOf(view, &ops);
    EXPECT_EQ(ops, 0u);
    view.setHidden(false);
    EXPECT_EQ(strokesOf(view).size(), 1u);

    const auto before = view.displayRequestCount();
    view.reset();
    EXPECT_EQ(view.displayRequestCount(), before + 1);
    strokesOf(view, &ops);
    EXPECT_EQ(ops, 0u);

    // Without a current context the drawing does nothing (and does not fail).
    view.add(0, 60, 100);
    view.baseClass->drawMain(view.bounds(), Resizing::aspectFit);
}

TEST(NoteAnimationsViewBase, DrawMainStrokesEachNotesSquareIntoTheCurrentContext) {
    // Into a landscape frame of 1024 x 512 points: the design square is halved and centred (from
    // x = 256); the frame's height, 512, is the design length of velocity 0.
    struct Row {
        std::uint8_t note, velocity;
        double x, y;  // the square's centre in points
    };
    const Row rows[] = {
        {0, 0, 256 + 4 * 0.5, 256},        // velocity 0: 512 design units down, halved
        {127, 127, 256 + 1020 * 0.5, 0},   // full velocity: the top edge
        {60, 64, 256 + 484 * 0.5, (1 - 64 / 127.0) * 512 * 0.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.note) << " / " << int(r.velocity));
        NoteAnimationsViewBase base;
        auto note = std::make_shared<AnimatedNote>();
        note->noteNumber = r.note;
        note->velocity = r.velocity / 127.0;
        note->setup(0, 1, 30, 0.009f, EnumEasing::EASING_easeOutQuad);
        note->animate();
        base.animators->add(note);
        cg::CairoContext context(cg::CGSize{1024, 512});
        {
            cg::GraphicsContextScope scope(context);
            base.drawMain(CGRect(0, 0, 1024, 512), Resizing::aspectFit);
        }
        const double e = easeOutQuadAt(1);
        EXPECT_NEAR(note->easing, e, 1e-6);
        // The outline's half side in points: 4 design units times k, halved.
        const double half = 4 * (note->velocity * 100 * e + 1) * 0.5;
        double edge = 0;
        for (int d = -1; d <= 1; ++d) {
            const int x = int(std::lround(r.x + half)) + d;
            const int y = int(std::lround(std::min(r.y, 511.0)));
            edge = std::max(edge, context.pixel(x, y).a);
        }
        // The colour's own 0.75 times 1 - e, at most; the line is half a design unit wide.
        EXPECT_GT(edge, 0.05);
        EXPECT_LT(edge, 0.75 * (1 - e) + 0.02);
        // Inside the outline nothing is filled.
        if (half > 3) {
            EXPECT_EQ(context.pixel(int(std::lround(r.x)), int(std::lround(std::min(r.y + 1, 511.0)))).a, 0);
        }
        // Far from the note nothing is drawn.
        EXPECT_EQ(context.pixel(int(std::lround(r.x)) < 512 ? 1000 : 20, 500).a, 0);
    }
}

TEST(NoteAnimationsView, EveryCallRequestsARedrawAndNotesAboveTheRangeAreIgnored) {
    NoteAnimationsView view(CGRect(0, 0, 1024, 768));
    auto requests = view.displayRequestCount();
    view.add(0, 128, 100);
    EXPECT_EQ(view.baseClass->animators->getCount(), 0);
    EXPECT_EQ(view.displayRequestCount(), ++requests);
    view.add(15, 127, 1);
    EXPECT_EQ(view.displayRequestCount(), ++requests);
    view.animate();
    EXPECT_EQ(view.displayRequestCount(), ++requests);
    const auto note = std::dynamic_pointer_cast<AnimatedNote>(view.baseClass->animators->getItems().at(0));
    EXPECT_EQ(note->channel, 15);
    EXPECT_EQ(note->noteNumber, 127);
    EXPECT_DOUBLE_EQ(note->velocity, 1 / 127.0);
    // The overlay's tick drives the notes: no timer is started.
    EXPECT_EQ(fnd::RunLoop::main().timerCount(), 0u);
}

TEST(NoteAnimationsView, LaterNotesAreDrawnOverEarlierOnesInTheCurrentColour) {
    NoteAnimationsView view(CGRect(0, 0, 1024, 1024));
    view.add(0, 10, 100);
    view.animate();
    view.add(1, 20, 100);
    view.animate();
    const UIColor green(0, 1, 0, 1);
    const auto requests = view.displayRequestCount();
    view.setColor(green);
    EXPECT_EQ(view.displayRequestCount(), requests);
    const auto strokes = strokesOf(view);
    ASSERT_EQ(strokes.size(), 2u);
    EXPECT_EQ(strokes[0].device({0, 0}).x, 84);
    EXPECT_EQ(strokes[1].device({0, 0}).x, 164);
    EXPECT_LT(strokes[0].state.alpha, strokes[1].state.alpha);  // the older note is further along
    for (const auto& s : strokes) EXPECT_EQ(s.color, green);
}

TEST(NoteAnimationsViewBase, ChannelColorsStepAroundTheColourCircle) {
    NoteAnimationsView view(CGRect(0, 0, 100, 100));
    for (std::size_t i = 0; i < 16; ++i) {
        double h = -1, s = -1, b = -1, a = -1;
        view.baseClass->channelColors[i].getHue(&h, &s, &b, &a);
        EXPECT_NEAR(h, i / 16.0, 1e-9) << i;
        EXPECT_NEAR(s, 0.5, 1e-9);
        EXPECT_NEAR(b, 0.8, 1e-9);
        EXPECT_EQ(a, 0.5);
    }
    EXPECT_EQ(view.baseClass->channelColors[0], UIColor(0.8, 0.4, 0.4, 0.5));

    NoteAnimationsViewBase base;
    EXPECT_EQ(base.channelColors[5], UIColor());
    base.channelColor = UIColor(0, 0.3, 0.6, 0.2);
    base.makeColors();
    double s = 0, b = 0;
    base.channelColors[8].getHue(nullptr, &s, &b, nullptr);
    EXPECT_NEAR(s, 1, 1e-9);
    EXPECT_NEAR(b, 0.6, 1e-9);
}

TEST(NoteAnimationsViewBase, ResizingMapsTheDesignSquareIntoTheTarget) {
    struct Row {
        Resizing behavior;
        CGRect target;
        CGRect want;
        cg::CGSize scale;
    };
    const CGRect design(0, 0, 1024, 1024);
    const Row rows[] = {
        {Resizing::aspectFit, {10, 20, 2048, 512}, {10 + 768, 20, 512, 512}, {0.5, 0.5}},
        {Resizing::aspectFill, {10, 20, 2048, 512}, {10, 20 - 768, 2048, 2048}, {2, 2}},
        {Resizing::stretch, {10, 20, 2048, 512}, {10, 20, 2048, 512}, {2, 0.5}},
        {Resizing::center, {10, 20, 2048, 512}, {10 + 512, 20 - 256, 1024, 1024}, {1, 1}},
        // A target of negative size scales by its magnitude.
        {Resizing::aspectFit, {0, 0, -512, 512}, {-512, 0, 512, 512}, {0.5, 0.5}},
    };
    for (const Row& r : rows) {
        NoteAnimationsViewBase base;
        EXPECT_EQ(NoteAnimationsViewBase::apply(r.behavior, design, r.target, base), r.want)
            << static_cast<int>(r.behavior);
        EXPECT_EQ(base.viewScale, r.scale);
    }
    // Equal or zero targets give the rectangle back and keep the recorded scale.
    NoteAnimationsViewBase base;
    base.viewScale = {3, 3};
    EXPECT_EQ(NoteAnimationsViewBase::apply(Resizing::stretch, design, design, base), design);
    EXPECT_EQ(NoteAnimationsViewBase::apply(Resizing::stretch, design, CGRect::zero(), base), design);
    EXPECT_EQ(base.viewScale, (cg::CGSize{3, 3}));

    EXPECT_EQ(NoteAnimationsViewBase::makeResizingBehavior(2), Resizing::stretch);
    EXPECT_EQ(NoteAnimationsViewBase::makeResizingBehavior(3), Resizing::center);
    EXPECT_EQ(NoteAnimationsViewBase::makeResizingBehavior(4), std::nullopt);
    EXPECT_EQ(NoteAnimationsViewBase::makeResizingBehavior(-1), std::nullopt);
}

// Pixels ---------------------------------------------------------------------------------------

TEST(NoteAnimationsView, DrawnOutlineFadesAcrossFrames) {
    // Note 64 at velocity 64: centred at x = 516; its right edge is probed at frames 1, 10 and 20.
    NoteAnimationsView view(CGRect(0, 0, 1024, 1024));
    view.add(0, 64, 64);
    const double velocity = 64 / 127.0;
    const double y = (1 - velocity) * 1024;
    int frame = 0;
    double previous = 1;
    for (int probe : {1, 10, 20}) {
        while (frame < probe) {
            view.animate();
            ++frame;
        }
        const double e = easeOutQuadAt(frame);
        const double k = velocity * 100 * e + 1;
        auto context = ui::renderToContext(view);
        const auto edge = context->pixel(int(std::lround(516 + 4 * k)), int(y));
        const auto inside = context->pixel(516, int(y));
        EXPECT_EQ(inside.a, 0) << frame;
        EXPECT_NEAR(edge.a, 0.75 * (1 - e), 0.02) << frame;
        EXPECT_GT(edge.b, edge.g) << frame;
        EXPECT_LT(edge.a, previous);
        previous = edge.a;
    }
}

// Sixteen notes in flight, one per channel, at different ages; kept as a picture for review.
TEST(NoteAnimationsView, SixteenNotesInFlightPicture) {
    auto screen = ui::UIView::create(CGRect(0, 0, 1024, 768));
    screen->setBackgroundColor(UIColor(0.08, 0.08, 0.1, 1));
    auto overlay = ui::UIView::create<NoteAnimationsView>(CGRect(0, 0, 1024, 768));
    screen->addSubview(overlay);
    for (int channel = 0; channel < 16; ++channel) {
        const auto note = static_cast<std::uint8_t>(8 + channel * 7);
        const auto velocity = static_cast<std::uint8_t>(20 + (channel * 37) % 108);
        overlay->add(static_cast<std::uint8_t>(channel), note, velocity);
        overlay->animate();
    }
    EXPECT_EQ(overlay->baseClass->animators->getCount(), 16);

    const char* dir = std::getenv("ZQ_TEST_BINARY_DIR");
    const std::filesystem::path path = (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) / "note-animations.png";
    ASSERT_TRUE(ui::renderToPNG(*screen, path.string()));
    auto context = ui::renderToContext(*screen);
    EXPECT_EQ(context->pixelWidth(), 1024);
    EXPECT_EQ(context->pixelHeight(), 768);
    // The newest note (channel 15, one frame old) is a small bright outline: its left edge is
    // purple over the background; the design square sits in the central 768 points.
    const double scale = 768.0 / 1024;
    const auto note = overlay->baseClass->animators->getItems().back();
    const double velocity = (20 + (15 * 37) % 108) / 127.0;
    const double k = velocity * 100 * note->getValue() + 1;
    const double x = 128 + ((8 + 15 * 7) * 8 + 4 - 4 * k) * scale;
    const double y = (1 - velocity) * 768 * scale;
    // The line is about a point wide: take the strongest of the pixels around the edge.
    double purple = 0;
    for (int dx = -1; dx <= 1; ++dx) {
        const auto p = context->pixel(int(std::lround(x)) + dx, int(std::lround(y)));
        purple = std::max(purple, p.b - p.g);
    }
    EXPECT_GT(purple, 0.3);
    const auto background = context->pixel(5, 760);
    EXPECT_NEAR(background.r, 0.08, 0.01);
}

}  // namespace
