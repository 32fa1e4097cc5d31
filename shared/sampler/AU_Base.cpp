/*
 * Carries the behaviour the preset nodes share: sorting input entries into handlers, linking and
 * flattening the tree, and passing unmodelled keys through to the output. parse calls virtual
 * handlers whose defaults ignore everything, so a node overrides just the kinds it holds. The tree
 * walks rely on children(); a field left out of it gets no parent, depth or editor row from them.
 */
#include "shared/sampler/AU_Base.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq {

bool isArrayOfDictionaries(const fnd::PlistArray& array) {
    for (const auto& element : array)
        if (!element.isDictionary()) return false;
    return true;
}

void AU_Base::makeExpandedList(ExpandedList& list, std::int64_t indent) {
    if (!_expanded) return;
    for (const auto& child : children()) {
        if (!child) continue;
        list.items.push_back(ExpandedListItem{child, indent});
        // A collapsed child returns at once, so its own row is present but nothing below it.
        child->makeExpandedList(list, indent + 1);
    }
}

void AU_Base::parse(const fnd::PlistDictionary& dictionary) {
    for (const auto& [key, value] : dictionary) {
        // Keeping a key does not stop the dispatch below; the handler still sees it and has to
        // ignore names it does not know.
        if (!knowsKey(key)) _unknownKeys[key] = value;
        if (const auto* array = value.array(); array && isArrayOfDictionaries(*array)) {
            parseArray(key, *array);
        } else if (const auto* dict = value.dictionary()) {
            parseDictionary(key, *dict);
        } else {
            parseValue(key, value);
        }
    }
}

void AU_Base::parseArray(const std::string&, const fnd::PlistArray&) {}
void AU_Base::parseDictionary(const std::string&, const fnd::PlistDictionary&) {}
void AU_Base::parseValue(const std::string&, const fnd::PlistValue&) {}

void AU_Base::setParents(std::int64_t indent) {
    // Empty when no shared_ptr owns this node; the children would then have no parent to lock.
    const std::weak_ptr<AU_Base> self = weak_from_this();
    for (const auto& child : children()) {
        if (!child) continue;
        child->_parent = self;
        child->_indent = indent;
        child->setParents(indent + 1);
    }
}

bool AU_Base::knowsKey(const std::string&) const { return true; }

void AU_Base::writeUnknownKeys() {
    for (const auto& [key, value] : _unknownKeys) _dictionary.emplace(key, value);
}

void AU_Integer::read(const fnd::PlistValue& v) {
    if (auto i = v.asInteger()) value = *i;
}

void AU_Real::read(const fnd::PlistValue& v) {
    auto d = v.asDouble();
    if (!d) return;
    // Magnitudes beyond the float range saturate instead of overflowing the conversion.
    constexpr double kMax = std::numeric_limits<float>::max();
    // Infinities and NaN skip the clamp and keep their kind, while 1e39 becomes about 3.4e38.
    value = std::isfinite(*d) ? static_cast<float>(std::clamp(*d, -kMax, kMax)) : static_cast<float>(*d);
}

void AU_Boolean::read(const fnd::PlistValue& v) {
    if (auto* b = v.boolean()) {
        value = *b;
    } else if (auto d = v.asDouble()) {
        value = *d != 0.0;
    }
}

void AU_String::read(const fnd::PlistValue& v) {
    if (auto* s = v.string()) value = *s;
}

void readDescription(AU_Base& node, const fnd::PlistValue& value) {
    if (auto* s = value.string()) node._description = *s;
}

void writeDescription(AU_Base& node) {
    if (!node._description.empty()) node._dictionary["description"] = node._description;
}

}  // namespace zq
