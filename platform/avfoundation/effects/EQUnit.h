#pragma once
// The n-band equaliser unit ("aufx" "nbeq"): any number of bands, each with a filter type of
// Biquad.h, frequency, gain, bandwidth in octaves and bypass, plus a global gain. Parameter
// addresses: 0 global gain (dB); for band b: 1000 + b bypass, 2000 + b filter type, 3000 + b
// frequency (Hz), 4000 + b gain (dB), 5000 + b bandwidth (octaves). The band count is a setting of
// the unit (16 after creation), kept in the full state as "numberOfBands".

#include <array>
#include <vector>

#include "platform/avfoundation/effects/Biquad.h"
#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class EQUnit final : public BuiltInEffectUnit {
public:
    static constexpr std::uint32_t kDefaultBands = 16;
    static constexpr std::uint32_t kMaximumBands = 64;
    static constexpr au::AUParameterAddress kGlobalGain = 0;
    static constexpr au::AUParameterAddress kBypassBand = 1000;
    static constexpr au::AUParameterAddress kFilterType = 2000;
    static constexpr au::AUParameterAddress kFrequency = 3000;
    static constexpr au::AUParameterAddress kGain = 4000;
    static constexpr au::AUParameterAddress kBandwidth = 5000;

    EQUnit();

    std::uint32_t numberOfBands() const { return bands_; }
    // 1..kMaximumBands; only while render resources are not allocated. Values go back to defaults.
    fnd::Result<void> setNumberOfBands(std::uint32_t bands);

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;
    bool tailHasDiedAway(std::uint32_t frames) override;
    void writeState(fnd::PlistDictionary& state) const override;
    void readState(const fnd::PlistDictionary& state) override;

private:
    static std::vector<EffectParameter> table(std::uint32_t bands);

    struct Band {
        dsp::BiquadCoefficients k;
        bool active = false;
        std::array<dsp::BiquadState, 2> state;
    };
    std::uint32_t bands_ = kDefaultBands;
    std::vector<Band> filters_;  // sized in prepare
    float globalGain_ = 1.0f;
};

}  // namespace av
