#pragma once
// The sampler presets of the instrument: the 24 piano models, "default" and "minimal", as sampler-preset
// property lists that refer to the shared sample pool in the bundle's "Sounds/Piano/" folder.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "tools/make_resources/RecordedPiano.h"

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

// The four base sets as zones of their two round-robin alternates; `recorded` marks those taken from a
// recorded piano (their layers follow the velocity with the filter too: recorded layers are fewer than
// the tone model's).
struct PianoSet {
    std::string name;
    bool recorded = false;
    std::vector<PianoZone> alternates[2];
    // A recorded set's zones' levels (dBFS at velocity 127, the zone's gain and envelope with it) at the
    // fusionTimes(), per alternate and zone.
    std::vector<std::vector<double>> levels[2];
    // A recorded set's release by key and velocity (RecordedSet::releaseSeconds); empty for the tone model.
    std::vector<std::array<float, 128>> releaseSeconds;
    // The sound of each of its zones' files: a recorded set's refer to the RecordedPianos it was made from,
    // the tone model's are synthesised once here where a recorded set is fused with them (and written from here).
    std::map<std::string, const SampleData*> sounds;
    std::shared_ptr<const std::vector<SampleData>> synthesised;
};
using PianoSets = std::vector<PianoSet>;

// The tone model's zones of a base timbre and round-robin strike.
std::vector<PianoZone> toneZones(int timbre, int roundRobin);
// Set N from the recorded source of set N when it was found, else from tone timbre N; set 4 is always the
// tone model.
// `sounds`: with the tone model's samples synthesised (PianoSet::sounds) where a recorded set may be fused
// with them.
PianoSets pianoSets(const RecordedPianos& recorded, int threads = 1, bool sounds = true);

fnd::PlistValue makeModelPreset(const ModelEntry& model, const PianoSets& sets, int threads = 1);
// One layer of two zones (low and high half of the keyboard) from the template set.
fnd::PlistValue makeDefaultPreset(const PianoSets& sets);
// One zone over the whole keyboard.
fnd::PlistValue makeMinimalPreset(const PianoSets& sets);

// Settings the presets share, also used by the tests.
constexpr int kDefaultSet = 2;                  // the set of model 30, the panel's default: the recorded grand
// The set of "default" and "minimal": the tone model's, always made. Their zones stretch one sample over
// half the keyboard or all of it, which only a synthesised tone survives in tune.
constexpr int kTemplateSet = 3;
constexpr double kFusionSecondaryGain = -6.0;   // dB
constexpr double kFusionSecondaryDetune = 2.5;  // cents
// A fusion with a recorded set sounds a recording and another strike at once, 3 dB softer as a whole (layer
// gain): an eight-note fortissimo chord of the default fusion keeps below -1 dBFS. So does a set fused with
// itself, whose two strikes start in phase.
constexpr double kFusionRecordedGain = -3.0;    // dB
// The recorded layers: velocity to gain (dB at velocity 0, none at 127). Their envelope holds, then
// falls 96 dB (linear in dB); the layer's hold and decay are 1 s each, which every zone scales to its
// recording's own ("hold scale", "decay scale"). The decay control at its low end takes the hold away and
// shortens the decay to kRecordedDecayLowFactor of it; at its high end it doubles the hold and lengthens the
// decay as much as the low end shortens it; at its middle it leaves both.
constexpr double kRecordedVelocityGain = -40;
constexpr double kRecordedHoldSeconds = 1, kRecordedDecaySeconds = 1;
constexpr double kRecordedDecayLowFactor = 0.4;
// A fusion of a recorded set with the tone model keeps the tone part this far (dB) below the recorded part
// at every time, by a gain curve on each tone zone: the recorded zones it sounds with are measured as
// played at their roots, through the layers' filter at kFusionMeasureVelocity, over the fusionTimes().
constexpr double kFusionToneMarginDB = 6.0;
constexpr int kFusionMeasureVelocity = 40;
const std::vector<double>& fusionTimes();
// A fusion of two sets sounds two notes of one pitch that meet in some phase at the strike, and where
// either set changes its sample (a velocity layer, a recording) they meet in another: the two may add up
// or cancel each other. Each velocity band of a fusion's key (of kFusedBandDB at most) is set as loud over
// its first kFusedOnsetSeconds as its two parts' powers together.
constexpr double kFusedOnsetSeconds = 0.3;
constexpr double kFusedBandDB = 0.2;
// The recorded layers' release: linear in dB, 96 dB over 1 s, which every zone scales to the bank's release
// of its key and velocities ("release scale"), at the pace of a full fall whatever level the key-up finds.
constexpr double kRecordedReleaseSeconds = 1;
// How far apart (a ratio) the bank's releases of one zone's velocities may be and still be played as one.
constexpr double kReleaseRatio = 1.3;

}  // namespace zq::tools
