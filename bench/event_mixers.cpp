// Three event-list mixers configured like the instrument's (all notes, even notes, odd notes)
// merging the host's list and the player's list of one slice.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "shared/realtime/AUMIDIEventListMixer.h"

namespace {

using zq::AUMIDIEventListMixer;

// A list of n events in [t, t + frames): 90 % notes on keys 21-108, 5 % controllers, 3 % 20-byte
// system exclusive, 2 % parameter events; every seventh note timed from the immediate marker.
struct List {
    // A deque does not move its elements when it grows at the end, so references to earlier nodes
    // stay valid while the list is filled.
    std::deque<au::AURenderEvent> nodes;
    au::AURenderEvent* head = nullptr;

    // Draws the times first and sorts them, fills the nodes in that order, and links them last.
    // frames must be above zero because it is the divisor of the random offset; n may be zero,
    // which leaves head null.
    List(std::mt19937& rng, int n, au::AUEventSampleTime t, int frames) {
        std::vector<au::AUEventSampleTime> times;
        for (int i = 0; i < n; ++i) times.push_back(t + static_cast<int>(rng() % static_cast<unsigned>(frames)));
        std::sort(times.begin(), times.end());
        for (int i = 0; i < n; ++i) {
            nodes.emplace_back();
            au::AURenderEvent& e = nodes.back();
            // The event is a union, so clearing all of it leaves no stray bytes in fields that the
            // chosen event type does not set.
            std::memset(static_cast<void*>(&e), 0, sizeof e);
            const int r = static_cast<int>(rng() % 100);
            const auto ch = static_cast<std::uint8_t>(rng() % 16);
            // Time and type are written through the MIDI member for all kinds; the branches below
            // change the type where needed and keep the time.
            e.MIDI.eventSampleTime = times[static_cast<std::size_t>(i)];
            e.MIDI.eventType = au::AURenderEventMIDI;
            e.MIDI.length = 3;
            if (r < 90) {
                // The offset into the slice is kept on top of the marker: an event at 48010 in a
                // slice starting at 48000 becomes the marker plus 10.
                if (i % 7 == 0) e.MIDI.eventSampleTime = au::AUEventSampleTimeImmediate + (e.MIDI.eventSampleTime - t);
                // Odd draws are note-ons and even ones note-offs, about 45 % of all events each.
                e.MIDI.data[0] = static_cast<std::uint8_t>((r % 2 ? 0x90 : 0x80) | ch);
                e.MIDI.data[1] = static_cast<std::uint8_t>(21 + rng() % 88);
                // Never zero, since a note-on with velocity 0 counts as a note-off in MIDI.
                e.MIDI.data[2] = static_cast<std::uint8_t>(1 + rng() % 127);
            } else if (r < 95) {
                e.MIDI.data[0] = static_cast<std::uint8_t>(0xB0 | ch);
                e.MIDI.data[1] = 7;
                e.MIDI.data[2] = 100;
            } else if (r < 98) {
                e.MIDI.eventType = au::AURenderEventMIDISysEx;
                e.MIDI.length = 20;
                auto* d = reinterpret_cast<std::uint8_t*>(&e) + offsetof(au::AUMIDIEvent, data);
                std::memset(d, 0x11, 20);
                d[0] = 0xF0;
                d[19] = 0xF7;
            } else {
                e.parameter.eventType = au::AURenderEventParameter;
                e.parameter.parameterAddress = 3;
                e.parameter.value = 0.5f;
            }
        }
        // Linked in time order once all nodes exist; the last one ends the list with null.
        for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].head.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        head = nodes.empty() ? nullptr : &nodes[0];
    }
};

void ThreeMixers(benchmark::State& state) {
    const int hostEvents = static_cast<int>(state.range(0));
    const int playerEvents = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2));
    std::mt19937 rng(42);
    std::vector<List> hosts, players;
    hosts.reserve(16);  // the lists point into their own nodes: never copy them
    players.reserve(16);
    // The count matches the reserve above; more lists than reserved would make the vectors
    // reallocate.
    for (int i = 0; i < 16; ++i) {
        // Pair i covers its own slice: with 64 frames, pair 3 spans 48192 to 48255.
        hosts.emplace_back(rng, hostEvents, 48000 + i * frames, frames);
        players.emplace_back(rng, playerEvents, 48000 + i * frames, frames);
    }
    AUMIDIEventListMixer all, even, odd;
    even.makeNoteFilter(2, 0);
    odd.makeNoteFilter(2, 1);
    std::size_t slice = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        const std::size_t k = slice++ % hosts.size();
        // Must repeat the start time the lists were built with, or the events would fall outside
        // the slice being mixed.
        const au::AUEventSampleTime t = 48000 + static_cast<au::AUEventSampleTime>(k) * frames;
        for (AUMIDIEventListMixer* m : {&all, &even, &odd}) {
            au::AURenderEvent* out = m->mixEvents(hosts[k].head, players[k].head, 0, 0, true, t);
            benchmark::DoNotOptimize(out);
            // Walking the result is part of the timed work, and it is done before the special
            // events are cleared and the next mixer runs.
            for (; out; out = out->head.next) ++nodes;
            m->specialEvents().clear();
        }
    }
    // Sums the output of all three mixers, so an event passed by two of them counts twice.
    state.counters["nodes/slice"] = benchmark::Counter(static_cast<double>(nodes) / static_cast<double>(slice));
    // Given per iteration and multiplied by the iteration count by the library. Each input event
    // counts once, though three mixers read it.
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(hostEvents + playerEvents), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(ThreeMixers)
    ->ArgNames({"host", "player", "frames"})
    ->Args({0, 0, 64})
    ->Args({4, 4, 64})
    ->Args({16, 16, 64})
    ->Args({64, 64, 64})
    ->Args({64, 64, 512})
    ->Args({256, 256, 512});

}  // namespace

BENCHMARK_MAIN();
