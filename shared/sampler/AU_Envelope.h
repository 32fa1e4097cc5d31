#pragma once
// Envelopes of a layer: the list of envelopes, an envelope with its stages, and one stage.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_LFO.h"

namespace zq {

class AU_Stage : public AU_Base {
public:
    AU_Stage();
    std::shared_ptr<AU_Integer> stage;
    std::shared_ptr<AU_Real> time;
    std::shared_ptr<AU_Integer> curve;
    std::shared_ptr<AU_Real> level;

    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return {stage, time, curve, level}; }
    // "stage"; then "level" for stage 4, "time" and "curve" for every other stage; "description".
    fnd::PlistDictionary toDictionary();

protected:
    bool knowsKey(const std::string& key) const override;
};

class AU_Stages : public AU_List<AU_Stage> {
public:
    AU_Stages() { _type = "Stages"; }
};

class AU_Envelope : public AU_SwitchableNode {
public:
    // Comes with the seven default stages.
    AU_Envelope();
    std::shared_ptr<AU_Stages> Stages;

    // "Stages": the stage list is emptied and refilled, each stage starting from its defaults.
    void parseArray(const std::string& key, const fnd::PlistArray& array) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return {Stages, ID, enabled}; }
    // "ID", "enabled", "Stages" and "description" when not empty.
    fnd::PlistDictionary toDictionary() override;

protected:
    bool knowsKey(const std::string& key) const override;
};

class AU_Envelopes : public AU_List<AU_Envelope> {
public:
    AU_Envelopes() {
        values.push_back(std::make_shared<AU_Envelope>());
        _type = "Envelopes";
    }
    std::int64_t MAXENVELOPES = 5;
};

}  // namespace zq
