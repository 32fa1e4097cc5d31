#pragma once
// The instrument unit's state and presets: its full state as a preset document, the factory list
// ("Presets/Factory/"), preset selection, user presets ("Presets/User/") and preset files.
//
// A document is read and checked against the unit's component description before any of its values
// is applied; the values then go to the unit through `setParameter`, once, in the order they were
// read. Queries apply nothing. Preset names that are not a single file name are refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/audiounit/ZOVPreset.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/URL.h"

namespace zq {

class InstrumentPresets {
public:
    struct Hooks {
        std::function<std::shared_ptr<au::AUParameterTree>()> parameterTree;
        // The unit's routing of one value (`setParameter(index:value:)`).
        std::function<void(std::int64_t index, float value)> setParameter;
        // Sends every tree value through the routing again.
        std::function<void()> updateParameters;
        // Path of the sample-set preset that sampler 1 last loaded, if any.
        std::function<std::optional<std::string>()> sampler1PresetPath;
        // Log prefix: internal name + " : ZOV Quintara Vozer (" + instance + ")".
        std::function<std::string()> logPrefix;
        std::function<std::string()> internalName;
    };

    InstrumentPresets(au::AudioComponentDescription description, fnd::URL documents, Hooks hooks);

    fnd::PlistDictionary fullState();
    void setFullState(const std::optional<fnd::PlistDictionary>& document);
    const std::optional<fnd::PlistDictionary>& storedFullState() const { return fullState_; }

    std::vector<au::AUAudioUnitPreset> factoryPresets();
    const std::optional<au::AUAudioUnitPreset>& currentPreset() const { return currentPreset_; }
    void setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset);
    fnd::Result<fnd::PlistDictionary> presetState(const au::AUAudioUnitPreset& preset);

    // The error says why the file was not written.
    fnd::Result<void> saveUserPreset(const std::string& filename);
    void loadPresetFile(const fnd::URL& url);
    void loadFactoryPreset(const std::string& filename);
    bool loadUserPreset(const std::string& filename);
    // At allocation: "Presets/Factory/default.aupreset" with the current state, unless the user has a
    // "Presets/User/default.aupreset".
    void writeDefaultPresetIfNeeded();

    fnd::URL factoryFolder() const;
    fnd::URL userFolder() const;
    const fnd::URL& documents() const { return documents_; }

    // True when something exists at the path or the folder (with parents) could be made.
    static bool ensureDirectoryExists(const fnd::URL& url);
    // The same for a folder of the presets, first saying so when there is no documents folder at all.
    bool ensurePresetFolder(const fnd::URL& folder) const;
    // A name that is one file name: not empty, no "/", not "." or "..".
    static bool isPlainFileName(const std::string& name);

private:
    struct Read {
        std::unique_ptr<ZOVPreset> preset;
        std::vector<std::pair<std::uint64_t, float>> values;  // in the order read
        bool loaded = true;                                   // false when the file could not be read
    };
    Read readDocument(const fnd::PlistDictionary& document) const;
    Read readFile(const fnd::URL& url) const;
    void apply(Read& read);
    enum class Applied { yes, unreadable, mismatch };
    // Reads, checks and applies a file. A file that cannot be read (its reader said why) and one of
    // another unit apply nothing.
    Applied applyFile(const fnd::URL& url);
    bool refuseName(const std::string& operation, const std::string& name) const;

    au::AudioComponentDescription description_;
    fnd::URL documents_;
    Hooks hooks_;
    std::optional<fnd::PlistDictionary> fullState_;
    std::vector<au::AUAudioUnitPreset> presets_;
    std::vector<std::string> presetFiles_;  // real file name of each listed preset
    std::optional<au::AUAudioUnitPreset> currentPreset_;
};

}  // namespace zq
