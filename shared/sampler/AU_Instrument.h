#pragma once
// The instrument of a sampler preset: its banks (read only), its layers, name and output.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Layer.h"

namespace zq {

// One "Banks" dictionary: the key of its (last) entry and the numbers of all its entries.
class AU_Bank : public AU_Base {
public:
    AU_Bank() : name(std::make_shared<AU_String>()) {}
    std::shared_ptr<AU_String> name;
    std::vector<std::shared_ptr<AU_Integer>> values;

    // An entry holding a non-empty array: its key becomes `name`, its numbers (truncated) are appended.
    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override;
};

class AU_Banks : public AU_List<AU_Bank> {
public:
    AU_Banks() { _type = "Banks"; }
};

class AU_Instrument : public AU_Base {
public:
    AU_Instrument();
    std::shared_ptr<AU_Banks> Banks;
    std::shared_ptr<AU_Layers> Layers;
    std::shared_ptr<AU_String> name;
    std::shared_ptr<AU_Integer> output;

    void parseArray(const std::string& key, const fnd::PlistArray& array) override;
    // "Banks": appends one bank read from the dictionary.
    void parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) override;
    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return {Banks, Layers, name, output}; }
    // "Layers", "name", "output", "description" when not empty; banks are not written.
    fnd::PlistDictionary toDictionary();

protected:
    bool knowsKey(const std::string& key) const override;
};

}  // namespace zq
