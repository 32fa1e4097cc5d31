#pragma once
// The platform sampler as an audio unit (music device "aumu" / "samp" / "appl"): one stereo float
// output bus, a parameter tree of master gain, stereo pan and global tuning, the loaded preset as
// its full state, and a render block that plays MIDI through the sample-playback engine. MIDI from
// the schedule block goes straight into the engine's queue, so it also reaches the engine when a
// host calls the internal render block itself.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"

namespace av {

class SamplerAudioUnit : public au::AUAudioUnit {
public:
    static constexpr au::AudioComponentDescription kComponentDescription{
        au::fourCC("aumu"), au::fourCC("samp"), au::fourCC("appl"), 0, 0};
    static constexpr const char* kComponentName = "Apple: AUSampler";
    static constexpr std::uint32_t kComponentVersion = 0x00010000;
    // Parameter addresses of the tree.
    static constexpr au::AUParameterAddress kMasterGain = 0;
    static constexpr au::AUParameterAddress kStereoPan = 1;
    static constexpr au::AUParameterAddress kGlobalTuning = 2;

    SamplerAudioUnit();
    ~SamplerAudioUnit() override;

    // Registers the component in the process's registry (once); returns its description.
    static const au::AudioComponentDescription& registerComponent();
    // A sampler unit made through the registry (so it knows its component), or directly when that fails.
    static std::shared_ptr<SamplerAudioUnit> makeUnit();

    fnd::Result<void> init(const au::AudioComponentDescription& description,
                           au::AudioComponentInstantiationOptions options = 0) override;

    SamplerEngine& engine() { return engine_; }
    const SamplerEngine& engine() const { return engine_; }

    // What "/*SOUNDS*/" in a preset's sample paths stands for (a deliverable's "Sounds" folder);
    // empty: such paths are looked for beside the preset only.
    void setSoundsFolder(std::string folder) { soundsFolder_ = std::move(folder); }
    const std::string& soundsFolder() const { return soundsFolder_; }
    // Where samples taken out of sound banks are written; `defaultSoundBankCacheFolder()` unless set.
    void setSoundBankCacheFolder(std::string folder) { soundBankCacheFolder_ = std::move(folder); }

    // Loading (blocking; any non-render thread). On failure the previous instrument keeps playing.
    fnd::Result<void> loadInstrumentFile(const std::string& path);
    fnd::Result<void> loadAudioFiles(const std::vector<std::string>& paths);
    // A sampler preset read from another instrument format; its samples are also looked for in
    // `folder` (the instrument file's folder) and its "Sounds" subfolder.
    fnd::Result<void> loadInstrument(const fnd::PlistDictionary& preset, const std::string& folder);
    // A SoundFont 2 patch: bank MSB 0x78 asks for the percussion bank, otherwise the LSB is the bank.
    fnd::Result<void> loadSoundBankInstrument(const std::string& path, std::uint8_t program, std::uint8_t bankMSB,
                                              std::uint8_t bankLSB);

    // Unit parameters; the tree's values follow.
    float masterGain() const { return engine_.masterGain(); }
    void setMasterGain(float dB);
    float stereoPan() const { return engine_.stereoPan(); }
    void setStereoPan(float pan);
    float globalTuning() const { return engine_.globalTuning(); }
    void setGlobalTuning(float cents);

    // ---- audio unit
    fnd::Result<void> allocateRenderResources() override;
    void deallocateRenderResources() override;
    void reset() override;
    au::AUInternalRenderBlock internalRenderBlock() override;
    const au::AUScheduleMIDIEventBlock& scheduleMIDIEventBlock() const override { return scheduleMIDI_; }
    // The loaded sampler preset: every top-level key, absolute sample paths, loop points.
    std::optional<fnd::PlistDictionary> fullState() const override;
    // Loads a sampler-preset dictionary; a state that fails to load is logged and changes nothing.
    void setFullState(const std::optional<fnd::PlistDictionary>& state) override;
    // The error of the last failed `setFullState`, empty after a successful one.
    std::string lastStateError() const;

    std::string audioUnitShortName() const override { return "AUSampler"; }
    double tailTime() const override { return 8.0; }
    bool isMusicDeviceOrEffect() const override { return true; }

    // Test hook: every render returns this status (0: render normally).
    void setForcedRenderStatus(au::OSStatus status) { forcedStatus_.store(status, std::memory_order_relaxed); }

private:
    SamplerEngine engine_;
    std::string soundsFolder_;
    std::string soundBankCacheFolder_;
    au::AUScheduleMIDIEventBlock scheduleMIDI_;
    std::atomic<au::OSStatus> forcedStatus_{0};
    std::string lastStateError_;
};

}  // namespace av
