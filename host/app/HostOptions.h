#pragma once
// How the program was started: which audio driver the main screen's engine uses.

#include <optional>
#include <string>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/drivers/AudioDriver.h"

namespace zq {

struct HostOptions {
    av::AudioDriverKind driver = av::AudioDriverKind::jack;
    av::AudioDriverOptions driverOptions;
    // Set for the headless job: the engine renders offline, pulled by the caller.
    bool manualRendering = false;
    // JACK was asked for but no server answered: the program plays into the null driver, unheard.
    bool noServerAtStart = false;

    static HostOptions& current();
    // A new platform engine with this driver (or in manual rendering mode).
    std::shared_ptr<av::AVAudioEngine> makeEngine() const;
};

// Names the program as the module of its render records, so that their lines say the program and not
// the instrument (the plug-in keeps its own copy of that name). Called once at start-up.
void nameHostModule();

}  // namespace zq
