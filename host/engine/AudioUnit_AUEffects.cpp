/*
 * Carries the create and destroy steps that the built-in effect wrappers share, leaving only the
 * making of the node to makeEffect. The node is held twice, typed in effect_ and as avAudioUnit
 * for code that knows only the base, so destroy has to let go of both. The template bodies live
 * here, which is why the node types in use are instantiated explicitly below.
 */
#include "host/engine/AudioUnit_AUEffects.h"

#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
// A four-character code from its text (the first character in the most significant byte).
std::uint32_t code(const char* s) {
    // "sdly" gives 0x73646C79. The cast to an unsigned byte keeps a character above 0x7F from
    // spreading its sign bit over the others. The text must have at least four characters.
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}
}  // namespace

template <typename Node>
void BuiltInEffectWrapper<Node>::create(const std::string& name) {
    const std::string prefix = className_;
    if (!engine) {
        debugprint(prefix + "::ERROR: Engine is nil.");
        return;
    }
    contextName = name;
    effect_ = makeEffect();
    if (!effect_) {  // only when the built-in component is missing from the registry
        debugprint(prefix + "::create(): ERROR: The effect could not be made.");
        avAudioUnit.reset();
        return;
    }
    avAudioUnit = effect_;
    if (auto unit = audioUnit()) unit->setContextName(contextName);
    if (isMIDIGenerator()) {
        debugprint(prefix + "::create(): The audio unit reports MIDI output names. Assigning a handling block.");
        installMIDIOutputHandler();
    }
    engine->attach(avAudioUnit);
    // The delegate sees a node that is attached, but makeParameters has not run for it yet.
    if (delegate) delegate->onFoundComponent(this);
    makeParameters();
}

template <typename Node>
void BuiltInEffectWrapper<Node>::destroy() {
    if (!engine) {
        debugprint(std::string(className_) + "::ERROR: Engine is nil.");
        return;
    }
    // After a first call there is no node, so calling destroy again leaves the engine alone.
    if (avAudioUnit) {
        engine->disconnectNodeInput(avAudioUnit);
        engine->disconnectNodeOutput(avAudioUnit);
        engine->detach(avAudioUnit);
        avAudioUnit.reset();
    }
    effect_.reset();
}

template class BuiltInEffectWrapper<av::AVAudioUnitEffect>;
template class BuiltInEffectWrapper<av::AVAudioUnitDelay>;
template class BuiltInEffectWrapper<av::AVAudioUnitTimePitch>;

GenericEffectWrapper::GenericEffectWrapper(std::shared_ptr<av::AVAudioEngine> engine, const char* className,
                                           const char* subtype)
    : BuiltInEffectWrapper(std::move(engine), className) {
    cd = {au::kAudioUnitType_Effect, code(subtype), au::kAudioUnitManufacturer_Apple, 0, 0};
}

std::shared_ptr<av::AVAudioUnitEffect> GenericEffectWrapper::makeEffect() {
    av::registerBuiltInEffects();
    auto effect = av::AVAudioUnitEffect::make(cd);
    // A failed instantiation becomes null, which create logs.
    return effect ? *effect : nullptr;
}

}  // namespace zq
