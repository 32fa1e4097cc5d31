/*
 * Creates the equaliser node and gives each band of its unit a view that reads and writes the
 * unit's parameter tree. A view holds only the shared tree and its band index, so no setting is
 * stored twice. The band count must be set on the unit before the node is constructed, because the
 * constructor makes the views.
 */
#include "platform/avfoundation/effects/AVAudioUnitEQ.h"

#include <algorithm>
#include <cmath>

#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/EQUnit.h"

namespace av {

float AVAudioUnitEQFilterParameters::get(au::AUParameterAddress base) const {
    // A parameter's addresses run on by band: band 2's frequency is at kFrequency + 2.
    auto p = tree_->parameterWithAddress(base + band_);
    return p ? p->value() : 0.0f;
}

void AVAudioUnitEQFilterParameters::set(au::AUParameterAddress base, float value) {
    if (auto p = tree_->parameterWithAddress(base + band_)) p->setValue(value);
}

AVAudioUnitEQFilterType AVAudioUnitEQFilterParameters::filterType() const {
    // The type is held as a float, so it is rounded; a cast alone would turn 2.9999 into 2, not 3.
    return static_cast<AVAudioUnitEQFilterType>(std::lround(get(EQUnit::kFilterType)));
}
void AVAudioUnitEQFilterParameters::setFilterType(AVAudioUnitEQFilterType type) { set(EQUnit::kFilterType, float(type)); }
float AVAudioUnitEQFilterParameters::frequency() const { return get(EQUnit::kFrequency); }
void AVAudioUnitEQFilterParameters::setFrequency(float hz) { set(EQUnit::kFrequency, hz); }
float AVAudioUnitEQFilterParameters::bandwidth() const { return get(EQUnit::kBandwidth); }
void AVAudioUnitEQFilterParameters::setBandwidth(float octaves) { set(EQUnit::kBandwidth, octaves); }
float AVAudioUnitEQFilterParameters::gain() const { return get(EQUnit::kGain); }
void AVAudioUnitEQFilterParameters::setGain(float dB) { set(EQUnit::kGain, dB); }
// The switch is a float parameter too: 0.5 and above count as on.
bool AVAudioUnitEQFilterParameters::bypass() const { return get(EQUnit::kBypassBand) >= 0.5f; }
void AVAudioUnitEQFilterParameters::setBypass(bool bypass) { set(EQUnit::kBypassBand, bypass ? 1.0f : 0.0f); }

std::shared_ptr<AVAudioUnitEQ> AVAudioUnitEQ::create(std::uint32_t numberOfBands) {
    registerBuiltInEffects();
    auto unit = instantiateUnit(kNBandEQDescription).value();  // built in: always there
    // Done before the node exists, as its constructor reads the count. A request for 0 bands gives
    // 1, and one above kMaximumBands gives that maximum.
    if (auto* eq = dynamic_cast<EQUnit*>(unit.get()))
        eq->setNumberOfBands(std::clamp<std::uint32_t>(numberOfBands, 1, EQUnit::kMaximumBands));
    return std::make_shared<AVAudioUnitEQ>(unit);
}

AVAudioUnitEQ::AVAudioUnitEQ(std::shared_ptr<au::AUAudioUnit> unit) : AVAudioUnitEffect(std::move(unit)) {
    // The argument has been moved into the base, so the unit is fetched back from there. A unit
    // that is not an EQUnit leaves bands() empty.
    if (auto* eq = dynamic_cast<EQUnit*>(AUAudioUnit().get())) {
        for (std::uint32_t b = 0; b < eq->numberOfBands(); ++b)
            bands_.push_back(AVAudioUnitEQFilterParameters(eq->parameterTree(), b));
    }
}

float AVAudioUnitEQ::globalGain() const {
    // One value for the whole unit, so no band index is added to the address.
    auto p = AUAudioUnit()->parameterTree()->parameterWithAddress(EQUnit::kGlobalGain);
    return p ? p->value() : 0.0f;
}

void AVAudioUnitEQ::setGlobalGain(float dB) {
    if (auto p = AUAudioUnit()->parameterTree()->parameterWithAddress(EQUnit::kGlobalGain)) p->setValue(dB);
}

}  // namespace av
