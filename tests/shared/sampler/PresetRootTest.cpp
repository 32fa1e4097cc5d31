// The preset root and the sample pool: defaults, reading files and dictionaries, pool repairs,
// writing the whole tree and XML files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "tests/platform/foundation/TempDir.h"
#include "shared/sampler/AU_Preset.h"
#include "tests/shared/sampler/PresetFixture.h"

using namespace zq;
using fnd::PlistArray;
using fnd::PlistDictionary;
using fnd::PlistValue;
using fnd::URL;

namespace {

// Drains the main queue first, so that log work posted there has run before the capture is read.
// One empty entry at the end is dropped, which lets the tests compare whole vectors; an empty line
// anywhere else would still show up.
std::vector<std::string> drainedLines(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    auto lines = log.lines();
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The prefix carries its colon, because the written key is simply prefix plus number: "Bank:" and
// 5 give "Bank:5". No parent is set here, so samples pushed straight into a pool stay unlinked.
std::shared_ptr<AU_Sample> sample(const std::string& prefix, std::int64_t uid, const std::string& path) {
    auto s = std::make_shared<AU_Sample>();
    s->uidstring = prefix;
    s->uid->value = uid;
    s->path->value = path;
    return s;
}

// A zone refers to its sample by number alone, through waveform. Renumbering a sample without
// changing the zones that hold its old number would make them play something else or nothing.
std::shared_ptr<AU_Zone> zonePlaying(std::int64_t uid) {
    auto z = std::make_shared<AU_Zone>();
    z->waveform->value = uid;
    return z;
}

}  // namespace

TEST(AU_Preset, FreshRootWritesExactlyItsFifteenKeys) {
    auto preset = AU_Preset::create();
    EXPECT_EQ(lastAUPreset(), preset);
    auto d = preset->toDictionary();
    // Thirteen of the fifteen keys. The other two, "file-references" and "Instrument", hold nested
    // dictionaries and are checked on their own below.
    const PlistDictionary scalars = {
        {"data", fnd::PlistData{}}, {"AU version", 1.0f}, {"name", "New Preset"},  {"type", 1635085685},
        {"subtype", 1935764848},    {"manufacturer", 1634758764}, {"version", 0}, {"voice count", 64},
        {"output", 0},              {"coarse tune", 0},   {"fine tune", 0.0f},    {"pan", 0.0f}, {"gain", 0.0f},
    };
    // The size has to be checked before the loop: d[k] inserts an empty value for a missing key
    // and would hide the gap. It also catches an extra key, which the loop cannot see.
    EXPECT_EQ(d.size(), 15u);
    for (const auto& [k, v] : scalars) EXPECT_EQ(d[k], v) << k;
    EXPECT_EQ(d["file-references"], PlistValue(PlistDictionary{}));
    EXPECT_EQ(*d["Instrument"].find("name"), PlistValue("New Instrument"));
    EXPECT_EQ(preset->toDictionary(), d);  // a second walk gives the same
    // toDictionary() also leaves its result in _dictionary, replacing what was there.
    EXPECT_EQ(preset->_dictionary, d);

    // The description is the optional sixteenth key: the fresh root above has none and writes
    // fifteen.
    preset->_description = "notes";
    EXPECT_EQ(preset->toDictionary()["description"], PlistValue("notes"));
}

TEST(AU_Preset, ResetRestoresTheDefaults) {
    auto preset = AU_Preset::create();
    // Creating a second root moves lastAUPreset() away from the first, so the check after reset()
    // proves that resetting claims it back.
    auto other = AU_Preset::create();
    EXPECT_EQ(lastAUPreset(), other);
    preset->name->value = "Edited";
    preset->voice_count->value = 3;
    preset->type->value = 1;
    preset->data->value = {1, 2};
    preset->file_references->Samples->values.push_back(sample("Sample:", kFirstSampleUID, "/x.aif"));
    // Holding the old instrument keeps its memory in use, so the new one cannot land at the same
    // address and the inequality below is meaningful.
    auto oldInstrument = preset->Instrument;
    auto oldData = preset->data;
    preset->reset();
    EXPECT_EQ(lastAUPreset(), preset);
    EXPECT_EQ(preset->name->value, "New Preset");
    EXPECT_EQ(preset->voice_count->value, 64);
    EXPECT_EQ(preset->type->value, 1635085685);
    EXPECT_NE(preset->Instrument, oldInstrument);
    // The two members are reset differently: Instrument is replaced by a new object, while data
    // stays the same object and is emptied in place. A pointer to the old Instrument is therefore
    // stale after reset(), one to data is not.
    EXPECT_EQ(preset->data, oldData);
    EXPECT_TRUE(preset->data->value.empty());
    EXPECT_TRUE(preset->file_references->Samples->values.empty());
    // The replacement instrument has to be linked to the root again, or walking up from it would
    // not reach the preset.
    EXPECT_EQ(preset->Instrument->parent(), preset);
}

TEST(AU_Preset, LoadFailuresLogAndKeepTheTree) {
    testutil::TempDir dir;
    dir.write("garbage.aupreset", "this is no property list");
    dir.write("array.aupreset", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>");
    // A folder with the preset extension passes the existence check and has to fail at the next
    // step, as unreadable.
    std::filesystem::create_directories(dir.path / "folder.aupreset");
    struct Case {
        std::string path;
        std::string line;
    };
    // The lines are compared in full, including their uneven punctuation: the path errors have " :
    // ERROR:" after the method name, the parse errors only " ERROR:". Changing either text breaks
    // this table.
    const Case cases[] = {
        {dir / "missing.aupreset", "AUPresetFile::loadFromFile() : ERROR: The path " + (dir / "missing.aupreset") + " does not exist."},
        {dir / "folder.aupreset", "AUPresetFile::loadFromFile() : ERROR: The file is not readable."},
        {dir / "garbage.aupreset", "AUPresetFile::loadFromFile() ERROR: Could not read the file: not a property list, Format: xml"},
        {dir / "array.aupreset",
         "AUPresetFile::loadFromFile() ERROR: Could not read the file: the top level of the property list is not a "
         "dictionary, Format: xml"},
    };
    for (const auto& c : cases) {
        auto preset = AU_Preset::create();
        preset->name->value = "Before";
        // The marker separates two things a failed load treats differently: _dictionary is
        // emptied, while the model objects, such as the name, keep their values.
        preset->_dictionary["stale"] = 1;
        fnd::LogCapture log;
        EXPECT_FALSE(preset->loadFromFile(URL::fileURL(c.path)));
        EXPECT_EQ(drainedLines(log), std::vector<std::string>{c.line});
        EXPECT_EQ(preset->name->value, "Before");
        EXPECT_TRUE(preset->_dictionary.empty());
        EXPECT_FALSE(preset->currentURL);
    }
}

TEST(AU_Preset, FixtureReadsIntoTheTree) {
    testutil::TempDir dir;
    dir.write("fixture.aupreset", presetfixture::kXML);
    auto preset = AU_Preset::create();
    const auto url = URL::fileURL(dir / "fixture.aupreset");
    ASSERT_TRUE(preset->loadFromFile(url));
    EXPECT_EQ(preset->currentURL, url);
    // A key without a member in the model stays in _dictionary after loading; that is where it
    // survives until the tree is written again.
    EXPECT_EQ(preset->_dictionary.count("vendor extra"), 1u);
    EXPECT_EQ(preset->name->value, "Fixture");
    EXPECT_EQ(preset->voice_count->value, 8);
    EXPECT_EQ(preset->gain->value, -6.0f);
    EXPECT_EQ(preset->_description, "A small preset");
    // at() throws if the list is too short, so a fixture read wrongly ends the test instead of
    // reading past the end.
    const auto& layer = preset->Instrument->Layers->values.at(0);
    EXPECT_EQ(layer->ID->value, 0);
    EXPECT_EQ(layer->Connections->values.size(), 2u);
    EXPECT_EQ(layer->Zones->values.at(1)->loop_end->value, 23000);
    EXPECT_EQ(layer->Envelopes->values.at(0)->Stages->values.at(2)->time->value, 2.0f);
    const auto& samples = preset->file_references->Samples->values;
    // Has to be an ASSERT, since samples[1] is indexed right after it.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1]->uid->value, 268435458);
    EXPECT_EQ(samples[1]->path->value, "/samples/Soft/081.aif");
    // A sample's parent is the pool, not the file reference object that owns the pool.
    EXPECT_EQ(samples[1]->parent(), preset->file_references->Samples);
}

TEST(AU_Preset, FixtureRoundTripsThroughXMLAndReadsTheSameFromBinary) {
    testutil::TempDir dir;
    dir.write("fixture.aupreset", presetfixture::kXML);
    auto first = AU_Preset::create();
    ASSERT_TRUE(first->loadFromFile(URL::fileURL(dir / "fixture.aupreset")));
    // This one dictionary is the reference for both comparisons: the XML written from it and read
    // again, and the binary form of the fixture, must each lead back to it.
    const auto written = first->toDictionary();

    const auto out = URL::fileURL(dir / "written.aupreset");
    AU_Preset::dictionaryToXML(written, out);
    auto second = AU_Preset::create();
    ASSERT_TRUE(second->loadFromFile(out));
    EXPECT_EQ(PlistValue(second->toDictionary()), PlistValue(written));

    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // loadFromFile() opens the same path.
    std::ofstream(dir / "fixture.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(presetfixture::kBinary.data()), std::streamsize(presetfixture::kBinary.size()));
    auto binary = AU_Preset::create();
    ASSERT_TRUE(binary->loadFromFile(URL::fileURL(dir / "fixture.bin")));
    EXPECT_EQ(PlistValue(binary->toDictionary()), PlistValue(written));

    // What the model does not know, and the loop points, come back.
    EXPECT_EQ(written.at("vendor extra"), PlistValue("kept"));
    const auto& layer = (*written.at("Instrument").find("Layers")->array())[0];
    const auto& zone = (*layer.find("Zones")->array())[1];
    EXPECT_EQ(*zone.find("loop start"), PlistValue(1000));
    EXPECT_EQ(*zone.find("loop end"), PlistValue(23000));
    EXPECT_EQ(*(*layer.find("LFOs")->array())[0].find("rate"), PlistValue(5.5));
    EXPECT_EQ(*(*layer.find("Connections")->array())[1].find("curve shape"), PlistValue(3));
    // find() answers a missing key with a null pointer. The dereferences above rely on their keys
    // being present and would crash if one were lost.
    EXPECT_EQ(written.at("Instrument").find("Banks"), nullptr);
}

// Loads one dictionary over another and checks that nothing of the first shines through. Keys the
// second one lacks fall back to defaults: voice count goes from 12 to 64, not back to 12, and the
// sample and the unknown key "A only" are gone.
TEST(AU_Preset, ReadingStartsFromAFreshTree) {
    auto preset = AU_Preset::create();
    preset->loadFromDictionary(PlistDictionary{
        {"name", "Model A"},
        {"description", "A"},
        {"data", fnd::PlistData{9}},
        {"voice count", 12},
        {"file-references", PlistDictionary{{"Sample:268435457", "/a.aif"}}},
        {"A only", 1},
    });
    EXPECT_EQ(preset->name->value, "Model A");
    preset->loadFromDictionary(PlistDictionary{{"name", "Model B"}});
    EXPECT_EQ(preset->name->value, "Model B");
    EXPECT_EQ(preset->voice_count->value, 64);
    EXPECT_TRUE(preset->_description.empty());
    EXPECT_TRUE(preset->data->value.empty());
    EXPECT_TRUE(preset->file_references->Samples->values.empty());
    // This call also rewrites _dictionary, which is what the check of "name" below then looks at.
    EXPECT_FALSE(preset->toDictionary().count("A only"));
    EXPECT_EQ(preset->Instrument->parent(), preset);
    EXPECT_TRUE(preset->_dictionary.count("name"));  // the last write, not the input

    testutil::TempDir dir;
    dir.write("p.aupreset", presetfixture::kXML);
    ASSERT_TRUE(preset->loadFromFile(URL::fileURL(dir / "p.aupreset")));
    ASSERT_TRUE(preset->currentURL);
    // Passing no dictionary differs from passing an empty one: it forgets the current URL and
    // leaves the loaded tree as it was, without a return to defaults.
    preset->loadFromDictionary(std::nullopt);
    EXPECT_FALSE(preset->currentURL);
    EXPECT_EQ(preset->name->value, "Fixture");  // no dictionary: nothing else changes
}

// A value of the wrong kind counts as absent: the member keeps its default and the remaining keys
// are still read. "data" and "file-references" are here only to be survived; their results are not
// checked.
TEST(AU_Preset, WrongKindsUnderKnownKeysAreIgnored) {
    auto preset = AU_Preset::create();
    preset->loadFromDictionary(PlistDictionary{
        {"voice count", "many"}, {"name", 5}, {"data", "text"}, {"Instrument", PlistArray{}}, {"file-references", 3}});
    EXPECT_EQ(preset->voice_count->value, 64);
    EXPECT_EQ(preset->name->value, "New Preset");
    // A fresh instrument has one layer, so a count of 1 shows that the array under "Instrument"
    // did not replace or empty the default.
    EXPECT_EQ(preset->Instrument->Layers->values.size(), 1u);
}

TEST(AU_Samples, KeysAreParsedIntoPrefixAndNumber) {
    struct Case {
        const char* key;
        const char* prefix;
        std::int64_t uid;
        const char* written;
    };
    // The key is split at its first colon, so "Sample:Bank:3" leaves "Bank:3" as the number part
    // and fails. A key without a colon gets the prefix "Sample:", which means it is written back
    // under a longer key than it was read from. A null in the last column marks a key that cannot
    // be parsed.
    const Case cases[] = {
        {"Sample:268435457", "Sample:", 268435457, "Sample:268435457"},
        {"Bank:5", "Bank:", 5, "Bank:5"},
        {"268435460", "Sample:", 268435460, "Sample:268435460"},
        {"Sample:Bank:3", "Sample:", 0, nullptr},  // "Bank:3" is no number: kept aside as it is
        {"Sample:-7", "Sample:", -7, "Sample:-7"},
    };
    for (const auto& c : cases) {
        AU_FileReference refs;
        fnd::LogCapture log;
        refs.parseReferences({{c.key, "/s.aif"}});
        auto d = refs.toDictionary();
        EXPECT_EQ(d, (PlistDictionary{{c.written ? c.written : c.key, "/s.aif"}})) << c.key;
        // An unparsable key yields no sample and one log line, yet the entry is still written back
        // unchanged, so reading and saving does not lose it.
        if (!c.written) {
            EXPECT_TRUE(refs.Samples->values.empty());
            EXPECT_EQ(drainedLines(log).size(), 1u);
            continue;
        }
        ASSERT_EQ(refs.Samples->values.size(), 1u);
        EXPECT_EQ(refs.Samples->values[0]->uidstring, c.prefix);
        EXPECT_EQ(refs.Samples->values[0]->uid->value, c.uid);
    }
    AU_FileReference refs;
    refs.parseReferences({{"Sample:1", "/a"}});
    // The pool is emptied before reading, so parsing an empty dictionary removes the sample from
    // the line above.
    refs.parseDictionary("ignored", {});
    EXPECT_TRUE(refs.Samples->values.empty());
}

TEST(AU_Samples, AddSampleNumbering) {
    auto preset = AU_Preset::create();
    auto& pool = *preset->file_references->Samples;
    // addSample() hands back the sample but does not store it; the caller has to push it. Number 0
    // asks for the next free one, and the first given out is kFirstSampleUID + 1, not
    // kFirstSampleUID itself.
    for (const char* p : {"/a.aif", "/b.aif", "/c.aif"}) pool.values.push_back(pool.addSample(p, 0));
    EXPECT_EQ(pool.values[0]->uid->value, kFirstSampleUID + 1);
    EXPECT_EQ(pool.values[2]->uid->value, kFirstSampleUID + 3);
    EXPECT_EQ(pool.values[2]->parent(), preset->file_references->Samples);  // relinked through lastAUPreset

    fnd::LogCapture log;
    // A path already in the pool gives back the existing sample with a warning and uses up no
    // number, so startingUID stays at + 3. Pushing this result as well would put the same object
    // in the pool twice.
    auto again = pool.addSample("/b.aif", 0);
    EXPECT_EQ(again, pool.values[1]);
    EXPECT_EQ(pool.startingUID, kFirstSampleUID + 3);
    EXPECT_EQ(drainedLines(log),
              std::vector<std::string>{"AUPresetFile::checkUnique() : WARNUNG: A sample with this name (/b.aif) is already in use."});

    // A number other than 0 is taken as given and does not move the counter.
    auto seven = pool.addSample("/d.aif", 7);
    EXPECT_EQ(seven->uid->value, 7);
    EXPECT_EQ(pool.startingUID, kFirstSampleUID + 3);

    // With samples placed in the pool by hand, numbering continues after what is there: + 44 in
    // the pool leads to + 45, although this pool has handed out no number before.
    AU_Samples other;
    other.values.push_back(sample("Sample:", kFirstSampleUID + 44, "/x.aif"));
    EXPECT_EQ(other.addSample("/y.aif", 0)->uid->value, kFirstSampleUID + 45);

    // Takes out "/b.aif" and leaves two, as "/d.aif" was never pushed. Removing an unknown number
    // does nothing.
    pool.removeSample(kFirstSampleUID + 2);
    EXPECT_EQ(pool.values.size(), 2u);
    pool.removeSample(12345);
    EXPECT_EQ(pool.values.size(), 2u);
}

// Samples are written in pool order under their keys, so with a shared number the later path
// replaces the earlier: three samples give two entries, and "/b.aif" is lost. That loss is what
// correctSamplePool() has to prevent.
TEST(AU_Preset, FileReferencesWriteOneEntryPerSample) {
    AU_FileReference refs;
    refs.Samples->values = {sample("Sample:", 0x10000000, "/a.aif"), sample("Sample:", 0x10000001, "/b.aif"),
                            sample("Sample:", 0x10000001, "/c.aif")};
    EXPECT_EQ(refs.toDictionary(), (PlistDictionary{{"Sample:268435456", "/a.aif"}, {"Sample:268435457", "/c.aif"}}));
    EXPECT_EQ(refs.Samples->values[0]->uidstring, "Sample:");
}

TEST(AU_Preset, CorrectSamplePoolKeepsZonesOnTheirSamples) {
    auto preset = AU_Preset::create();
    auto& samples = preset->file_references->Samples->values;
    // The pool is deliberately out of order, with a bank in between and one number used twice. New
    // numbers follow the pool order and skip the bank: + 5 becomes + 0, + 2 becomes + 1, and the
    // two samples at + 0 become + 2 and + 3.
    samples = {sample("Sample:", kFirstSampleUID + 5, "/five.aif"), sample("Bank:", 3, "/bank.sf2"),
               sample("Sample:", kFirstSampleUID + 2, "/two.aif"), sample("Sample:", kFirstSampleUID, "/zero.aif"),
               sample("Sample:", kFirstSampleUID, "/zero-again.aif")};
    auto& zones = preset->Instrument->Layers->values[0]->Zones->values;
    // Old and new numbers overlap, so zones must be mapped from their original numbers in one go.
    // Rewritten sample by sample, the zone at + 5 would become + 0 and then be caught again by the
    // step from + 0 to + 2. The last zone, 999, matches no sample.
    zones = {zonePlaying(kFirstSampleUID + 2), zonePlaying(kFirstSampleUID + 5), zonePlaying(kFirstSampleUID),
             zonePlaying(999)};
    auto bank = std::make_shared<AU_Bank>();
    // Bank entries hold sample numbers too and have to follow the renumbering just as the zones
    // do.
    for (std::int64_t n : {kFirstSampleUID + 5, kFirstSampleUID + 2}) {
        auto entry = std::make_shared<AU_Integer>();
        entry->value = n;
        bank->values.push_back(entry);
    }
    preset->Instrument->Banks->values.push_back(bank);

    // Which path each zone plays, before and after.
    auto playedPaths = [&] {
        std::vector<std::string> out;
        // Resolves zones through the written dictionary, not the sample objects, so a clash of
        // keys shows up exactly as it would in a saved file.
        auto refs = preset->file_references->toDictionary();
        for (const auto& z : zones) {
            auto it = refs.find("Sample:" + std::to_string(z->waveform->value));
            out.push_back(it == refs.end() ? "(none)" : *it->second.string());
        }
        return out;
    };
    // For the doubled number, the zone is expected to go with the first of the two samples,
    // "/zero.aif".
    const auto before = std::vector<std::string>{"/two.aif", "/five.aif", "/zero.aif", "(none)"};
    ASSERT_NE(playedPaths(), before);  // duplicate numbers: "Sample:268435456" names the later file
    fnd::LogCapture log;
    preset->correctSamplePool();
    EXPECT_EQ(playedPaths(), before);
    EXPECT_EQ(samples[0]->uid->value, kFirstSampleUID);
    EXPECT_EQ(samples[1]->uid->value, 3);  // bank entries are numbered apart
    EXPECT_EQ(samples[2]->uid->value, kFirstSampleUID + 1);
    EXPECT_EQ(samples[3]->uid->value, kFirstSampleUID + 2);
    EXPECT_EQ(samples[4]->uid->value, kFirstSampleUID + 3);
    // Four "Sample:" keys and one "Bank:" key; before the repair the doubled number left only four
    // in total.
    EXPECT_EQ(preset->file_references->toDictionary().size(), 5u);  // no two samples share a key
    EXPECT_EQ(bank->values[0]->value, kFirstSampleUID);
    EXPECT_EQ(bank->values[1]->value, kFirstSampleUID + 1);
    // The lines come in zone order, one for each zone that changed. The renumbered bank entries
    // and the unmatched zone 999 add none.
    EXPECT_EQ(drainedLines(log),
              (std::vector<std::string>{
                  "AUPresetFile::rewriteZoneSampleWithNumber() : WARNING: The zone with sample number 268435458 was "
                  "renumbered with 268435457.",
                  "AUPresetFile::rewriteZoneSampleWithNumber() : WARNING: The zone with sample number 268435461 was "
                  "renumbered with 268435456.",
                  "AUPresetFile::rewriteZoneSampleWithNumber() : WARNING: The zone with sample number 268435456 was "
                  "renumbered with 268435458.",
              }));
    EXPECT_EQ(zones[3]->waveform->value, 999);

    // A second pass changes nothing.
    log.clear();
    preset->correctSamplePool();
    EXPECT_TRUE(drainedLines(log).empty());
}

// An empty pool passes, since nothing is missing. A single absent file makes the whole check fail,
// even when the others exist.
TEST(AU_Preset, CheckFileReferences) {
    testutil::TempDir dir;
    dir.write("a.aif", "x");
    auto preset = AU_Preset::create();
    EXPECT_TRUE(preset->checkFileReferences());
    auto& samples = preset->file_references->Samples->values;
    samples.push_back(sample("Sample:", kFirstSampleUID, dir / "a.aif"));
    EXPECT_TRUE(preset->checkFileReferences());
    samples.push_back(sample("Sample:", kFirstSampleUID + 1, dir / "b.aif"));
    EXPECT_FALSE(preset->checkFileReferences());
}

// A string prefix is put directly before the file name with no separator added, so the caller has
// to supply the slash. The second call starts from "/new/piano.aif" and still gives
// "/gluedpiano.aif": the old folder is dropped. This form does not warn about files that do not
// exist.
TEST(AU_Preset, RewritePathsWithAPrefix) {
    auto preset = AU_Preset::create();
    auto& samples = preset->file_references->Samples->values;
    samples = {sample("Sample:", 1, "/old/piano.aif")};
    fnd::LogCapture log;
    preset->rewritePaths(std::string("/new/"));
    EXPECT_EQ(samples[0]->path->value, "/new/piano.aif");
    preset->rewritePaths(std::string("/glued"));
    EXPECT_EQ(samples[0]->path->value, "/gluedpiano.aif");
    EXPECT_EQ(drainedLines(log), (std::vector<std::string>{
                                     "AUPresetFile::rewritePaths() : The new file path for the sample is /new/piano.aif",
                                     "AUPresetFile::rewritePaths() : The new file path for the sample is /gluedpiano.aif"}));
}

TEST(AU_Preset, RewritePathsKeepsSameNamedSamplesApart) {
    auto preset = AU_Preset::create();
    auto& samples = preset->file_references->Samples->values;
    // Folders are kept only as far as needed to tell different files apart. D3 is unique and moves
    // with its bare name; the C3 files need one folder, Soft or Loud; the E3 files share the
    // folder x and need two, a/x and b/x. Samples 1 and 4 have the same old path, so they are one
    // file and rightly share the new path.
    samples = {sample("Sample:", 1, "/lib/Soft/C3.aif"), sample("Sample:", 2, "/lib/Loud/C3.aif"),
               sample("Sample:", 3, "/lib/Loud/D3.aif"), sample("Sample:", 4, "/lib/Soft/C3.aif"),
               sample("Sample:", 5, "/a/x/E3.aif"),      sample("Sample:", 6, "/b/x/E3.aif")};
    fnd::LogCapture log;
    preset->rewritePaths(std::string("/new/"));
    EXPECT_EQ(drainedLines(log).size(), samples.size());
    std::vector<std::string> paths;
    for (const auto& s : samples) paths.push_back(s->path->value);
    EXPECT_EQ(paths, (std::vector<std::string>{"/new/Soft/C3.aif", "/new/Loud/C3.aif", "/new/D3.aif",
                                               "/new/Soft/C3.aif", "/new/a/x/E3.aif", "/new/b/x/E3.aif"}));
}

TEST(AU_Preset, RewritePathsIntoAFolder) {
    testutil::TempDir dir;
    dir.write("dest/piano.aif", "x");
    auto preset = AU_Preset::create();
    auto& samples = preset->file_references->Samples->values;
    samples = {sample("Sample:", 1, "/old/piano.aif"), sample("Sample:", 2, "/old/forte.aif")};
    fnd::LogCapture log;
    // Unlike the string form, the folder form puts the slash between folder and file name itself.
    preset->rewritePaths(URL::fileURL(dir / "dest", true));
    EXPECT_EQ(samples[0]->path->value, dir / "dest/piano.aif");
    EXPECT_EQ(samples[1]->path->value, dir / "dest/forte.aif");
    // A missing target is only a warning, logged before the line with the path; the sample gets
    // the new path all the same.
    EXPECT_EQ(drainedLines(log),
              (std::vector<std::string>{
                  "AUPresetFile::rewritePaths() : The new file path for the sample is " + (dir / "dest/piano.aif"),
                  "AUPresetFile::rewritePaths() : WARNING: The new file path does not exist!",
                  "AUPresetFile::rewritePaths() : The new file path for the sample is " + (dir / "dest/forte.aif")}));

    // The pool is empty here, so the single line shows that the folder itself is checked, whether
    // or not there are samples to move.
    auto empty = AU_Preset::create();
    log.clear();
    empty->rewritePaths(URL::fileURL(dir / "nowhere", true));
    EXPECT_EQ(drainedLines(log), std::vector<std::string>{"AUPresetFile::rewritePaths() : WARNING: The url path does not exist!"});
}

TEST(AU_Preset, DictionaryToXML) {
    testutil::TempDir dir;
    const auto target = URL::fileURL(dir / "out.aupreset");
    // The old file is much longer than the new one. If writing did not truncate or replace it,
    // leftover text would follow the property list and the comparison below would fail.
    dir.write("out.aupreset", std::string(5000, 'x'));
    const PlistDictionary d = {{"name", "n"}, {"list", PlistArray{1, -12345678}}};
    AU_Preset::dictionaryToXML(d, target);
    auto back = fnd::PropertyList::readFile(target.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PlistValue(d));  // replaced completely

    // Writing into a folder that does not exist is reported by one log line, and the folder is not
    // created along the way.
    fnd::LogCapture log;
    AU_Preset::dictionaryToXML(d, URL::fileURL(dir / "missing/out.aupreset"));
    auto lines = drainedLines(log);
    ASSERT_EQ(lines.size(), 1u);
    // rfind() with position 0 tests only the start of the line. The reason in the parentheses is
    // left open, so just the fixed text and the closing parenthesis are compared.
    EXPECT_EQ(lines[0].rfind("AUPresetFile::dictionaryToXML() : ERROR: Data could not be written to file. (", 0), 0u);
    EXPECT_EQ(lines[0].back(), ')');
    EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}
