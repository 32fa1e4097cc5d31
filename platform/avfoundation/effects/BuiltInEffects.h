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

void registerBuiltInEffects();

}  // namespace av
