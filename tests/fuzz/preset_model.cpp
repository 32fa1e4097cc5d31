// Reads arbitrary bytes as a sampler preset into the model; a preset that reads must write, read
// back and write again to the same dictionary.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "shared/sampler/AU_Preset.h"

namespace {

// NaN never equals itself, so a dictionary holding one cannot be compared for equality.
bool hasNaN(const fnd::PlistValue& v) {
    if (const auto* r = v.real()) return std::isnan(*r);
    if (const auto* a = v.array()) {
        for (const auto& e : *a)
            if (hasNaN(e)) return true;
    }
    if (const auto* d = v.dictionary()) {
        for (const auto& [k, e] : *d)
            if (hasNaN(e)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fnd::LogCapture quiet;  // keep the warning lines off the fuzzer's output
    auto value = fnd::PropertyList::read(fnd::PlistData(data, data + size));
    if (value && value->isDictionary()) {
        auto preset = zq::AU_Preset::create();
        preset->loadFromDictionary(*value->dictionary());
        preset->_expanded = true;
        zq::ExpandedList rows;
        preset->makeExpandedList(rows, 0);
        preset->correctSamplePool();
        preset->rewritePaths(std::string("/fuzz/"));
        const auto first = preset->toDictionary();

        auto again = fnd::PropertyList::read(fnd::PropertyList::writeXML(fnd::PlistValue(first)));
        if (!again || !again->isDictionary()) std::abort();
        auto second = zq::AU_Preset::create();
        second->loadFromDictionary(*again->dictionary());
        if (!hasNaN(fnd::PlistValue(first)) && second->toDictionary() != first) std::abort();
    }
    fnd::MainQueue::drain();
    quiet.clear();
    return 0;
}
