#pragma once
// Walks one folder on disk into a FileTree, deleting on the way the metadata entries that archives
// and desktop file browsers leave behind ("__MACOSX" folders, ".DS_Store" files). Main thread only.

#include <string>

#include "platform/foundation/FileManager.h"
#include "shared/ui/FileTree.h"

namespace zq {

// What the enumerator answers when its file manager asks whether an operation may happen (yes) or
// whether to go on after an error (no): the defaults of the file manager's delegate.
using FileManagerDelegate = fnd::FileManagerDelegate;

class FileEnumerator : public FileManagerDelegate {
public:
    // The process-wide instance; its tree is the one the preset browser shows.
    static FileEnumerator& shared();

    FileEnumerator();
    ~FileEnumerator() override = default;
    FileEnumerator(const FileEnumerator&) = delete;
    FileEnumerator& operator=(const FileEnumerator&) = delete;

    // The shared file manager: metadata entries are removed through it.
    fnd::FileManager& defaultFileManager;
    // The enumerator's own file manager, with the enumerator as its delegate: it walks, tests and
    // reads the entries.
    fnd::FileManager fileManager;
    FileTree fileTree;

    // Rebuilds `fileTree` from the folder at `path` (absolute); the working folder stays as it was.
    // An entry that is no file, folder or link (a FIFO, socket or device) is left out, with a line naming it.
    // The root carries the attributes the directory walk read for its starting folder. On return
    // `fileTree.filelist` is empty; the caller builds the rows with makeExpandedList().
    void enumerate(const std::string& path);
    // Makes the root folder; without readable attributes the tree is left empty.
    virtual void createRoot(const std::string& path);
    // Makes one node for `subpath` below `rootpath` and links it into the tree.
    virtual void addEntry(const std::string& subpath, const std::string& rootpath);

    // True when a component of the relative path is exactly "__MACOSX" or ".DS_Store".
    static bool isMetadataPath(const std::string& subpath);
};

}  // namespace zq
