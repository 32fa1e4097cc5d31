/*
 * Opens a path without waiting, checks through the open descriptor that it is a regular file, and
 * hands back the descriptor with its size. The stream and whole-file readers both start from that
 * open, so they refuse the same kinds of path with the same wording. Whichever object holds the
 * descriptor last closes it, on error returns too.
 */
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/Format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fnd {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
    if (S_ISSOCK(mode)) return "not a regular file (a socket)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file (a device)";
    return "not a regular file";
}

}  // namespace

// Without the self-assignment test, the object would close its own descriptor and then take back
// the closed number.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> openRegularFile(const std::string& path, std::string* reason) {
    const auto readError = [&](const std::string&, int code, const std::string& why) {
        if (reason) *reason = why;
        return Error{code, fmt::format("cannot read '{}': {}", printable(path), why)};
    };
    if (path.empty()) return readError(path, ENOENT, std::strerror(ENOENT));
    int raw = -1;
    do {
        // O_NONBLOCK lets the open of a FIFO with no writer return at once, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. EINTR means a signal cut the open short, so
        // it is tried again.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int err = errno;
        return readError(path, err, std::strerror(err));
    }
    RegularFile file{FileDescriptor(raw), 0};
    struct stat st {};
    // Asking the descriptor, not the path, ties the check to the file that was opened, even if the
    // path is replaced meanwhile.
    if (::fstat(raw, &st) != 0) {
        const int err = errno;
        return readError(path, err, std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) return readError(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, kindOf(st.st_mode));
    // Reads block as usual from here on (a regular file never waits, but callers expect plain reads).
    const int flags = ::fcntl(raw, F_GETFL);
    if (flags >= 0) ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
    file.size = std::uint64_t(st.st_size);
    return file;
}

Result<FilePointer> openRegularFileStream(const std::string& path) {
    auto opened = openRegularFile(path);
    if (!opened) return opened.error();
    std::FILE* f = ::fdopen(opened->fd.get(), "rb");
    if (!f) {
        const int err = errno;
        return Error{err, fmt::format("cannot read '{}': {}", printable(path), std::strerror(err))};
    }
    // The stream closes the descriptor from here on, so it is given up to avoid a second close;
    // when fdopen fails, `opened` still closes it.
    opened->fd.release();
    return FilePointer(f, &std::fclose);
}

Result<std::vector<std::uint8_t>> readRegularFile(const std::string& path, std::uint64_t maxBytes,
                                                  std::string* reason) {
    const auto readError = [&](const std::string&, int code, const std::string& why) {
        if (reason) *reason = why;
        return Error{code, fmt::format("cannot read '{}': {}", printable(path), why)};
    };
    auto opened = openRegularFile(path, reason);
    if (!opened) return opened.error();
    if (opened->size > maxBytes)
        return readError(path, EFBIG,
                         fmt::format("{} bytes, more than the {} bytes allowed", opened->size, maxBytes));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(opened->size));
    std::uint8_t buffer[65536];
    for (;;) {
        // With a limit of 10 and 8 bytes at opening, a file grown to 12 passes the size test above
        // but fails the one below.
        const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return readError(path, err, std::strerror(err));
        }
        if (n == 0) break;
        // The file may grow while it is read: the bound holds for what is read too.
        if (bytes.size() + std::size_t(n) > maxBytes)
            return readError(path, EFBIG, fmt::format("more than the {} bytes allowed", maxBytes));
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace fnd
