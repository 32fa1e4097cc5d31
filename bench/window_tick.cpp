// The window's loop at rest on a private X server (Xvfb): a 60 Hz timer that changes nothing, as the
// view controller's tick does while nothing plays. Every wake of the loop is the timer's; the
// processor time of the loop's thread per wake is what the tick costs when nothing changes.
// Counters: us_per_wake (goal at most 20), wakes_per_s, core_pct (the loop's thread), frames (drawn
// while measuring: none), passes_per_wake (passes of the loop a wake takes: 1).
// Beside it, the floor of any such loop on this machine: a thread that only sleeps in ppoll on two
// descriptors (an eventfd and a socket, as the loop does) 60 times a second (bare_us_per_wake);
// own_us_per_wake is the difference, what the window's loop adds to a bare wake. In a virtual
// machine a wake alone can cost far more than 20 us of the thread's time. sdl_wait_us_per_wake: the
// same wakes through SDL_WaitEventTimeout with the window open (how the loop waited before).

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIWindow.h"
#include "platform/uikit/WindowLoop.h"
#include "support/XvfbServer.h"

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Processor time per wake of a thread that sleeps in ppoll on an eventfd and a socket 60 times a
// second for `seconds`, doing nothing else.
double bareWake(double seconds) {
    int pair[2];
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const int wakes = int(seconds * 60);
    const double c0 = threadSeconds();
    for (int i = 0; i < wakes; ++i) {
        pollfd fds[2] = {{pair[0], POLLIN, 0}, {wake, POLLIN, 0}};
        const timespec timeout{0, 16666667};
        ppoll(fds, 2, &timeout, nullptr);
    }
    const double used = threadSeconds() - c0;
    close(wake);
    close(pair[0]);
    close(pair[1]);
    return used / wakes;
}

void BM_WindowTickAtRest(benchmark::State& state) {
    zq::test::XvfbServer xvfb;
    if (!xvfb.ready()) {
        state.SkipWithError("Xvfb did not start (package xvfb)");
        return;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    fnd::MainQueue::setMainThread();
    auto window = std::make_shared<ui::UIWindow>(cg::CGRect{0, 0, 1024, 768});
    window->setBackgroundColor(cg::UIColor(0.08, 0.08, 0.09, 1));
    window->addSubview(std::make_shared<ui::UIView>(cg::CGRect{100, 100, 300, 200}));
    ui::WindowOptions options;
    options.backend = ui::WindowBackend::sdl;
    options.title = "zq window tick";
    auto host = ui::WindowHost::create(window, options);
    if (!host || host->backend() != ui::WindowBackend::sdl) {
        state.SkipWithError("the window did not open");
        return;
    }
    std::uint64_t ticks = 0;
    auto tick = fnd::Timer::scheduledTimer(1.0 / 60, true, [&](fnd::Timer&) { ++ticks; });
    std::uint64_t passes = 0;
    auto runFor = [&](double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            host->step(0.05);
            ++passes;
        }
    };
    runFor(0.5);  // the first frames, the window mapped
    double cpu = 0, wall = 0, bare = 0, sdlWait = 0;
    std::uint64_t wakes = 0, frames = 0, steps = 0;
    for (auto _ : state) {
        const std::uint64_t t0 = ticks, f0 = host->frameCount(), p0 = passes;
        const double c0 = threadSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        runFor(2.0);
        cpu = threadSeconds() - c0;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        wakes = ticks - t0;
        frames = host->frameCount() - f0;
        steps = passes - p0;
        bare = bareWake(1.0);
        const double s0 = threadSeconds();
        for (int i = 0; i < 60; ++i) {
            SDL_Event event;
            while (SDL_WaitEventTimeout(&event, 17) != 0) {
            }
        }
        sdlWait = (threadSeconds() - s0) / 60;
    }
    tick->invalidate();
    host.reset();
    unsetenv("DISPLAY");
    state.counters["us_per_wake"] = wakes > 0 ? 1e6 * cpu / double(wakes) : 0;
    state.counters["bare_us_per_wake"] = 1e6 * bare;
    state.counters["sdl_wait_us_per_wake"] = 1e6 * sdlWait;
    state.counters["own_us_per_wake"] = wakes > 0 ? 1e6 * (cpu / double(wakes) - bare) : 0;
    state.counters["wakes_per_s"] = double(wakes) / wall;
    state.counters["core_pct"] = 100 * cpu / wall;
    state.counters["frames"] = double(frames);
    state.counters["passes_per_wake"] = wakes > 0 ? double(steps) / double(wakes) : 0;
}
BENCHMARK(BM_WindowTickAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
