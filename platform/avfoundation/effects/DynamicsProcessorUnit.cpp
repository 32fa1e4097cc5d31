/*
 * Applies one level-dependent gain to both channels, frame by frame and in place. process() takes
 * the louder channel's peak in dB, smooths it into envelope_, asks curveGain() for the gain change
 * at that level and multiplies it by the master gain. parametersChanged() derives the smoothing
 * factors from the render rate, and resetDSP() puts the envelope and meters back to silence. The
 * meters are written once at the end of each process() call.
 */
#include "platform/avfoundation/effects/DynamicsProcessorUnit.h"

#include <algorithm>
#include <cmath>

namespace av {

namespace {
constexpr double kFloorDB = -120;
// Positions in the parameter table below, not the parameter addresses (1000, 2000, 3000);
// inserting a row before them means changing these.
constexpr std::size_t kCompressionMeter = 7, kInputMeter = 8, kOutputMeter = 9;

// 1e-6 is exactly -120 dB, so the curve meets the floor without a jump, and the logarithm of zero
// is avoided.
double toDB(double amplitude) { return amplitude > 1e-6 ? 20.0 * std::log10(amplitude) : kFloorDB; }
}  // namespace

DynamicsProcessorUnit::DynamicsProcessorUnit()
    : BuiltInEffectUnit({
          {kThreshold, "threshold", "Threshold", -40.0f, 20.0f, -20.0f, au::kAudioUnitParameterUnit_Decibels},
          {kHeadRoom, "headRoom", "Head Room", 0.1f, 40.0f, 5.0f, au::kAudioUnitParameterUnit_Decibels},
          {kExpansionRatio, "expansionRatio", "Expansion Ratio", 1.0f, 50.0f, 2.0f, au::kAudioUnitParameterUnit_Rate},
          {kExpansionThreshold, "expansionThreshold", "Expansion Threshold", -120.0f, 0.0f, -100.0f,
           au::kAudioUnitParameterUnit_Decibels},
          {kAttackTime, "attackTime", "Attack Time", 0.0001f, 0.2f, 0.001f, au::kAudioUnitParameterUnit_Seconds},
          {kReleaseTime, "releaseTime", "Release Time", 0.01f, 3.0f, 0.05f, au::kAudioUnitParameterUnit_Seconds},
          {kMasterGain, "masterGain", "Master Gain", -40.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels},
          {kCompressionAmount, "compressionAmount", "Compression Amount", -120.0f, 0.0f, 0.0f,
           au::kAudioUnitParameterUnit_Decibels, std::nullopt, true},
          {kInputAmplitude, "inputAmplitude", "Input Amplitude", -120.0f, 20.0f, -120.0f,
           au::kAudioUnitParameterUnit_Decibels, std::nullopt, true},
          {kOutputAmplitude, "outputAmplitude", "Output Amplitude", -120.0f, 20.0f, -120.0f,
           au::kAudioUnitParameterUnit_Decibels, std::nullopt, true},
      }) {}

double DynamicsProcessorUnit::curveGain(double level, double threshold, double headRoom, double expansionThreshold,
                                        double expansionRatio) {
    // With T = -20, H = 5 and L = 0 the output level is -20 + 5 x (1 - e^-4), about -15.1, so the
    // gain is -15.1 dB. This test comes first, so compression wins if the expansion threshold is
    // set above the threshold.
    if (level > threshold) return threshold + headRoom * (1.0 - std::exp(-(level - threshold) / headRoom)) - level;
    // With E = -100, ratio 2 and L = -110 the gain is -10 dB, taking the output to -120. A ratio
    // of 1 gives no change.
    if (level < expansionThreshold) return (level - expansionThreshold) * (expansionRatio - 1.0);
    return 0.0;
}

fnd::Result<void> DynamicsProcessorUnit::prepare(double, std::uint32_t, std::uint32_t) { return {}; }

void DynamicsProcessorUnit::resetDSP() {
    envelope_ = kFloorDB;
    setMeter(kCompressionMeter, 0.0f);
    setMeter(kInputMeter, float(kFloorDB));
    setMeter(kOutputMeter, float(kFloorDB));
}

void DynamicsProcessorUnit::parametersChanged() {
    const double rate = renderSampleRate();
    // The distance to the target shrinks to 1/e in the set time: 1 ms at 48 kHz is 48 frames, a
    // factor of exp(-1/48), about 0.979.
    attack_ = std::exp(-1.0 / (double(value(4)) * rate));
    release_ = std::exp(-1.0 / (double(value(5)) * rate));
    masterGain_ = std::pow(10.0f, value(6) / 20.0f);
}

void DynamicsProcessorUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    const double threshold = value(0), headRoom = value(1), ratio = value(2), expansion = value(3);
    float inPeak = 0, outPeak = 0;
    double lastGain = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float peak = 0;
        // The peak over the channels has to be complete before the samples are scaled below, since
        // the buffers are overwritten.
        for (std::uint32_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(buffers[c][i]));
        inPeak = std::max(inPeak, peak);
        const double level = toDB(peak);
        // A rising level uses the attack factor, a falling or equal one the release factor.
        const double k = level > envelope_ ? attack_ : release_;
        envelope_ = level + (envelope_ - level) * k;
        lastGain = curveGain(envelope_, threshold, headRoom, expansion, ratio);
        const float gain = float(std::pow(10.0, lastGain / 20.0)) * masterGain_;
        for (std::uint32_t c = 0; c < channels; ++c) {
            buffers[c][i] *= gain;
            outPeak = std::max(outPeak, std::fabs(buffers[c][i]));
        }
    }
    // Shows the curve gain of the last frame, without the master gain. The clamp matters for steep
    // expansion: 20 dB below the threshold at ratio 50 asks for -980 dB.
    setMeter(kCompressionMeter, float(std::clamp(lastGain, kFloorDB, 0.0)));
    setMeter(kInputMeter, float(std::min(toDB(inPeak), 20.0)));
    setMeter(kOutputMeter, float(std::min(toDB(outPeak), 20.0)));
}

}  // namespace av
