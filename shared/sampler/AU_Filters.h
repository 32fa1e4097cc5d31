#pragma once
// The filter of a layer.

#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_LFO.h"

namespace zq {

class AU_Filters : public AU_SwitchableNode {
public:
    AU_Filters();
    std::shared_ptr<AU_Real> resonance;
    std::shared_ptr<AU_Real> cutoff;
    std::shared_ptr<AU_Integer> type;

    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return {ID, enabled, resonance, cutoff, type}; }
    // "ID", "enabled", "resonance", "type", "cutoff", "description" when not empty.
    fnd::PlistDictionary toDictionary() override;

protected:
    bool knowsKey(const std::string& key) const override;
};

}  // namespace zq
