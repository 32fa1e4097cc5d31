// Parsing a large generated standard MIDI file: our reader against libsmf, printed as a ratio,
// plus our reader's peak heap use against the file's size.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <smf.h>

#include "platform/audiotoolbox/MusicSequence.h"

// Heap accounting for operator new (our reader); libsmf allocates through malloc and is not counted.
namespace {
// Live bytes and their high-water mark, counted in `malloc_usable_size` units, so the sums include
// the allocator's rounding. Atomic because `new` and `delete` may run on any thread.
std::atomic<long long> gCurrent{0};
std::atomic<long long> gPeak{0};
void account(void* p) {
    if (!p) return;
    long long now = gCurrent += static_cast<long long>(malloc_usable_size(p));
    long long peak = gPeak.load();
    // A failed exchange reloads `peak`, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    // `malloc(0)` may return null, which the next line would take for exhausted memory, so an
    // empty request asks for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    account(p);
    return p;
}
void operator delete(void* p) noexcept {
    // The size has to be read before the block is freed, and matches what `account` added for it.
    if (p) gCurrent -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The track number doubles as the MIDI channel and is or-ed into the status byte, so this must
// stay at 16 or below.
constexpr int kTracks = 8;
constexpr int kNotesPerTrack = 7500;  // two events per note, plus controllers: 130,000 events in all

// Seven bits a byte, most significant first, the high bit set on all but the last. The groups are
// collected low end first and written out backwards: 200 gives 0x48, then 0x81, and goes out as 81
// 48. Five bytes hold any 32-bit value.
void putVLQ(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t buf[5];
    int n = 0;
    buf[n++] = v & 0x7F;
    while (v >>= 7) buf[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n) out.push_back(buf[--n]);
}

struct Generated {
    std::vector<std::uint8_t> bytes;
    // Counts meta events too: 8 tracks of 15,000 note events, 1,875 controllers and an
    // end-of-track, plus 3 in the tempo track, make 135,011.
    long events = 0;
};

const Generated& generated() {
    static const Generated g = [] {
        Generated out;
        auto& b = out.bytes;
        auto chunk = [&](const char* id, const std::vector<std::uint8_t>& body) {
            b.insert(b.end(), id, id + 4);
            auto n = static_cast<std::uint32_t>(body.size());
            // Chunk lengths are big-endian: 300 bytes is written 00 00 01 2C.
            b.insert(b.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
            b.insert(b.end(), body.begin(), body.end());
        };
        // Format 1, nine tracks, 0x01E0 = 480 ticks a quarter note. The first track holds only
        // tempo (0x07A120 = 500,000 microseconds a quarter), 4/4 time and its end.
        chunk("MThd", {0, 1, 0, kTracks + 1, 0x01, 0xE0});
        chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                       0x00, 0xFF, 0x2F, 0x00});
        out.events += 3;
        std::uint32_t seed = 12345;
        // Unsigned wrap-around is part of the generator. The fixed seed gives the same bytes on
        // every run, as long as the order of the draws is kept.
        auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (int t = 0; t < kTracks; ++t) {
            std::vector<std::uint8_t> body;
            const std::uint8_t ch = static_cast<std::uint8_t>(t);
            for (int i = 0; i < kNotesPerTrack; ++i) {
                std::uint8_t key = static_cast<std::uint8_t>(36 + rnd() % 48);
                // From 1 to 126: a note-on with velocity 0 would mean a note-off.
                std::uint8_t vel = static_cast<std::uint8_t>(1 + rnd() % 126);
                putVLQ(body, rnd() % 120);
                body.insert(body.end(), {std::uint8_t(0x90 | ch), key, vel});
                putVLQ(body, 1 + rnd() % 240);
                body.insert(body.end(), {std::uint8_t(0x80 | ch), key, 0x40});
                out.events += 2;
                if (i % 4 == 0) {
                    body.insert(body.end(), {0x00, std::uint8_t(0xB0 | ch), 0x01, std::uint8_t(rnd() % 128)});
                    ++out.events;
                }
            }
            body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
            ++out.events;
            chunk("MTrk", body);
        }
        return out;
    }();
    return g;
}

void loadOurs() {
    const auto& g = generated();
    au::MusicSequence seq;
    au::NewMusicSequence(&seq);
    // A load that fails stops the program, or its short time would count as a fast parse.
    if (au::MusicSequenceFileLoadData(seq, g.bytes, au::kMusicSequenceFile_MIDIType,
                                      au::kMusicSequenceLoadSMF_ChannelsToTracks) != au::noErr)
        std::abort();
    benchmark::DoNotOptimize(seq);
}

void loadLibsmf() {
    const auto& g = generated();
    smf_t* smf = smf_load_from_memory(g.bytes.data(), static_cast<int>(g.bytes.size()));
    if (!smf) std::abort();
    benchmark::DoNotOptimize(smf);
    smf_delete(smf);
}

void BM_ZQ_MusicSequenceFileLoad(benchmark::State& state) {
    for (auto _ : state) loadOurs();
    // Events of one load; the flag makes the library multiply by the iterations and divide by the
    // time.
    state.counters["events/s"] = benchmark::Counter(double(generated().events), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ZQ_MusicSequenceFileLoad)->Unit(benchmark::kMillisecond);

void BM_libsmf_load(benchmark::State& state) {
    for (auto _ : state) loadLibsmf();
    state.counters["events/s"] = benchmark::Counter(double(generated().events), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_libsmf_load)->Unit(benchmark::kMillisecond);

template <typename F>
double bestSeconds(F f, int runs) {
    // The minimum is the run least disturbed by other work; the start value only has to exceed any
    // real time.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // libsmf reports through GLib's log; dropping the messages keeps them out of the output and
    // the timings.
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Fetched before the baseline is read, so the generated file's own buffer is not counted in
    // the load's peak.
    const auto& g = generated();
    long long before = gCurrent.load();
    // Forgets the peak left by the benchmarks above, leaving only what `loadOurs` adds over
    // `before`.
    gPeak = before;
    loadOurs();
    const double peakBytes = double(gPeak.load() - before);
    const double ours = bestSeconds(loadOurs, 5);
    const double theirs = bestSeconds(loadLibsmf, 3);
    std::printf("smf_parse: %ld events, %zu bytes\n", g.events, g.bytes.size());
    // The ratio is printed as a fraction: 10 ms against 50 ms reads 1/5.0.
    std::printf("smf_parse: ours %.1f ns/event, libsmf %.1f ns/event, time ratio ours/libsmf = 1/%.1f\n",
                ours * 1e9 / g.events, theirs * 1e9 / g.events, theirs / ours);
    std::printf("smf_parse: peak heap of a load %.2f MB = %.2f x the file's size\n", peakBytes / 1e6,
                peakBytes / double(g.bytes.size()));
    return 0;
}
