#pragma once
// The time and pitch unit ("aufx" "nutp", also the `AVAudioUnitTimePitch` node's unit): plays its
// input faster or slower and shifts its pitch, through Rubber Band's real-time stretcher, with its finer engine (the faster one misses the pitch
// of low pure tones by up to 2 %).
//
// Parameters: 0 rate (1/32-32: 2 plays twice as fast, so the output lasts half as long), 1 pitch
// (cents, -2400-2400), 4 overlap (3-32, kept for the state; the stretcher chooses its own windows),
// 6 enable peak locking (0 or 1: phase-locked or independent channels' phases).
//
// At rate 1 and pitch 0 the unit is the identity: the input passes untouched and without delay.
// Otherwise each slice pulls as much input as the stretcher asks for (at most 64 pulls of the
// slice size per slice), so the unit consumes `rate` frames of input per output frame; output the
// stretcher has not yet produced (its start-up latency) is silence.
//
// Rubber Band is opened when the first unit is prepared; where it cannot be, the unit passes its input
// through unchanged (the log says why).

#include <memory>
#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class TimePitchUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kRate = 0;
    static constexpr au::AUParameterAddress kPitch = 1;
    static constexpr au::AUParameterAddress kOverlap = 4;
    static constexpr au::AUParameterAddress kEnablePeakLocking = 6;

    TimePitchUnit();
    ~TimePitchUnit() override;
    au::AUInternalRenderBlock internalRenderBlock() override;
    double latency() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void unprepare() override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    au::OSStatus renderStretched(au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                             au::AUAudioFrameCount frames, au::AudioBufferList* output,
                             const au::AURenderEvent* events, const au::AURenderPullInputBlock& pull);

    class Stretcher;
    std::unique_ptr<Stretcher> stretcher_;
    std::vector<float> input_[2];
    au::AudioBufferList inputList_;
    std::uint32_t maximumFrames_ = 0;
    double inputSampleTime_ = 0;
    bool identity_ = true;
    bool wasIdentity_ = true;
    au::AUInternalRenderBlock baseBlock_;
};

}  // namespace av
