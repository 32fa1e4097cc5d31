// Frames drawn a part at a time: the pixels after every frame are those of drawing the whole tree in
// one pass, the views beneath an overlay are not drawn again for the overlay's frames, and every
// changed pixel lies in the damage the frame reports.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/uikit/FrameCompositor.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIWindow.h"

using namespace ui;

namespace {

// Still content with a gradient, a shadow and text: what the panel beneath the notes is made of.
class Backdrop : public UIView {
public:
    using UIView::UIView;
    void draw(const CGRect& rect) override {
        auto* c = UIGraphicsGetCurrentContext();
        c->saveGState();
        c->clip(rect);
        c->drawLinearGradient(cg::CGGradient({UIColor(0.2, 0.1, 0.3, 1), UIColor(0.7, 0.6, 0.2, 1)}), {0, 0},
                              {rect.size.width, rect.size.height});
        c->restoreGState();
        c->setShadow({3, 4}, 6, UIColor(0, 0, 0, 0.6));
        c->setFillColor(UIColor(0.1, 0.5, 0.8, shade));
        c->fill(CGRect{40, 30, 90, 60});
        c->clearShadow();
        TextAttributes text;
        text.foregroundColor = UIColor(1, 1, 1, 1);
        c->drawText("Backdrop", CGRect{150, 40, 120, 30}, text);
    }
    double shade = 1;
};

// Outlines that grow and fade, as the note animations draw them: square outlines with rounded
// corners under a scale, at an alpha, some reaching past the view's edges.
class Squares : public UIView {
public:
    using UIView::UIView;
    struct Square {
        double x, y, k, alpha;
    };
    std::vector<Square> squares;
    void draw(const CGRect&) override {
        auto* c = UIGraphicsGetCurrentContext();
        for (const auto& s : squares) {
            c->saveGState();
            c->translateBy(s.x, s.y);
            c->scaleBy(s.k, s.k);
            c->setAlpha(s.alpha);
            c->setStrokeColor(UIColor(0.64, 0.27, 1, 0.75));
            auto path = UIBezierPath::roundedRect(CGRect{-4, -4, 8, 8}, 2);
            path.lineWidth = 0.5;
            c->strokePath(path, path.strokeStyle());
            c->restoreGState();
        }
    }
    void step(int frame) {
        squares.clear();
        for (int i = 0; i < 6; ++i) {
            const double age = std::fmod(frame * 0.07 + i * 0.17, 1.0);
            squares.push_back({30.0 + i * 57, 20.0 + (i * 37) % 200, 1 + 12 * age, 1 - age});
        }
        setNeedsDisplay();
    }
};

std::vector<std::uint32_t> pixelsOf(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::vector<std::uint32_t> out(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[std::size_t(y) * w], cairo_image_surface_get_data(s) + y * stride, std::size_t(w) * 4);
    return out;
}

struct Scene {
    std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>(CGRect{0, 0, 320, 240});
    std::shared_ptr<UIView> panel = std::make_shared<UIView>(CGRect{10, 10, 300, 220});
    std::shared_ptr<Backdrop> backdrop = std::make_shared<Backdrop>(CGRect{0, 0, 300, 220});
    std::shared_ptr<Squares> squares = std::make_shared<Squares>(CGRect{0, 0, 300, 220});
    Scene() {
        window->setBackgroundColor(UIColor(0.05, 0.05, 0.06, 1));
        panel->clipsToBounds = true;
        squares->isOverlay = true;
        panel->addSubview(backdrop);
        panel->addSubview(squares);
        window->addSubview(panel);
    }
};

// The target's pixels are those of drawing the whole tree in one pass, and every pixel that changed
// since `before` lies in the frame's damage; `before` becomes the pixels now.
void checkFrame(Scene& scene, cairo_surface_t* target, double scale, const std::vector<PixelRect>& damage,
                std::vector<std::uint32_t>& before, int frame) {
    const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    const std::vector<std::uint32_t> now = pixelsOf(target);
    auto whole = renderToContext(*scene.window, scale);
    const std::vector<std::uint32_t> expected = pixelsOf(whole->surface());
    ASSERT_EQ(now.size(), expected.size());
    std::size_t differing = 0, outside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            differing += now[i] != expected[i];
            if (now[i] == before[i]) continue;
            bool inside = false;
            for (const auto& r : damage) inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            outside += !inside;
        }
    EXPECT_EQ(differing, 0u) << "frame " << frame << " at scale " << scale;
    EXPECT_EQ(outside, 0u) << "frame " << frame << ": changed pixels outside the damage";
    before = now;
}

// Runs frames of moving squares (and now and then a change beneath them) and checks each.
void runFrames(Scene& scene, double scale, bool expectKept) {
    const int w = int(std::ceil(320 * scale)), h = int(std::ceil(240 * scale));
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    FrameCompositor compositor;
    compositor.setTarget(target, scale);
    scene.window->setScreenScale(scale);
    compositor.drawFrame(*scene.window);
    std::vector<std::uint32_t> before = pixelsOf(target);
    for (int frame = 1; frame <= 24; ++frame) {
        scene.squares->step(frame);
        if (frame % 8 == 0) {
            scene.backdrop->shade = frame % 16 == 0 ? 1 : 0.5;
            scene.backdrop->setNeedsDisplay();
        }
        const auto backdropDraws = scene.backdrop->drawCount();
        const auto damage = compositor.drawFrame(*scene.window);
        EXPECT_EQ(compositor.lastFrameKeptBeneath(), expectKept);
        // The first frame the squares draw in draws the kept pixels (none are kept while nothing is over them).
        if (expectKept && frame > 1 && frame % 8 != 0) {
            EXPECT_EQ(scene.backdrop->drawCount(), backdropDraws) << "frame " << frame;
        }

        checkFrame(scene, target, scale, damage, before, frame);
    }
    cairo_surface_destroy(target);
}

TEST(FrameCompositor, OverlayFramesGiveTheWholeTreesPixelsWithoutRedrawingBeneath) {
    for (const double scale : {1.0, 2.0, 1.5}) {
        Scene scene;
        runFrames(scene, scale, true);
    }
}

TEST(FrameCompositor, ViewsAfterTheOverlayAndOverlaysInAGroupStillGiveTheWholeTreesPixels) {
    {
        // A view over the squares: redrawn with them where the damage reaches it.
        Scene scene;
        auto badge = std::make_shared<Backdrop>(CGRect{100, 80, 90, 70});
        badge->setAlpha(0.8);
        scene.panel->addSubview(badge);
        runFrames(scene, 1, true);
    }
    {
        // A group with alpha takes in the squares and the backdrop together: drawn whole.
        Scene scene;
        scene.panel->setAlpha(0.7);
        runFrames(scene, 1, false);
    }
}

TEST(FrameCompositor, AtRestNoPixelsAreKeptBeneathAndFramesStillGiveTheWholeTreesPixels) {
    // Squares, then none (changes beneath drawn at rest), then squares again.
    Scene scene;
    auto badge = std::make_shared<Backdrop>(CGRect{100, 80, 90, 70});
    scene.panel->addSubview(badge);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 240);
    FrameCompositor compositor;
    compositor.setTarget(target, 1);
    std::vector<std::uint32_t> before = pixelsOf(target);
    for (int frame = 0; frame < 14; ++frame) {
        const bool resting = frame >= 4 && frame < 9;
        if (resting) {
            scene.squares->squares.clear();
            scene.squares->setNeedsDisplay();
        } else {
            scene.squares->step(frame);
        }
        if (frame == 6 || frame == 10) {
            scene.backdrop->shade = frame == 6 ? 0.4 : 0.9;
            scene.backdrop->setNeedsDisplay();
        }
        const auto damage = compositor.drawFrame(*scene.window);
        EXPECT_EQ(compositor.holdsBeneath(), !resting) << "frame " << frame;
        checkFrame(scene, target, 1, damage, before, frame);
    }
    cairo_surface_destroy(target);
}

TEST(FrameCompositor, AFrameWithNothingAskedDrawsNothingAndReportsNoDamage) {
    Scene scene;
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 240);
    FrameCompositor compositor;
    compositor.setTarget(target, 1);
    const auto first = compositor.drawFrame(*scene.window);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.front(), (PixelRect{0, 0, 320, 240}));
    EXPECT_TRUE(compositor.drawFrame(*scene.window).empty());
    // An overlay's frame reports only where its outlines are: far less than the window.
    scene.squares->step(3);
    compositor.drawFrame(*scene.window);
    scene.squares->step(4);
    double area = 0;
    for (const auto& r : compositor.drawFrame(*scene.window)) area += double(r.width) * r.height;
    EXPECT_GT(area, 0);
    EXPECT_LT(area, 0.5 * 320 * 240);
    cairo_surface_destroy(target);
}

}  // namespace
