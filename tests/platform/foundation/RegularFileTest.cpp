/*
 * Hands one set of paths to three readers (the whole-file read, the stream and the FileManager)
 * and expects them to agree on success, error code and message. The property list reader need only
 * carry the same reason in its own text. The files are made in a TempDir, which goes away with the
 * test. A second test sets a size bound on either side of a file's length.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TempDir.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/URL.h"

namespace {

// Each kind of path a reader may be handed, and what reading it gives. A FIFO without a writer would block
// a plain open forever: here it is refused at once.
TEST(RegularFile, ReadsOnlyRegularFilesAndNeverBlocks) {
    testutil::TempDir dir;
    dir.write("plain.txt", "hello");
    dir.write("empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "plain.txt").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "link-to-fifo").c_str()), 0);
    std::filesystem::create_directory(dir.path / "folder");
    struct Case {
        const char* name;
        std::string path;
        bool ok;
        // Rows with ok set leave the reason empty and the code 0, since the loop moves on before
        // looking at either.
        const char* reason;  // in the error's text
        int code;
    };
    // Both links are followed to what they point at, so the link to a FIFO gives the FIFO's
    // reason. The empty path gives ENOENT, the same as a missing file.
    const Case cases[] = {
        {"regular file", dir / "plain.txt", true, "", 0},
        {"empty file", dir / "empty", true, "", 0},
        {"link to a file", dir / "link", true, "", 0},
        {"FIFO", dir / "fifo", false, "not a regular file (a FIFO)", EINVAL},
        {"link to a FIFO", dir / "link-to-fifo", false, "not a regular file (a FIFO)", EINVAL},
        {"folder", dir / "folder", false, std::strerror(EISDIR), EISDIR},
        {"character device", "/dev/null", false, "not a regular file (a device)", EINVAL},
        {"missing", dir / "missing", false, "No such file or directory", ENOENT},
        {"no path", "", false, "No such file or directory", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = fnd::readRegularFile(c.path);
        auto stream = fnd::openRegularFileStream(c.path);
        auto contents = fnd::FileManager::defaultManager().contents(fnd::URL::fileURL(c.path));
        // ASSERT ends the test on a mismatch, so error() below is not asked of a result that
        // succeeded.
        ASSERT_EQ(bytes.ok(), c.ok);
        ASSERT_EQ(stream.ok(), c.ok);
        ASSERT_EQ(contents.ok(), c.ok);
        if (c.ok) continue;
        for (const fnd::Error& e : {bytes.error(), stream.error(), contents.error()}) {
            EXPECT_EQ(e.code, c.code);
            // The message quotes the path as it was passed in, so a link is named by its own path
            // and not by its target's.
            EXPECT_EQ(e.description, "cannot read '" + c.path + "': " + c.reason);
        }
        auto plist = fnd::PropertyList::readFile(c.path);
        ASSERT_FALSE(plist.ok());
        EXPECT_NE(plist.error().description.find(c.reason), std::string::npos) << plist.error().description;
    }
    // Dereferenced unchecked because the first row has already asserted that this file can be
    // read.
    auto text = fnd::readRegularFile(dir / "plain.txt");
    EXPECT_EQ(std::string(text->begin(), text->end()), "hello");
    auto opened = fnd::openRegularFile(dir / "plain.txt");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->size, 5u);
    char c = 0;
    EXPECT_EQ(::read(opened->fd.get(), &c, 1), 1);  // blocking reads again after the open
}

// The bound is inclusive: a file of 100 bytes is refused at 99 and read whole at 100. The message
// gives both numbers, so a user can see by how much the file is over.
TEST(RegularFile, RefusesAFileLargerThanTheBoundBeforeReadingIt) {
    testutil::TempDir dir;
    dir.write("big", std::string(100, 'x'));
    auto refused = fnd::readRegularFile(dir / "big", 99);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EFBIG);
    EXPECT_EQ(refused.error().description,
              "cannot read '" + (dir / "big") + "': 100 bytes, more than the 99 bytes allowed");
    EXPECT_EQ(fnd::readRegularFile(dir / "big", 100)->size(), 100u);
}

}  // namespace
