/*
 * Reads an instrument's banks, layers, name and output, and writes all but the banks back. The
 * input is sorted by shape: the "Layers" array fills the layer list, a "Banks" dictionary becomes
 * one bank whose own parse collects the numbers, and the rest goes to parseValue. On writing, the
 * layers produce their own dictionaries, gathered here in list order.
 */
#include "shared/sampler/AU_Instrument.h"

namespace zq {

void AU_Bank::parseValue(const std::string& key, const fnd::PlistValue& value) {
    const auto* array = value.array();
    if (!array || array->empty()) return;
    name->value = key;
    for (const auto& element : *array)
        if (auto i = element.asInteger(); i && element.isNumber()) {
            auto number = std::make_shared<AU_Integer>();  // no type label, as bank entries have none
            number->value = *i;
            values.push_back(std::move(number));
        }
}

std::vector<std::shared_ptr<AU_Base>> AU_Bank::children() const {
    std::vector<std::shared_ptr<AU_Base>> out{name};
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

AU_Instrument::AU_Instrument()
    : Banks(std::make_shared<AU_Banks>()),
      Layers(std::make_shared<AU_Layers>()),
      name(makeField<AU_String>("name", "New Instrument")),
      output(makeField<AU_Integer>("output", 0)) {
    _type = "Instrument";
}

void AU_Instrument::parseArray(const std::string& key, const fnd::PlistArray& array) {
    if (key != "Layers") return;
    Layers->values.clear();
    std::int64_t position = 0;
    for (const auto& entry : array) {
        auto layer = std::make_shared<AU_Layer>();
        layer->parse(*entry.dictionary());
        // Set after parse so that the position replaces any ID from the input; three layers become
        // 0, 1 and 2 whatever they were stored as.
        layer->ID->value = position++;
        Layers->values.push_back(std::move(layer));
    }
}

void AU_Instrument::parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) {
    if (key != "Banks") return;
    auto bank = std::make_shared<AU_Bank>();
    bank->parse(dictionary);
    // Nothing is cleared first, unlike the layers, so parsing a second dictionary adds another
    // bank.
    Banks->values.push_back(std::move(bank));
}

void AU_Instrument::parseValue(const std::string& key, const fnd::PlistValue& value) {
    if (key == "name") name->read(value);
    else if (key == "output") output->read(value);
    else if (key == "description") readDescription(*this, value);
}

bool AU_Instrument::knowsKey(const std::string& key) const {
    // "Banks" is listed although toDictionary does not write it; otherwise the raw entry would be
    // kept as unknown and reappear in the output.
    return key == "Banks" || key == "Layers" || key == "name" || key == "output" || key == "description";
}

fnd::PlistDictionary AU_Instrument::toDictionary() {
    fnd::PlistArray layers;
    layers.reserve(Layers->values.size());
    for (const auto& layer : Layers->values) layers.emplace_back(layer->toDictionary());
    _dictionary.clear();
    _dictionary["Layers"] = std::move(layers);
    _dictionary["name"] = name->value;
    _dictionary["output"] = output->value;
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
