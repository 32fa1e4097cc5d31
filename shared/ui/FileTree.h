#pragma once
// The in-memory picture of one folder on disk: a root folder node, a node per entry below it with
// its relative path, permissions and attributes, and the flat list of rows a table shows.
// Used on the main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace zq {

class Folder;

// The identifier of the root container in the style of the file-provider interface.
inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";

// Identity and display state of every node.
class FileBase {
public:
    // Takes the next number of the process-wide sequence (the first node gets 1).
    FileBase();
    virtual ~FileBase() = default;
    FileBase(const FileBase&) = delete;
    FileBase& operator=(const FileBase&) = delete;

    bool _remote = false;
    bool _expanded = false;
    bool _selected = false;
    std::int64_t _indent = 0;

    std::int64_t getID() const { return _id; }
    std::string getIDFormatted() const { return std::to_string(_id); }
    // Prints the node's fields to the log, one element-like line each.
    virtual void dumpout() const;

protected:
    std::string baseDumpLine() const;

private:
    std::int64_t _id;
};

// One file-system entry.
class File : public FileBase, public std::enable_shared_from_this<File> {
public:
    std::int64_t uid = -1;          // the file-system file number, -1 while no attributes are known
    std::weak_ptr<Folder> parent;   // the folder listing this node; empty for the root
    std::string rootpath;           // the walked folder
    bool exists = false;
    bool isDirectory = false;
    bool isWritable = false;
    bool isReadeble = false;
    bool isExecutable = false;
    bool isDeleteble = false;
    std::optional<fnd::FileAttributes> attributes;  // empty when reading them failed

    // Relative to `rootpath`, "/"-separated; empty for the root. Setting it updates the depth.
    const std::string& subpath() const { return subpath_; }
    void setSubpath(std::string subpath);
    // Sets the path without touching the depth (the root).
    void setSubpathOnly(std::string subpath) { subpath_ = std::move(subpath); }

    std::string getFilePath() const { return rootpath + "/" + subpath_; }
    std::string getFileName() const;
    std::string getFileExtension() const;
    std::string getParentPath() const;
    std::int64_t getSystemFileNumber() const;
    std::string getSystemFileNumberFormatted() const;
    double getModificationDate() const;  // seconds since 1970; now without attributes
    std::string getModifiedDateFormatted() const;
    double getCreationDate() const;
    std::string getCreationDateFormatted() const;
    std::int64_t getFileSize() const;  // bytes, or -1 without attributes
    std::string getFileSizeFormatted() const;
    // `_indent` = number of path components less one (0 for an empty path).
    void updateIndent();

    virtual bool isFolder() const { return false; }
    // Appends the node (and, for an open folder, its visible descendants) to `list`.
    virtual void makeExpandedList(std::vector<std::shared_ptr<File>>& list);
    // Opens or closes a folder (a file is always closed); a folder passes it on to its subtree.
    virtual void setExpanded(bool value);
    // Sets `found` to the first node in pre-order whose file number text is `uid`.
    virtual void findFileWithUID(const std::string& uid, std::shared_ptr<File>& found);

    void dumpout() const override;
    virtual void xml(std::string& result, std::int64_t indent) const;
    void list(std::string& result) const;

protected:
    void fileDumpLines() const;

private:
    std::string subpath_;
};

// An entry with children.
class Folder : public File {
public:
    std::vector<std::shared_ptr<File>> children;  // in the order they were linked

    bool isFolder() const override { return true; }
    void makeExpandedList(std::vector<std::shared_ptr<File>>& list) override;
    void setExpanded(bool value) override;
    void findFileWithUID(const std::string& uid, std::shared_ptr<File>& found) override;
    void dumpout() const override;
    void xml(std::string& result, std::int64_t indent) const override;
};

class FileTree {
public:
    std::string basePath;
    std::shared_ptr<Folder> root;
    // While a walk runs: every node made so far, in walk order; afterwards the visible rows.
    std::vector<std::shared_ptr<File>> filelist;

    // Links a new node under its folder: the nearest earlier folder of `filelist` whose subpath is
    // the node's parent path, else the root.
    void findParent(const std::shared_ptr<File>& file);
    void clearList() { filelist.clear(); }
    // The rows: the root's entries, each open folder followed by its visible descendants.
    void makeExpandedList();
    void setExpanded(bool value);
    std::shared_ptr<File> findFileWithUID(const std::string& uid);
    // `filelist` for one container: the root's entries, or a folder and its direct entries.
    void makeExpandedPage(const std::string& identifier);
    // As the page, and opens every ancestor of the found folder.
    void makeExpandedPath(const std::string& identifier);

    void dumpout() const;
    void dumpoutRoot() const;
    std::string xml() const;
    std::string list() const;

private:
    void expandContainer(const std::string& identifier, bool openAncestors);
};

// Texts of the attribute readers.
std::string formatFileSize(std::int64_t bytes);
std::string formatDate(double secondsSince1970);

}  // namespace zq
