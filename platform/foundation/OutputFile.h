#pragma once
// A file written under a temporary name in its target's folder and renamed over the target once it
// is complete: a writer that fails, or a program stopped halfway, leaves an earlier file at the
// target as it was. Programs that write such files call `removePartialFilesOnSignal()` once, so a
// program ended by a signal (an interrupt, a hangup, a broken pipe, ...) also removes the partial file.
//
// What is at the target decides how it is written. A link is followed: the file it points to is
// replaced (beside itself, keeping its own permissions), or made when it is not there yet. A
// character device (/dev/null, /dev/full) is written straight into. A FIFO, a socket, a block device
// and a folder are refused with the reason, and left as they are. A name the program made up is
// never put in place of anything: when something took that name meanwhile, the file is put at the
// next free "<stem>-2<ext>", "<stem>-3<ext>", ... and `target()` says which.

#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace fnd {

// How an output's name came about.
enum class OutputName {
    given,   // named by the user: what is there is replaced (or written into, see above)
    madeUp,  // made up by the program: nothing there is ever replaced
};

class OutputFile {
public:
    // Makes the temporary file beside `target` (or opens the device it is). Fails with the reason when
    // the folder does not take it or the target is of a kind that is not written.
    static Result<OutputFile> create(const std::string& target, OutputName name = OutputName::given);
    // Whether `create(target, name)` would succeed, as far as can be told without making anything.
    static Result<void> check(const std::string& target, OutputName name = OutputName::given);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an uncommitted file is removed

    int descriptor() const { return fd_; }
    const std::string& temporaryPath() const { return temporary_; }
    // The name written: for a made-up name, once committed, the free name it got.
    const std::string& target() const { return target_; }
    // Whether a file was at the target when this one was made.
    bool replacesAFile() const { return replaces_; }
    // Whether it is written straight into a device (no temporary file, nothing renamed).
    bool writesThrough() const { return throughDevice_; }

    // Writes all of `size` bytes; the reason (strerror) on failure.
    Result<void> write(const void* data, std::size_t size);
    // Flushes to the disk, closes and renames over the target (a made-up name: onto the first free name).
    Result<void> commit();
    // Removes the temporary file.
    void discard();

private:
    OutputFile() = default;
    void forget();
    int putAtFreeName();  // errno, 0 when done

    std::string target_, temporary_;
    std::string place_;  // where the file goes: the target, its links followed
    int fd_ = -1;
    bool replaces_ = false;
    bool throughDevice_ = false;
    bool madeUp_ = false;
};

// "<stem>-<n><ext>" beside `path`, the stem shortened when the name would be longer than a file system takes.
std::string numberedName(const std::string& path, int n);

// Why `target` cannot be written when its folder refuses a new file (`err` from making one there): the
// folder named with the cause, since a target file that is itself writable is replaced from its folder.
// `folder` is where the new file is made (empty: the target's own folder).
std::string folderRefusal(const std::string& target, int err, const std::string& folder = {});

// Whether `a` and `b` name one file: the same file once links are followed (one file of two names,
// "./x" and "x", a link and what it points to), or for a file not there yet the same place.
bool sameFile(const std::string& a, const std::string& b);

// The signals that end a program by default and can be caught, other than those of a fault: hangup,
// interrupt, quit, the user signals, broken pipe, alarm, termination, the CPU and file size limits
// and the virtual timer.
const std::vector<int>& partialFileSignals();

// Each of `partialFileSignals()` (but those ignored when the program started) removes the temporary
// files of the output files not yet committed, then ends the program as the signal would.
void removePartialFilesOnSignal();
// Removes those temporary files now (a program about to end otherwise); safe where nothing may be allocated.
void removePartialFiles();

}  // namespace fnd
