/*
 * Runs audio in place through a comb delay, a sample-and-hold, a polynomial, a ring modulator and
 * a tanh clipper, then blends the outcome with the untouched input. prepare() sizes the comb lines
 * and sets their mask; parametersChanged() clamps the delay against that mask, so it has to run
 * afterwards. It turns the table values into per-sample constants that process() reads. The comb
 * lines, write position, hold phases and carrier phases carry over from one process() call to the
 * next until resetDSP() clears them.
 */
#include "platform/avfoundation/effects/DistortionUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace av {

namespace {
// Matches the upper bound of the delay parameter below; the two have to change together, or long
// delays would be cut to the buffer length.
constexpr double kLongestDelayMs = 500;
constexpr double kTwoPi = 2 * std::numbers::pi;
}  // namespace

DistortionUnit::DistortionUnit()
    : BuiltInEffectUnit({
          {kDelay, "delay", "Delay", 0.1f, 500.0f, 0.1f, au::kAudioUnitParameterUnit_Milliseconds},
          {kDecay, "decay", "Decay", 0.1f, 50.0f, 1.0f, au::kAudioUnitParameterUnit_Rate},
          {kDelayMix, "delayMix", "Delay Mix", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kDecimation, "decimation", "Decimation", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kRounding, "rounding", "Rounding", 0.0f, 100.0f, 0.0f, au::kAudioUnitParameterUnit_Percent},
          {kDecimationMix, "decimationMix", "Decimation Mix", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kLinearTerm, "linearTerm", "Linear Term", 0.0f, 1.0f, 1.0f, au::kAudioUnitParameterUnit_LinearGain},
          {kSquaredTerm, "squaredTerm", "Squared Term", 0.0f, 20.0f, 0.0f, au::kAudioUnitParameterUnit_LinearGain},
          {kCubicTerm, "cubicTerm", "Cubic Term", 0.0f, 20.0f, 0.0f, au::kAudioUnitParameterUnit_LinearGain},
          {kPolynomialMix, "polynomialMix", "Polynomial Mix", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kRingModFreq1, "ringModFreq1", "Ring Mod Freq 1", 0.5f, 8000.0f, 100.0f, au::kAudioUnitParameterUnit_Hertz},
          {kRingModFreq2, "ringModFreq2", "Ring Mod Freq 2", 0.5f, 8000.0f, 100.0f, au::kAudioUnitParameterUnit_Hertz},
          {kRingModBalance, "ringModBalance", "Ring Mod Balance", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kRingModMix, "ringModMix", "Ring Mod Mix", 0.0f, 100.0f, 0.0f, au::kAudioUnitParameterUnit_Percent},
          {kSoftClipGain, "softClipGain", "Soft Clip Gain", -80.0f, 20.0f, -6.0f, au::kAudioUnitParameterUnit_Decibels},
          {kFinalMix, "finalMix", "Final Mix", 0.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
      }) {}

fnd::Result<void> DistortionUnit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    // A power-of-two size lets a bit mask do the wrapping. At 48 kHz the need is 24000 + 2 frames,
    // which rounds up to 32768 and gives a mask of 32767.
    const auto size = std::bit_ceil(std::uint32_t(std::ceil(kLongestDelayMs / 1000 * sampleRate)) + 2);
    mask_ = size - 1;
    for (auto& c : comb_) c.assign(size, 0.0f);
    return {};
}

void DistortionUnit::resetDSP() {
    for (auto& c : comb_) std::fill(c.begin(), c.end(), 0.0f);
    write_ = 0;
    // Starting at 1 makes the first frame reach the capture threshold whatever the step, so the
    // hold stage begins with a real sample instead of the zero in held_.
    holdPhase_[0] = holdPhase_[1] = 1;
    held_[0] = held_[1] = 0;
    phase1_ = phase2_ = 0;
}

void DistortionUnit::parametersChanged() {
    const double rate = renderSampleRate();
    const double delay = double(value(0)) / 1000.0;
    // A length of 0 would read the slot about to be overwritten, which holds the oldest sample,
    // and so would a length of mask_ + 1; hence the limits.
    combLength_ = std::clamp<std::uint32_t>(std::uint32_t(std::lround(delay * rate)), 1, mask_);
    // -60 dB after `decay` passes.
    combGain_ = float(std::pow(10.0, -3.0 / double(value(1))));
    // Captures per frame: decimation 0 gives 1 (every frame), 50 gives 0.505, and 100 gives 0.01,
    // one capture in 100 frames.
    holdStep_ = 1.0 - double(value(3)) / 100.0 * 0.99;
    const double rounding = double(value(4)) / 100.0;
    // Step size of the rounding: 100 percent gives 2^-1 = 0.5, small settings approach 2^-16, and
    // 0 serves as the mark for no rounding.
    quantum_ = rounding > 0 ? float(std::pow(2.0, -(16.0 - rounding * 15.0))) : 0.0f;
    step1_ = kTwoPi * double(value(10)) / rate;
    step2_ = kTwoPi * double(value(11)) / rate;
    softClip_ = std::pow(10.0f, value(14) / 20.0f);
    mix_[0] = value(2) / 100.0f;
    mix_[1] = value(5) / 100.0f;
    mix_[2] = value(9) / 100.0f;
    mix_[3] = value(13) / 100.0f;
    finalMix_ = value(15) / 100.0f;
}

void DistortionUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    const float linear = value(6), squared = value(7), cubic = value(8);
    const float balance = value(12) / 100.0f;
    // write_ runs on without being wrapped; its overflow at 2^32 is harmless because the buffer
    // size divides 2^32.
    for (std::uint32_t i = 0; i < frames; ++i, ++write_) {
        // One carrier for both channels.
        const float carrier = balance * float(std::sin(phase1_)) + (1.0f - balance) * float(std::sin(phase2_));
        // Wrapping keeps the phase small, so the sine argument does not lose precision over a long
        // run.
        phase1_ = std::fmod(phase1_ + step1_, kTwoPi);
        phase2_ = std::fmod(phase2_ + step2_, kTwoPi);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float dry = buffers[c][i];
            float x = dry;
            if (mix_[0] > 0) {
                // The delayed value is an earlier y, not an earlier x, which makes the echoes
                // repeat, scaled by combGain_ on every pass.
                const float y = x + combGain_ * comb_[c][(write_ - combLength_) & mask_];
                // Flushing tiny values to zero stops the decaying feedback from drifting into slow
                // subnormal floats.
                comb_[c][write_ & mask_] = std::fabs(y) < 1e-30f ? 0.0f : y;
                x += (y - x) * mix_[0];
            }
            if (mix_[1] > 0) {
                holdPhase_[c] += holdStep_;
                if (holdPhase_[c] >= 1.0) {
                    // Subtracting 1 rather than zeroing keeps the fraction, so the average capture
                    // rate equals holdStep_ even when it does not divide evenly.
                    holdPhase_[c] -= 1.0;
                    held_[c] = x;
                }
                float y = held_[c];
                if (quantum_ > 0) y = std::round(y / quantum_) * quantum_;
                x += (y - x) * mix_[1];
            }
            if (mix_[2] > 0) {
                const float y = linear * x + squared * x * x + cubic * x * x * x;
                x += (y - x) * mix_[2];
            }
            if (mix_[3] > 0) x += (x * carrier - x) * mix_[3];
            // Dividing by the gain restores unity slope near zero. At -6 dB the gain is about 0.5,
            // so the result stays within about 2.0.
            x = std::tanh(softClip_ * x) / softClip_;
            buffers[c][i] = dry + (x - dry) * finalMix_;
        }
    }
}

}  // namespace av
