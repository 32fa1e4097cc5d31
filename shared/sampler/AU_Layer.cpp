/*
 * Builds a layer with its default routings, fills it from property-list values and writes it back.
 * The parse methods take one key each: an array refills a list in place, a dictionary replaces a
 * node, and other values go to the scalar fields by name. scalars() is the common list of those
 * fields for reading, key checks and children(), so a scalar added there is covered in all three.
 * toDictionary() is written out by hand and leaves out some values that equal the constructor's
 * defaults, which ties its conditions to the constructor.
 */
#include "shared/sampler/AU_Layer.h"

namespace zq {

namespace {

// One row of the table below. The rows are filled by position, so the field order here must match
// theirs. Each row gives either a scale or a minimum and maximum, and holds kNotSetReal for the
// other.
struct DefaultConnection {
    const char* description;
    std::int64_t transform;
    std::int64_t destination;
    std::int64_t source;
    std::int64_t control;
    bool inverse;
    float scale;
    float minValue;
    float maxValue;
};

// The routings every new layer starts with, in this order (their position is their ID).
constexpr DefaultConnection kDefaultConnections[] = {
    {"Key number to Pitch", 1, 0x30B00000, 300, 0, false, 12800.0f, kNotSetReal, kNotSetReal},
    {"Velocity to Gain", 2, 0x50100000, 301, 0, true, -96.0f, kNotSetReal, kNotSetReal},
    {"Controller 007 to Gain", 2, 0x50100000, 7, 0, true, -96.0f, kNotSetReal, kNotSetReal},
    {"Controller 011 to Gain", 2, 0x50100000, 11, 0, true, -96.0f, kNotSetReal, kNotSetReal},
    {"Controller 010 to Pan", 1, 0x50200000, 10, 0, false, kNotSetReal, -0.508f, 0.508f},
    {"Envelope1 to Gain", 1, 0x50100000, 0x20000000, 0, true, -96.0f, kNotSetReal, kNotSetReal},
    {"LFO1 to Pitch", 1, 0x30B00000, 0x10000000, 1, false, kNotSetReal, -50.0f, 50.0f},
    {"Pitch Bend to Pitch", 1, 0x30B00000, 224, 242, false, kNotSetReal, -1200.0f, 1200.0f},
    {"UPN 1 to Pitch", 1, 0x30B00000, 242, 0, false, kNotSetReal, -100.0f, 100.0f},
    {"Controller 074 to Cutoff", 1, 0x41500000, 74, 0, false, 12800.0f, kNotSetReal, kNotSetReal},
    {"Controller 071 to Resonance", 1, 0x41600000, 71, 0, false, 40.0f, kNotSetReal, kNotSetReal},
    {"Controller 073 to Attack", 1, 0x22000000, 73, 0, false, 10.0f, kNotSetReal, kNotSetReal},
    {"Controller 075 to Decay", 1, 0x22200000, 75, 0, false, 10.0f, kNotSetReal, kNotSetReal},
    {"Controller 072 to Release", 1, 0x22300000, 72, 0, false, 10.0f, kNotSetReal, kNotSetReal},
};

// Empties `list` and refills it from an array of dictionaries; each element takes its position as ID.
template <typename List>
void readList(List& list, const fnd::PlistArray& array) {
    using Element = typename decltype(list.values)::value_type::element_type;
    list.values.clear();
    std::int64_t position = 0;
    for (const auto& entry : array) {
        auto element = std::make_shared<Element>();
        element->parse(*entry.dictionary());
        // Set after parse(), which may have read an ID from the entry: entries stored with IDs 5
        // and 9 end up as 0 and 1.
        element->ID->value = position++;
        list.values.push_back(std::move(element));
    }
}

// Writes the elements in list order, so the positions that readList turns into IDs survive a round
// trip.
template <typename Node>
fnd::PlistArray writeList(const std::vector<std::shared_ptr<Node>>& values) {
    fnd::PlistArray out;
    out.reserve(values.size());
    for (const auto& v : values) out.emplace_back(v->toDictionary());
    return out;
}

}  // namespace

// The names given to the fields are spelled exactly as the keys in toDictionary(), spaces
// included, because reading finds a scalar by its name.
AU_Layer::AU_Layer()
    : Connections(std::make_shared<AU_Connections>()),
      LFOs(std::make_shared<AU_LFOs>()),
      Envelopes(std::make_shared<AU_Envelopes>()),
      Amplifier(std::make_shared<AU_Amplifier>()),
      Oscillator(std::make_shared<AU_Oscillator>()),
      Filters(std::make_shared<AU_Filters>()),
      Zones(std::make_shared<AU_Zones>()),
      ID(makeField<AU_Integer>("ID", 0)),
      enabled(makeField<AU_Boolean>("enabled", true)),
      name(makeField<AU_String>("name", "New Layer")),
      coarse_tune(makeField<AU_Integer>("coarse tune", 0)),
      fine_tune(makeField<AU_Real>("fine tune", 0.0f)),
      min_key(makeField<AU_Integer>("min key", 0)),
      max_key(makeField<AU_Integer>("max key", 127)),
      min_vel(makeField<AU_Integer>("min vel", 1)),
      max_vel(makeField<AU_Integer>("max vel", 127)),
      key_offset(makeField<AU_Integer>("key offset", 0)),
      vel_offset(makeField<AU_Integer>("vel offset", 0)),
      gain(makeField<AU_Real>("gain", 0.0f)),
      pan(makeField<AU_Real>("pan", 0.0f)),
      sel_ctrlr(makeField<AU_Integer>("sel ctrlr", 0)),
      sel_ctrlr_min_val(makeField<AU_Integer>("sel ctrlr min val", 0)),
      sel_ctrlr_max_val(makeField<AU_Integer>("sel ctrlr max val", 127)),
      self_exclusive(makeField<AU_Boolean>("self exclusive", true)),
      trigger_mode(makeField<AU_Integer>("trigger mode", kNotSet)),
      zone_select(makeField<AU_Integer>("zone select", kNotSet)),
      voice_count(makeField<AU_Integer>("voice count", 64)) {
    _type = "Layer";
    // IDs count up from 0 in table order, so the 14 rows get 0 to 13, the same numbering readList
    // gives to a list that is read in.
    std::int64_t id = 0;
    for (const auto& d : kDefaultConnections) {
        auto c = std::make_shared<AU_Connection>();
        c->ID->value = id++;
        c->enabled->value = true;
        c->_description = d.description;
        c->transform->value = d.transform;
        c->destination->value = d.destination;
        c->source->value = d.source;
        c->control->value = d.control;
        c->inverse->value = d.inverse;
        c->scale->value = d.scale;
        c->min_value->value = d.minValue;
        c->max_value->value = d.maxValue;
        Connections->values.push_back(std::move(c));
    }
}

// A field missing from this list would be neither read by parseValue nor known to knowsKey. The
// order has no effect on lookup, as each name occurs once.
std::vector<std::shared_ptr<AU_Base>> AU_Layer::scalars() const {
    return {ID,      enabled,    name,       coarse_tune, fine_tune, min_key,           max_key,
            min_vel, max_vel,    key_offset, vel_offset,  gain,      pan,               sel_ctrlr,
            sel_ctrlr_min_val, sel_ctrlr_max_val, self_exclusive, trigger_mode, zone_select, voice_count};
}

std::vector<std::shared_ptr<AU_Base>> AU_Layer::children() const {
    std::vector<std::shared_ptr<AU_Base>> out{Connections, LFOs, Envelopes, Amplifier, Oscillator, Filters, Zones};
    // The temporary vector lives until the loop ends, so its pointers can be moved out instead of
    // copied.
    for (auto& s : scalars()) out.push_back(std::move(s));
    return out;
}

// The list objects themselves stay and only their elements change, so a pointer to a list remains
// valid while pointers to its old elements no longer belong to the layer. An empty array leaves an
// empty list, without the default elements. Other keys are ignored.
void AU_Layer::parseArray(const std::string& key, const fnd::PlistArray& array) {
    if (key == "Connections") readList(*Connections, array);
    else if (key == "Zones") readList(*Zones, array);
    else if (key == "LFOs") readList(*LFOs, array);
    else if (key == "Envelopes") readList(*Envelopes, array);
}

// Starting from a new node means that a key absent from the dictionary falls back to its default
// instead of keeping the earlier value. A pointer taken to the old node is detached from the layer
// afterwards. The new node is not linked to a parent here; AU_Preset does that for the whole tree
// once reading is done.
void AU_Layer::parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) {
    if (key == "Amplifier") {
        Amplifier = std::make_shared<AU_Amplifier>();
        Amplifier->parse(dictionary);
    } else if (key == "Oscillator") {
        Oscillator = std::make_shared<AU_Oscillator>();
        Oscillator->parse(dictionary);
    } else if (key == "Filters") {
        Filters = std::make_shared<AU_Filters>();
        Filters->parse(dictionary);
    }
}

void AU_Layer::parseValue(const std::string& key, const fnd::PlistValue& value) {
    // The name is handled before the loop because the casts below cover integers, reals and
    // booleans, but not strings.
    if (key == "name") {
        name->read(value);
        return;
    }
    if (key == "description") {
        readDescription(*this, value);
        return;
    }
    for (const auto& child : scalars()) {
        if (child->_name != key) continue;
        // The field's own type picks the reader, so a new scalar of one of these three types needs
        // no extra branch.
        if (auto* i = dynamic_cast<AU_Integer*>(child.get())) i->read(value);
        else if (auto* r = dynamic_cast<AU_Real*>(child.get())) r->read(value);
        else if (auto* b = dynamic_cast<AU_Boolean*>(child.get())) b->read(value);
        return;
    }
}

bool AU_Layer::knowsKey(const std::string& key) const {
    // Only the keys with a branch of their own are listed by hand; the scalar names come from the
    // fields.
    static const char* const kLists[] = {"Connections", "LFOs", "Envelopes", "Amplifier", "Oscillator", "Filters", "Zones",
                                         "description"};
    for (const char* k : kLists)
        if (key == k) return true;
    for (const auto& child : scalars())
        if (child->_name == key) return true;
    return false;
}

fnd::PlistDictionary AU_Layer::toDictionary() {
    fnd::PlistDictionary d;
    d["Amplifier"] = Amplifier->toDictionary();
    d["Connections"] = writeList(Connections->values);
    d["Envelopes"] = writeList(Envelopes->values);
    d["Filters"] = Filters->toDictionary();
    d["LFOs"] = writeList(LFOs->values);
    d["Oscillator"] = Oscillator->toDictionary();
    d["Zones"] = writeList(Zones->values);
    d["ID"] = ID->value;
    d["enabled"] = enabled->value;
    d["name"] = name->value;
    // From here on a value equal to the constructor's default may be left out, since a new layer
    // already starts with it when read back. If a default changes there, the number compared here
    // has to change too.
    if (coarse_tune->value != 0) d["coarse tune"] = coarse_tune->value;
    if (fine_tune->value != 0.0f) d["fine tune"] = fine_tune->value;
    d["min key"] = min_key->value;
    d["max key"] = max_key->value;
    if (min_vel->value != 1) d["min vel"] = min_vel->value;
    if (max_vel->value != 127) d["max vel"] = max_vel->value;
    d["key offset"] = key_offset->value;
    d["vel offset"] = vel_offset->value;
    d["gain"] = gain->value;
    d["pan"] = pan->value;
    // The three keys are written as a group. With a controller of 0 the minimum and maximum are
    // left out as well, whatever they hold.
    if (sel_ctrlr->value != 0) {
        d["sel ctrlr"] = sel_ctrlr->value;
        d["sel ctrlr max val"] = sel_ctrlr_max_val->value;
        d["sel ctrlr min val"] = sel_ctrlr_min_val->value;
    }
    d["self exclusive"] = self_exclusive->value;
    if (trigger_mode->value != kNotSet) d["trigger mode"] = trigger_mode->value;
    if (zone_select->value != kNotSet) d["zone select"] = zone_select->value;
    d["voice count"] = voice_count->value;
    // The result goes into _dictionary before the two calls below, which add the description and
    // the kept unknown keys to it. Assigning it later would wipe them out.
    _dictionary = std::move(d);
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
