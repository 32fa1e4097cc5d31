#pragma once
// The second reverb unit ("aufx" "rvb2"): a feedback delay network of eight lines whose lengths are
// spread between the minimum and the maximum delay time, mixed by a Householder matrix. Each line's
// loop gain and one-pole filter are fitted so that the decay reaches -60 dB in "decay time at 0 Hz"
// at low frequencies and in "decay time at Nyquist" at the top.
//
// Parameters: 0 dry/wet mix (%, 0 = dry only, bit for bit), 1 gain (dB, on the output), 2 minimum
// delay time (s), 3 maximum delay time (s), 4 decay time at 0 Hz (s), 5 decay time at Nyquist (s),
// 6 randomize reflections (1-1000: seeds the spread of the line lengths; the same value gives the
// same room).

#include <array>
#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class Reverb2Unit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kDryWetMix = 0;
    static constexpr au::AUParameterAddress kGain = 1;
    static constexpr au::AUParameterAddress kMinDelayTime = 2;
    static constexpr au::AUParameterAddress kMaxDelayTime = 3;
    static constexpr au::AUParameterAddress kDecayTimeAt0Hz = 4;
    static constexpr au::AUParameterAddress kDecayTimeAtNyquist = 5;
    static constexpr au::AUParameterAddress kRandomizeReflections = 6;
    static constexpr std::size_t kLines = 8;
    static constexpr double kLongestDelay = 1.0;

    Reverb2Unit();
    double tailTime() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    struct Line {
        std::vector<float> buffer;
        std::uint32_t length = 1;
        float gain = 0, pole = 0, state = 0;
    };
    std::array<Line, kLines> lines_;
    std::uint32_t mask_ = 0;
    std::uint32_t write_ = 0;
    float mix_ = 1, outputGain_ = 1;
};

}  // namespace av
