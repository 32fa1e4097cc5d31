#pragma once
// Copying a file that the user opens in the program into its documents folder. Only a regular file's
// content is copied (a symbolic link is followed to its target, which must be a regular file this user
// can read); the copy is written under a temporary name in the same folder and renamed into place only
// once it is whole, so a full disk or a failed write never leaves a partial copy behind, and an existing
// file of the same name is never replaced.

#include <string>

namespace zq {

struct DocumentImport {
    enum class Status {
        copied,   // the whole file is in the folder under its name
        exists,   // a file of that name is there already; nothing was changed
        refused,  // not a regular file (a folder, a device, a FIFO, a socket)
        failed,   // reading or writing failed; nothing was left behind
    };
    Status status = Status::failed;
    std::string reason;  // for the user, after the file's name: why it was not copied (empty when copied)

    bool ok() const { return status == Status::copied; }
};

// What becomes of a file opened in the program (from the command line, a later start, "Open with" or the
// toolbar's Open: one rule for all), judged before it is copied into `folder` (its documents folder):
// `accepted` false with the reason when it is not a MIDI file by its name (.mid, .midi, .kar) or by its
// content, not there, not a regular file or not readable; accepted when it is copied, or when a file of
// its name is in the folder already (kept; nothing is copied). `said` says what becomes of it or why not.
struct OpenedFileCheck {
    enum class Kind {
        copy,            // copied into the folder
        kept,            // a file of that name is in the folder already and stays; nothing is copied
        notMidiName,     // not a .mid, .midi or .kar file
        notMidiContent,  // named so, but its content is no MIDI file
        notRegular,      // a folder, a device, a pipe or a socket
        unreadable,      // missing or not readable
    };
    bool accepted = false;
    std::string said;
    Kind kind = Kind::notMidiName;
};
OpenedFileCheck checkOpenedFile(const std::string& path, const std::string& folder);

// Copies the file at `source` into `folder` as `name` (a plain file name, no '/').
DocumentImport importDocument(const std::string& source, const std::string& folder, const std::string& name);

}  // namespace zq
