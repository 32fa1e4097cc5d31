#pragma once
// The built-in effect components and their descriptions. `registerBuiltInEffects` puts every one
// into the component registry once per process (the platform library does it when it loads; later
// calls do nothing), so a host creates them by description like any other unit.

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace av {

inline constexpr au::AudioComponentDescription kReverbDescription{au::kAudioUnitType_Effect, au::fourCC("rvrb"),
                                                                  au::kAudioUnitManufacturer_Apple, 0, 0};
inline constexpr au::AudioComponentDescription kNBandEQDescription{au::kAudioUnitType_Effect, au::fourCC("nbeq"),
                                                                   au::kAudioUnitManufacturer_Apple, 0, 0};
inline constexpr au::AudioComponentDescription kPeakLimiterDescription{au::kAudioUnitType_Effect, au::fourCC("lmtr"),
                                                                       au::kAudioUnitManufacturer_Apple, 0, 0};

namespace detail {
constexpr au::AudioComponentDescription effect(const char (&subtype)[5]) {
    return {au::kAudioUnitType_Effect, au::fourCC(subtype), au::kAudioUnitManufacturer_Apple, 0, 0};
}
}  // namespace detail

inline constexpr au::AudioComponentDescription kDelayDescription = detail::effect("dely");
inline constexpr au::AudioComponentDescription kSampleDelayDescription = detail::effect("sdly");
inline constexpr au::AudioComponentDescription kReverb2Description = detail::effect("rvb2");
inline constexpr au::AudioComponentDescription kDynamicsProcessorDescription = detail::effect("dcmp");
inline constexpr au::AudioComponentDescription kDistortionDescription = detail::effect("dist");
inline constexpr au::AudioComponentDescription kBandPassDescription = detail::effect("bpas");
inline constexpr au::AudioComponentDescription kLowPassDescription = detail::effect("lpas");
inline constexpr au::AudioComponentDescription kHighPassDescription = detail::effect("hpas");
inline constexpr au::AudioComponentDescription kLowShelfDescription = detail::effect("lshf");
inline constexpr au::AudioComponentDescription kHighShelfDescription = detail::effect("hshf");
inline constexpr au::AudioComponentDescription kParametricEQDescription = detail::effect("pmeq");
inline constexpr au::AudioComponentDescription kNewTimePitchDescription = detail::effect("nutp");

void registerBuiltInEffects();

}  // namespace av
