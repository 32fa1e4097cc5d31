#pragma once
// The modulation and voice nodes that carry only an identifier and an enabled flag: LFO,
// amplifier and oscillator, and the layer's list of LFOs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Base.h"

namespace zq {

// "ID", "enabled" and "description": the body the LFO, amplifier and oscillator share (and the
// envelope and filter reuse for these keys).
class AU_SwitchableNode : public AU_Base {
public:
    AU_SwitchableNode(const char* typeLabel, bool enabledByDefault);
    std::shared_ptr<AU_Integer> ID;
    std::shared_ptr<AU_Boolean> enabled;

    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return {ID, enabled}; }
    // {"ID", "enabled"} plus "description" when not empty, and the kept unknown keys.
    virtual fnd::PlistDictionary toDictionary();

protected:
    bool knowsKey(const std::string& key) const override;
    // Reads "ID", "enabled" and "description"; false for any other key.
    bool readSwitchKey(const std::string& key, const fnd::PlistValue& value);
};

class AU_LFO : public AU_SwitchableNode {
public:
    AU_LFO() : AU_SwitchableNode("LFO", false) {}
};

class AU_Amplifier : public AU_SwitchableNode {
public:
    AU_Amplifier() : AU_SwitchableNode("Amplifier", true) {}
};

class AU_Oscillator : public AU_SwitchableNode {
public:
    AU_Oscillator() : AU_SwitchableNode("Oscillator", true) {}
};

class AU_LFOs : public AU_List<AU_LFO> {
public:
    AU_LFOs() {
        values.push_back(std::make_shared<AU_LFO>());
        _type = "LFOs";
    }
    std::int64_t MAXLFOS = 5;
};

}  // namespace zq
