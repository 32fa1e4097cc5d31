// The reverb: dry at mix 0 bit for bit, a tail at full mix, and each factory preset's decay time as
// a listener measures it (RT60 at middle frequencies from the impulse response).

#include <gtest/gtest.h>

#include <random>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/AVAudioUnitReverb.h"
#include "platform/avfoundation/effects/Biquad.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/ReverbUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using test::Signal;

constexpr double kRate = 48000;

Signal noise(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-0.8f, 0.8f);
    Signal s(frames);
    for (auto& x : s) x = d(random);
    return s;
}

// Reverberation time of an impulse response in one octave band: the band is filtered out (two
// band-pass sections), its energy decay curve integrated backwards, and the slope between -5 and
// -35 dB fitted and extended to -60 dB.
double rt60(const Signal& impulseResponse, double bandHz) {
    Signal band = impulseResponse;
    const auto k = dsp::designBiquad(dsp::FilterType::bandPass, bandHz, 1.0, 0, kRate);
    dsp::BiquadState a, b;
    a.process(k, band.data(), std::uint32_t(band.size()));
    b.process(k, band.data(), std::uint32_t(band.size()));
    std::vector<double> decay(band.size());
    double sum = 0;
    for (std::size_t i = band.size(); i-- > 0;) decay[i] = (sum += double(band[i]) * band[i]);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (std::size_t i = 0; i < decay.size(); ++i) {
        const double level = 10 * std::log10(decay[i] / decay[0]);
        if (level > -5 || level < -35) continue;
        const double t = double(i) / kRate;
        sx += t, sy += level, sxx += t * t, sxy += t * level, ++n;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);  // dB per second
    return -60.0 / slope;
}

TEST(ReverbUnit, AtMixZeroTheOutputIsTheDryInputBitForBit) {
    auto node = AVAudioUnitReverb::create();
    node->loadFactoryPreset(AVAudioUnitReverbPreset::Plate);
    node->setWetDryMix(0);
    EffectHarness host(node->AUAudioUnit());
    const Signal left = noise(48000, 1), right = noise(48000, 2);
    const auto out = host.run({left, right});
    EXPECT_EQ(out[0], left);
    EXPECT_EQ(out[1], right);
}

TEST(ReverbUnit, AtFullMixAnImpulseLeavesADecayingStereoTail) {
    auto node = AVAudioUnitReverb::create();
    node->loadFactoryPreset(AVAudioUnitReverbPreset::Plate);
    node->setWetDryMix(100);
    EffectHarness host(node->AUAudioUnit());
    Signal impulse(48000 * 3, 0.0f);
    impulse[0] = 1.0f;
    const auto out = host.run({impulse, impulse});
    const double early = test::rms(out[0], 4800, 9600);   // 100-200 ms
    const double late = test::rms(out[0], 96000, 100800);  // 2.0-2.1 s
    EXPECT_GT(early, 1e-3);
    EXPECT_LT(late, early * 0.1);
    EXPECT_LT(test::peak(out[0]), 1.0f);
    EXPECT_NE(out[0], out[1]);  // the two sides differ
}

TEST(ReverbUnit, LoadingAFactoryPresetSetsItsValuesAndName) {
    auto node = AVAudioUnitReverb::create();
    node->setWetDryMix(30);
    node->loadFactoryPreset(AVAudioUnitReverbPreset::Cathedral);
    auto& unit = *node->AUAudioUnit();
    const ReverbPreset& p = ReverbUnit::presets()[8];
    EXPECT_EQ(unit.currentPreset()->name, "Cathedral");
    EXPECT_EQ(unit.parameterTree()->parameterWithAddress(ReverbUnit::kDecayTime)->value(), p.decayTime);
    EXPECT_EQ(unit.parameterTree()->parameterWithAddress(ReverbUnit::kSize)->value(), p.size);
    EXPECT_EQ(unit.parameterTree()->parameterWithAddress(ReverbUnit::kPreDelay)->value(), p.preDelay);
    EXPECT_EQ(unit.parameterTree()->parameterWithAddress(ReverbUnit::kDamping)->value(), p.damping);
    EXPECT_EQ(node->wetDryMix(), 30.0f);  // the mix is the user's, not the preset's
    EXPECT_EQ(unit.factoryPresets().size(), 13u);
    EXPECT_EQ(unit.factoryPresets()[5].name, "Plate");
}

TEST(ReverbUnit, EachPresetDecaysInItsDocumentedTime) {
    for (std::size_t i = 0; i < ReverbUnit::presets().size(); ++i) {
        const ReverbPreset& preset = ReverbUnit::presets()[i];
        auto node = AVAudioUnitReverb::create();
        node->loadFactoryPreset(static_cast<AVAudioUnitReverbPreset>(i));
        node->setWetDryMix(100);
        EffectHarness host(node->AUAudioUnit(), kRate, 1, 512);
        Signal impulse(std::size_t(kRate * (preset.decayTime + 0.3)), 0.0f);
        impulse[0] = 1.0f;
        const Signal response = host.runMono(impulse);
        const double measured = 0.5 * (rt60(response, 500) + rt60(response, 1000));
        EXPECT_NEAR(measured, preset.decayTime, 0.2 * preset.decayTime) << preset.name;
    }
}

}  // namespace
}  // namespace av
