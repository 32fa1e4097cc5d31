#pragma once
// Drives an instrument unit as a host does: MIDI output captured, render resources allocated, slices
// rendered into owned buffers with MIDI scheduled at absolute sample times. Plus measurements of the
// rendered audio.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "support/AllocationCounter.h"

namespace zq::test {

// The instrument's generated resources, as the build staged them.
inline std::string stagedResources() { return ZQ_STAGED_RESOURCES; }

struct MidiOut {
    au::AUEventSampleTime time;
    std::uint8_t cable;
    std::vector<std::uint8_t> bytes;
    std::int64_t sliceStart = 0;  // sample time of the render call that sent it
    // The sample time the message stands for (times are relative to the immediate marker).
    std::int64_t absolute() const { return sliceStart + (time - au::AUEventSampleTimeImmediate); }
};

struct Scheduled {
    std::int64_t frame;
    std::vector<std::uint8_t> bytes;
};

class Harness {
public:
    explicit Harness(std::shared_ptr<au::AUAudioUnit> unit, double rate = 48000, au::AUAudioFrameCount slice = 512)
        : unit_(std::move(unit)), slice_(slice) {
        out.reserve(1 << 16);
        unit_->setMIDIOutputEventBlock([this](au::AUEventSampleTime t, std::uint8_t cable, std::size_t n,
                                              const std::uint8_t* bytes) {
            if (countAllocations) {
                // Only counted: keeping the bytes would allocate inside the counted render call.
                ++countedOut;
                if (n == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) ++countedNoteOns;
                return au::noErr;
            }
            if (out.size() < out.capacity())
                out.push_back({t, cable, std::vector<std::uint8_t>(bytes, bytes + n), position_});
            return au::noErr;
        });
        if (rate != 48000) (void)unit_->outputBusses()[0].setFormat(au::AUAudioFormat::standard(rate, 2));
        unit_->setMaximumFramesToRender(std::max<au::AUAudioFrameCount>(slice, 512));
        allocated = unit_->allocateRenderResources().ok();
        left_.assign(slice_, 0.0f);
        right_.assign(slice_, 0.0f);
    }
    ~Harness() {
        if (allocated) unit_->deallocateRenderResources();
        unit_->setMIDIOutputEventBlock({});
    }

    au::AUAudioUnit& unit() { return *unit_; }

    // Renders `frames` more frames; events whose frame falls in a slice are scheduled before it.
    // `between` runs after every slice (the main queue's turn).
    void render(std::int64_t frames, std::vector<Scheduled> events = {}, const std::function<void()>& between = {}) {
        std::stable_sort(events.begin(), events.end(),
                         [](const Scheduled& a, const Scheduled& b) { return a.frame < b.frame; });
        std::size_t next = 0;
        const auto& block = unit_->renderBlock();
        const std::int64_t end = position_ + frames;
        while (position_ < end) {
            const auto n = static_cast<au::AUAudioFrameCount>(std::min<std::int64_t>(slice_, end - position_));
            for (; next < events.size() && events[next].frame < position_ + n; ++next)
                unit_->scheduleMIDIEventBlock()(events[next].frame, 0, events[next].bytes.size(), events[next].bytes.data());
            au::AudioBufferList list;
            list.mNumberBuffers = 2;
            list.mBuffers[0] = {1, n * 4u, left_.data()};
            list.mBuffers[1] = {1, n * 4u, right_.data()};
            au::AudioTimeStamp ts;
            ts.mSampleTime = double(position_);
            ts.mFlags = au::kAudioTimeStampSampleTimeValid;
            au::AudioUnitRenderActionFlags flags = 0;
            if (countAllocations) {
                AllocationCounter counter;
                lastStatus = block(&flags, &ts, n, 0, &list, nullptr);
                allocations += counter.count();
            } else {
                lastStatus = block(&flags, &ts, n, 0, &list, nullptr);
            }
            const float* l = static_cast<const float*>(list.mBuffers[0].mData);
            const float* r = static_cast<const float*>(list.mBuffers[1].mData);
            left.insert(left.end(), l, l + n);
            right.insert(right.end(), r, r + n);
            position_ += n;
            if (between) between();
        }
    }
    std::int64_t position() const { return position_; }

    std::vector<float> left, right;
    std::vector<MidiOut> out;
    bool allocated = false;
    au::OSStatus lastStatus = 0;
    bool countAllocations = false;  // counts heap allocations inside the render calls
    std::size_t allocations = 0;
    std::size_t countedOut = 0, countedNoteOns = 0;  // MIDI output while counting

private:
    std::shared_ptr<au::AUAudioUnit> unit_;
    au::AUAudioFrameCount slice_;
    std::int64_t position_ = 0;
    std::vector<float> left_, right_;
};

// Lets the main run loop's timers and queue run (the unit empties its render rings on a timer).
inline void pumpMain() {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    fnd::RunLoop::main().runReady();
    fnd::MainQueue::drain();
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    if (from >= to) return 0;
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

inline float peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    float p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline std::int64_t firstAbove(const std::vector<float>& x, float threshold) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return static_cast<std::int64_t>(i);
    return -1;
}

// The strongest frequency within 15 % of `expected` over `n` samples from `from` (Hann window, a
// fine scan of the discrete-time Fourier transform).
inline double dominantFrequency(const std::vector<float>& x, std::size_t from, std::size_t n, double rate,
                                double expected) {
    n = std::min(n, x.size() - from);
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)));
    const auto magnitude = [&](double f) {
        double re = 0, im = 0;
        const double step = 2 * std::numbers::pi * f / rate;
        for (std::size_t i = 0; i < n; ++i) {
            re += w[i] * std::cos(step * double(i));
            im -= w[i] * std::sin(step * double(i));
        }
        return re * re + im * im;
    };
    double best = expected, bestMag = -1;
    for (double f = expected * 0.85; f <= expected * 1.15; f += expected * 0.002) {
        const double m = magnitude(f);
        if (m > bestMag) bestMag = m, best = f;
    }
    for (double span = expected * 0.002; span > expected * 1e-6; span /= 4) {
        double localBest = best;
        for (double f = best - span; f <= best + span; f += span / 8) {
            const double m = magnitude(f);
            if (m > bestMag) bestMag = m, localBest = f;
        }
        best = localBest;
    }
    return best;
}

}  // namespace zq::test
