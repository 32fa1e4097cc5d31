// Reads arbitrary bytes as a property list; a value that reads must either be refused by the writer
// (a text XML cannot hold) or write, read back, and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fnd::PlistData bytes(data, data + size);
    auto value = fnd::PropertyList::read(bytes);
    if (!value) return 0;
    auto written = fnd::PropertyList::writeXML(*value);
    if (!written) return 0;
    auto again = fnd::PropertyList::read(*written);
    if (!again) std::abort();
    auto rewritten = fnd::PropertyList::writeXML(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
