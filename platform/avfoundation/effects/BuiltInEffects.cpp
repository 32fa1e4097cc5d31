#include "platform/avfoundation/effects/BuiltInEffects.h"

#include <mutex>

#include "platform/avfoundation/effects/EQUnit.h"
#include "platform/avfoundation/effects/PeakLimiterUnit.h"
#include "platform/avfoundation/effects/ReverbUnit.h"

namespace av {

void registerBuiltInEffects() {
    static std::once_flag once;
    std::call_once(once, [] {
        BuiltInEffectUnit::registerComponent<ReverbUnit>(kReverbDescription, "Platform: Reverb");
        BuiltInEffectUnit::registerComponent<EQUnit>(kNBandEQDescription, "Platform: AUNBandEQ");
        BuiltInEffectUnit::registerComponent<PeakLimiterUnit>(kPeakLimiterDescription, "Platform: AUPeakLimiter");
    });
}

namespace {
// Registered when the platform library loads, so a host finds them by description from the start.
const bool kRegistered = (registerBuiltInEffects(), true);
}  // namespace

}  // namespace av
