#include "shared/ui/FileEnumerator.h"

#include <unistd.h>

#include <climits>

#include "platform/foundation/Log.h"

namespace zq {
namespace {

// The four permission tests of the file manager.
bool readable(const std::string& p) { return ::access(p.c_str(), R_OK) == 0; }
bool writable(const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }
bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }
bool deletable(const std::string& p) {
    const auto slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

void setPermissions(File& node, const std::string& path) {
    node.isReadeble = readable(path);
    node.isWritable = writable(path);
    node.isExecutable = executable(path);
    node.isDeleteble = deletable(path);
}

}  // namespace

FileEnumerator& FileEnumerator::shared() {
    static FileEnumerator* instance = new FileEnumerator();  // lives for the rest of the process
    return *instance;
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
    if (path.empty() || ::chdir(path.c_str()) != 0) {
        fnd::Log::writeLine("Error: Could not set current path '" + pathIn + "' for the file manager.");
        return;
    }
    char cwd[PATH_MAX];
    fileTree.basePath = ::getcwd(cwd, sizeof cwd) ? cwd : path;

    auto& fm = fnd::FileManager::defaultManager();
    auto walker = fm.enumerator(fnd::URL::fileURL(path, true));
    createRoot(path);  // a root it cannot make leaves the tree empty
    if (!fileTree.root) return;
    fileTree.filelist.clear();

    const std::size_t prefix = path == "/" ? 1 : path.size() + 1;
    while (auto next = walker->nextObject()) {
        const std::string& full = next->path();
        const std::string subpath = full.size() > prefix ? full.substr(prefix) : std::string();
        if (subpath.empty()) continue;
        if (isMetadataPath(subpath)) {
            // Removes the link itself, never what a link points to; nothing below it is walked.
            walker->skipDescendants();
            if (auto r = fm.removeItem(fnd::URL::fileURL(path + "/" + subpath)); !r)
                fnd::Log::writeLine(r.error().description);
            continue;
        }
        addEntry(subpath, path);
        const auto& node = fileTree.filelist.back();
        const std::int64_t expected = walker->level() - 1;
        if (node->_indent != expected)
            fnd::Log::writeLine("WARNUNG: Die Verschachtelungstiefe unterscheidet sich! ( indent: " +
                                std::to_string(node->_indent) + " / level: " + std::to_string(expected) + " )");
        node->_indent = expected;
    }
    fnd::Log::writeLine("WARNUNG:  Unbekannter Typ des Dateiobjektes oder <nil>.");
    fileTree.filelist.clear();
}

void FileEnumerator::createRoot(const std::string& path) {
    auto& fm = fnd::FileManager::defaultManager();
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
    setPermissions(*root, path);
    auto attributes = fm.attributesOfItem(fnd::URL::fileURL(path, true));
    if (!attributes) return clear(attributes.error().description);
    root->attributes = *attributes;
    root->uid = root->getSystemFileNumber();
    fileTree.root = root;
}

void FileEnumerator::addEntry(const std::string& subpath, const std::string& rootpath) {
    auto& fm = fnd::FileManager::defaultManager();
    const std::string full = rootpath + "/" + subpath;
    bool isDir = false;
    const bool exists = fm.fileExists(full, &isDir);
    std::shared_ptr<File> node = isDir ? std::make_shared<Folder>() : std::make_shared<File>();
    node->exists = exists;
    node->isDirectory = isDir;
    node->rootpath = rootpath;
    node->setSubpath(subpath);
    fileTree.findParent(node);
    setPermissions(*node, full);
    if (auto attributes = fm.attributesOfItem(fnd::URL::fileURL(full, isDir)))
        node->attributes = *attributes;
    else
        fnd::Log::writeLine("Error(code: " + std::to_string(attributes.error().code) + ", \"" +
                            attributes.error().description + "\")");
    node->uid = node->getSystemFileNumber();
    fileTree.filelist.push_back(node);
}

}  // namespace zq
