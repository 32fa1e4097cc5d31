#pragma once
// Opening files for reading without ever blocking: a FIFO, a device or a folder given where a file is
// expected is refused at once with a reason, never waited on. Every reader of outside files goes through
// these.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace fnd {

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// A regular file opened for reading, with its size at the time it was opened.
struct RegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// Opens `path` read-only (close-on-exec). The open itself does not wait (O_NONBLOCK, cleared after),
// and the opened descriptor must be a regular file: a FIFO, socket, device or folder is refused with
// "not a regular file (a FIFO)" (or "Is a directory"). Errors read "cannot read '<path>': <reason>";
// `reason`, when given, receives the reason alone (for callers that word their own line).
Result<RegularFile> openRegularFile(const std::string& path, std::string* reason = nullptr);

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// The same as a stdio stream opened "rb".
Result<FilePointer> openRegularFileStream(const std::string& path);

// The whole file, refused before reading when it holds more than `maxBytes` (code EFBIG).
Result<std::vector<std::uint8_t>> readRegularFile(const std::string& path,
                                                  std::uint64_t maxBytes = std::uint64_t(1) << 30,
                                                  std::string* reason = nullptr);

}  // namespace fnd
