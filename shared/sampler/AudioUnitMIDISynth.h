#pragma once
// Wrapper of the MIDI synthesizer music device ("aumu" "msyn" "appl") hosted in an audio engine:
// loads a DLS or SoundFont 2 sound bank into it and preloads melodic and percussive patches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

class AudioUnitMIDISynth : public AudioUnitBase {
public:
    explicit AudioUnitMIDISynth(std::shared_ptr<av::AVAudioEngine> engine);

    // The hosted synthesizer; the same node as `avAudioUnit` while it exists.
    std::shared_ptr<av::AVAudioUnitMIDIInstrument> midiSynth;
    // A place for the URL of the loaded bank.
    std::optional<fnd::URL> currentSoundfont;
    // Where bank resources are looked up; the main bundle when not set.
    std::shared_ptr<fnd::Bundle> resourceBundle;

    void create(const std::string& name) override;
    void destroy() override;
    // Loads bank 0, then preloads patches 0-127 as melodic patches of bank 0 on channel 0 and as
    // percussive patches.
    virtual void initialize();

    // Finds bank `number` among the bundle's resources and loads it.
    void loadSoundFont(int number);
    // True when the synthesizer accepted the bank.
    bool loadSoundFont(const fnd::URL& url);
    void preloadPatches(std::uint8_t channel, const std::vector<std::uint32_t>& patches, std::uint8_t msb,
                        std::uint8_t lsb);
    // Percussive patches (program changes on channel 9).
    void preloadPatches2(const std::vector<std::uint32_t>& patches);
    void preloadPatch(std::uint8_t msb, std::uint8_t lsb, std::uint8_t patch, std::uint8_t channel);

    // Resource name and extension of bank `number`.
    static std::pair<std::string, std::string> soundFontResource(int number);

protected:
    fnd::Result<std::shared_ptr<av::AVAudioUnit>> makeNode() override;

private:
    au::AUAudioUnit* synthUnit() const;
    au::OSStatus setPreload(std::uint32_t on);
    // Sends bank select and program changes between switching preloading on and off.
    void preload(std::uint8_t channel, const std::vector<std::uint32_t>& patches, bool bankSelect, std::uint8_t msb,
                 std::uint8_t lsb, const std::string& doneLine);

    au::AudioComponentDescription cd_;
};

}  // namespace zq
