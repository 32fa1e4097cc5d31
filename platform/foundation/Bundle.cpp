/*
 * Finds the folder a loaded module lives in and answers questions about it: its resources, its
 * identifier and where its documents belong. An address is turned into a module file, the file
 * into a resolved path, and that path is the key of a process-wide table of bundles guarded by a
 * mutex. A bundle works out its resource folder and identifier once, when it is built. Resource
 * lookups and document paths are computed at each call, the latter from the environment as it is
 * then.
 */
#include "platform/foundation/Bundle.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/foundation/PropertyList.h"

namespace fnd {
namespace {

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// counts as neither folder nor file.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    // A path that cannot be resolved is kept as given, so the caller still has a usable key.
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Makes an identifier from a file name: "libFoo Bar.so.1" loses "lib", is cut at the first dot to
// "Foo Bar", and gives "org.zov-quintara.Foo-Bar". A name that starts with a dot is not cut there,
// as nothing would be left.
std::string moduleIdentifier(const std::string& executable) {
    std::string name = URL::fileURL(executable).lastPathComponent();
    if (name.rfind("lib", 0) == 0) name.erase(0, 3);
    auto dot = name.find('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::string id;
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    for (char c : name) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '-';
    return "org.zov-quintara." + (id.empty() ? std::string("unknown") : id);
}

// An unset variable and an empty one look the same to the callers.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeFolder() {
    std::string home = envValue("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

}  // namespace

Bundle::Bundle(const std::string& folder, const std::string& executable) : executable_(executable) {
    bundleURL_ = URL::fileURL(folder, true);
    const URL resources = bundleURL_.appendingPathComponent("Resources", true);
    if (isDirectory(resources.path())) resourceURL_ = resources;
    identifier_ = moduleIdentifier(executable.empty() ? folder : executable);
    const URL info = bundleURL_.appendingPathComponent("Info.plist");
    if (isFile(info.path())) {
        auto plist = PropertyList::readFile(info.path());
        if (plist) {
            // Only a non-empty string replaces the identifier made above; an unreadable or
            // incomplete Info.plist leaves it in force.
            if (auto* v = plist->find("CFBundleIdentifier"); v && v->string() && !v->string()->empty())
                identifier_ = *v->string();
        }
    }
}

const Bundle& Bundle::main(const void* moduleAnchor) { return forAddress(moduleAnchor); }

const Bundle& Bundle::forAddress(const void* address) {
    std::string executable;
    Dl_info info{};
    if (address && ::dladdr(address, &info) && info.dli_fname && info.dli_fname[0]) executable = info.dli_fname;
    // The main program may be reported by the name it was started with: resolve it.
    if (executable.empty() || executable.find('/') == std::string::npos) executable = "/proc/self/exe";
    // Links and different spellings of one file must end in the same key, or a module would get
    // several bundles.
    executable = realPath(executable);

    static std::mutex mutex;
    static auto* bundles = new std::map<std::string, std::unique_ptr<Bundle>>();  // kept for the process
    // Held while the bundle is built too, so two threads asking at once share one object.
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = (*bundles)[executable];
    if (!slot) slot = std::make_unique<Bundle>(URL::fileURL(executable).deletingLastPathComponent().path(), executable);
    return *slot;
}

// Not entered in the table: each call builds a new bundle, named after the folder unless its
// Info.plist says otherwise.
std::shared_ptr<Bundle> Bundle::atPath(const std::string& folder) { return std::make_shared<Bundle>(folder, ""); }

URL Bundle::url(const std::string& name, const std::string& ext, const std::string& subdirectory) const {
    if (resourceURL_.isEmpty() || name.empty()) return {};
    URL u = resourceURL_;
    if (!subdirectory.empty()) u = u.appendingPathComponent(subdirectory, true);
    u = u.appendingPathComponent(ext.empty() ? name : name + "." + ext);
    struct stat st {};
    if (::stat(u.path().c_str(), &st) != 0) return {};
    // Rebuilt so that the URL of a folder is marked as one.
    return S_ISDIR(st.st_mode) ? URL::fileURL(u.path(), true) : u;
}

// Goes through the same sources in the same order as documentsURL(); a change to one needs the
// same change in the other.
std::string Bundle::documentsProblem() {
    if (!envValue("ZQ_DOCUMENTS_ROOT").empty()) return {};
    const std::string data = envValue("XDG_DATA_HOME");
    if ((!data.empty() && data.front() == '/') || !homeFolder().empty()) return {};
    return fmt::format("there is no home folder to keep documents in: HOME is not set and user {} has no entry in "
                       "the user database (set HOME or XDG_DATA_HOME)",
                       ::getuid());
}

void Bundle::anchorDocumentsRoot() {
    const std::string root = envValue("ZQ_DOCUMENTS_ROOT");
    if (root.empty() || root.front() == '/') return;
    std::error_code ec;
    // With working folder /work, "../docs/./a" becomes "/docs/a". On an error the variable stays
    // as it was.
    const std::string absolute = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (!ec) ::setenv("ZQ_DOCUMENTS_ROOT", absolute.c_str(), 1);
}

URL Bundle::documentsURL() const {
    std::string root = envValue("ZQ_DOCUMENTS_ROOT");
    if (root.empty()) {
        std::string data = envValue("XDG_DATA_HOME");
        if (data.empty() || data.front() != '/') {  // relative values are ignored, as the XDG rules say
            const std::string home = homeFolder();
            if (home.empty()) return {};
            data = home + "/.local/share";
        }
        root = data + "/zov-quintara";
    }
    return URL::fileURL(root, true).appendingPathComponent(identifier_, true).appendingPathComponent("Documents", true);
}

}  // namespace fnd
