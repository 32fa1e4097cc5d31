#pragma once
// Template presets: every zone plays one numbered sample file ("/*SOUNDS*/060.aif") over a stretch
// of keys ending at its root key. Generators build layers, zones and samples from key lists or a key
// range; normalisers renumber a preset of 128 samples so that zone or group n plays key n.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "shared/sampler/AU_Preset.h"

namespace zq {

// Three-digit key text: 7 -> "007", 42 -> "042", 1000 -> "1000".
std::string toDigits(std::int64_t value);

void sortTemplateZones(AU_Preset& preset);
void sortTemplateGroups(AU_Preset& preset);
// From the bundle's "default.aupreset" (one layer of two zones); `bundle` defaults to the main bundle.
void createZonesFromTemplate0(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                              const std::string& path, const fnd::Bundle* bundle = nullptr);
void createZonesFromTemplate(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                             const std::string& path, const fnd::Bundle* bundle = nullptr);
void createTemplateFromArray(AU_Preset& preset, const std::vector<std::int64_t>& keys, const std::string& name,
                             const std::string& path);
// `modulo` at least 1 and `min` at most `max` + 1, else nothing changes.
void createTemplate128Zones(AU_Preset& preset, std::int64_t modulo, std::int64_t min, std::int64_t max,
                            const std::string& name);
void createTemplate128Groups(AU_Preset& preset, std::int64_t modulo, std::int64_t min, std::int64_t max,
                             const std::string& name);
void createTemplate1Zone(AU_Preset& preset, const std::string& name, std::int64_t root);
// Puts every sample into `path`: the folder text followed by the sample's file name.
void setSamplePath(AU_Preset& preset, const std::string& path);

}  // namespace zq
