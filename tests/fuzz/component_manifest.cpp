// Reads arbitrary bytes as a component manifest; a manifest that reads must name a library and an
// entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fnd::PlistData bytes(data, data + size);
    auto value = fnd::PropertyList::read(bytes);
    if (!value) return 0;
    auto component = au::AudioComponent::fromManifest(*value, "/components/fuzz.plist");
    if (component && (component->libraryPath.empty() || component->factorySymbol.empty() || component->name.empty())) {
        std::abort();
    }
    return 0;
}
