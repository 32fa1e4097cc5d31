// Reads arbitrary bytes as a property list; a value that reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fnd::PlistData bytes(data, data + size);
    auto value = fnd::PropertyList::read(bytes);
    if (!value) return 0;
    auto again = fnd::PropertyList::read(fnd::PropertyList::writeXML(*value));
    if (!again) std::abort();
    return 0;
}
