#pragma once
// The MIDI synthesizer music device ("aumu" "msyn" "appl"): plays a SoundFont 2 (or DLS, where
// FluidSynth can read it) sound bank through FluidSynth. A host sets the bank with the sound-bank
// property, switches preload mode with its own property, and sends MIDI with `MusicDeviceMIDIEvent`
// or the schedule block.
//
// While preload mode is on, bank selects and program changes only check that the patch is in the
// bank (FluidSynth keeps every sample of a loaded bank in memory, so a patch found is ready to play);
// they do not switch the channel's program. Everything else plays as usual.
//
// Rendering takes no lock and allocates nothing: MIDI reaches the render thread through the unit's
// event queue, and a bank is loaded into a new synthesizer that replaces the old one between two
// render slices.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/URL.h"

namespace av {

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScopeID = std::uint32_t;
using AudioUnitElement = std::uint32_t;

constexpr AudioUnitScopeID kAudioUnitScope_Global = 0;
// Value: the address of a `const fnd::URL*` (size 8).
constexpr AudioUnitPropertyID kMusicDeviceProperty_SoundBankURL = 1100;
// Value: a 32-bit unsigned 1 or 0 (size 4).
constexpr AudioUnitPropertyID kAUMIDISynthProperty_EnablePreload = 4119;
constexpr au::OSStatus kAudioUnitErr_InvalidScope = -10866;

// A unit that takes properties and MIDI events directly (the calls a host makes on a music device).
class MusicDevice {
public:
    virtual ~MusicDevice() = default;
    virtual au::OSStatus setProperty(AudioUnitPropertyID property, AudioUnitScopeID scope, AudioUnitElement element,
                                     const void* data, std::uint32_t size) = 0;
    virtual au::OSStatus midiEvent(std::uint32_t status, std::uint32_t data1, std::uint32_t data2,
                                   std::uint32_t offsetSampleFrame) = 0;
};

// Calls on a unit that is a music device; other units answer kAudioUnitErr_InvalidProperty.
au::OSStatus AudioUnitSetProperty(au::AUAudioUnit* unit, AudioUnitPropertyID property, AudioUnitScopeID scope,
                                  AudioUnitElement element, const void* data, std::uint32_t size);
au::OSStatus MusicDeviceMIDIEvent(au::AUAudioUnit* unit, std::uint32_t status, std::uint32_t data1,
                                  std::uint32_t data2, std::uint32_t offsetSampleFrame);

class AVAudioUnitMIDISynth : public au::AUAudioUnit, public MusicDevice {
public:
    static constexpr au::AudioComponentDescription kComponentDescription{
        au::kAudioUnitType_MusicDevice, au::fourCC("msyn"), au::kAudioUnitManufacturer_Apple, 0, 0};

    AVAudioUnitMIDISynth();
    ~AVAudioUnitMIDISynth() override;

    // Registers the component in memory once; returns its description.
    static const au::AudioComponentDescription& registerComponent();

    fnd::Result<void> init(const au::AudioComponentDescription& description,
                           au::AudioComponentInstantiationOptions options) override;

    au::OSStatus setProperty(AudioUnitPropertyID property, AudioUnitScopeID scope, AudioUnitElement element,
                             const void* data, std::uint32_t size) override;
    // Plays the message at `offsetSampleFrame` of the next render slice (preload mode aside).
    au::OSStatus midiEvent(std::uint32_t status, std::uint32_t data1, std::uint32_t data2,
                           std::uint32_t offsetSampleFrame) override;

    bool preloadEnabled() const { return preload_; }
    const fnd::URL& soundBankURL() const { return bankURL_; }
    // Patches found while preloading: (bank, program), bank 128 for percussion.
    const std::set<std::pair<int, int>>& preloadedPatches() const { return preloaded_; }
    // True when FluidSynth is built in.
    static bool available();

    fnd::Result<void> allocateRenderResources() override;
    void deallocateRenderResources() override;
    au::AUInternalRenderBlock internalRenderBlock() override;
    void reset() override;
    double tailTime() const override { return 2.0; }

private:
    struct Synth;
    au::OSStatus loadBank(const fnd::URL& url);
    au::OSStatus preloadMessage(std::uint8_t status, std::uint8_t data1);
    // Replaces the synthesizer the render thread uses and frees the old one once no slice uses it.
    void install(std::unique_ptr<Synth> synth);
    double sampleRate() const;

    std::atomic<Synth*> active_{nullptr};
    std::atomic<bool> rendering_{false};
    std::unique_ptr<Synth> owned_;
    fnd::URL bankURL_;
    bool preload_ = false;
    std::uint8_t bankMSB_[16] = {};
    std::uint8_t bankLSB_[16] = {};
    std::set<std::pair<int, int>> preloaded_;
};

}  // namespace av
