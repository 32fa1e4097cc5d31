#include "platform/foundation/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace fnd {

namespace {

// Makes `path` when missing and checks it; `narrow`: a folder of ours that others can only read or
// enter is narrowed to 0700 (else it is left as it is). `onTheWay`: a folder above the one asked for,
// which root may keep too (only root could have made it, and others cannot write in it).
std::string checkFolder(const std::string& path, bool narrow, bool onTheWay = false) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("the folder {} cannot be made ({})", path, std::strerror(errno));
    // What is checked is what was opened: the name cannot be swapped for a link in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fmt::format("{} is a symbolic link, not a folder of this user's", path);
        if (err == ENOTDIR) return fmt::format("{} is not a folder", path);
        // Another user's folder closed to this one: whose it is is the cause, not the refused reading.
        if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return fmt::format("the folder {} belongs to user {}, not to this user ({}), and is closed to this user",
                               path, st.st_uid, ::geteuid());
        return fmt::format("the folder {} cannot be read ({})", path, std::strerror(err));
    }
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = fmt::format("the folder {} cannot be read ({})", path, std::strerror(errno));
    } else if (st.st_uid != ::geteuid() && !(onTheWay && st.st_uid == 0)) {
        problem = fmt::format("the folder {} belongs to user {}, not to this user ({})", path, st.st_uid, ::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        // Others could have put anything in it, a link in place of a file among others.
        problem = fmt::format("the folder {} can be written by other users (mode {:04o}; it must be 0700)", path,
                              st.st_mode & 07777);
    } else if (narrow && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        problem = fmt::format("the folder {} can be read by other users (mode {:04o}) and cannot be made private ({})",
                              path, st.st_mode & 07777, std::strerror(errno));
    }
    ::close(fd);
    return problem;
}

// A folder all may make files in, but none may move or remove another's (the sticky bit), that root
// or this user keeps: /tmp, /var/tmp, /dev/shm.
bool isSharedPlace(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           (st.st_mode & 002) != 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

}  // namespace

std::string makePrivateFolder(const std::string& path) { return checkFolder(path, true); }

std::string makePrivatePath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec).lexically_normal();
    if (ec) return fmt::format("the folder {} cannot be made ({})", path, ec.message());
    std::vector<std::string> names;
    for (const auto& part : whole.relative_path())
        if (!part.empty()) names.push_back(part.string());
    fs::path at = whole.root_path();
    bool sharedPlace = false;  // others can write in the folder `at`
    for (std::size_t i = 0; i < names.size(); ++i) {
        at /= names[i];
        if (i + 1 < names.size() && sharedPlace && isSharedPlace(at)) {
            // A shared place of its own inside the shared place (as /tmp/.X11-unix is): gone through.
        } else if (i + 1 == names.size() || sharedPlace) {
            // A folder of the user's above (others may look in) is the user's choice: left as it is.
            const bool last = i + 1 == names.size();
            if (std::string problem = checkFolder(at.string(), last, !last); !problem.empty()) return problem;
        } else if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            return fmt::format("the folder {} cannot be made ({})", at.string(), std::strerror(errno));
        }
        struct stat st {};
        sharedPlace = ::stat(at.c_str(), &st) == 0 && (st.st_mode & 022) != 0;
    }
    return {};
}

}  // namespace fnd
