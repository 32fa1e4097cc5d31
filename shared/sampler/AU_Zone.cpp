/*
 * Converts a sampler zone between its property-list dictionary and typed fields. The constructor
 * gives each field its key text and default; reading finds the field whose name equals the
 * incoming key, and writing rebuilds the shared dictionary from the fields. Keys at their defaults
 * may be left out on writing, so the defaults in the constructor and in the writer must agree.
 */
#include "shared/sampler/AU_Zone.h"

namespace zq {

// The texts are the dictionary keys, spaces included, and must match those used in toDictionary,
// or a value would be written under one key and looked up under another.
AU_Zone::AU_Zone()
    : ID(makeField<AU_Integer>("ID", 0)),
      enabled(makeField<AU_Boolean>("enabled", true)),
      waveform(makeField<AU_Integer>("waveform", -2)),
      name(makeField<AU_String>("name", "Zone")),
      root_key(makeField<AU_Integer>("root key", 69)),
      min_key(makeField<AU_Integer>("min key", 0)),
      max_key(makeField<AU_Integer>("max key", 127)),
      min_vel(makeField<AU_Integer>("min vel", 1)),
      max_vel(makeField<AU_Integer>("max vel", 127)),
      fine_tune(makeField<AU_Real>("fine tune", 0.0f)),
      coarse_tune(makeField<AU_Integer>("coarse tune", 0)),
      gain(makeField<AU_Real>("gain", 0.0f)),
      pan(makeField<AU_Real>("pan", 0.0f)),
      loop_enabled(makeField<AU_Boolean>("loop enabled", false)),
      loop_end(makeField<AU_Integer>("loop end", 4)),
      loop_start(makeField<AU_Integer>("loop start", 0)),
      loop_tune(makeField<AU_Real>("loop tune", 0.0f)),
      looping_mode(makeField<AU_Integer>("looping mode", 0)),
      key_group(makeField<AU_Integer>("key group", 0)),
      pitch_tracking(makeField<AU_Boolean>("pitch tracking", true)) {
    _type = "Zone";
}

// Lookup list for parseValue and knowsKey: a new field missing here would be neither read nor
// recognised.
std::vector<std::shared_ptr<AU_Base>> AU_Zone::children() const {
    return {ID,       enabled,     waveform, name,         root_key,  min_key,    max_key,
            min_vel,  max_vel,     fine_tune, coarse_tune, gain,      pan,        loop_enabled,
            loop_end, loop_start,  loop_tune, looping_mode, key_group, pitch_tracking};
}

void AU_Zone::parseValue(const std::string& key, const fnd::PlistValue& value) {
    // Handled apart because the cast chain below covers only integer, real and boolean fields.
    if (key == "name") {
        name->read(value);
    } else if (key == "description") {
        readDescription(*this, value);
    } else {
        for (const auto& child : children()) {
            if (child->_name != key) continue;
            if (auto* i = dynamic_cast<AU_Integer*>(child.get())) i->read(value);
            else if (auto* r = dynamic_cast<AU_Real*>(child.get())) r->read(value);
            else if (auto* b = dynamic_cast<AU_Boolean*>(child.get())) b->read(value);
            break;
        }
        // Records that the key was present with a number, even one equal to the default: a "loop
        // end" of 4 is then written back instead of being dropped. A value of another type clears
        // the flag.
        if (key == "loop start") hasLoopStart = value.isNumber();
        else if (key == "loop end") hasLoopEnd = value.isNumber();
        else if (key == "loop tune") hasLoopTune = value.isNumber();
    }
}

bool AU_Zone::knowsKey(const std::string& key) const {
    for (const auto& child : children())
        if (child->_name == key) return true;
    // The description is not one of the child fields, so it has to be named here.
    return key == "description";
}

fnd::PlistDictionary AU_Zone::toDictionary() {
    // Starting empty keeps a key written by an earlier call from lingering after its field has
    // returned to the default.
    _dictionary.clear();
    auto& d = _dictionary;
    d["ID"] = ID->value;
    d["enabled"] = enabled->value;
    d["waveform"] = waveform->value;
    d["name"] = name->value;
    d["root key"] = root_key->value;
    d["min key"] = min_key->value;
    d["max key"] = max_key->value;
    // Omitted values come back from the constructor when a new zone reads the dictionary, so
    // changing a default there without changing it here would alter the zone on a round trip.
    if (min_vel->value != 1) d["min vel"] = min_vel->value;
    if (max_vel->value != 127) d["max vel"] = max_vel->value;
    if (fine_tune->value != 0.0f) d["fine tune"] = fine_tune->value;
    if (coarse_tune->value != 0) d["coarse tune"] = coarse_tune->value;
    d["gain"] = gain->value;
    d["pan"] = pan->value;
    d["loop enabled"] = loop_enabled->value;
    if (loop_enabled->value) d["looping mode"] = looping_mode->value;
    if (hasLoopStart || loop_start->value != 0) d["loop start"] = loop_start->value;
    if (hasLoopEnd || loop_end->value != 4) d["loop end"] = loop_end->value;
    if (hasLoopTune || loop_tune->value != 0.0f) d["loop tune"] = loop_tune->value;
    d["key group"] = key_group->value;
    d["pitch tracking"] = pitch_tracking->value;
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
