// Reads arbitrary bytes as an effect-bus state. Whatever loads must leave a consistent grid (bus i at
// index i, every bus as wide as the first, within the limits), and saving it and loading that again
// must give the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/engine/InternalBusRenderer.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

namespace {

void checkGrid(const zq::InternalBusRenderer& r) {
    if (std::int64_t(r.busses.size()) > zq::InternalBusRenderer::kMostBusses) std::abort();
    for (std::size_t i = 0; i < r.busses.size(); ++i) {
        if (r.busses[i]->index != std::int64_t(i)) std::abort();
        if (std::int64_t(r.busses[i]->chain.size()) != r.slotCount()) std::abort();
    }
    if (r.slotCount() > zq::InternalBusRenderer::kMostSlots) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fnd::Log::setSink([](std::string_view) {}), true);
    (void)quiet;
    auto value = fnd::PropertyList::read(fnd::PlistData(data, data + size));
    if (value && value->dictionary() != nullptr) {
        zq::InternalBusRenderer r(1, 1);
        r.fromDictionary(*value->dictionary());
        checkGrid(r);
        const auto saved = r.toDictionary();
        zq::InternalBusRenderer again(1, 1);
        again.fromDictionary(saved);
        checkGrid(again);
        if (!r.busses.empty() && again.toDictionary() != saved) std::abort();
    }
    fnd::MainQueue::drain();
    return 0;
}
