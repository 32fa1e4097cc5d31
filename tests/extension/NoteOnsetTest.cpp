// Repeated notes start together through the whole instrument at its default settings: each strike's own
// sound (what the strike adds to the output) first crosses a tenth of its peak a few frames after its
// note-on frame, and every strike of a key within 2 frames of the others, whichever round-robin
// alternate plays it, whichever sampler (even or odd key), slice size, position within the slice and rate.
//
// A strike's own sound is the render with it less the render without it (the same notes before it, each
// render from a new unit, so the round robin and the effects' state are alike up to the strike): the
// string-resonance reverb at its default setting still rings with the strikes before, at 3-9 % of the
// new strike's peak, which moves the first crossing of a tenth of the mixture's peak by up to 25 frames
// where an attack rises slowly through that level (see docs/piano-resources.md).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ExtensionFixtures.h"
#include "InstrumentHarness.h"

namespace zq {
namespace {

using test::Harness;
using test::Scheduled;

class NoteOnsetTest : public test::InstrumentInstanceTest {
protected:
    // Mono sum of `strikes` strikes of `key` (velocity 80, 0.5 s each, 0.6 s apart, the first at `first`),
    // rendered from a new unit for `frames` frames.
    std::vector<float> render(int key, double rate, au::AUAudioFrameCount slice, std::int64_t first, int strikes,
                              std::int64_t frames) {
        auto unit = instantiate();
        if (!unit) return {};
        Harness host(unit, rate, slice);
        EXPECT_TRUE(host.allocated);
        std::vector<Scheduled> events;
        for (int i = 0; i < strikes; ++i) {
            const std::int64_t on = first + spacing(rate) * i;
            events.push_back({on, {0x90, std::uint8_t(key), 80}});
            events.push_back({on + std::int64_t(0.5 * rate), {0x80, std::uint8_t(key), 0}});
        }
        host.render(frames, events);
        std::vector<float> mono(host.left.size());
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (host.left[i] + host.right[i]);
        return mono;
    }
    static std::int64_t spacing(double rate) { return std::int64_t(0.6 * rate); }
};

// Frames from `from` to the first crossing of a tenth of the peak of x[from, from + n), counted from
// `from` + `before`: negative when the sound crosses before that frame.
std::int64_t onset(const std::vector<float>& x, std::size_t from, std::size_t n, std::int64_t before) {
    float peak = 0;
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    std::size_t i = from;
    while (i < from + n && i < x.size() && std::fabs(x[i]) < 0.1f * peak) ++i;
    return std::int64_t(i - from) - before;
}

TEST_F(NoteOnsetTest, RepeatedNotesStartTogetherThroughTheWholeInstrument) {
    struct Case {
        int key;  // even keys play on the first sampler, odd keys on the second
        double rate;
        au::AUAudioFrameCount slice;
        std::int64_t first;  // frame of the first note-on
    };
    const Case cases[] = {
        {60, 48000, 512, 1000}, {61, 44100, 37, 1001}, {73, 96000, 100, 2049},
    };
    constexpr int kStrikes = 2;  // the first alternate, then the second
    for (const Case& c : cases) {
        const std::string name = fmt::format("key {} at {} Hz, slices of {}", c.key, c.rate, c.slice);
        SCOPED_TRACE(name);
        const auto window = std::size_t(0.5 * c.rate);
        const auto lead = std::size_t(0.005 * c.rate);  // looked at before the note-on too
        // Frames after the note-on by which the note has spoken: 4-7 frames at 44.1 kHz after the sample's
        // start, the same time at other rates.
        const auto latest = std::int64_t(std::lround(12 * c.rate / 48000));
        // Each render reaches past the next strike's window, so it serves as the render without that strike.
        std::vector<float> before;  // the strikes before this one (none yet: silence)
        std::vector<std::int64_t> onsets;
        for (int strike = 0; strike < kStrikes; ++strike) {
            const std::int64_t on = c.first + spacing(c.rate) * strike;
            const std::int64_t frames = on + spacing(c.rate) + std::int64_t(window);
            std::vector<float> with = render(c.key, c.rate, c.slice, c.first, strike + 1, frames);
            ASSERT_EQ(with.size(), std::size_t(frames));
            std::vector<float> own(std::size_t(on) + window);
            for (std::size_t i = 0; i < own.size(); ++i) own[i] = with[i] - (before.empty() ? 0.0f : before[i]);
            // Up to the note-on the two renders are the same.
            EXPECT_EQ(test::peak(own, 0, std::size_t(on)), 0.0f) << "strike " << strike;
            const std::int64_t o = onset(own, std::size_t(on) - lead, window, std::int64_t(lead));
            EXPECT_GE(o, 1) << "strike " << strike;
            EXPECT_LE(o, latest) << "strike " << strike;
            onsets.push_back(o);
            before = std::move(with);
        }
        const auto [lo, hi] = std::minmax_element(onsets.begin(), onsets.end());
        EXPECT_LE(*hi - *lo, 2) << fmt::format("onsets {}", fmt::join(onsets, " "));
    }
}

}  // namespace
}  // namespace zq
