#pragma once
// The delay units.
//
// DelayUnit ("aufx" "dely", the `AVAudioUnitDelay` node's unit): a delay line with feedback through
// a one-pole low-pass. Parameters: 0 wet/dry mix (%, 0 = dry only), 1 delay time (s, 0-2), 2 feedback
// (%, -100-100: the share of the delayed signal fed back), 3 low-pass cut-off (Hz, 10-22050: of the
// one-pole filter in the feedback path; from 22050 Hz or 0.45 of the rate the path is unfiltered). Fractional delay times
// are read with linear interpolation; the output is dry x (1 - mix) + delayed x mix.
//
// SampleDelayUnit ("aufx" "sdly"): delays the signal by a whole number of frames, exactly.
// Parameter: 0 delay frames (0-48000; fractions are rounded).

#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class DelayUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kWetDryMix = 0;
    static constexpr au::AUParameterAddress kDelayTime = 1;
    static constexpr au::AUParameterAddress kFeedback = 2;
    static constexpr au::AUParameterAddress kLopassCutoff = 3;
    static constexpr double kLongestDelay = 2.0;

    DelayUnit();
    double tailTime() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    std::vector<float> line_[2];
    std::uint32_t mask_ = 0;
    std::uint32_t write_ = 0;
    double delayFrames_ = 1;
    float mix_ = 1, feedback_ = 0, pole_ = 0;
    bool filtered_ = true;
    float lowpass_[2] = {0, 0};
};

class SampleDelayUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kDelayFrames = 0;
    static constexpr float kLongestDelay = 48000;

    SampleDelayUnit();
    double latency() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    std::vector<float> line_[2];
    std::uint32_t mask_ = 0;
    std::uint32_t write_ = 0;
    std::uint32_t delay_ = 0;
};

}  // namespace av
