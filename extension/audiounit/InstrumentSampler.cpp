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

NodeSampler::NodeSampler(std::string name, std::string soundsFolder)
    : name_(std::move(name)), node_(std::make_shared<av::AVAudioUnitSampler>()) {
    node_->samplerUnit().setSoundsFolder(std::move(soundsFolder));
    unit().setContextName(name_);
}

fnd::Result<void> NodeSampler::loadPreset(const fnd::URL& url) {
    auto loaded = node_->loadInstrument(url);
    if (!loaded) {
        safeprint("AudioUnitSampler::loadPreset() : " + name_ + " : ERROR: Could not load the preset '" + url.path() +
                  "': " + loaded.error().description);
        return loaded;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = url;
    return loaded;
}

std::optional<fnd::URL> NodeSampler::currentPresetURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

fnd::PlistValue NodeSampler::fullState() const {
    auto state = unit().fullState();
    return state ? fnd::PlistValue(*state) : fnd::PlistValue();
}

fnd::Result<void> NodeSampler::allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) {
    au::AUAudioUnit& u = unit();
    if (u.renderResourcesAllocated()) u.deallocateRenderResources();
    if (auto set = u.outputBusses()[0].setFormat(au::AUAudioFormat::standard(sampleRate, 2)); !set) return set;
    u.outputBusses()[0].setShouldAllocateBuffer(true);
    u.setMaximumFramesToRender(maximumFrames);
    if (auto allocated = u.allocateRenderResources(); !allocated) return allocated;
    block_ = u.internalRenderBlock();
    return {};
}

void NodeSampler::deallocateRenderResources() {
    if (unit().renderResourcesAllocated()) unit().deallocateRenderResources();
}

double NodeSampler::sampleRate() const { return unit().outputBusses()[0].format().sampleRate; }

au::OSStatus NodeSampler::render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frames,
                                 const au::AURenderEvent* events, au::AudioBufferList* output) {
    if (!block_) return au::kAudioUnitErr_Uninitialized;
    au::AudioUnitRenderActionFlags flags = 0;
    return block_(&flags, &timestamp, frames, 0, output, events, noInput_);
}

}  // namespace zq
