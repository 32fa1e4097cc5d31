// The note overlay at 1024 x 768 with 16 or 128 notes in flight, their ages spread over the 31
// frames a note lives: one frame is a step of every note plus a full draw into a cleared cairo
// surface, as the 60 Hz tick and the following display pass do. "mixed" plays velocities 1-127,
// "loud" plays every note at 127 (the largest squares).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "extension/panel/NoteAnimationsView.h"
#include "platform/coregraphics/CairoContext.h"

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

}  // namespace

BENCHMARK_MAIN();
