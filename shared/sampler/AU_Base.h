#pragma once
// The node tree of a sampler preset: the base node with its parse dispatch, linking and flattening
// for the tree editor, and the scalar leaves.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace zq {

class AU_Base;

// One row of the tree editor. The row keeps its node alive while the list exists.
struct ExpandedListItem {
    std::shared_ptr<AU_Base> object;
    std::int64_t indent = 0;
};

struct ExpandedList {
    std::vector<ExpandedListItem> items;
};

// Nodes are always owned through std::shared_ptr (make them with std::make_shared): the back link
// to the parent is a weak reference taken from the owning pointer.
class AU_Base : public std::enable_shared_from_this<AU_Base> {
public:
    AU_Base() = default;
    virtual ~AU_Base() = default;
    AU_Base(const AU_Base&) = delete;
    AU_Base& operator=(const AU_Base&) = delete;

    fnd::PlistDictionary _dictionary;
    std::weak_ptr<AU_Base> _parent;
    bool _expanded = false;
    std::int64_t _indent = 0;
    std::string _type;
    std::string _name;
    std::string _description;

    // Input keys this node does not model, kept so that writing the node again gives them back.
    fnd::PlistDictionary _unknownKeys;

    std::shared_ptr<AU_Base> parent() const { return _parent.lock(); }

    // Appends a row for every child of an expanded node, and the rows below each child.
    virtual void makeExpandedList(ExpandedList& list, std::int64_t indent);
    // Hands every entry to parseArray (arrays of dictionaries, the empty array included),
    // parseDictionary (dictionaries) or parseValue (anything else).
    virtual void parse(const fnd::PlistDictionary& dictionary);
    virtual void parseArray(const std::string& key, const fnd::PlistArray& array);
    virtual void parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary);
    virtual void parseValue(const std::string& key, const fnd::PlistValue& value);
    // Links every descendant to its parent and gives it its depth (children get `indent`).
    virtual void setParents(std::int64_t indent);

    // The node-valued fields the class declares, in declaration order (list fields contribute
    // their elements in list order). These are the rows of the tree editor.
    virtual std::vector<std::shared_ptr<AU_Base>> children() const { return {}; }

protected:
    // Keys this node reads (or deliberately drops); every other key of its input is kept in
    // `_unknownKeys`. Nodes without a writer keep nothing.
    virtual bool knowsKey(const std::string& key) const;
    // Adds the kept unknown keys to `_dictionary` (after the node's own keys are written).
    void writeUnknownKeys();
};

// True when every element is a dictionary (the empty array counts as one).
bool isArrayOfDictionaries(const fnd::PlistArray& array);

class AU_Integer : public AU_Base {
public:
    AU_Integer() = default;
    explicit AU_Integer(std::int64_t v) : value(v) { _type = "Integer"; }
    std::int64_t value = 0;
    // Takes an integer, a real (truncated) or a boolean; ignores anything else.
    void read(const fnd::PlistValue& v);
};

class AU_Real : public AU_Base {
public:
    AU_Real() = default;
    explicit AU_Real(float v) : value(v) { _type = "Real"; }
    float value = 0.0f;
    // Takes any number as a 32-bit float; ignores anything else.
    void read(const fnd::PlistValue& v);
};

class AU_Boolean : public AU_Base {
public:
    AU_Boolean() = default;
    explicit AU_Boolean(bool v) : value(v) { _type = "Boolean"; }
    bool value = false;
    // Takes a boolean, or a number (non-zero is true); ignores anything else.
    void read(const fnd::PlistValue& v);
};

class AU_String : public AU_Base {
public:
    AU_String() = default;
    explicit AU_String(std::string v) : value(std::move(v)) { _type = "String"; }
    std::string value;
    // Takes a text; ignores anything else.
    void read(const fnd::PlistValue& v);
};

class AU_Data : public AU_Base {
public:
    AU_Data() { _type = "Data"; }
    explicit AU_Data(fnd::PlistData v) : value(std::move(v)) { _type = "Data"; }
    fnd::PlistData value;
};

class AU_Array : public AU_Base {
public:
    AU_Array() { _type = "Array"; }
    std::vector<std::shared_ptr<AU_Base>> values;
    std::vector<std::shared_ptr<AU_Base>> children() const override { return values; }
};

// A node holding a list of elements of one class; the elements are its children.
template <typename T>
class AU_List : public AU_Base {
public:
    std::vector<std::shared_ptr<T>> values;
    std::vector<std::shared_ptr<AU_Base>> children() const override {
        return std::vector<std::shared_ptr<AU_Base>>(values.begin(), values.end());
    }
};

// Makes a scalar child with its type label and key name.
template <typename T, typename V>
std::shared_ptr<T> makeField(const char* key, V value) {
    auto node = std::make_shared<T>(value);
    node->_name = key;
    return node;
}

// Reads "description" into `_description` when the value is a text.
void readDescription(AU_Base& node, const fnd::PlistValue& value);
// Stores "description" when `_description` is not empty.
void writeDescription(AU_Base& node);

}  // namespace zq
