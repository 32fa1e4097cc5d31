// The player on the render thread: no allocation in `process`, and transport commands from another
// thread while a thread renders (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/AUMIDISequencer.h"
#include "shared/realtime/PlayerFixtures.h"
#include "support/AllocationCounter.h"
#include "support/Patience.h"

namespace zq {
namespace {

// A dense file: 10 notes a beat over 16 channels, with tempo records.
AUMIDIEventList denseFile(int beats) {
    AUMIDIEventList out;
    for (int b = 0; b < beats; ++b) {
        if (b % 8 == 0) out.push_back(test::tempoEvent(b * 24000, 100));
        for (int n = 0; n < 10; ++n) {
            const auto ch = static_cast<std::uint8_t>(n + b) & 0x0F;
            const auto key = static_cast<std::uint8_t>(36 + (n * 7 + b) % 60);
            out.push_back(test::fileEvent(b * 24000 + n * 2400, {std::uint8_t(0x90 | ch), key, 90}));
            out.push_back(test::fileEvent(b * 24000 + n * 2400 + 1200, {std::uint8_t(0x80 | ch), key, 0}));
        }
    }
    return out;
}

TEST(AUMIDISequencerRealtime, ProcessAllocatesNothingOverAWholeFile) {
    for (bool looping : {false, true}) {
        SCOPED_TRACE(looping);
        AUMIDISequencer p;
        p.loadEvents(denseFile(16));
        p.isLooping = looping;
        p.setTempoFactor(0.8333);
        p.start(0);
        p.process(512, 512);  // warm-up
        p.sendEvent(0, 0xB0, 7, 100);
        p.seekToPosition(0.25);
        std::size_t allocations = 0;
        std::size_t nodes = 0;
        {
            test::AllocationCounter counter;
            for (au::AUEventSampleTime t = 1024; t < 1024 + 512 * 1000; t += 512) {
                for (const au::AURenderEvent* e = p.process(t, 512); e; e = e->MIDI.next) ++nodes;
                p.specialEvents.clear();
            }
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_GT(nodes, 300u);
        fnd::MainQueue::drain();
        fnd::RenderLog::drain();
    }
}

// Commands sent while the ring is full wait beside it; a flush moves them in without a new command,
// and they arrive whole and in order.
TEST(AUMIDISequencerRealtime, CommandsBeyondTheRingArriveAfterAFlush) {
    AUMIDISequencer::Capacities caps;
    caps.commands = 4;
    AUMIDISequencer p(caps);
    for (int i = 0; i < 10; ++i) p.sendEvent(15, 0xB0, 20, static_cast<std::uint8_t>(i));
    EXPECT_EQ(p.queuedCommands(), 10u);
    std::vector<int> seen;
    au::AUEventSampleTime t = 0;
    for (int pass = 0; pass < 4; ++pass, t += 64) {
        for (const au::AURenderEvent* e = p.process(t, 64); e; e = e->MIDI.next) seen.push_back(e->MIDI.data[2]);
        p.flushCommands();
    }
    EXPECT_EQ(p.queuedCommands(), 0u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// One thread renders back to back while this one loads, starts, stops, seeks and sends events.
// Every live event arrives once, in order.
TEST(AUMIDISequencerRealtime, TransportFromAnotherThreadWhileRendering) {
    AUMIDISequencer p;
    std::atomic<bool> done{false};
    std::atomic<int> lastValue{-1};
    std::atomic<bool> inOrder{true};
    std::atomic<long> calls{0};
    std::thread renderer([&] {
        au::AUEventSampleTime t = 64;
        while (!done.load()) {
            for (const au::AURenderEvent* e = p.process(t, 64); e; e = e->MIDI.next) {
                const auto& m = e->MIDI;
                // Live markers: controller 20 on channel 15 with a rising value.
                if (m.data[0] == 0xBF && m.data[1] == 20) {
                    if (m.data[2] != lastValue.load() + 1) inOrder = false;
                    lastValue = m.data[2];
                }
            }
            p.specialEvents.clear();
            p.writeTempoFactor(1.0);
            t += 64;
            calls.fetch_add(1);
        }
    });
    for (int i = 0; i < 128; ++i) {
        if (i % 16 == 0) p.loadEvents(denseFile(4 + i % 5));
        p.sendEvent(15, 0xB0, 20, static_cast<std::uint8_t>(i));
        switch (i % 6) {
            case 0: p.start(0); break;
            case 1: p.seekToPosition(0.5); break;
            case 2: p.pause(); break;
            case 3: p._continue(); break;
            case 4: p.setTempoFactor(1.5); break;
            case 5: p.stop(); break;
        }
        p.isLooping = (i % 3) == 0;
        (void)p.getProgress();
        (void)p.getCurrentEvent();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        fnd::MainQueue::drain();
    }
    // A render thread that was held up leaves the end of the burst waiting beside the ring; on a busy
    // machine this thread may get few turns while the renderer runs, so the bound is wall time, and
    // only against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::kHangSeconds);
    while (p.queuedCommands() > 0 && std::chrono::steady_clock::now() < deadline) {
        p.flushCommands();
        std::this_thread::yield();
    }
    done = true;
    renderer.join();
    fnd::RenderLog::drain();
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(lastValue.load(), 127);
}

// A reader on another thread sees whole running-note lists while the render thread plays: every
// entry is a note the file started, its key, channel and time from the same note.
TEST(AUMIDISequencerRealtime, RunningNotesReadWholeWhileRendering) {
    // Note i starts at i * 32 (key 40 + i % 40, channel i % 16) and lasts 256 frames: eight sound at once.
    AUMIDIEventList file;
    for (int i = 0; i < 400; ++i) {
        const auto ch = static_cast<std::uint8_t>(i % 16);
        const auto key = static_cast<std::uint8_t>(40 + i % 40);
        file.push_back(test::fileEvent(i * 32, {std::uint8_t(0x90 | ch), key, 100}));
        file.push_back(test::fileEvent(i * 32 + 256, {std::uint8_t(0x80 | ch), key, 0}));
    }
    std::stable_sort(file.begin(), file.end(), [](const auto& a, const auto& b) {
        return a->pEvent()->eventSampleTime < b->pEvent()->eventSampleTime;
    });
    AUMIDISequencer p;
    p.loadEvents(std::move(file));
    p.isLooping = true;
    p.start(0);
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        au::AUEventSampleTime t = 64;
        while (!done.load()) {
            p.process(t, 64);
            p.specialEvents.clear();
            t += 64;
        }
    });
    std::size_t seen = 0, bad = 0;
    // Until enough notes were read while the renderer runs (the renderer may start late on a busy machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < 2000 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& note : p.getRunningNotes()) {
            ++seen;
            const au::AUMIDIEvent h = note->event();
            const std::int64_t i = h.eventSampleTime / 32;
            const bool whole = h.eventSampleTime % 32 == 0 && h.data[0] == (0x90 | (i % 16)) &&
                               h.data[1] == 40 + i % 40 && h.data[2] == 100 && h.cable == 1 && note->length() == 3;
            if (!whole) ++bad;
        }
    }
    done = true;
    renderer.join();
    fnd::RenderLog::drain();
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(bad, 0u);
    EXPECT_LE(p.getRunningNotes().size(), 9u);
}

}  // namespace
}  // namespace zq
