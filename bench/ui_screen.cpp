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

}  // namespace

BENCHMARK(drawScreen)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
