// Drawing a 1024 x 768 screen of about 40 standard controls and their text (with an alert over it),
// at 1x and 2x. Text layouts are cached: a redraw lays nothing out again (the "layouts" counter).

#include <benchmark/benchmark.h>

#include "platform/coregraphics/CairoContext.h"
#include "tools/ui_sample/SampleScreen.h"

namespace {

void drawScreen(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0));
    zq::uisample::SampleScreen screen;
    cg::CairoContext ctx({1024, 768}, scale);
    screen.window->drawHierarchy(ctx);  // warm-up: layouts and images made once
    const std::size_t layouts = cg::TextLayoutCache::layoutsCreated();
    for (auto _ : state) {
        ctx.clear({0, 0, 1024, 768});
        screen.window->drawHierarchy(ctx);
        benchmark::DoNotOptimize(ctx.surface());
    }
    state.counters["controls"] = static_cast<double>(screen.controls);
    state.counters["layouts"] = static_cast<double>(cg::TextLayoutCache::layoutsCreated() - layouts);
}

// 128 rounded-rectangle outlines of sides up to 600 points at alpha 0.5 (the note animation's worst
// frame): as shapes (arg 1, the fast path) and as plain paths (arg 0, cairo's stroker).
void strokeOutlines(benchmark::State& state) {
    const bool shapes = state.range(0) != 0;
    cg::CairoContext ctx({1024, 768}, 1);
    std::vector<ui::UIBezierPath> paths;
    for (int i = 0; i < 128; ++i) {
        const double side = 40 + (i * 37) % 560;
        auto p = ui::UIBezierPath::roundedRect({-side / 2, -side / 2, side, side}, side / 4);
        p.lineWidth = side / 16;
        if (!shapes) p.apply(cg::CGAffineTransform::identity());
        paths.push_back(p);
    }
    ctx.setStrokeColor(cg::UIColor(0.643, 0.273, 0.999, 1));
    ctx.setAlpha(0.5);
    for (auto _ : state) {
        ctx.clear({0, 0, 1024, 768});
        for (std::size_t i = 0; i < paths.size(); ++i) {
            ctx.saveGState();
            ctx.translateBy(100 + (i * 53) % 824, 100 + (i * 29) % 568);
            ctx.strokePath(paths[i], paths[i].strokeStyle());
            ctx.restoreGState();
        }
        benchmark::DoNotOptimize(ctx.surface());
    }
}

// A transparency layer with a soft shadow over a large area (the instrument panel's body): blur 20,
// offset 16, about 880 x 330 points of ink, at 1x and 2x.
void shadowedLayer(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0));
    cg::CairoContext ctx({1024, 768}, scale);
    for (auto _ : state) {
        ctx.clear({0, 0, 1024, 768});
        ctx.saveGState();
        ctx.setShadow({0, 16}, 20, cg::UIColor::black().withAlphaComponent(0.82));
        ctx.beginTransparencyLayer();
        ctx.setFillColor(cg::UIColor::black());
        ctx.fillPath(cg::UIBezierPath::roundedRect({68, 346, 882, 334}, 15));
        ctx.endTransparencyLayer();
        ctx.restoreGState();
        benchmark::DoNotOptimize(ctx.surface());
    }
}

}  // namespace

BENCHMARK(shadowedLayer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(strokeOutlines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(drawScreen)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
