// Instrument, layer, connection, zone and modulation nodes: defaults, reading, conditional writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/sampler/AU_Instrument.h"

using namespace zq;
using fnd::PlistArray;
using fnd::PlistDictionary;
using fnd::PlistValue;

namespace {

// Holds the keys that every default connection has. Scale and range are left out because a default
// has one or the other, added by withScale or withRange.
PlistDictionary connection(std::int64_t id, std::int64_t transform, std::int64_t destination, std::int64_t source,
                           std::int64_t control, bool inverse, const char* description) {
    return PlistDictionary{{"ID", id},           {"enabled", true},        {"transform", transform},
                           {"destination", destination}, {"source", source}, {"control", control},
                           {"control-inverse", false}, {"inverse", inverse}, {"description", description}};
}
// The dictionary comes in by value, so the caller's copy stays as it was.
PlistDictionary withScale(PlistDictionary d, float scale) {
    d["scale"] = scale;
    return d;
}
PlistDictionary withRange(PlistDictionary d, float min, float max) {
    d["min value"] = min;
    d["max value"] = max;
    return d;
}

// The form of an ordinary stage. Stage 4 is written with a level in place of time and curve, so
// defaultEnvelope spells that one out.
PlistDictionary stage(std::int64_t number, float time, std::int64_t curve) {
    return PlistDictionary{{"stage", number}, {"time", time}, {"curve", curve}};
}

// Seven stages whose numbers equal their positions, 0 to 6. A new layer holds one such envelope,
// and an envelope read without a usable "Stages" list keeps these seven.
PlistDictionary defaultEnvelope() {
    return PlistDictionary{
        {"ID", 0},
        {"enabled", true},
        {"Stages", PlistArray{stage(0, 0.0f, 20), stage(1, 0.011f, 22), stage(2, 0.0f, 20), stage(3, 0.011f, 20),
                              PlistDictionary{{"stage", 4}, {"level", 0.0f}}, stage(5, 0.011f, 20),
                              stage(6, 0.005f, 20)}},
    };
}

// Only the keys a new zone writes. Velocity limits, tunings, looping mode and loop points are
// missing on purpose: they appear once they differ from their defaults or, for the looping mode,
// while the loop is enabled.
PlistDictionary defaultZone() {
    return PlistDictionary{{"ID", 0},         {"enabled", true},      {"waveform", -2},    {"name", "Zone"},
                           {"root key", 69},  {"min key", 0},         {"max key", 127},    {"gain", 0.0f},
                           {"pan", 0.0f},     {"loop enabled", false}, {"key group", 0},   {"pitch tracking", true}};
}

// The fourteen connections of a new layer, with IDs equal to their positions. Numbers 4, 6, 7 and
// 8 carry a range and the other ten a scale. The four that lead to gain are the inverse ones, each
// with a scale of -96. Order matters, since the arrays are compared element by element.
PlistArray defaultConnections() {
    return PlistArray{
        withScale(connection(0, 1, 0x30B00000, 300, 0, false, "Key number to Pitch"), 12800.0f),
        withScale(connection(1, 2, 0x50100000, 301, 0, true, "Velocity to Gain"), -96.0f),
        withScale(connection(2, 2, 0x50100000, 7, 0, true, "Controller 007 to Gain"), -96.0f),
        withScale(connection(3, 2, 0x50100000, 11, 0, true, "Controller 011 to Gain"), -96.0f),
        withRange(connection(4, 1, 0x50200000, 10, 0, false, "Controller 010 to Pan"), -0.508f, 0.508f),
        withScale(connection(5, 1, 0x50100000, 0x20000000, 0, true, "Envelope1 to Gain"), -96.0f),
        withRange(connection(6, 1, 0x30B00000, 0x10000000, 1, false, "LFO1 to Pitch"), -50.0f, 50.0f),
        withRange(connection(7, 1, 0x30B00000, 224, 242, false, "Pitch Bend to Pitch"), -1200.0f, 1200.0f),
        withRange(connection(8, 1, 0x30B00000, 242, 0, false, "UPN 1 to Pitch"), -100.0f, 100.0f),
        withScale(connection(9, 1, 0x41500000, 74, 0, false, "Controller 074 to Cutoff"), 12800.0f),
        withScale(connection(10, 1, 0x41600000, 71, 0, false, "Controller 071 to Resonance"), 40.0f),
        withScale(connection(11, 1, 0x22000000, 73, 0, false, "Controller 073 to Attack"), 10.0f),
        withScale(connection(12, 1, 0x22200000, 75, 0, false, "Controller 075 to Decay"), 10.0f),
        withScale(connection(13, 1, 0x22300000, 72, 0, false, "Controller 072 to Release"), 10.0f),
    };
}

// Parses over a newly built layer, so whatever the input leaves out keeps its default. The cases
// below can therefore name just the keys they are about.
std::shared_ptr<AU_Layer> readLayer(const PlistDictionary& d) {
    auto layer = std::make_shared<AU_Layer>();
    layer->parse(d);
    return layer;
}

// As readLayer, for a single zone outside any list, so no list position replaces its ID.
std::shared_ptr<AU_Zone> readZone(const PlistDictionary& d) {
    auto zone = std::make_shared<AU_Zone>();
    zone->parse(d);
    return zone;
}

}  // namespace

// Compares the complete dictionary, so a surplus key fails the test just as a missing or changed
// one does.
TEST(PresetNodes, DefaultLayerDictionary) {
    AU_Layer layer;
    const PlistDictionary expected = {
        {"Amplifier", PlistDictionary{{"ID", 0}, {"enabled", true}}},
        {"Connections", defaultConnections()},
        {"Envelopes", PlistArray{defaultEnvelope()}},
        {"Filters", PlistDictionary{{"ID", 0}, {"enabled", true}, {"resonance", -3.0f}, {"type", 40}, {"cutoff", 0.0f}}},
        {"LFOs", PlistArray{PlistDictionary{{"ID", 0}, {"enabled", false}}}},
        {"Oscillator", PlistDictionary{{"ID", 0}, {"enabled", true}}},
        {"Zones", PlistArray{defaultZone()}},
        {"ID", 0},
        {"enabled", true},
        {"name", "New Layer"},
        {"min key", 0},
        {"max key", 127},
        {"key offset", 0},
        {"vel offset", 0},
        {"gain", 0.0f},
        {"pan", 0.0f},
        {"self exclusive", true},
        {"voice count", 64},
    };
    EXPECT_EQ(PlistValue(layer.toDictionary()), PlistValue(expected));
    EXPECT_EQ(layer._type, "Layer");
    // An unset trigger mode holds a marker value instead of 0, because 0 is a real mode that has
    // to be written.
    EXPECT_EQ(layer.trigger_mode->value, kNotSet);
    // Connection 4 is the first with a range, so its scale stays unset and is left out of the
    // output.
    EXPECT_EQ(layer.Connections->values[4]->scale->value, kNotSetReal);
}

TEST(PresetNodes, DefaultInstrumentHasOneLayerAndNoBanks) {
    AU_Instrument instrument;
    auto d = instrument.toDictionary();
    // Name, output and Layers make up the three. The bank list exists in the object but adds no
    // key.
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d["name"], PlistValue("New Instrument"));
    EXPECT_EQ(d["output"], PlistValue(0));
    EXPECT_EQ(d["Layers"].array()->size(), 1u);
    EXPECT_TRUE(instrument.Banks->values.empty());
}

TEST(PresetNodes, WriterConditions) {
    // One row of a read-then-write check: the input is parsed into a fresh node, and the node's
    // output must hold every key in "present" and none in "absent". Keys in neither list go
    // unchecked, so a row proves only what it names.
    struct Case {
        const char* name;
        PlistDictionary input;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // Velocity limits of 1 and 127 count as defaults and are dropped, while 2 and 126 are written.
    // A selecting controller of 0 suppresses its limits even when the input gives 100 as the
    // maximum; a controller of 1 brings out both limits though the input has neither. Trigger mode
    // 0 is written because it was set.
    const Case layerCases[] = {
        {"min vel 1", {{"min vel", 1}, {"max vel", 127}}, {}, {"min vel", "max vel"}},
        {"min vel 2", {{"min vel", 2}, {"max vel", 126}}, {"min vel", "max vel"}, {}},
        {"sel ctrlr 0", {{"sel ctrlr", 0}, {"sel ctrlr max val", 100}}, {}, {"sel ctrlr", "sel ctrlr max val", "sel ctrlr min val"}},
        {"sel ctrlr 1", {{"sel ctrlr", 1}}, {"sel ctrlr", "sel ctrlr max val", "sel ctrlr min val"}, {}},
        {"trigger mode 0", {{"trigger mode", 0}, {"zone select", 2}}, {"trigger mode", "zone select"}, {}},
        {"no trigger mode", {}, {}, {"trigger mode", "zone select", "coarse tune", "fine tune", "description"}},
        {"tunings", {{"coarse tune", -1}, {"fine tune", 0.5}}, {"coarse tune", "fine tune"}, {}},
        {"description", {{"description", "d"}}, {"description"}, {}},
        {"empty description", {{"description", ""}}, {}, {"description"}},
    };
    for (const auto& c : layerCases) {
        auto d = readLayer(c.input)->toDictionary();
        for (const char* k : c.present) EXPECT_TRUE(d.count(k)) << c.name << ": " << k;
        for (const char* k : c.absent) EXPECT_FALSE(d.count(k)) << c.name << ": " << k;
    }
    // Each velocity limit is judged by itself here: a minimum of 2 is written without a maximum.
    // Tunings of zero are dropped even when the input states them, and the looping mode depends on
    // "loop enabled", not on its own presence in the input.
    const Case zoneCases[] = {
        {"velocities default", {{"min vel", 1}, {"max vel", 127}}, {}, {"min vel", "max vel"}},
        {"min vel 2", {{"min vel", 2}}, {"min vel"}, {"max vel"}},
        {"looping", {{"loop enabled", true}, {"looping mode", 1}}, {"looping mode"}, {}},
        {"not looping", {{"loop enabled", false}, {"looping mode", 1}}, {}, {"looping mode"}},
        {"tunings", {{"fine tune", 0.5}, {"coarse tune", 2}}, {"fine tune", "coarse tune"}, {}},
        {"zero tunings", {{"fine tune", 0.0}, {"coarse tune", 0}}, {}, {"fine tune", "coarse tune"}},
    };
    for (const auto& c : zoneCases) {
        auto d = readZone(c.input)->toDictionary();
        for (const char* k : c.present) EXPECT_TRUE(d.count(k)) << c.name << ": " << k;
        for (const char* k : c.absent) EXPECT_FALSE(d.count(k)) << c.name << ": " << k;
    }
    // The maximum decides for the range: given alone it brings out both ends, whereas a minimum
    // given alone is not written at all. A scale is written without a range, and a range without a
    // scale.
    const Case connectionCases[] = {
        {"defaults", {}, {}, {"scale", "min value", "max value", "description"}},
        {"scale", {{"scale", 2.0}}, {"scale"}, {"min value", "max value"}},
        {"min only", {{"min value", -1.0}}, {}, {"min value", "max value"}},
        {"max only", {{"max value", 1.0}}, {"min value", "max value"}, {"scale"}},
    };
    for (const auto& c : connectionCases) {
        // A new node for each row, so no value carries over from the row before.
        AU_Connection node;
        node.parse(c.input);
        auto d = node.toDictionary();
        for (const char* k : c.present) EXPECT_TRUE(d.count(k)) << c.name << ": " << k;
        for (const char* k : c.absent) EXPECT_FALSE(d.count(k)) << c.name << ": " << k;
    }
}

// The default is true, so a false that was lost in reading or left out in writing would switch the
// layer back on after a save.
TEST(PresetNodes, LayerReadWithEnabledFalseWritesFalse) {
    auto d = readLayer({{"enabled", false}})->toDictionary();
    EXPECT_EQ(d["enabled"], PlistValue(false));
}

TEST(PresetNodes, ListElementsTakeTheirPositionAsID) {
    // The IDs in the input are duplicates or out of step, and they are replaced by position: zones
    // with 7, 7 and 9 become 0, 1 and 2. IDs within a list are thus unique whatever the file says.
    auto layer = readLayer({
        {"Zones", PlistArray{PlistDictionary{{"ID", 7}}, PlistDictionary{{"ID", 7}}, PlistDictionary{{"ID", 9}}}},
        {"Connections", PlistArray{PlistDictionary{{"ID", 5}}, PlistDictionary{{"ID", 5}}}},
        {"LFOs", PlistArray{PlistDictionary{{"ID", 3}}, PlistDictionary{{"ID", 3}}}},
        {"Envelopes", PlistArray{PlistDictionary{{"ID", 4}}, PlistDictionary{{"ID", 4}}}},
    });
    ASSERT_EQ(layer->Zones->values.size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(layer->Zones->values[i]->ID->value, i);
    EXPECT_EQ(layer->Connections->values[1]->ID->value, 1);
    EXPECT_EQ(layer->LFOs->values[1]->ID->value, 1);
    EXPECT_EQ(layer->Envelopes->values[1]->ID->value, 1);

    AU_Instrument instrument;
    // The same renumbering one level up: two layers that both claim ID 8 become 0 and 1.
    instrument.parse({{"Layers", PlistArray{PlistDictionary{{"ID", 8}}, PlistDictionary{{"ID", 8}}}}});
    ASSERT_EQ(instrument.Layers->values.size(), 2u);
    EXPECT_EQ(instrument.Layers->values[0]->ID->value, 0);
    EXPECT_EQ(instrument.Layers->values[1]->ID->value, 1);
    // A layer read from a file starts from the defaults of a new layer.
    EXPECT_EQ(instrument.Layers->values[1]->Connections->values.size(), 14u);
}

TEST(PresetNodes, ListShapesAndEmptyLists) {
    // Three shapes with different outcomes. An empty array is a valid list and removes the default
    // zone; an array of numbers is ignored, so the fourteen default connections stay; an array
    // where a single node belongs still leaves an amplifier in place.
    auto layer = readLayer({{"Zones", PlistArray{}}, {"Connections", PlistArray{1, 2}}, {"Amplifier", PlistArray{}}});
    EXPECT_TRUE(layer->Zones->values.empty());
    // An emptied list is written as an empty array. Leaving the key out would bring the default
    // zone back on the next read.
    EXPECT_EQ(layer->toDictionary()["Zones"], PlistValue(PlistArray{}));
    EXPECT_EQ(layer->Connections->values.size(), 14u);  // an array of numbers is no list
    ASSERT_NE(layer->Amplifier, nullptr);

    AU_Instrument instrument;
    instrument.parse({{"Layers", PlistDictionary{{"a", 1}}}});  // a dictionary is no list either
    EXPECT_EQ(instrument.Layers->values.size(), 1u);
}

TEST(PresetNodes, ManyLayersAndZonesAreAllKept) {
    PlistArray zones(200, PlistDictionary{});
    // The explicit empty "Zones" keeps each of these layers from getting the default zone. Layer 0
    // is then replaced by one with 200 zones, so both the outer and the inner list are checked for
    // a limit on their length.
    PlistArray layers(1030, PlistDictionary{{"Zones", PlistArray{}}});
    layers[0] = PlistDictionary{{"Zones", zones}};
    AU_Instrument instrument;
    instrument.parse({{"Layers", layers}});
    auto d = instrument.toDictionary();
    ASSERT_EQ(d["Layers"].array()->size(), 1030u);
    EXPECT_EQ((*d["Layers"].array())[0].find("Zones")->array()->size(), 200u);
}

TEST(PresetNodes, BanksAreReadButNotWritten) {
    AU_Instrument instrument;
    // Whole numbers are taken from the entries by cutting off the fraction, so 2.9 is kept as 2
    // and not rounded to 3.
    instrument.parse({{"Banks", PlistDictionary{{"A", PlistArray{1, 2.9}}, {"B", PlistArray{}}}}});
    instrument.parse({{"Banks", PlistDictionary{{"C", PlistArray{5}}}}});
    // Parsing adds to the banks already held. The first call keeps A and skips B, which is empty;
    // the second appends C, which gives A and C.
    ASSERT_EQ(instrument.Banks->values.size(), 2u);
    const auto& bank = instrument.Banks->values[0];
    EXPECT_EQ(bank->name->value, "A");
    ASSERT_EQ(bank->values.size(), 2u);
    EXPECT_EQ(bank->values[0]->value, 1);
    EXPECT_EQ(bank->values[1]->value, 2);
    EXPECT_EQ(bank->values[1]->_type, "");
    EXPECT_EQ(instrument.Banks->values[1]->name->value, "C");
    EXPECT_FALSE(instrument.toDictionary().count("Banks"));
}

TEST(PresetNodes, ZoneLoopPointsSurviveARoundTrip) {
    auto zone = readZone({{"loop enabled", true}, {"looping mode", 1}, {"loop start", 100}, {"loop end", 5000},
                          {"loop tune", 0.25}});
    // 0.25 has an exact binary form, so the loop tune compares equal after passing through a
    // float.
    auto d = zone->toDictionary();
    EXPECT_EQ(d["loop start"], PlistValue(100));
    EXPECT_EQ(d["loop end"], PlistValue(5000));
    EXPECT_EQ(d["loop tune"], PlistValue(0.25f));
    EXPECT_EQ(d["looping mode"], PlistValue(1));

    // An edit in the tree editor is written too, even when the file had no loop points.
    AU_Zone edited;
    // Sets the field directly, without a parse, so writing must go by the node's current value and
    // not by which keys were once read.
    edited.loop_end->value = 44100;
    EXPECT_EQ(edited.toDictionary()["loop end"], PlistValue(44100));
    EXPECT_EQ(PlistValue(AU_Zone().toDictionary()), PlistValue(defaultZone()));
}

TEST(PresetNodes, UnknownKeysAreKeptKnownConditionalKeysKeepTheirCondition) {
    // Puts unknown keys at several depths: in the layer itself, an LFO, the filters and a zone.
    // "Description" with a capital D counts as unknown, since keys are case-sensitive and the
    // known one is lower case.
    auto layer = readLayer({
        {"LFOs", PlistArray{PlistDictionary{{"rate", 5.5}, {"Description", "x"}}}},
        {"Filters", PlistDictionary{{"slope", 24}}},
        {"Zones", PlistArray{PlistDictionary{{"loop enabled", false}, {"looping mode", 2}, {"sample offset", 12},
                                                   {"hold scale", 1.5}, {"decay scale", 0.75}}}},
        {"layer extra", PlistDictionary{{"deep", PlistArray{1}}}},
    });
    auto d = layer->toDictionary();
    // A reference into d, as is the zone below, so d has to stay alive and unchanged while they
    // are used.
    const auto& lfo = (*d["LFOs"].array())[0];
    EXPECT_EQ(*lfo.find("rate"), PlistValue(5.5));
    EXPECT_EQ(*lfo.find("Description"), PlistValue("x"));
    EXPECT_EQ(*d["Filters"].find("slope"), PlistValue(24));
    const auto& zone = (*d["Zones"].array())[0];
    EXPECT_EQ(*zone.find("sample offset"), PlistValue(12));
    EXPECT_EQ(*zone.find("hold scale"), PlistValue(1.5));  // the recorded models' own envelope times
    EXPECT_EQ(*zone.find("decay scale"), PlistValue(0.75));
    // The input did contain this key, but it is a known one, so the loop condition applies.
    // Keeping it among the unknown keys would write it for a zone that does not loop.
    EXPECT_EQ(zone.find("looping mode"), nullptr);  // written only while looping
    EXPECT_EQ(d["layer extra"], PlistValue(PlistDictionary{{"deep", PlistArray{1}}}));

    // Nothing unknown is invented for nodes built from defaults.
    EXPECT_EQ(PlistValue(AU_Filters().toDictionary()),
              PlistValue(PlistDictionary{{"ID", 0}, {"enabled", true}, {"resonance", -3.0f}, {"type", 40}, {"cutoff", 0.0f}}));
}

TEST(PresetNodes, EnvelopeStages) {
    AU_Envelope kept;
    // With no "Stages" key the seven defaults stay. The next two envelopes show that an empty list
    // clears them and that an array of numbers leaves them alone.
    kept.parse({{"enabled", false}});
    EXPECT_EQ(kept.Stages->values.size(), 7u);

    AU_Envelope emptied;
    emptied.parse({{"Stages", PlistArray{}}});
    EXPECT_TRUE(emptied.Stages->values.empty());
    EXPECT_EQ(emptied.toDictionary()["Stages"], PlistValue(PlistArray{}));

    AU_Envelope notAList;
    notAList.parse({{"Stages", PlistArray{1, 2}}});
    EXPECT_EQ(notAList.Stages->values.size(), 7u);

    AU_Envelope read;
    // Stages stay in file order, here 2, 4, 1, and are not sorted by number. What gets written
    // follows the stage number and not the position: the stage 4 entry at index 1 writes its
    // level, while stage 1 drops the 0.5 level it was given.
    read.parse({{"Stages", PlistArray{PlistDictionary{{"stage", 2}},
                                      PlistDictionary{{"stage", 4}, {"time", 0.5}, {"level", 0.25}},
                                      PlistDictionary{{"stage", 1}, {"time", 1}, {"level", 0.5}, {"curve", 22}}}}});
    ASSERT_EQ(read.Stages->values.size(), 3u);
    // A stage read from a list starts with curve 0, not with the 20 or 22 that the default
    // envelope has at its positions.
    EXPECT_EQ(PlistValue(read.Stages->values[0]->toDictionary()), PlistValue(stage(2, 0.0f, 0)));
    EXPECT_EQ(PlistValue(read.Stages->values[1]->toDictionary()),
              PlistValue(PlistDictionary{{"stage", 4}, {"level", 0.25f}}));
    EXPECT_EQ(read.Stages->values[1]->time->value, 0.5f);  // read, kept, not written
    EXPECT_EQ(PlistValue(read.Stages->values[2]->toDictionary()), PlistValue(stage(1, 1.0f, 22)));
}

TEST(PresetNodes, ModulationListsAreUnlimited) {
    // Empty dictionaries still count as list elements, unlike the numbers in the tests above, so
    // each becomes a node with default content.
    PlistArray six(6, PlistDictionary{});
    auto d = readLayer({{"LFOs", six}, {"Envelopes", six}})->toDictionary();
    EXPECT_EQ(d["LFOs"].array()->size(), 6u);
    EXPECT_EQ(d["Envelopes"].array()->size(), 6u);
    // Even the last envelope has the seven default stages, though its dictionary was empty.
    EXPECT_TRUE((*d["Envelopes"].array())[5].find("Stages")->array()->size() == 7u);
}

TEST(PresetNodes, DescriptionsOfModulationNodes) {
    auto amp = std::make_shared<AU_Amplifier>();
    // A node parsed by itself keeps the ID it reads, here 3; only elements of a list are
    // renumbered.
    amp->parse({{"description", "amp"}, {"ID", 3}});
    EXPECT_EQ(PlistValue(amp->toDictionary()), PlistValue(PlistDictionary{{"ID", 3}, {"enabled", true}, {"description", "amp"}}));
    AU_Stage s;
    // An empty description is treated as none and not written, the same rule as for a layer.
    s.parse({{"description", ""}});
    EXPECT_FALSE(s.toDictionary().count("description"));
}
