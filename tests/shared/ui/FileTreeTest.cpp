// The file tree and its walker over folders the tests build: links, depth, rows, purge of metadata
// entries (never through a symbolic link), lookups, page and path expansion, and the text forms.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/foundation/Log.h"
#include "shared/ui/FileEnumerator.h"
#include "shared/ui/FileTree.h"
#include "shared/ui/FileTreeFixtures.h"

namespace zq {
namespace {

using zqtest::TempFolder;

// Reads the flat row list as the last makeExpandedList, makeExpandedPage or makeExpandedPath call
// left it, so one comparison checks membership, order and depth together. A node at b/d/e becomes
// "b/d/e@2". Nothing is rebuilt here: a test that changes _expanded has to rebuild the list before
// it compares.
std::vector<std::string> rows(const FileTree& tree) {
    std::vector<std::string> out;
    for (const auto& f : tree.filelist) out.push_back(f->subpath() + "@" + std::to_string(f->_indent));
    return out;
}

// Keeps the order it is given and sorts nothing, so a comparison on a folder's children also
// checks the order of the links.
std::vector<std::string> names(const std::vector<std::shared_ptr<File>>& nodes) {
    std::vector<std::string> out;
    for (const auto& f : nodes) out.push_back(f->getFileName());
    return out;
}

// Leaves a socket file at `path` (closed, so nobody listens).
bool bindSocket(const std::string& path) {
    sockaddr_un address{};
    // sun_path is a small fixed array. The >= leaves room for the terminating zero, which the copy
    // below includes with size() + 1; a path that is too long gives false instead of running past
    // the array.
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // bind() is what creates the entry on disk. Closing the descriptor does not remove it, so the
    // walk still meets a socket there.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Looks a node up through the root's links and not through filelist, so it works before any rows
// are built and leaves the rows alone. Gives null when no subpath matches, and most callers use
// the result without checking, so a wrong path ends the test program. Every lookup calls
// setExpanded on the folders directly under the root.
std::shared_ptr<File> node(const FileTree& tree, const std::string& subpath) {
    std::vector<std::shared_ptr<File>> all;
    for (const auto& c : tree.root->children) {
        all.push_back(c);
        if (c->isFolder()) {
            std::vector<std::shared_ptr<File>> below;
            // A closed folder would hide what is below it, so it is opened for this one call. Its
            // flag is then put back, because later row checks depend on which of the root's
            // folders the test left open.
            auto saved = c->_expanded;
            c->setExpanded(true);
            c->makeExpandedList(below);
            c->setExpanded(saved);
            all.insert(all.end(), below.begin(), below.end());
        }
    }
    for (const auto& f : all)
        if (f->subpath() == subpath) return f;
    return nullptr;
}

// Files and folders draw their ids from one counter, so b, made directly after a, has the next
// number. Only the difference is checked, since other tests in the same run may have used ids
// before; a node made between the two would break it.
TEST(FileTree, IdsCountAcrossNodesAndIndentComesFromThePath) {
    File a;
    Folder b;
    EXPECT_EQ(b.getID(), a.getID() + 1);
    EXPECT_EQ(b.getIDFormatted(), std::to_string(a.getID() + 1));
    struct Case {
        const char* subpath;
        std::int64_t indent;
        const char* name;
        const char* extension;
        const char* parent;
    };
    // The empty subpath stands for the root, which takes its name from the last part of rootpath.
    // Otherwise the indent is the number of slashes: "x/y/z.txt" has two, so 2, with "x/y" as
    // parent. The leading dot of ".hidden" belongs to the name and starts no extension.
    for (const Case& c : {Case{"", 0, "User", "", ""}, Case{"a.aupreset", 0, "a.aupreset", "aupreset", ""},
                          Case{"x/y/z.txt", 2, "z.txt", "txt", "x/y"}, Case{"x/.hidden", 1, ".hidden", "", "x"}}) {
        File f;
        f.rootpath = "/tmp/Presets/User";
        // No case expects 9, so setSubpath has to write the indent itself, also where the result
        // is 0.
        f._indent = 9;
        f.setSubpath(c.subpath);
        EXPECT_EQ(f._indent, c.indent) << c.subpath;
        EXPECT_EQ(f.getFileName(), c.name) << c.subpath;
        EXPECT_EQ(f.getFileExtension(), c.extension) << c.subpath;
        EXPECT_EQ(f.getParentPath(), c.parent) << c.subpath;
    }
    File root;
    root.rootpath = "/tmp/Presets/User";
    // The trailing slash stays because the path is rootpath, a slash and the subpath, which is
    // empty here.
    EXPECT_EQ(root.getFilePath(), "/tmp/Presets/User/");
    // Without attributes the readers give their fallbacks.
    EXPECT_EQ(root.getFileSize(), -1);
    EXPECT_EQ(root.getSystemFileNumber(), -1);
    EXPECT_EQ(root.getFileSizeFormatted(), "(invalid attribute)");
    EXPECT_EQ(root.getModifiedDateFormatted(), "(invalid attribute)");
    // Without attributes the creation date falls back to about the present time. The five seconds
    // allow for the time between the two clock readings.
    EXPECT_NEAR(root.getCreationDate(), double(std::time(nullptr)), 5);
}

// The walk over one folder, row by row: links, depth, purge, closed folders, byte order.
TEST(FileEnumerator, WalkBuildsTheTreePurgesMetadataAndListsTheRootsEntries) {
    TempFolder dir;
    dir.make("b/c", "12345");
    dir.make("b/d/e");
    dir.make("a");
    dir.make("B");
    // The names to purge appear in several shapes: __MACOSX as a folder with two levels in it,
    // .DS_Store once as a file and, through the trailing slash, once as a folder deeper down. The
    // next two plain files contain these names only as part of a longer one.
    dir.make("__MACOSX/x/y");
    dir.make("b/.DS_Store");
    dir.make("b/d/.DS_Store/");
    dir.make("x.DS_Store.txt");
    dir.make("__MACOSXy");
    dir.make("empty/");

    // Capturing starts before the walk, so the check for an empty log covers all of it.
    fnd::LogCapture log;
    auto& e = FileEnumerator::shared();
    const auto workingFolder = std::filesystem::current_path();
    e.enumerate(dir.path);
    FileTree& tree = e.fileTree;
    // The walk links nodes under the root but builds no rows; those come with makeExpandedList. As
    // shared() is the same enumerator in other tests, rows from an earlier walk must be gone too.
    EXPECT_TRUE(tree.filelist.empty());
    ASSERT_TRUE(tree.root);
    EXPECT_TRUE(tree.root->_expanded);
    EXPECT_EQ(tree.root->getFileName(), std::filesystem::path(dir.path).filename().string());
    // The base path has symbolic links resolved, which matters where the temporary folder is
    // itself reached through one.
    EXPECT_EQ(tree.basePath, std::filesystem::canonical(dir.path).string());
    // Nothing was left out, so nothing is said; the walk leaves the working folder where it was.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(std::filesystem::current_path(), workingFolder);

    // Metadata entries are gone from disk; look-alike names stay.
    struct Disk {
        const char* path;
        bool present;
    };
    for (const Disk& d : {Disk{"__MACOSX", false}, Disk{"b/.DS_Store", false}, Disk{"b/d/.DS_Store", false},
                          Disk{"x.DS_Store.txt", true}, Disk{"__MACOSXy", true}, Disk{"b/d/e", true}})
        EXPECT_EQ(dir.has(d.path), d.present) << d.path;

    // Links in byte order, depth from the walk.
    EXPECT_EQ(names(tree.root->children), (std::vector<std::string>{"B", "__MACOSXy", "a", "b", "empty", "x.DS_Store.txt"}));
    auto b = std::static_pointer_cast<Folder>(node(tree, "b"));
    EXPECT_EQ(names(b->children), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(b->parent.lock(), tree.root);
    EXPECT_EQ(node(tree, "b/d/e")->_indent, 2);
    EXPECT_EQ(node(tree, "b/d/e")->parent.lock(), node(tree, "b/d"));
    EXPECT_EQ(node(tree, "b/c")->getFileSize(), 5);
    EXPECT_TRUE(node(tree, "b/c")->isReadeble);
    EXPECT_FALSE(node(tree, "b/c")->isDirectory);
    EXPECT_EQ(node(tree, "b/c")->uid, node(tree, "b/c")->getSystemFileNumber());

    // Rows: only the root's entries; a folder opened inside a closed folder shows once its parent opens.
    tree.makeExpandedList();
    // b is closed, so its contents are linked but get no rows.
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"B@0", "__MACOSXy@0", "a@0", "b@0", "empty@0", "x.DS_Store.txt@0"}));
    // Only this node's flag is set, with b still closed above it, so the next list stays at six
    // rows. Once b opens too, b/c, b/d and b/d/e join them, which makes nine.
    node(tree, "b/d")->_expanded = true;
    tree.makeExpandedList();
    EXPECT_EQ(tree.filelist.size(), 6u);
    b->_expanded = true;
    tree.makeExpandedList();
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"B@0", "__MACOSXy@0", "a@0", "b@0", "b/c@1", "b/d@1", "b/d/e@2",
                                                    "empty@0", "x.DS_Store.txt@0"}));
    // Closing the tree hides what lies inside the folders, but the root's own six entries are
    // still listed.
    tree.setExpanded(false);
    tree.makeExpandedList();
    EXPECT_EQ(tree.filelist.size(), 6u);

    // A second walk makes new nodes with new ids. A FIFO and a socket are left out, each with a line
    // naming it, in walk order, then one warning for the walk.
    const auto oldRoot = tree.root;
    const auto oldID = oldRoot->getID();
    // One entry goes inside b and one beside it, which shows the walk order in the log: the
    // contents of b come before sock, the root's later entry.
    ASSERT_EQ(::mkfifo((dir.path + "/b/pipe").c_str(), 0600), 0);
    ASSERT_TRUE(bindSocket(dir.path + "/sock"));
    // The lines are compared as a whole below, so only the second walk may be in the log.
    log.clear();
    e.enumerate(dir.path);
    EXPECT_NE(tree.root, oldRoot);
    EXPECT_GT(tree.root->getID(), oldID);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning: \"" + dir.path + "/b/pipe\" was left out of the list: it is a FIFO, not a file, folder or link.",
                               "warning: \"" + dir.path + "/sock\" was left out of the list: it is a socket, not a file, folder or link.",
                               "WARNUNG:  Unbekannter Typ des Dateiobjektes oder <nil>."}));
    EXPECT_EQ(names(std::static_pointer_cast<Folder>(node(tree, "b"))->children), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(names(tree.root->children), (std::vector<std::string>{"B", "__MACOSXy", "a", "b", "empty", "x.DS_Store.txt"}));
}

// The outside folder holds entries with the purged names, reached from the walked folder only
// through links. A purge that followed a link would delete them, and the test would see them
// missing outside.
TEST(FileEnumerator, PurgeNeverFollowsASymbolicLinkNorDeletesTheWalkedFolder) {
    TempFolder outside;
    outside.make("keep.aupreset");
    outside.make("__MACOSX/inner");
    outside.make(".DS_Store");
    TempFolder dir;
    const std::string walked = dir.make("__MACOSX/");  // the walked folder itself has the name
    dir.make("__MACOSX/preset.aupreset");
    std::filesystem::create_directory_symlink(outside.path, walked + "/linked");
    // These two links carry purged names themselves, one leading to a folder and one to a file.
    // The purge has to remove the link and leave its target.
    std::filesystem::create_directory_symlink(outside.path, walked + "/.DS_Store");
    std::filesystem::create_symlink(outside.path + "/keep.aupreset", walked + "/__MACOSX");

    auto& e = FileEnumerator::shared();
    e.enumerate(walked);
    EXPECT_TRUE(dir.has("__MACOSX/preset.aupreset"));
    // has() asks about the link itself and not its target, so this shows that the link is still
    // there.
    EXPECT_TRUE(dir.has("__MACOSX/linked"));
    EXPECT_FALSE(dir.has("__MACOSX/.DS_Store"));  // the links themselves go
    EXPECT_FALSE(dir.has("__MACOSX/__MACOSX"));
    // The outside folder keeps even its own metadata entries, so neither the walk through "linked"
    // nor the removal of the other links reached it.
    for (const char* p : {"keep.aupreset", "__MACOSX/inner", ".DS_Store"}) EXPECT_TRUE(outside.has(p)) << p;
    e.fileTree.makeExpandedList();
    EXPECT_EQ(rows(e.fileTree), (std::vector<std::string>{"linked@0", "preset.aupreset@0"}));
    // The link to a folder is listed as a folder but not walked into.
    EXPECT_TRUE(e.fileTree.filelist[0]->isDirectory);
    EXPECT_TRUE(std::static_pointer_cast<Folder>(e.fileTree.filelist[0])->children.empty());
}

// The root carries the attributes the directory walk read for its starting folder, whatever the
// root's own reading left; the enumerator's file manager asks it before removals, moves and copies.
TEST(FileEnumerator, TheRootTakesTheWalksAttributesAndItsFileManagerAsksTheEnumerator) {
    // Lets the base class make the root, then overwrites two attributes with values the real
    // folder does not have. If enumerate kept the root's own reading, these marks would survive
    // the walk and the checks on size and permissions would fail.
    struct MarkingEnumerator : FileEnumerator {
        void createRoot(const std::string& path) override {
            FileEnumerator::createRoot(path);
            if (fileTree.root && fileTree.root->attributes) {
                fileTree.root->attributes->size = 424242;
                fileTree.root->attributes->permissions = 0;
            }
        }
    };
    TempFolder dir;
    dir.make("a");
    ::chmod(dir.path.c_str(), 0750);
    MarkingEnumerator e;
    e.enumerate(dir.path);
    ASSERT_TRUE(e.fileTree.root);
    ASSERT_TRUE(e.fileTree.root->attributes);
    // A separate reading of the same folder to compare with. The permissions are checked against
    // the fixed 0750 instead, which chmod sets regardless of the umask.
    const auto own = fnd::FileManager::defaultManager().attributesOfItem(fnd::URL::fileURL(dir.path, true));
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(e.fileTree.root->attributes->size, own->size);
    EXPECT_EQ(e.fileTree.root->attributes->permissions, 0750u);
    EXPECT_EQ(e.fileTree.root->attributes->inode, own->inode);
    EXPECT_EQ(names(e.fileTree.root->children), std::vector<std::string>{"a"});

    // The enumerator has two managers: the common default one and its own, and it is its own that
    // has the enumerator as delegate.
    EXPECT_EQ(&e.defaultFileManager, &fnd::FileManager::defaultManager());
    EXPECT_EQ(e.fileManager.delegate, &e);
    // Removals, copies and moves may happen; after a failure the manager does not go on.
    EXPECT_TRUE(e.fileManager.copyItem(fnd::URL::fileURL(dir.path + "/a"), fnd::URL::fileURL(dir.path + "/b")).ok());
    EXPECT_TRUE(e.fileManager.moveItem(fnd::URL::fileURL(dir.path + "/b"), fnd::URL::fileURL(dir.path + "/c")).ok());
    EXPECT_TRUE(e.fileManager.removeItem(fnd::URL::fileURL(dir.path + "/c")).ok());
    EXPECT_FALSE(dir.has("b") || dir.has("c"));
    EXPECT_FALSE(e.fileManager.removeItem(fnd::URL::fileURL(dir.path + "/missing")).ok());
    EXPECT_FALSE(e.fileManager.moveItem(fnd::URL::fileURL(dir.path + "/missing"), fnd::URL::fileURL(dir.path + "/d")).ok());
}

TEST(FileEnumerator, FailuresKeepOrEmptyTheTree) {
    TempFolder dir;
    dir.make("a");
    auto& e = FileEnumerator::shared();
    e.enumerate(dir.path);
    // Kept to compare by address: after the failed walk the tree must hold this very node, not an
    // equal new one.
    const auto root = e.fileTree.root;
    ASSERT_TRUE(root);

    fnd::LogCapture log;
    e.enumerate(dir.path + "/a");  // not a folder: nothing changes
    EXPECT_TRUE(log.contains("Error: Could not set current path '" + dir.path + "/a' for the file manager.\n'" + dir.path +
                             "/a' cannot be listed: it is not a folder.\n"))
        << log.text();
    EXPECT_EQ(e.fileTree.root, root);

    // A root that cannot be made never keeps the earlier walk's root to link entries under.
    log.clear();
    // Called directly, without a walk, on a folder that does not exist. The earlier root is
    // dropped and the failure is logged.
    e.createRoot(dir.path + "/missing");
    EXPECT_FALSE(e.fileTree.root);
    EXPECT_FALSE(log.text().empty());
    // Building rows without a root has to work and give an empty list.
    e.fileTree.makeExpandedList();
    EXPECT_TRUE(e.fileTree.filelist.empty());
}

TEST(FileTree, LookupsAndPageAndPathExpansion) {
    TempFolder dir;
    dir.make("f/g/h");
    dir.make("f/i");
    dir.make("j");
    auto& e = FileEnumerator::shared();
    e.enumerate(dir.path);
    FileTree& tree = e.fileTree;
    const auto g = node(tree, "f/g");
    // Nodes are looked up by their system file number written as decimal text.
    const std::string gid = std::to_string(g->getSystemFileNumber());

    fnd::LogCapture log;
    EXPECT_EQ(tree.findFileWithUID(std::to_string(node(tree, "f/g/h")->getSystemFileNumber())), node(tree, "f/g/h"));
    EXPECT_TRUE(log.contains("FileTree: The following file was found:  "));
    // The search does not match the root by its own number; the root is found only through its
    // fixed identifier, as the next line shows.
    EXPECT_EQ(tree.findFileWithUID(tree.root->getSystemFileNumberFormatted()), nullptr);
    EXPECT_EQ(tree.findFileWithUID(kRootContainerItemIdentifier), tree.root);

    // A page lists the folder itself and what is in it, although f above it is closed. The indent
    // still counts from the root, so the rows start at 1 and not at 0.
    tree.makeExpandedPage(gid);
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"f/g@1", "f/g/h@2"}));
    // A file cannot be opened as a page. The rows of the page before must not stay, so the list
    // ends up empty.
    tree.makeExpandedPage(std::to_string(node(tree, "j")->getSystemFileNumber()));
    EXPECT_TRUE(tree.filelist.empty());
    EXPECT_TRUE(log.contains("Warning: The file cannot become expanded."));
    tree.makeExpandedPage("12345678901234");
    EXPECT_TRUE(log.contains("Warning: The file was not found."));
    // For the root, the page holds its entries but no row for the root itself.
    tree.makeExpandedPage(kRootContainerItemIdentifier);
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"f@0", "j@0"}));

    // The rows are the same as for the page, but the folders on the way stay open. The full list
    // built next shows it: f and f/g are both open, so f/g/h and f/i appear. The working set
    // identifier below then brings back only the root's entries.
    tree.makeExpandedPath(gid);
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"f/g@1", "f/g/h@2"}));
    tree.makeExpandedList();
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"f@0", "f/g@1", "f/g/h@2", "f/i@1", "j@0"}));
    tree.makeExpandedPath(kWorkingSetContainerItemIdentifier);
    EXPECT_EQ(rows(tree), (std::vector<std::string>{"f@0", "j@0"}));
    EXPECT_TRUE(log.contains("FileTree: (NSFileProviderWorkingSetContainerItemIdentifier) Root node was expanded."));
}

// findParent looks for the parent folder among the rows in filelist. With no rows it leaves a
// nested node unlinked; with rows but no matching folder, the node goes under the root. A node
// such as "z", with no slash in its path, goes under the root even while the list is empty.
TEST(FileTree, ANestedNodeWithoutItsFolderInTheListGoesUnderTheRoot) {
    FileTree tree;
    tree.root = std::make_shared<Folder>();
    auto stray = std::make_shared<File>();
    stray->setSubpath("p/q");
    tree.findParent(stray);  // empty list: stays unlinked
    EXPECT_TRUE(tree.root->children.empty());
    auto other = std::make_shared<File>();
    other->setSubpath("z");
    tree.findParent(other);
    tree.filelist.push_back(other);
    // The list now holds z but no folder p, so the stray node falls back to the root and becomes
    // its second child.
    tree.findParent(stray);
    EXPECT_EQ(tree.root->children.size(), 2u);
    EXPECT_EQ(stray->parent.lock(), tree.root);
}

// Text forms of a fixed folder, with its attributes pinned so the texts are exact.
class TextForms : public ::testing::Test {
protected:
    // The time zone is set before any date is formatted, as the expected texts are in UTC. The
    // attributes are pinned after the walk, which would otherwise overwrite them. Counting up from
    // 100 gives the root 100, song.aupreset 101 and sub 102, since children come in byte order.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        dir.make("song.aupreset");
        dir.make("sub/");
        FileEnumerator::shared().enumerate(dir.path);
        tree = &FileEnumerator::shared().fileTree;
        std::uint64_t inode = 100;
        pin(*tree->root, inode++);
        for (const auto& c : tree->root->children) pin(*c, inode++);
    }
    // Needs a node that already has attributes. uid is set along with the inode because the walk
    // keeps the two equal.
    static void pin(File& f, std::uint64_t inode) {
        f.attributes->inode = inode;
        f.uid = std::int64_t(inode);
        f.attributes->size = 2048;
        f.attributes->creationDate = 0;
        // One day, 13 hours and 5 seconds after the start of 1970, which reads as Jan 2, 1970 at
        // 1:00:05 PM in UTC.
        f.attributes->modificationDate = 86400 + 3600 * 13 + 5;
    }
    TempFolder dir;
    FileTree* tree = nullptr;
};

TEST_F(TextForms, XmlAndListMatchTheExpectedTexts) {
    const std::string created = "Jan 1, 1970 at 12:00:00 AM", modified = "Jan 2, 1970 at 1:00:05 PM";
    // xml() follows the links from the root, so it lists the children although no rows have been
    // built. Folders carry no size, and a closed folder is still written with its own end tag.
    EXPECT_EQ(tree->xml(), "\n<folder path='" + dir.path + "' expanded='true' created='" + created + "' modified='" +
                               modified + "' depth='0' >" +
                               "\n\t<file name='song.aupreset' size='2 KB' created='" + created + "' modified='" +
                               modified + "' depth='0' />" +
                               "\n\t<folder subpath='sub' expanded='false' created='" + created + "' modified='" +
                               modified + "' depth='0' >" + "\n\t</folder>" + "\n</folder>");

    // list() writes the rows, so before makeExpandedList it has only the frame.
    EXPECT_EQ(tree->list(), "\n<!-- file list -->\n<files basepath='" + tree->basePath + "'>\n</files>");
    tree->makeExpandedList();
    EXPECT_EQ(tree->list(), "\n<!-- file list -->\n<files basepath='" + tree->basePath + "'>" +
                                "\n\t<file id='101' name='song.aupreset' size='2 KB' created='" + created +
                                "' modified='" + modified + "' depth='0' />" +
                                "\n\t<folder id='102' name='sub' subpath='sub' created='" + created + "' modified='" +
                                modified + "' depth='0' />" + "\n</files>");
    // Without a root the XML is empty text. This is the shared enumerator's tree, so it stays
    // without a root until the next walk.
    tree->root.reset();
    EXPECT_EQ(tree->xml(), "");
}

TEST_F(TextForms, DumpsPrintEveryFieldInOrder) {
    fnd::LogCapture log;
    tree->dumpoutRoot();
    auto lines = log.lines();
    // The last line break can leave an empty line at the end, which would upset the exact count.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Root: filename, base, fields, one field line for children, the children line; then per child
    // 3 + 11 lines for the file and 3 + 1 + 1 for the empty folder.
    ASSERT_EQ(lines.size(), 5u + 14u + 5u);
    const auto id = tree->root->getID();
    const auto sid = std::to_string(id);
    EXPECT_EQ(lines[0], "<item id=" + sid + " filename='" + tree->root->getFileName() + "' />");
    EXPECT_EQ(lines[1], "<item id=" + sid + " _remote='false' _expanded='true' _selected='false' _indent='0' />");
    // Only the start of the line is compared, as the fields after it are not pinned; rfind with
    // position 0 matches at the beginning alone.
    EXPECT_EQ(lines[2].rfind("<item id=" + sid + " uid=100 parent='nil' rootpath='" + dir.path +
                                 "' subpath='' exists=true isDirectory=true ",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[4], "<item id=" + sid + " label='children' type='Array<File>' />");
    EXPECT_EQ(lines[5], "<item id=" + std::to_string(id + 1) + " filename='song.aupreset' />");
    EXPECT_EQ(lines[8], "<item id=" + std::to_string(id + 1) + " label='uid' type='NSNumber' value='101' />");
    EXPECT_EQ(lines[18].rfind("<item id=" + std::to_string(id + 1) + " label='attributes'", 0), 0u);

    log.clear();
    tree->makeExpandedList();
    tree->dumpout();
    // dumpout prints the rows, and the root is not one of them, so its five lines are missing from
    // the count.
    EXPECT_EQ(log.lines().size(), 14u + 5u);
}

}  // namespace
}  // namespace zq
