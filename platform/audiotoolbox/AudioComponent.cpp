/*
 * Finds, describes and instantiates audio components. Components come from two sources: those
 * registered in memory, and property-list manifests found in the search folders, which are scanned
 * on the first query and again on each rescan. A query compares descriptions and returns shared
 * component records. Instantiation takes such a record, obtains a factory from its maker function
 * or from an entry point in its library, and asks that factory for a unit. Libraries are checked
 * as ELF files before dlopen and their handles cached by path. Asynchronous instantiation runs on
 * one lazily started callback thread, which must be drained from outside its own tasks.
 */
#include "platform/audiotoolbox/AudioComponent.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RegularFile.h"

namespace au {

namespace fs = std::filesystem;


// ---- descriptions

std::string fourCCString(FourCharCode code) {
    // The most significant byte becomes the first character, so 0x61756678 gives "aufx". Bytes
    // outside printable ASCII turn into '?', which means the text is for display and cannot always
    // be converted back: 0x61756600 gives "auf?".
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xFF);
        s[std::size_t(i)] = (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    return s;
}

// Accepts exactly four bytes of any value and packs them with the first byte highest, so "aufx"
// becomes 0x61756678. Shorter codes must be padded by the caller, for example with spaces.
std::optional<FourCharCode> fourCCFromString(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    FourCharCode code = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite the bytes already packed above it.
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
}

// `c` is the component and `q` the query; the arguments are not interchangeable. A zero code in
// the query matches anything, while a zero code in the component matches only a zero in the query.
bool componentMatches(const AudioComponentDescription& c, const AudioComponentDescription& q) {
    if (q.componentType != 0 && q.componentType != c.componentType) return false;
    if (q.componentSubType != 0 && q.componentSubType != c.componentSubType) return false;
    if (q.componentManufacturer != 0 && q.componentManufacturer != c.componentManufacturer) return false;
    // Only flag bits selected by the query's mask count, and the component's own mask is ignored.
    // With mask 0x2 and query flags 0x2, component flags 0x3 match and 0x1 do not; a mask of 0
    // accepts every component.
    return (c.componentFlags & q.componentFlagsMask) == (q.componentFlags & q.componentFlagsMask);
}

std::string describe(const AudioComponentDescription& d) {
    // The width of 10 includes the "0x" prefix, so flags of 2 print as 0x00000002.
    return fmt::format("{} {} {} flags {:#010x} mask {:#010x}", fourCCString(d.componentType),
                       fourCCString(d.componentSubType), fourCCString(d.componentManufacturer), d.componentFlags,
                       d.componentFlagsMask);
}

// ---- AudioComponent

std::string AudioComponent::manufacturerName() const {
    // Names follow the pattern "Maker: Unit", split at the first colon that is followed by a
    // space. Without that separator the manufacturer is empty and unitName() returns the whole
    // name, so no text is lost.
    auto colon = name.find(": ");
    return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

std::string AudioComponent::unitName() const {
    auto colon = name.find(": ");
    // Skips the two separator characters. Later separators stay in the unit name: "Maker: Echo:
    // Tape" yields "Echo: Tape".
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Validates the manifest field by field and returns at the first problem, with an error that names
// the manifest. The library is not opened here, so a manifest whose library is absent still yields
// a component and the failure appears at instantiation.
fnd::Result<AudioComponent> AudioComponent::fromManifest(const fnd::PlistValue& manifest, const std::string& manifestPath) {
    const auto fail = [&](const std::string& why) {
        return fnd::Error{kAudioUnitErr_InvalidFile, fmt::format("component manifest {}: {}", manifestPath, why)};
    };
    const fnd::PlistDictionary* dict = manifest.dictionary();
    if (dict == nullptr) return fail("not a dictionary");
    const auto get = [&](const char* key) -> const fnd::PlistValue* {
        auto it = dict->find(key);
        return it == dict->end() ? nullptr : &it->second;
    };
    // A code may be written as a four-byte string or as an integer that fits 32 bits. A missing
    // key, a string of another length, another value type or an out-of-range number all give
    // nullopt.
    const auto code = [&](const char* key) -> std::optional<FourCharCode> {
        const fnd::PlistValue* v = get(key);
        if (v == nullptr) return std::nullopt;
        if (v->string() != nullptr) return fourCCFromString(*v->string());
        if (v->integer() != nullptr && *v->integer() >= 0 && *v->integer() <= 0xFFFFFFFFll) return FourCharCode(*v->integer());
        return std::nullopt;
    };
    // Unlike `code`, a missing key is acceptable here and gives the fallback; nullopt is reserved
    // for a key that is present but unusable, so that a mistyped value is reported instead of
    // silently becoming the default.
    const auto uint32 = [&](const char* key, std::uint32_t fallback) -> std::optional<std::uint32_t> {
        const fnd::PlistValue* v = get(key);
        if (v == nullptr) return fallback;
        if (v->integer() != nullptr && *v->integer() >= 0 && *v->integer() <= 0xFFFFFFFFll) return std::uint32_t(*v->integer());
        return std::nullopt;
    };

    AudioComponent c;
    const auto type = code("type");
    const auto subtype = code("subtype");
    const auto manufacturer = code("manufacturer");
    // A type of zero is refused because zero means "any" in a query. Zero is accepted for the
    // subtype and manufacturer when given as an integer.
    if (!type || !subtype || !manufacturer || *type == 0) {
        return fail("\"type\", \"subtype\" and \"manufacturer\" must be four-character codes");
    }
    const auto flags = uint32("flags", 0);
    const auto version = uint32("version", 0);
    if (!flags || !version) return fail("\"flags\" and \"version\" must be non-negative 32-bit integers");
    // The last member is the flags mask, which has a meaning only in queries, so a component's own
    // is left at zero.
    c.description = {*type, *subtype, *manufacturer, *flags, 0};
    c.version = *version;

    const fnd::PlistValue* name = get("name");
    if (name == nullptr || name->string() == nullptr || name->string()->empty()) return fail("\"name\" missing");
    c.name = *name->string();

    const fnd::PlistValue* library = get("library");
    if (library == nullptr || library->string() == nullptr || library->string()->empty()) return fail("\"library\" missing");
    fs::path lib(*library->string());
    // A relative library path counts from the manifest's folder, not from the working directory:
    // "../lib/a.so" in /p/comp/x.plist becomes /p/lib/a.so. The normalization is purely textual,
    // so symbolic links are not resolved.
    if (lib.is_relative()) lib = fs::path(manifestPath).parent_path() / lib;
    c.libraryPath = lib.lexically_normal().string();

    c.factorySymbol = AU_AUDIO_UNIT_FACTORY_DEFAULT_SYMBOL;
    if (const fnd::PlistValue* factory = get("factory")) {
        if (factory->string() == nullptr || factory->string()->empty()) return fail("\"factory\" must be a symbol name");
        c.factorySymbol = *factory->string();
    }
    c.manifestPath = manifestPath;
    return c;
}

// ---- platform callback thread

namespace {

// A task queue served by at most one thread at a time, started by the first post. Tasks run one
// after another in posting order, so a slow task delays all later ones. A task must not let an
// exception escape, as that would terminate the process.
class CallbackThread {
public:
    // Drains the queue before the members go away; a std::thread that is still joinable at
    // destruction would terminate the process.
    ~CallbackThread() { finish(); }
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // `running_` is cleared under the same mutex that is held here, so a false value means the
        // old thread has already decided to return and will not pick up the new task. Joining it
        // under the lock cannot deadlock, since it no longer needs the mutex.
        if (!running_) {
            // The slot may still hold a thread that has returned: it is joined before it is replaced.
            if (thread_.joinable()) thread_.join();
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
    }
    // Runs what was posted, also what its tasks post, then ends the thread; a later post starts a new
    // one. Not from a task.
    void finish() {
        // Repeats because a post may start a new thread while the previous one is being joined.
        // The loop ends when the slot holds no joinable thread.
        for (;;) {
            std::thread ending;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A thread cannot join itself, so a call from a task returns at once without
                // waiting for the queue to empty.
                if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
                stopping_ = true;
                // The thread is moved out so that the join can happen without the mutex, which the
                // remaining tasks need for taking work and for posting more.
                ending = std::move(thread_);
            }
            cv_.notify_all();
            ending.join();
            std::lock_guard<std::mutex> lock(mutex_);
            // Reset only after the join, so the ending thread cannot miss the request. A thread
            // started in the meantime may still see the flag set; it then runs its tasks and
            // exits, and the next pass joins it.
            stopping_ = false;
        }
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                // Stopping alone does not end the loop: the thread leaves only once the queue is
                // empty, so everything already posted still runs.
                if (tasks_.empty()) {  // stopping with nothing left
                    running_ = false;
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Called with the mutex released, so a task can post further tasks without
            // deadlocking. An empty function is dropped instead of being called, which would
            // throw.
            if (task) task();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool running_ = false;  // a thread runs, or will run, the tasks
    std::thread thread_;
};

CallbackThread& callbackThread() {
    static CallbackThread thread;
    return thread;
}

// Loaded plug-in libraries stay loaded for the life of the process: units, factories and their code
// may be referenced from anywhere until then.
struct LibraryCache {
    std::mutex mutex;
    std::map<std::string, void*> handles;
};
LibraryCache& libraries() {
    static LibraryCache cache;
    return cache;
}

// Reads `count` bytes at `offset`; false when the file ends before.
bool readAt(int fd, std::uint64_t offset, void* into, std::size_t count) {
    auto* p = static_cast<char*>(into);
    while (count > 0) {
        // pread may deliver fewer bytes than asked, so the loop continues from where it stopped.
        // It also leaves the descriptor's file position alone, so calls do not depend on each
        // other's order.
        const ssize_t n = ::pread(fd, p, count, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n, offset += std::uint64_t(n), count -= std::size_t(n);
    }
    return true;
}

// The ELF identity of this process's own program: the class, byte order and machine a library must share.
const ElfW(Ehdr)* ownHeader() {
    // Read once, on first use, and kept for the life of the process. A failure is remembered too:
    // the function then keeps returning null and checkSharedObject() compares only the ELF class.
    static const std::optional<ElfW(Ehdr)> header = [] {
        std::optional<ElfW(Ehdr)> h;
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return h;
        ElfW(Ehdr) e{};
        if (readAt(fd, 0, &e, sizeof e)) h = e;
        ::close(fd);
        return h;
    }();
    return header ? &*header : nullptr;
}

}  // namespace

// Inspects the file's headers without running any of its code, so that a truncated or foreign
// library gives a precise error before dlopen maps it. Success does not promise that dlopen will
// succeed: symbols and dependencies are not examined.
fnd::Result<void> checkSharedObject(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        return fnd::Error{kAudioUnitErr_FailedInitialization,
                          fmt::format("could not load {}: it is not a complete shared object for this machine ({})",
                                      path, why)};
    };
    // Opened without waiting: a FIFO named as the library must not block the scan.
    std::string why;
    auto opened = fnd::openRegularFile(path, &why);
    if (!opened && (opened.error().code == EINVAL || opened.error().code == EISDIR)) return refuse("not a regular file");
    if (!opened)
        return fnd::Error{kAudioUnitErr_FailedInitialization,
                          fmt::format("could not load {}: {}", fnd::printable(path), why)};
    const int fd = opened->fd.get();
    const std::uint64_t size = opened->size;
    ElfW(Ehdr) e{};
    unsigned char magic[SELFMAG] = {};
    // The magic is read separately from the full header so that a short file gets the right
    // message: a text file has no ELF header, while a cut-off library is reported with its size.
    if (!readAt(fd, 0, magic, SELFMAG) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) return refuse("no ELF header");
    if (!readAt(fd, 0, &e, sizeof e)) return refuse(fmt::format("{} bytes, shorter than an ELF header", size));
    const ElfW(Ehdr)* own = ownHeader();
    const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (e.e_ident[EI_CLASS] != ownClass ||
        (own && (e.e_ident[EI_DATA] != own->e_ident[EI_DATA] || e.e_machine != own->e_machine)))
        return refuse("built for another machine");
    // Position-independent executables carry ET_DYN as well, so they pass this test and are left
    // for dlopen to judge.
    if (e.e_type != ET_DYN) return refuse("not a shared object");
    // The loop below steps through the table in units of sizeof(Phdr), which is only valid if the
    // file declares the same entry size.
    if (e.e_phentsize != sizeof(ElfW(Phdr)) || e.e_phnum == 0) return refuse("no program headers");
    const std::uint64_t headersEnd = std::uint64_t(e.e_phoff) + std::uint64_t(e.e_phnum) * sizeof(ElfW(Phdr));
    // The offset is tested on its own first, because a huge value could make the sum wrap round to
    // a small number that looks as if it fits.
    if (e.e_phoff > size || headersEnd > size)
        return refuse(fmt::format("its program headers end at byte {}, the file has {}", headersEnd, size));
    // Every segment the loader maps must lie inside the file: mapping past its end faults on first use.
    for (unsigned i = 0; i < e.e_phnum; ++i) {
        ElfW(Phdr) ph{};
        if (!readAt(fd, e.e_phoff + std::uint64_t(i) * sizeof ph, &ph, sizeof ph)) return refuse("unreadable program header");
        if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
        const std::uint64_t end = std::uint64_t(ph.p_offset) + std::uint64_t(ph.p_filesz);
        // The first comparison catches a sum that wrapped. Otherwise the end is held against the
        // file size: offset 4096 plus 1280 bytes ends at 5376, which is refused in a file of 5000
        // bytes.
        if (end < ph.p_offset || end > size)
            return refuse(fmt::format("a segment ends at byte {}, the file has {}", end, size));
    }
    return {};
}

namespace {

// The cache lock is held through the check and dlopen, so two callers asking for the same path
// cannot both load it; loads of different libraries wait for each other too. Code that runs during
// dlopen, such as a library's static initializers, must therefore not come back here.
fnd::Result<void*> loadLibrary(const std::string& path) {
    auto& cache = libraries();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // The key is the path text as given, and a hit skips the file check, so a file replaced on
    // disk is not noticed. Failures are not stored, so a later call tries again.
    if (auto it = cache.handles.find(path); it != cache.handles.end()) return it->second;
    if (auto complete = checkSharedObject(path); !complete) return complete.error();
    // RTLD_NOW reports unresolved symbols here as an error instead of at a later call. RTLD_LOCAL
    // keeps the library's symbols out of the lookup of others, so plug-ins can export the same
    // factory name.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fnd::Error{kAudioUnitErr_FailedInitialization, fmt::format("could not load {}: {}", fnd::printable(path),
                                                                          why != nullptr ? why : "unknown error")};
    }
    cache.handles.emplace(path, handle);
    return handle;
}

// Folder of this library's install prefix: <prefix>/lib/libzq_platform.so.
std::string platformPrefix() {
    Dl_info info{};
    // Looks up the file that contains this very function, which finds the prefix wherever the
    // library is installed. An empty result means it is unknown, and searchFolders() then leaves
    // that folder out.
    if (dladdr(reinterpret_cast<void*>(&platformPrefix), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    fs::path lib = fs::weakly_canonical(fs::path(info.dli_fname), ec);
    if (ec) return {};
    // Removes the file name and then the "lib" folder: /opt/x/lib/libzq_platform.so gives /opt/x.
    return lib.parent_path().parent_path().string();
}

}  // namespace

void runOnPlatformCallbackThread(std::function<void()> task) { callbackThread().post(std::move(task)); }

void finishPlatformCallbacks() { callbackThread().finish(); }


// ---- registry

AudioComponentRegistry& AudioComponentRegistry::shared() {
    static AudioComponentRegistry registry;
    return registry;
}

AudioComponentToken AudioComponentRegistry::registerComponent(const AudioComponentDescription& description,
                                                              const std::string& name, std::uint32_t version,
                                                              AudioComponentFactoryMaker makeFactory) {
    auto c = std::make_shared<AudioComponent>();
    c->description = description;
    c->name = name;
    c->version = version;
    c->makeFactory = std::move(makeFactory);
    std::lock_guard<std::mutex> lock(mutex_);
    // The token is read and advanced under the lock, so each registration gets its own, even when
    // the same description is registered twice.
    memory_.push_back({nextToken_, std::move(c)});
    return nextToken_++;
}

// Leaves `makeFactory` empty, which is what sends instantiateNow() down the library route. The
// path is not checked or loaded until then.
AudioComponentToken AudioComponentRegistry::registerLibraryComponent(const AudioComponentDescription& description,
                                                                     const std::string& name, std::uint32_t version,
                                                                     const std::string& libraryPath,
                                                                     const std::string& factorySymbol) {
    auto c = std::make_shared<AudioComponent>();
    c->description = description;
    c->name = name;
    c->version = version;
    c->libraryPath = libraryPath;
    c->factorySymbol = factorySymbol;
    std::lock_guard<std::mutex> lock(mutex_);
    memory_.push_back({nextToken_, std::move(c)});
    return nextToken_++;
}

void AudioComponentRegistry::unregisterComponent(AudioComponentToken token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown token changes nothing. Callers that already hold the component keep it alive
    // through their shared pointer and can still instantiate it.
    std::erase_if(memory_, [token](const Entry& e) { return e.token == token; });
}

// Folders are listed in order of precedence: the environment variable, the install prefix, then
// the user's data folder. Repeats are dropped by exact text and the first position is kept;
// existence is left to the scan.
std::vector<std::string> AudioComponentRegistry::searchFolders() {
    std::vector<std::string> folders;
    const auto add = [&](const std::string& folder) {
        if (folder.empty()) return;
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    };
    if (const char* env = std::getenv("ZQ_COMPONENT_PATH")) {
        std::string_view rest(env);
        // Takes one colon-separated entry per pass. For "/a::/b" the passes yield "/a", an empty
        // entry that `add` ignores, and "/b", where no colon is left and the loop stops.
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (const std::string prefix = platformPrefix(); !prefix.empty()) add(prefix + "/lib/zov-quintara/components");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated as unset, as the base directory convention requires, and
    // HOME is used instead.
    if (xdg != nullptr && *xdg == '/') {
        add(std::string(xdg) + "/zov-quintara/components");
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        add(std::string(home) + "/.local/share/zov-quintara/components");
    }
    return folders;
}

// Affects later scans only; components already found stay as they are until rescan().
void AudioComponentRegistry::setManifestReader(AudioComponentManifestReader reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_ = std::move(reader);
}

void AudioComponentRegistry::rescan() {
    std::lock_guard<std::mutex> lock(mutex_);
    scanLocked();
}

// Rebuilds the folder list from scratch and leaves in-memory registrations untouched. The caller
// must hold `mutex_`. The manifest reader runs under that lock, so it must not call back into the
// registry.
void AudioComponentRegistry::scanLocked() {
    // Set even if nothing is found, so an empty result does not cause a new scan on every query.
    scanned_ = true;
    folders_.clear();
    for (const auto& folder : searchFolders()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        std::vector<std::string> files;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The size test requires at least one character before the six of ".plist".
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && it->is_regular_file(ec)) {
                files.push_back(it->path().string());
            }
        }
        // Directory iteration has no defined order; sorting makes the order of components the same
        // on every scan.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto plist = reader_ ? reader_(file) : fnd::PropertyList::readFile(file);
            if (!plist) {
                fnd::Log::writeLine(fmt::format("AudioComponentRegistry: skipping {}: {}", fnd::printable(file),
                                                plist.error().description));
                // One bad manifest costs only its own component; the scan logs it and goes on.
                continue;
            }
            auto component = AudioComponent::fromManifest(*plist, file);
            if (!component) {
                fnd::Log::writeLine(fmt::format("AudioComponentRegistry: skipping {}", component.error().description));
                continue;
            }
            folders_.push_back(std::make_shared<const AudioComponent>(std::move(*component)));
        }
    }
}

// Results come in a fixed order: memory registrations first, in registration order, then folder
// components in search order. Components with equal descriptions are all returned, so a caller
// taking the first prefers the in-memory one.
std::vector<std::shared_ptr<const AudioComponent>> AudioComponentRegistry::componentsMatching(
    const AudioComponentDescription& description) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scanned_) scanLocked();
    std::vector<std::shared_ptr<const AudioComponent>> out;
    for (const auto& e : memory_) {
        if (componentMatches(e.component->description, description)) out.push_back(e.component);
    }
    for (const auto& c : folders_) {
        if (componentMatches(c->description, description)) out.push_back(c);
    }
    return out;
}

// Runs entirely on the calling thread and reports most failures as errors. The registry lock is
// not taken, so a factory may query or register components while it creates its unit.
fnd::Result<std::shared_ptr<AUAudioUnit>> AudioComponentRegistry::instantiateNow(
    const std::shared_ptr<const AudioComponent>& component, AudioComponentInstantiationOptions) {
    if (!component) return fnd::Error{kAudio_ParamError, "no component"};
    std::shared_ptr<AUAudioUnitFactory> factory;
    if (component->makeFactory) {
        factory = component->makeFactory();
        if (!factory) return fnd::Error{kAudioUnitErr_FailedInitialization, fmt::format("{}: no factory", component->name)};
    } else {
        auto handle = loadLibrary(component->libraryPath);
        if (!handle) return handle.error();
        dlerror();
        void* symbol = dlsym(*handle, component->factorySymbol.c_str());
        if (symbol == nullptr) {
            return fnd::Error{kAudioUnitErr_FailedInitialization,
                              fmt::format("{} has no factory entry point {}", component->libraryPath, component->factorySymbol)};
        }
        auto entry = reinterpret_cast<AUAudioUnitFactoryEntryPoint>(symbol);
        AUAudioUnitFactory* raw = nullptr;
        // The entry point is plug-in code; an exception from it is turned into the same error as a
        // null return.
        try {
            raw = entry();
        } catch (...) {
            raw = nullptr;
        }
        if (raw == nullptr) {
            return fnd::Error{kAudioUnitErr_FailedInitialization,
                              fmt::format("{}: {} returned no factory", component->libraryPath, component->factorySymbol)};
        }
        factory = raw->makeShared();
    }
    fnd::Result<std::shared_ptr<AUAudioUnit>> created = fnd::Error{kAudioUnitErr_FailedInitialization, ""};
    try {
        created = factory->createAudioUnit(component->description);
    } catch (const std::exception& e) {
        created = fnd::Error{kAudioUnitErr_FailedInitialization, fmt::format("{}: factory failed: {}", component->name, e.what())};
    } catch (...) {
        created = fnd::Error{kAudioUnitErr_FailedInitialization, fmt::format("{}: factory failed", component->name)};
    }
    if (!created) return created.error();
    // A factory can report success and still hand back a null unit; this is turned into an error
    // so that callers can use a successful result without a null test.
    if (!*created) return fnd::Error{kAudioUnitErr_FailedInitialization, fmt::format("{}: factory made no unit", component->name)};
    (*created)->setOrigin(component, std::move(factory));
    return created;
}

void AudioComponentRegistry::instantiate(const std::shared_ptr<const AudioComponent>& component,
                                         AudioComponentInstantiationOptions options, AUAudioUnit::Completion completion) {
    // The task holds its own reference to the component, so unregistering it or rescanning before
    // the task runs does no harm. The completion is called on the callback thread, after
    // instantiate() may already have returned, and receives failures as well as units.
    runOnPlatformCallbackThread([this, component, options, completion = std::move(completion)] {
        auto result = instantiateNow(component, options);
        if (completion) completion(std::move(result));
    });
}

}  // namespace au
