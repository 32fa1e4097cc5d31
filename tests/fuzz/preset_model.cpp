// Reads arbitrary bytes as a sampler preset into the model; a preset that reads must write, read
// back and write again to the same bytes. (Bytes, not dictionaries: a file keeps dates to the second
// and NaN never equals itself, but what is written once must be written again unchanged.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "shared/sampler/AU_Preset.h"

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
        const auto written = fnd::PropertyList::writeXML(fnd::PlistValue(preset->toDictionary()));
        if (!written) {
            fnd::MainQueue::drain();
            quiet.clear();
            return 0;  // a text XML cannot hold: refused by the writer
        }
        const fnd::PlistData& first = *written;

        auto again = fnd::PropertyList::read(first);
        if (!again || !again->isDictionary()) std::abort();
        auto second = zq::AU_Preset::create();
        second->loadFromDictionary(*again->dictionary());
        auto secondText = fnd::PropertyList::writeXML(fnd::PlistValue(second->toDictionary()));
        if (!secondText || *secondText != first) std::abort();
    }
    fnd::MainQueue::drain();
    quiet.clear();
    return 0;
}
