/*
 * Finds, for each of the 128 keys, the velocities at which the set of sounding recordings changes.
 * Preset zones and SoundFont zones are both painted into one key-by-velocity grid of sample names,
 * and a single comparison then turns the grid into switch lists, so the two sources give results
 * of the same form. Bank files are read into patches first, and the lists of a model's sets are
 * merged key by key.
 */
#include "tests/tools/LayerSwitches.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "tools/make_resources/RecordedPiano.h"

namespace zq::tools::test {

namespace {

// What sounds at each key and velocity: the names of the recordings.
using Heard = std::array<std::array<std::set<std::string>, 128>, 128>;

// Sets are compared, not single names, so overlapping zones count: with A on 1-70 and B on 64-127
// the key switches at 64 (B joins) and at 71 (A drops out). The upward scan leaves each list
// ascending and free of duplicates.
LayerSwitches switchesOf(const Heard& heard) {
    LayerSwitches out;
    for (int key = 0; key < 128; ++key)
        for (int v = 2; v < 128; ++v) {
            const auto& below = heard[std::size_t(key)][std::size_t(v - 1)];
            const auto& here = heard[std::size_t(key)][std::size_t(v)];
            // An empty side is a gap, not a switch: A on 1-50 and B on 60-127 give nothing at 51
            // or at 60.
            if (!below.empty() && !here.empty() && below != here) out[std::size_t(key)].push_back(v);
        }
    return out;
}

// A missing key and a value that does not read as an integer both give `otherwise`.
int number(const fnd::PlistValue& zone, const char* key, int otherwise) {
    const fnd::PlistValue* v = zone.find(key);
    const auto n = v ? v->asInteger() : std::nullopt;
    return n ? int(*n) : otherwise;
}

// Only the first character decides. The cast is needed because isdigit is undefined for negative
// char values.
bool toneSample(const std::string& file) { return !file.empty() && std::isdigit(static_cast<unsigned char>(file[0])); }

// Each zone of the preset's layers with the file name of its sample.
template <typename F>
void forEachZone(const fnd::PlistValue& preset, F&& f) {
    const fnd::PlistValue* refs = preset.find("file-references");
    const fnd::PlistValue* instrument = preset.find("Instrument");
    const fnd::PlistValue* layers = instrument ? instrument->find("Layers") : nullptr;
    if (!refs || !layers || !layers->array()) return;
    for (const fnd::PlistValue& layer : *layers->array()) {
        const fnd::PlistValue* zones = layer.find("Zones");
        if (!zones || !zones->array()) continue;
        for (const fnd::PlistValue& zone : *zones->array()) {
            // A zone without "waveform" looks up "Sample:-1" and is skipped unless the references
            // hold such an entry.
            const fnd::PlistValue* path = refs->find(fmt::format("Sample:{}", number(zone, "waveform", -1)));
            if (!path || !path->string()) continue;
            const std::string& p = *path->string();
            // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the
            // name.
            f(zone, p.substr(p.rfind('/') + 1));
        }
    }
}

}  // namespace

LayerSwitches presetSwitches(const fnd::PlistValue& preset) {
    Heard heard;
    forEachZone(preset, [&](const fnd::PlistValue& zone, const std::string& file) {
        if (toneSample(file)) return;
        // Absent bounds mean the full range, and bounds outside it are clamped to the grid.
        // Velocity starts at 1, so row 0 stays empty. An inverted range paints nothing.
        for (int key = std::max(0, number(zone, "min key", 0)); key <= std::min(127, number(zone, "max key", 127)); ++key)
            for (int v = std::max(1, number(zone, "min vel", 1)); v <= std::min(127, number(zone, "max vel", 127)); ++v)
                heard[std::size_t(key)][std::size_t(v)].insert(file);
    });
    return switchesOf(heard);
}

LayerSwitches patchSwitches(const av::SoundFontPatch& patch) {
    Heard heard;
    for (const av::SoundFontZone& z : patch.zones) {
        std::string name = patch.samples[z.sampleIndex].name;
        // "C4(L)" and "C4(R)" both become "C4", so the set holds them once. A name that is only a
        // suffix is kept.
        for (const char* side : {"(L)", "(R)"})
            if (name.size() > 3 && name.compare(name.size() - 3, 3, side) == 0) name.erase(name.size() - 3);
        for (int key = std::max(0, z.minKey); key <= std::min(127, z.maxKey); ++key)
            for (int v = std::max(1, z.minVel); v <= std::min(127, z.maxVel); ++v) heard[std::size_t(key)][std::size_t(v)].insert(name);
    }
    return switchesOf(heard);
}

std::vector<std::optional<LayerSwitches>> recordedSetSwitches(const std::string& soundFontDir) {
    std::vector<std::optional<LayerSwitches>> out;
    for (const RecordedSource& source : recordedSources()) {
        const auto patch = readPatch(soundFontDir + "/" + source.bankFile, source.program);
        // A failed read still takes a slot, which keeps positions in step with recordedSources().
        out.push_back(patch ? std::optional<LayerSwitches>(patchSwitches(*patch)) : std::nullopt);
    }
    return out;
}

std::optional<LayerSwitches> modelBankSwitches(const ModelEntry& model, const std::vector<std::optional<LayerSwitches>>& sets) {
    LayerSwitches out;
    for (int set : {model.primarySet, model.secondarySet}) {
        if (set < 0 || std::size_t(set) >= sets.size()) continue;  // none, or the tone model
        if (!sets[std::size_t(set)]) return std::nullopt;
        for (int key = 0; key < 128; ++key) {
            std::vector<int>& all = out[std::size_t(key)];
            const std::vector<int>& more = (*sets[std::size_t(set)])[std::size_t(key)];
            // The second set adds to the first one's list: 64 merged with 64, 108 gives 64, 108.
            // Sorting comes first because std::unique drops only adjacent repeats.
            all.insert(all.end(), more.begin(), more.end());
            std::sort(all.begin(), all.end());
            all.erase(std::unique(all.begin(), all.end()), all.end());
        }
    }
    return out;
}

std::string describe(const std::vector<int>& switches) {
    return switches.empty() ? "none" : fmt::format("{}", fmt::join(switches, ", "));
}

std::optional<av::SoundFontPatch> readPatch(const std::string& bankPath, int program) {
    const int fd = ::open(bankPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // An empty file counts as a failure here, since mmap rejects a length of zero.
    void* mapped = ::fstat(fd, &st) == 0 && st.st_size > 0 ? ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                                             : MAP_FAILED;
    ::close(fd);
    // The mapping outlives the closed descriptor, so only munmap is still owed after this point.
    if (mapped == MAP_FAILED) return std::nullopt;
    auto patch = av::readSoundFontPatch(static_cast<const std::uint8_t*>(mapped), std::size_t(st.st_size), 0, program);
    ::munmap(mapped, std::size_t(st.st_size));
    if (!patch) return std::nullopt;
    return std::move(patch.value());
}

}  // namespace zq::tools::test
