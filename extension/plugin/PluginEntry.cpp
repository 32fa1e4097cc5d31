// The plug-in's one exported symbol: the factory entry point named in its component manifest. The
// factory is the instrument's view controller, so the host that asks the unit for its view
// controller gets the object that created the unit.

#include "extension/controllers/AudioUnitViewController.h"

extern "C" __attribute__((visibility("default"))) au::AUAudioUnitFactory* ZOVQuintaraExtensionFactoryCreate() {
    return new zq::AudioUnitViewController();
}
