/*
 * Reads and writes the ID, enabled flag and description that the LFO, amplifier and oscillator
 * nodes have in common; parseValue hands its key to readSwitchKey, and toDictionary builds the
 * output from the same fields.
 */
#include "shared/sampler/AU_LFO.h"

namespace zq {

AU_SwitchableNode::AU_SwitchableNode(const char* typeLabel, bool enabledByDefault)
    : ID(makeField<AU_Integer>("ID", 0)), enabled(makeField<AU_Boolean>("enabled", enabledByDefault)) {
    _type = typeLabel;
}

bool AU_SwitchableNode::readSwitchKey(const std::string& key, const fnd::PlistValue& value) {
    if (key == "ID") {
        ID->read(value);
    } else if (key == "enabled") {
        enabled->read(value);
    } else if (key == "description") {
        readDescription(*this, value);
    } else {
        return false;
    }
    return true;
}

void AU_SwitchableNode::parseValue(const std::string& key, const fnd::PlistValue& value) { readSwitchKey(key, value); }

bool AU_SwitchableNode::knowsKey(const std::string& key) const {
    return key == "ID" || key == "enabled" || key == "description";
}

fnd::PlistDictionary AU_SwitchableNode::toDictionary() {
    // Cleared first, so a key left from an earlier call does not stay in the output.
    _dictionary.clear();
    _dictionary["ID"] = ID->value;
    _dictionary["enabled"] = enabled->value;
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
