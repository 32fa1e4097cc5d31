/*
 * Checks a preset header record against its dictionary and property list forms. The tests go from
 * a new record's defaults, through a save and a load into a second record, to partly wrong input
 * and outright failures. Log text counts as part of the result: a load prints the three codes as
 * four-character text, and problems are reported as log lines rather than to the caller. Each
 * capture is therefore created just before the calls whose output it checks.
 */
#include "shared/sampler/PresetHeader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EXSFixture.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

using test::TempFolder;

TEST(PresetHeader, NewRecordDictionaryHasFiveDefaultKeys) {
    PresetHeader h;
    const fnd::PlistDictionary expected = {{"data", fnd::PlistData{}},
                                           {"manufacturer", std::int64_t(0)},
                                           {"type", std::int64_t(0)},
                                           {"subtype", std::int64_t(0)},
                                           {"version", 0.0}};
    EXPECT_EQ(h.toDictionary(), expected);
}

TEST(PresetHeader, SaveAndLoadRoundTripPrintsTheCodes) {
    TempFolder tmp;
    PresetHeader h;
    h.data = {1, 2, 255};
    h.manufacturer = 0x6170706C;  // "appl"
    h.type = 0x61756D75;          // "aumu"
    h.subtype = 0;
    h.version = 1.5f;
    const auto url = fnd::URL::fileURL((tmp.path / "h.plist").string());
    fnd::LogCapture log;
    h.saveToFile(url);
    // Saving prints nothing, so the lines checked at the end all come from the load.
    EXPECT_EQ(log.text(), "");
    PresetHeader back;
    back.loadFromFile(url);
    EXPECT_EQ(back.data, h.data);
    EXPECT_EQ(back.getManufacturer(), 0x6170706Cu);
    EXPECT_EQ(back.getType(), 0x61756D75u);
    EXPECT_EQ(back.geSubtype(), 0u);
    EXPECT_EQ(back.geVersion(), 1.5f);
    // Keys come in sorted order: manufacturer, subtype, type.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"appl", std::string(4, '\0'), "aumu"}));
}

TEST(PresetHeader, FromDictionaryTakesOnlyTheFiveKeys) {
    PresetHeader h;
    fnd::LogCapture log;
    // One bad entry does not stop the rest: the string under "manufacturer" leaves 0 and a
    // warning, while the integer 2 still becomes version 2.0. The subtype loses its leading 1, and
    // the remaining bytes 6D 73 79 6E are logged as "msyn".
    h.fromDictionary({{"type", std::int64_t(0x61756678)},
                      {"name", "x"},
                      {"version", std::int64_t(2)},
                      {"manufacturer", "wrong kind"},
                      {"subtype", std::int64_t(0x1'6D73796E)}});  // outside 32 bits: low bits kept
    EXPECT_EQ(h.getType(), 0x61756678u);
    EXPECT_EQ(h.manufacturer, 0);
    EXPECT_EQ(h.geSubtype(), 0x6D73796Eu);
    EXPECT_EQ(h.geVersion(), 2.0f);
    EXPECT_TRUE(h.data.empty());
    EXPECT_TRUE(log.contains("msyn"));
    EXPECT_TRUE(log.contains("Preset::fromDictionary(): WARNING: 'manufacturer' holds no integer."));
}

TEST(PresetHeader, FailedLoadsAndSavesLeaveTheRecordAndSayWhy) {
    TempFolder tmp;
    PresetHeader h;
    h.type = 7;
    struct Row {
        std::string content;  // empty: no file
        std::string line;
    };
    const std::vector<Row> rows = {
        {"", "Preset::loadFromFile(): ERROR: The file is not readable."},
        {"not a plist", "Preset::FEHLER: Die Datei konnte nicht eingelesen werden: "},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
         "Preset::FEHLER: Die Datei konnte nicht eingelesen werden: The top level is not a dictionary., Format: xml"},
    };
    for (const auto& row : rows) {
        const auto path = tmp.path / "f.plist";
        std::filesystem::remove(path);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the load.
        if (!row.content.empty()) std::ofstream(path) << row.content;
        fnd::LogCapture log;
        h.loadFromFile(fnd::URL::fileURL(path.string()));
        EXPECT_EQ(h.type, 7);
        ASSERT_EQ(log.lines().size(), 1u);
        // rfind with position 0 is a starts-with test, so a row may leave out the variable end of
        // its message.
        EXPECT_EQ(log.lines()[0].rfind(row.line, 0), 0u) << log.lines()[0];
    }
    fnd::LogCapture log;
    h.saveToFile(fnd::URL::fileURL((tmp.path / "missing/f.plist").string()));
    EXPECT_EQ(log.text().rfind("Preset::FEHLER: Die Daten konnten nicht gespeichert werden. (", 0), 0u);
}

}  // namespace
}  // namespace zq
