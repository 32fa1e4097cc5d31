// Reads arbitrary bytes as an HTTP response (the image loaders' reader): a response that parses has a
// status of three digits and a body no larger than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/uikit/URLFetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    auto r = ui::parseHTTPResponse(bytes, 4096);
    if (!r) return 0;
    if (r->httpStatus < 100 || r->httpStatus > 999 || r->bytes.size() > 4096 || r->bytes.size() > size) std::abort();
    return 0;
}
