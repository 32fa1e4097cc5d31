/*
 * Wraps file system calls so that they return errors with the path in the message instead of
 * throwing. Changes to items follow one pattern: a delegate may veto the step, the step runs, and
 * the delegate may then accept a failure. Listings are sorted by name, so results do not depend on
 * the order the file system reports. Document folders come from the calling module's bundle unless
 * a process-wide replacement, guarded by a mutex, is set. The enumerator walks a tree depth first,
 * holding one listing per open folder on a stack.
 */
#include "platform/foundation/FileManager.h"

#include "platform/foundation/Format.h"
#include "platform/foundation/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace fnd {
namespace fs = std::filesystem;

namespace {

Error errorFor(const std::string& what, const std::string& path, int code) {
    return Error{code, fmt::format("{} '{}': {}", what, printable(path), std::strerror(code))};
}

Error errorFor(const std::string& what, const std::string& path, const std::error_code& ec) {
    return Error{ec.value(), fmt::format("{} '{}': {}", what, printable(path), ec.message())};
}

// What a path that is there but is no folder is, in words.
const char* kindOfNonFolder(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    // partThatIsNoFolder() compares against this exact text to avoid saying "not a folder" twice,
    // so the two must change together.
    return "not a folder";
}

// A folder that cannot be made because the path, or a part of it above, is there and is no folder: that
// part named, with what it is ("'/dev/null' is a device, not a folder"). Empty when no part is so.
std::string partThatIsNoFolder(const std::string& path) {
    // Walks from the full path upwards. For "/dev/null/a/b" the first two lookups fail and
    // "/dev/null" is found to be a device. If the first part that exists is a folder, nothing is
    // in the way.
    for (fs::path at = fs::path(path).lexically_normal(); !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            const char* kind = kindOfNonFolder(st.st_mode);
            return fmt::format("'{}' is {}{}", printable(at.string()), kind,
                               std::strcmp(kind, "not a folder") == 0 ? "" : ", not a folder");
        }
        // The parent of "/" is "/" itself, so an absolute path needs this to end the loop; a
        // relative one ends when it becomes empty.
        if (at == at.parent_path()) break;
    }
    return {};
}

std::vector<std::string> sortedNames(const std::string& path, std::error_code& ec) {
    std::vector<std::string> names;
    // increment(ec) reports a failure where ++ would throw. After an error the names read so far
    // are returned, so callers must check `ec` first.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());  // byte-wise
    return names;
}

// Names with their kind as the folder listing reports it (no further call per entry where the file
// system gives the type); a link is never a folder here.
std::vector<std::pair<std::string, bool>> sortedEntries(const std::string& path, std::error_code& ec) {
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec` so that one entry of unknown type does not end the listing; it is
        // taken as no folder.
        std::error_code typeError;
        // is_directory follows links, hence the link test before it. It keeps the enumerator from
        // walking in circles through a link to a parent folder.
        const bool folder = !it->is_symlink(typeError) && it->is_directory(typeError);
        entries.emplace_back(it->path().filename().string(), folder);
    }
    std::sort(entries.begin(), entries.end());  // byte-wise by name
    return entries;
}

// "/a" and "b" give "/a/b", "/" and "b" give "/b", and an empty folder gives just "b".
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

// Follows links, so a link whose target is gone does not exist here. `isDirectory`, when given, is
// written in both outcomes.
bool FileManager::fileExists(const std::string& path, bool* isDirectory) const {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (isDirectory) *isDirectory = false;
        return false;
    }
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

// With intermediate folders, a folder that is already there is a success; without them it is an
// EEXIST error, and a missing parent is an error too.
Result<void> FileManager::createDirectory(const URL& url, bool withIntermediateDirectories) const {
    const std::string& path = url.path();
    if (path.empty()) return Error{ENOENT, "cannot create a folder without a path"};
    std::error_code ec;
    if (withIntermediateDirectories) {
        fs::create_directories(path, ec);
        bool dir = false;
        if (ec || !fileExists(path, &dir) || !dir) {
            // Checked before the system's own error, because naming the part in the way tells the
            // user more.
            if (const std::string blocker = partThatIsNoFolder(path); !blocker.empty())
                return Error{ENOTDIR, fmt::format("cannot create folder '{}': {}", printable(path), blocker)};
            if (ec) return errorFor("cannot create folder", path, ec);
            return errorFor("cannot create folder", path, EEXIST);
        }
        return {};
    }
    // The process's umask takes bits away from 0777: with 022 the folder gets 0755.
    if (::mkdir(path.c_str(), 0777) != 0) return errorFor("cannot create folder", path, errno);
    return {};
}

Result<void> FileManager::removeItem(const URL& url) const {
    const std::string& path = url.path();
    // A veto is reported as success although the item is still there.
    if (delegate && !delegate->shouldRemoveItem(path)) return {};
    auto failed = [&](Error e) -> Result<void> {
        if (delegate && delegate->shouldProceedAfterErrorRemovingItem(path)) return {};
        return e;
    };
    std::error_code ec;
    const auto removed = fs::remove_all(path, ec);
    if (ec) return failed(errorFor("cannot remove", path, ec));
    // remove_all gives 0 and no error for a path that does not exist, so that case is turned into
    // an error here.
    if (removed == 0) return failed(errorFor("cannot remove", path, ENOENT));
    return {};
}

Result<void> FileManager::copyItem(const URL& from, const URL& to) const {
    if (delegate && !delegate->shouldCopyItem(from.path(), to.path())) return {};
    auto failed = [&](Error e) -> Result<void> {
        if (delegate && delegate->shouldProceedAfterErrorCopyingItem(from.path(), to.path())) return {};
        return e;
    };
    std::error_code ec;
    // symlink_status looks at the link itself, so a link with a missing target can still be
    // copied, and one at the destination still blocks the copy.
    if (!fs::exists(fs::symlink_status(from.path(), ec))) return failed(errorFor("cannot copy", from.path(), ENOENT));
    if (fs::exists(fs::symlink_status(to.path(), ec))) return failed(errorFor("cannot copy onto", to.path(), EEXIST));
    // Links inside the tree are copied as links; without copy_symlinks their targets would be
    // copied instead.
    fs::copy(from.path(), to.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return failed(errorFor("cannot copy", from.path(), ec));
    return {};
}

Result<void> FileManager::moveItem(const URL& from, const URL& to) const {
    if (delegate && !delegate->shouldMoveItem(from.path(), to.path())) return {};
    auto failed = [&](Error e) -> Result<void> {
        if (delegate && delegate->shouldProceedAfterErrorMovingItem(from.path(), to.path())) return {};
        return e;
    };
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from.path(), ec))) return failed(errorFor("cannot move", from.path(), ENOENT));
    // rename would silently replace an existing file, so a taken destination has to be refused
    // first.
    if (fs::exists(fs::symlink_status(to.path(), ec))) return failed(errorFor("cannot move onto", to.path(), EEXIST));
    // A rename cannot cross file systems; such a move fails with an error and is not retried as a
    // copy.
    fs::rename(from.path(), to.path(), ec);
    if (ec) return failed(errorFor("cannot move", from.path(), ec));
    return {};
}

namespace {
std::mutex& searchPathMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hold searchPathMutex() while using the returned reference. No value means the bundle's own
// folder is used; an empty list is a real replacement, meaning no folder at all.
std::optional<std::vector<URL>>& documentDirectoryOverride() {
    static std::optional<std::vector<URL>> urls;
    return urls;
}
}  // namespace

// `moduleAnchor` is an address in the module whose documents are wanted. The domain mask has no
// effect, and other directories give an empty list.
std::vector<URL> FileManager::urls(SearchPathDirectory directory, SearchPathDomainMask, const void* moduleAnchor) const {
    if (directory == SearchPathDirectory::documentDirectory) {
        {
            // The list is copied while locked, and the lock is gone before the bundle lookup,
            // which may read files.
            std::lock_guard lock(searchPathMutex());
            if (const auto& replaced = documentDirectoryOverride()) return *replaced;
        }
        URL documents = Bundle::forAddress(moduleAnchor).documentsURL();
        if (documents.isEmpty()) return {};
        return {std::move(documents)};
    }
    return {};
}

void FileManager::overrideURLs(SearchPathDirectory directory, std::optional<std::vector<URL>> replacement) {
    if (directory != SearchPathDirectory::documentDirectory) return;
    std::lock_guard lock(searchPathMutex());
    // Passing no value brings back the bundle's own folder.
    documentDirectoryOverride() = std::move(replacement);
}

Result<std::vector<URL>> FileManager::contentsOfDirectory(const URL& url) const {
    std::error_code ec;
    auto names = sortedNames(url.path(), ec);
    if (ec) return errorFor("cannot list folder", url.path(), ec);
    std::vector<URL> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        bool dir = false;
        const std::string p = join(url.path(), name);
        // This follows links, so a link to a folder is marked as a folder here, while
        // DirectoryEnumerator reports the same link as a plain item.
        fileExists(p, &dir);
        out.push_back(URL::fileURL(p, dir));
    }
    return out;
}

std::unique_ptr<DirectoryEnumerator> FileManager::enumerator(const URL& url) const {
    return std::make_unique<DirectoryEnumerator>(url);
}

Result<FileAttributes> FileManager::attributesOfItem(const URL& url) const {
    struct statx sx {};
    // Without following links, the attributes are those of the link itself, which is what lets
    // isSymbolicLink be true.
    if (::statx(AT_FDCWD, url.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return errorFor("cannot read attributes of", url.path(), errno);
    FileAttributes a;
    a.inode = sx.stx_ino;
    a.size = sx.stx_size;
    a.modificationDate = double(sx.stx_mtime.tv_sec) + sx.stx_mtime.tv_nsec / 1e9;
    // Not every file system records a creation time; the mask says whether it was filled in.
    // Otherwise the time of the last status change stands in.
    if (sx.stx_mask & STATX_BTIME) a.creationDate = double(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
    else a.creationDate = double(sx.stx_ctime.tv_sec) + sx.stx_ctime.tv_nsec / 1e9;
    a.isDirectory = S_ISDIR(sx.stx_mode);
    a.isSymbolicLink = S_ISLNK(sx.stx_mode);
    // Drops the file type bits and keeps the permission, set-ID and sticky bits: 0100644 becomes
    // 0644.
    a.permissions = sx.stx_mode & 07777u;
    a.ownerID = sx.stx_uid;
    a.groupID = sx.stx_gid;
    return a;
}

Result<PlistData> FileManager::contents(const URL& url) const { return readRegularFile(url.path()); }

Result<void> FileManager::createFile(const URL& url, const PlistData& data) const {
    return writeFileAtomically(data, url.path());
}

// Enumerator ---------------------------------------------------------------------------------

DirectoryEnumerator::DirectoryEnumerator(const URL& root) {
    push(root.path());
    // Attributes that cannot be read leave the defaults; the walk goes on regardless.
    if (auto a = FileManager::defaultManager().attributesOfItem(URL::fileURL(root.path(), true))) directoryAttributes_ = *a;
}

void DirectoryEnumerator::push(const std::string& path) {
    std::error_code ec;
    Frame f;
    f.path = path;
    f.names = sortedEntries(path, ec);
    // A folder that cannot be listed is passed over without an error. If it is the root, the stack
    // stays empty and the first nextObject() returns nothing.
    if (!ec) stack_.push_back(std::move(f));
}

// Returns a folder before its contents. For a root with folder "a" holding "x", and file "b", the
// calls give "a" at level 1, "a/x" at level 2, "b" at level 1, then nothing.
std::optional<URL> DirectoryEnumerator::nextObject() {
    // Descend into the folder returned last, unless told not to.
    if (pendingFolder_) {
        if (!skip_) push(*pendingFolder_);
        pendingFolder_.reset();
    }
    // Cleared at each call, so a skip counts only for the folder returned last.
    skip_ = false;
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next >= top.names.size()) {
            stack_.pop_back();
            continue;
        }
        // `next` moves on before returning, so the walk resumes at the following entry once a
        // subfolder's listing is popped.
        const auto& [name, isDir] = top.names[top.next++];
        const std::string path = join(top.path, name);
        level_ = int(stack_.size());
        // Opening the folder waits until the next call, which gives the caller the chance to skip
        // it.
        if (isDir) pendingFolder_ = path;
        return URL::fileURL(path, isDir);
    }
    return std::nullopt;
}

}  // namespace fnd
