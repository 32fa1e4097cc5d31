#include "shared/ui/FileEnumerator.h"

#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <vector>

#include "platform/foundation/Log.h"

namespace zq {
namespace {

// Who asks, read once per walk, so the permission tests of every entry need no further calls.
struct Identity {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::vector<gid_t> groups;
    bool readOnlyVolume = false;

    explicit Identity(const std::string& root) {
        const int n = ::getgroups(0, nullptr);
        if (n > 0) {
            groups.resize(std::size_t(n));
            groups.resize(std::size_t(std::max(0, ::getgroups(n, groups.data()))));
        }
        struct statvfs vfs {};
        readOnlyVolume = ::statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
    }

    // `want` is 4 (read), 2 (write) or 1 (search or execute), as in the permission bits.
    bool allows(const fnd::FileAttributes& a, unsigned want) const {
        if (want == 2 && readOnlyVolume) return false;
        if (uid == 0) return want != 1 || a.isDirectory || (a.permissions & 0111u) != 0;
        if (uid == a.ownerID) return (a.permissions >> 6) & want;
        if (gid == a.groupID || std::find(groups.begin(), groups.end(), gid_t(a.groupID)) != groups.end())
            return (a.permissions >> 3) & want;
        return a.permissions & want;
    }

    // Removal needs a writable, searchable folder; in a sticky folder only the owners may remove.
    bool canDelete(const fnd::FileAttributes& item, const fnd::FileAttributes& folder) const {
        if (!allows(folder, 2) || !allows(folder, 1)) return false;
        if ((folder.permissions & S_ISVTX) && uid != 0 && uid != item.ownerID && uid != folder.ownerID) return false;
        return true;
    }
};

const Identity* walker = nullptr;  // set while a walk runs

// The four tests through the system, for links (whose own attributes say nothing of their target)
// and for entries without attributes.
void askSystem(File& node, const std::string& p) {
    node.isReadeble = ::access(p.c_str(), R_OK) == 0;
    node.isWritable = ::access(p.c_str(), W_OK) == 0;
    node.isExecutable = ::access(p.c_str(), X_OK) == 0;
    const auto slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    node.isDeleteble = ::access(folder.c_str(), W_OK | X_OK) == 0;
}

void setPermissions(File& node, const std::string& path, const File* folder) {
    if (!walker || !node.attributes || node.attributes->isSymbolicLink || !folder || !folder->attributes) {
        askSystem(node, path);
        return;
    }
    const auto& a = *node.attributes;
    node.isReadeble = walker->allows(a, 4);
    node.isWritable = walker->allows(a, 2);
    node.isExecutable = walker->allows(a, 1);
    node.isDeleteble = walker->canDelete(a, *folder->attributes);
}

// Entries the walk takes: files, folders and links (and entries gone meanwhile, which the tree shows as
// missing). A FIFO, socket or device is left out: opening one could block or read without end.
bool listable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

const char* kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "of an unknown kind";
}

}  // namespace

FileEnumerator& FileEnumerator::shared() {
    static FileEnumerator* instance = new FileEnumerator();  // lives for the rest of the process
    return *instance;
}

FileEnumerator::FileEnumerator() : defaultFileManager(fnd::FileManager::defaultManager()) {
    fileManager.delegate = this;
}

bool FileEnumerator::isMetadataPath(const std::string& subpath) {
    std::size_t i = 0;
    while (i <= subpath.size()) {
        auto slash = subpath.find('/', i);
        if (slash == std::string::npos) slash = subpath.size();
        const std::string_view component(subpath.data() + i, slash - i);
        if (component == "__MACOSX" || component == ".DS_Store") return true;
        i = slash + 1;
    }
    return false;
}

void FileEnumerator::enumerate(const std::string& pathIn) {
    std::string path = pathIn;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The walk reads every entry by its full path: the process's working folder is left alone.
    struct stat st {};
    const int found = path.empty() ? -1 : ::stat(path.c_str(), &st);
    if (found != 0 || !S_ISDIR(st.st_mode)) {
        const std::string why = found != 0 ? std::strerror(path.empty() ? ENOENT : errno) : "it is not a folder";
        fnd::Log::writeLine("Error: Could not set current path '" + pathIn + "' for the file manager.");
        fnd::Log::writeLine("'" + pathIn + "' cannot be listed: " + why + ".");
        return;
    }
    char resolved[PATH_MAX];
    fileTree.basePath = ::realpath(path.c_str(), resolved) ? resolved : path;

    auto entries = fileManager.enumerator(fnd::URL::fileURL(path, true));
    createRoot(path);  // a root it cannot make leaves the tree empty
    if (!fileTree.root) return;
    // The walk's own reading of its starting folder is the root's.
    if (const auto& attributes = entries->directoryAttributes()) fileTree.root->attributes = *attributes;
    const Identity identity(path);
    walker = &identity;
    struct Reset {
        ~Reset() { walker = nullptr; }
    } reset;
    fileTree.filelist.clear();

    const std::size_t prefix = path == "/" ? 1 : path.size() + 1;
    bool leftOut = false;
    while (auto next = entries->nextObject()) {
        const std::string& full = next->path();
        const std::string subpath = full.size() > prefix ? full.substr(prefix) : std::string();
        if (subpath.empty()) continue;
        if (isMetadataPath(subpath)) {
            // Removes the link itself, never what a link points to; nothing below it is walked.
            entries->skipDescendants();
            if (auto r = defaultFileManager.removeItem(fnd::URL::fileURL(path + "/" + subpath)); !r)
                fnd::Log::writeLine(r.error().description);
            continue;
        }
        if (!listable(full)) {
            fnd::Log::writeLine("warning: \"" + full + "\" was left out of the list: it is " + kindOf(full) +
                                ", not a file, folder or link.");
            leftOut = true;
            continue;
        }
        addEntry(subpath, path);
        const auto& node = fileTree.filelist.back();
        const std::int64_t expected = entries->level() - 1;
        if (node->_indent != expected)
            fnd::Log::writeLine("WARNUNG: Die Verschachtelungstiefe unterscheidet sich! ( indent: " +
                                std::to_string(node->_indent) + " / level: " + std::to_string(expected) + " )");
        node->_indent = expected;
    }
    // After the lines that name what was left out, one warning for the walk.
    if (leftOut) fnd::Log::writeLine("WARNUNG:  Unbekannter Typ des Dateiobjektes oder <nil>.");
    fileTree.filelist.clear();
}

void FileEnumerator::createRoot(const std::string& path) {
    auto& fm = fileManager;
    bool isDir = false;
    const bool exists = fm.fileExists(path, &isDir);
    // Entries must never be linked under the root of an earlier walk: a root that cannot be made
    // leaves the tree empty.
    auto clear = [&](const std::string& why) {
        fnd::Log::writeLine(why);
        fileTree.root.reset();
        fileTree.filelist.clear();
    };
    if (!isDir) return clear("Error: '" + path + "' is not a folder.");
    auto root = std::make_shared<Folder>();
    root->_indent = 0;
    root->_expanded = true;
    root->rootpath = path;
    root->setSubpathOnly("");
    root->exists = exists;
    root->isDirectory = isDir;
    askSystem(*root, path);
    auto attributes = fm.attributesOfItem(fnd::URL::fileURL(path, true));
    if (!attributes) return clear(attributes.error().description);
    root->attributes = *attributes;
    root->uid = root->getSystemFileNumber();
    fileTree.root = root;
}

void FileEnumerator::addEntry(const std::string& subpath, const std::string& rootpath) {
    auto& fm = fileManager;
    const std::string full = rootpath + "/" + subpath;
    // One read of the entry answers existence and kind too, unless it is a link (then the target's).
    auto attributes = fm.attributesOfItem(fnd::URL::fileURL(full));
    bool isDir = false;
    bool exists = false;
    if (attributes && !attributes->isSymbolicLink) {
        exists = true;
        isDir = attributes->isDirectory;
    } else {
        exists = fm.fileExists(full, &isDir);
    }
    std::shared_ptr<File> node = isDir ? std::make_shared<Folder>() : std::make_shared<File>();
    node->exists = exists;
    node->isDirectory = isDir;
    node->rootpath = rootpath;
    node->setSubpath(subpath);
    fileTree.findParent(node);
    if (attributes)
        node->attributes = *attributes;
    else
        fnd::Log::writeLine("Error(code: " + std::to_string(attributes.error().code) + ", \"" +
                            attributes.error().description + "\")");
    const auto folder = node->parent.lock();
    setPermissions(*node, full, folder.get());
    node->uid = node->getSystemFileNumber();
    fileTree.filelist.push_back(node);
}

}  // namespace zq
