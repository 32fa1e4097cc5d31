#include "platform/foundation/PrivateFolder.h"
#include "platform/foundation/Format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace fnd {

namespace {

// The kernel's own file systems, which hold only what the kernel shows there: no file of a program's can be
// made in them, and a mode changed there changes the system (/proc made private to root among others).
const char* kernelFileSystem(const std::string& path) {
    namespace fs = std::filesystem;
    // The nearest of the path and the folders above it that is there.
    std::error_code ec;
    fs::path at = fs::absolute(path, ec).lexically_normal();
    struct statfs st {};
    while (::statfs(at.c_str(), &st) != 0) {
        if (at == at.parent_path()) return nullptr;
        at = at.parent_path();
    }
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x9fa0: return "proc";
        case 0x62656572: return "sysfs";
        case 0x27e0eb: return "cgroup";
        case 0x63677270: return "cgroup2";
        case 0x64626720: return "debugfs";
        case 0x74726163: return "tracefs";
        case 0x73636673: return "securityfs";
        case 0x62656570: return "configfs";
        case 0xcafe4a11: return "bpf";
        case 0x6165676c: return "pstore";
        case 0xde5e81e4: return "efivarfs";
        case 0x1cd1: return "devpts";
        default: return nullptr;
    }
}

std::string kernelFileSystemProblem(const std::string& path) {
    const char* name = kernelFileSystem(path);
    return name ? fmt::format("the folder {} is on the kernel's {} file system, where no files can be kept",
                              printable(path), name)
                : std::string();
}

// Makes `path` when missing and checks it; `narrow`: a folder of ours that others can only read or
// enter is narrowed to 0700 (else it is left as it is). `onTheWay`: a folder above the one asked for,
// which root may keep too (only root could have made it, and others cannot write in it).
std::string checkFolder(const std::string& path, bool narrow, bool onTheWay = false) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("the folder {} cannot be made ({})", printable(path), std::strerror(errno));
    // What is checked is what was opened: the name cannot be swapped for a link in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fmt::format("{} is a symbolic link, not a folder of this user's", printable(path));
        if (err == ENOTDIR) return fmt::format("{} is not a folder", printable(path));
        // Another user's folder closed to this one: whose it is is the cause, not the refused reading.
        if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return fmt::format("the folder {} belongs to user {}, not to this user ({}), and is closed to this user",
                               printable(path), st.st_uid, ::geteuid());
        return fmt::format("the folder {} cannot be read ({})", printable(path), std::strerror(err));
    }
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = fmt::format("the folder {} cannot be read ({})", printable(path), std::strerror(errno));
    } else if (st.st_uid != ::geteuid() && !(onTheWay && st.st_uid == 0)) {
        problem = fmt::format("the folder {} belongs to user {}, not to this user ({})", printable(path), st.st_uid,
                              ::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        // Others could have put anything in it, a link in place of a file among others.
        problem = fmt::format("the folder {} can be written by other users (mode {:04o}; it must be 0700)",
                              printable(path), st.st_mode & 07777);
    } else if (narrow && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        problem = fmt::format("the folder {} can be read by other users (mode {:04o}) and cannot be made private ({})",
                              printable(path), st.st_mode & 07777, std::strerror(errno));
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

std::string makePrivateFolder(const std::string& path, bool narrow) {
    if (std::string problem = kernelFileSystemProblem(path); !problem.empty()) return problem;
    return checkFolder(path, narrow);
}

std::string makePrivatePath(const std::string& path, bool narrow) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec).lexically_normal();
    if (ec) return fmt::format("the folder {} cannot be made ({})", printable(path), ec.message());
    if (std::string problem = kernelFileSystemProblem(path); !problem.empty()) return problem;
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
            if (std::string problem = checkFolder(at.string(), last && narrow, !last); !problem.empty()) return problem;
        } else if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            return fmt::format("the folder {} cannot be made ({})", printable(at.string()), std::strerror(errno));
        }
        struct stat st {};
        sharedPlace = ::stat(at.c_str(), &st) == 0 && (st.st_mode & 022) != 0;
    }
    return {};
}

}  // namespace fnd
