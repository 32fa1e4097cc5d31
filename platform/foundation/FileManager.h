#pragma once
// Files and folders.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/URL.h"

namespace fnd {

struct FileAttributes {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    double modificationDate = 0;  // seconds since 1970-01-01 UTC
    double creationDate = 0;      // birth time where the file system keeps one, else the change time
    bool isDirectory = false;
    bool isSymbolicLink = false;
    std::uint32_t permissions = 0;  // the mode's permission bits (with set-id and sticky bits)
    std::uint32_t ownerID = 0;
    std::uint32_t groupID = 0;
};

// Walks a folder tree: entries sorted byte-wise within each folder, a folder before its contents.
// Symbolic links are listed but not followed.
class DirectoryEnumerator {
public:
    explicit DirectoryEnumerator(const URL& root);
    // The next entry, or none at the end.
    std::optional<URL> nextObject();
    // Depth of the entry last returned: 1 for the root's own entries.
    int level() const { return level_; }
    // Does not descend into the folder last returned.
    void skipDescendants() { skip_ = true; }
    // The attributes of the folder the walk starts at, as read when the enumerator was made; none
    // when they could not be read.
    const std::optional<FileAttributes>& directoryAttributes() const { return directoryAttributes_; }

private:
    struct Frame {
        std::string path;
        std::vector<std::pair<std::string, bool>> names;  // name, is a folder (not a link)
        std::size_t next = 0;
    };
    void push(const std::string& path);
    std::vector<Frame> stack_;
    std::optional<std::string> pendingFolder_;
    int level_ = 0;
    bool skip_ = false;
    std::optional<FileAttributes> directoryAttributes_;
};

// Asked by a file manager that has it as its delegate: whether a removal, copy or move may happen
// (an item it may not touch is left alone, and the operation succeeds), and whether to go on after
// one failed (going on makes the operation succeed).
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

// The kinds of folder `FileManager::urls` finds, and where.
enum class SearchPathDirectory { documentDirectory };
enum class SearchPathDomainMask { userDomainMask };

class FileManager {
public:
    // The shared manager (it has no delegate).
    static FileManager& defaultManager();

    // A manager of the caller's own, for one with a delegate.
    FileManager() = default;
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Consulted by removeItem, copyItem and moveItem; not owned.
    FileManagerDelegate* delegate = nullptr;

    // The folders of a kind for the module that makes the call (the default argument is taken in the
    // caller, as for Bundle::main): the documents folder is that module's bundle's documents folder
    // (Bundle::documentsURL), so the program and the plug-in it loads each find their own. Empty when no
    // home folder can be found. The folder is not created here.
    std::vector<URL> urls(SearchPathDirectory directory, SearchPathDomainMask domain,
                          const void* moduleAnchor = &detail::bundleAnchor) const;
    // Tests: `urls` gives `replacement` for `directory`, for every module, until called with none.
    void overrideURLs(SearchPathDirectory directory, std::optional<std::vector<URL>> replacement);

    bool fileExists(const std::string& path, bool* isDirectory = nullptr) const;
    bool fileExists(const URL& url, bool* isDirectory = nullptr) const { return fileExists(url.path(), isDirectory); }
    // Creates a folder; with intermediates, missing parents too, and an existing folder is fine.
    Result<void> createDirectory(const URL& url, bool withIntermediateDirectories = true) const;
    // Removes a file or a whole folder tree.
    Result<void> removeItem(const URL& url) const;
    // Copies a file or folder tree; fails when the destination exists.
    Result<void> copyItem(const URL& from, const URL& to) const;
    // Moves (renames) an item; fails when the destination exists.
    Result<void> moveItem(const URL& from, const URL& to) const;
    // The entries of a folder, sorted byte-wise, as URLs inside it.
    Result<std::vector<URL>> contentsOfDirectory(const URL& url) const;
    std::unique_ptr<DirectoryEnumerator> enumerator(const URL& url) const;
    Result<FileAttributes> attributesOfItem(const URL& url) const;
    // The whole file, or an error.
    Result<PlistData> contents(const URL& url) const;
    // Writes a whole file atomically.
    Result<void> createFile(const URL& url, const PlistData& data) const;
};

}  // namespace fnd
