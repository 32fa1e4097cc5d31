#pragma once
// A file written under a temporary name in its target's folder and renamed over the target once it
// is complete: a writer that fails, or a program stopped halfway, leaves an earlier file at the
// target as it was. Programs that write such files call `removePartialFilesOnSignal()` once, so a
// program ended by a signal (an interrupt, a hangup, a broken pipe, ...) also removes the partial file.

#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace fnd {

class OutputFile {
public:
    // Makes the temporary file beside `target`. Fails with the reason when the folder does not take it.
    static Result<OutputFile> create(const std::string& target);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an uncommitted file is removed

    int descriptor() const { return fd_; }
    const std::string& temporaryPath() const { return temporary_; }
    const std::string& target() const { return target_; }
    // Whether a file was at the target when this one was made.
    bool replacesAFile() const { return replaces_; }

    // Writes all of `size` bytes; the reason (strerror) on failure.
    Result<void> write(const void* data, std::size_t size);
    // Flushes to the disk, closes and renames over the target.
    Result<void> commit();
    // Removes the temporary file.
    void discard();

private:
    OutputFile() = default;
    void forget();

    std::string target_, temporary_;
    int fd_ = -1;
    bool replaces_ = false;
};

// Why `target` cannot be written when its folder refuses a new file (`err` from making one there): the
// folder named with the cause, since a target file that is itself writable is replaced from its folder.
std::string folderRefusal(const std::string& target, int err);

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
