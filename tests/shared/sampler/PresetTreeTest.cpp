// The base node: parse dispatch, linking, flattening into tree-editor rows, scalar leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/sampler/AU_Preset.h"

using namespace zq;
using fnd::PlistArray;
using fnd::PlistData;
using fnd::PlistDictionary;
using fnd::PlistValue;

namespace {

// Records which handler each key reached.
class RecordingNode : public AU_Base {
public:
    std::vector<std::string> calls;
    // The three overrides cover the three ways parse can hand on a value, so the one line recorded
    // tells which way was taken.
    void parseArray(const std::string& key, const PlistArray&) override { calls.push_back("array:" + key); }
    void parseDictionary(const std::string& key, const PlistDictionary&) override { calls.push_back("dict:" + key); }
    void parseValue(const std::string& key, const PlistValue&) override { calls.push_back("value:" + key); }
};

}  // namespace

// Kind alone does not decide for arrays, their content does: parseArray gets an array whose
// elements are all dictionaries, and parseValue gets any other array.
TEST(AU_Base, ParseDispatchesByValueKind) {
    struct Case {
        PlistValue value;
        const char* handler;
    };
    // The empty array counts as an array of dictionaries, since no element contradicts it. One
    // element of another kind is enough to send the whole array to parseValue, as the dictionary
    // followed by "text" shows.
    const Case cases[] = {
        {PlistArray{}, "array"},
        {PlistArray{PlistDictionary{}, PlistDictionary{{"a", 1}}}, "array"},
        {PlistArray{1, 2}, "value"},
        {PlistArray{PlistDictionary{}, "text"}, "value"},
        {PlistDictionary{{"x", 1}}, "dict"},
        {PlistValue(5), "value"},
        {PlistValue(0.5), "value"},
        {PlistValue(true), "value"},
        {PlistValue("text"), "value"},
        {PlistData{1, 2}, "value"},
        {fnd::PlistDate{10}, "value"},
    };
    for (const auto& c : cases) {
        // A new node for each case keeps calls down to this case's single line, which the size
        // check below relies on.
        RecordingNode node;
        node.parse(PlistDictionary{{"k", c.value}});
        ASSERT_EQ(node.calls.size(), 1u);
        EXPECT_EQ(node.calls[0], std::string(c.handler) + ":k");
    }
}

// The handlers of the base class drop what they are given. Neither a scalar nor an array makes a
// child, and the keys are not noted as unknown either, so a subclass has to override a handler to
// keep anything.
TEST(AU_Base, PlainBaseIgnoresEveryKey) {
    auto node = std::make_shared<AU_Base>();
    node->parse(PlistDictionary{{"name", "x"}, {"Layers", PlistArray{}}});
    EXPECT_TRUE(node->children().empty());
    EXPECT_TRUE(node->_unknownKeys.empty());
}

// A default-constructed scalar leaf has an empty type label and gets its label from the
// constructor that takes a value. Data and Array carry theirs from the start.
TEST(AU_Base, ScalarLeafLabels) {
    EXPECT_EQ(AU_Integer()._type, "");
    EXPECT_EQ(AU_Real()._type, "");
    EXPECT_EQ(AU_Boolean()._type, "");
    EXPECT_EQ(AU_String()._type, "");
    EXPECT_EQ(AU_Data()._type, "Data");
    EXPECT_EQ(AU_Array()._type, "Array");
    EXPECT_EQ(AU_Integer(3)._type, "Integer");
    EXPECT_EQ(AU_Real(1.5f)._type, "Real");
    EXPECT_EQ(AU_Boolean(true)._type, "Boolean");
    EXPECT_EQ(AU_String("x")._type, "String");
    EXPECT_EQ(AU_Integer(3).value, 3);
}

// A read that does not fit leaves the old value in place instead of resetting it, so each mismatch
// below is checked against the value stored before it.
TEST(AU_Base, ScalarReadsTakeMatchingKindsAndIgnoreOthers) {
    AU_Integer i(5);
    // A real is cut towards zero, not rounded: 2.9 becomes 2.
    i.read(PlistValue(2.9));
    EXPECT_EQ(i.value, 2);
    // Text is not converted, even when it spells a number. The value stays 2 rather than becoming
    // 7.
    i.read(PlistValue("7"));
    EXPECT_EQ(i.value, 2);
    i.read(PlistValue(-12345678));
    EXPECT_EQ(i.value, -12345678);

    AU_Real r(1.0f);
    r.read(PlistValue(1));
    EXPECT_EQ(r.value, 1.0f);
    r.read(PlistValue(1e300));  // beyond the float range: saturates
    EXPECT_EQ(r.value, std::numeric_limits<float>::max());
    r.read(PlistValue("x"));
    EXPECT_EQ(r.value, std::numeric_limits<float>::max());

    AU_Boolean b(false);
    // A number is accepted as a boolean, and 1 turns the stored false into true.
    b.read(PlistValue(1));
    EXPECT_TRUE(b.value);
    // The text "false" would clear the value if it were parsed, so the value staying true shows
    // that it is ignored.
    b.read(PlistValue("false"));
    EXPECT_TRUE(b.value);

    AU_String s("a");
    s.read(PlistValue(3));
    EXPECT_EQ(s.value, "a");
}

// makeExpandedList adds rows for a node's children and none for the node itself, so a collapsed
// root leaves the list empty.
TEST(AU_Base, CollapsedRootYieldsNoRows) {
    auto preset = AU_Preset::create();
    ExpandedList list;
    preset->makeExpandedList(list, 0);
    EXPECT_TRUE(list.items.empty());
}

// The indent passed in is given to the children as it is, so the root's children sit at 0. The
// first three have no name and are told apart by their type label.
TEST(AU_Base, ExpandedRootShowsItsFifteenChildrenInFieldOrder) {
    auto preset = AU_Preset::create();
    preset->_expanded = true;
    ExpandedList list;
    preset->makeExpandedList(list, 0);
    const std::vector<std::string> names = {"",        "",            "",       "name",        "type",
                                            "subtype", "manufacturer", "AU version", "version", "voice count",
                                            "output",  "coarse tune",  "fine tune",  "pan",     "gain"};
    // An assertion that ends the test, because the loop below indexes the rows by the length of
    // names.
    ASSERT_EQ(list.items.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(list.items[i].object->_name, names[i]) << i;
        EXPECT_EQ(list.items[i].indent, 0);
    }
    EXPECT_EQ(list.items[0].object->_type, "Instrument");
    EXPECT_EQ(list.items[1].object->_type, "File References");
    EXPECT_EQ(list.items[2].object->_type, "Data");
    EXPECT_EQ(list.items[3].object->_type, "String");
    EXPECT_EQ(list.items[4].object->_type, "Integer");
    EXPECT_EQ(list.items[7].object->_type, "Real");
}

// Pre-order means that a node's rows come right after its own row and before its next sibling. The
// five extra rows are the four children of Instrument and the single layer inside Layers.
TEST(AU_Base, ExpandingNodesListsTheirChildrenOneLevelDeeperInPreOrder) {
    auto preset = AU_Preset::create();
    preset->_expanded = true;
    preset->Instrument->_expanded = true;
    preset->Instrument->Layers->_expanded = true;
    preset->name->_expanded = true;  // a leaf adds nothing when expanded
    ExpandedList list;
    preset->makeExpandedList(list, 0);
    // Instrument, Banks, Layers, the layer, name, output, then the root's other 14 children.
    ASSERT_EQ(list.items.size(), 15u + 5u);
    // Rows are compared by pointer, so they must refer to the preset's own nodes and not to
    // copies.
    EXPECT_EQ(list.items[0].object, preset->Instrument);
    EXPECT_EQ(list.items[1].object, preset->Instrument->Banks);
    EXPECT_EQ(list.items[1].indent, 1);
    EXPECT_EQ(list.items[2].object, preset->Instrument->Layers);
    EXPECT_EQ(list.items[3].object, preset->Instrument->Layers->values[0]);
    EXPECT_EQ(list.items[3].indent, 2);
    EXPECT_EQ(list.items[4].object, preset->Instrument->name);
    EXPECT_EQ(list.items[4].indent, 1);
    // Instrument's subtree fills rows 1 to 5, which moves the root's second child from row 1 to
    // row 6.
    EXPECT_EQ(list.items[6].object, preset->file_references);
    EXPECT_EQ(list.items[6].indent, 0);
}

// The elements take the indent passed in, 3, and not one more. They were put straight into values
// without any linking, so the listing does not depend on parent links.
TEST(AU_Base, ExpandedArrayShowsItsElements) {
    auto array = std::make_shared<AU_Array>();
    array->_expanded = true;
    array->values = {std::make_shared<AU_Integer>(1), std::make_shared<AU_String>("x")};
    ExpandedList list;
    array->makeExpandedList(list, 3);
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[1].object, array->values[1]);
    EXPECT_EQ(list.items[1].indent, 3);
}

TEST(AU_Base, RowsKeepTheirNodesAlive) {
    // Declared outside the inner block so that the rows outlive the preset's own pointer. They
    // hold shared ownership of the nodes, which makes row 3 readable after the root is destroyed.
    ExpandedList list;
    {
        auto preset = AU_Preset::create();
        preset->_expanded = true;
        preset->makeExpandedList(list, 0);
    }
    ASSERT_FALSE(list.items.empty());
    EXPECT_EQ(list.items[3].object->_name, "name");
    EXPECT_EQ(list.items[3].object->parent(), nullptr);  // the root is gone; the back link is weak
}

// A root and its direct children both have depth 0, because the root has no row of its own. From
// there each level adds one: Instrument 0, Layers 1, the layer 2.
TEST(AU_Base, LinkingSetsParentsAndDepths) {
    auto preset = AU_Preset::create();
    EXPECT_EQ(preset->parent(), nullptr);
    EXPECT_EQ(preset->_indent, 0);
    for (const auto& child : preset->children()) {
        EXPECT_EQ(child->parent(), preset);
        EXPECT_EQ(child->_indent, 0);
    }
    const auto& layer = preset->Instrument->Layers->values[0];
    EXPECT_EQ(layer->parent(), preset->Instrument->Layers);
    EXPECT_EQ(layer->_indent, 2);
    // Counting on from the layer at 2: Envelopes 3, the envelope 4, Stages 5, the stage 6 and its
    // own field 7. Index 4 also needs a new preset's envelope to come with at least five stages.
    const auto& stage = layer->Envelopes->values[0]->Stages->values[4];
    EXPECT_EQ(stage->_indent, 6);
    EXPECT_EQ(stage->stage->_indent, 7);
    EXPECT_EQ(preset->file_references->Samples->parent(), preset->file_references);
}
