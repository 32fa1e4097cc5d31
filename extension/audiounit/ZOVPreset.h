#pragma once
// The instrument's preset document in memory: a preset (`ZOVPreset`) with the identity of its unit,
// the document (`PresetPatch`), its parameter groups (`PresetGroup`) and values (`PresetParam`).
// The same property list is the unit's full state and the content of its ".aupreset" files.
//
// Reading reports every parameter entry to the receiver the caller passes, never to a process-wide
// slot: a unit checks a document first (reading it with no receiver) and applies it only when it
// belongs to the unit.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUParameter.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace zq {

class ZOVPreset;
class PresetGroup;

class ZOVPresetDelegate {
public:
    virtual ~ZOVPresetDelegate() = default;
    virtual void onFoundParameter(std::int64_t group, const std::string& identifier, std::uint64_t address,
                                  float value) = 0;
};

class PresetParam {
public:
    PresetGroup* group = nullptr;  // set by the reader; not owning
    std::uint64_t address = 0;
    std::string identifier = "parameter";
    float value = 0;

    fnd::PlistDictionary toDictionary() const;
    // Reads an entry and reports it to `receiver`. False (nothing reported, nothing logged) when
    // "address" or "value" holds a number the fields cannot take (negative, too large, not finite).
    bool fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver = nullptr);
};

class PresetGroup {
public:
    std::int64_t id = 0;
    std::string identifier = "group";
    std::vector<std::shared_ptr<PresetParam>> params;

    // Sorts `params` by address (stable) on the way.
    fnd::PlistDictionary toDictionary();
    // Returns the number of parameter entries skipped as unusable.
    std::size_t fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver = nullptr);
    // `id` from the text after the last space of `identifier`: a decimal integer, else 0.
    void updateID();
    void sortParams();
};

class PresetPatch {
public:
    explicit PresetPatch(ZOVPreset* parent) : parent(parent) {}

    ZOVPreset* parent;  // not owning
    std::int64_t version = 1;
    au::FourCharCode type = au::fourCC("aumu");
    au::FourCharCode manufacturer = au::fourCC("RKVN");
    au::FourCharCode subtype = au::fourCC("wbrx");
    std::int64_t number = 0;
    std::string name = "Preset";
    fnd::PlistData data;
    std::vector<std::shared_ptr<PresetGroup>> groups;
    fnd::PlistDictionary preset;
    fnd::PlistDictionary meta;

    fnd::PlistDictionary toDictionary();
    // Keys are visited in the dictionary's order (byte order of the keys). Unusable parameter
    // entries are said in one line with their number.
    void fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver = nullptr);
    // Writes the XML document atomically; failures are logged and leave an earlier file whole.
    // The error says why the file was not written.
    fnd::Result<void> saveToFile(const fnd::URL& url);
    // Reads an XML or binary document; failures are logged and leave the patch as it was.
    // False when the document could not be read.
    bool loadFromFile(const fnd::URL& url, ZOVPresetDelegate* receiver = nullptr);
};

class ZOVPreset {
public:
    ZOVPreset() : patch(std::make_shared<PresetPatch>(this)) {}
    ZOVPreset(const ZOVPreset&) = delete;
    ZOVPreset& operator=(const ZOVPreset&) = delete;

    au::AudioComponentDescription componentDescription;
    std::shared_ptr<PresetPatch> patch;

    void set(const au::AudioComponentDescription& description, std::int64_t version, const std::string& name);
    // One group per group found under `group` (depth first), each with the current values of its
    // whole subtree.
    void makeFrom(const au::AUParameterGroup* group);

    // Type, subtype and manufacturer equal (flags are not compared).
    bool matches(const au::AudioComponentDescription& description) const;
};

}  // namespace zq
