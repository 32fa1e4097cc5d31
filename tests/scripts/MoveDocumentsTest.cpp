// scripts/move-documents: the documents earlier runs kept in the build move to the program's own folder
// once, and nothing is lost on the way.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/Programs.h"
#include "support/TemporaryFolders.h"

namespace {

namespace fs = std::filesystem;
using zq::test::runProgram;

// Runs the real script as a separate process on small folder trees and judges it by its exit
// status, what it says and the files left on disk. Each test first empties a folder of its own,
// then writes the source and target trees, then runs the script. Whole trees are compared as maps
// from relative path to content, so a lost, extra or overwritten file shows up as a difference.
const std::string kScript = std::string(ZQ_SCRIPTS_DIR) + "/move-documents";

// Makes the missing parent folders and replaces an existing file. The stream is a temporary,
// closed at the end of its statement, so the content is written out before the script starts.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so comparing with non-empty content also proves that
// the file exists.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under `root` (relative path -> content).
std::map<std::string, std::string> files(const fs::path& root) {
    std::map<std::string, std::string> found;
    // A missing root counts as an empty tree; the iterator would throw on it.
    if (!fs::exists(root)) return found;
    // Folders are not recorded, so empty ones have to be checked separately.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) found[fs::relative(e.path(), root).string()] = read(e.path());
    return found;
}

// Clears what an earlier run left, which would otherwise change the numbered names. Tests must use
// different names to stay apart.
fs::path freshFolder(const std::string& name) {
    const fs::path folder = zq::test::temporaryRoot() / "move-documents" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The closing slash lets these serve both as path parts and as plain string prefixes for the keys
// of files().
const std::string kUser = "org.zov-quintara.ZOV-Quintara-Extension/Documents/Presets/User/";
const std::string kHost = "com.Velkaro.ZOV-Quintara-Vozer/Documents/";

TEST(MoveDocuments, EveryFileArrivesOnceAndAFileOfTheSameNameKeepsBoth) {
    const fs::path base = freshFolder("arrive");
    const fs::path from = base / "build-documents", to = base / "data" / "zov-quintara";
    write(from / kUser / "Soft.aupreset", "soft");                    // new
    write(from / kUser / "Bright.aupreset", "bright from the build");  // taken, other content
    write(from / kUser / "Same.aupreset", "same");                     // taken, same content
    write(from / kHost / "a piece\nwith a newline.mid", "MThd1");      // an odd name
    write(from / kHost / ".hidden", "dot");                            // a hidden file, no extension
    write(from / kHost / "Nocturne", "no extension");                  // taken, other content
    // Empty folders hold nothing to move, but they must not keep the source folder from being
    // removed.
    fs::create_directories(from / kHost / "empty" / "folders");
    write(to / kUser / "Bright.aupreset", "bright kept");
    // Takes the first free-looking name, so the incoming file has to go on to Bright-3.
    write(to / kUser / "Bright-2.aupreset", "an earlier second");
    write(to / kUser / "Same.aupreset", "same");
    write(to / kHost / "Nocturne", "mine");
    write(to / kHost / "a piece\nwith a newline.mid", "MThd0");

    std::string said;
    ASSERT_EQ(runProgram({kScript, from.string(), to.string()}, &said, {}, true), 0) << said;

    // The five files already there keep their content and five arrive. The number goes before the
    // extension, or at the end when there is none, as in Nocturne-2.
    const std::map<std::string, std::string> expected = {
        {kUser + "Soft.aupreset", "soft"},
        {kUser + "Bright.aupreset", "bright kept"},
        {kUser + "Bright-2.aupreset", "an earlier second"},
        {kUser + "Bright-3.aupreset", "bright from the build"},
        {kUser + "Same.aupreset", "same"},
        {kHost + "a piece\nwith a newline.mid", "MThd0"},
        {kHost + "a piece\nwith a newline-2.mid", "MThd1"},
        {kHost + ".hidden", "dot"},
        {kHost + "Nocturne", "mine"},
        {kHost + "Nocturne-2", "no extension"},
    };
    EXPECT_EQ(files(to), expected);
    EXPECT_FALSE(fs::exists(from)) << "the build's folder is gone once all of it has moved";
    EXPECT_NE(said.find("Bright.aupreset\" was there already with other content: the earlier one is kept beside it as"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Bright-3.aupreset\""), std::string::npos) << said;
    // Six counts every source file, including Same.aupreset, which adds no new file to the target.
    EXPECT_NE(said.find("moved the documents of earlier runs (6 files)"), std::string::npos) << said;
    // A control character in a name is shown escaped, never sent to the terminal as it is.
    EXPECT_NE(said.find("a piece\\nwith a newline-2.mid'"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n' + std::string("with a newline")), std::string::npos) << said;

    // Once: a second run finds nothing to move and says nothing.
    said.clear();
    // The source folder no longer exists by now, and that must count as success.
    EXPECT_EQ(runProgram({kScript, from.string(), to.string()}, &said, {}, true), 0);
    EXPECT_EQ(said, "");
    EXPECT_EQ(files(to), expected);
}

TEST(MoveDocuments, WhatCannotMoveStaysWhereItWas) {
    const fs::path base = freshFolder("refused");
    const fs::path from = base / "build-documents", to = base / "data";
    write(from / kUser / "Soft.aupreset", "soft");
    write(from / kHost / "piece.mid", "MThd");
    // A plain file where a folder is needed blocks everything under kHost, while kUser stays open.
    // This makes one file fail and the other succeed in the same run.
    write(to / "com.Velkaro.ZOV-Quintara-Vozer" / "Documents", "a file where the folder belongs");
    std::string said;
    // A partial failure gives status 1, yet the file that can move still does.
    EXPECT_EQ(runProgram({kScript, from.string(), to.string()}, &said, {}, true), 1) << said;
    EXPECT_EQ(read(from / kHost / "piece.mid"), "MThd") << "a file that could not move is still in the build";
    EXPECT_EQ(read(to / kUser / "Soft.aupreset"), "soft");
    EXPECT_FALSE(fs::exists(from / kUser / "Soft.aupreset"));
    EXPECT_NE(said.find("could not move 1 file: left in"), std::string::npos) << said;
}

TEST(MoveDocuments, TheSameFolderUnderTwoNamesIsLeftAlone) {
    const fs::path base = freshFolder("same");
    write(base / "docs" / kUser / "Soft.aupreset", "soft");
    // Both arguments now lead to one folder. Taken as two, each file would look like its own
    // identical copy, and removing the source's copy would delete the only one.
    fs::create_directory_symlink(base / "docs", base / "link");
    std::string said;
    EXPECT_EQ(runProgram({kScript, (base / "docs").string(), (base / "link").string()}, &said, {}, true), 0);
    EXPECT_EQ(said, "");
    // Read through the real path, to show that the file itself survived.
    EXPECT_EQ(read(base / "docs" / kUser / "Soft.aupreset"), "soft");
}

}  // namespace
