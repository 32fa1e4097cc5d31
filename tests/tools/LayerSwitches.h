#pragma once
// Where a piano's velocity layers switch from one recording to another, key by key: in a model preset (the
// recordings its zones play) and in a SoundFont patch (the samples its zones play). A switch is the first
// velocity at which the recordings heard at a key differ from those one velocity below (both sounding).

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "platform/foundation/PropertyList.h"
#include "tools/make_resources/Presets.h"

namespace zq::tools::test {

using LayerSwitches = std::array<std::vector<int>, 128>;  // by key

// A preset's switches between recorded samples (its tone-model samples, named "<key>-<timbre>-...", left out),
// over all its layers.
LayerSwitches presetSwitches(const fnd::PlistValue& preset);
// A patch's switches between its samples (the two channels of a stereo recording are one recording).
LayerSwitches patchSwitches(const av::SoundFontPatch& patch);

// The switches of the bank patch each recorded set is made from (recordedSources(), in their order: set N
// at N - 1), read from `soundFontDir`; none for a set whose bank is missing (the tone model makes it then).
std::vector<std::optional<LayerSwitches>> recordedSetSwitches(const std::string& soundFontDir);
// Where the banks a model is made from switch, key by key: a fusion's, where either of its recorded sets'
// does. Nothing when a recorded set of it has no bank.
std::optional<LayerSwitches> modelBankSwitches(const ModelEntry& model, const std::vector<std::optional<LayerSwitches>>& sets);

// "108" or "64, 108", "none".
std::string describe(const std::vector<int>& switches);

// A bank's patch read from its file (mapped only while it is read); nothing when the file or the patch is
// missing.
std::optional<av::SoundFontPatch> readPatch(const std::string& bankPath, int program);

}  // namespace zq::tools::test
