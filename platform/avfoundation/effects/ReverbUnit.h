#pragma once
// The reverb unit: a feedback delay network of eight lines behind a pre-delay and four allpass
// diffusers, with a wet/dry mix and thirteen factory presets (docs/host-reverb-presets.md).
//
// Parameters: 0 wet/dry mix (%, 0 = dry only, bit for bit), 1 decay time (s: the reverberation time
// RT60 at middle frequencies, around 700 Hz), 2 size (0.1-1: scales the delay lines, 1 = 47-97 ms),
// 3 pre-delay (s), 4 damping (0-0.95: at the Nyquist frequency the decay time is (1 - damping) times
// the decay time). Each line's loop filter is fitted to both decay times, so the decay is exact in the
// middle of the band whatever the damping.

#include <array>
#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

struct ReverbPreset {
    const char* name;
    float decayTime;  // s
    float size;       // 0.1-1
    float preDelay;   // s
    float damping;    // 0-0.95
};

class ReverbUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kWetDryMix = 0;
    static constexpr au::AUParameterAddress kDecayTime = 1;
    static constexpr au::AUParameterAddress kSize = 2;
    static constexpr au::AUParameterAddress kPreDelay = 3;
    static constexpr au::AUParameterAddress kDamping = 4;
    static constexpr std::size_t kLines = 8;

    // The factory presets, numbered as the platform numbers them (5 is the plate).
    static const std::array<ReverbPreset, 13>& presets();

    ReverbUnit();

    std::vector<au::AUAudioUnitPreset> factoryPresets() const override;
    // A factory preset's number loads its values; other presets are only remembered.
    void setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset) override;
    double tailTime() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;
    bool tailHasDiedAway(std::uint32_t frames) override;

private:
    struct Delay {
        std::vector<float> buffer;  // power-of-two size
        std::uint32_t mask = 0;
        std::uint32_t write = 0;
        std::uint32_t length = 1;
        void allocate(std::uint32_t longest);
        void clear();
        float read() const { return buffer[(write - length) & mask]; }
        void push(float x) {
            buffer[write & mask] = x;
            ++write;
        }
    };
    struct Line {
        Delay delay;
        float gain = 0;      // loop gain at 0 Hz
        float pole = 0;      // of the one-pole loop filter
        float state = 0;
    };

    std::array<Line, kLines> lines_;
    std::array<Delay, 4> diffusers_;
    Delay preDelay_;
    float mix_ = 0;
    std::uint32_t framesToNextCheck_ = 0;  // of silent input, before the lines are looked at again
};

}  // namespace av
