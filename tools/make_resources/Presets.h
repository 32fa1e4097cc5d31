#pragma once
// The sampler presets of the instrument: the 24 piano models, "default" and "minimal", as sampler-preset
// property lists that refer to the shared sample pool in the bundle's "Sounds/Piano/" folder.

#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace zq::tools {

// "060-concert-mf-a.aif": key, base set, velocity layer, round-robin alternate.
std::string sampleFileName(int set, int key, int layer, int roundRobin);
// The path a preset writes for a sample: "/*SOUNDS*/Piano/<file name>".
std::string samplePresetPath(const std::string& fileName);

enum class ModelKind { Base, BaseRoundRobin, Fusion };

struct ModelEntry {
    int number;        // value of the model-select parameter
    std::string name;  // "Base Model 01", the preset's file name without ".aupreset"
    ModelKind kind;
    int primarySet;    // 0-based base set
    int secondarySet;  // fusion partner, or -1
};

// The 24 models in the order of the model-select table.
const std::vector<ModelEntry>& modelTable();

fnd::PlistValue makeModelPreset(const ModelEntry& model);
// One layer of two zones (low and high half of the keyboard) from the default model's set.
fnd::PlistValue makeDefaultPreset();
// One zone over the whole keyboard.
fnd::PlistValue makeMinimalPreset();

// Settings the presets share, also used by the tests.
constexpr int kDefaultSet = 2;                  // "concert", the set of model 30, the panel's default
constexpr double kFusionSecondaryGain = -6.0;   // dB
constexpr double kFusionSecondaryDetune = 2.5;  // cents

}  // namespace zq::tools
