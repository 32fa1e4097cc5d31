// The single-instance socket's request reader on arbitrary bytes, as they come and with a correct outer
// length put in front: it never reads outside the request, and every path it takes is acceptable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/app/HostInstance.h"
#include "platform/foundation/Log.h"

namespace {

void check(const std::string& request) {
    std::vector<std::string> taken;
    std::size_t refused = 0;
    std::string broken;
    const bool framed = zq::HostInstance::parseRequest(request, taken, refused, nullptr, &broken);
    // A refusal of the framing always says where it broke.
    if (!framed && broken.empty()) std::abort();
    std::size_t bytes = 0;
    for (const auto& p : taken) {
        if (!zq::HostInstance::pathProblem(p).empty()) std::abort();
        bytes += p.size() + 4;
    }
    if (framed && bytes + 4 * refused + 4 > request.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        fnd::Log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    std::string framed;
    for (int i = 0; i < 4; ++i) framed.push_back(char((size >> (8 * i)) & 0xff));
    check(framed + bytes);
    return 0;
}
