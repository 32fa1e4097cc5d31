/*
 * Creates the instrument unit for a requested component: a description that does not match
 * kZOVQuintaraComponent is refused with an error before anything is built, and a failed creation
 * passes its own error on to the caller.
 */
#include "extension/audiounit/ZOVQuintaraExtensionFactory.h"

#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "platform/audiotoolbox/AudioComponent.h"

namespace zq {

fnd::Result<std::shared_ptr<au::AUAudioUnit>> ZOVQuintaraExtensionFactory::createAudioUnit(
    const au::AudioComponentDescription& description) {
    if (!au::componentMatches(kZOVQuintaraComponent, description)) {
        return fnd::Error{au::kAudioUnitErr_FailedInitialization,
                          "the ZOV Quintara plug-in makes only " + au::describe(kZOVQuintaraComponent)};
    }
    auto unit = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(description, 0);
    if (!unit) return unit.error();
    return std::shared_ptr<au::AUAudioUnit>(*unit);
}

}  // namespace zq
