#include "platform/foundation/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/TemporaryFiles.h"

namespace fnd {

namespace {

// The temporary files in progress, readable from a signal handler: fixed slots of fixed size.
constexpr std::size_t kSlots = 16, kPathBytes = 4096;
struct Slot {
    std::atomic<bool> used{false};
    char path[kPathBytes];
};
std::array<Slot, kSlots> slots;

int track(const std::string& path) {
    if (path.size() >= kPathBytes) return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slots[i].used.load() || !slots[i].used.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        return int(i);
    }
    return -1;
}

void untrack(const std::string& path) {
    for (auto& s : slots)
        if (s.used.load() && path == s.path) {
            s.path[0] = '\0';
            s.used.store(false);
            return;
        }
}

void onSignal(int sig) {
    for (auto& s : slots)
        if (s.used.load() && s.path[0] != '\0') ::unlink(s.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace

std::string folderRefusal(const std::string& target, int err) {
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    std::string why;
    switch (err) {
        case EACCES:
        case EPERM:
            why = fmt::format("its folder \"{}\" does not let this user make files in it ({}); the new file is made "
                              "there and then takes the old one's place",
                              folder, reason(err));
            break;
        case ENOENT: why = fmt::format("its folder \"{}\" does not exist", folder); break;
        case ENOTDIR: why = fmt::format("\"{}\" is not a folder", folder); break;
        case EROFS: why = fmt::format("its folder \"{}\" is on a read-only file system", folder); break;
        default: why = fmt::format("a file cannot be made in its folder \"{}\" ({})", folder, reason(err));
    }
    return fmt::format("cannot write \"{}\": {}", target, why);
}

Result<OutputFile> OutputFile::create(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path path(target);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = path.filename().string();
    if (name.empty()) return Error{EISDIR, fmt::format("cannot write \"{}\": {}", target, reason(EISDIR))};
    struct stat st{};
    OutputFile file;
    file.target_ = target;
    file.replaces_ = ::stat(target.c_str(), &st) == 0;
    if (file.replaces_ && S_ISDIR(st.st_mode))
        return Error{EISDIR, fmt::format("cannot write \"{}\": {}", target, reason(EISDIR))};
    removeStaleTemporaryFiles(folder.string(), TemporaryKind::part);
    std::string pattern = temporaryPattern(folder.string(), TemporaryKind::part, name);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return Error{err, folderRefusal(target, err)};
    }
    // The file gets the permissions a newly made file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, file.replaces_ ? (st.st_mode & 07777) : (0666 & ~mask));
    file.fd_ = fd;
    file.temporary_ = pattern;
    track(file.temporary_);
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        fd_ = other.fd_;
        replaces_ = other.replaces_;
        other.fd_ = -1;
        other.temporary_.clear();
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

Result<void> OutputFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) return Error{EBADF, fmt::format("cannot write \"{}\": {}", target_, reason(EBADF))};
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return Error{err, fmt::format("cannot write \"{}\": {}", target_, reason(err))};
        }
        p += n;
        size -= std::size_t(n);
    }
    return {};
}

Result<void> OutputFile::commit() {
    if (fd_ < 0) return Error{EBADF, fmt::format("cannot write \"{}\": {}", target_, reason(EBADF))};
    int err = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) {
        discard();
        return Error{err, fmt::format("cannot write \"{}\": {}", target_, reason(err))};
    }
    forget();
    return {};
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    forget();
}

void OutputFile::forget() {
    if (!temporary_.empty()) untrack(temporary_);
    temporary_.clear();
}

bool sameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    struct stat sa{}, sb{};
    const bool hasA = ::stat(a.c_str(), &sa) == 0, hasB = ::stat(b.c_str(), &sb) == 0;
    if (hasA || hasB) return hasA && hasB && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea), cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

const std::vector<int>& partialFileSignals() {
    static const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGPIPE,
                                             SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM};
    return signals;
}

void removePartialFilesOnSignal() {
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : partialFileSignals()) {
        // A signal ignored when the program started (nohup's hangup, a shell's broken pipe) stays ignored.
        struct sigaction now{};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

void removePartialFiles() {
    for (auto& s : slots)
        if (s.used.load() && s.path[0] != '\0') ::unlink(s.path);
}

}  // namespace fnd
