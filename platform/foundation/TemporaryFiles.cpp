/*
 * Builds mkstemp patterns that carry the writer's process id, and sweeps a folder for files whose
 * names fit them. Both halves share the prefix and marker constants, so a change to the form of
 * the names has to be made in the pattern builder and the parser together. The sweep checks the
 * name, then the file type, then the writer's state or the file's age before it deletes.
 */
#include "platform/foundation/TemporaryFiles.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace fnd {

namespace {

constexpr const char* kImportPrefix = ".import-";
constexpr const char* kPartMarker = ".part-";

bool isRandomPart(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The part after the prefix or marker: "<pid>-XXXXXX" (pid > 0 given) or "XXXXXX" (pid 0).
bool parseTail(const std::string& tail, long& pid) {
    pid = 0;
    if (isRandomPart(tail)) return true;
    const auto dash = tail.find('-');
    // A dash at 0 would leave no digits, and one beyond 10 more digits than a 32-bit id needs. In
    // "4711-Ab3xYz" it is at 4, with the six random characters after it.
    if (dash == std::string::npos || dash == 0 || dash > 10 || !isRandomPart(tail.substr(dash + 1))) return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (!std::isdigit(static_cast<unsigned char>(tail[i]))) return false;
    pid = std::strtol(tail.substr(0, dash).c_str(), nullptr, 10);
    return pid > 0;
}

// Whether `name` is a temporary file of that kind; `pid` is its writer's id, 0 when the name has none.
bool matches(const std::string& name, TemporaryKind kind, long& pid) {
    if (kind == TemporaryKind::import) {
        const std::string prefix = kImportPrefix;
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
               parseTail(name.substr(prefix.size()), pid);
    }
    if (name.size() < 2 || name[0] != '.') return false;
    // The last marker counts, since the final name may hold ".part-" itself. In
    // ".piece.wav.part-4711-Ab3xYz" it is at 10, and the tail starts 6 further on, which is the
    // marker's length.
    const auto marker = name.rfind(kPartMarker);
    return marker != std::string::npos && marker > 1 && parseTail(name.substr(marker + 6), pid);
}

// Signal 0 sends nothing and only tests the id. A failure with EPERM means the process exists
// under another user, so only ESRCH counts as gone.
bool processGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::string temporaryPattern(const std::string& folder, TemporaryKind kind, const std::string& name) {
    const std::string base = folder.empty() ? std::string(".") : folder;
    if (kind == TemporaryKind::import) return fmt::format("{}/{}{}-XXXXXX", base, kImportPrefix, ::getpid());
    // Any name the folder takes can be written: a long one is shortened in its temporary name only (at a
    // character's start), which still reads as this process's.
    const std::string tail = fmt::format("{}{}-XXXXXX", kPartMarker, ::getpid());
    const long longest = ::pathconf(base.c_str(), _PC_NAME_MAX);
    // With a limit of 255 bytes and process 4711, the tail takes 17 and the leading dot 1, leaving
    // 237 for the name.
    const long room = std::max(1L, (longest > 0 ? longest : long(NAME_MAX)) - 1 - long(tail.size()));
    std::size_t keep = std::min(name.size(), std::size_t(room));
    while (keep > 1 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}/.{}{}", base, name.substr(0, keep), tail);
}

std::size_t removeStaleTemporaryFiles(const std::string& folder, TemporaryKind kind, double staleSeconds) {
    const std::string base = folder.empty() ? std::string(".") : folder;
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return 0;
    const long self = static_cast<long>(::getpid());
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        long pid = 0;
        if (!matches(name, kind, pid) || pid == self) continue;
        const std::string path = base + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is left alone even when its name
        // matches.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const double idle = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) * 1e-9;
        // The age test also catches a file whose writer's id has since passed to another process.
        const bool stale = (pid > 0 && processGone(pid)) || idle > staleSeconds;
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    if (removed > 0)
        Log::writeLine(fmt::format("removed {} temporary file{} in {} that a stopped program left behind", removed,
                                   removed == 1 ? "" : "s", printable(base)));
    return removed;
}

}  // namespace fnd
