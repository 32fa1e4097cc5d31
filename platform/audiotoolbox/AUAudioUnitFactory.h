#pragma once
// What a plug-in library provides: a factory object that creates its audio units. The library
// exports one C function (named in the component's manifest) that returns a new factory; the caller
// owns it. In an instrument plug-in the factory is also the unit's view controller, which is what
// `AUAudioUnit::requestViewController` hands back to the host.

#include <memory>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/foundation/Result.h"

namespace au {

class AUAudioUnitFactory {
public:
    virtual ~AUAudioUnitFactory() = default;
    // May be called on any thread. The unit the factory returns holds the factory; a factory that keeps
    // its unit must keep it weakly (or release it when the host is done), or neither is ever freed.
    virtual fnd::Result<std::shared_ptr<AUAudioUnit>> createAudioUnit(const AudioComponentDescription& description) = 0;
    // Takes ownership of a factory that an entry point made with `new`. A factory that is shared
    // under another base too (a view controller) overrides it to make the owning pointer for its own
    // type, so that its other base can share itself.
    virtual std::shared_ptr<AUAudioUnitFactory> makeShared() { return std::shared_ptr<AUAudioUnitFactory>(this); }
};

}  // namespace au

// Signature of the exported entry point: returns a new factory (owned by the caller), or null.
extern "C" {
typedef au::AUAudioUnitFactory* (*AUAudioUnitFactoryEntryPoint)();
}

// Entry point name used when a manifest names none.
#define AU_AUDIO_UNIT_FACTORY_DEFAULT_SYMBOL "AUAudioUnitFactoryCreate"
