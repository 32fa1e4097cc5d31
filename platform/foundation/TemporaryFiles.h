#pragma once
// Names of the temporary files a program writes beside their final place, and the removal of those a
// killed program left behind. A name carries the writing process's id (".import-4711-Ab3xYz",
// ".piece.wav.part-4711-Ab3xYz"); such a file is stale once that process is gone, or when nothing has
// written to it for a minute and it is not this process's. Names without an id (made by earlier
// versions) are stale after a minute.

#include <cstddef>
#include <string>

namespace fnd {

enum class TemporaryKind {
    import,  // ".import-<pid>-XXXXXX": a document being copied in
    part,    // ".<name>.part-<pid>-XXXXXX": an output file being written
};

// The mkstemp pattern for a new temporary file in `folder`: `name` is the final file's name (used by
// `part` only).
std::string temporaryPattern(const std::string& folder, TemporaryKind kind, const std::string& name = {});

// Removes the stale temporary files of that kind in `folder` and writes one log line when it removed
// any. Returns how many it removed. `staleSeconds` is the age without writes after which a file whose
// process cannot be told gone counts as left behind.
std::size_t removeStaleTemporaryFiles(const std::string& folder, TemporaryKind kind, double staleSeconds = 60.0);

}  // namespace fnd
