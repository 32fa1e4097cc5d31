#pragma once
// The benchmarks' busy piece: 16 channels, notes of 0.2-1.5 beats at 120 beats a minute, about 111 notes
// a second, the same notes on every run.

#include <cstdint>
#include <random>

namespace zq::bench {

// Calls `note(onFrame, offFrame, channel, key, velocity)` for each note of `seconds` at `rate`, in the
// order they were drawn (not sorted by frame).
template <typename Note>
void forEachDenseNote(double seconds, double rate, Note&& note) {
    std::mt19937 random(1234);
    const int notes = static_cast<int>(seconds * 20000.0 / 180.0);
    const double beats = seconds * 2.0;
    for (int i = 0; i < notes; ++i) {
        const auto channel = std::uint8_t(i % 16);
        const auto key = std::uint8_t(28 + random() % 72);
        const auto velocity = std::uint8_t(40 + random() % 80);
        const double duration = 0.2 + double(random() % 130) / 100.0;
        const double at = beats * (double(i) + double(random() % 100) / 100.0) / notes;
        note(at * 0.5 * rate, (at + duration) * 0.5 * rate, channel, key, velocity);
    }
}

}  // namespace zq::bench
