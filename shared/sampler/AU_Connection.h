#pragma once
// A modulation routing of a layer (source to destination), and the layer's list of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Base.h"

namespace zq {

// Integer and real fields holding this value count as not set; their keys are not written.
constexpr std::int64_t kNotSet = -12345678;
constexpr float kNotSetReal = -12345678.0f;

class AU_Connection : public AU_Base {
public:
    AU_Connection();
    std::shared_ptr<AU_Integer> ID;
    std::shared_ptr<AU_Boolean> enabled;
    std::shared_ptr<AU_Integer> transform;
    std::shared_ptr<AU_Integer> destination;
    std::shared_ptr<AU_Integer> source;
    std::shared_ptr<AU_Integer> control;
    std::shared_ptr<AU_Boolean> control_inverse;
    std::shared_ptr<AU_Boolean> inverse;
    std::shared_ptr<AU_Real> scale;
    std::shared_ptr<AU_Real> min_value;
    std::shared_ptr<AU_Real> max_value;

    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override;
    // "scale" only when set; "min value" and "max value" only when "max value" is set.
    fnd::PlistDictionary toDictionary();

protected:
    bool knowsKey(const std::string& key) const override;
};

class AU_Connections : public AU_List<AU_Connection> {
public:
    AU_Connections() { _type = "Connections"; }
};

}  // namespace zq
