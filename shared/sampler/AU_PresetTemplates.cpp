/*
 * Builds and renumbers sampler presets in memory by editing the layer, zone and sample lists of
 * the preset passed in. The generators that take keys or a range first reject unusable input, then
 * reset the preset or load the bundled one, and turn every key into a zone and a pool sample tied
 * by one identifier: the zone's waveform equals the sample's uid. They finish by widening the
 * outermost zones, since the computed ranges stop at the root keys. The normalisers instead keep
 * the existing objects and rewrite their names, keys and numbers. Public functions return no
 * status, so a caller sees a failure only as an early return.
 */
#include "shared/sampler/AU_PresetTemplates.h"

#include <algorithm>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Ends in a slash, so a file name can be appended directly. setSamplePath can later swap this
// folder for another because it keeps only the last path component.
constexpr const char* kSounds = "/*SOUNDS*/";

// Null when the preset has no file references. addEntry then adds the zone without a sample,
// sortPool reports failure and setSamplePath does nothing.
std::shared_ptr<AU_Samples> pool(AU_Preset& preset) {
    return preset.file_references ? preset.file_references->Samples : nullptr;
}

// Points into the preset's own list, so callers fetch it after a reset or load, not before, in
// case the list object was replaced.
std::vector<std::shared_ptr<AU_Layer>>* layers(AU_Preset& preset) {
    if (!preset.Instrument || !preset.Instrument->Layers) return nullptr;
    return &preset.Instrument->Layers->values;
}

void setInstrumentName(AU_Preset& preset, const std::string& name, const std::string& fallback) {
    if (preset.Instrument && preset.Instrument->name) preset.Instrument->name->value = name.empty() ? fallback : name;
}

// One zone and its sample: appended to `zones` and the pool.
void addEntry(AU_Preset& preset, std::vector<std::shared_ptr<AU_Zone>>& zones, std::int64_t id, const std::string& zoneName,
              std::int64_t key, std::int64_t minKey, std::int64_t maxKey, std::int64_t uid, const std::string& folder,
              bool logName, bool loop) {
    // The same uid goes into the zone's waveform and the sample's uid; that number is the only
    // link between them, so both must change together.
    auto zone = std::make_shared<AU_Zone>();
    zone->ID->value = id;
    zone->name->value = zoneName;
    zone->root_key->value = key;
    zone->min_key->value = minKey;
    zone->max_key->value = maxKey;
    zone->waveform->value = uid;
    if (loop) zone->loop_enabled->value = true;
    zones.push_back(zone);
    if (logName) safeprint(zoneName);
    auto sample = std::make_shared<AU_Sample>();
    sample->uid->value = uid;
    sample->path->value = folder + toDigits(key) + ".aif";
    safeprint(std::to_string(uid) + ", " + sample->path->value);
    if (auto p = pool(preset)) p->values.push_back(sample);
}

struct Range {
    std::int64_t min, max;
};

// Stretch of keys ending at root key k, as wide as the distance between the first two keys of the
// list; that one step serves the whole list, which must not be empty. For keys 60, 63, 66 and k =
// 63 the step is 3 and the range 61 to 63. The inner clamps keep the low end from passing k when
// the step is zero or negative, and the high end from dropping below the low end.
Range listRange(const std::vector<std::int64_t>& keys, std::int64_t k) {
    const std::int64_t step = keys.size() == 1 ? 1 : keys[1] - keys[0];
    std::int64_t lo = std::min(std::max<std::int64_t>(k - step + 1, 0), k);
    std::int64_t hi = std::max(std::min<std::int64_t>(k, 127), lo);
    return {lo, hi};
}

// Entries of a key range: (counter, key, low key, high key).
struct Entry {
    std::int64_t c, k, lo, hi;
};
// Walks from min to max in steps of modulo, which must be at least 1 or the loop would not end.
// With modulo 5, min 60 and max 71 the keys are 60, 65 and 70, with ranges 56-60, 61-65 and 66-70.
// Keys after the last step, here 71, are covered only once the caller widens the last zone.
std::vector<Entry> rangeEntries(std::int64_t modulo, std::int64_t min, std::int64_t max) {
    std::vector<Entry> out;
    std::int64_t c = 0;
    for (std::int64_t o = 0; o <= max - min; o += modulo) {
        const std::int64_t k = min + o;
        out.push_back({c++, k, std::max<std::int64_t>(k - (modulo - 1), 0), std::min<std::int64_t>(k, 127)});
    }
    return out;
}

bool rangeIsValid(const char* op, std::int64_t modulo, std::int64_t min, std::int64_t max) {
    // Allowing min to equal max + 1 admits the empty range: rangeEntries then yields nothing and
    // the preset ends up without zones or groups.
    if (modulo < 1 || min > max + 1) {
        safeprint(std::string("AUPresetFile::") + op + "() : ERROR: The modulo or the key range is invalid.");
        return false;
    }
    return true;
}

// After `reset`: empties the instrument and adds one empty group named "Group".
std::shared_ptr<AU_Layer> singleGroup(AU_Preset& preset) {
    auto* ls = layers(preset);
    safeprint("layer values count : " + std::to_string(ls->size()));
    if (!ls->empty() && ls->front()->Zones) ls->front()->Zones->values.clear();
    ls->clear();
    auto group = std::make_shared<AU_Layer>();
    // A new AU_Zones starts with one default zone, which would otherwise sit in front of the
    // generated ones.
    group->Zones->values.clear();
    group->ID->value = 0;
    group->name->value = "Group";
    ls->push_back(group);
    return group;
}

// Shared body of both bundle-based generators. With keepFirst the template's first zone survives
// and new zones follow it; without it, all zones are new and loop. Checks up to the file lookup
// run before the preset is touched, while the layer and zone counts can be tested only after
// loading.
void fromTemplate(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                  const std::string& path, const fnd::Bundle* bundle, bool keepFirst) {
    const std::string op = keepFirst ? "AUPresetFile::createZonesFromTemplate() : ERROR: "
                                     : "AUPresetFile::createZonesFromTemplate0() : ERROR: ";
    if (keys.empty()) {
        fnd::Log::writeLine(op + "The keys array is empty.");
        return;
    }
    const fnd::Bundle& b = bundle ? *bundle : fnd::Bundle::main();
    if (b.resourceURL().isEmpty()) {
        fnd::Log::writeLine(op + "Resources folder is nil.");
        return;
    }
    const fnd::URL url = b.resourceURL().appendingPathComponent("default.aupreset");
    if (!fnd::FileManager::defaultManager().fileExists(url.path())) {
        fnd::Log::writeLine(op + "Template not found.");
        return;
    }
    if (!preset.loadFromFile(url)) return;
    auto* ls = layers(preset);
    if (!ls || ls->size() != 1) {
        fnd::Log::writeLine(op + "Template has wrong layers count.");
        return;
    }
    // A reference into the loaded preset, so the edits and additions below change the preset
    // directly.
    auto& zones = ls->front()->Zones->values;
    if (zones.size() != 2) {
        fnd::Log::writeLine(op + "Template has wrong zones count.");
        return;
    }
    setInstrumentName(preset, name, "Template");
    if (keepFirst) zones.pop_back();
    else zones.clear();
    // With keepFirst the uids start one above kFirstSampleUID, so that number is not handed to a
    // new sample.
    for (std::size_t n = 0; n < keys.size(); ++n) {
        const auto r = listRange(keys, keys[n]);
        addEntry(preset, zones, std::int64_t(n), "Zone " + std::to_string(n), keys[n], r.min, r.max,
                 kFirstSampleUID + std::int64_t(n) + (keepFirst ? 1 : 0), path, true, !keepFirst);
    }
    if (keepFirst) {
        if (zones.size() >= 2) {
            // Index 0 is the kept zone, so index 1 is the first generated one. It is stretched
            // down to key 1, not 0, and the kept zone's own range stays as loaded.
            zones[1]->min_key->value = 1;
            zones.back()->max_key->value = 127;
        }
    } else if (!zones.empty()) {
        zones.front()->min_key->value = 0;
        zones.back()->max_key->value = 127;
    }
}

// Sorts the pool by identifier and names the samples 000.aif ... 127.aif; false when it does not
// hold 128 samples.
bool sortPool(AU_Preset& preset, const std::string& countError) {
    auto p = pool(preset);
    if (!p || p->values.size() != 128) {
        safeprint(countError);
        return false;
    }
    // Sorting makes position i the i-th lowest uid before the files are named by position. The
    // uids themselves stay unchanged, so setZone's waveform numbers find their samples only if the
    // pool's uids run consecutively from kFirstSampleUID.
    std::stable_sort(p->values.begin(), p->values.end(),
                     [](const auto& a, const auto& b) { return a->uid->value < b->uid->value; });
    for (std::size_t i = 0; i < 128; ++i) p->values[i]->path->value = std::string(kSounds) + toDigits(std::int64_t(i)) + ".aif";
    return true;
}

// Binds the zone to the single key n and to the sample with uid kFirstSampleUID + n. The id is
// separate because it counts within a layer: n when one layer holds all zones, 0 when each group
// has its own.
void setZone(AU_Zone& zone, std::int64_t n, std::int64_t id) {
    zone.name->value = "Zone " + std::to_string(n);
    zone.root_key->value = n;
    zone.min_key->value = n;
    zone.max_key->value = n;
    zone.ID->value = id;
    zone.waveform->value = kFirstSampleUID + n;
}

}  // namespace

// Zero-padding to three digits makes file names sort in key order up to 999; longer numbers are
// not cut.
std::string toDigits(std::int64_t value) {
    if (value <= 9) return "00" + std::to_string(value);
    if (value <= 99) return "0" + std::to_string(value);
    return std::to_string(value);
}

void sortTemplateZones(AU_Preset& preset) {
    // The pool is sorted and renamed before the zones are counted, so a wrong zone count leaves
    // the samples already renamed.
    if (!sortPool(preset, "AUPresetFile::sortTemplateZones() : ERROR: Count of samples is not 128.")) return;
    auto* ls = layers(preset);
    if (!ls || ls->empty() || ls->front()->Zones->values.size() != 128) {
        safeprint("AUPresetFile::sortTemplateZones() : ERROR: THe zones count is not 128.");
        return;
    }
    auto& zones = ls->front()->Zones->values;
    for (std::size_t n = 0; n < 128; ++n) setZone(*zones[n], std::int64_t(n), std::int64_t(n));
}

void sortTemplateGroups(AU_Preset& preset) {
    if (!sortPool(preset, "AUPresetFile::sortTemplateGroups() : ERROR: The sample count is not 128.")) return;
    auto* ls = layers(preset);
    if (!ls || ls->size() != 128) {
        safeprint("AUPresetFile::sortTemplateGroups() : ERROR: The layer count is not 128.");
        return;
    }
    for (std::size_t n = 0; n < 128; ++n) {
        auto& layer = (*ls)[n];
        layer->name->value = "Group " + std::to_string(n);
        layer->ID->value = std::int64_t(n);
        // Only the first zone of a group is renumbered; further zones keep their values, and a
        // group without zones just gets its new name and ID.
        if (!layer->Zones->values.empty()) setZone(*layer->Zones->values.front(), std::int64_t(n), 0);
    }
}

void createZonesFromTemplate0(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                              const std::string& path, const fnd::Bundle* bundle) {
    fromTemplate(preset, keys, name, path, bundle, false);
}

void createZonesFromTemplate(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                             const std::string& path, const fnd::Bundle* bundle) {
    fromTemplate(preset, keys, name, path, bundle, true);
}

void createTemplateFromArray(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                             const std::string& path) {
    // Tested before the reset, so an empty list leaves the preset as it was. It also guarantees
    // that front and back exist below.
    if (keys.empty()) {
        fnd::Log::writeLine("ERROR: The keys array is empty.");
        return;
    }
    preset.reset();
    setInstrumentName(preset, name, "Template");
    auto group = singleGroup(preset);
    auto& zones = group->Zones->values;
    for (std::size_t n = 0; n < keys.size(); ++n) {
        const auto r = listRange(keys, keys[n]);
        addEntry(preset, zones, std::int64_t(n), "Zone " + std::to_string(n), keys[n], r.min, r.max,
                 kFirstSampleUID + std::int64_t(n), path, true, false);
    }
    // Keys 60, 63, 66 first get 58-60, 61-63 and 64-66; widening the ends gives 0-60, 61-63 and
    // 64-127, covering the keyboard without gaps.
    zones.front()->min_key->value = 0;
    zones.back()->max_key->value = 127;
}

void createTemplate128Zones(AU_Preset& preset, std::int64_t modulo, std::int64_t min, std::int64_t max,
                            const std::string& name) {
    if (!rangeIsValid("createTemplate128Zones", modulo, min, max)) return;
    preset.reset();
    setInstrumentName(preset, name, "Template Zones Modulo " + std::to_string(modulo) + " ");
    auto group = singleGroup(preset);
    auto& zones = group->Zones->values;
    // The counter, not the key, numbers zones and uids. Modulo 3 over 0 to 127 gives 43 zones with
    // roots 0, 3, ... 126, and the last one is then widened from 124-126 to 124-127.
    for (const auto& e : rangeEntries(modulo, min, max))
        addEntry(preset, zones, e.c, "Zone " + std::to_string(e.c), e.k, e.lo, e.hi, kFirstSampleUID + e.c, kSounds,
                 true, false);
    if (!zones.empty()) {
        zones.front()->min_key->value = 0;
        zones.back()->max_key->value = 127;
    }
}

void createTemplate128Groups(AU_Preset& preset, std::int64_t modulo, std::int64_t min, std::int64_t max,
                             const std::string& name) {
    if (!rangeIsValid("createTemplate128Groups", modulo, min, max)) return;
    preset.reset();
    setInstrumentName(preset, name, "Template Groups Modulo " + std::to_string(modulo));
    auto* ls = layers(preset);
    if (!ls->empty() && ls->front()->Zones) ls->front()->Zones->values.clear();
    ls->clear();
    for (const auto& e : rangeEntries(modulo, min, max)) {
        auto group = std::make_shared<AU_Layer>();
        group->Zones->values.clear();
        group->ID->value = e.c;
        group->name->value = "Group " + std::to_string(e.c);
        safeprint(group->name->value);
        ls->push_back(group);
        // Every group holds one zone, so zone ID and name restart at 0, while the uid follows the
        // group counter because all groups share one pool.
        addEntry(preset, ls->back()->Zones->values, 0, "Zone 0", e.k, e.lo, e.hi, kFirstSampleUID + e.c, kSounds,
                 false, false);
    }
    if (!ls->empty()) {
        ls->front()->Zones->values.front()->min_key->value = 0;
        ls->back()->Zones->values.front()->max_key->value = 127;
    }
}

void createTemplate1Zone(AU_Preset& preset, const std::string& name, std::int64_t root) {
    preset.reset();
    setInstrumentName(preset, name, "Template 1 Zone");
    auto* ls = layers(preset);
    if (!ls || ls->empty() || ls->front()->Zones->values.empty()) return;
    auto& layer = ls->front();
    layer->ID->value = 0;
    layer->name->value = "Group";
    auto& zone = layer->Zones->values.front();
    zone->ID->value = 0;
    zone->name->value = "Zone";
    zone->root_key->value = root;
    zone->min_key->value = 0;
    zone->max_key->value = 127;
    zone->waveform->value = kFirstSampleUID;
    auto sample = std::make_shared<AU_Sample>();
    sample->uid->value = kFirstSampleUID;
    sample->path->value = std::string(kSounds) + toDigits(root) + ".aif";
    if (auto p = pool(preset)) p->values.push_back(sample);
}

void setSamplePath(AU_Preset& preset, const std::string& path) {
    auto p = pool(preset);
    if (!p) return;
    for (auto& sample : p->values)
        sample->path->value = path + fnd::URL::fileURL(sample->path->value).lastPathComponent();
}

}  // namespace zq
