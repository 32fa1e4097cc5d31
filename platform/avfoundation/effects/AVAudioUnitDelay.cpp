/*
 * Builds the delay and time-pitch nodes around their built-in units, and reads or writes a hosted
 * unit's parameters by address through its parameter tree, so the nodes' properties keep no copy.
 */
#include "platform/avfoundation/effects/AVAudioUnitDelay.h"

#include "platform/avfoundation/effects/BuiltInEffects.h"

namespace av {

std::shared_ptr<AVAudioUnitDelay> AVAudioUnitDelay::create() {
    // Must come before instantiateUnit, which looks the unit up by its description.
    registerBuiltInEffects();
    // The built-in unit is always registered and cannot fail to initialise.
    return std::make_shared<AVAudioUnitDelay>(instantiateUnit(kDelayDescription).value());
}

std::shared_ptr<AVAudioUnitTimePitch> AVAudioUnitTimePitch::create() {
    registerBuiltInEffects();
    return std::make_shared<AVAudioUnitTimePitch>(instantiateUnit(kNewTimePitchDescription).value());
}

float nodeParameter(const AVAudioUnit& node, au::AUParameterAddress address) {
    auto p = node.AUAudioUnit()->parameterTree()->parameterWithAddress(address);
    return p ? p->value() : 0.0f;
}

void setNodeParameter(const AVAudioUnit& node, au::AUParameterAddress address, float value) {
    // An address the unit lacks is ignored.
    if (auto p = node.AUAudioUnit()->parameterTree()->parameterWithAddress(address)) p->setValue(value);
}

}  // namespace av
