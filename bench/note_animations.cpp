// The note overlay at 1024 x 768 with 16 or 128 notes in flight, their ages spread over the 31
// frames a note lives: one frame is a step of every note plus a full draw into a cleared cairo
// surface, as the 60 Hz tick and the following display pass do. "mixed" plays velocities 1-127,
// "loud" plays every note at 127 (the largest squares).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>

#include "extension/panel/NoteAnimationsView.h"
#include "extension/panel/ZOVQuintaraView.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/uikit/FrameCompositor.h"
#include "platform/uikit/UIWindow.h"

namespace {

struct Player {
    std::uint32_t state = 12345;
    bool loud = false;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    void play(zq::NoteAnimationsView& view) {
        const auto channel = static_cast<std::uint8_t>(next() % 16);
        const auto note = static_cast<std::uint8_t>(21 + next() % 88);
        const auto velocity = static_cast<std::uint8_t>(loud ? 127 : 1 + next() % 127);
        view.add(channel, note, velocity);
    }
    void topUp(zq::NoteAnimationsView& view, std::int64_t count) {
        while (view.baseClass->animators->getCount() < count) play(view);
    }
};

void BM_NoteOverlayFrame(benchmark::State& state) {
    zq::NoteAnimationsView view(cg::CGRect(0, 0, 1024, 768));
    cg::CairoContext context(cg::CGSize{1024, 768});
    const std::int64_t notes = state.range(0);
    Player player;
    player.loud = state.range(1) != 0;
    // Spread the ages: the list fills over one lifetime.
    for (int frame = 0; frame < 31; ++frame) {
        player.topUp(view, notes * (frame + 1) / 31);
        view.animate();
    }
    cg::GraphicsContextScope scope(context);
    for (auto _ : state) {
        view.animate();
        player.topUp(view, notes);
        context.clear(view.bounds());
        view.draw(view.bounds());
    }
    state.counters["notes"] = static_cast<double>(view.baseClass->animators->getCount());
    state.SetLabel(player.loud ? "loud" : "mixed");
}
BENCHMARK(BM_NoteOverlayFrame)->Args({16, 0})->Args({128, 0})->Args({128, 1})->Unit(benchmark::kMillisecond);

// A window's frame while notes play over the panel, as the window draws it: the 60 Hz step of every
// note, then the frame into the window's pixels. "kept": through the pixels kept beneath the overlay
// (what the window does); "whole": the overlay's whole frame redrawn with the panel beneath (what it
// did before). Counters: the share of the window's pixels put on screen per frame (damaged_pct) and
// the rectangles they make.
void useStagedPicture() {
    static const bool done = [] {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        const auto bundle = exe.parent_path().parent_path() / "stage" / "lib" / "zov-quintara" / "ZOV_Quintara_Extension";
        if (std::filesystem::exists(bundle / "Resources" / "ZOV Quintara.png"))
            zq::ZOVQuintaraViewBase::setResourceBundle(fnd::Bundle::atPath(bundle.string()));
        return true;
    }();
    (void)done;
}

void BM_NoteOverlayWindowFrame(benchmark::State& state) {
    useStagedPicture();
    const std::int64_t notes = state.range(0);
    const bool kept = state.range(1) != 0;
    auto window = std::make_shared<ui::UIWindow>(cg::CGRect(0, 0, 1024, 768));
    window->setBackgroundColor(cg::UIColor(0.08, 0.08, 0.09, 1));
    auto panel = std::make_shared<zq::ZOVQuintaraView>(cg::CGRect(0, 0, 1024, 768));
    auto overlay = std::make_shared<zq::NoteAnimationsView>(cg::CGRect(0, 0, 1024, 768));
    overlay->isOverlay = kept;
    window->addSubview(panel);
    window->addSubview(overlay);
    cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1024, 768);
    ui::FrameCompositor compositor;
    compositor.setTarget(pixels, 1);
    compositor.drawFrame(*window);
    Player player;
    for (int frame = 0; frame < 31; ++frame) {
        player.topUp(*overlay, notes * (frame + 1) / 31);
        overlay->animate();
        compositor.drawFrame(*window);
    }
    double damaged = 0, rects = 0, frames = 0;
    for (auto _ : state) {
        overlay->animate();
        player.topUp(*overlay, notes);
        const auto damage = compositor.drawFrame(*window);
        for (const auto& r : damage) damaged += double(r.width) * r.height;
        rects += double(damage.size());
        ++frames;
    }
    cairo_surface_destroy(pixels);
    state.counters["damaged_pct"] = frames > 0 ? 100 * damaged / (frames * 1024 * 768) : 0;
    state.counters["rects"] = frames > 0 ? rects / frames : 0;
    state.SetLabel(kept ? "kept" : "whole");
}
BENCHMARK(BM_NoteOverlayWindowFrame)->ArgNames({"notes", "kept"})->Args({16, 1})->Args({64, 1})->Args({128, 1})
    ->Args({64, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
