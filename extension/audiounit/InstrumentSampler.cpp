#include "extension/audiounit/InstrumentSampler.h"

#include "shared/midi/Globals.h"

namespace zq {

EngineSampler::EngineSampler(std::string name, std::string soundsFolder)
    : name_(std::move(name)), soundsFolder_(std::move(soundsFolder)) {}

void EngineSampler::loadPreset(const fnd::URL& url) {
    auto loaded = engine_.loadInstrumentFile(url.path(), soundsFolder_);
    if (!loaded)
        safeprint("AudioUnitSampler::loadPreset() : " + name_ + " : ERROR: Could not load the preset '" + url.path() +
                  "': " + loaded.error().description);
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = loaded ? std::optional<fnd::URL>(url) : std::nullopt;
}

std::optional<fnd::URL> EngineSampler::currentPresetURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

NodeSampler::NodeSampler(std::shared_ptr<av::AVAudioEngine> engine, std::string name, std::string soundsFolder)
    : name_(std::move(name)), wrapper_(AudioUnitBase::make<AudioUnitSampler>(std::move(engine))) {
    wrapper_->create(name_);
    if (!wrapper_->sampler) {
        // Without an engine the wrapper makes nothing; the sampler still exists, unattached.
        wrapper_->sampler = std::make_shared<av::AVAudioUnitSampler>();
        wrapper_->avAudioUnit = wrapper_->sampler;
        unit().setContextName(name_);
    }
    wrapper_->refillPresetWhenRead = true;  // preset() is the tree's only reader
    node()->samplerUnit().setSoundsFolder(std::move(soundsFolder));
}

void NodeSampler::remember(std::optional<fnd::URL> url) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(url);
}

// Through the wrapper's loader, with its lines and checks; the tree is refilled only when read.
void NodeSampler::loadPreset(const fnd::URL& url) {
    wrapper_->loadPreset(url);
    remember(wrapper_->currentPresetURL);
}

// The tree is refilled from what the sampler holds now: after a model change and after the sampler's
// state was set directly alike.
std::shared_ptr<AU_Preset> NodeSampler::preset() { return wrapper_->refillPreset(); }

// The loaders below save what they loaded at `to`; the preset file last loaded stays as it was.
void NodeSampler::loadPreset(const fnd::URL& url, const fnd::URL& to) {
    wrapper_->loadPreset(url, to);
}
void NodeSampler::loadAudioFile(const fnd::URL& url, const fnd::URL& to) {
    wrapper_->loadAudioFile(url, to);
}
void NodeSampler::loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to) {
    wrapper_->loadAudioFiles(urls, to);
}
void NodeSampler::loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t program,
                                 const fnd::URL& to) {
    wrapper_->loadSoundPatch(url, bankMSB, bankLSB, program, to);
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
    lastFlags_ = 0;
    if (!block_) return au::kAudioUnitErr_Uninitialized;
    const au::OSStatus status = block_(&lastFlags_, &timestamp, frames, 0, output, events, noInput_);
    if (status != au::noErr) lastFlags_ = 0;
    return status;
}

}  // namespace zq
