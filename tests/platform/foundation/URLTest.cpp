/*
 * Checks how file URLs split, join and escape paths. One table runs each path through the helpers
 * that read or strip its last parts, and single checks then cover joining and the text form. Every
 * URL is built by fileURL, whose optional flag marks a directory and shows as a trailing slash in
 * absoluteString.
 */
#include <gtest/gtest.h>

#include "platform/foundation/URL.h"

namespace {

using fnd::URL;

TEST(URL, PathHelpers) {
    struct Case {
        const char* path;
        const char* last;
        const char* ext;
        const char* withoutExt;
    };
    // The extension is what follows the last dot of the last component, so archive.tar.gz loses
    // only gz. When there is none, as with a closing dot, the path comes back unchanged.
    const Case cases[] = {
        {"/a/b/Song.mid", "Song.mid", "mid", "/a/b/Song"},
        {"/a/b/archive.tar.gz", "archive.tar.gz", "gz", "/a/b/archive.tar"},
        {"/a/.hidden", ".hidden", "", "/a/.hidden"},  // a leading dot is no extension
        {"/a/.hidden.plist", ".hidden.plist", "plist", "/a/.hidden"},
        {"/a/noext", "noext", "", "/a/noext"},
        {"/a/trailing.", "trailing.", "", "/a/trailing."},
        {"/a/dir.d/", "dir.d", "d", "/a/dir"},
        {"/", "/", "", "/"},
        {"relative.txt", "relative.txt", "txt", "relative"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const URL u = URL::fileURL(c.path);
        EXPECT_EQ(u.lastPathComponent(), c.last) << c.path;
        EXPECT_EQ(u.pathExtension(), c.ext) << c.path;
        EXPECT_EQ(u.deletingPathExtension().path(), c.withoutExt) << c.path;
    }
}

TEST(URL, AppendingAndDeleting) {
    const URL base = URL::fileURL("/data/Presets", true);
    EXPECT_EQ(base.appendingPathComponent("User/My Preset.aupreset").path(), "/data/Presets/User/My Preset.aupreset");
    EXPECT_EQ(base.appendingPathComponent("/x").path(), "/data/Presets/x");
    EXPECT_EQ(URL::fileURL("/").appendingPathComponent("etc").path(), "/etc");
    EXPECT_EQ(base.appendingPathComponent("Sub", true).absoluteString(), "file:///data/Presets/Sub/");
    EXPECT_EQ(base.deletingLastPathComponent().path(), "/data");
    EXPECT_EQ(URL::fileURL("/data").deletingLastPathComponent().path(), "/");
    EXPECT_EQ(URL::fileURL("/a/b").appendingPathExtension("plist").path(), "/a/b.plist");
}

TEST(URL, AbsoluteStringEscapes) {
    // The two UTF-8 bytes of ü are escaped one by one, as %C3%BC, and a literal percent sign
    // becomes %25.
    EXPECT_EQ(URL::fileURL("/a b/Für Elise #1%.mid").absoluteString(),
              "file:///a%20b/F%C3%BCr%20Elise%20%231%25.mid");
    EXPECT_EQ(URL::fileURL("/x/(1)+a,b;c=d@e").absoluteString(), "file:///x/(1)+a,b;c=d@e");
    EXPECT_EQ(URL::fileURL("/Documents", true).absoluteString(), "file:///Documents/");
    EXPECT_EQ(URL::fileURL("/q?x").absoluteString(), "file:///q%3Fx");
}

}  // namespace
