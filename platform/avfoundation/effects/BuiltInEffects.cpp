/*
 * Fills the component registry with the platform's effect units, each entered as a description, a
 * name and a way to make its factory. The constant at the end calls `registerBuiltInEffects`
 * during static initialisation, and explicit calls pass through the same once flag, so the list is
 * entered a single time.
 */
#include "platform/avfoundation/effects/BuiltInEffects.h"

#include <mutex>

#include "platform/avfoundation/effects/DelayUnits.h"
#include "platform/avfoundation/effects/DistortionUnit.h"
#include "platform/avfoundation/effects/DynamicsProcessorUnit.h"
#include "platform/avfoundation/effects/EQUnit.h"
#include "platform/avfoundation/effects/FilterUnits.h"
#include "platform/avfoundation/effects/PeakLimiterUnit.h"
#include "platform/avfoundation/effects/Reverb2Unit.h"
#include "platform/avfoundation/effects/ReverbUnit.h"
#include "platform/avfoundation/effects/TimePitchUnit.h"

namespace av {

void registerBuiltInEffects() {
    static std::once_flag once;
    // Callers that arrive while the list is being filled wait here until it is complete. If an
    // entry throws, the flag stays unset and the next call starts again from the first entry.
    std::call_once(once, [] {
        // No unit is built here: the registry receives a function that makes a factory, and the
        // factory builds the unit when asked. The descriptions are compile-time constants, so they
        // are ready even during static initialisation.
        BuiltInEffectUnit::registerComponent<ReverbUnit>(kReverbDescription, "Platform: Reverb");
        BuiltInEffectUnit::registerComponent<EQUnit>(kNBandEQDescription, "Platform: AUNBandEQ");
        BuiltInEffectUnit::registerComponent<PeakLimiterUnit>(kPeakLimiterDescription, "Platform: AUPeakLimiter");
        BuiltInEffectUnit::registerComponent<DelayUnit>(kDelayDescription, "Platform: AUDelay");
        BuiltInEffectUnit::registerComponent<SampleDelayUnit>(kSampleDelayDescription, "Platform: AUSampleDelay");
        BuiltInEffectUnit::registerComponent<Reverb2Unit>(kReverb2Description, "Platform: AUReverb2");
        BuiltInEffectUnit::registerComponent<DynamicsProcessorUnit>(kDynamicsProcessorDescription,
                                                                    "Platform: AUDynamicsProcessor");
        BuiltInEffectUnit::registerComponent<DistortionUnit>(kDistortionDescription, "Platform: AUDistortion");
        BuiltInEffectUnit::registerComponent<BandPassFilterUnit>(kBandPassDescription, "Platform: AUBandpass");
        BuiltInEffectUnit::registerComponent<LowPassFilterUnit>(kLowPassDescription, "Platform: AULowpass");
        BuiltInEffectUnit::registerComponent<HighPassFilterUnit>(kHighPassDescription, "Platform: AUHighpass");
        BuiltInEffectUnit::registerComponent<LowShelfFilterUnit>(kLowShelfDescription, "Platform: AULowShelfFilter");
        BuiltInEffectUnit::registerComponent<HighShelfFilterUnit>(kHighShelfDescription, "Platform: AUHighShelfFilter");
        BuiltInEffectUnit::registerComponent<ParametricEQUnit>(kParametricEQDescription, "Platform: AUParametricEQ");
        BuiltInEffectUnit::registerComponent<TimePitchUnit>(kNewTimePitchDescription, "Platform: AUNewTimePitch");
    });
}

namespace {
// Registered when the platform library loads, so a host finds them by description from the start.
const bool kRegistered = (registerBuiltInEffects(), true);
}  // namespace

}  // namespace av
