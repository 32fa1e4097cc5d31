/*
 * Checks how a bundle finds its identifier, its resources and its documents folder, and how the
 * file manager hands out that same documents folder. The tests build small bundle folders in a
 * temporary directory and steer the documents lookup through environment variables, which belong
 * to the whole process, so each change is held in a scope that undoes it. The expected paths show
 * the order of the lookup: ZQ_DOCUMENTS_ROOT first, then an absolute XDG_DATA_HOME, then HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TempDir.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace {

// Sets a variable for the length of a block, or unsets it when `value` is null, and puts the
// earlier state back in the destructor. A variable that was unset before is unset again rather
// than left empty, which is why `old` is optional.
struct EnvScope {
    std::string name;
    std::optional<std::string> old;
    EnvScope(const char* n, const char* value) : name(n) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold after the environment changes.
        if (const char* v = std::getenv(n)) old = v;
        if (value) ::setenv(n, value, 1);
        else ::unsetenv(n);
    }
    ~EnvScope() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(Bundle, MainBundleIsTheFolderOfThisProgram) {
    const fnd::Bundle& main = fnd::Bundle::main();
    EXPECT_EQ(main.executablePath().substr(main.executablePath().rfind('/') + 1), "zq_test_platform_foundation");
    EXPECT_EQ(main.bundlePath() + "/zq_test_platform_foundation", main.executablePath());
    EXPECT_EQ(main.bundleIdentifier(), "org.zov-quintara.zq-test-platform-foundation");
    // Code of the platform library belongs to that library's own bundle.
    const auto& platform = fnd::Bundle::forAddress(reinterpret_cast<const void*>(&fnd::Bundle::atPath));
    EXPECT_NE(platform.executablePath().find("libzq_platform.so"), std::string::npos);
}

// A test program never writes into the user's home: its documents lie in a temporary folder of its own.
TEST(Bundle, TestProgramsKeepTheirDocumentsInATemporaryFolder) {
    const std::string documents = fnd::Bundle::main().documentsURL().path();
    const std::string temp = std::filesystem::temp_directory_path().string();
    // rfind with position 0 can only match at the start, so a result of 0 means the path begins
    // with this prefix.
    EXPECT_EQ(documents.rfind(temp + "/zq-test-", 0), 0u) << documents;
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data).rfind(temp + "/zq-test-", 0), 0u) << data;
}

TEST(Bundle, ResourcesIdentifierAndDocuments) {
    testutil::TempDir dir;
    dir.write("Ext/Resources/Sounds/IRs/Default.aif", "FORM");
    dir.write("Ext/Resources/default.aupreset", "x");
    dir.write("Ext/Resources/MIDI/Classical Piano/a.mid", "MThd");
    ASSERT_TRUE(fnd::PropertyList::writeFile(
        fnd::PlistDictionary{{"CFBundleIdentifier", "com.example.Quintara.Extension"}}, dir / "Ext/Info.plist"));
    auto b = fnd::Bundle::atPath(dir / "Ext");
    EXPECT_EQ(b->bundleIdentifier(), "com.example.Quintara.Extension");
    EXPECT_EQ(b->resourcePath(), dir / "Ext/Resources");
    // A slash in the name walks into subfolders of Resources, so this call and the one below that
    // passes "Sounds/IRs" as a separate folder must end at the same file.
    EXPECT_EQ(b->path("Sounds/IRs/Default", "aif"), dir / "Ext/Resources/Sounds/IRs/Default.aif");
    EXPECT_EQ(b->path("default", "aupreset"), dir / "Ext/Resources/default.aupreset");
    EXPECT_EQ(b->path("Default", "aif", "Sounds/IRs"), dir / "Ext/Resources/Sounds/IRs/Default.aif");
    EXPECT_TRUE(b->url("MIDI/Classical Piano").isDirectory());
    EXPECT_TRUE(b->url("missing", "aif").isEmpty());

    {
        // setenv copies the text, so the temporary string may go away at the end of this
        // statement.
        EnvScope root("ZQ_DOCUMENTS_ROOT", (dir / "docs").c_str());
        EXPECT_EQ(b->documentsURL().path(), dir / "docs/com.example.Quintara.Extension/Documents");
    }
    {
        // A relative root is made absolute once, against the working folder of that moment: it stays there
        // wherever the process goes later.
        EnvScope root("ZQ_DOCUMENTS_ROOT", "reldocs");
        // The working folder is put back before the check. A root resolved only when documentsURL
        // is called would then give a path under `before` instead of under `dir`.
        const auto before = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        fnd::Bundle::anchorDocumentsRoot();
        std::filesystem::current_path(before);
        EXPECT_EQ(b->documentsURL().path(), dir / "reldocs/com.example.Quintara.Extension/Documents");
    }
    {
        // The root has to be unset here, since it would win over XDG_DATA_HOME. This path also
        // gains a "zov-quintara" folder that the root variant does not have.
        EnvScope root("ZQ_DOCUMENTS_ROOT", nullptr);
        EnvScope xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
        EXPECT_EQ(b->documentsURL().path(), dir / "xdg/zov-quintara/com.example.Quintara.Extension/Documents");
    }
    {
        // A relative XDG_DATA_HOME is passed over rather than resolved, so the path falls back to
        // .local/share under HOME.
        EnvScope root("ZQ_DOCUMENTS_ROOT", nullptr);
        EnvScope xdg("XDG_DATA_HOME", "relative/ignored");
        EnvScope home("HOME", (dir / "home").c_str());
        EXPECT_EQ(b->documentsURL().path(),
                  dir / "home/.local/share/zov-quintara/com.example.Quintara.Extension/Documents");
    }

    // Sounds has no Resources folder of its own, so lookups give an empty URL even though
    // Sounds/IRs exists on disk.
    auto bare = fnd::Bundle::atPath(dir / "Ext/Resources/Sounds");
    EXPECT_TRUE(bare->resourceURL().isEmpty());
    EXPECT_TRUE(bare->url("IRs").isEmpty());
}

// The file manager's documents folder is the bundle's of the module that asks: the program's here, the
// platform library's for code of that library; a test may put other folders in its place.
TEST(Bundle, TheFileManagersDocumentsFolderIsTheAskingModulesBundles) {
    testutil::TempDir dir;
    EnvScope root("ZQ_DOCUMENTS_ROOT", (dir / "docs").c_str());
    auto& files = fnd::FileManager::defaultManager();
    using fnd::SearchPathDirectory, fnd::SearchPathDomainMask;
    const auto mine = files.urls(SearchPathDirectory::documentDirectory, SearchPathDomainMask::userDomainMask);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].path(), dir / "docs/org.zov-quintara.zq-test-platform-foundation/Documents");
    const void* platformCode = reinterpret_cast<const void*>(&fnd::Bundle::atPath);
    const auto platform = files.urls(SearchPathDirectory::documentDirectory, SearchPathDomainMask::userDomainMask, platformCode);
    ASSERT_EQ(platform.size(), 1u);
    EXPECT_EQ(platform[0].path(), fnd::Bundle::forAddress(platformCode).documentsURL().path());
    EXPECT_NE(platform[0].path(), mine[0].path());

    // An empty list is itself an override and means no folders, whereas std::nullopt below takes
    // the override away. The manager is shared by the whole process, so leaving the override in
    // place would reach later tests.
    files.overrideURLs(SearchPathDirectory::documentDirectory, std::vector<fnd::URL>{});
    EXPECT_TRUE(files.urls(SearchPathDirectory::documentDirectory, SearchPathDomainMask::userDomainMask).empty());
    files.overrideURLs(SearchPathDirectory::documentDirectory, std::nullopt);
    EXPECT_EQ(files.urls(SearchPathDirectory::documentDirectory, SearchPathDomainMask::userDomainMask), mine);
}

}  // namespace
