/*
 * Reads and writes a layer's filter settings. parseValue offers a key to the shared switch
 * handling first and then tries the filter's own keys; toDictionary writes the fields whether or
 * not they differ from their defaults.
 */
#include "shared/sampler/AU_Filters.h"

namespace zq {

AU_Filters::AU_Filters()
    : AU_SwitchableNode("Filters", true),
      resonance(makeField<AU_Real>("resonance", -3.0f)),
      cutoff(makeField<AU_Real>("cutoff", 0.0f)),
      type(makeField<AU_Integer>("type", 40)) {}

void AU_Filters::parseValue(const std::string& key, const fnd::PlistValue& value) {
    if (readSwitchKey(key, value)) return;
    if (key == "resonance") {
        resonance->read(value);
    } else if (key == "type") {
        type->read(value);
    } else if (key == "cutoff") {
        cutoff->read(value);
    }
}

bool AU_Filters::knowsKey(const std::string& key) const {
    // Has to match the keys parseValue reads: one listed here but not read there would be lost on
    // writing.
    return AU_SwitchableNode::knowsKey(key) || key == "resonance" || key == "type" || key == "cutoff";
}

fnd::PlistDictionary AU_Filters::toDictionary() {
    _dictionary.clear();
    _dictionary["ID"] = ID->value;
    _dictionary["enabled"] = enabled->value;
    _dictionary["resonance"] = resonance->value;
    _dictionary["type"] = type->value;
    _dictionary["cutoff"] = cutoff->value;
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
