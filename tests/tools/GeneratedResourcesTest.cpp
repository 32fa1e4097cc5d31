#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <cctype>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/Sanitizers.h"
#include "tests/tools/Analysis.h"
#include "tools/make_resources/Engravings.h"
#include "tools/make_resources/ImpulseResponse.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/ResourceGenerator.h"
#include "tools/make_resources/SampleFile.h"
#include "tools/make_resources/ToneModel.h"

using namespace zq::tools;
using namespace zq::tools::test;
namespace fs = std::filesystem;

namespace {
const fs::path kStaged(ZQ_STAGED_RESOURCES);

std::vector<char> bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

// Everything is there, and the bundle stays within the size the documents state (recorded pianos included).
TEST(GeneratedResources, StagedBundleHoldsEverythingWithinItsStatedSize) {
    ASSERT_TRUE(fs::is_directory(kStaged)) << kStaged;
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(kStaged))
        if (e.is_regular_file()) total += e.file_size();
    fnd::Log::writeLine(fmt::format("staged bundle: {:.1f} MB", double(total) / 1e6));
    EXPECT_LT(total, 195u * 1000 * 1000);
    EXPECT_TRUE(fs::is_regular_file(kStaged / "Sounds" / "IRs" / "Default.aif"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "test1.mid"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "NOTICE.txt"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "default.aupreset"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "minimal.aupreset"));
    // The player button's images, drawn at 128 x 128 pixels.
    for (const char* icon : {"Play Icon.png", "Pause Icon.png"}) {
        const auto image = cg::UIImage::contentsOfFile((kStaged / icon).string());
        ASSERT_TRUE(image) << icon;
        EXPECT_EQ(image->pixelWidth(), 128) << icon;
        EXPECT_EQ(image->pixelHeight(), 128) << icon;
    }
    for (const ModelEntry& m : modelTable()) EXPECT_TRUE(fs::is_regular_file(kStaged / "Presets" / (m.name + ".aupreset"))) << m.name;
}

// A second run into another folder gives the same bytes in every file. Under the sanitizers the build's own
// run of the generator has already walked all of its code; a second whole run there would only repeat it.
TEST(GeneratedResources, GeneratorIsDeterministic) {
    if (zq::test::kSanitized) GTEST_SKIP() << "the build's generator run walks the generator under the sanitizers";
    const fs::path out = fs::temp_directory_path() / ("zq_resources_" + std::to_string(::getpid()));
    const std::string cmd = std::string("'") + ZQ_MAKE_RESOURCES + "' --source '" + ZQ_RESOURCES_SOURCE_DIR + "' --out '" +
                            out.string() + "' --threads 2 > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fnd::Log::writeLine("generator run with 2 threads: " + std::to_string(secs) + " s");
    std::set<fs::path> made, staged;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) made.insert(fs::relative(e.path(), out));
    for (const auto& e : fs::recursive_directory_iterator(kStaged))
        if (e.is_regular_file()) staged.insert(fs::relative(e.path(), kStaged));
    EXPECT_EQ(made, staged);
    for (const fs::path& rel : made) EXPECT_TRUE(bytesOf(out / rel) == bytesOf(kStaged / rel)) << rel;
    fs::remove_all(out);
}

// Every tone-model sample staged: 16-bit mono AIFF with its root key, ranges and loop; a subset is measured
// for pitch. The sets made from recorded pianos have no tone-model samples.
TEST(GeneratedResources, ToneSamplesCarryRootKeyAndLoopAndSoundAtTheirPitch) {
    int sets = 0;
    for (int set = 0; set < int(baseTimbres().size()); ++set) {
        if (!fs::exists(kStaged / "Sounds" / "Piano" / sampleFileName(set, sampleRootKeys().front(), 0, 0))) continue;
        ++sets;
        for (int key : sampleRootKeys()) {
            for (int layer = 0; layer < int(velocityLayers().size()); ++layer) {
                for (int rr = 0; rr < kRoundRobins; ++rr) {
                    const std::string name = sampleFileName(set, key, layer, rr);
                    auto s = readSampleFile((kStaged / "Sounds" / "Piano" / name).string());
                    ASSERT_TRUE(s.ok()) << name;
                    ASSERT_EQ(s->channels, 1);
                    ASSERT_EQ(s->sampleRate, kSampleRate);
                    ASSERT_TRUE(s->instrument && s->instrument->loop) << name;
                    EXPECT_EQ(s->instrument->rootKey, key);
                    EXPECT_EQ(s->instrument->minVelocity, velocityLayers()[std::size_t(layer)].minVelocity);
                    const LoopPoints loop = loopPoints(key);
                    EXPECT_EQ(s->instrument->loop->start, loop.start);
                    EXPECT_EQ(s->instrument->loop->end, loop.end);
                    ASSERT_EQ(s->frameCount(), loop.end + 1);
                    EXPECT_EQ(s->frames[std::size_t(loop.end)], s->frames[std::size_t(loop.start)]);
                    if (layer != 1 || rr != 0) continue;
                    const double f = peakFrequency(s->frames, std::size_t(loop.start), std::size_t(loop.end - loop.start),
                                                   fundamentalHz(key), kSampleRate);
                    const double et = 440.0 * std::pow(2.0, (key - 69) / 12.0);
                    EXPECT_NEAR(cents(f, fundamentalHz(key)), 0.0, 3.0) << name;
                    EXPECT_LE(std::fabs(cents(f, et)), std::fabs(stretchCents(key)) + 3.0) << name;
                }
            }
        }
    }
    EXPECT_GE(sets, 1);  // the fourth set is always the tone model
}

TEST(GeneratedResources, ImpulseResponseIsAStereoDecayingRoom) {
    auto ir = readSampleFile((kStaged / "Sounds" / "IRs" / "Default.aif").string());
    ASSERT_TRUE(ir.ok());
    ASSERT_EQ(ir->channels, 2);
    EXPECT_EQ(ir->sampleRate, kImpulseSampleRate);
    EXPECT_EQ(ir->frameCount(), std::int64_t(kImpulseSeconds * kImpulseSampleRate));
    std::vector<float> left, right;
    for (std::size_t i = 0; i + 1 < ir->frames.size(); i += 2) left.push_back(ir->frames[i]), right.push_back(ir->frames[i + 1]);
    const std::size_t sr = std::size_t(kImpulseSampleRate);
    EXPECT_GT(std::fabs(left[0]), 0.5f);  // the direct sound leads
    for (const auto* ch : {&left, &right}) {
        const double early = rms(*ch, sr / 50, sr / 10), late = rms(*ch, sr, sr / 10), end = rms(*ch, sr * 19 / 10, sr / 20);
        EXPECT_LT(late, early * 0.2);   // decays
        EXPECT_GT(late, early * 1e-3);  // but is still a tail, not silence, a second later
        EXPECT_LT(end, early * 1e-2);
    }
    double corr = 0, l2 = 0, r2 = 0;
    for (std::size_t i = sr / 10; i < sr; ++i) corr += double(left[i]) * right[i], l2 += double(left[i]) * left[i], r2 += double(right[i]) * right[i];
    EXPECT_LT(std::fabs(corr) / std::sqrt(l2 * r2), 0.3);  // diffuse: the channels are decorrelated
}

namespace {

// Velocities the coverage is checked at: the ends, the recorded layers' switch (107/108) and between.
constexpr int kVelocities[] = {1, 30, 80, 107, 108, 120, 127};

struct PresetView {
    int layers = 0;
    std::set<int> zoneSelect;                 // values of "zone select" over the layers
    std::vector<std::string> missingSamples;  // file references that name no staged file
    std::vector<std::string> problems;
    std::set<std::string> files;              // sample files it refers to
    std::map<std::pair<int, int>, std::string> fileAt;  // first layer: the file that sounds key k at velocity v
    // For each layer, how many zones sound key k at velocity v.
    std::vector<std::map<std::pair<int, int>, int>> coverage;
};

PresetView inspect(const fs::path& path) {
    PresetView view;
    auto value = fnd::PropertyList::readFile(path.string());
    if (!value.ok()) {
        view.problems.push_back("unreadable: " + value.error().description);
        return view;
    }
    const fnd::PlistValue& root = *value;
    const fnd::PlistValue* refs = root.find("file-references");
    std::set<std::int64_t> ids;
    if (!refs || !refs->dictionary()) view.problems.push_back("no file-references");
    else
        for (const auto& [key, v] : *refs->dictionary()) {
            ids.insert(std::stoll(key.substr(std::string("Sample:").size())));
            const std::string p = v.string() ? *v.string() : "";
            const std::string prefix = "/*SOUNDS*/";
            if (p.rfind(prefix, 0) != 0 || !fs::is_regular_file(kStaged / "Sounds" / p.substr(prefix.size())))
                view.missingSamples.push_back(p);
            else
                view.files.insert(p.substr(p.rfind('/') + 1));
        }
    for (const char* k : {"name", "type", "subtype", "manufacturer", "AU version", "voice count", "data"})
        if (!root.find(k)) view.problems.push_back(std::string("missing ") + k);
    const fnd::PlistValue* inst = root.find("Instrument");
    const fnd::PlistValue* layers = inst ? inst->find("Layers") : nullptr;
    if (!layers || !layers->array()) {
        view.problems.push_back("no layers");
        return view;
    }
    for (const fnd::PlistValue& layer : *layers->array()) {
        ++view.layers;
        if (const fnd::PlistValue* zs = layer.find("zone select")) view.zoneSelect.insert(int(*zs->asInteger()));
        auto& cover = view.coverage.emplace_back();
        for (const fnd::PlistValue& z : *layer.find("Zones")->array()) {
            const auto num = [&](const char* k, int fallback) {
                const fnd::PlistValue* v = z.find(k);
                return v ? int(*v->asInteger()) : fallback;
            };
            if (!ids.count(*z.find("waveform")->asInteger())) view.problems.push_back("zone without sample");
            const int root = num("root key", -1), lo = num("min key", 0), hi = num("max key", 127);
            // A zone may play a neighbouring key's recording (round-robin alternates, the brighter set), but
            // not one further away than a few semitones.
            if (root < lo - 6 || root > hi + 6) view.problems.push_back("root key far from its zone");
            if (num("loop start", 0) >= num("loop end", 0)) view.problems.push_back("bad loop");
            const std::string name = *z.find("name")->string() + ".aif";
            for (int key = kLowestKey; key <= kHighestKey; ++key)
                for (int vel : kVelocities)
                    if (key >= lo && key <= hi && vel >= num("min vel", 1) && vel <= num("max vel", 127)) {
                        ++cover[{key, vel}];
                        if (view.layers == 1) view.fileAt.emplace(std::make_pair(key, vel), name);
                    }
        }
    }
    return view;
}

}  // namespace

// Every model: readable, every sample found, and every key 21-108 at velocities 1 to 127 sounds from each
// layer: one zone for a base model, two (the set and its partner) for a fusion model. Every staged sample
// is played by some model.
TEST(GeneratedResources, PresetsReferToStagedSamplesAndCoverTheKeyboard) {
    std::set<std::string> referenced, staged;
    for (const auto& e : fs::directory_iterator(kStaged / "Sounds" / "Piano")) staged.insert(e.path().filename().string());
    for (const ModelEntry& m : modelTable()) {
        SCOPED_TRACE(m.name);
        const PresetView v = inspect(kStaged / "Presets" / (m.name + ".aupreset"));
        referenced.insert(v.files.begin(), v.files.end());
        EXPECT_TRUE(v.problems.empty()) << v.problems.front();
        EXPECT_TRUE(v.missingSamples.empty()) << v.missingSamples.front();
        const bool roundRobin = m.kind != ModelKind::Base;
        EXPECT_EQ(v.layers, roundRobin ? kRoundRobins : 1);
        EXPECT_EQ(v.zoneSelect, roundRobin ? std::set<int>{1} : std::set<int>{});
        const int zonesPerNote = m.kind == ModelKind::Fusion ? 2 : 1;
        for (const auto& cover : v.coverage)
            for (int key = kLowestKey; key <= kHighestKey; ++key)
                for (int vel : kVelocities) {
                    auto it = cover.find({key, vel});
                    ASSERT_TRUE(it != cover.end()) << key << "/" << vel;
                    EXPECT_EQ(it->second, zonesPerNote) << key << "/" << vel;
                }
    }
    EXPECT_EQ(referenced, staged);
    const PresetView def = inspect(kStaged / "default.aupreset");
    EXPECT_TRUE(def.problems.empty() && def.missingSamples.empty());
    ASSERT_EQ(def.layers, 1);
    const PresetView minimal = inspect(kStaged / "minimal.aupreset");
    EXPECT_TRUE(minimal.problems.empty() && minimal.missingSamples.empty());
    ASSERT_EQ(minimal.layers, 1);
    for (int key = kLowestKey; key <= kHighestKey; ++key) {
        EXPECT_EQ((def.coverage[0].at({key, 80})), 1);
        EXPECT_EQ((minimal.coverage[0].at({key, 80})), 1);
    }
    // The template shape the zone generators expect: one layer of two zones.
    auto raw = fnd::PropertyList::readFile((kStaged / "default.aupreset").string());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->find("Instrument")->find("Layers")->array()->at(0).find("Zones")->array()->size(), 2u);
}

// Models of different base sets differ in brightness or decay at the same note and velocity, as the
// samples they play do.
TEST(GeneratedResources, BaseModelsDifferInBrightnessAndDecay) {
    std::vector<double> centroid, decay;
    for (int set = 1; set <= 4; ++set) {
        const PresetView v = inspect(kStaged / "Presets" / fmt::format("Base Model 0{}.aupreset", set));
        auto s = readSampleFile((kStaged / "Sounds" / "Piano" / v.fileAt.at({59, 80})).string());
        ASSERT_TRUE(s.ok());
        std::vector<float> left;
        for (std::size_t i = 0; i < s->frames.size(); i += std::size_t(s->channels)) left.push_back(s->frames[i]);
        const std::size_t r = std::size_t(s->sampleRate);
        centroid.push_back(spectralCentroid(left, r / 20, 4096, s->sampleRate));
        decay.push_back(rms(left, r * 7 / 10, r / 10) / rms(left, r / 20, r / 10));
        fnd::Log::writeLine(fmt::format("base set {}: {} centroid {:.0f} Hz, 0.7 s against 0.05 s {:.3f}", set,
                                        v.fileAt.at({59, 80}), centroid.back(), decay.back()));
    }
    for (std::size_t i = 0; i < centroid.size(); ++i)
        for (std::size_t j = i + 1; j < centroid.size(); ++j) {
            EXPECT_TRUE(std::fabs(std::log(centroid[i] / centroid[j])) > 0.08 || std::fabs(std::log(decay[i] / decay[j])) > 0.05)
                << i << " " << j;
        }
}

namespace {
bool isToneSample(const std::string& name) { return name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[0])); }
}  // namespace

// Every recorded sample: 16-bit AIFF with its root key and loop, and no click where the loop wraps: the
// step from the loop's last frame to its first is no larger than the largest step of the signal itself
// within 20 ms around either end.
TEST(GeneratedResources, RecordedSamplesLoopWithoutAClick) {
    int recorded = 0;
    for (const auto& e : fs::directory_iterator(kStaged / "Sounds" / "Piano")) {
        const std::string name = e.path().filename().string();
        if (isToneSample(name)) continue;
        ++recorded;
        auto s = readSampleFile(e.path().string());
        ASSERT_TRUE(s.ok()) << name;
        ASSERT_TRUE(s->instrument && s->instrument->loop) << name;
        const std::int64_t start = s->instrument->loop->start, end = s->instrument->loop->end;  // end inclusive
        ASSERT_TRUE(start >= 0 && start < end && end < s->frameCount()) << name;
        const std::int64_t near = s->sampleRate / 50;
        for (int ch = 0; ch < s->channels; ++ch) {
            auto at = [&](std::int64_t i) { return s->frames[std::size_t(i * s->channels + ch)]; };
            float slope = 0;
            for (std::int64_t i = std::max<std::int64_t>(1, start - near); i <= std::min(end, start + near); ++i)
                slope = std::max(slope, std::fabs(at(i) - at(i - 1)));
            for (std::int64_t i = std::max<std::int64_t>(start + 1, end - near); i <= end; ++i)
                slope = std::max(slope, std::fabs(at(i) - at(i - 1)));
            EXPECT_LE(std::fabs(at(start) - at(end)), slope) << name << " channel " << ch;
        }
    }
    fnd::Log::writeLine(fmt::format("recorded samples: {}", recorded));
}

// The notice names every source the bundle carries, with its licence: both SoundFont packages when their
// samples are staged, and every engraved piece with its Mutopia id and checksum.
TEST(GeneratedResources, NoticeListsEverySourceAndLicence) {
    std::ifstream in(kStaged / "NOTICE.txt");
    const std::string notice{std::istreambuf_iterator<char>(in), {}};
    std::set<std::string> banks;
    for (const auto& e : fs::directory_iterator(kStaged / "Sounds" / "Piano")) {
        const std::string name = e.path().filename().string();
        if (!isToneSample(name)) banks.insert(name.substr(0, name.find('-')));
    }
    const std::map<std::string, std::string> packageOf = {{"MuseScore", "musescore-general-soundfont-lossless"},
                                                          {"FluidR3", "fluid-soundfont-gm"}};
    for (const std::string& bank : banks) {
        ASSERT_TRUE(packageOf.count(bank)) << bank;
        EXPECT_NE(notice.find("Recorded piano: " + packageOf.at(bank)), std::string::npos) << bank;
    }
    for (const char* words : {"MIT", "Public Domain", "public domain", "GNU General Public License"})
        EXPECT_NE(notice.find(words), std::string::npos) << words;
    for (const auto& e : fs::directory_iterator(kStaged / "MIDI" / "Classical Piano")) {
        const std::string name = e.path().stem().string();
        EXPECT_TRUE(notice.find(name) != std::string::npos || name.rfind("Bach", 0) == 0 || name.rfind("Petzold", 0) == 0 ||
                    name.rfind("Mozart", 0) == 0)
            << name;
    }
    auto pieces = readPieceManifest(std::string(ZQ_RESOURCES_SOURCE_DIR) + "/engravings/engravings.txt");
    ASSERT_TRUE(pieces.ok());
    for (const EngravedPiece& p : *pieces) {
        EXPECT_NE(notice.find(fmt::format("Mutopia id {}", p.mutopiaId)), std::string::npos) << p.name;
        EXPECT_NE(notice.find(p.sha256), std::string::npos) << p.name;
    }
}

// Without the SoundFont banks, or with a broken one, the generator says which package is missing or what
// is wrong with the bank, and makes every base set with the tone model; the presets then play tone-model
// samples only and the notice lists no bank.
TEST(GeneratedResources, WithoutTheSoundFontsEverySetIsTheToneModel) {
    const fs::path out = fs::temp_directory_path() / ("zq_resources_nosf_" + std::to_string(::getpid()));
    const fs::path banks = out.string() + ".banks", log = out.string() + ".log";
    fs::create_directories(banks);
    std::ofstream(banks / "FluidR3_GM.sf2") << "RIFF\x04\0\0\0sfbk not a bank";  // the Fluid bank broken, MuseScore's missing
    const std::string cmd = std::string("'") + ZQ_MAKE_RESOURCES + "' --source '" + ZQ_RESOURCES_SOURCE_DIR + "' --out '" +
                            out.string() + "' --threads 2 --soundfonts '" + banks.string() + "' > '" + log.string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(log);
    const std::string said{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(said.find("no " + (banks / "MuseScore_General_Full.sf2").string() + " (Debian package musescore-general-soundfont-lossless)"),
              std::string::npos) << said;
    EXPECT_NE(said.find((banks / "FluidR3_GM.sf2").string() + ": not a usable SoundFont"), std::string::npos) << said;
    EXPECT_NE(said.find("made by the tone model"), std::string::npos) << said;
    for (const auto& e : fs::directory_iterator(out / "Sounds" / "Piano"))
        EXPECT_TRUE(isToneSample(e.path().filename().string())) << e.path();
    for (int set = 0; set < 4; ++set)
        EXPECT_TRUE(fs::exists(out / "Sounds" / "Piano" / sampleFileName(set, 59, 1, 0))) << set;
    std::ifstream n(out / "NOTICE.txt");
    const std::string notice{std::istreambuf_iterator<char>(n), {}};
    EXPECT_EQ(notice.find("Recorded piano:"), std::string::npos);
    EXPECT_NE(notice.find("tone model"), std::string::npos);
    fs::remove_all(out);
    fs::remove_all(banks);
    fs::remove(log);
}
