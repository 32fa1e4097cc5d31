#pragma once
// A voice's envelope 1: delay, attack, hold, decay, sustain, release, and the fast release of a voice
// that is stolen or cut, each stage counted in frames. Stages of zero length are passed through at once.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/avfoundation/sampler/SamplerInstrument.h"

namespace av {

// Seconds the connections add to the attack, hold, decay and release stages, read when a stage begins.
struct EnvelopeTimeOffsets {
    double attack = 0, decay = 0, release = 0, hold = 0;
};

// A zone's factors on the hold, decay and release times (the layer's time plus the connections' offset).
// A paced release lasts its time times the envelope's value where it begins, so it falls at the pace of a
// release from the top whatever level it starts from.
struct EnvelopeScales {
    double hold = 1, decay = 1, release = 1;
    bool pacedRelease = false;
};

class VoiceEnvelope {
public:
    // Starts at the delay stage from silence.
    void start(const SamplerEnvelope& params, double sampleRate, const EnvelopeTimeOffsets& offsets,
               EnvelopeScales scales = {}) {
        params_ = &params;
        scales_ = scales;
        rate_ = sampleRate;
        value_ = 0;
        releaseAfterAttack_ = false;
        enter(EnvelopeStage::delay, &offsets);
    }

    // Moves `frames` frames on. `offsets()` gives the time offsets whenever a new stage begins; it is
    // called after the finished stage's end value is taken.
    template <typename Offsets>
    void advance(int frames, Offsets&& offsets);

    // A release during the delay or the attack waits until the attack is through, so even a note released
    // on the frame it began sounds its attack.
    template <typename Offsets>
    void release(Offsets&& offsets) {
        if (stage_ == EnvelopeStage::delay || stage_ == EnvelopeStage::attack) {
            releaseAfterAttack_ = true;
            return;
        }
        const EnvelopeTimeOffsets o = offsets();
        enter(EnvelopeStage::release, &o);
    }

    void fastRelease() {
        if (fading()) return;
        releaseAfterAttack_ = false;
        enter(EnvelopeStage::fastRelease, nullptr);
    }

    double value() const { return value_; }
    EnvelopeStage stage() const { return stage_; }
    bool finished() const { return stage_ == EnvelopeStage::done; }
    // Cut short or finished: such a voice no longer counts as sounding.
    bool fading() const { return stage_ == EnvelopeStage::fastRelease || stage_ == EnvelopeStage::done; }

private:
    static bool ends(EnvelopeStage s) { return s == EnvelopeStage::release || s == EnvelopeStage::fastRelease; }
    static EnvelopeStage after(EnvelopeStage s) {
        return ends(s) ? EnvelopeStage::done : EnvelopeStage(static_cast<int>(s) + 1);
    }
    // Enters `stage`, or the first stage after it that has a length. Without `offsets` the stages take
    // their preset times.
    void enter(EnvelopeStage stage, const EnvelopeTimeOffsets* offsets);
    // Moves `frames` frames on within the current stage.
    void step(int frames) {
        stageCount_ += frames;
        const double p = double(stageCount_) / double(stageLength_);
        value_ = stageStart_ + (stageTarget_ - stageStart_) * shape(p, curve_);
    }
    // Progress `p` (0 .. 1) through a stage shaped by its curve.
    static double shape(double p, EnvelopeCurve curve) {
        if (curve == EnvelopeCurve::exponential) {  // fast start, settles at the end
            return (1.0 - std::exp(-kExponentialSteepness * p)) * kExponentialNorm;
        }
        return p;
    }
    static constexpr double kExponentialSteepness = 5.0;
    static const double kExponentialNorm;

    const SamplerEnvelope* params_ = nullptr;
    EnvelopeScales scales_;
    double rate_ = 44100;
    EnvelopeStage stage_ = EnvelopeStage::delay;
    EnvelopeCurve curve_ = EnvelopeCurve::linear;
    double value_ = 0, stageStart_ = 0, stageTarget_ = 0;
    std::int64_t stageLength_ = 0, stageCount_ = 0;
    bool releaseAfterAttack_ = false;  // released before its attack was through
};

template <typename Offsets>
void VoiceEnvelope::advance(int frames, Offsets&& offsets) {
    while (frames > 0 && stage_ != EnvelopeStage::sustain && stage_ != EnvelopeStage::done) {
        const std::int64_t n = std::min<std::int64_t>(frames, stageLength_ - stageCount_);
        frames -= int(n);
        step(int(n));
        if (stageCount_ < stageLength_) continue;
        value_ = stageTarget_;
        const EnvelopeTimeOffsets o = offsets();
        enter(after(stage_), &o);
        if (releaseAfterAttack_ && stage_ > EnvelopeStage::attack && stage_ < EnvelopeStage::release) {
            releaseAfterAttack_ = false;
            enter(EnvelopeStage::release, &o);
        }
    }
}

}  // namespace av
