#pragma once
// Folders of this user's alone. A folder the programs keep their own files in (the log, the caches,
// the single-instance socket) must be one no other user could have made, replaced by a link, or can
// write into: in a shared place such as /tmp anyone may make a folder of a name they can guess first.

#include <string>

namespace fnd {

// Makes `path` (mode 0700) when it is missing, and checks that it is a folder of this user's alone:
// a folder itself (not a symbolic link), owned by this user, and no other user can write in it. A
// folder of this user's that others can only read or enter (as earlier versions made them) is
// narrowed to 0700, unless `narrow` is false: a folder the user named for the purpose is used with the
// mode it has (naming /usr or the home folder must not close it to others). Its parent must exist.
// Empty when the folder may be used, else why not, naming it.
std::string makePrivateFolder(const std::string& path, bool narrow = true);

// Makes `path` and the folders above it that are missing; new folders get mode 0700. `path` itself
// and every folder in a place others can write in (/tmp, /var/tmp, /dev/shm) must pass
// `makePrivateFolder`'s check, but for a shared place of its own there (sticky, open to all, kept by
// root or this user, as /tmp/.X11-unix is); a folder of the user's above `path` that others may only
// look into is left as it is; `narrow` as for `makePrivateFolder`, for `path` itself. Empty when `path`
// may be used, else why not.
std::string makePrivatePath(const std::string& path, bool narrow = true);

}  // namespace fnd
