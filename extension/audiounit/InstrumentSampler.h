#pragma once
// What the instrument needs of each of its two internal samplers: loading a sampler preset, render
// resources at the host's rate, and a render call that overwrites the given buffers with the
// sampler's stereo output for the events of the list, and the sampler-side operations the unit
// passes on (state, the load family). `NodeSampler` is the one the unit uses: a sampler wrapper
// (`AudioUnitSampler`) whose platform sampler node is attached to the unit's private engine and
// whose audio unit the render block calls directly. `EngineSampler` plays through the
// sample-playback engine alone (tests, tools).

#include <memory>
#include <optional>
#include <string>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnitSampler.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/AU_Preset.h"
#include "shared/sampler/AudioUnitSampler.h"

namespace zq {

class InstrumentSampler {
public:
    virtual ~InstrumentSampler() = default;

    virtual const std::string& name() const = 0;
    // Loads a sampler preset file; the reason of a failure is logged.
    virtual void loadPreset(const fnd::URL& url) = 0;
    // The preset file the sampler holds: set by a successful load, none after a failed one (a file
    // refused before loading changes nothing).
    virtual std::optional<fnd::URL> currentPresetURL() const = 0;
    // Whether it holds an instrument that sounds (a failed load keeps the one it had; a new sampler has none).
    virtual bool holdsInstrument() const { return currentPresetURL().has_value(); }
    virtual fnd::PlistValue fullState() const = 0;
    // Replaces the sampler's whole state (an edited sampler preset).
    virtual void setFullState(const fnd::PlistDictionary& /*state*/) {}

    // Not on the render thread.
    virtual fnd::Result<void> allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) = 0;
    virtual void deallocateRenderResources() = 0;
    virtual bool renderResourcesAllocated() const = 0;
    virtual double sampleRate() const = 0;
    // The largest slice; taken while no render resources are allocated (allocation sets it too).
    virtual void setMaximumFramesToRender(au::AUAudioFrameCount frames) = 0;
    virtual au::AUAudioFrameCount maximumFramesToRender() const = 0;
    virtual void reset() = 0;

    // Render thread: overwrites both buffers of `output` with `frames` frames.
    virtual au::OSStatus render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frames,
                                const au::AURenderEvent* events, au::AudioBufferList* output) = 0;
    // Render thread: whether the last render wrote zeros only (no voice sounded).
    virtual bool lastRenderSilent() const { return false; }

    // The sampler-side operations; a sampler without them does nothing (and has no model).
    virtual std::shared_ptr<AU_Preset> preset() { return nullptr; }
    virtual void saveFullState(const fnd::URL&) {}
    virtual void loadPreset(const fnd::URL&, const fnd::URL&) {}
    virtual void loadAudioFile(const fnd::URL&, const fnd::URL&) {}
    virtual void loadAudioFiles(const std::vector<fnd::URL>&, const fnd::URL&) {}
    virtual void loadSoundPatch(const fnd::URL&, std::uint8_t /*bankMSB*/, std::uint8_t /*bankLSB*/,
                                std::uint8_t /*program*/, const fnd::URL&) {}
    virtual void analyzePreset(const std::string&) {}
};

class EngineSampler final : public InstrumentSampler {
public:
    // `soundsFolder` resolves the "/*SOUNDS*/" paths of the presets.
    EngineSampler(std::string name, std::string soundsFolder);

    const std::string& name() const override { return name_; }
    void loadPreset(const fnd::URL& url) override;
    std::optional<fnd::URL> currentPresetURL() const override;
    bool holdsInstrument() const override { return engine_.hasSoundingInstrument(); }
    fnd::PlistValue fullState() const override { return engine_.fullState(); }
    fnd::Result<void> allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) override {
        return engine_.allocateRenderResources(sampleRate, maximumFrames);
    }
    void deallocateRenderResources() override { engine_.deallocateRenderResources(); }
    bool renderResourcesAllocated() const override { return engine_.renderResourcesAllocated(); }
    double sampleRate() const override { return engine_.sampleRate(); }
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) override { engine_.setMaximumFramesToRender(frames); }
    au::AUAudioFrameCount maximumFramesToRender() const override { return engine_.maximumFramesToRender(); }
    void reset() override { engine_.reset(); }
    au::OSStatus render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frames,
                        const au::AURenderEvent* events, au::AudioBufferList* output) override {
        return engine_.render(timestamp, frames, events, output);
    }
    bool lastRenderSilent() const override { return engine_.lastSliceSilent(); }

    av::SamplerEngine& engine() { return engine_; }

private:
    std::string name_;
    std::string soundsFolder_;
    av::SamplerEngine engine_;
    mutable std::mutex mutex_;  // guards current_ (never taken on the render thread)
    std::optional<fnd::URL> current_;
};

class NodeSampler final : public InstrumentSampler {
public:
    // A sampler named `name` (its context name), made and attached to `engine` by its wrapper;
    // `soundsFolder` resolves "/*SOUNDS*/".
    NodeSampler(std::shared_ptr<av::AVAudioEngine> engine, std::string name, std::string soundsFolder);

    const std::shared_ptr<av::AVAudioUnitSampler>& node() const { return wrapper_->sampler; }
    au::AUAudioUnit& unit() const { return *node()->AUAudioUnit(); }
    AudioUnitSampler& wrapper() const { return *wrapper_; }

    const std::string& name() const override { return name_; }
    // The wrapper's loader: a file that is missing or of another kind changes nothing; one the sampler
    // fails to read leaves no preset file loaded.
    void loadPreset(const fnd::URL& url) override;
    std::optional<fnd::URL> currentPresetURL() const override;
    bool holdsInstrument() const override { return node()->samplerUnit().engine().hasSoundingInstrument(); }
    fnd::PlistValue fullState() const override;
    void setFullState(const fnd::PlistDictionary& state) override { unit().setFullState(state); }
    // Output bus 0 takes the rate (so the sampler plays in tune at the host's rate), then the unit
    // allocates with a buffer of its own.
    fnd::Result<void> allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) override;
    void deallocateRenderResources() override;
    bool renderResourcesAllocated() const override { return unit().renderResourcesAllocated(); }
    double sampleRate() const override;
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) override { unit().setMaximumFramesToRender(frames); }
    au::AUAudioFrameCount maximumFramesToRender() const override { return unit().maximumFramesToRender(); }
    void reset() override { unit().reset(); }
    au::OSStatus render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frames,
                        const au::AURenderEvent* events, au::AudioBufferList* output) override;
    bool lastRenderSilent() const override { return (lastFlags_ & au::kAudioUnitRenderAction_OutputIsSilence) != 0; }

    // The wrapper's model, refilled from what the sampler holds now.
    std::shared_ptr<AU_Preset> preset() override;
    void saveFullState(const fnd::URL& url) override { wrapper_->saveFullState(url); }
    void loadPreset(const fnd::URL& url, const fnd::URL& to) override;
    void loadAudioFile(const fnd::URL& url, const fnd::URL& to) override;
    void loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to) override;
    void loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t program,
                        const fnd::URL& to) override;
    void analyzePreset(const std::string& path) override { wrapper_->analyzePreset(path); }

private:
    void remember(std::optional<fnd::URL> url);

    std::string name_;
    std::shared_ptr<AudioUnitSampler> wrapper_;
    au::AUInternalRenderBlock block_;  // fetched at allocation, called on the render thread
    au::AURenderPullInputBlock noInput_;
    au::AudioUnitRenderActionFlags lastFlags_ = 0;  // of the last render (render thread)
    mutable std::mutex mutex_;  // guards current_ (never taken on the render thread)
    std::optional<fnd::URL> current_;
};

}  // namespace zq
