// What the foundation says when a file or folder cannot be had: the file, and the real cause in plain
// words. Each case runs in a child process as a user the fault applies to ("nobody", or a user without
// an entry in the user database, when the test runs as root; the test's own user otherwise).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "TempDir.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OutputFile.h"
#include "platform/foundation/PropertyList.h"

namespace {

namespace fs = std::filesystem;

// Runs `body` in a child as `uid` (when root; as this user otherwise) and returns what it said.
std::string asUser(uid_t uid, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        if (geteuid() == 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) out = "cannot change user";
        else out = body();
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FoundationMessages, TheFileAndTheRealCauseAreSaid) {
    const bool root = geteuid() == 0;
    testutil::TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    // A file the user may write, in a folder the user may not write in.
    const std::string locked = dir / "locked";
    fs::create_directory(locked);
    const std::string wav = locked + "/x.wav", preset = locked + "/x.aupreset";
    for (const auto& f : {wav, preset}) {
        std::ofstream(f) << "earlier";
        if (root && chown(f.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the files to nobody";
    }
    ::chmod(locked.c_str(), root ? 0755 : 0555);
    const std::string folderRefused = "\": its folder \"" + locked +
                                      "\" does not let this user make files in it (Permission denied); the new file "
                                      "is made there and then takes the old one's place";
    const uid_t nobody = 65534, unlisted = 54321;
    struct Case {
        const char* what;
        uid_t uid;
        bool needsRoot;
        std::function<std::string()> body;
        std::string line;
    } cases[] = {
        {"an output file", nobody, false,
         [&] {
             auto file = fnd::OutputFile::create(wav);
             return file ? std::string("made") : file.error().description;
         },
         "cannot write \"" + wav + folderRefused},
        {"a preset saved whole", nobody, false,
         [&] {
             auto written = fnd::PropertyList::writeFile(fnd::PlistValue(fnd::PlistDictionary{}), preset);
             return written ? std::string("written") : written.error().description;
         },
         "cannot write \"" + preset + folderRefused},
        {"an output file whose folder is missing", nobody, false,
         [&] {
             auto file = fnd::OutputFile::create(dir / "none/x.wav");
             return file ? std::string("made") : file.error().description;
         },
         "cannot write \"" + (dir / "none/x.wav") + "\": its folder \"" + (dir / "none") + "\" does not exist"},
        {"documents without HOME or a user entry", unlisted, true,
         [&] {
             ::unsetenv("HOME");
             ::unsetenv("XDG_DATA_HOME");
             ::unsetenv("ZQ_DOCUMENTS_ROOT");
             return fnd::Bundle::main().documentsURL().path() + "|" + fnd::Bundle::documentsProblem();
         },
         "|there is no home folder to keep documents in: HOME is not set and user 54321 has no entry in the user "
         "database (set HOME or XDG_DATA_HOME)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;  // no user without an entry can be had
        EXPECT_EQ(asUser(c.uid, c.body), c.line);
    }
    // Nothing was lost or left behind in the folder.
    ::chmod(locked.c_str(), 0755);
    EXPECT_EQ(contentOf(wav), "earlier");
    EXPECT_EQ(contentOf(preset), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 2);
}

}  // namespace
