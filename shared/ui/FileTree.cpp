/*
 * Builds a tree of files and folders and flattens it into rows or text. While a walk adds entries,
 * filelist records those seen so far and findParent() searches it, so a folder has to be listed
 * before its contents. Afterwards the same filelist holds the visible rows, rebuilt from the
 * _expanded flags. Folder overrides the File methods that must recurse, so one call on a child
 * covers its subtree. Searches compare the file system number as text, not the node id.
 */
#include "shared/ui/FileTree.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/foundation/Log.h"

namespace zq {
namespace {

// Raised before use, so the first node gets id 1. It is a plain counter without a lock, so nodes
// have to be created on one thread.
std::int64_t nextNodeID = 0;

std::string tabs(std::int64_t n) { return std::string(n > 0 ? std::size_t(n) : 0, '\t'); }
const char* boolText(bool b) { return b ? "true" : "false"; }

// Takes a copy so it can trim trailing slashes: "a/b//" gives "b". A lone "/" stays "/", and an
// empty path stays empty.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
}

// The link test comes before the directory test, so an entry flagged as both is reported as a
// link.
std::string attributesText(const std::optional<fnd::FileAttributes>& a) {
    if (!a) return "[:]";
    return fmt::format("[NSFileSystemFileNumber: {}, NSFileSize: {}, NSFileModificationDate: {}, NSFileCreationDate: {}, "
                       "NSFileType: {}]",
                       a->inode, a->size, formatDate(a->modificationDate), formatDate(a->creationDate),
                       a->isSymbolicLink ? "NSFileTypeSymbolicLink"
                       : a->isDirectory  ? "NSFileTypeDirectory"
                                         : "NSFileTypeRegular");
}

std::string nodeText(const File* f) {
    if (!f) return "nil";
    return fmt::format("<{}: id {}>", f->isFolder() ? "Folder" : "File", f->getID());
}

std::string childrenText(const std::vector<std::shared_ptr<File>>& children) {
    std::string out = "[";
    for (std::size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + nodeText(children[i].get());
    return out + "]";
}

double now() { return double(std::time(nullptr)); }

}  // namespace

// Uses decimal units, so 1234567 gives "1.2 MB". The unit is chosen before rounding: 999999 is
// still below 1e6 and prints as "1000 KB". Negative values take the same units as positive ones.
std::string formatFileSize(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes > -1000 && bytes < 1000) return fmt::format("{} bytes", bytes);
    const double v = double(bytes);
    if (v < 1e6 && v > -1e6) return fmt::format("{:.0f} KB", v / 1e3);
    if (v < 1e9 && v > -1e9) return fmt::format("{:.1f} MB", v / 1e6);
    return fmt::format("{:.2f} GB", v / 1e9);
}

// Shows local time with the fraction of a second dropped. The month names are fixed English,
// whatever the locale.
std::string formatDate(double secondsSince1970) {
    const std::time_t t = std::time_t(secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Hours 0 and 12 both show as 12, and 13 shows as 1; AM or PM below tells them apart.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    return fmt::format("{} {}, {} at {}:{:02}:{:02} {}", months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, hour12,
                       tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

// FileBase -----------------------------------------------------------------------------------

FileBase::FileBase() : _id(++nextNodeID) {}

std::string FileBase::baseDumpLine() const {
    return fmt::format("{}<item id={} _remote='{}' _expanded='{}' _selected='{}' _indent='{}' />", tabs(_indent), _id,
                       boolText(_remote), boolText(_expanded), boolText(_selected), _indent);
}

void FileBase::dumpout() const { fnd::Log::writeLine(baseDumpLine()); }

// File ---------------------------------------------------------------------------------------

void File::setSubpath(std::string subpath) {
    subpath_ = std::move(subpath);
    // The depth is derived from the path, so it has to be recomputed with each new path;
    // findParent() reads it.
    updateIndent();
}

// Depth is the number of non-empty components less one: "a" gives 0, "a/b/c" gives 2. The
// directory walk may overwrite the result with its own level.
void File::updateIndent() {
    if (subpath_.empty()) {
        _indent = 0;
        return;
    }
    std::int64_t components = 0;
    std::size_t i = 0;
    while (i < subpath_.size()) {
        const auto slash = subpath_.find('/', i);
        const auto end = slash == std::string::npos ? subpath_.size() : slash;
        // Skips the empty pieces between doubled slashes, so "a//b" counts two components.
        if (end > i) ++components;
        i = end + 1;
    }
    if (subpath_.front() == '/') ++components;  // a leading "/" is a component of its own
    _indent = components > 0 ? components - 1 : 0;
}

// A root has an empty subpath, so its name comes from the last part of rootpath.
std::string File::getFileName() const { return lastComponent(subpath_.empty() ? rootpath : subpath_); }

std::string File::getFileExtension() const {
    const std::string name = lastComponent(subpath_);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" has none, while "a.tar.gz"
    // gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// "a/b/c" gives "a/b". A name without a slash gives an empty string, which findParent() takes to
// mean the root.
std::string File::getParentPath() const {
    const auto slash = subpath_.rfind('/');
    return slash == std::string::npos ? std::string() : subpath_.substr(0, slash);
}

// Returns -1 without attributes, so callers need no separate test.
std::int64_t File::getSystemFileNumber() const { return attributes ? std::int64_t(attributes->inode) : -1; }

std::string File::getSystemFileNumberFormatted() const {
    return attributes ? std::to_string(attributes->inode) : "(invalid attribute)";
}

// Without attributes both dates fall back to the current time, so the result then changes between
// calls; the formatted versions report the missing attributes instead.
double File::getModificationDate() const { return attributes ? attributes->modificationDate : now(); }
double File::getCreationDate() const { return attributes ? attributes->creationDate : now(); }

std::string File::getModifiedDateFormatted() const {
    return attributes ? formatDate(attributes->modificationDate) : "(invalid attribute)";
}

std::string File::getCreationDateFormatted() const {
    return attributes ? formatDate(attributes->creationDate) : "(invalid attribute)";
}

std::int64_t File::getFileSize() const { return attributes ? std::int64_t(attributes->size) : -1; }

std::string File::getFileSizeFormatted() const {
    return attributes ? formatFileSize(std::int64_t(attributes->size)) : "(invalid attribute)";
}

// shared_from_this() needs the node to be held by a shared_ptr already; one on the stack would
// throw.
void File::makeExpandedList(std::vector<std::shared_ptr<File>>& list) { list.push_back(shared_from_this()); }

// An entry that is no directory stays collapsed whatever is asked.
void File::setExpanded(bool value) { _expanded = isDirectory && value; }

// Leaves found untouched when the number differs, so the caller can test it after each child. Hard
// links share a number, in which case the first one in tree order is returned.
void File::findFileWithUID(const std::string& uid, std::shared_ptr<File>& found) {
    if (getSystemFileNumberFormatted() != uid) return;
    found = shared_from_this();
    fnd::Log::writeLine(fmt::format("{} {} {}",
                                    isDirectory ? "FileTree: The following folder was found: "
                                                : "FileTree: The following file was found: ",
                                    uid, getFileName()));
}

// The common head of both dumpout() versions, kept apart so that Folder can add its children after
// it.
void File::fileDumpLines() const {
    const std::string t = tabs(_indent);
    const auto id = getID();
    fnd::Log::writeLine(fmt::format("{}<item id={} filename='{}' />", t, id, getFileName()));
    fnd::Log::writeLine(baseDumpLine());
    // The root has no parent, so lock() gives null and the line prints "nil".
    const auto p = parent.lock();
    fnd::Log::writeLine(fmt::format(
        "{}<item id={} uid={} parent='{}' rootpath='{}' subpath='{}' exists={} isDirectory={} isWritable={} "
        "isReadeble={} isExecutable={} isDeleteble={} attributes='{}' />",
        t, id, uid, p ? "Optional(" + nodeText(p.get()) + ")" : "nil", rootpath, subpath_, boolText(exists),
        boolText(isDirectory), boolText(isWritable), boolText(isReadeble), boolText(isExecutable),
        boolText(isDeleteble), attributesText(attributes)));
}

void File::dumpout() const {
    fileDumpLines();
    const std::string t = tabs(_indent);
    const auto id = getID();
    auto field = [&](const char* label, const char* type, const std::string& value) {
        fnd::Log::writeLine(fmt::format("{}<item id={} label='{}' type='{}' value='{}' />", t, id, label, type, value));
    };
    const auto p = parent.lock();
    field("uid", "NSNumber", std::to_string(uid));
    field("parent", "Optional<File>", p ? "Optional(" + nodeText(p.get()) + ")" : "nil");
    field("rootpath", "String", rootpath);
    field("subpath", "String", subpath_);
    field("exists", "Bool", boolText(exists));
    field("isDirectory", "Bool", boolText(isDirectory));
    field("isWritable", "Bool", boolText(isWritable));
    field("isReadeble", "Bool", boolText(isReadeble));
    field("isExecutable", "Bool", boolText(isExecutable));
    field("isDeleteble", "Bool", boolText(isDeleteble));
    field("attributes", "Dictionary<FileAttributeKey, Any>", attributesText(attributes));
}

// The indent argument counts nesting in the output, while depth prints _indent. Directly below the
// root they are 1 and 0.
void File::xml(std::string& result, std::int64_t indent) const {
    result += fmt::format("\n{}<file name='{}' size='{}' created='{}' modified='{}' depth='{}' />", tabs(indent),
                          getFileName(), getFileSizeFormatted(), getCreationDateFormatted(),
                          getModifiedDateFormatted(), _indent);
}

// Adds no line break of its own; FileTree::list() puts one before each entry.
void File::list(std::string& result) const {
    if (isDirectory)
        result += fmt::format("{}<folder id='{}' name='{}' subpath='{}' created='{}' modified='{}' depth='{}' />",
                              tabs(_indent), getSystemFileNumber(), getFileName(), subpath_,
                              getCreationDateFormatted(), getModifiedDateFormatted(), _indent);
    else
        result += fmt::format("{}<file id='{}' name='{}' size='{}' created='{}' modified='{}' depth='{}' />",
                              tabs(_indent), getSystemFileNumber(), getFileName(), getFileSizeFormatted(),
                              getCreationDateFormatted(), getModifiedDateFormatted(), _indent);
}

// Folder -------------------------------------------------------------------------------------

void Folder::makeExpandedList(std::vector<std::shared_ptr<File>>& list) {
    list.push_back(shared_from_this());
    // A collapsed folder keeps its own row but hides everything below it, even subfolders still
    // marked as expanded.
    if (!_expanded) return;
    for (const auto& child : children) child->makeExpandedList(list);
}

void Folder::setExpanded(bool value) {
    File::setExpanded(value);
    // Passes the value down through the whole subtree, so collapsing a folder also forgets which
    // subfolders were open.
    for (const auto& child : children) child->setExpanded(value);
}

void Folder::findFileWithUID(const std::string& uid, std::shared_ptr<File>& found) {
    File::findFileWithUID(uid, found);
    for (const auto& child : children) {
        // Stops at the first match; going on could let a later entry with the same number replace
        // it.
        if (found) return;
        child->findFileWithUID(uid, found);
    }
}

void Folder::dumpout() const {
    fileDumpLines();
    const std::string t = tabs(_indent);
    fnd::Log::writeLine(fmt::format("{}<item id={} label='children' type='Array<File>' value='{}' />", t, getID(),
                                    childrenText(children)));
    fnd::Log::writeLine(fmt::format("{}<item id={} label='children' type='Array<File>' />", t, getID()));
    for (const auto& child : children) child->dumpout();
}

void Folder::xml(std::string& result, std::int64_t indent) const {
    // Starts with the quote that closes the path attribute, because both opening tags below end
    // inside that value.
    const std::string tail = fmt::format("' expanded='{}' created='{}' modified='{}' depth='{}' >", boolText(_expanded),
                                         getCreationDateFormatted(), getModifiedDateFormatted(), _indent);
    // An indent of 0 marks the outermost call, which names the folder by its full path; deeper
    // ones use the relative path.
    if (indent == 0) result += "\n<folder path='" + rootpath + tail;
    else result += "\n" + tabs(indent) + "<folder subpath='" + subpath() + tail;
    for (const auto& child : children) child->xml(result, indent + 1);
    result += "\n" + tabs(indent) + "</folder>";
}

// FileTree -----------------------------------------------------------------------------------

void FileTree::findParent(const std::shared_ptr<File>& file) {
    // Needs the subpath to be set first, since both the depth and the parent path come from it.
    if (!file || !root) return;
    // Climbing from a node to its ancestors ends where parent is null, so the root must not have
    // one.
    root->parent.reset();
    auto link = [&](const std::shared_ptr<Folder>& folder) {
        file->parent = folder;
        folder->children.push_back(file);
    };
    const std::string parentPath = file->getParentPath();
    if (file->_indent < 1 || parentPath.empty()) return link(root);
    if (filelist.empty()) return;
    // Searches backwards because a folder usually stands shortly before its contents. With "a",
    // "a/b" and "a/b/c" listed, adding "a/d" steps back over two entries and links to "a".
    for (auto it = filelist.rbegin(); it != filelist.rend(); ++it) {
        // The isFolder() test is what makes the static cast below valid; isDirectory is just a
        // flag on the node.
        if ((*it)->isDirectory && (*it)->isFolder() && (*it)->subpath() == parentPath)
            return link(std::static_pointer_cast<Folder>(*it));
    }
    // When no listed folder matches, the entry goes under the root instead of being dropped.
    link(root);
}

// The root itself gets no row, and its _expanded flag is not consulted: its children are always
// listed.
void FileTree::makeExpandedList() {
    filelist.clear();
    if (!root) return;
    for (const auto& child : root->children) child->makeExpandedList(filelist);
}

// Leaves the root's own flag as it was; callers that need it open set it themselves.
void FileTree::setExpanded(bool value) {
    if (!root) return;
    for (const auto& child : root->children) child->setExpanded(value);
}

std::shared_ptr<File> FileTree::findFileWithUID(const std::string& uid) {
    // The root is found by this identifier alone, as the search below starts at its children. The
    // result is null when there is no tree.
    if (uid == kRootContainerItemIdentifier) {
        fnd::Log::writeLine(std::string("FileTree: The file (root) was found :  ") + uid);
        return root;
    }
    std::shared_ptr<File> found;
    if (!root) return found;
    for (const auto& child : root->children) {
        child->findFileWithUID(uid, found);
        if (found) break;
    }
    return found;
}

// Appends to filelist without clearing it, so callers empty it first; on either warning no row is
// added.
void FileTree::expandContainer(const std::string& identifier, bool openAncestors) {
    const auto found = findFileWithUID(identifier);
    if (!found) {
        fnd::Log::writeLine("Warning: The file was not found.");
        return;
    }
    if (!found->isFolder()) {
        found->_expanded = false;
        fnd::Log::writeLine("Warning: The file cannot become expanded.");
        return;
    }
    found->_expanded = true;
    // Both callers have collapsed the tree beforehand, so this yields the folder's row followed by
    // its direct children.
    found->makeExpandedList(filelist);
    if (!openAncestors) return;
    // Runs after the rows are built, so it doesn't change them; it makes the folder reachable in a
    // later makeExpandedList().
    for (auto p = found->parent.lock(); p; p = p->parent.lock()) p->_expanded = true;
}

void FileTree::makeExpandedPage(const std::string& identifier) {
    if (!root) return;
    // Collapsing must come before the expansion, or folders opened earlier would add their
    // contents to the page.
    setExpanded(false);
    filelist.clear();
    if (identifier == kRootContainerItemIdentifier) {
        root->_expanded = true;
        makeExpandedList();
        fnd::Log::writeLine("FileTree: Root node was expanded.");
        return;
    }
    expandContainer(identifier, false);
}

// Differs from makeExpandedPage() in opening the ancestors too, in treating the working set as the
// root, and in clearing the rows even when there is no root.
void FileTree::makeExpandedPath(const std::string& identifier) {
    setExpanded(false);
    filelist.clear();
    if (identifier == kRootContainerItemIdentifier || identifier == kWorkingSetContainerItemIdentifier) {
        if (!root) return;
        root->_expanded = true;
        makeExpandedList();
        fnd::Log::writeLine("FileTree: (" + identifier + ") Root node was expanded.");
        return;
    }
    expandContainer(identifier, true);
}

// Dumps the current rows, where dumpoutRoot() follows the tree and reaches collapsed folders too.
void FileTree::dumpout() const {
    for (const auto& f : filelist) f->dumpout();
}

void FileTree::dumpoutRoot() const {
    if (root) root->dumpout();
}

std::string FileTree::xml() const {
    std::string result;
    if (root) root->xml(result, 0);
    return result;
}

// Covers the rows in filelist, not the tree, so they have to be built first. Each entry gets one
// tab here plus one per level of depth.
std::string FileTree::list() const {
    std::string result = "\n<!-- file list -->\n<files basepath='" + basePath + "'>";
    for (const auto& f : filelist) {
        result += "\n\t";
        f->list(result);
    }
    return result + "\n</files>";
}

}  // namespace zq
