#pragma once
// Walks one folder on disk into a FileTree, deleting on the way the metadata entries that archives
// and desktop file browsers leave behind ("__MACOSX" folders, ".DS_Store" files). Main thread only.

#include <string>

#include "shared/ui/FileTree.h"

namespace zq {

// What the enumerator answers when its file manager asks whether an operation may happen (yes) or
// whether to go on after an error (no).
class FileManagerDelegate {
public:
    virtual ~FileManagerDelegate() = default;
    virtual bool shouldRemoveItem(const std::string& /*path*/) { return true; }
    virtual bool shouldProceedAfterErrorRemovingItem(const std::string& /*path*/) { return false; }
    virtual bool shouldCopyItem(const std::string& /*from*/, const std::string& /*to*/) { return true; }
    virtual bool shouldProceedAfterErrorCopyingItem(const std::string& /*from*/, const std::string& /*to*/) { return false; }
    virtual bool shouldLinkItem(const std::string& /*from*/, const std::string& /*to*/) { return true; }
    virtual bool shouldProceedAfterErrorLinkingItem(const std::string& /*from*/, const std::string& /*to*/) { return false; }
    virtual bool shouldMoveItem(const std::string& /*from*/, const std::string& /*to*/) { return true; }
    virtual bool shouldProceedAfterErrorMovingItem(const std::string& /*from*/, const std::string& /*to*/) { return false; }
};

class FileEnumerator : public FileManagerDelegate {
public:
    // The process-wide instance; its tree is the one the preset browser shows.
    static FileEnumerator& shared();

    FileTree fileTree;

    // Rebuilds `fileTree` from the folder at `path` (absolute) and makes it the current directory.
    // On return `fileTree.filelist` is empty; the caller builds the rows with makeExpandedList().
    void enumerate(const std::string& path);
    // Makes the root folder; without readable attributes the tree is left empty.
    void createRoot(const std::string& path);
    // Makes one node for `subpath` below `rootpath` and links it into the tree.
    void addEntry(const std::string& subpath, const std::string& rootpath);

    // True when a component of the relative path is exactly "__MACOSX" or ".DS_Store".
    static bool isMetadataPath(const std::string& subpath);
};

}  // namespace zq
