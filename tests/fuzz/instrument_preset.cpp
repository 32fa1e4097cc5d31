// Reads arbitrary bytes as the instrument's preset document: whatever reads must report only usable
// parameters, write again and read back to the same document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "extension/audiounit/ZOVPreset.h"
#include "platform/foundation/PropertyList.h"

namespace {
class Check final : public zq::ZOVPresetDelegate {
public:
    void onFoundParameter(std::int64_t, const std::string&, std::uint64_t, float value) override {
        if (!std::isfinite(value)) std::abort();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = fnd::PropertyList::read(fnd::PlistData(data, data + size));
    if (!value || !value->dictionary()) return 0;
    Check check;
    zq::ZOVPreset preset;
    preset.patch->fromDictionary(*value->dictionary(), &check);
    auto written = preset.patch->toDictionary();
    zq::ZOVPreset again;
    again.patch->fromDictionary(written, &check);
    if (again.patch->toDictionary() != written) std::abort();
    return 0;
}
