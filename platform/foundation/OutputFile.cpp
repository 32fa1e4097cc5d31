/*
 * Writes an output file so that its final name appears only once the content is complete. create
 * follows links, makes a temporary file in the destination's folder and records it in a slot;
 * write fills it; commit flushes it and renames it into place. Dropping the object before commit
 * deletes the temporary file. Character devices skip all this and are written directly. The slots
 * are shared by the whole process, so that a signal or a lack of memory can remove unfinished
 * files without allocating.
 */
#include "platform/foundation/OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/TemporaryFiles.h"

namespace fnd {

namespace {

// The temporary files in progress, readable from a signal handler: fixed slots of fixed size.
constexpr std::size_t kSlots = 16, kPathBytes = 4096;
// A slot belongs to whoever turns used to true. Readers also test for a non-empty path, because
// the path is filled in after the claim.
struct Slot {
    std::atomic<bool> used{false};
    char path[kPathBytes];
};
std::array<Slot, kSlots> slots;

// Returns the slot number, or -1 when the path does not fit or all sixteen slots are taken. Such a
// file is still written and committed as usual; only the clean-up on a signal or on lack of memory
// does not know it.
int track(const std::string& path) {
    if (path.size() >= kPathBytes) return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        // The exchange decides between threads that see the same free slot: one gets it, the
        // others move on.
        if (slots[i].used.load() || !slots[i].used.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        return int(i);
    }
    return -1;
}

void untrack(const std::string& path) {
    for (auto& s : slots)
        if (s.used.load() && path == s.path) {
            // The path is emptied before the slot is given up, so the next owner's slot does not
            // show this old path between its claim and its copy.
            s.path[0] = '\0';
            s.used.store(false);
            return;
        }
}

// Uses only calls allowed in a signal handler. Raising the signal again under its default action
// makes the process end by that signal, which is what its parent then sees.
void onSignal(int sig) {
    for (auto& s : slots)
        if (s.used.load() && s.path[0] != '\0') ::unlink(s.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace

std::string folderRefusal(const std::string& target, int err, const std::string& where) {
    // An empty where stands for the target's own folder; callers pass another one when links lead
    // elsewhere.
    const std::filesystem::path parent = where.empty() ? std::filesystem::path(target).parent_path() : std::filesystem::path(where);
    const std::string folder = printable(parent.empty() ? std::string(".") : parent.string());  // as shown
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
    return fmt::format("cannot write \"{}\": {}", printable(target), why);
}

// Puts the number between stem and extension and keeps the folder: "a/take.wav" with 2 gives
// "a/take-2.wav".
std::string numberedName(const std::string& path, int n) {
    const std::filesystem::path p(path);
    std::string stem = p.stem().string();
    const std::string ext = p.extension().string(), tail = fmt::format("-{}{}", n, ext);
    // A name at the file systems' limit keeps its number: the stem gives way (at a character's start).
    if (stem.size() + tail.size() > NAME_MAX) {
        // With a limit of 255 and the tail "-2.wav" (6 bytes), 249 bytes of the stem remain. The
        // loop then steps back over continuation bytes so that no UTF-8 character is cut in half.
        std::size_t keep = NAME_MAX > tail.size() ? NAME_MAX - tail.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem.resize(keep);
    }
    return (p.parent_path() / (stem + tail)).string();
}

namespace {

// What a write to `target` meets once its links are followed.
struct Destination {
    std::string place;     // the target, or what its links lead to
    bool exists = false;
    struct stat st{};
};

// A link that leads to nothing is no error: place is then where it points and exists is false, so
// the new file is made there. With followLinks off, the link itself is the result.
Result<Destination> follow(const std::string& target, bool followLinks) {
    Destination d;
    d.place = target;
    for (int hops = 0;; ++hops) {
        if (::lstat(d.place.c_str(), &d.st) != 0) return d;  // nothing there (or the folder says why later)
        d.exists = true;
        if (!followLinks || !S_ISLNK(d.st.st_mode)) return d;
        // Forty links are followed; a forty-first counts as a loop.
        if (hops == 40) return Error{ELOOP, fmt::format("cannot write \"{}\": {}", printable(target), reason(ELOOP))};
        // Some links, such as those under /proc, report a size of 0, so 256 bytes are offered
        // instead.
        std::string to(std::size_t(d.st.st_size > 0 ? d.st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(d.place.c_str(), to.data(), to.size());
        if (n < 0) {
            const int err = errno;
            return Error{err, fmt::format("cannot write \"{}\": {}", printable(target), reason(err))};
        }
        to.resize(std::size_t(n));
        const std::filesystem::path next(to);
        // A relative link counts from the folder that holds it: "/a/b" pointing to "c.wav" leads
        // to "/a/c.wav".
        d.place = next.is_absolute() ? to : (std::filesystem::path(d.place).parent_path() / next).string();
        // The next round has yet to find out whether the new place exists.
        d.exists = false;
    }
}

// Why a target of this kind is not written (empty: it is written).
std::string kindRefusal(const std::string& target, const Destination& d) {
    if (!d.exists) return {};
    const mode_t m = d.st.st_mode;
    std::string why;
    if (S_ISDIR(m)) why = reason(EISDIR);
    else if (S_ISFIFO(m))
        why = "it is a FIFO (a named pipe), and the file is finished only at its end (its header is written last), "
              "so it cannot be streamed into one; nothing was written, and the FIFO is left as it was";
    else if (S_ISSOCK(m)) why = "it is a socket, not a file; nothing was written, and the socket is left as it was";
    else if (S_ISBLK(m))
        why = "it is a block device (a disk), and a render is written only into a file or a character device such as "
              "/dev/null; nothing was written";
    if (why.empty()) return {};
    // When links were followed, the message names both the target and the place that was refused.
    return d.place == target
               ? fmt::format("cannot write \"{}\": {}", printable(target), why)
               : fmt::format("cannot write \"{}\" (a link to \"{}\"): {}", printable(target), printable(d.place), why);
}

// A bare file name has an empty parent, which stands for the current folder.
std::string folderOf(const std::string& place) {
    const std::string folder = std::filesystem::path(place).parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

}  // namespace

// Tells ahead of time whether create is likely to succeed, without making anything. It describes
// only this moment, so create does its own tests and can still fail.
Result<void> OutputFile::check(const std::string& target, OutputName name) {
    // A name ending in a slash has no file name part and is refused as a folder.
    if (std::filesystem::path(target).filename().empty())
        return Error{EISDIR, fmt::format("cannot write \"{}\": {}", printable(target), reason(EISDIR))};
    auto d = follow(target, name == OutputName::given);
    if (!d) return d.error();
    if (name == OutputName::madeUp) d->exists = false;  // whatever is there stays: the file gets a free name
    if (std::string why = kindRefusal(target, *d); !why.empty()) return Error{EINVAL, why};
    const auto refuse = [&](int err) {
        return Error{err, fmt::format("cannot write \"{}\": {}", printable(target), reason(err))};
    };
    // The final rename would need rights on the folder alone, so a write-protected file is turned
    // down here by its own permissions.
    if (d->exists && ::access(d->place.c_str(), W_OK) != 0) return refuse(errno);
    // A device is opened in place, so its folder need not be writable.
    if (d->exists && S_ISCHR(d->st.st_mode)) return {};
    // The new file is made in the folder and takes the old one's place: the folder must take it.
    const std::string folder = folderOf(d->place);
    const std::string named = d->place == target ? std::string() : folder;
    struct stat fs{};
    if (::stat(folder.c_str(), &fs) != 0) return Error{ENOENT, folderRefusal(target, ENOENT, named)};
    if (!S_ISDIR(fs.st_mode)) return Error{ENOTDIR, folderRefusal(target, ENOTDIR, named)};
    // Making an entry in a folder takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        const int err = errno;
        return Error{err, folderRefusal(target, err, named)};
    }
    return {};
}

// Returns an object that owns an open descriptor and, unless it writes to a device, a temporary
// file. Nothing at the target changes before commit.
Result<OutputFile> OutputFile::create(const std::string& target, OutputName name) {
    namespace fs = std::filesystem;
    if (fs::path(target).filename().empty())
        return Error{EISDIR, fmt::format("cannot write \"{}\": {}", printable(target), reason(EISDIR))};
    // A made-up name is a new file: nothing there is followed or replaced.
    const bool madeUp = name == OutputName::madeUp;
    auto d = follow(target, !madeUp);
    if (!d) return d.error();
    OutputFile file;
    file.target_ = target;
    file.place_ = d->place;
    file.madeUp_ = madeUp;
    if (!madeUp) {
        if (std::string why = kindRefusal(target, *d); !why.empty()) return Error{EINVAL, why};
        if (d->exists && S_ISCHR(d->st.st_mode)) {
            // /dev/null, /dev/full, a terminal: written straight into.
            const int fd = ::open(d->place.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                const int err = errno;
                return Error{err, fmt::format("cannot write \"{}\": {}", printable(target), reason(err))};
            }
            file.fd_ = fd;
            file.throughDevice_ = true;
            return file;
        }
        // Decides below whether the new file takes over the old one's permission bits.
        file.replaces_ = d->exists;
    }
    // The temporary file lies beside the final place because rename works only within one file
    // system.
    const std::string folder = folderOf(d->place);
    removeStaleTemporaryFiles(folder, TemporaryKind::part);
    std::string pattern = temporaryPattern(folder, TemporaryKind::part, fs::path(d->place).filename().string());
    // mkostemp writes the name it chose back into pattern and makes the file readable and writable
    // by its owner alone, hence the change of mode below. With a umask of 022 a new file ends up
    // as 0644.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return Error{err, folderRefusal(target, err, d->place == target ? std::string() : folder)};
    }
    // A file replaced keeps its permissions; a new one gets those a newly made file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, file.replaces_ ? (d->st.st_mode & 07777) : (0666 & ~mask));
    file.fd_ = fd;
    file.temporary_ = pattern;
    track(file.temporary_);
    return file;
}

// Assignment first discards what this object holds, so the members must start out empty, with fd_
// below zero.
OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

// Drops this object's own unfinished file, then takes over the other's. The slot needs no change,
// as it is found by path and not by object.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        place_ = std::move(other.place_);
        fd_ = other.fd_;
        replaces_ = other.replaces_;
        throughDevice_ = other.throughDevice_;
        madeUp_ = other.madeUp_;
        // Without these two lines the other object's destructor would close the descriptor and
        // delete the file now owned here.
        other.fd_ = -1;
        other.temporary_.clear();
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

// Gives EBADF once the file is committed or discarded. After a failed write the object stays open,
// and its temporary file remains until discard or destruction.
Result<void> OutputFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) return Error{EBADF, fmt::format("cannot write \"{}\": {}", printable(target_), reason(EBADF))};
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            // A signal that arrives before any byte is taken is no failure, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            const int err = errno;
            return Error{err, fmt::format("cannot write \"{}\": {}", printable(target_), reason(err))};
        }
        // The system may take fewer bytes than asked; the loop goes on with the rest.
        p += n;
        size -= std::size_t(n);
    }
    return {};
}

// Flushes and closes before the rename, so the final name is not given to content whose flush or
// close failed. On failure the temporary file is removed and what stood at the target remains.
Result<void> OutputFile::commit() {
    if (fd_ < 0) return Error{EBADF, fmt::format("cannot write \"{}\": {}", printable(target_), reason(EBADF))};
    // A device has nothing to flush to a disk (fsync fails on /dev/null): only its close says.
    int err = throughDevice_ || ::fsync(fd_) == 0 ? 0 : errno;
    // An earlier fsync error is kept, since it is the first cause.
    if (::close(fd_) != 0 && err == 0) err = errno;
    // Marked closed at once, so that discard does not close the same number again, which another
    // thread may have been given by then.
    fd_ = -1;
    if (err == 0 && !throughDevice_) err = madeUp_ ? putAtFreeName() : (::rename(temporary_.c_str(), place_.c_str()) == 0 ? 0 : errno);
    if (err != 0) {
        discard();
        return Error{err, fmt::format("cannot write \"{}\": {}", printable(target_), reason(err))};
    }
    // The temporary name is gone after the rename, so only its slot has to be released.
    forget();
    return {};
}

// Tries the target's own name, then "-2", "-3" and so on, and returns 0 or an errno value. target_
// ends up as the name actually taken.
int OutputFile::putAtFreeName() {
    const std::string usual = target_;
    for (int n = 1; n < 100000; ++n) {
        // Numbers are added to the first name and not to the last one tried, so "take-2.wav" is
        // followed by "take-3.wav".
        const std::string name = n == 1 ? usual : numberedName(usual, n);
        // Never in place of what another program put there since the name was chosen.
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            target_ = name;
            return 0;
        }
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without that rename: a new link is made only where nothing is.
            if (::link(temporary_.c_str(), name.c_str()) == 0) {
                ::unlink(temporary_.c_str());
                target_ = name;
                return 0;
            }
            err = errno;
        }
        // Only a name already taken leads to the next number; any other error would meet the
        // following names too.
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

// May be called repeatedly: a closed descriptor and an empty temporary name are skipped.
void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);  // a device keeps what it took
    fd_ = -1;
    // The file is deleted before its slot is released, so a signal in between still finds it
    // listed.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    forget();
}

void OutputFile::forget() {
    // The slot is looked up by path, so this must come before the path is cleared.
    if (!temporary_.empty()) untrack(temporary_);
    temporary_.clear();
}

// Existing files are compared by device and inode, so hard links and symbolic links to one file
// count as the same. If only one exists they differ.
bool sameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    struct stat sa{}, sb{};
    const bool hasA = ::stat(a.c_str(), &sa) == 0, hasB = ::stat(b.c_str(), &sb) == 0;
    if (hasA || hasB) return hasA && hasB && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    // Neither exists yet, so the cleaned-up absolute paths decide: "a.wav" and "./a.wav" are the
    // same. A path that cannot be resolved counts as different.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea), cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

// Catchable signals whose default action ends the process, which onSignal relies on when it raises
// them again.
const std::vector<int>& partialFileSignals() {
    static const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGPIPE,
                                             SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM};
    return signals;
}

void removePartialFilesOnSignal() {
    struct sigaction action{};
    action.sa_handler = onSignal;
    // No other signals are held back while the handler runs.
    sigemptyset(&action.sa_mask);
    for (int sig : partialFileSignals()) {
        // A signal ignored when the program started (nohup's hangup, a shell's broken pipe) stays ignored.
        struct sigaction now{};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

// Leaves the slots claimed and allocates nothing, as the out-of-memory handler calls it just
// before the process exits.
void removePartialFiles() {
    for (auto& s : slots)
        if (s.used.load() && s.path[0] != '\0') ::unlink(s.path);
}

}  // namespace fnd
