#pragma once
// Wrappers of the platform's built-in effects, one class per effect, so that the effect-bus engine
// creates, attaches, observes and removes any of them alike. Each makes its node on `create`,
// names it, attaches it to the engine (unconnected), tells the delegate and reads its parameters;
// `destroy` disconnects, detaches and forgets it. Log lines carry the class's own name.

#include <memory>
#include <string>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/AVAudioUnitDelay.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

// The common body of the wrappers; `Node` is the node type the wrapper holds.
template <typename Node>
class BuiltInEffectWrapper : public AudioUnitBase {
public:
    void create(const std::string& name) override;
    void destroy() override;

protected:
    BuiltInEffectWrapper(std::shared_ptr<av::AVAudioEngine> engine, const char* className)
        : AudioUnitBase(std::move(engine)), className_(className) {}
    virtual std::shared_ptr<Node> makeEffect() = 0;

    std::shared_ptr<Node> effect_;  // the node while live; each class names it

private:
    const char* className_;
};

// A wrapper of a generic effect node made from its component description `cd`.
class GenericEffectWrapper : public BuiltInEffectWrapper<av::AVAudioUnitEffect> {
public:
    au::AudioComponentDescription cd{};

protected:
    GenericEffectWrapper(std::shared_ptr<av::AVAudioEngine> engine, const char* className, const char* subtype);
    std::shared_ptr<av::AVAudioUnitEffect> makeEffect() override;
};

#define ZQ_GENERIC_EFFECT_WRAPPER(Class, field, subtype)                                              \
    class Class final : public GenericEffectWrapper {                                                 \
    public:                                                                                           \
        explicit Class(std::shared_ptr<av::AVAudioEngine> engine)                                     \
            : GenericEffectWrapper(std::move(engine), #Class, subtype) {}                             \
        std::shared_ptr<av::AVAudioUnitEffect>& field = effect_;                                      \
    };

ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUSampleDelay, sampleDelay, "sdly")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUReverb2, reverb2, "rvb2")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUPeakLimiter, peakLimiter, "lmtr")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUDynamicsProcessor, dynamicsProcessor, "dcmp")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUDistortion, distortion, "dist")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUBandPassFilter, bandPassFilter, "bpas")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AULowPassFilter, lowPassFilter, "lpas")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AULowShelfFilter, lowShelfFilter, "lshf")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUHighPassFilter, highPassFilter, "hpas")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUHighShelfFilter, highShelfFilter, "hshf")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUParametricEQ, parametricEQ, "pmeq")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUNBandEQ, nBandEQ, "nbeq")
ZQ_GENERIC_EFFECT_WRAPPER(AudioUnit_AUNewTimePitch, newTimePitch, "nutp")
#undef ZQ_GENERIC_EFFECT_WRAPPER

// The platform's dedicated delay node.
class AudioUnit_AUDelay final : public BuiltInEffectWrapper<av::AVAudioUnitDelay> {
public:
    explicit AudioUnit_AUDelay(std::shared_ptr<av::AVAudioEngine> engine)
        : BuiltInEffectWrapper(std::move(engine), "AudioUnit_AUDelay") {}
    std::shared_ptr<av::AVAudioUnitDelay>& delayAU = effect_;

protected:
    std::shared_ptr<av::AVAudioUnitDelay> makeEffect() override { return av::AVAudioUnitDelay::create(); }
};

// The platform's dedicated time-pitch node.
class AudioUnit_AUPitch final : public BuiltInEffectWrapper<av::AVAudioUnitTimePitch> {
public:
    explicit AudioUnit_AUPitch(std::shared_ptr<av::AVAudioEngine> engine)
        : BuiltInEffectWrapper(std::move(engine), "AudioUnit_AUPitch") {}
    std::shared_ptr<av::AVAudioUnitTimePitch>& timePitch = effect_;

protected:
    std::shared_ptr<av::AVAudioUnitTimePitch> makeEffect() override { return av::AVAudioUnitTimePitch::create(); }
};

extern template class BuiltInEffectWrapper<av::AVAudioUnitEffect>;
extern template class BuiltInEffectWrapper<av::AVAudioUnitDelay>;
extern template class BuiltInEffectWrapper<av::AVAudioUnitTimePitch>;

}  // namespace zq
