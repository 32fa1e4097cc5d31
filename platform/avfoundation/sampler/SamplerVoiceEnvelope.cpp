/*
 * Moves a voice's envelope into a stage and fixes its target, length and curve. A stage that
 * rounds to no frames is passed through at once: its target becomes the value and the loop goes on
 * to the following stage, until one has a length or the envelope reaches sustain or its end.
 * Offsets are optional, and a null pointer leaves the preset's times as they are.
 */
#include "platform/avfoundation/sampler/SamplerVoiceEnvelope.h"

#include <cmath>

namespace av {

// Worked out when the library loads, so the render thread never runs a guarded first-time initialisation.
const double VoiceEnvelope::kExponentialNorm = 1.0 / (1.0 - std::exp(-VoiceEnvelope::kExponentialSteepness));

void VoiceEnvelope::enter(EnvelopeStage stage, const EnvelopeTimeOffsets* offsets) {
    const SamplerEnvelope& e = *params_;
    for (;;) {
        stage_ = stage;
        // Stages start from the current value, so a release during the attack at 0.6 falls from
        // 0.6 without a jump.
        stageStart_ = value_;
        stageCount_ = 0;
        double seconds = 0;
        switch (stage) {
            case EnvelopeStage::delay: stageTarget_ = 0, seconds = e.delay, curve_ = EnvelopeCurve::linear; break;
            case EnvelopeStage::attack:
                stageTarget_ = 1, seconds = e.attack + (offsets ? offsets->attack : 0), curve_ = e.attackCurve;
                break;
            case EnvelopeStage::hold:
                // A negative offset can shorten the stage only to zero, and that is settled before
                // scaling.
                stageTarget_ = 1, seconds = std::max(0.0, e.hold + (offsets ? offsets->hold : 0)) * scales_.hold;
                curve_ = EnvelopeCurve::linear;
                break;
            case EnvelopeStage::decay:
                stageTarget_ = e.sustain, seconds = std::max(0.0, e.decay + (offsets ? offsets->decay : 0)) * scales_.decay;
                curve_ = e.decayCurve;
                break;
            // Sustain has no length of its own and holds its level until another stage is entered.
            case EnvelopeStage::sustain: value_ = e.sustain, stageLength_ = 0; return;
            case EnvelopeStage::release:
                stageTarget_ = 0, seconds = std::max(0.0, e.release + (offsets ? offsets->release : 0)) * scales_.release;
                // A paced release shortens with the level: 2 seconds from a value of 0.25 takes
                // 0.5 seconds.
                if (scales_.pacedRelease) seconds *= std::clamp(value_, 0.0, 1.0);
                curve_ = e.releaseCurve;
                break;
            case EnvelopeStage::fastRelease:
                stageTarget_ = 0, seconds = e.fastRelease, curve_ = EnvelopeCurve::linear;
                break;
            default: value_ = 0; return;
        }
        // Rounded to the nearest frame and capped at 600 seconds: 0.01 seconds at 44100 Hz is 441
        // frames.
        stageLength_ = std::int64_t(std::clamp(seconds, 0.0, 600.0) * rate_ + 0.5);
        if (stageLength_ > 0) return;
        value_ = stageTarget_;
        stage = after(stage);
    }
}

}  // namespace av
