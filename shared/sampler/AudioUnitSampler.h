#pragma once
// Wraps one platform sampler on an engine, with a typed model of the instrument it holds: creation,
// loading of presets, state and further sources (default presets, sound-bank patches, audio files)
// with the model refilled from the sampler's state after each load, and playing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/avfoundation/AVAudioUnitSampler.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/AU_Preset.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

class AudioUnitSampler : public AudioUnitBase {
public:
    explicit AudioUnitSampler(std::shared_ptr<av::AVAudioEngine> engine);

    std::shared_ptr<av::AVAudioUnitSampler> sampler;
    std::optional<fnd::URL> currentPresetURL;
    std::shared_ptr<AU_Preset> preset;
    bool samplerLoaded = false;

    // Makes, names and attaches a new sampler (not connected).
    void create(const std::string& name) override;
    // Disconnects and detaches the node and drops the sampler; the model fields stay.
    void destroy() override;

    virtual void setGain(float value);
    virtual void setPan(float value);
    virtual void setTuning(float value);
    virtual void sendMIDI(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    // Scheduled 1000 frames after the start of the next render slice, channel 0.
    virtual void noteOn(int note, int velocity);
    virtual void noteOff(int note);

    // Loads a sampler preset (".aupreset") or EXS file into the sampler and refills `preset` (or leaves
    // it to `refillPreset()`, see `refillPresetWhenRead`). An EXS instrument plays its samples where it
    // names them, else beside it or in its "Sounds" folder. A file that is missing or of another kind is
    // refused and changes nothing; a failed load forgets `currentPresetURL`, a successful one sets it to
    // `url`: that is how a caller learns what the sampler holds (the log says why a load failed).
    void loadPreset(const fnd::URL& url);
    // Set by an owner that reads `preset` only through `refillPreset()`: then `loadPreset(url)` does not
    // build the tree, so a model change costs no more than the sampler's own load.
    bool refillPresetWhenRead = false;
    // Refills `preset` from what the sampler holds now, and returns it.
    const std::shared_ptr<AU_Preset>& refillPreset();
    // Sets the sampler's state and refills `preset` from what the sampler reports back.
    using AudioUnitBase::loadFullState;  // the base reads a state file
    void loadFullState(const std::optional<fnd::PlistDictionary>& fullstate);

    // ---- loaders
    void loadDefaultPreset();
    void loadMinimalDefaultPreset();
    void loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t program,
                        const fnd::URL& to);
    void loadAudioFile(const fnd::URL& url, const fnd::URL& to);
    void loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to);
    // An EXS source is first prepared into a self-contained copy beside `to` (its samples in the
    // folder "Sounds" there, the converted instrument as `to` with the extension "exs"); the copy is
    // what gets loaded, and its state is saved at `to`.
    void loadPreset(const fnd::URL& url, const fnd::URL& to);
    // Copies the samples of the EXS package at `url` into "Sounds" beside `to` and writes the converted
    // instrument there. Refuses sound folders that are the same or lie inside one another, and a
    // destination "Sounds" that already holds files: nothing of the source or of other files is ever
    // replaced. True only when the converted instrument was written.
    bool prepareEXS(const fnd::URL& url, const fnd::URL& to);
    void analyzePreset(const std::string& path);

    // Folder of the bundle resources the default loaders read ("default.aupreset", "minimal.aupreset");
    // the main bundle's resource folder unless set.
    static void setResourceFolder(std::optional<std::string> folder);

private:
    // Loads an instrument file: an EXS instrument is read here and handed to the sampler as a
    // sampler preset, any other file goes to the sampler as it is.
    static fnd::Result<void> loadInstrumentFile(av::AVAudioUnitSampler& sampler, const fnd::URL& url);
    // Creates the destination's folder when missing; the error text, or nothing.
    std::optional<std::string> makeDestinationFolder(const fnd::URL& to);
    // Writes the sampler's state as XML at `to`, then refills `preset` from it.
    void saveAndRefill(const fnd::URL& to);
    // The loaders' common end: reports a failed load, makes the destination folder, logs the state
    // when asked, then saves and refills. `method` names the caller in the log lines.
    std::shared_ptr<av::AVAudioUnitSampler> readyToLoad(const std::string& method,
                                                        const std::vector<fnd::URL>& sources) const;
    void finishLoad(const std::string& method, const fnd::Result<void>& loaded, const fnd::URL& to, bool logState);
    void refill();
};

}  // namespace zq
