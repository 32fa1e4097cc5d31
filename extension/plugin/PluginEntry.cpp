// The plug-in's one exported symbol: the factory entry point named in its component manifest.

#include "extension/audiounit/ZOVQuintaraExtensionFactory.h"

extern "C" __attribute__((visibility("default"))) au::AUAudioUnitFactory* ZOVQuintaraExtensionFactoryCreate() {
    return new zq::ZOVQuintaraExtensionFactory();
}
