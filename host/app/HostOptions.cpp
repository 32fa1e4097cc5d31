/*
 * Keeps one process-wide set of start options and builds engines from it; the options must be set
 * before makeEngine() reads them.
 */
#include "host/app/HostOptions.h"

#include "platform/foundation/Log.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

HostOptions& HostOptions::current() {
    static HostOptions options;
    return options;
}

std::shared_ptr<av::AVAudioEngine> HostOptions::makeEngine() const {
    auto engine = std::make_shared<av::AVAudioEngine>();
    // On this path no driver is set: `driver` is not read, and driverOptions gives only its sample
    // rate.
    if (manualRendering) {
        if (auto r = engine->enableManualRenderingMode(av::AVAudioFormat(driverOptions.sampleRate, 2), 512); !r)
            fnd::Log::writeLine("the engine cannot render offline: " + r.error().description);
    } else
        engine->setAudioDriver(av::makeAudioDriver(driver, driverOptions));
    return engine;
}

void nameHostModule() { MIDISequence::setModuleName("ZOV_Quintara_Vozer"); }

}  // namespace zq
