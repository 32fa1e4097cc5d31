/*
 * Reads one modulation routing from a dictionary and writes it back. The fields are named child
 * nodes made in the constructor; parseValue fills them and toDictionary rebuilds the output from
 * their values. The child names double as the list of known keys, so the constructor, children()
 * and parseValue have to agree on the spelling.
 */
#include "shared/sampler/AU_Connection.h"

namespace zq {

// The scale and the two limits start at the not-set marker, so a connection that never receives
// them writes no such keys.
AU_Connection::AU_Connection()
    : ID(makeField<AU_Integer>("ID", 0)),
      enabled(makeField<AU_Boolean>("enabled", true)),
      transform(makeField<AU_Integer>("transform", 0)),
      destination(makeField<AU_Integer>("destination", 0)),
      source(makeField<AU_Integer>("source", 0)),
      control(makeField<AU_Integer>("control", 0)),
      control_inverse(makeField<AU_Boolean>("control-inverse", false)),
      inverse(makeField<AU_Boolean>("inverse", false)),
      scale(makeField<AU_Real>("scale", kNotSetReal)),
      min_value(makeField<AU_Real>("min value", kNotSetReal)),
      max_value(makeField<AU_Real>("max value", kNotSetReal)) {
    _type = "Connection";
}

std::vector<std::shared_ptr<AU_Base>> AU_Connection::children() const {
    return {ID, enabled, transform, destination, source, control, control_inverse, inverse, scale, min_value, max_value};
}

void AU_Connection::parseValue(const std::string& key, const fnd::PlistValue& value) {
    if (key == "ID") ID->read(value);
    else if (key == "enabled") enabled->read(value);
    else if (key == "transform") transform->read(value);
    else if (key == "destination") destination->read(value);
    else if (key == "source") source->read(value);
    else if (key == "control") control->read(value);
    else if (key == "control-inverse") control_inverse->read(value);
    else if (key == "inverse") inverse->read(value);
    else if (key == "scale") scale->read(value);
    else if (key == "min value") min_value->read(value);
    else if (key == "max value") max_value->read(value);
    else if (key == "description") readDescription(*this, value);
}

bool AU_Connection::knowsKey(const std::string& key) const {
    // A field missing from children() would still be read, but its key would also land in
    // _unknownKeys.
    for (const auto& child : children())
        if (child->_name == key) return true;
    return key == "description";
}

fnd::PlistDictionary AU_Connection::toDictionary() {
    // Optional keys are only added below, so without this clear a scale written earlier would
    // survive being unset.
    _dictionary.clear();
    _dictionary["ID"] = ID->value;
    _dictionary["enabled"] = enabled->value;
    _dictionary["transform"] = transform->value;
    _dictionary["destination"] = destination->value;
    _dictionary["source"] = source->value;
    // Exact comparison works because 12345678 is below 2^24 and so has an exact float form. An
    // input scale of -12345678 therefore also counts as not set.
    if (scale->value != kNotSetReal) _dictionary["scale"] = scale->value;
    _dictionary["control"] = control->value;
    _dictionary["control-inverse"] = control_inverse->value;
    _dictionary["inverse"] = inverse->value;
    if (max_value->value != kNotSetReal) {
        _dictionary["min value"] = min_value->value;
        _dictionary["max value"] = max_value->value;
    }
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
