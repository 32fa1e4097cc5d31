/*
 * Creates the reverb node around the built-in unit and passes preset and mix changes on to that
 * unit, which holds the values.
 */
#include "platform/avfoundation/effects/AVAudioUnitReverb.h"

#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/ReverbUnit.h"

namespace av {

std::shared_ptr<AVAudioUnitReverb> AVAudioUnitReverb::create() {
    registerBuiltInEffects();
    auto unit = instantiateUnit(kReverbDescription);
    // The built-in unit is always registered and cannot fail to initialise.
    return std::make_shared<AVAudioUnitReverb>(unit.value());
}

void AVAudioUnitReverb::loadFactoryPreset(AVAudioUnitReverbPreset preset) {
    const auto presets = AUAudioUnit()->factoryPresets();
    const auto n = static_cast<std::int64_t>(preset);
    // The preset's number is used as an index into the unit's own list; one outside it changes
    // nothing. The sign is tested before the cast, which would make a negative number huge.
    if (n >= 0 && std::size_t(n) < presets.size()) AUAudioUnit()->setCurrentPreset(presets[std::size_t(n)]);
}

float AVAudioUnitReverb::wetDryMix() const {
    auto p = AUAudioUnit()->parameterTree()->parameterWithAddress(ReverbUnit::kWetDryMix);
    // Reads 0 if the unit has no such parameter.
    return p ? p->value() : 0.0f;
}

void AVAudioUnitReverb::setWetDryMix(float percent) {
    if (auto p = AUAudioUnit()->parameterTree()->parameterWithAddress(ReverbUnit::kWetDryMix)) p->setValue(percent);
}

}  // namespace av
