/*
 * Answers questions about a preset's zones and samples and changes which sample a key plays.
 * Lookups go either by root key or by the position of a layer and a zone; a zone then leads to its
 * sample through the number in `waveform`, which is searched in the pool. Small helpers absorb
 * absent nodes and positions outside the lists, so the public functions answer with null, false,
 * 0, 255 or an empty result. The setters change the pool and zones in memory, while
 * replaceSampleFor() leaves those alone and overwrites the sample file on disk.
 */
#include "shared/sampler/AU_PresetQueries.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/FileManager.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

using Layers = std::vector<std::shared_ptr<AU_Layer>>;

// The static empty list lets the function return a reference even when there is nothing to refer
// to. The reference follows the preset's own list, so it must not be held across changes to it.
const Layers& layersOf(AU_Preset& preset) {
    static const Layers none;
    if (!preset.Instrument || !preset.Instrument->Layers) return none;
    return preset.Instrument->Layers->values;
}

// Returns a copy of the pointers, so a caller can go on looping while the layer's list changes. A
// null layer gives no zones, which lets callers pass the result of layerAt() directly.
std::vector<std::shared_ptr<AU_Zone>> zonesOf(const std::shared_ptr<AU_Layer>& layer) {
    if (!layer || !layer->Zones) return {};
    return layer->Zones->values;
}

std::shared_ptr<AU_Samples> poolOf(AU_Preset& preset) {
    return preset.file_references ? preset.file_references->Samples : nullptr;
}

// If several samples share a number, the first in the pool wins, the same choice
// correctSamplePool() makes.
std::shared_ptr<AU_Sample> sampleWithUID(AU_Preset& preset, std::int64_t uid) {
    if (auto pool = poolOf(preset))
        for (const auto& s : pool->values)
            if (s->uid->value == uid) return s;
    return nullptr;
}

// The layer at `layer`, or null when the number is outside the list.
std::shared_ptr<AU_Layer> layerAt(AU_Preset& preset, std::int64_t layer) {
    const auto& layers = layersOf(preset);
    // The sign is tested first, because a negative number would become a huge index in the cast
    // below.
    if (layer < 0 || layer >= std::int64_t(layers.size())) return nullptr;
    return layers[std::size_t(layer)];
}

std::shared_ptr<AU_Zone> zoneAt(AU_Preset& preset, std::int64_t group, std::int64_t index) {
    const auto zones = zonesOf(layerAt(preset, group));
    if (index < 0 || index >= std::int64_t(zones.size())) return nullptr;
    return zones[std::size_t(index)];
}

// Compares the root key only, not the key range: a zone with root 60 that spans 55 to 65 is not
// found for key 62. Layers are searched in order, then the zones within each.
std::shared_ptr<AU_Zone> firstZoneForKey(AU_Preset& preset, std::int64_t key) {
    for (const auto& layer : layersOf(preset))
        for (const auto& zone : zonesOf(layer))
            if (zone->root_key->value == key) return zone;
    return nullptr;
}

// The limit is what fits into a std::uint8_t, so the casts after this test lose nothing. It is
// wider than the MIDI range of 0 to 127.
bool isKey(std::int64_t v) { return v >= 0 && v <= 255; }

// Gives either exactly two bytes, lowest key then highest, or nothing when one of them does not
// fit. Callers have to test for empty before indexing.
std::vector<std::uint8_t> rangeOf(const AU_Zone& zone) {
    if (!isKey(zone.min_key->value) || !isKey(zone.max_key->value)) return {};
    return {std::uint8_t(zone.min_key->value), std::uint8_t(zone.max_key->value)};
}

// The search of `findSampleWithKey`; `missing` is called for a zone whose sample is not pooled.
template <typename Missing>
std::optional<fnd::URL> searchSample(AU_Preset& preset, std::int64_t key, Missing missing) {
    auto& fm = fnd::FileManager::defaultManager();
    for (const auto& layer : layersOf(preset)) {
        for (const auto& zone : zonesOf(layer)) {
            if (zone->root_key->value != key) continue;
            auto sample = sampleWithUID(preset, zone->waveform->value);
            if (!sample) {
                missing();
                continue;
            }
            // A pooled sample whose file is gone is passed over without a call to `missing`, and
            // the search goes on, so a later zone with the same key can still supply the file.
            if (fm.fileExists(sample->path->value)) return fnd::URL::fileURL(sample->path->value);
        }
    }
    return std::nullopt;
}

// Resolves symbolic links and ".." before comparing, so "/s/../x.wav" is not inside "/s". The
// comparison goes part by part, not by characters, which keeps "/samples2/a.wav" out of
// "/samples". A path that cannot be resolved counts as outside.
bool isInside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto f = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;
        if (pi == p.end() || *pi != *fi) return false;
    }
    // At least one part must be left over: a folder is not inside itself.
    return pi != p.end();
}

// Changes the first zone with this root key, and does nothing, without a log line, if there is no
// such zone or no pool. `failure` is the caller's message for the case that no sample comes back.
void assignSample(AU_Preset& preset, std::int64_t key, const std::string& path, const std::string& failure) {
    auto zone = firstZoneForKey(preset, key);
    auto pool = poolOf(preset);
    if (!zone || !pool) return;
    // Read before the old sample is removed, because the new one is to take over its number. Other
    // zones with that number then switch to the new sample too.
    const std::int64_t uid = zone->waveform->value;
    pool->removeSample(uid);
    auto sample = pool->addSample(path, uid);
    if (!sample) {
        safeprint(failure);
        return;
    }
    // Compares pointers, to tell a sample that already stands in the pool from one that still has
    // to be appended.
    const bool pooled = std::find(pool->values.begin(), pool->values.end(), sample) != pool->values.end();
    if (!pooled) {
        sample->uid->value = uid;
        pool->values.push_back(sample);
        return;
    }
    // The path is pooled already under its own number, which other zones may use: the zone plays
    // that sample instead of renumbering it.
    zone->waveform->value = sample->uid->value;
}

}  // namespace

// The search gets an empty callback, so zones without a pooled sample are not logged one by one; a
// single warning follows if nothing was found.
std::optional<fnd::URL> findSampleWithKey(AU_Preset& preset, std::int64_t key) {
    auto url = searchSample(preset, key, [] {});
    if (!url)
        safeprint("AUPresetFile::findSampleWithKey() : WARNING: The sample with key " + std::to_string(key) +
                  " could not be found.");
    return url;
}

// The first zone with this root key decides, even if a later one in the layer has a loop. False
// also stands for an unknown layer or key.
bool hasLoop(AU_Preset& preset, std::int64_t key, std::int64_t layer) {
    auto l = layerAt(preset, layer);
    if (!l) {
        debugprint("AUPresetFile::hasLoop() : ERROR: The layer number does not match the available layer count.");
        return false;
    }
    for (const auto& zone : zonesOf(l))
        if (zone->root_key->value == key) return zone->loop_enabled->value;
    return false;
}

// The result is the preset's own zone, not a copy, so changes made through it change the preset.
std::shared_ptr<AU_Zone> getZoneFor(AU_Preset& preset, std::int64_t key, std::int64_t layer) {
    auto l = layerAt(preset, layer);
    if (!l) {
        debugprint("AUPresetFile::getZoneFor() : ERROR: The layer number does not match the available layer count.");
        return nullptr;
    }
    for (const auto& zone : zonesOf(l))
        if (zone->root_key->value == key) return zone;
    return nullptr;
}

// Runs through all layers and keeps repeats: two zones with root 60 give 60 twice. Keys outside 0
// to 255 are left out.
std::vector<std::uint8_t> getKeysFor(AU_Preset& preset, std::int64_t) {
    std::vector<std::uint8_t> keys;
    for (const auto& layer : layersOf(preset))
        for (const auto& zone : zonesOf(layer))
            if (isKey(zone->root_key->value)) keys.push_back(std::uint8_t(zone->root_key->value));
    return keys;
}

// The last matching zone wins, unlike in getZoneFor(): with zones of root 60 spanning 0 to 60 and
// then 61 to 127, the result is 61 and 127. If that last zone's range does not fit into bytes, the
// result is empty.
std::vector<std::uint8_t> getRangeFor(AU_Preset& preset, std::int64_t key, std::int64_t, std::int64_t) {
    std::vector<std::uint8_t> range;
    for (const auto& layer : layersOf(preset))
        for (const auto& zone : zonesOf(layer))
            if (zone->root_key->value == key) range = rangeOf(*zone);
    return range;
}

std::optional<fnd::URL> getWavefileFor(AU_Preset& preset, std::int64_t key, std::int64_t layer) {
    const std::string notFound =
        "AUPresetFile::getWavefileFor() : ERROR: The wavefile for key " + std::to_string(key) + " could not be found.";
    if (!layerAt(preset, layer)) {
        debugprint("AUPresetFile::getWavefileFor() : ERROR: The layer number does not match the available layer count.");
        return std::nullopt;
    }
    // The message can appear several times: once for each matching zone without a pooled sample,
    // and once more if the whole search fails.
    auto url = searchSample(preset, key, [&] { debugprint(notFound); });
    if (!url) debugprint(notFound);
    return url;
}

void setSampleForKey(AU_Preset& preset, std::int64_t key, const fnd::URL& url) {
    if (!fnd::FileManager::defaultManager().fileExists(url.path())) {
        safeprint("AUPresetFile::setSampleForKey() : ERROR: The sample path '" + url.path() + "' does not exist.");
        return;
    }
    assignSample(preset, key, url.path(),
                 "AUPresetFile::setSampleForKey() : ERROR: The sample for key " + std::to_string(key) +
                     " could not be added.");
}

// Takes the path as given, without the existence test that setSampleForKey() makes.
void setSampleForKeyRelative(AU_Preset& preset, std::int64_t key, const std::string& path) {
    assignSample(preset, key, path,
                 "AUPresetFile::setSampleForKeyRelative() : ERROR: The sample for key " + std::to_string(key) +
                     " could not be added.");
}

// Overwrites the contents of the file that the key plays. Its path and pool entry stay the same,
// so all zones that use this file get the new sound, and the old file name remains even if the
// replacement has another extension.
void replaceSampleFor(AU_Preset& preset, std::int64_t key, const fnd::URL& with,
                      const std::optional<fnd::URL>& sampleFolder) {
    auto& fm = fnd::FileManager::defaultManager();
    if (!fm.fileExists(with.path())) {
        safeprint("AUPresetFile::replaceSampleFor() : ERROR: The replacement sample path '" + with.path() +
                  "' does not exist.");
        return;
    }
    auto source = findSampleWithKey(preset, key);
    if (!source) {
        safeprint("AUPresetFile::replaceSampleFor() : ERROR: The source sample path for key " + std::to_string(key) +
                  " is invalid.");
        return;
    }
    if (!fm.fileExists(source->path())) {
        safeprint("AUPresetFile::replaceSampleFor() : ERROR: The source sample path '" + source->path() +
                  "' does not exist.");
        return;
    }
    // The path comes from the preset file: replace only files inside the preset's sample folder.
    std::optional<fnd::URL> folder = sampleFolder;
    // Without a given folder, the one holding the loaded preset file is used. A preset filled from
    // a dictionary has no currentURL, so the caller must then name a folder or the replacement is
    // refused.
    if (!folder && preset.currentURL) folder = preset.currentURL->deletingLastPathComponent();
    if (!folder || !isInside(source->path(), folder->path())) {
        safeprint("AUPresetFile::replaceSampleFor() : ERROR: The source sample path '" + source->path() +
                  "' lies outside the sample folder.");
        return;
    }
    // Copy beside the source first, then rename over it: the source stays whole until the new file
    // is complete.
    const fnd::URL temp = fnd::URL::fileURL(source->path() + ".replacing-" + std::to_string(::getpid()));
    std::error_code ec;
    // Removes a leftover with the same name. The outcome is not checked, and the rename below sets
    // `ec` afresh.
    std::filesystem::remove(temp.path(), ec);
    auto copied = fm.copyItem(with, temp);
    if (copied) {
        std::filesystem::rename(temp.path(), source->path(), ec);
        if (!ec) {
            safeprint("AUPresetFile::replaceSampleFor() : The replacement sample at path '" + with.path() +
                      "' was copied to " + source->path() + ".");
            return;
        }
        // A separate error code, so that `ec` still holds the reason for the failed rename when
        // the message is built.
        std::error_code ignored;
        std::filesystem::remove(temp.path(), ignored);
    }
    safeprint("AUPresetFile::replaceSampleFor() : ERROR: The source sample could not be replaced: " +
              (copied ? ec.message() : copied.error().description));
}

// Gives 0 for a group outside the layer list as well as for a layer without zones.
std::int64_t getNumberOfZones(AU_Preset& preset, std::int64_t group) {
    return std::int64_t(zonesOf(layerAt(preset, group)).size());
}

std::vector<std::uint8_t> getRangeForZone(AU_Preset& preset, std::int64_t group, std::int64_t index) {
    auto zone = zoneAt(preset, group, index);
    return zone ? rangeOf(*zone) : std::vector<std::uint8_t>{};
}

// 255 stands for "no zone or no usable key", but a zone whose root key is 255 returns the same
// value.
std::uint8_t getRootKeyForZone(AU_Preset& preset, std::int64_t group, std::int64_t index) {
    auto zone = zoneAt(preset, group, index);
    if (!zone || !isKey(zone->root_key->value)) return 255;
    return std::uint8_t(zone->root_key->value);
}

// Replaces all zones of the first layer with one that covers the single key, so after two calls
// only the second zone is left. Other layers stay unchanged, and samples of the dropped zones stay
// in the pool.
void addSampleZones(AU_Preset& preset, std::int64_t index, std::uint8_t key, const std::string& sample) {
    auto layer = layerAt(preset, 0);
    auto pool = poolOf(preset);
    // Tested before the zones are cleared, so a preset that fails here keeps the zones it has.
    if (!layer || !layer->Zones || !pool) {
        safeprint("AUPresetFile::addSampleZones() : ERROR: The preset has no layer.");
        return;
    }
    layer->Zones->values.clear();
    auto zone = std::make_shared<AU_Zone>();
    zone->ID->value = index;
    zone->root_key->value = key;
    zone->min_key->value = key;
    zone->max_key->value = key;
    auto s = pool->addSample(sample, 0);
    zone->waveform->value = s->uid->value;
    // Appended only if it is not in the pool yet, which keeps one entry when the same sample is
    // used for several calls.
    if (std::find(pool->values.begin(), pool->values.end(), s) == pool->values.end()) pool->values.push_back(s);
    layer->Zones->values.push_back(zone);
}

}  // namespace zq
