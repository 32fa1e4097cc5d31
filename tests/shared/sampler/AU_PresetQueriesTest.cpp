/*
 * Checks the functions that look up, change and replace samples in a preset, using presets built
 * in memory and small files in a temporary folder. A zone refers to its sample by number: its
 * waveform value has to equal the uid of an entry in the preset's sample pool, and the editing
 * tests check that this link holds after a change. Several lookups also depend on whether the
 * sample's file exists on disk. Messages are compared as captured log lines, read after the main
 * queue has been drained.
 */
#include "shared/sampler/AU_PresetQueries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "EXSFixture.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Written in braces as root, min, max, uid, with loop left out when false. The uid becomes the
// zone's waveform number and is not checked against the pool, so a test can build a zone whose
// sample is absent.
struct ZoneSpec {
    std::int64_t root, min, max, uid;
    bool loop = false;
};

// A preset with the given layers of zones and pool entries (uid, path).
std::shared_ptr<AU_Preset> makePreset(const std::vector<std::vector<ZoneSpec>>& layers,
                                      const std::vector<std::pair<std::int64_t, std::string>>& samples) {
    auto preset = AU_Preset::create();
    auto& ls = preset->Instrument->Layers->values;
    // Drops whatever layers create() supplied, so layer numbers in the tests count just the given
    // ones.
    ls.clear();
    for (const auto& specs : layers) {
        auto layer = std::make_shared<AU_Layer>();
        // A new layer's zones are cleared for the same reason: zone 0 must be the first given
        // zone.
        layer->Zones->values.clear();
        for (const auto& s : specs) {
            auto zone = std::make_shared<AU_Zone>();
            zone->root_key->value = s.root;
            zone->min_key->value = s.min;
            zone->max_key->value = s.max;
            zone->waveform->value = s.uid;
            zone->loop_enabled->value = s.loop;
            layer->Zones->values.push_back(zone);
        }
        ls.push_back(layer);
    }
    for (const auto& [uid, path] : samples) {
        auto sample = std::make_shared<AU_Sample>();
        sample->uid->value = uid;
        sample->path->value = path;
        preset->file_references->Samples->values.push_back(sample);
    }
    return preset;
}

// Runs the queued work before reading, so messages that arrive through the main queue are
// included. Reading the capture directly could miss them.
std::vector<std::string> drainedLines(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    return log.lines();
}

// Creates the parent folder first and replaces existing content. The stream is a temporary, so the
// file is closed by the end of the statement and can be read at once.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PresetQueries : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::MainQueue::drain();
        // Of the four pooled paths only c.aif and d.aif exist; missing.aif and b.aif are never
        // written. Key 62 therefore has a zone and a pool entry but no file.
        write(tmp.path / "c.aif", "C");
        write(tmp.path / "d.aif", "D");
        // Layer 0: key 60 (file missing), 62, 60 again (file present); layer 1: key 60 (50-70).
        preset = makePreset({{{60, 0, 60, 1, false}, {62, 61, 62, 2, true}, {60, 0, 60, 3, false}}, {{60, 50, 70, 4}}},
                            {{1, (tmp.path / "missing.aif").string()},
                             {2, (tmp.path / "b.aif").string()},
                             {3, (tmp.path / "c.aif").string()},
                             {4, (tmp.path / "d.aif").string()}});
    }
    // Runs what the test left in the queue, so it does not reach the next test.
    void TearDown() override { fnd::MainQueue::drain(); }
    TempFolder tmp;
    std::shared_ptr<AU_Preset> preset;
};

TEST_F(PresetQueries, KeySearchesFollowTheSearchOrder) {
    // The first zone for key 60 names missing.aif, so the search goes on to the third zone of
    // layer 0 and stops there, before d.aif in layer 1.
    EXPECT_EQ(findSampleWithKey(*preset, 60)->path(), (tmp.path / "c.aif").string());
    // The range comes from the zone in layer 1, the last one with root 60, not from the two 0-60
    // zones before it.
    EXPECT_EQ(getRangeFor(*preset, 60, 0, 0), (std::vector<std::uint8_t>{50, 70}));
    // The root key has to match: 61 lies inside the 61-62 zone, but that zone's root is 62, so the
    // result is empty.
    EXPECT_EQ(getRangeFor(*preset, 61, 0, 0), std::vector<std::uint8_t>{});
    // The layer argument does not narrow the result. Even 7, which no layer has, gives the keys of
    // both layers in order, with duplicates kept.
    for (std::int64_t layer : {0, 1, 7}) EXPECT_EQ(getKeysFor(*preset, layer), (std::vector<std::uint8_t>{60, 62, 60, 60}));
    // Layer 1 has its own zone for key 60, with d.aif, yet the result is c.aif from layer 0.
    EXPECT_EQ(getWavefileFor(*preset, 60, 1)->path(), (tmp.path / "c.aif").string());
    EXPECT_TRUE(hasLoop(*preset, 62, 0));
    EXPECT_FALSE(hasLoop(*preset, 60, 0));
    EXPECT_EQ(getZoneFor(*preset, 62, 0), preset->Instrument->Layers->values[0]->Zones->values[1]);
    // Here the layer does limit the search: key 62 exists only in layer 0.
    EXPECT_EQ(getZoneFor(*preset, 62, 1), nullptr);

    fnd::LogCapture log;
    // b.aif is pooled for key 62 but not on disk, so the lookup gives nothing and logs a warning.
    EXPECT_FALSE(findSampleWithKey(*preset, 62));
    EXPECT_EQ(drainedLines(log),
              std::vector<std::string>{"AUPresetFile::findSampleWithKey() : WARNING: The sample with key 62 could not be found."});
}

TEST_F(PresetQueries, LayerAndZoneNumbersOutOfRange) {
    struct Row {
        std::int64_t group, index;
        std::int64_t zones;
        std::vector<std::uint8_t> range;
        std::uint8_t root;
    };
    // The rows read group, index, zone count, range and root key. Index 3 is one past the last
    // zone of layer 0 and group 2 one past the last layer. An invalid zone gives an empty range
    // and root 255, while the zone count depends on the group alone and is 0 for a missing layer.
    const std::vector<Row> rows = {
        {0, 1, 3, {61, 62}, 62}, {1, 0, 1, {50, 70}, 60}, {0, 3, 3, {}, 255},
        {0, -1, 3, {}, 255},     {2, 0, 0, {}, 255},      {-1, 0, 0, {}, 255},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.group) + "/" + std::to_string(row.index));
        EXPECT_EQ(getNumberOfZones(*preset, row.group), row.zones);
        EXPECT_EQ(getRangeForZone(*preset, row.group, row.index), row.range);
        EXPECT_EQ(getRootKeyForZone(*preset, row.group, row.index), row.root);
    }
    const std::string layerError = " : ERROR: The layer number does not match the available layer count.";
    // Both ends are tried, one past the last layer and below zero. Each of the three calls logs
    // one line under its own name, in call order.
    for (std::int64_t layer : {2, -1}) {
        fnd::LogCapture log;
        EXPECT_FALSE(hasLoop(*preset, 62, layer));
        EXPECT_EQ(getZoneFor(*preset, 62, layer), nullptr);
        EXPECT_FALSE(getWavefileFor(*preset, 60, layer));
        EXPECT_EQ(drainedLines(log), (std::vector<std::string>{"AUPresetFile::hasLoop()" + layerError,
                                                               "AUPresetFile::getZoneFor()" + layerError,
                                                               "AUPresetFile::getWavefileFor()" + layerError}));
    }
    // Stored keys that do not fit 8 bits give no key.
    auto odd = makePreset({{{300, -5, 400, 1}, {64, 0, 127, 2}}}, {});
    // The zone with root 300 is left out of the keys instead of being cut to 8 bits, which would
    // give 44. Asked for directly, its root is 255, and its range of -5 to 400 comes back empty.
    EXPECT_EQ(getKeysFor(*odd, 0), std::vector<std::uint8_t>{64});
    EXPECT_EQ(getRootKeyForZone(*odd, 0, 0), 255);
    EXPECT_EQ(getRangeForZone(*odd, 0, 0), std::vector<std::uint8_t>{});
    EXPECT_EQ(getRangeFor(*odd, 300, 0, 0), std::vector<std::uint8_t>{});
}

TEST_F(PresetQueries, WavefileReportsZonesWhoseSampleIsNotPooled) {
    // The zone points to number 99 while the pool is empty, so the key matches but no sample can
    // be found.
    auto p = makePreset({{{60, 0, 60, 99}}}, {});
    fnd::LogCapture log;
    EXPECT_FALSE(getWavefileFor(*p, 60, 0));
    const std::string line = "AUPresetFile::getWavefileFor() : ERROR: The wavefile for key 60 could not be found.";
    // One call with one matching zone is expected to log the same line twice.
    EXPECT_EQ(drainedLines(log), (std::vector<std::string>{line, line}));
}

// Lists the pool as uid and path pairs in stored order, so the comparisons below also fix the
// order of the entries.
std::vector<std::pair<std::int64_t, std::string>> pool(AU_Preset& p) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& s : p.file_references->Samples->values) out.emplace_back(s->uid->value, s->path->value);
    return out;
}

TEST_F(PresetQueries, SetSampleForKeyKeepsThePoolConsistent) {
    const std::string c = (tmp.path / "c.aif").string(), d = (tmp.path / "d.aif").string();
    {
        SCOPED_TRACE("new path");
        auto p = makePreset({{{60, 0, 60, 1}, {62, 0, 62, 2}}}, {{1, "/old1.aif"}, {2, "/old2.aif"}});
        setSampleForKey(*p, 60, fnd::URL::fileURL(c));
        // The old entry for key 60 is removed and the new one added at the end, which puts 2
        // before 1. It takes over number 1, so the zone's waveform needs no change.
        EXPECT_EQ(pool(*p), (std::vector<std::pair<std::int64_t, std::string>>{{2, "/old2.aif"}, {1, c}}));
        EXPECT_EQ(p->Instrument->Layers->values[0]->Zones->values[0]->waveform->value, 1);
    }
    {
        SCOPED_TRACE("path pooled already under another number");
        auto p = makePreset({{{60, 0, 60, 1}, {62, 0, 62, 2}}}, {{1, "/old1.aif"}, {2, d}});
        setSampleForKey(*p, 60, fnd::URL::fileURL(d));
        // The path is already pooled as number 2, so no second entry is made: entry 1 goes away
        // and the zone for key 60 is moved from 1 to 2, which it now shares with key 62.
        EXPECT_EQ(pool(*p), (std::vector<std::pair<std::int64_t, std::string>>{{2, d}}));
        EXPECT_EQ(p->Instrument->Layers->values[0]->Zones->values[0]->waveform->value, 2);
        EXPECT_EQ(p->Instrument->Layers->values[0]->Zones->values[1]->waveform->value, 2);
    }
    {
        SCOPED_TRACE("relative path, key without zones, missing file");
        auto p = makePreset({{{60, 0, 60, 1}}}, {{1, "/old1.aif"}});
        setSampleForKeyRelative(*p, 60, "/*SOUNDS*/060.aif");
        // The relative path is stored exactly as given and keeps number 1.
        EXPECT_EQ(pool(*p), (std::vector<std::pair<std::int64_t, std::string>>{{1, "/*SOUNDS*/060.aif"}}));
        // Runs what the calls above queued, so the capture holds only lines from the two calls
        // that follow.
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        // No zone has key 61, so this call changes nothing and logs nothing. The single expected
        // line comes from the next call, whose file does not exist.
        setSampleForKey(*p, 61, fnd::URL::fileURL(c));
        setSampleForKey(*p, 60, fnd::URL::fileURL("/nonexistent/zq.aif"));
        EXPECT_EQ(pool(*p), (std::vector<std::pair<std::int64_t, std::string>>{{1, "/*SOUNDS*/060.aif"}}));
        EXPECT_EQ(drainedLines(log), std::vector<std::string>{"AUPresetFile::setSampleForKey() : ERROR: The sample path "
                                                              "'/nonexistent/zq.aif' does not exist."});
    }
}

TEST_F(PresetQueries, AddSampleZonesLeavesOneZoneWhoseSampleIsPooled) {
    // One pooled sample already uses kFirstSampleUID + 1, so the added sample has to take the next
    // number, kFirstSampleUID + 2.
    auto p = makePreset({{}}, {{kFirstSampleUID + 1, "/a.aif"}});
    auto& zones = p->Instrument->Layers->values[0]->Zones->values;
    // Fills the layer with 128 default zones, to show that addSampleZones replaces them all with
    // one zone instead of appending.
    for (int i = 0; i < 128; ++i) zones.push_back(std::make_shared<AU_Zone>());
    addSampleZones(*p, 7, 64, "/b.aif");
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0]->ID->value, 7);
    // Root, minimum and maximum are all 64, so the zone covers that single key.
    EXPECT_EQ(zones[0]->root_key->value, 64);
    EXPECT_EQ(zones[0]->min_key->value, 64);
    EXPECT_EQ(zones[0]->max_key->value, 64);
    EXPECT_EQ(pool(*p), (std::vector<std::pair<std::int64_t, std::string>>{{kFirstSampleUID + 1, "/a.aif"},
                                                                           {kFirstSampleUID + 2, "/b.aif"}}));
    EXPECT_EQ(zones[0]->waveform->value, kFirstSampleUID + 2);
    // The zone and its pool entry are linked, but /b.aif is not a file on disk, so the lookup
    // still finds nothing.
    EXPECT_EQ(findSampleWithKey(*p, 64), std::nullopt);
}

TEST_F(PresetQueries, ReplaceSampleCopiesThroughATemporaryFileInsideTheSampleFolder) {
    write(tmp.path / "new.aif", "NEW");
    const fnd::URL folder = fnd::URL::fileURL(tmp.path.string(), true);
    {
        fnd::LogCapture log;
        // The source does not exist, so the target stays as it was and one line is logged.
        replaceSampleFor(*preset, 60, fnd::URL::fileURL((tmp.path / "none.aif").string()), folder);
        EXPECT_EQ(read(tmp.path / "c.aif"), "C");
        EXPECT_EQ(drainedLines(log).size(), 1u);
    }
    {
        SCOPED_TRACE("outside the sample folder");
        fnd::LogCapture log;
        // Key 60 resolves to c.aif, which lies beside the Sounds folder and not in it, so the
        // replacement is refused even though the source exists.
        replaceSampleFor(*preset, 60, fnd::URL::fileURL((tmp.path / "new.aif").string()),
                         fnd::URL::fileURL((tmp.path / "Sounds").string(), true));
        EXPECT_EQ(read(tmp.path / "c.aif"), "C");
        fnd::MainQueue::drain();
        EXPECT_TRUE(log.contains("lies outside the sample folder."));
        // Without a folder and without a preset file nothing is replaced either.
        replaceSampleFor(*preset, 60, fnd::URL::fileURL((tmp.path / "new.aif").string()));
        EXPECT_EQ(read(tmp.path / "c.aif"), "C");
    }
    // Delivers messages left from the refused calls before the new capture starts, since exactly
    // one line is expected below.
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    replaceSampleFor(*preset, 60, fnd::URL::fileURL((tmp.path / "new.aif").string()), folder);
    EXPECT_EQ(read(tmp.path / "c.aif"), "NEW");
    // The source keeps its content: it is copied, not moved.
    EXPECT_EQ(read(tmp.path / "new.aif"), "NEW");
    EXPECT_EQ(drainedLines(log),
              std::vector<std::string>{"AUPresetFile::replaceSampleFor() : The replacement sample at path '" +
                                       (tmp.path / "new.aif").string() + "' was copied to " +
                                       (tmp.path / "c.aif").string() + "."});
    // The iterator counts folders too, so the total would also show a Sounds folder if a refused
    // call had created one.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++files;
    EXPECT_EQ(files, 3u);  // c.aif, d.aif, new.aif: no temporary file left
}

}  // namespace
}  // namespace zq
