/*
 * Decides whether a file may be opened as MIDI and copies files into the documents folder without
 * replacing what is there. checkOpenedFile only looks: it tests name, file type, access and first
 * bytes, and reports what should happen. importDocument writes to a hidden temporary file in the
 * same folder and renames it once it is complete, so a partial copy never appears under the final
 * name. Failures come back as a status and a readable reason.
 */
#include "host/app/DocumentImport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/TemporaryFiles.h"

namespace zq {

namespace {

DocumentImport result(DocumentImport::Status status, std::string reason) { return {status, std::move(reason)}; }

// write may take only part of the data, so the loop goes on from where it stopped and repeats an
// interrupted call. A result of 0 is turned into ENOSPC, which ends the loop and gives the caller
// an errno to report.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Renames `from` to `to` unless `to` exists (then EEXIST). Falls back to a hard link where the file
// system cannot rename without replacing.
int renameNoReplace(const std::string& from, const std::string& to) {
    // The kernel checks for the target and renames in one step, so no file can slip in between.
    // The result is an error code, 0 for success.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean that the flag or the call is unsupported; all others, EEXIST among
    // them, are real answers and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link also fails with EEXIST if the target is there. On success the file has both names until
    // the temporary one is removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

DocumentImport importDocument(const std::string& source, const std::string& folder, const std::string& name) {
    using Status = DocumentImport::Status;
    // Non-blocking, so that a FIFO given as a file does not hold the program; checked on the descriptor.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return result(Status::failed, fmt::format("it cannot be read: {}", std::strerror(errno)));
    // Closes the source on every return from here on. The copy's descriptor is closed by hand,
    // because the result of that close matters.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeIn{in};
    // Serves twice: for the file type here, and for the copy's permissions later, where a source
    // of 0444 gives 0644.
    struct stat st {};
    if (::fstat(in, &st) != 0)
        return result(Status::failed, fmt::format("it cannot be read: {}", std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return result(Status::refused, "it is a folder, not a file");
    if (!S_ISREG(st.st_mode))
        return result(Status::refused, "it is not a regular file (a device, a pipe or a socket)");
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);

    const std::string destination = folder + "/" + name;
    fnd::removeStaleTemporaryFiles(folder, fnd::TemporaryKind::import);
    // Hidden; short, whatever the name's length; with this process's id, so a later start can tell
    // a copy left by a killed one.
    std::string temporary = fnd::temporaryPattern(folder, fnd::TemporaryKind::import);
    // Creates the file under a unique name and writes that name into the string, which the later
    // unlink and rename calls rely on.
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0)
        return result(Status::failed,
                      fmt::format("nothing can be written into the documents folder {}: {}", folder, std::strerror(errno)));
    auto fail = [&](int code, const char* what) {
        ::close(out);
        ::unlink(temporary.c_str());
        return result(Status::failed, fmt::format("{}: {}", what, std::strerror(code)));
    };
    // The copy gets the source's permissions for its user, group and others, always readable and writable by its owner.
    if (::fchmod(out, (st.st_mode & 0666) | 0600) != 0) {
        // Read before fail runs, because the close and unlink in there may change errno.
        const int code = errno;
        return fail(code, "its copy's permissions cannot be set");
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            return fail(code, "it cannot be read");
        }
        if (n == 0) break;
        if (!writeAll(out, buffer.data(), std::size_t(n))) {
            const int code = errno;
            return fail(code, "its copy cannot be written whole");
        }
    }
    // Puts the data on disk before the rename, so that a crash can't leave the final name on a
    // file whose content was never stored.
    if (::fsync(out) != 0) {
        const int code = errno;
        return fail(code, "its copy cannot be written whole");
    }
    // Closing can report a late write error. fail isn't used here, as it would close the
    // descriptor a second time.
    if (::close(out) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return result(Status::failed,
                      fmt::format("its copy cannot be written whole: {}", std::strerror(code)));
    }
    // The only test for an existing file is the rename itself; an earlier one could be out of date
    // by now.
    if (const int code = renameNoReplace(temporary, destination); code != 0) {
        ::unlink(temporary.c_str());
        if (code == EEXIST) return result(Status::exists, "a file of that name is in the documents folder already");
        return result(Status::failed,
                      fmt::format("its copy cannot be put in place: {}", std::strerror(code)));
    }
    return {Status::copied, {}};
}

OpenedFileCheck checkOpenedFile(const std::string& path, const std::string& folder) {
    using Kind = OpenedFileCheck::Kind;
    const auto refuse = [](Kind kind, std::string said) { return OpenedFileCheck{false, std::move(said), kind}; };
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Takes what follows the last dot, in lower case: "Song.v2.MID" gives "mid". A name without a
    // dot gives an empty extension and is refused.
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension != "mid" && extension != "midi" && extension != "kar")
        return refuse(Kind::notMidiName, "not a MIDI file (only .mid, .midi and .kar files are opened)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return refuse(Kind::unreadable, errno == ENOENT ? "no such file" : std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(Kind::notRegular, S_ISDIR(st.st_mode) ? "it is a folder, not a file"
                                                         : "it is not a regular file (a device, a pipe or a socket)");
    if (::access(path.c_str(), R_OK) != 0)
        return refuse(Kind::unreadable, fmt::format("it cannot be read ({})", std::strerror(errno)));
    // The content decides: a standard MIDI file begins with "MThd", a RIFF MIDI file with "RIFF", a size and "RMID".
    char head[12] = {};
    // Stays at -1 if the file can't be opened, so a failed open and a failed read end in the same
    // refusal.
    ssize_t got = -1;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); fd >= 0) {
        got = ::read(fd, head, sizeof head);
        ::close(fd);
    }
    if (got < 0) return refuse(Kind::unreadable, fmt::format("it cannot be read ({})", std::strerror(errno)));
    if (got == 0) return refuse(Kind::notMidiContent, "not a MIDI file: it is empty");
    // The length is tested before the bytes, so a file of 3 bytes can't match on the zeros that
    // fill the buffer. The size field in bytes 4 to 7 of a RIFF file isn't examined.
    const bool smf = got >= 4 && std::memcmp(head, "MThd", 4) == 0;
    const bool rmid = got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "RMID", 4) == 0;
    if (!smf && !rmid)
        return refuse(Kind::notMidiContent, "not a MIDI file: its content is neither a standard MIDI file (which begins "
                                            "with \"MThd\") nor an RMID file");
    // A file of that name already there is kept: nothing is ever copied over it.
    struct stat there {};
    // lstat doesn't follow links, so even a link that leads nowhere counts as a taken name. An
    // empty folder skips this test.
    if (!folder.empty() && ::lstat((folder + "/" + name).c_str(), &there) == 0)
        return {true, "not copied: a file of that name is already in the documents folder, and that one is kept", Kind::kept};
    // Reports a decision only: this function copies nothing, and importDocument can still answer
    // that the name exists by then.
    return {true, "opened: copied into the documents folder, where the toolbar's Files lists it", Kind::copy};
}

}  // namespace zq
