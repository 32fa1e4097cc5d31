// The panel drawn to pixels: chosen points of the rendered face, and the pictures of both
// orientations at 1x and 2x with each panel open.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "extension/panel/ZOVQuintaraView.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/uikit/Render.h"
#include "tests/extension/panel/PanelFixtures.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using B = ZOVQuintaraViewBase;
using test::Panel;

double lum(const cg::Pixel& p) { return (p.r + p.g + p.b) / 3; }
bool purple(const cg::Pixel& p) { return p.b > p.g + 0.2 && p.r > p.g + 0.1; }
bool white(const cg::Pixel& p) { return p.r > 0.85 && p.g > 0.85 && p.b > 0.85; }

// A bundle whose picture is flat mid grey, so every probe compares against a known background.
class FlatPicture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("zq-panel-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "Resources");
        cg::CairoContext ctx(CGSize{2048, 2048}, 1);
        {
            cg::GraphicsContextScope scope(ctx);
            UIColor(0.5, 0.5, 0.5, 1).setFill();
            cg::UIBezierPath::rect(CGRect(0, 0, 2048, 2048)).fill();
        }
        ASSERT_TRUE(ctx.writePNG((dir_ / "Resources" / "ZOV Quintara.png").string()));
        cg::UIImage::clearNamedCache();
        ZOVQuintaraViewBase::setResourceBundle(fnd::Bundle::atPath(dir_.string()));
    }
    static void TearDownTestSuite() {
        test::useStagedPicture();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Renders the panel and reads pixels at design points.
    struct Picture {
        std::unique_ptr<cg::CairoContext> ctx;
        CGFloat scale;
        CGPoint offset;
        CGSize viewScale;
        cg::Pixel at(CGPoint d) const {
            const double x = (offset.x + d.x * viewScale.width) * scale;
            const double y = (offset.y + d.y * viewScale.height) * scale;
            return ctx->pixel(int(std::floor(x)), int(std::floor(y)));
        }
    };
    static Picture render(Panel& p, CGFloat scale = 1) {
        Picture pic;
        pic.ctx = ui::renderToContext(*p.view, scale);
        pic.scale = scale;
        pic.offset = p.model().viewOffset;
        pic.viewScale = p.model().viewScale;
        return pic;
    }
    static Picture render(const std::function<void(B&)>& setup, CGFloat width = 1024, CGFloat height = 768,
                          CGFloat scale = 1) {
        Panel p(width, height);
        setup(p.model());
        return render(p, scale);
    }

    static inline fs::path dir_;
};

TEST_F(FlatPicture, KnobPanelBodyBorderAndShadow) {
    for (CGFloat scale : {1.0, 2.0}) {
        const auto open = render([](B& m) { m.isPanelVisible = true; }, 1024, 768, scale);
        const auto closed = render([](B&) {}, 1024, 768, scale);
        EXPECT_NEAR(lum(closed.at({186, 370})), 0.5, 0.02);
        EXPECT_TRUE(purple(open.at({509, 346}))) << "the body's outline";
        // Before the gradient's first stop the body is black (at the layer's 0.8), not see-through.
        EXPECT_LT(lum(open.at({186, 370})), 0.15) << scale;
        EXPECT_LT(lum(open.at({100, 470})), 0.15) << scale;
        // Its middle band is lighter than its dark ends.
        EXPECT_GT(lum(open.at({520, 520})), lum(open.at({186, 370})) + 0.02) << scale;
        // The shadow falls below the body, at any pixel density.
        EXPECT_LT(lum(open.at({509, 690})), lum(closed.at({509, 690})) - 0.05) << scale;
        EXPECT_NEAR(lum(open.at({509, 740})), lum(closed.at({509, 740})), 0.01) << scale;
    }
    const auto portrait = render([](B& m) { m.isPanelVisible = true; }, 768, 1024);
    EXPECT_TRUE(purple(portrait.at({383, 382})));
}

TEST_F(FlatPicture, KnobCapsPointWhereTheirValuesPutThem) {
    // Volume pivots at (615, 581); 44 units out along -220 + 260 v degrees lies inside the pointer's tip.
    for (double v : {0.2, 0.8}) {
        const auto pic = render([v](B& m) {
            m.isPanelVisible = true;
            m.valueVolume = v;
        });
        const CGPoint at02{572.0, 571.9}, at08{658.0, 571.9};
        EXPECT_EQ(white(pic.at(v == 0.8 ? at08 : at02)), true) << v;
        EXPECT_EQ(white(pic.at(v == 0.8 ? at02 : at08)), false) << v;
    }
    // A touched knob is drawn twice as large with a purple ring of radius 60; at rest the ring is black at 30.
    const auto active = render([](B& m) {
        m.isPanelVisible = true;
        m.isVolumeActive = true;
    });
    const auto rest = render([](B& m) { m.isPanelVisible = true; });
    EXPECT_TRUE(purple(active.at({555, 582})));
    EXPECT_FALSE(purple(rest.at({555, 582})));
    EXPECT_LT(lum(rest.at({585, 581})), 0.1);
}

TEST_F(FlatPicture, PlayerGlyphAndProgressRing) {
    const auto stopped = render([](B&) {});
    const auto playing = render([](B& m) { m.isPlaying = true; });
    EXPECT_FALSE(purple(stopped.at({134, 175})));
    EXPECT_TRUE(purple(playing.at({134, 175})));
    EXPECT_TRUE(purple(stopped.at({150, 175})));
    EXPECT_TRUE(purple(playing.at({150, 175})));

    const auto full = render([](B& m) { m.progress = 1; });
    const auto quarter = render([](B& m) { m.progress = 0.25; });
    const auto none = render([](B& m) { m.progress = 0; });
    EXPECT_GT(lum(full.at({88, 173})), lum(quarter.at({88, 173})) + 0.1);
    EXPECT_GT(lum(quarter.at({190, 131})), lum(none.at({190, 131})) + 0.1);
}

TEST_F(FlatPicture, PresetsButtonLightsWhilePressed) {
    const auto rest = render([](B&) {});
    const auto pressed = render([](B& m) { m.isButtonPresetsActive = true; });
    EXPECT_GT(lum(pressed.at({600, 262})), lum(rest.at({600, 262})) + 0.08);
}

TEST_F(FlatPicture, VelocityPanel) {
    const auto pic = render([](B& m) {
        m.isVelocityVisible = true;
        m.isHandleSelected[100] = true;
    });
    EXPECT_TRUE(purple(pic.at({513, 392})));
    EXPECT_TRUE(white(pic.at({515.5, 499.7}))) << "handle 64 of the squar curve";
    // Handle 100 is selected: drawn purple at twice the size.
    const double x100 = 202 + 55 + (8 * 100 + 6) * 512.0 / 1026;
    const double y100 = 383 + 80 + (2 + 256 * (1 - std::sqrt(100 / 127.0))) * 128.0 / 266;
    EXPECT_TRUE(purple(pic.at({x100, y100})));
    EXPECT_LT(lum(pic.at({x100, y100 + 6})), 0.1) << "below the dot the panel is black";

    const auto linear = render([](B& m) {
        m.isVelocityVisible = true;
        m.initVelocities("linear");
    });
    EXPECT_TRUE(white(linear.at({515.5, 525.07})));
    EXPECT_FALSE(white(linear.at({515.5, 499.7})));
}

TEST_F(FlatPicture, ModelsPanelLightsTheSelectedModel) {
    const auto pic = render([](B& m) {
        m.isModelsVisible = true;
        m.selectedModel = 23;
    });
    EXPECT_GT(lum(pic.at({596, 400})), lum(pic.at({424, 400})) + 0.2);
    // Its gradient is black at both ends with a grey band across the middle.
    EXPECT_LT(lum(pic.at({89, 107})), 0.03);
    EXPECT_LT(lum(pic.at({929, 657})), 0.03);
    EXPECT_GT(lum(pic.at({510, 392})), 0.12);
}

TEST_F(FlatPicture, TouchesThenPixelsAtHalfScale) {
    Panel p(512, 384);
    render(p);
    p.tap({768 * 0.5, 268 * 0.5});  // MODELS
    ASSERT_TRUE(p.model().isModelsVisible);
    render(p);
    p.tap({596 * 0.5, 421 * 0.5});  // FUSION 2/3
    EXPECT_EQ(p.model().selectedModel, 23);
    const auto pic = render(p);
    EXPECT_GT(lum(pic.at({596, 400})), lum(pic.at({424, 400})) + 0.2);
}

TEST_F(FlatPicture, HiddenViewLeavesTheImageEmpty) {
    Panel p;
    p.view->setHidden(true);
    const auto pic = render(p);
    for (CGPoint d : {CGPoint{10, 10}, CGPoint{512, 384}, CGPoint{1000, 700}}) EXPECT_EQ(pic.at(d).a, 0.0);
}

// Share of the points of a 4-pixel grid where the 2x picture, averaged over the 2 x 2 pixels of a point,
// shows what the 1x picture shows there: the same face at twice the pixels, nothing moved, grown or lost.
double sameAtTwiceTheScale(const cg::UIImage& one, const cg::UIImage& two) {
    int same = 0, points = 0;
    for (int y = 1; y + 1 < one.pixelHeight(); y += 4)
        for (int x = 1; x + 1 < one.pixelWidth(); x += 4, ++points) {
            const cg::Pixel a = cg::CairoContext::pixelOf(one.surface(), x, y);
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const cg::Pixel q = cg::CairoContext::pixelOf(two.surface(), 2 * x + dx, 2 * y + dy);
                    r += q.r / 4;
                    g += q.g / 4;
                    b += q.b / 4;
                }
            same += std::abs(a.r - r) < 0.1 && std::abs(a.g - g) < 0.1 && std::abs(a.b - b) < 0.1;
        }
    return double(same) / points;
}

// The pictures of the README: the staged panel picture behind each panel, both orientations, 1x and 2x.
TEST(PanelPictures, RenderBothOrientationsWithEachPanel) {
    const fs::path resources(ZQ_STAGED_RESOURCES);
    ASSERT_TRUE(fs::exists(resources / "ZOV Quintara.png")) << "the resource generator draws the picture";
    test::useStagedPicture();
    const char* root = std::getenv("ZQ_TEST_BINARY_DIR");
    const fs::path out = fs::path(root ? root : fs::temp_directory_path().string()) / "panel-renders";
    fs::create_directories(out);

    struct State {
        const char* name;
        std::function<void(B&)> setup;
    };
    const State states[] = {
        {"knobs", [](B& m) {
             m.isPanelVisible = true;
             m.valueVolume = 0.8;
             m.valueTone = 0.3;
             m.valueBalance = 0.7;
             m.valueStereo = 0.9;
             m.isPlaying = true;
             m.progress = 0.4;
             m.isBrillanceActive = true;
         }},
        {"velocity", [](B& m) {
             m.isPanelVisible = true;
             m.isVelocityVisible = true;
             m.isHandleSelected[40] = true;
         }},
        {"models", [](B& m) {
             m.isModelsVisible = true;
             m.selectedModel = 23;
         }},
    };
    for (bool landscape : {true, false}) {
        for (const State& s : states) {
            std::shared_ptr<cg::UIImage> atOne;
            for (CGFloat scale : {1.0, 2.0}) {
                Panel p(landscape ? 1024 : 768, landscape ? 768 : 1024);
                s.setup(p.model());
                const std::string file = (out / (std::string("panel-") + (landscape ? "landscape-" : "portrait-") + s.name +
                                                 (scale == 2 ? "@2x" : "") + ".png"))
                                             .string();
                ASSERT_TRUE(ui::renderToPNG(*p.view, file, scale)) << file;
                const auto img = cg::UIImage::contentsOfFile(file);
                ASSERT_TRUE(img) << file;
                EXPECT_EQ(img->pixelWidth(), int(p.view->bounds().width() * scale));
                EXPECT_EQ(img->pixelHeight(), int(p.view->bounds().height() * scale));
                // The picture is behind everything: the top-left corner shows it, not transparency.
                EXPECT_GT(cg::CairoContext::pixelOf(img->surface(), 4, 4).a, 0.99) << file;
                if (scale == 1) atOne = img;
                else EXPECT_GT(sameAtTwiceTheScale(*atOne, *img), 0.97) << file;
            }
        }
    }
}

}  // namespace
}  // namespace zq
