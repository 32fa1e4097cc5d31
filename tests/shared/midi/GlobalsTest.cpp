/*
 * Checks the global helpers: character codes turned into text, deferred printing, folder creation,
 * the folder paths and the list of capitals. Printed lines go through the main queue, so a test
 * drains it before starting a LogCapture, to keep older lines out, and drains it again before
 * reading the captured text. getPaths() leaves its results in globals, which the path test then
 * reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and removes it with its contents on leaving the test, also after a failed
// ASSERT, which returns early.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zq-globals-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        fs::remove_all(path, ec);
    }
};

// The high byte comes first: 0x61756D75 is 0x61 'a', 0x75 'u', 0x6D 'm', 0x75 'u'. A byte above
// 0x7F becomes two or three UTF-8 bytes, as 0x80 does for Ä.
TEST(Globals, StringValueDecodesMacOSRoman) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0x61756D75, "aumu"},
        {0x7A716E74, "zqnt"},
        {0x524B564E, "RKVN"},
        {0, std::string(4, '\0')},  // NUL characters, not "FAIL"
        {0x0A200941, "\n \tA"},
        {0x80DBF0FF, "\xc3\x84\xe2\x82\xac\xef\xa3\xbf\xcb\x87"},  // Ä € U+F8FF ˇ
        {0xA5A8A9AA, "\xe2\x80\xa2\xc2\xae\xc2\xa9\xe2\x84\xa2"},  // • ® © ™
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(zq::stringValue(value), text) << std::hex << value;
}

TEST(Globals, EmptyLineAndLineOrder) {
    fnd::MainQueue::drain();
    fnd::LogCapture capture;
    zq::safeprint("");
    zq::debugprint("MIDISequence::Fehler: x");
    EXPECT_EQ(capture.text(), "");  // nothing printed on the caller's thread
    fnd::MainQueue::drain();
    EXPECT_EQ(capture.text(), "\nMIDISequence::Fehler: x\n");
}

TEST(Globals, EnsureDirectoryExists) {
    TempDir dir;
    fnd::MainQueue::drain();
    fnd::LogCapture capture;
    const fnd::URL nested = fnd::URL::fileURL((dir.path / "Presets/User").string());
    EXPECT_TRUE(zq::ensureDirectoryExists(nested));
    EXPECT_TRUE(fs::is_directory(nested.path()));
    EXPECT_TRUE(zq::ensureDirectoryExists(nested));  // already there

    // A file in the way: no folder afterwards, so the answer is false with the log line.
    const std::string file = (dir.path / "Presets/file").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next call.
    std::ofstream(file) << "x";
    EXPECT_FALSE(zq::ensureDirectoryExists(fnd::URL::fileURL(file)));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(zq::ensureDirectoryExists(fnd::URL::fileURL(file + "/below")));
    fnd::MainQueue::drain();
    const auto lines = capture.lines();
    // One line for each of the two refusals; the successful calls log nothing.
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 can match only at the start. The reason after the prefix varies by
    // system, so it is only required not to be empty.
    EXPECT_EQ(lines[0].rfind("ensureDirectoryExists() : ERROR: Creating required directory '" + file + "' failed: ", 0),
              0u)
        << lines[0];
    EXPECT_GT(lines[0].size(), ("ensureDirectoryExists() : ERROR: Creating required directory '" + file +
                                "' failed: ").size());
}

TEST(Globals, GetPathsSetsAndLogsTheFolders) {
    TempDir dir;
    const char* old = std::getenv("ZQ_DOCUMENTS_ROOT");
    // Copied because setenv may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    ::setenv("ZQ_DOCUMENTS_ROOT", dir.path.c_str(), 1);
    EXPECT_FALSE(zq::sharedURLAudio());
    EXPECT_FALSE(zq::sharedURLMIDI());
    fnd::MainQueue::drain();
    fnd::LogCapture capture;
    zq::getPaths();
    fnd::MainQueue::drain();
    // Restored before the first ASSERT, so a failure cannot leave the changed variable to later
    // tests.
    if (old) ::setenv("ZQ_DOCUMENTS_ROOT", saved.c_str(), 1);
    else ::unsetenv("ZQ_DOCUMENTS_ROOT");

    const fnd::Bundle& bundle = fnd::Bundle::main();
    ASSERT_TRUE(zq::documentsURL());
    EXPECT_EQ(zq::documentsURL()->path(), (dir.path / bundle.bundleIdentifier() / "Documents").string());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "AudioUnitViewController::getPaths() : Audio Unit's documents path is: " +
                            zq::documentsURL()->path());
    // The test program's folder has no "Resources" folder.
    if (bundle.resourceURL().isEmpty()) {
        EXPECT_FALSE(zq::resourcesURL());
        EXPECT_EQ(lines[1], "AudioUnitViewController::getPaths() : ERROR: Audio Unit's resources path is nil.");
    } else {
        EXPECT_EQ(lines[1], "AudioUnitViewController::getPaths() : Audio Unit's resources path is: " +
                                bundle.resourcePath());
    }
    EXPECT_FALSE(zq::sharedURLAudio());
}

TEST(Globals, Capitals) {
    const auto& list = zq::capitals();
    ASSERT_EQ(list.size(), 197u);
    EXPECT_EQ(list.front(), "Kabul");
    EXPECT_EQ(list.back(), "Harare");
    const auto& table = zq::countryCapitals();
    // Strictly ascending names also rule out a country listed twice.
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(std::string(table[i - 1].country), std::string(table[i].country)) << table[i].country;
    EXPECT_EQ(&zq::capitals(), &list);  // built once
}

}  // namespace
