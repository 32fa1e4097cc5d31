/*
 * Builds presets through the template functions and compares them with hand-worked zones, sample
 * paths and names. zonesOf() and paths() flatten a preset into plain values, so a whole layer or
 * pool is checked at once. Many cases call several functions on the same preset, so they also show
 * what a later call replaces and what a refused one leaves alone. unsorted() supplies a pool in
 * falling order for the sorting functions, and FromTemplateFile writes a small property list that
 * is read through a bundle.
 */
#include "shared/sampler/AU_PresetTemplates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EXSFixture.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

struct Z {
    std::int64_t id, root, min, max, uid;
    bool operator==(const Z&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Z& z) {
    return os << "{" << z.id << " root " << z.root << " " << z.min << "-" << z.max << " uid " << z.uid << "}";
}

std::vector<Z> zonesOf(const AU_Layer& layer) {
    std::vector<Z> out;
    for (const auto& z : layer.Zones->values)
        out.push_back({z->ID->value, z->root_key->value, z->min_key->value, z->max_key->value, z->waveform->value});
    return out;
}
std::vector<std::string> paths(AU_Preset& p) {
    std::vector<std::string> out;
    for (const auto& s : p.file_references->Samples->values) out.push_back(s->path->value);
    return out;
}
constexpr std::int64_t B = kFirstSampleUID;

// Lines these operations post to the main queue stay within the test that made them.
class PresetTemplates : public ::testing::Test {
protected:
    void SetUp() override { fnd::MainQueue::drain(); }
    void TearDown() override { fnd::MainQueue::drain(); }
};

TEST_F(PresetTemplates, ToDigits) {
    const std::vector<std::pair<std::int64_t, std::string>> rows = {
        {0, "000"}, {7, "007"}, {9, "009"}, {10, "010"}, {42, "042"}, {99, "099"}, {100, "100"}, {127, "127"}, {1000, "1000"}};
    // Three digits is a minimum width: 7 becomes 007, while 1000 keeps its four digits.
    for (const auto& [v, text] : rows) EXPECT_EQ(toDigits(v), text);
}

TEST_F(PresetTemplates, FromArray) {
    auto p = AU_Preset::create();
    // A single key is both first and last zone, so its range is stretched down to 0 and up to 127.
    // The empty name is replaced by Template.
    createTemplateFromArray(*p, {60}, "", "/s/");
    ASSERT_EQ(p->Instrument->Layers->values.size(), 1u);
    const auto& g = *p->Instrument->Layers->values[0];
    EXPECT_EQ(g.name->value, "Group");
    EXPECT_EQ(zonesOf(g), (std::vector<Z>{{0, 60, 0, 127, B}}));
    EXPECT_EQ(paths(*p), std::vector<std::string>{"/s/060.aif"});
    EXPECT_EQ(p->Instrument->name->value, "Template");

    createTemplateFromArray(*p, {36, 40, 44}, "Keys", "");
    // A zone runs from the key after the previous root up to its own root, so 40 gets 37 to 40.
    // The first zone is then stretched down to 0 and the last one up from 44 to 127. Ids and
    // sample identifiers start again at 0 and B.
    EXPECT_EQ(zonesOf(*p->Instrument->Layers->values[0]),
              (std::vector<Z>{{0, 36, 0, 36, B}, {1, 40, 37, 40, B + 1}, {2, 44, 41, 127, B + 2}}));
    EXPECT_EQ(p->Instrument->name->value, "Keys");
    // A falling first step gives one-key zones before the ends are widened.
    createTemplateFromArray(*p, {40, 36, 50}, "", "");
    // 50 starts at 50 and not at 37, although 36 to 50 rises: the first step, 40 to 36, decides
    // the width for the whole list.
    EXPECT_EQ(zonesOf(*p->Instrument->Layers->values[0]),
              (std::vector<Z>{{0, 40, 0, 40, B}, {1, 36, 36, 36, B + 1}, {2, 50, 50, 127, B + 2}}));

    fnd::LogCapture log;
    createTemplateFromArray(*p, {}, "", "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR: The keys array is empty."});
    // The three zones of the call before are still there, so an empty list is refused before the
    // preset is cleared.
    EXPECT_EQ(p->Instrument->Layers->values[0]->Zones->values.size(), 3u);
}

TEST_F(PresetTemplates, KeyRanges) {
    auto p = AU_Preset::create();
    createTemplate128Zones(*p, 3, 21, 108, "");
    auto zones = zonesOf(*p->Instrument->Layers->values[0]);
    // Roots run from 21 to 108 in steps of 3, which is (108 - 21) / 3 + 1 = 30 zones. A zone ends
    // at its root and covers three keys, so 24 gets 22 to 24; the last one is stretched from 108
    // to 127.
    ASSERT_EQ(zones.size(), 30u);
    EXPECT_EQ(zones.front(), (Z{0, 21, 0, 21, B}));
    EXPECT_EQ(zones[1], (Z{1, 24, 22, 24, B + 1}));
    EXPECT_EQ(zones.back(), (Z{29, 108, 106, 127, B + 29}));
    EXPECT_EQ(paths(*p).front(), "/*SOUNDS*/021.aif");
    EXPECT_EQ(paths(*p).back(), "/*SOUNDS*/108.aif");
    EXPECT_EQ(p->Instrument->name->value, "Template Zones Modulo 3 ");

    createTemplate128Zones(*p, 1, 0, 127, "Z");
    zones = zonesOf(*p->Instrument->Layers->values[0]);
    ASSERT_EQ(zones.size(), 128u);
    for (std::int64_t n = 0; n < 128; ++n) EXPECT_EQ(zones[std::size_t(n)], (Z{n, n, n, n, B + n}));

    createTemplate128Groups(*p, 12, 0, 127, "");
    const auto& groups = p->Instrument->Layers->values;
    // Roots 0 to 120 in steps of 12 make 11 groups of one zone. The zone id starts again at 0 in a
    // group, while the sample identifier runs on, so group 10 uses B + 10. Its low end is 120 - 11
    // = 109.
    ASSERT_EQ(groups.size(), 11u);
    EXPECT_EQ(groups[0]->name->value, "Group 0");
    EXPECT_EQ(zonesOf(*groups[0]), (std::vector<Z>{{0, 0, 0, 0, B}}));
    EXPECT_EQ(zonesOf(*groups[10]), (std::vector<Z>{{0, 120, 109, 127, B + 10}}));
    EXPECT_EQ(p->Instrument->name->value, "Template Groups Modulo 12");

    // An upper key just one below the lower counts as an empty range and is carried out, so the
    // old zones and samples go. The zones variant leaves one empty layer, the groups variant none.
    // A range of 10 to 5, tried below, is refused.
    createTemplate128Zones(*p, 3, 10, 9, "");
    EXPECT_EQ(p->Instrument->Layers->values.size(), 1u);
    EXPECT_TRUE(p->Instrument->Layers->values[0]->Zones->values.empty());
    EXPECT_TRUE(paths(*p).empty());
    createTemplate128Groups(*p, 3, 10, 9, "");
    EXPECT_TRUE(p->Instrument->Layers->values.empty());

    // A step below 1 or a range running backwards changes nothing.
    createTemplate1Zone(*p, "", 60);
    // The name left by the one-zone template is the marker: with an empty name argument, either
    // call would have written its own Modulo name over it.
    for (auto [modulo, min, max] : {std::tuple{0, 0, 127}, std::tuple{-1, 0, 127}, std::tuple{1, 10, 5}}) {
        createTemplate128Zones(*p, modulo, min, max, "");
        createTemplate128Groups(*p, modulo, min, max, "");
        EXPECT_EQ(p->Instrument->name->value, "Template 1 Zone");
    }
}

TEST_F(PresetTemplates, OneZone) {
    auto p = AU_Preset::create();
    createTemplate1Zone(*p, "", 9);
    ASSERT_EQ(p->Instrument->Layers->values.size(), 1u);
    EXPECT_EQ(zonesOf(*p->Instrument->Layers->values[0]), (std::vector<Z>{{0, 9, 0, 127, B}}));
    EXPECT_EQ(paths(*p), std::vector<std::string>{"/*SOUNDS*/009.aif"});
    EXPECT_EQ(p->Instrument->name->value, "Template 1 Zone");
}

// 128 samples with identifiers falling from B + 127, and a first layer of `zones` zones.
std::shared_ptr<AU_Preset> unsorted(std::size_t zones, std::size_t samples = 128) {
    auto p = AU_Preset::create();
    auto& pool = p->file_references->Samples->values;
    for (std::size_t i = 0; i < samples; ++i) {
        auto s = std::make_shared<AU_Sample>();
        // The path keeps the insertion index while the identifier falls, so both orders can be
        // told apart: /x/127.wav carries B.
        s->uid->value = B + 127 - std::int64_t(i);
        s->path->value = "/x/" + std::to_string(i) + ".wav";
        pool.push_back(s);
    }
    auto& z = p->Instrument->Layers->values[0]->Zones->values;
    z.clear();
    for (std::size_t i = 0; i < zones; ++i) z.push_back(std::make_shared<AU_Zone>());
    return p;
}

TEST_F(PresetTemplates, Normalisers) {
    fnd::MainQueue::drain();
    auto p = unsorted(128);
    sortTemplateZones(*p);
    const auto& pool = p->file_references->Samples->values;
    // The sample with B was added last and now comes first. Its path is rewritten from the new
    // position, so /x/127.wav has become 000.aif.
    EXPECT_EQ(pool.front()->uid->value, B);
    EXPECT_EQ(pool.front()->path->value, "/*SOUNDS*/000.aif");
    EXPECT_EQ(pool.back()->path->value, "/*SOUNDS*/127.aif");
    auto zones = zonesOf(*p->Instrument->Layers->values[0]);
    for (std::int64_t n = 0; n < 128; ++n) EXPECT_EQ(zones[std::size_t(n)], (Z{n, n, n, n, B + n}));

    fnd::LogCapture log;
    auto few = unsorted(128, 127);
    sortTemplateZones(*few);
    // The sample count is checked before anything changes, so the first path is still the
    // original.
    EXPECT_EQ(few->file_references->Samples->values.front()->path->value, "/x/0.wav");
    auto fewZones = unsorted(127);
    sortTemplateZones(*fewZones);
    // The zone count is checked after the pool has been sorted and renamed, so 127 zones leave new
    // sample paths but untouched zones; zone 0 would otherwise have root 0.
    EXPECT_EQ(fewZones->file_references->Samples->values.front()->path->value, "/*SOUNDS*/000.aif");
    EXPECT_EQ(fewZones->Instrument->Layers->values[0]->Zones->values[0]->root_key->value, 69);
    sortTemplateGroups(*fewZones);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AUPresetFile::sortTemplateZones() : ERROR: Count of samples is not 128.",
                                                     "AUPresetFile::sortTemplateZones() : ERROR: THe zones count is not 128.",
                                                     "AUPresetFile::sortTemplateGroups() : ERROR: The layer count is not 128."}));

    auto g = unsorted(1);
    auto& layers = g->Instrument->Layers->values;
    // unsorted() supplies the first layer, so starting at 1 makes exactly the 128 that
    // sortTemplateGroups() demands.
    for (int i = 1; i < 128; ++i) layers.push_back(std::make_shared<AU_Layer>());
    sortTemplateGroups(*g);
    EXPECT_EQ(layers[5]->name->value, "Group 5");
    EXPECT_EQ(zonesOf(*layers[5]), (std::vector<Z>{{0, 5, 5, 5, B + 5}}));
}

TEST_F(PresetTemplates, SetSamplePathKeepsTheFileName) {
    auto p = AU_Preset::create();
    createTemplateFromArray(*p, {60, 64}, "", "/old/");
    setSamplePath(*p, "/new/");
    EXPECT_EQ(paths(*p), (std::vector<std::string>{"/new/060.aif", "/new/064.aif"}));
    // The argument is put in front of the file name as it stands. No separator is added, so /flat
    // turns 060.aif into /flat060.aif.
    setSamplePath(*p, "/flat");
    EXPECT_EQ(paths(*p), (std::vector<std::string>{"/flat060.aif", "/flat064.aif"}));
}

class FromTemplateFile : public PresetTemplates {
protected:
    void writeTemplate(int layers, int zones) {
        fs::create_directories(tmp.path / "Resources");
        std::string layer = "<dict><key>Zones</key><array>";
        for (int z = 0; z < zones; ++z)
            layer += "<dict><key>root key</key><integer>" + std::to_string(60 + z) +
                     "</integer><key>min key</key><integer>5</integer><key>max key</key><integer>9</integer>"
                     "<key>waveform</key><integer>268435456</integer></dict>";
        layer += "</array></dict>";
        std::string all;
        for (int l = 0; l < layers; ++l) all += layer;
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before the bundle is opened.
        std::ofstream(tmp.path / "Resources/default.aupreset")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Instrument</key><dict>"
               "<key>Layers</key><array>" + all + "</array></dict><key>file-references</key><dict>"
               "<key>Sample:268435456</key><string>/t/a.aif</string></dict></dict></plist>";
        bundle = fnd::Bundle::atPath(tmp.path.string());
    }
    test::TempFolder tmp;
    std::shared_ptr<fnd::Bundle> bundle;
};

TEST_F(FromTemplateFile, DropsOrKeepsTheTemplateZones) {
    writeTemplate(1, 2);
    auto p = AU_Preset::create();
    createZonesFromTemplate0(*p, {36, 40, 44}, "", "/s/", bundle.get());
    EXPECT_EQ(zonesOf(*p->Instrument->Layers->values[0]),
              (std::vector<Z>{{0, 36, 0, 36, B}, {1, 40, 37, 40, B + 1}, {2, 44, 41, 127, B + 2}}));
    for (const auto& z : p->Instrument->Layers->values[0]->Zones->values) EXPECT_TRUE(z->loop_enabled->value);
    EXPECT_EQ(paths(*p), (std::vector<std::string>{"/t/a.aif", "/s/036.aif", "/s/040.aif", "/s/044.aif"}));

    createZonesFromTemplate(*p, {36, 40, 44}, "Kept", "/s/", bundle.get());
    const auto& zones = p->Instrument->Layers->values[0]->Zones->values;
    ASSERT_EQ(zones.size(), 4u);
    EXPECT_EQ(zones[0]->root_key->value, 60);
    EXPECT_EQ(zones[0]->min_key->value, 5);
    // The template's first zone, root 60, stays with its own range, and its second, root 61, does
    // not. New zones follow with ids starting at 0 again, so id 0 occurs twice, and with sample
    // identifiers from B + 1, after the kept one.
    EXPECT_EQ(zonesOf(*p->Instrument->Layers->values[0]),
              (std::vector<Z>{{0, 60, 5, 9, B}, {0, 36, 1, 36, B + 1}, {1, 40, 37, 40, B + 2}, {2, 44, 41, 127, B + 3}}));
    EXPECT_FALSE(zones[1]->loop_enabled->value);
    EXPECT_EQ(p->Instrument->name->value, "Kept");
}

TEST_F(FromTemplateFile, Failures) {
    auto p = AU_Preset::create();
    const std::string op0 = "AUPresetFile::createZonesFromTemplate0() : ERROR: ";
    const std::string op = "AUPresetFile::createZonesFromTemplate() : ERROR: ";
    auto noResources = fnd::Bundle::atPath((tmp.path / "nothing").string());
    {
        fnd::LogCapture log;
        // The key list is checked before the bundle: this call reports the empty list although the
        // Resources folder is missing too.
        createZonesFromTemplate0(*p, {}, "", "", noResources.get());
        createZonesFromTemplate(*p, {60}, "", "", noResources.get());
        fs::create_directories(tmp.path / "Resources");
        auto empty = fnd::Bundle::atPath(tmp.path.string());
        createZonesFromTemplate0(*p, {60}, "", "", empty.get());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{op0 + "The keys array is empty.", op + "Resources folder is nil.",
                                                         op0 + "Template not found."}));
    }
    for (auto [layers, zones, line] : {std::tuple{2, 2, "Template has wrong layers count."},
                                       std::tuple{1, 3, "Template has wrong zones count."}}) {
        writeTemplate(layers, zones);
        fnd::LogCapture log;
        createZonesFromTemplate0(*p, {60}, "", "", bundle.get());
        EXPECT_TRUE(log.contains(op0 + line));
        // The template has already been loaded into the preset when its counts are checked, so
        // after a failure the preset holds the template's layers and not its earlier ones.
        EXPECT_EQ(p->Instrument->Layers->values.size(), std::size_t(layers));
    }
}

}  // namespace
}  // namespace zq
