#pragma once
// The root of a sampler preset: top-level values, the instrument and the sample pool; reading
// from files and dictionaries, repairs of the sample pool, and writing back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "shared/sampler/AU_FileReference.h"
#include "shared/sampler/AU_Instrument.h"

namespace zq {

class AU_Preset : public AU_Base {
public:
    // A new root with its defaults, linked and stored as `lastAUPreset()`. Use this rather than
    // the constructor, which cannot link the children to a root that is not yet owned.
    static std::shared_ptr<AU_Preset> create();
    AU_Preset();

    std::shared_ptr<AU_Instrument> Instrument;
    std::shared_ptr<AU_FileReference> file_references;
    std::shared_ptr<AU_Data> data;
    std::shared_ptr<AU_String> name;
    std::shared_ptr<AU_Integer> type;
    std::shared_ptr<AU_Integer> subtype;
    std::shared_ptr<AU_Integer> manufacturer;
    std::shared_ptr<AU_Real> AU_version;
    std::shared_ptr<AU_Integer> version;
    std::shared_ptr<AU_Integer> voice_count;
    std::shared_ptr<AU_Integer> output;
    std::shared_ptr<AU_Integer> coarse_tune;
    std::shared_ptr<AU_Real> fine_tune;
    std::shared_ptr<AU_Real> pan;
    std::shared_ptr<AU_Real> gain;
    std::optional<fnd::URL> currentURL;  // the file the preset was last loaded from

    std::vector<std::shared_ptr<AU_Base>> children() const override;

    // Restores the defaults in place: new instrument and sample pool, empty data, default values.
    void reset();
    // Reads a preset file (XML or binary property list) into a fresh tree. False, with a log line
    // and the tree unchanged, when the file is missing, unreadable or no preset dictionary.
    bool loadFromFile(const fnd::URL& url);
    // Renumbers the samples of the pool from 268435456 upwards, in pool order, and lets every zone
    // and bank entry follow its sample, so zones keep playing the samples they played.
    void correctSamplePool();
    // Reads a sampler's full state into a fresh tree; with none, only clears `currentURL`.
    void loadFromDictionary(const std::optional<fnd::PlistDictionary>& dictionary);
    // True when every sample file of the pool exists.
    bool checkFileReferences() const;
    // Moves every sample into `url` (a folder). A sample keeps its file name, and as many of its
    // parent folders as it takes to keep it apart from other samples with the same file name.
    void rewritePaths(const fnd::URL& url);
    // The same with a path prefix that the kept path is appended to without a separator.
    void rewritePaths(const std::string& prefix);

    void parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) override;
    void parseValue(const std::string& key, const fnd::PlistValue& value) override;

    // The whole preset as a property-list dictionary.
    fnd::PlistDictionary toDictionary();
    // Writes a dictionary as an XML property-list file, atomically; failures are logged.
    static void dictionaryToXML(const fnd::PlistDictionary& dictionary, const fnd::URL& url);

protected:
    bool knowsKey(const std::string& key) const override;

private:
    void link();
    // Everything the next read fills, back to its defaults (no keys bleed from an earlier read).
    void clearForReading();
    void setDefaultValues();
    std::vector<std::string> keptPathSuffixes() const;
};

// The preset most recently created or reset, while something else keeps it alive.
std::shared_ptr<AU_Preset> lastAUPreset();

}  // namespace zq
