// The instrument panel: one full draw of the face at 1024 x 768 (1x and 2x pixels) with each panel
// open (panel 0 knobs, 1 knobs and velocity curve, 2 models, 3 none), and the hit test of a touch.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "extension/panel/ZOVQuintaraView.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace {

namespace fs = std::filesystem;
using zq::ZOVQuintaraViewBase;

// The staged bundle beside this program (build/<preset>/bench -> build/<preset>/stage/...), so the
// draw includes the panel's picture as in the plug-in.
void useStagedPicture() {
    static const bool done = [] {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        const fs::path bundle = exe.parent_path().parent_path() / "stage" / "lib" / "zov-quintara" / "ZOV_Quintara_Extension";
        if (fs::exists(bundle / "Resources" / "ZOV Quintara.png"))
            ZOVQuintaraViewBase::setResourceBundle(fnd::Bundle::atPath(bundle.string()));
        return true;
    }();
    (void)done;
}

enum State { knobs = 0, velocity = 1, models = 2, closed = 3 };

void BM_PanelDraw(benchmark::State& state) {
    useStagedPicture();
    const double scale = double(state.range(0));
    const auto view = std::make_shared<zq::ZOVQuintaraView>(cg::CGRect(0, 0, 1024, 768));
    ZOVQuintaraViewBase& m = *view->baseClass;
    switch (state.range(1)) {
    case knobs: m.isPanelVisible = true; break;
    case velocity: m.isPanelVisible = m.isVelocityVisible = true; break;
    case models: m.isModelsVisible = true; m.selectedModel = 23; break;
    default: break;
    }
    cg::CairoContext ctx(cg::CGSize{1024, 768}, scale);
    cg::GraphicsContextScope scope(ctx);
    // The first draw loads the fonts and the picture and lays out the texts; the panel's redraws after it
    // are what a user waits for.
    view->draw(view->bounds());
    for (auto _ : state) {
        view->draw(view->bounds());
        cairo_surface_flush(ctx.surface());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PanelDraw)
    ->ArgNames({"scale", "panel"})
    ->ArgsProduct({{1, 2}, {knobs, velocity, models, closed}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

void BM_HitTest(benchmark::State& state) {
    const auto view = std::make_shared<zq::ZOVQuintaraView>(cg::CGRect(0, 0, 1024, 768));
    ZOVQuintaraViewBase& m = *view->baseClass;
    m.drawSymbolHotspotsH(zq::kDesignLandscape, zq::ZOVQuintaraViewBaseResizingBehavior0::stretch);
    m.isModelsVisible = state.range(0) == 1;
    m.isPanelVisible = state.range(0) == 0;
    // The worst case of each group: a point that misses, so every rectangle is tested. Each hit test
    // posts its log line; the lines are printed (into a sink that drops them) as the main queue runs.
    const cg::CGPoint miss{1020, 5};
    const auto previous = fnd::Log::setSink([](std::string_view) {});
    std::size_t n = 0;
    for (auto _ : state) {
        view->findHotspot(miss);
        benchmark::DoNotOptimize(view->currentHotspot().data());
        if (++n % 256 == 0) fnd::MainQueue::drain();
    }
    fnd::MainQueue::drain();
    fnd::Log::setSink(previous);
}
BENCHMARK(BM_HitTest)->ArgName("models")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
