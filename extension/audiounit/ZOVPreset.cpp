/*
 * Turns a preset into a property-list dictionary or file and back, through a tree of patch, groups
 * and parameters. Reading runs downwards: `loadFromFile` parses the bytes, the patch hands each
 * group entry to a group, and the group hands each parameter entry to a parameter, which reports
 * itself to the receiver once its values have proved usable. Writing starts from a live parameter
 * tree that `makeFrom` copies into groups, and `toDictionary` then nests the same three levels.
 * The component codes are held both in the patch and in its parent's description, and `set` and
 * the patch's reader update the two together.
 */
#include "extension/audiounit/ZOVPreset.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "platform/foundation/FileManager.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// A four-character code stored as an integer; nothing when it does not fit 32 bits.
std::optional<au::FourCharCode> codeOf(const fnd::PlistValue& v) {
    auto i = v.asInteger();
    // The range is tested before the cast, which would otherwise wrap: 4294967295 still passes,
    // while 4294967296 would become 0.
    if (!i || *i < 0 || *i > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<au::FourCharCode>(*i);
}

}  // namespace

// ---- PresetParam

fnd::PlistDictionary PresetParam::toDictionary() const {
    fnd::PlistDictionary d;
    d["address"] = static_cast<std::int64_t>(address);
    d["identifier"] = identifier;
    // Widening a float to double is exact, so reading the document back gives the same float.
    d["value"] = static_cast<double>(value);
    return d;
}

// A key that is absent leaves its field as it was and does not make the entry unusable. Fields may
// already be changed when this returns false, so the caller has to drop the object.
bool PresetParam::fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver) {
    bool usable = true;
    for (const auto& [key, v] : dict) {
        if (key == "identifier") {
            if (auto* s = v.string()) identifier = *s;
        } else if (key == "address") {
            // Any number, truncated; one that no address can hold makes the entry unusable.
            auto d = v.asDouble();
            // Integers are taken directly because a double cannot hold every integer above 2^53:
            // 9007199254740993 would come back as 9007199254740992. A real such as 12.7 gives 12,
            // and the upper bound is 2^63.
            if (v.isInteger()) {
                if (*v.integer() < 0) usable = false;
                else address = static_cast<std::uint64_t>(*v.integer());
            } else if (d && std::isfinite(*d) && *d >= 0 && *d < 9223372036854775808.0) {
                address = static_cast<std::uint64_t>(*d);
            } else {
                usable = false;
            }
        } else if (key == "value") {
            auto d = v.asDouble();
            // Narrowing a double beyond the float range is undefined, so 1e39 is refused here, as
            // are NaN and infinity.
            if (d && std::isfinite(*d) && std::fabs(*d) <= FLT_MAX) value = static_cast<float>(*d);
            else usable = false;
        }
    }
    if (!usable) return false;
    // Reported only after the whole entry is read, so the order of its keys does not matter and an
    // unusable entry never reaches the receiver.
    if (receiver) receiver->onFoundParameter(group ? group->id : 0, identifier, address, value);
    return true;
}

// ---- PresetGroup

void PresetGroup::sortParams() {
    // Stable, so parameters with equal addresses keep their relative order.
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a->address < b->address; });
}

fnd::PlistDictionary PresetGroup::toDictionary() {
    fnd::PlistDictionary d;
    d["identifier"] = identifier;
    d["count"] = static_cast<std::int64_t>(params.size());
    // Sorting before numbering makes "param 0" the lowest address. It also reorders the group
    // itself, which is why this method is not const.
    sortParams();
    for (std::size_t i = 0; i < params.size(); ++i) d[fmt::format("param {}", i)] = params[i]->toDictionary();
    return d;
}

std::size_t PresetGroup::fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver) {
    params.clear();
    std::size_t skipped = 0;
    for (const auto& [key, v] : dict) {
        if (key == "identifier") {
            if (auto* s = v.string()) {
                identifier = *s;
                // Parameters report the id the group has at that moment, so "identifier" has to
                // come before the "param" entries in the dictionary's iteration order.
                updateID();
            }
        } else if (key.find("param") != std::string::npos) {
            auto* entry = v.dictionary();
            // An entry that is not a dictionary is passed over without being counted as skipped.
            if (!entry) continue;
            auto param = std::make_shared<PresetParam>();
            param->group = this;
            if (param->fromDictionary(*entry, receiver)) params.push_back(std::move(param));
            else ++skipped;
        }
    }
    // Orders the stored list only; the receiver has already had the values in the dictionary's
    // order.
    sortParams();
    return skipped;
}

// The id is the number after the last space: "Part 12" gives 12, while "Part 12a", "Part" and a
// number too large for 64 bits give 0.
void PresetGroup::updateID() {
    const auto space = identifier.rfind(' ');
    const std::string last = space == std::string::npos ? identifier : identifier.substr(space + 1);
    id = 0;
    if (last.empty()) return;
    const char* first = last.data();
    const char* end = last.data() + last.size();
    // `from_chars` does not accept a leading plus, so it is stepped over first.
    if (*first == '+') ++first;  // an optional sign
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(first, end, n);
    if (ec == std::errc() && ptr == end && first != end) id = n;
}

// ---- PresetPatch

fnd::PlistDictionary PresetPatch::toDictionary() {
    fnd::PlistDictionary d;
    d["version"] = version;
    d["type"] = static_cast<std::int64_t>(type);
    d["manufacturer"] = static_cast<std::int64_t>(manufacturer);
    d["subtype"] = static_cast<std::int64_t>(subtype);
    d["number"] = number;
    d["name"] = name;
    d["data"] = data;
    d["count"] = static_cast<std::int64_t>(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) d[fmt::format("group {}", i)] = groups[i]->toDictionary();
    d["preset"] = preset;
    d["meta"] = meta;
    return d;
}

void PresetPatch::fromDictionary(const fnd::PlistDictionary& dict, ZOVPresetDelegate* receiver) {
    // Only the groups start afresh; other fields keep their values when their key is missing or of
    // the wrong kind.
    groups.clear();
    std::size_t skipped = 0;
    for (const auto& [key, v] : dict) {
        if (key == "version") {
            if (v.isInteger()) version = *v.integer();
        } else if (key == "number") {
            if (v.isInteger()) number = *v.integer();
        } else if (key == "name") {
            if (auto* s = v.string()) name = *s;
        } else if (key == "data") {
            if (auto* b = v.data()) data = *b;
        } else if (key == "type" || key == "manufacturer" || key == "subtype") {
            auto code = codeOf(v);
            if (!code) continue;
            if (key == "type") {
                type = *code;
                // `matches` compares the parent's description, so the codes read from a document
                // must reach it too.
                if (parent) parent->componentDescription.componentType = *code;
            } else if (key == "manufacturer") {
                manufacturer = *code;
                if (parent) parent->componentDescription.componentManufacturer = *code;
            } else {
                subtype = *code;
                if (parent) parent->componentDescription.componentSubType = *code;
            }
        } else if (key == "preset") {
            if (auto* p = v.dictionary()) preset = *p;
        } else if (key == "meta") {
            if (auto* m = v.dictionary()) meta = *m;
        } else if (key.find("group") != std::string::npos) {
            auto* entry = v.dictionary();
            if (!entry) continue;
            auto group = std::make_shared<PresetGroup>();
            // The group is kept even if all its parameters turn out to be skipped.
            groups.push_back(group);
            skipped += group->fromDictionary(*entry, receiver);
        }
    }
    // One line for the whole document, however many entries are unusable.
    if (skipped > 0)
        safeprint(fmt::format("ZOVQuintara_Preset::fromDictionary() : ERROR: Skipped {} {} of the preset whose address or "
                              "value is not a number or out of range; {}.",
                              skipped, skipped == 1 ? "parameter" : "parameters",
                              skipped == 1 ? "it keeps its value" : "they keep their values"));
}

fnd::Result<void> PresetPatch::saveToFile(const fnd::URL& url) {
    auto written = fnd::PropertyList::writeFile(fnd::PlistValue(toDictionary()), url);
    if (!written) {
        safeprint(fmt::format("ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '{}'. ({})", url.path(),
                              written.error().description));
    }
    return written;
}

bool PresetPatch::loadFromFile(const fnd::URL& url, ZOVPresetDelegate* receiver) {
    auto& files = fnd::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExists(url.path(), &isDirectory)) {
        safeprint(fmt::format("ZOVQuintara_Preset::loadFromFile() : ERROR: The path {} does not exist.", url.path()));
        return false;
    }
    // A folder gets an empty error, so it takes the same path as an unreadable file.
    auto bytes = isDirectory ? fnd::Result<fnd::PlistData>(fnd::Error{}) : files.contents(url);
    if (!bytes) {
        safeprint("ZOVQuintara_Preset::loadFromFile() : ERROR: The file is not readable.");
        return false;
    }
    // Property-list format numbers: XML 100, binary 200.
    const bool binary = bytes->size() >= 6 && std::equal(bytes->begin(), bytes->begin() + 6, "bplist");
    // Used in the log lines only; the parser is given just the bytes.
    const int format = binary ? 200 : 100;
    auto root = fnd::PropertyList::read(*bytes);
    if (!root) {
        safeprint(fmt::format("ZOVQuintara_Preset::loadFromFile() : ERROR: Could not read the file '{}': {}, Format: {}",
                              url.path(), root.error().description, format));
        return false;
    }
    auto* dict = root->dictionary();
    if (!dict) {
        safeprint(fmt::format("ZOVQuintara_Preset::loadFromFile() : ERROR: Could not read the file '{}': the root is "
                              "not a dictionary, Format: {}",
                              url.path(), format));
        return false;
    }
    // Nothing in the patch changes before this point, so a failed load keeps the earlier contents.
    // Skipped parameters do not make the load fail.
    fromDictionary(*dict, receiver);
    return true;
}

// ---- ZOVPreset

void ZOVPreset::set(const au::AudioComponentDescription& description, std::int64_t version, const std::string& name) {
    componentDescription = description;
    patch->type = description.componentType;
    patch->manufacturer = description.componentManufacturer;
    patch->subtype = description.componentSubType;
    patch->version = version;
    patch->name = name;
}

// Flattens nested groups into one list, each group ahead of its subgroups: A holding B, followed
// by C, gives A, B, C. Entries are appended to those already in the patch, which the recursion
// relies on.
void ZOVPreset::makeFrom(const au::AUParameterGroup* group) {
    if (!group) {
        safeprint("ZOVQuintara_Preset::makeFrom() : The parameter group has no children.");
        return;
    }
    for (const auto& child : group->children()) {
        // Parameters directly under the given group are passed over; this test also makes the cast
        // below valid.
        if (!child->isGroup()) continue;
        auto* sub = static_cast<const au::AUParameterGroup*>(child.get());
        auto entry = std::make_shared<PresetGroup>();
        entry->identifier = sub->identifier();
        for (const auto& p : sub->allParameters()) {
            auto param = std::make_shared<PresetParam>();
            param->address = p->address();
            param->identifier = p->identifier();
            param->value = p->value();
            entry->params.push_back(std::move(param));
        }
        patch->groups.push_back(std::move(entry));
        makeFrom(sub);
    }
}

// Only the three codes decide; a different version or name still matches.
bool ZOVPreset::matches(const au::AudioComponentDescription& d) const {
    return componentDescription.componentType == d.componentType &&
           componentDescription.componentSubType == d.componentSubType &&
           componentDescription.componentManufacturer == d.componentManufacturer;
}

}  // namespace zq
