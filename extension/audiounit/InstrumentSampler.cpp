#include "extension/audiounit/InstrumentSampler.h"

#include "shared/midi/Globals.h"

namespace zq {

EngineSampler::EngineSampler(std::string name, std::string soundsFolder)
    : name_(std::move(name)), soundsFolder_(std::move(soundsFolder)) {}

fnd::Result<void> EngineSampler::loadPreset(const fnd::URL& url) {
    auto loaded = engine_.loadInstrumentFile(url.path(), soundsFolder_);
    if (!loaded) {
        safeprint("AudioUnitSampler::loadPreset() : " + name_ + " : ERROR: Could not load the preset '" + url.path() +
                  "': " + loaded.error().description);
        return loaded;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = url;
    return loaded;
}

std::optional<fnd::URL> EngineSampler::currentPresetURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

}  // namespace zq
