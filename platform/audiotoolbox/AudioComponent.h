#pragma once
// Components: the registry through which a host finds audio units by description and instantiates
// them. Two sources: components registered in memory (tests, built-in units) and manifests found in
// component folders, each naming a plug-in library and its factory entry point.
//
// Search order (deterministic): in-memory components in registration order; then the folders of
// $ZQ_COMPONENT_PATH (colon-separated, in order), then <prefix>/lib/zov-quintara/components, then
// $XDG_DATA_HOME/zov-quintara/components (default ~/.local/share/zov-quintara/components). In each
// folder, the files ending in ".plist", by file name in byte order. A folder listed twice is read once.
// Every component found is listed, duplicates included; hosts take the first match.
//
// Manifest: a property-list dictionary with "type", "subtype", "manufacturer" (four-character
// strings, or integers), "name" (string, "Manufacturer: Name"), optional "version" (integer),
// "flags" (integer), "library" (path of the shared object, relative to the manifest's folder unless
// absolute) and optional "factory" (entry-point symbol, default AU_AUDIO_UNIT_FACTORY_DEFAULT_SYMBOL).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"

namespace au {

class AUAudioUnitFactory;

// "aumu" for 0x61756D75; bytes outside printable ASCII are shown as '?'.
std::string fourCCString(FourCharCode code);
// The code of a four-byte string; nothing for any other length.
std::optional<FourCharCode> fourCCFromString(std::string_view text);
// Type, subtype and manufacturer equal or 0 in `query`; flags compared under the query's mask.
bool componentMatches(const AudioComponentDescription& component, const AudioComponentDescription& query);
// "aumu zqnt RKVN flags 0x00000002 mask 0x00000000"
std::string describe(const AudioComponentDescription& description);

using AudioComponentFactoryMaker = std::function<std::shared_ptr<AUAudioUnitFactory>()>;

class AudioComponent {
public:
    AudioComponentDescription description;
    std::string name;  // "Manufacturer: Name"
    std::uint32_t version = 0;
    // In-memory components: makes the factory.
    AudioComponentFactoryMaker makeFactory;
    // Plug-in components: the library and its entry point.
    std::string libraryPath;
    std::string factorySymbol;
    std::string manifestPath;  // empty unless found in a folder

    std::string manufacturerName() const;
    std::string unitName() const;

    // Reads a manifest dictionary; `manifestPath` anchors a relative library path.
    static fnd::Result<AudioComponent> fromManifest(const fnd::PlistValue& manifest, const std::string& manifestPath);
};

using AudioComponentToken = std::uint64_t;
// Reads a manifest file (replaceable, e.g. for fault injection in tests).
using AudioComponentManifestReader = std::function<fnd::Result<fnd::PlistValue>(const std::string& path)>;

class AudioComponentRegistry {
public:
    static AudioComponentRegistry& shared();

    // In-memory components, listed before those of the folders.
    AudioComponentToken registerComponent(const AudioComponentDescription& description, const std::string& name,
                                          std::uint32_t version, AudioComponentFactoryMaker makeFactory);
    // A plug-in component without a manifest.
    AudioComponentToken registerLibraryComponent(const AudioComponentDescription& description, const std::string& name,
                                                 std::uint32_t version, const std::string& libraryPath,
                                                 const std::string& factorySymbol);
    void unregisterComponent(AudioComponentToken token);

    // Component folders in search order, from the environment at the time of the call.
    static std::vector<std::string> searchFolders();
    // Reads the manifests of the search folders again (done once on the first search otherwise).
    // A manifest that cannot be used gives one log line and is skipped.
    void rescan();
    void setManifestReader(AudioComponentManifestReader reader);

    // Every component matching `description`, in search order.
    std::vector<std::shared_ptr<const AudioComponent>> componentsMatching(const AudioComponentDescription& description);

    // Creates a unit of `component` on the calling thread: loads its library (RTLD_NOW | RTLD_LOCAL,
    // kept loaded), calls its entry point and the factory's `createAudioUnit`.
    fnd::Result<std::shared_ptr<AUAudioUnit>> instantiateNow(const std::shared_ptr<const AudioComponent>& component,
                                                            AudioComponentInstantiationOptions options = 0);
    // As `instantiateNow`, run and completed on the platform callback thread.
    void instantiate(const std::shared_ptr<const AudioComponent>& component, AudioComponentInstantiationOptions options,
                     AUAudioUnit::Completion completion);

private:
    AudioComponentRegistry() = default;
    void scanLocked();

    struct Entry {
        AudioComponentToken token;
        std::shared_ptr<const AudioComponent> component;
    };
    std::mutex mutex_;
    std::vector<Entry> memory_;
    std::vector<std::shared_ptr<const AudioComponent>> folders_;
    bool scanned_ = false;
    AudioComponentToken nextToken_ = 1;
    AudioComponentManifestReader reader_;
};

// Runs `task` on the platform callback thread (one thread, tasks in order).
void runOnPlatformCallbackThread(std::function<void()> task);
// Waits until every task posted so far has run. A program calls it before it ends: a unit still
// being instantiated while the static objects it uses are destroyed would crash the exit.
void finishPlatformCallbacks();

// Whether the file at `path` is a whole ELF shared object for this machine: its header, its program
// headers and the segments the loader maps all lie inside the file. Plug-in libraries are checked
// before they are loaded, since the loader faults on a file cut short instead of refusing it.
fnd::Result<void> checkSharedObject(const std::string& path);

}  // namespace au
