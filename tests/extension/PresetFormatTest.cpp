// The instrument's preset document: writing, reading, the key rules, identifiers and file handling.

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <limits>

#include "ExtensionFixtures.h"
#include "extension/audiounit/ZOVPreset.h"
#include "extension/audiounit/ZOVQuintara_Parameters.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/foundation/PropertyList.h"

namespace zq {
namespace {

using fnd::PlistDictionary;

// Checks how a preset's patch turns into a dictionary or a property list file and comes back. The
// tests build patches by hand or from the parameter tree, or hand the reader dictionaries made to
// break its rules. Reading takes two paths at once: the patch fills its own fields and groups,
// while each usable parameter goes to a delegate, here a recorder that keeps the calls in order
// for the assertions. Log capture has to start before the call under test, since the expected
// messages are then searched in the drained text.
struct Report {
    std::int64_t group;
    std::string identifier;
    std::uint64_t address;
    float value;
};

// Stores its own copy of every call in arrival order, so a test can check both how many parameters
// were reported and what each one carried after the source dictionary has changed or gone.
class Recorder final : public ZOVPresetDelegate {
public:
    std::vector<Report> reports;
    void onFoundParameter(std::int64_t group, const std::string& identifier, std::uint64_t address, float value) override {
        reports.push_back({group, identifier, address, value});
    }
};

// The type, subtype and manufacturer that set() puts into a preset and matches() compares with.
// Its subtype differs from a bare patch's "wbrx", so a test can tell a description that was set
// from the default.
constexpr au::AudioComponentDescription kInstrument{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0};

// With no groups there is no "group N" key, so the document has exactly the ten keys checked here.
// The final size check catches an extra key that the separate lookups would miss.
TEST(PresetFormatTest, BarePatchIsWrittenWithItsDefaults) {
    ZOVPreset preset;
    auto d = preset.patch->toDictionary();
    EXPECT_EQ(*d["version"].integer(), 1);
    EXPECT_EQ(*d["type"].integer(), 1635085685);
    EXPECT_EQ(*d["manufacturer"].integer(), au::fourCC("RKVN"));
    EXPECT_EQ(*d["subtype"].integer(), au::fourCC("wbrx"));
    EXPECT_EQ(*d["number"].integer(), 0);
    EXPECT_EQ(*d["name"].string(), "Preset");
    EXPECT_TRUE(d["data"].data()->empty());
    EXPECT_EQ(*d["count"].integer(), 0);
    EXPECT_TRUE(d["preset"].dictionary()->empty());
    EXPECT_TRUE(d["meta"].dictionary()->empty());
    EXPECT_EQ(d.size(), 10u);
}

// set() supplies the description, number and name, and makeFrom() turns the tree's two top-level
// groups into "group 0" and "group 1". The integers are the four-character codes read as
// big-endian bytes: "zqnt" gives 2054254196 and "RKVN" gives 1380669006.
TEST(PresetFormatTest, FullTreeDocumentMatchesTheWorkedExample) {
    std::shared_ptr<ZOVQuintaraDSPKernelAdapter> adapter = ZOVQuintaraDSPKernelAdapter::create(std::string());
    ZOVQuintara_Parameters parameters(adapter);
    ZOVPreset preset;
    preset.set(kInstrument, 1, "ZOV Quintara Vozer Preset");
    preset.makeFrom(parameters.parameterTree.get());
    auto d = preset.patch->toDictionary();
    EXPECT_EQ(*d["subtype"].integer(), 2054254196);
    EXPECT_EQ(*d["manufacturer"].integer(), 1380669006);
    EXPECT_EQ(*d["name"].string(), "ZOV Quintara Vozer Preset");
    EXPECT_EQ(*d["count"].integer(), 2);
    const auto& g0 = *d["group 0"].dictionary();
    EXPECT_EQ(*g0.at("identifier").string(), "kGlobalParameters");
    EXPECT_EQ(*g0.at("count").integer(), 20);
    const auto& p0 = *g0.at("param 0").dictionary();
    EXPECT_EQ(*p0.at("address").integer(), 0);
    EXPECT_EQ(*p0.at("identifier").string(), "kClavorineVolume");
    // The value is a float widened to a double, so the expectation is widened the same way. The
    // double literal 0.78 is a different number and would not compare equal.
    EXPECT_EQ(*p0.at("value").real(), static_cast<double>(0.78f));
    const auto& p7 = *g0.at("param 7").dictionary();
    EXPECT_EQ(*p7.at("identifier").string(), "kClavorineModel");
    EXPECT_EQ(*p7.at("value").real(), 30.0);
    const auto& g1 = *d["group 1"].dictionary();
    EXPECT_EQ(*g1.at("identifier").string(), "kVelocityTable");
    EXPECT_EQ(*g1.at("count").integer(), 128);
    const auto& v0 = *g1.at("param 0").dictionary();
    EXPECT_EQ(*v0.at("address").integer(), 1000);
    EXPECT_EQ(*v0.at("identifier").string(), "kClavorineVelocity0)");
    EXPECT_EQ(*v0.at("value").real(), 1.0);
    // Addresses in the velocity group run on from 1000, so the last of its 128 entries has 1000 +
    // 127 = 1127.
    EXPECT_EQ(*g1.at("param 127").dictionary()->at("address").integer(), 1127);
}

// The two entries at 1001 show that the sort is stable. The list starts as p0=1003, p1=1001,
// p2=1002, p3=1001 and must come out as p1, p3, p2, p0; an unstable sort could swap p1 and p3.
TEST(PresetFormatTest, ParamsAreSortedStablyByAddress) {
    PresetGroup group;
    for (std::uint64_t a : {1003u, 1001u, 1002u, 1001u}) {
        auto p = std::make_shared<PresetParam>();
        p->address = a;
        // The size is read before the push, so each identifier records the entry's original
        // position.
        p->identifier = "p" + std::to_string(group.params.size());
        group.params.push_back(p);
    }
    auto d = group.toDictionary();
    EXPECT_EQ(*d["param 0"].dictionary()->at("identifier").string(), "p1");
    EXPECT_EQ(*d["param 1"].dictionary()->at("identifier").string(), "p3");
    EXPECT_EQ(*d["param 2"].dictionary()->at("address").integer(), 1002);
    EXPECT_EQ(*d["param 3"].dictionary()->at("address").integer(), 1003);
    EXPECT_EQ(group.params[0]->identifier, "p1");  // the list keeps the sorted order
}

// The groups and parameters found decide the result, not the numbers in the keys or the stored
// counts. "group 7" becomes id 3 through its identifier, "param 9" is read though it is the only
// parameter, and the counts of 17 and 5 change nothing.
TEST(PresetFormatTest, ReaderFollowsTheKeyRules) {
    PlistDictionary param;
    // Only a value is given, so the report must fall back to address 0 and the identifier
    // "parameter".
    param["value"] = 0.5;
    PlistDictionary inner;
    inner["identifier"] = "group 3";
    inner["param 9"] = param;
    inner["count"] = 17;
    PlistDictionary other;
    other["identifier"] = "x";
    PlistDictionary root;
    root["group 7"] = inner;
    // A key need not begin with "group" to be read as one. "group 7" sorts before "mygroup", which
    // fixes the order of the two groups below.
    root["mygroup"] = other;
    root["count"] = 5;
    root["unknown"] = "kept out";
    // Reading the patch also fills the description of the preset that owns it, which is checked
    // through preset.componentDescription.
    root["subtype"] = static_cast<std::int64_t>(au::fourCC("zqnt"));

    Recorder recorder;
    ZOVPreset preset;
    preset.patch->fromDictionary(root, &recorder);
    ASSERT_EQ(preset.patch->groups.size(), 2u);
    EXPECT_EQ(preset.patch->groups[0]->identifier, "group 3");
    EXPECT_EQ(preset.patch->groups[0]->id, 3);
    EXPECT_EQ(preset.patch->groups[1]->identifier, "x");
    EXPECT_EQ(preset.componentDescription.componentSubType, au::fourCC("zqnt"));
    EXPECT_EQ(preset.componentDescription.componentType, 0u);  // absent keys leave the description zero
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].group, 3);  // "identifier" sorts before "param 9"
    EXPECT_EQ(recorder.reports[0].identifier, "parameter");
    EXPECT_EQ(recorder.reports[0].address, 0u);
    EXPECT_EQ(recorder.reports[0].value, 0.5f);
}

// A fractional address is truncated, so 1000.7 becomes 1000 and not 1001. Negative, NaN and too
// large addresses are refused, and so is a value that is infinite or, like 1e300, finite as a
// double but beyond the range of a float. A refused entry returns false and never reaches the
// delegate.
TEST(PresetFormatTest, AddressAndValueConversions) {
    struct Case {
        fnd::PlistValue address;
        fnd::PlistValue value;
        bool reported;
        // Compared only when the entry is reported; the zeros in the refused rows are fillers.
        std::uint64_t expectedAddress;
    };
    const Case cases[] = {
        {1000.7, 3.0, true, 1000},
        {static_cast<std::int64_t>(7), 0.25, true, 7},
        {-1.0, 0.5, false, 0},
        {static_cast<std::int64_t>(-3), 0.5, false, 0},
        {std::nan(""), 0.5, false, 0},
        {1e30, 0.5, false, 0},
        {static_cast<std::int64_t>(5), 1e300, false, 0},
        {static_cast<std::int64_t>(5), std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const auto& c : cases) {
        PlistDictionary entry;
        entry["address"] = c.address;
        entry["value"] = c.value;
        Recorder recorder;
        PresetParam param;
        EXPECT_EQ(param.fromDictionary(entry, &recorder), c.reported);
        ASSERT_EQ(recorder.reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(recorder.reports[0].address, c.expectedAddress);
        }
    }
}

// Unusable entries are said once for the document, with their number, whatever their count.
TEST(PresetFormatTest, UnusableValuesAreSaidInOneLineWithTheirCount) {
    struct Case {
        int unusablePerGroup;
        int groups;
        // The complete expected log text, compared for equality, so a second line or a stray
        // message fails the case. It is empty where nothing is skipped.
        const char* said;
    };
    const Case cases[] = {
        {75, 2, "ZOVQuintara_Preset::fromDictionary() : ERROR: Skipped 150 parameters of the preset whose address or value "
                "is not a number or out of range; they keep their values.\n"},
        {1, 1, "ZOVQuintara_Preset::fromDictionary() : ERROR: Skipped 1 parameter of the preset whose address or value is "
               "not a number or out of range; it keeps its value.\n"},
        {0, 2, ""},
    };
    for (const auto& c : cases) {
        PlistDictionary group;
        // The bound is inclusive, so each group gets one entry more than its unusable ones, and
        // that last entry holds 0.5. With 75 unusable per group and two groups, 150 are skipped
        // and two are reported.
        for (int i = 0; i <= c.unusablePerGroup; ++i) {
            PlistDictionary entry;
            entry["address"] = static_cast<std::int64_t>(i);
            entry["value"] = i < c.unusablePerGroup ? std::nan("") : 0.5;
            group[fmt::format("param {}", i)] = entry;
        }
        PlistDictionary document;
        for (int g = 0; g < c.groups; ++g) document[fmt::format("group {}", g)] = group;
        fnd::LogCapture log;
        Recorder recorder;
        ZOVPreset preset;
        preset.patch->fromDictionary(document, &recorder);
        EXPECT_EQ(recorder.reports.size(), std::size_t(c.groups)) << "the usable entry of each group";
        EXPECT_EQ(test::drainedLog(log), c.said);
    }
}

// The text after the last space must be a whole integer that fits 64 bits, otherwise the id is 0.
// "x 4a" fails on its trailing letter, "x 3 " has nothing after its last space, and "7", having no
// space, is read whole.
TEST(PresetFormatTest, UpdateIdTakesTheNumberAfterTheLastSpace) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"group 3", 3}, {"kGlobalParameters", 0}, {"x 12", 12}, {"x x", 0}, {"x -4", -4},
        {"x 3 ", 0},    {"x 99999999999999999999", 0}, {"x 4a", 0}, {"7", 7},
    };
    for (const auto& [identifier, id] : cases) {
        PresetGroup g;
        // Starts at a number that no case expects, so a result of 0 proves that updateID() wrote
        // it and did not just leave the old id.
        g.id = 55;
        g.identifier = identifier;
        g.updateID();
        EXPECT_EQ(g.id, id) << identifier;
    }
}

// A value of the wrong kind counts as absent: the patch keeps its default, the description stays
// zero, and the rest of the document is still read.
TEST(PresetFormatTest, WrongKindsOfValuesAreIgnored) {
    PlistDictionary root;
    root["version"] = "one";
    // An integer, but too wide for a 32-bit type code, so it is ignored like a wrong kind. The
    // cast comes before the shift because shifting a 32-bit int by 40 is undefined.
    root["type"] = static_cast<std::int64_t>(1) << 40;
    root["name"] = 12;
    root["group 0"] = "not a dictionary";
    root["preset"] = 3;
    ZOVPreset preset;
    preset.patch->fromDictionary(root);
    EXPECT_EQ(preset.patch->version, 1);
    EXPECT_EQ(preset.patch->type, au::fourCC("aumu"));
    EXPECT_EQ(preset.componentDescription.componentType, 0u);
    EXPECT_EQ(preset.patch->name, "Preset");
    EXPECT_TRUE(preset.patch->groups.empty());
}

TEST(PresetFormatTest, FileRoundTrip) {
    test::ScratchDir dir;
    ZOVPreset written;
    written.set(kInstrument, 1, "Round");
    auto g = std::make_shared<PresetGroup>();
    g->identifier = "kGlobalParameters";
    for (int i = 0; i < 3; ++i) {
        auto p = std::make_shared<PresetParam>();
        // Addresses descend as 2, 1, 0, so the written document has to reorder the entries.
        p->address = 2 - i;
        p->identifier = "id" + std::to_string(i);
        p->value = 0.1f * i;
        g->params.push_back(p);
    }
    written.patch->groups.push_back(g);
    written.patch->meta["note"] = "kept";
    const auto url = fnd::URL::fileURL(dir.file("a.aupreset"));
    written.patch->saveToFile(url);

    Recorder recorder;
    ZOVPreset read;
    read.patch->loadFromFile(url, &recorder);
    EXPECT_TRUE(read.matches(kInstrument));
    EXPECT_EQ(read.patch->name, "Round");
    // Compares everything the document holds in one step, including the meta note and the float
    // values, which must survive the text form exactly.
    EXPECT_EQ(read.patch->toDictionary(), written.patch->toDictionary());
    ASSERT_EQ(recorder.reports.size(), 3u);

}

// Four different failures: no such file, XML cut off midway, a well-formed list whose root is an
// array, and a directory in place of a file.
TEST(PresetFormatTest, LoadFailuresAreLoggedAndLeaveThePatch) {
    test::ScratchDir dir;
    fnd::LogCapture log;
    ZOVPreset preset;
    // Differs from the default "Preset", so a load that reset the patch before failing would show
    // up as well as one that filled it.
    preset.patch->name = "Unchanged";
    // Each failure tells its caller that nothing was read.
    EXPECT_FALSE(preset.patch->loadFromFile(fnd::URL::fileURL(dir.file("missing.aupreset"))));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load opens it.
    std::ofstream(dir.file("broken.aupreset")) << "<plist><dict><key>name";
    EXPECT_FALSE(preset.patch->loadFromFile(fnd::URL::fileURL(dir.file("broken.aupreset"))));
    std::ofstream(dir.file("array.aupreset"))
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>";
    EXPECT_FALSE(preset.patch->loadFromFile(fnd::URL::fileURL(dir.file("array.aupreset"))));
    EXPECT_FALSE(preset.patch->loadFromFile(fnd::URL::fileURL(dir.path().string())));
    // Drained once after all four loads, so the searches below share one text and do not check the
    // order of the messages.
    const auto text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_Preset::loadFromFile() : ERROR: The path " + dir.file("missing.aupreset") +
                        " does not exist."),
              std::string::npos);
    EXPECT_NE(text.find("ZOVQuintara_Preset::loadFromFile() : ERROR: Could not read the file '" +
                        dir.file("broken.aupreset") + "': "),
              std::string::npos);
    EXPECT_NE(text.find("the root is not a dictionary, Format: 100"), std::string::npos);
    EXPECT_NE(text.find("ZOVQuintara_Preset::loadFromFile() : ERROR: The file is not readable."), std::string::npos);
    EXPECT_EQ(preset.patch->name, "Unchanged");
}

// The second save goes to another path, inside a folder that does not exist. It must log the
// cause, and reading the first file back must still give "First".
TEST(PresetFormatTest, FailedSaveKeepsTheOldFile) {
    test::ScratchDir dir;
    ZOVPreset preset;
    preset.patch->name = "First";
    const auto url = fnd::URL::fileURL(dir.file("keep.aupreset"));
    preset.patch->saveToFile(url);
    // Capture begins after the successful save, so the text covers only the failing one.
    fnd::LogCapture log;
    preset.patch->name = "Second";
    const std::string missing = dir.file("no/such/folder/x.aupreset");
    preset.patch->saveToFile(fnd::URL::fileURL(missing));
    // Labelled as the save it is, with the file and the real cause.
    const std::string text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '" + missing +
                        "'. (cannot write \"" + missing + "\": its folder \"" + dir.file("no/such/folder") +
                        "\" does not exist)\n"),
              std::string::npos)
        << text;
    ZOVPreset read;
    read.patch->loadFromFile(url);
    EXPECT_EQ(read.patch->name, "First");
}

// A null group is accepted: it is reported like one without children, and the patch gains no
// groups.
TEST(PresetFormatTest, MakeFromNothingLogs) {
    fnd::LogCapture log;
    ZOVPreset preset;
    preset.makeFrom(nullptr);
    EXPECT_NE(test::drainedLog(log).find("ZOVQuintara_Preset::makeFrom() : The parameter group has no children."),
              std::string::npos);
    EXPECT_TRUE(preset.patch->groups.empty());
}

}  // namespace
}  // namespace zq
