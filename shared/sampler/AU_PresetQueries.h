#pragma once
// Questions and edits of a sampler preset by key, layer and zone position. Layers and zones are
// searched in list order and the first match wins unless said otherwise. Keys and positions out of
// range give the neutral answer (no zone, an empty range, 255 for a root key).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "shared/sampler/AU_Preset.h"

namespace zq {

// The file of the first zone for `key` whose sample file exists.
std::optional<fnd::URL> findSampleWithKey(AU_Preset& preset, std::int64_t key);
// Loop flag of the first zone for `key` in layer `layer`.
bool hasLoop(AU_Preset& preset, std::int64_t key, std::int64_t layer);
std::shared_ptr<AU_Zone> getZoneFor(AU_Preset& preset, std::int64_t key, std::int64_t layer);
// Root keys of all zones of all layers (the layer does not narrow it); keys outside 0-255 are left out.
std::vector<std::uint8_t> getKeysFor(AU_Preset& preset, std::int64_t layer);
// Low and high key of the last zone for `key` over all layers, or empty.
std::vector<std::uint8_t> getRangeFor(AU_Preset& preset, std::int64_t key, std::int64_t zone, std::int64_t layer);
// As `findSampleWithKey`, after checking the layer number.
std::optional<fnd::URL> getWavefileFor(AU_Preset& preset, std::int64_t key, std::int64_t layer);
// Gives the first zone for `key` the sample file at `url` (which must exist).
void setSampleForKey(AU_Preset& preset, std::int64_t key, const fnd::URL& url);
// The same for a path given as text, not checked on disk.
void setSampleForKeyRelative(AU_Preset& preset, std::int64_t key, const std::string& path);
// Overwrites the sample file of `key` with a copy of `with`, through a temporary file and a rename.
// Only files inside `sampleFolder` are replaced; without one, the folder of the preset's file.
void replaceSampleFor(AU_Preset& preset, std::int64_t key, const fnd::URL& with,
                      const std::optional<fnd::URL>& sampleFolder = std::nullopt);
std::int64_t getNumberOfZones(AU_Preset& preset, std::int64_t group);
std::vector<std::uint8_t> getRangeForZone(AU_Preset& preset, std::int64_t group, std::int64_t index);
std::uint8_t getRootKeyForZone(AU_Preset& preset, std::int64_t group, std::int64_t index);
// Replaces the zones of the first layer by one zone for `key` playing `sample`, which joins the pool.
void addSampleZones(AU_Preset& preset, std::int64_t index, std::uint8_t key, const std::string& sample);

}  // namespace zq
