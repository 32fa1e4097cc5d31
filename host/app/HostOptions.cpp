#include "host/app/HostOptions.h"

namespace zq {

HostOptions& HostOptions::current() {
    static HostOptions options;
    return options;
}

std::shared_ptr<av::AVAudioEngine> HostOptions::makeEngine() const {
    auto engine = std::make_shared<av::AVAudioEngine>();
    if (manualRendering)
        engine->enableManualRenderingMode(av::AVAudioFormat(driverOptions.sampleRate, 2), 512);
    else
        engine->setAudioDriver(av::makeAudioDriver(driver, driverOptions));
    return engine;
}

}  // namespace zq
