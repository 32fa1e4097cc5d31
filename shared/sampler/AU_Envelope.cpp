/*
 * Reads and writes an envelope as an ordered list of stages, each a small dictionary. A new
 * envelope starts with built-in stages, and a "Stages" array in the input replaces them all.
 * Writing goes from the stage dictionaries up to the envelope's, and the stage number decides
 * which keys a stage writes.
 */
#include "shared/sampler/AU_Envelope.h"

namespace zq {

namespace {
// The stage number whose stage carries a level instead of a time and a curve.
constexpr std::int64_t kLevelStage = 4;
}  // namespace

AU_Stage::AU_Stage()
    : stage(makeField<AU_Integer>("stage", 0)),
      time(makeField<AU_Real>("time", 0.0f)),
      curve(makeField<AU_Integer>("curve", 0)),
      level(makeField<AU_Real>("level", 0.0f)) {
    _type = "Stage";
}

void AU_Stage::parseValue(const std::string& key, const fnd::PlistValue& value) {
    if (key == "stage") {
        stage->read(value);
    } else if (key == "time") {
        time->read(value);
    } else if (key == "curve") {
        curve->read(value);
    } else if (key == "level") {
        level->read(value);
    } else if (key == "description") {
        readDescription(*this, value);
    }
}

// Lists the keys parseValue reads, whatever the stage number: a time given for stage 4 is read,
// but neither written nor kept as unknown.
bool AU_Stage::knowsKey(const std::string& key) const {
    return key == "stage" || key == "time" || key == "curve" || key == "level" || key == "description";
}

fnd::PlistDictionary AU_Stage::toDictionary() {
    _dictionary.clear();
    _dictionary["stage"] = stage->value;
    if (stage->value == kLevelStage) {
        _dictionary["level"] = level->value;
    } else {
        _dictionary["time"] = time->value;
        _dictionary["curve"] = curve->value;
    }
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

AU_Envelope::AU_Envelope() : AU_SwitchableNode("Envelope", true), Stages(std::make_shared<AU_Stages>()) {
    struct Default {
        std::int64_t stage;
        float time;
        std::int64_t curve;
    };
    // Rows hold stage number, time and curve. Level is not in the table, so these stages keep the
    // 0.0 set by the AU_Stage constructor.
    static constexpr Default kStages[] = {
        {0, 0.0f, 20}, {1, 0.011f, 22}, {2, 0.0f, 20}, {3, 0.011f, 20}, {4, 0.0f, 0}, {5, 0.011f, 20}, {6, 0.005f, 20},
    };
    for (const auto& d : kStages) {
        auto s = std::make_shared<AU_Stage>();
        s->stage->value = d.stage;
        s->time->value = d.time;
        s->curve->value = d.curve;
        Stages->values.push_back(std::move(s));
    }
}

void AU_Envelope::parseArray(const std::string& key, const fnd::PlistArray& array) {
    if (key != "Stages") return;
    // An empty array also arrives here, since parse treats it as an array of dictionaries, and
    // leaves the envelope with no stages.
    Stages->values.clear();
    for (const auto& element : array) {
        // Keys missing from the input take the AU_Stage defaults, not the table's: a bare stage 1
        // gets time 0.0 and curve 0, not 0.011 and 22.
        auto s = std::make_shared<AU_Stage>();
        // The dereference relies on parse having checked that the elements are dictionaries; a
        // direct caller must ensure the same.
        s->parse(*element.dictionary());
        Stages->values.push_back(std::move(s));
    }
}

bool AU_Envelope::knowsKey(const std::string& key) const { return AU_SwitchableNode::knowsKey(key) || key == "Stages"; }

fnd::PlistDictionary AU_Envelope::toDictionary() {
    fnd::PlistArray stages;
    for (const auto& s : Stages->values) stages.emplace_back(s->toDictionary());
    _dictionary.clear();
    _dictionary["ID"] = ID->value;
    _dictionary["enabled"] = enabled->value;
    _dictionary["Stages"] = std::move(stages);
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
