#pragma once
// A small record naming an audio-unit preset by its component's manufacturer, type and subtype
// codes, a version and an opaque byte buffer, stored as an XML property list.
// Its lines are printed at once on the calling thread.

#include <cstdint>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace zq {

class PresetHeader {
public:
    PresetHeader() = default;

    // The codes as four-character words; values outside 32 bits keep their low 32 bits.
    std::uint32_t getManufacturer() const { return std::uint32_t(manufacturer); }
    std::uint32_t getType() const { return std::uint32_t(type); }
    std::uint32_t geSubtype() const { return std::uint32_t(subtype); }
    float geVersion() const { return version; }

    fnd::PlistDictionary toDictionary() const;
    // Takes the five known keys (values of the wrong kind are skipped with a line) and prints the
    // code of each of the three code keys.
    void fromDictionary(const fnd::PlistDictionary& dict);
    void saveToFile(const fnd::URL& url) const;
    // Leaves the record unchanged when the file cannot be read or holds no dictionary.
    void loadFromFile(const fnd::URL& url);

    fnd::PlistData data;
    std::int64_t manufacturer = 0;
    std::int64_t type = 0;
    std::int64_t subtype = 0;
    float version = 0.0f;
};

}  // namespace zq
