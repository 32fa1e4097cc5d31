/*
 * Runs the file manager against real files in temporary folders: walking a tree, asking a
 * delegate, creating, copying, moving and removing items, and reading attributes. Most tests use
 * the shared manager, while the delegate test makes its own so that the shared one stays without a
 * delegate. Results convert to true on success, and a refused or failed operation is checked by
 * what it leaves on disk as well as by its result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/foundation/FileManager.h"

namespace {

using fnd::FileManager;
using fnd::FileManagerDelegate;
using fnd::URL;

// Names are sorted by byte value within each folder, so ".hidden" comes before "C" and "C" before
// "a". Sorting whole paths would give another order: a space is lower than a slash, so "a b" would
// land ahead of "a/B", but here it follows everything inside "a".
TEST(FileManager, EnumeratorListsSortedFolderFirstWithLevels) {
    testutil::TempDir dir;
    for (const char* f : {"b.txt", "a/z.mid", "a/B/deep.aupreset", "a/a.mid", "C", ".hidden", "a b/x"})
        dir.write(f, "x");
    auto e = FileManager::defaultManager().enumerator(URL::fileURL(dir.path.string()));
    std::vector<std::string> seen;
    while (auto u = e->nextObject()) {
        // The extra 1 drops the slash after the starting folder, leaving a relative path. Direct
        // children have level 1, so "a/B/deep.aupreset" has level 3.
        std::string rel = u->path().substr(dir.path.string().size() + 1);
        seen.push_back(std::to_string(e->level()) + " " + rel + (u->isDirectory() ? "/" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 .hidden", "1 C", "1 a/", "2 a/B/", "3 a/B/deep.aupreset", "2 a/a.mid",
                                              "2 a/z.mid", "1 a b/", "2 a b/x", "1 b.txt"}));
}

TEST(FileManager, EnumeratorCanSkipAFolder) {
    testutil::TempDir dir;
    dir.write("a/inner", "x");
    dir.write("b", "x");
    auto e = FileManager::defaultManager().enumerator(URL::fileURL(dir.path.string()));
    std::vector<std::string> seen;
    while (auto u = e->nextObject()) {
        seen.push_back(u->lastPathComponent());
        // The skip applies to the folder just returned, so it has to come before the next call to
        // nextObject; otherwise "inner" would be listed.
        if (u->isDirectory()) e->skipDescendants();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    // A missing starting folder still gives an enumerator that can be called; it simply has
    // nothing to return.
    EXPECT_FALSE(FileManager::defaultManager().enumerator(URL::fileURL(dir / "missing"))->nextObject());
}

// The walk reads its starting folder's attributes when it is made; a missing folder has none.
TEST(FileManager, EnumeratorReportsTheStartingFoldersAttributes) {
    testutil::TempDir dir;
    dir.write("a/x", "x");
    auto e = FileManager::defaultManager().enumerator(URL::fileURL(dir.path.string() + "/a"));
    const auto own = FileManager::defaultManager().attributesOfItem(URL::fileURL(dir.path.string() + "/a"));
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(e->directoryAttributes());
    EXPECT_TRUE(e->directoryAttributes()->isDirectory);
    // Equal inodes show that the attributes are those of "a" itself and not of its parent or its
    // contents.
    EXPECT_EQ(e->directoryAttributes()->inode, own->inode);
    EXPECT_FALSE(FileManager::defaultManager().enumerator(URL::fileURL(dir / "missing"))->directoryAttributes());
}

// A manager of one's own asks its delegate: an item it may not touch stays and the call succeeds;
// a failure it may go on after succeeds too. The shared manager has no delegate.
TEST(FileManager, ADelegateDecidesWhatHappensAndWhetherToGoOnAfterAFailure) {
    // Records each question in `asked` and answers with one of two switches: `allow` for whether
    // to start, `proceed` for whether a failure counts as success. The comma expressions log first
    // and then return the switch.
    struct Delegate : FileManagerDelegate {
        bool allow = true, proceed = false;
        std::vector<std::string> asked;
        bool shouldRemoveItem(const std::string& p) override { return asked.push_back("remove " + p), allow; }
        bool shouldProceedAfterErrorRemovingItem(const std::string& p) override {
            return asked.push_back("remove failed " + p), proceed;
        }
        bool shouldCopyItem(const std::string& f, const std::string&) override { return asked.push_back("copy " + f), allow; }
        bool shouldMoveItem(const std::string& f, const std::string&) override { return asked.push_back("move " + f), allow; }
        bool shouldProceedAfterErrorMovingItem(const std::string& f, const std::string&) override {
            return asked.push_back("move failed " + f), proceed;
        }
    };
    testutil::TempDir dir;
    dir.write("a", "x");
    const std::string a = dir / "a", b = dir / "b";
    Delegate d;
    FileManager fm;
    // The manager is given the address of `d`, which is declared before `fm` and so outlives it.
    fm.delegate = &d;
    EXPECT_FALSE(FileManager::defaultManager().delegate);
    // With permission refused, the three calls report success yet change nothing: "a" stays and
    // "b" is never made.
    d.allow = false;
    EXPECT_TRUE(fm.removeItem(URL::fileURL(a)).ok());
    EXPECT_TRUE(fm.copyItem(URL::fileURL(a), URL::fileURL(b)).ok());
    EXPECT_TRUE(fm.moveItem(URL::fileURL(a), URL::fileURL(b)).ok());
    EXPECT_TRUE(fm.fileExists(a));
    EXPECT_FALSE(fm.fileExists(b));
    d.allow = true;
    // "b" does not exist, so the removal fails, and with `proceed` false the error reaches the
    // caller. The same call succeeds below once `proceed` is true.
    EXPECT_FALSE(fm.removeItem(URL::fileURL(b)).ok());
    d.proceed = true;
    EXPECT_TRUE(fm.removeItem(URL::fileURL(b)).ok());
    // The source is missing, so this move fails and is only reported as a success; "a" keeps its
    // place and can be removed next.
    EXPECT_TRUE(fm.moveItem(URL::fileURL(b), URL::fileURL(a)).ok());
    EXPECT_TRUE(fm.removeItem(URL::fileURL(a)).ok());
    EXPECT_FALSE(fm.fileExists(a));
    // A refused call leaves one entry and a failed one leaves two, the question before and the
    // question after. That makes 3 refusals, 3 failures with 2 entries each and 1 plain removal,
    // 10 in all.
    EXPECT_EQ(d.asked, (std::vector<std::string>{"remove " + a, "copy " + a, "move " + a, "remove " + b,
                                                  "remove failed " + b, "remove " + b, "remove failed " + b,
                                                  "move " + b, "move failed " + b, "remove " + a}));
}

TEST(FileManager, CreateCopyMoveRemove) {
    testutil::TempDir dir;
    auto& fm = FileManager::defaultManager();
    const URL presets = URL::fileURL(dir / "Presets/User", true);
    // Neither Presets nor User exists yet, so parents are created along the way by default.
    // Passing false, as for "x/y" below, makes a missing parent an error.
    ASSERT_TRUE(fm.createDirectory(presets));
    ASSERT_TRUE(fm.createDirectory(presets));  // an existing folder is fine
    bool isDir = false;
    EXPECT_TRUE(fm.fileExists(presets, &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(fm.createDirectory(URL::fileURL(dir / "x/y"), false));

    const URL a = presets.appendingPathComponent("a.aupreset");
    const URL b = presets.appendingPathComponent("b.aupreset");
    ASSERT_TRUE(fm.createFile(a, fnd::PlistData{'o', 'l', 'd'}));
    ASSERT_TRUE(fm.createFile(b, fnd::PlistData{'n', 'e', 'w'}));
    auto copy = fm.copyItem(b, a);
    EXPECT_FALSE(copy);  // never overwrites
    EXPECT_EQ(*fm.contents(a), (fnd::PlistData{'o', 'l', 'd'}));
    const URL c = presets.appendingPathComponent("c.aupreset");
    EXPECT_TRUE(fm.copyItem(b, c));
    EXPECT_EQ(*fm.contents(c), (fnd::PlistData{'n', 'e', 'w'}));
    // Copying a folder takes its whole content along, here down to User/c.aupreset.
    EXPECT_TRUE(fm.copyItem(URL::fileURL(dir / "Presets"), URL::fileURL(dir / "Copy")));
    EXPECT_TRUE(fm.fileExists(dir / "Copy/User/c.aupreset"));
    // Like a copy, a move refuses a target that exists. The source must survive the refusal, since
    // the next line moves it again.
    EXPECT_FALSE(fm.moveItem(c, a));
    EXPECT_TRUE(fm.moveItem(c, presets.appendingPathComponent("d.aupreset")));

    auto list = fm.contentsOfDirectory(presets);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (auto& u : *list) names.push_back(u.lastPathComponent());
    // The listing comes back sorted, and c.aupreset is gone because it was moved to d.aupreset.
    EXPECT_EQ(names, (std::vector<std::string>{"a.aupreset", "b.aupreset", "d.aupreset"}));

    EXPECT_TRUE(fm.removeItem(URL::fileURL(dir / "Presets")));
    EXPECT_FALSE(fm.fileExists(presets));
    // Removing takes the folder with its content, but a second removal fails because a missing
    // item is an error, not a success.
    EXPECT_FALSE(fm.removeItem(URL::fileURL(dir / "Presets")));
    EXPECT_FALSE(fm.contentsOfDirectory(presets));
    EXPECT_FALSE(fm.contents(presets));
}

TEST(FileManager, AttributesOfItem) {
    testutil::TempDir dir;
    dir.write("f.bin", "12345");
    auto& fm = FileManager::defaultManager();
    auto a = fm.attributesOfItem(URL::fileURL(dir / "f.bin"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 5u);
    EXPECT_NE(a->inode, 0u);
    EXPECT_FALSE(a->isDirectory);
    // Only a lower bound is checked, as the exact times depend on when the test runs.
    EXPECT_GT(a->modificationDate, 1.6e9);
    EXPECT_GT(a->creationDate, 1.6e9);
    auto d = fm.attributesOfItem(URL::fileURL(dir.path.string()));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isDirectory);
    EXPECT_NE(d->inode, a->inode);
    EXPECT_FALSE(fm.attributesOfItem(URL::fileURL(dir / "none")));
}

}  // namespace
