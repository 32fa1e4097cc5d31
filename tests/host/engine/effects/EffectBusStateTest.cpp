// The parameter mapper and the effect-bus state: mapping and setting, save and load round trips
// (every kind, changed settings, mappings, removals), and broken state files as a table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EffectBusFixtures.h"
#include "platform/foundation/URL.h"

namespace zq {
namespace {

using test::code;

// Exercises the parameter mapper and carries effect grids through dictionaries and property list
// files, comparing effects, values and mappings before and after. State leaves one renderer
// through `toDictionary` or `saveToFile` and enters another through `fromDictionary` or
// `loadFromFile`, while broken files are written by hand from text. Log lines are part of what is
// checked, so the main queue is drained before a capture begins, or lines from the setup would end
// up in it. `value` needs a filled slot and a known address, because it follows both pointers
// unchecked.
float value(InternalBusRenderer& r, std::int64_t bus, std::int64_t slot, au::AUParameterAddress address) {
    return r.getAudioUnit(bus, slot)->parameterTree()->parameterWithAddress(address)->value();
}

TEST(ParameterMapper, AddChecksTheAddressesAndSetParameterSetsTheFirstLiveItem) {
    InternalBusRenderer r(1, 2);
    r.createEffect(code("lpas"), 0, 0);
    r.createEffect(code("hpas"), 0, 1);
    auto low = r.getUnitFor(0, 0), high = r.getUnitFor(0, 1);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    // The last two arguments are the mapped address and the unit's own parameter address. Of the
    // calls below, 17 fails on the first and 99 on the second.
    r.mapper.add(0, 0, low, 16, 0);  // the highest mapped address
    r.mapper.add(0, 0, low, 17, 0);
    r.mapper.add(0, 0, low, 3, 99);
    // A mapped address may be shared: address 16 now leads to both units, in the order they were
    // added.
    r.mapper.add(0, 1, high, 16, 0);
    EXPECT_EQ(test::lines(log), (std::vector<std::string>{
                                    "ParameterMapper::add(): Added automateable parameter with address 16.",
                                    "ParameterMapper::add(): ERROR: The mapped address 17 is out of range.",
                                    "ParameterMapper::add(): ERROR: The unit parameters address 99 is invalid.",
                                    "ParameterMapper::add(): Added automateable parameter with address 16.",
                                }));
    EXPECT_EQ(r.mapper.getUnitsFor(16), (std::vector<std::shared_ptr<AudioUnitBase>>{low, high}));
    r.mapper.setParameter(16, 1234);
    EXPECT_EQ(value(r, 0, 0, 0), 1234);
    // Only the first live item receives the value, although both are mapped to 16.
    EXPECT_NE(value(r, 0, 1, 0), 1234);

    r.mapper.remove(low.get());
    // `remove` leaves the item in the list and only takes it out of use, so the size stays at two.
    EXPECT_EQ(r.mapper.items.size(), 2u);
    r.mapper.setParameter(16, 777);  // now the second item is the first live one
    EXPECT_EQ(value(r, 0, 1, 0), 777);
    // The unit object outlives its node here, and `add` must cope with a unit that no longer has
    // parameters.
    r.destroyEffect(high.get());
    fnd::MainQueue::drain();
    log.clear();
    r.mapper.add(0, 1, high, 1, 0);
    EXPECT_EQ(test::lines(log),
              std::vector<std::string>{"ParameterMapper::add(): ERROR: The unit has no parameters for automation."});
}

// Gives a path in a folder named after the process id, so runs side by side do not share files.
// Only the folder is created, not the file, and the missing-file case relies on that.
fnd::URL tempFile(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("zq_effect_bus_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return fnd::URL::fileURL((dir / name).string());
}

TEST(EffectBusState, EveryKindComesBackWithItsSettingsAndMappings) {
    InternalBusRenderer r(2, 14);
    // Even kinds go to bus 0 and odd ones to bus 1, each in its own slot. Slot 3, for example, is
    // filled on bus 1 and empty on bus 0.
    for (std::int64_t i = 0; i < 14; ++i) r.createEffect(code(test::kKinds[i]), i % 2, i);
    // A changed setting in each, the first parameter of its tree.
    for (std::int64_t i = 0; i < 14; ++i) {
        // A quarter of the way up the range is always a legal value: limits of 0 and 100 would
        // give 25.
        auto p = r.getAudioUnit(i % 2, i)->parameterTree()->allParameters().front();
        p->setValue(p->minValue() + (p->maxValue() - p->minValue()) * 0.25f);
    }
    r.mapper.add(1, 3, r.getUnitFor(1, 3), 0, 1);   // dist: decay
    r.mapper.add(0, 0, r.getUnitFor(0, 0), 5, 0);   // bpas: centre
    r.mapper.add(0, 12, r.getUnitFor(0, 12), 2, 4); // rvb2: decay at 0 Hz
    r.mapper.remove(r.getUnitFor(0, 0).get());      // removed: must not come back
    const auto saved = r.toDictionary();
    // Three mappings were added and one removed, so two are saved.
    EXPECT_EQ(saved.at("mapping").dictionary()->size(), 2u);

    const auto file = tempFile("every-kind.plist");
    r.saveToFile(file);
    // Starts as one bus with one slot, so the two buses of fourteen slots found after the load can
    // only come from the file.
    InternalBusRenderer loaded(1, 1);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    loaded.loadFromFile(file);
    EXPECT_TRUE(test::logged(log, "InternalBusRenderer::destroy(): INFO: All effects will be discarded."));
    // An assertion rather than an expectation, since the loop below follows pointers into both
    // buses.
    ASSERT_EQ(loaded.busses.size(), 2u);
    EXPECT_EQ(loaded.slotCount(), 14);
    for (std::int64_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(test::kKinds[i]);
        ASSERT_NE(loaded.getAudioUnit(i % 2, i), nullptr);
        EXPECT_EQ(loaded.getAudioUnit(i % 2, i)->componentDescription().componentSubType, code(test::kKinds[i]));
        // `1 - i % 2` is the other bus, which must be empty at this slot; an effect loaded into
        // the wrong bus would show here.
        EXPECT_EQ(loaded.getUnitFor(1 - i % 2, i), nullptr);
        const auto a = r.getAudioUnit(i % 2, i)->parameterTree()->allParameters().front();
        EXPECT_EQ(value(loaded, i % 2, i, a->address()), a->value());
    }
    // Saved again, the state is the same, item for item.
    EXPECT_EQ(loaded.toDictionary(), saved);
    ASSERT_EQ(loaded.mapper.items.size(), 2u);
    // Address 5 belonged to the mapping removed before saving.
    EXPECT_TRUE(loaded.mapper.getUnitsFor(5).empty());
    EXPECT_EQ(loaded.mapper.getUnitsFor(0), std::vector<std::shared_ptr<AudioUnitBase>>{loaded.getUnitFor(1, 3)});
    // Shows that a loaded mapping works and is not merely listed: mapped address 2 must reach
    // parameter 4 of the unit in slot 12.
    loaded.mapper.setParameter(2, 7.5f);
    EXPECT_EQ(value(loaded, 0, 12, 4), 7.5f);
}

TEST(EffectBusState, EmptyBussesAndAGridWithoutEffects) {
    InternalBusRenderer r(2, 3);
    // The highest slot in use is slot 2, on bus 0, so the grid loaded below has to be three slots
    // wide although bus 1 uses only slot 0.
    r.createEffect(code("lshf"), 0, 2);
    r.createEffect(code("hshf"), 1, 0);
    auto d = r.toDictionary();
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.at("bus0").dictionary()->count("slot2"), 1u);
    EXPECT_EQ(d.at("bus1").dictionary()->count("slot0"), 1u);
    InternalBusRenderer back(1, 1);
    back.fromDictionary(d);
    EXPECT_EQ(back.busses.size(), 2u);
    EXPECT_EQ(back.slotCount(), 3);

    InternalBusRenderer none(3, 3);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    // A grid without effects does not come back in its 3 by 3 size. The load reports an error and
    // leaves no bus at all, so the two effects that `back` held are gone as well.
    back.fromDictionary(none.toDictionary());
    EXPECT_TRUE(back.busses.empty());
    EXPECT_TRUE(test::logged(log, "InternalBusRenderer::fromDictionary(): ERROR: Invalid bus and/or slot count!"));
    EXPECT_TRUE(test::logged(log, "InternalBusRenderer::fromDictionary(): ERROR: The bus count is zero!"));
}

// Writes `body` inside a property list's root dictionary (or as the whole file when `raw`).
fnd::URL stateFile(const std::string& name, const std::string& body, bool raw = false) {
    const auto url = tempFile(name);
    // Truncating matters because the table cases reuse one file name, and binary mode keeps the
    // bytes as given. The stream is closed when the function returns, so the contents are on file
    // before the caller loads them.
    std::ofstream out(url.path(), std::ios::binary | std::ios::trunc);
    if (raw) {
        out << body;
    } else {
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body << "</dict></plist>\n";
    }
    return url;
}

// One slot entry as XML, with the subtype written as the decimal value of its packed code: "lpas"
// becomes 1819304307. The key is inserted without escaping, so it must not contain markup
// characters.
std::string slot(const std::string& key, const char* subtype) {
    return "<key>" + key + "</key><dict><key>subtype</key><integer>" + std::to_string(code(subtype)) +
           "</integer></dict>";
}

// Each case starts from one `rvb2` effect at bus 0, slot 1. A file that cannot be read as a
// dictionary leaves that arrangement alone, while a readable one with a bad entry replaces it with
// whatever else the file holds.
TEST(EffectBusState, BrokenStatesLoadNothingOfTheBrokenEntryAndKeepTheRest) {
    const std::string good = "<key>bus0</key><dict>" + slot("slot0", "lpas") + "</dict>";
    struct Case {
        const char* name;
        std::string body;
        bool raw;
        // Compared as a prefix, so a message may go on with a path or a parser's own text.
        const char* line;       // logged
        std::size_t effects;    // effects after the load; SIZE_MAX: the arrangement before is kept
    };
    // In "unknown kind" the valid `dist` beside the unknown subtype is dropped too, because the
    // whole bus entry is skipped. The huge bus number does not fit in 64 bits and must be reported
    // as too large, not wrap into a legal index. In the last row "1bus2" loses the text "bus" and
    // the remaining digits join to 12.
    const Case cases[] = {
        {"missing file", "", true, "InternalBusRenderer::loadFromFile(): ERROR: The path ", SIZE_MAX},
        {"empty file", "", true, "InternalBusRenderer::loadFromFile(): ERROR: The file is not readable.", SIZE_MAX},
        {"not a property list", "hello, world", true, "InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: ", SIZE_MAX},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>bus0</key><dict>", true,
         "InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: ", SIZE_MAX},
        {"root not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", true,
         "InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: ", SIZE_MAX},
        {"unknown kind", good + "<key>bus1</key><dict>" + slot("slot0", "zzzz") + slot("slot1", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: The entry bus1 is skipped.", 1},
        {"slot without subtype", good + "<key>bus1</key><dict><key>slot0</key><dict/></dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: The entry bus1/slot0 names no known effect.", 1},
        {"slot not a dictionary", good + "<key>bus1</key><dict><key>slot0</key><string>x</string></dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: The entry bus1 is skipped.", 1},
        {"bus not a number", good + "<key>busA</key><dict>" + slot("slot0", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Bus is not a number!", 1},
        {"bus with letters", good + "<key>mybus1</key><dict>" + slot("slot0", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Not a number!", 1},
        {"negative bus", good + "<key>bus-1</key><dict>" + slot("slot0", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Not a number!", 1},
        {"huge bus", good + "<key>bus99999999999999999999</key><dict>" + slot("slot0", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Bus number exceeds the available bus count!", 1},
        {"huge slot", good + "<key>bus1</key><dict>" + slot("slot4000000000", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Slot number exceeds the available slot count!", 1},
        {"negative slot", good + "<key>bus1</key><dict>" + slot("slot-2", "dist") + "</dict>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: Not a number!", 1},
        {"bad mapping item", good + "<key>mapping</key><dict><key>item0</key><dict><key>bus</key><integer>0</integer>"
                                    "<key>slot</key><integer>0</integer><key>mappedAddress</key><integer>-1</integer>"
                                    "<key>unitAddress</key><integer>0</integer></dict></dict>", false,
         "ParameterMapper::fromDictionary(): ERROR: The entry item0 is not a valid item.", 1},
        {"mapping not a dictionary", good + "<key>mapping</key><string>x</string>", false,
         "InternalBusRenderer::fromDictionary(): ERROR: The entry mapping is not a dictionary.", 1},
        {"bus key counted by containment", "<key>1bus2</key><dict>" + slot("slot0", "dely") + "</dict>", false,
         "InternalBusRenderer::createEffect(): Created an internal 'delay' effect at bus12/slot0.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InternalBusRenderer r(1, 2);
        r.createEffect(code("rvb2"), 0, 1);
        // The row is picked by its name. Under another name it would write an empty file, which
        // logs a different line.
        const auto url = std::string(c.name) == "missing file" ? tempFile("nothing-here.plist")
                                                               : stateFile("broken.plist", c.body, c.raw);
        fnd::MainQueue::drain();  // earlier lines out of the way
        fnd::LogCapture log;
        r.loadFromFile(url);
        bool found = false;
        // `rfind` with position 0 can only match at the start of the line, which makes it a prefix
        // test.
        for (const auto& l : test::lines(log)) found = found || l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(found) << log.text();
        std::size_t effects = 0;
        // A slot can hold a unit whose node is gone, so only units that still have a node are
        // counted.
        for (const auto& bus : r.busses)
            for (const auto& u : bus->chain) effects += u && u->avAudioUnit ? 1 : 0;
        if (c.effects == SIZE_MAX) {
            EXPECT_EQ(effects, 1u);
            // The one effect left must also be in the slot where it was created.
            EXPECT_NE(r.getAudioUnit(0, 1), nullptr);
        } else {
            EXPECT_EQ(effects, c.effects);
        }
    }
}

// XML input must be reported with format 100 and binary input with 200, whether the parser fails
// or the root has the wrong type.
TEST(EffectBusState, ALoadThatFailsNamesTheFormatFound) {
    // A binary property list whose root is an empty array: the header, the array, its offset and
    // the trailer (offset size 1, reference size 1, one object, top object 0, offsets at byte 9).
    std::string binaryArray = "bplist00";
    binaryArray += char(0xA0);
    binaryArray += char(0x08);
    // The zero runs are built by count because a string literal would end at its first zero byte.
    // Each number in the trailer is padded with seven zeros in front, its low byte coming last.
    binaryArray += std::string(6, '\0') + char(1) + char(1) + std::string(7, '\0') + char(1) + std::string(8, '\0') +
                   std::string(7, '\0') + char(9);
    struct Case {
        const char* name;
        // A `std::string` and not a `const char*`, since the binary list contains zero bytes that
        // would cut a C string short.
        std::string bytes;
        const char* ending;
    };
    // In "broken binary" the escape \x02 ends before the "g" because that is no hexadecimal digit;
    // a letter from a to f there would be read as part of the number.
    const Case cases[] = {
        {"broken XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>bus0</key>", ", Format: 100"},
        {"broken binary", "bplist00\x01\x02garbage", ", Format: 200"},
        {"binary, not a dictionary", binaryArray, "the root is not a dictionary, Format: 200"},
        {"XML, not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
         "the root is not a dictionary, Format: 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = stateFile("format.plist", c.bytes, true);
        InternalBusRenderer r(1, 1);
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        r.loadFromFile(url);
        std::string line;
        for (const auto& l : test::lines(log))
            if (l.rfind("InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: ", 0) == 0) line = l;
        // Without a matching line there is nothing to compare, so the captured log is printed
        // instead.
        ASSERT_FALSE(line.empty()) << log.text();
        EXPECT_GE(line.size(), std::string(c.ending).size());
        // Only the end is compared, since the parser's own text stands in the middle. `std::min`
        // keeps the subtraction from wrapping on a line that is too short: ", Format: 100" takes
        // the last 13 characters.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), std::string(c.ending).size())), c.ending) << line;
    }
}

}  // namespace
}  // namespace zq
