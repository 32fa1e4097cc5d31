// The hosted-unit base against a fake unit: creation, MIDI forwarding, parameters, full state,
// diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "shared/sampler/AudioUnitBase.h"
#include "tests/platform/foundation/TempDir.h"

#include <algorithm>

using namespace zq;
using fnd::PlistDictionary;
using fnd::PlistValue;
using fnd::URL;

namespace {

// Both iterators must come from one local list, as two calls to attachedNodes() could return
// separate copies. The match is by pointer, so it finds this very node.
bool attached(const av::AVAudioEngine& engine, const std::shared_ptr<av::AVAudioUnit>& node) {
    auto nodes = engine.attachedNodes();
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// Runs what is waiting in the main queue first, because log lines and delegate calls may be posted
// there. At most one empty line is cut from the end; those further up stay and count in
// comparisons. The capture is not cleared, so a fresh start needs log.clear().
std::vector<std::string> drainedLines(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    auto lines = log.lines();
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Takes the place of the hosted unit. fullState() can report no state at all, and setFullState()
// stores whatever it is handed, so a test sees exactly what the wrapper passed on.
class FakeUnit : public au::AUAudioUnit {
public:
    std::vector<std::string> outputNames;
    bool noState = false;
    std::optional<PlistDictionary> stored = PlistDictionary{{"name", "fake"}, {"gain", 0.5}};
    std::vector<std::string> MIDIOutputNames() const override { return outputNames; }
    std::optional<PlistDictionary> fullState() const override { return noState ? std::nullopt : stored; }
    void setFullState(const std::optional<PlistDictionary>& state) override { stored = state; }
};

struct Recorder : AudioUnitBaseDelegate {
    std::vector<std::string> events;
    const std::uint8_t* lastData = nullptr;
    void onFoundComponent(AudioUnitBase* unit) override { events.push_back("found " + unit->contextName); }
    void onMIDI(AudioUnitBase*, std::int64_t time, std::uint8_t cable, std::int64_t length, const std::uint8_t* data) override {
        // The raw pointer is kept for an identity check and must not be read once the caller's
        // buffer is gone. The text below takes the first byte, so data needs at least one.
        lastData = data;
        events.push_back("midi " + std::to_string(time) + " " + std::to_string(cable) + " " + std::to_string(length) + " " +
                         std::to_string(data[0]));
    }
    void onParameter(AudioUnitBase*, std::uint64_t address, float value) override {
        events.push_back("param " + std::to_string(address) + " " + std::to_string(value));
    }
};

std::shared_ptr<au::AUParameterTree> twoParameterTree() {
    using T = au::AUParameterTree;
    auto gain = T::createParameter("gain", "Gain", 0, -96, 6, au::kAudioUnitParameterUnit_Decibels, std::nullopt,
                                   (1u << 30) | (1u << 31));
    auto pan = T::createParameter("pan", "Pan", 1, -1, 1, au::AudioUnitParameterUnit(26), std::string("side"), 0,
                                  std::vector<std::string>{"L", "R"});
    auto loose = T::createParameter("loose", "Loose", 9, 0, 1, au::kAudioUnitParameterUnit_Generic, std::nullopt, 0);
    return T::createTree({T::createGroup("global", "Global", {gain, pan}), loose});
}

// A wrapper whose node hosts a fake unit.
class FakeWrapper : public AudioUnitBase {
public:
    using AudioUnitBase::AudioUnitBase;
    // Made together with the wrapper, because tests set its names before create() runs and
    // makeNode() then hands it to the node.
    std::shared_ptr<FakeUnit> fake = [] {
        auto u = au::AUAudioUnit::make<FakeUnit>(au::AudioComponentDescription{au::fourCC("aufx"), au::fourCC("fake"), au::fourCC("ZQTS"), 0, 0}, 0);
        return *u;
    }();
    // Read in makeNode(), so a change has an effect only if it comes before create().
    bool withTree = true;
    using AudioUnitBase::extractParameters;
    using AudioUnitBase::verboseFlags;

protected:
    // Replaces the step of create() that makes the node, so the rest of creation runs unchanged on
    // a unit the test controls. The tree is put on the fake before the node is built around it.
    fnd::Result<std::shared_ptr<av::AVAudioUnit>> makeNode() override {
        if (withTree) fake->setParameterTree(twoParameterTree());
        return std::make_shared<av::AVAudioUnit>(fake);
    }
};

// The delegate and the output names have to be in place before create(), since creation uses both.
// The closing drain lets queued lines and the found event happen here, so a capture opened
// afterwards starts without them, while the recorder already holds that one event.
std::shared_ptr<FakeWrapper> createdWrapper(std::shared_ptr<Recorder> recorder = nullptr, std::vector<std::string> names = {}) {
    auto w = AudioUnitBase::make<FakeWrapper>(std::make_shared<av::AVAudioEngine>());
    w->delegate = std::move(recorder);
    w->fake->outputNames = std::move(names);
    w->create("Unit A");
    fnd::MainQueue::drain();
    return w;
}

}  // namespace

TEST(AudioUnitBase, MidiForwardsOnlyStatusBytes) {
    struct Case {
        std::uint8_t first;
        bool delegate;
        bool forwarded;
        bool warned;
    };
    // The top bit of the first byte decides: 0x7F is the highest data byte and is dropped, 0x80 is
    // the lowest status byte and goes through. Without a delegate a status byte brings the
    // warning, while a data byte is dropped silently.
    const Case cases[] = {{0x00, true, false, false}, {0x7F, true, false, false}, {0x80, true, true, false},
                          {0x90, true, true, false},  {0xF0, true, true, false},  {0x7F, false, false, false},
                          {0x90, false, false, true}};
    for (const auto& c : cases) {
        auto w = AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());
        auto recorder = std::make_shared<Recorder>();
        if (c.delegate) w->delegate = recorder;
        const std::uint8_t bytes[3] = {c.first, 60, 100};
        fnd::LogCapture log;
        // midi() works without create(), and its result is 0 whether the message was forwarded or
        // dropped.
        EXPECT_EQ(w->midi(77, 2, 3, bytes), 0);
        EXPECT_EQ(recorder->events.size(), c.forwarded ? 1u : 0u) << int(c.first);
        if (c.forwarded) {
            EXPECT_EQ(recorder->events[0], "midi 77 2 3 " + std::to_string(c.first));
            EXPECT_EQ(recorder->lastData, bytes);  // the caller's pointer, unchanged
        }
        EXPECT_EQ(drainedLines(log), c.warned ? std::vector<std::string>{"WARNING: No delegate defined for Audio Unit MIDI messages."}
                                              : std::vector<std::string>{});
    }
}

TEST(AudioUnitBase, MidiStaticGoesToTheLastCreatedUnit) {
    auto first = AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());
    std::weak_ptr<AudioUnitBase> firstWeak = first;
    auto second = AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());
    EXPECT_EQ(AudioUnitBase::lastCreatedUnit(), second);
    // Making second has taken the place first had as the last created unit, so this releases the
    // last owner.
    first.reset();
    EXPECT_TRUE(firstWeak.expired());  // only its other owners kept it

    auto recorder = std::make_shared<Recorder>();
    second->delegate = recorder;
    const std::uint8_t zero[1] = {0x00}, low[1] = {0x10}, note[3] = {0x90, 1, 2};
    fnd::LogCapture log;
    // Both bytes are below 0x80 and are dropped without a log line. The status 0x90, 144 in
    // decimal, reaches second, the unit made last.
    EXPECT_EQ(midi_static(0, 0, 1, zero), 0);
    EXPECT_EQ(midi_static(0, 0, 1, low), 0);
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(midi_static(5, 1, 3, note), 0);
    EXPECT_EQ(recorder->events, std::vector<std::string>{"midi 5 1 3 144"});
    EXPECT_TRUE(drainedLines(log).empty());
}

TEST(AudioUnitBase, ParametersBeforeTheTreeExists) {
    auto w = AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());
    w->contextName = "X";
    fnd::LogCapture log;
    // create() has not run, so there is neither a unit nor a tree. The seven calls log one line
    // apiece, in call order, and those with a result return 0 or false. The state functions stop
    // at the missing unit, so the nonexistent path brings no line of its own.
    w->setParameter(5, 0.5f);
    EXPECT_EQ(w->getParameter(5), 0.0f);
    w->makeParameters();
    EXPECT_FALSE(w->isMIDIGenerator());
    EXPECT_FALSE(w->isMIDIReceiver());
    w->saveFullState(URL::fileURL("/nonexistent/x.plist"));
    w->loadFullState(URL::fileURL("/nonexistent/x.plist"));
    EXPECT_EQ(drainedLines(log), (std::vector<std::string>{
                                     "AudioUnitBase::setParameter(): ERROR: The parameter tree is not initialized.",
                                     "AudioUnitBase::getParameter(): ERROR: The parameter tree is not initialized.",
                                     "AudioUnitBase::makeParameters(): ERROR: The audio unit (X) is nil.",
                                     "AudioUnitBase::isMIDIGenerator(): ERROR: The audio unit (X) is nil.",
                                     "AudioUnitBase::isMIDIReceiver(): ERROR: The audio unit (X) is nil.",
                                     "AudioUnitBase::saveFullState(): ERROR: The audio unit (X) is nil.",
                                     "AudioUnitBase::loadFullState(): ERROR: The audio unit (X) is nil.",
                                 }));
}

TEST(AudioUnitBase, BaseCreateWithTheAllZeroDescriptionAttachesNothing) {
    auto engine = std::make_shared<av::AVAudioEngine>();
    auto w = AudioUnitBase::make(engine);
    auto recorder = std::make_shared<Recorder>();
    w->delegate = recorder;
    const auto nodesBefore = engine->attachedNodes().size();
    fnd::LogCapture log;
    w->create("Zero");
    auto lines = drainedLines(log);
    ASSERT_EQ(lines.size(), 1u);
    // A search from position 0 that returns 0 means the line starts with this text. The rest is
    // the reason for the failure and is left open.
    EXPECT_EQ(lines[0].rfind("AudioUnitBase::create(): ERROR: The audio unit (Zero) could not be made: ", 0), 0u) << lines[0];
    EXPECT_EQ(w->avAudioUnit, nullptr);
    EXPECT_EQ(engine->attachedNodes().size(), nodesBefore);
    EXPECT_TRUE(recorder->events.empty());
}

TEST(AudioUnitBase, CreateNamesAttachesReadsParametersAndReports) {
    auto recorder = std::make_shared<Recorder>();
    auto engine = std::make_shared<av::AVAudioEngine>();
    auto w = AudioUnitBase::make<FakeWrapper>(engine);
    w->delegate = recorder;
    // Set before create(), because the names reported during creation lead to the output handler
    // being assigned.
    w->fake->outputNames = {"out 1", "out 2"};
    fnd::LogCapture log;
    w->create("Unit A");
    auto lines = drainedLines(log);
    EXPECT_EQ(w->fake->contextName(), "Unit A");
    EXPECT_TRUE(attached(*engine, w->avAudioUnit));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"found Unit A"});
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], " - 'out 1'");
    EXPECT_EQ(lines[1], " - 'out 2'");
    EXPECT_EQ(lines[2], "AudioUnitBase:create(): The audio unit reports MIDI output names. Assigning a handling block.");
    EXPECT_EQ(lines[3], "AudioUnitBase::makeParameters(): Retriving parameters from the audio unit (Unit A): ");
    EXPECT_TRUE(w->isMIDIReceiver());

    // The installed handler forwards the unit's MIDI output and does not keep the wrapper alive.
    const std::uint8_t cc[3] = {0xB0, 7, 100};
    auto handler = w->fake->MIDIOutputEventBlock();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler(12, 0, 3, cc), 0);
    EXPECT_EQ(recorder->events.back(), "midi 12 0 3 176");
    // The handler and the unit stay alive in local variables while w, the engine and the slot for
    // the last created unit are given up. A strong pointer in the handler would keep the wrapper
    // alive here. The call after that finds no wrapper and still returns 0.
    std::weak_ptr<AudioUnitBase> weak = w;
    auto fake = w->fake;
    w.reset();
    engine.reset();
    AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());  // replaces lastCreatedUnit
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(handler(13, 0, 3, cc), 0);
}

TEST(AudioUnitBase, ParametersReachTheUnitAndTheDelegate) {
    auto recorder = std::make_shared<Recorder>();
    auto w = createdWrapper(recorder);
    fnd::LogCapture log;
    // The tree takes the value at once, so getParameter() gives 0.25 without a drain, but the
    // delegate is told through the main queue. The single event counted before the drain is the
    // found event from createdWrapper().
    w->setParameter(1, 0.25f);
    EXPECT_EQ(w->getParameter(1), 0.25f);
    EXPECT_EQ(recorder->events.size(), 1u);  // not before the main queue runs
    fnd::MainQueue::drain();
    EXPECT_EQ(recorder->events.back(), "param 1 0.250000");
    // The tree has no address 42: setting and reading both log an error, and reading gives 0. The
    // address is signed here, so -1 is reported as -1 and not as a huge number.
    w->setParameter(42, 1.0f);
    EXPECT_EQ(w->getParameter(42), 0.0f);
    w->setParameter(-1, 1.0f);
    EXPECT_EQ(drainedLines(log), (std::vector<std::string>{
                                     "AudioUnitBase::setParameter(): ERROR: The parameter address 42 is not there in Unit A.",
                                     "AudioUnitBase::getParameter(): ERROR: The parameter address 42 is not therein Unit A.",
                                     "AudioUnitBase::setParameter(): ERROR: The parameter address -1 is not there in Unit A.",
                                 }));

    // A unit without a tree.
    auto bare = AudioUnitBase::make<FakeWrapper>(std::make_shared<av::AVAudioEngine>());
    bare->withTree = false;
    log.clear();
    bare->create("Bare");
    auto lines = drainedLines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "AudioUnitBase::makeParameters(): ERROR: Calling up parameter tree from the audio unit (Bare) failed.");
}

TEST(AudioUnitBase, GoldenLogOfATwoParameterGroup) {
    auto w = createdWrapper();
    fnd::LogCapture log;
    // The group's parameters are printed before the line that names the group, and loose, which
    // sits beside it, has no lines in the result. The option value 3221225472 is bit 30 plus bit
    // 31, 1073741824 + 2147483648, spelled out as two flags; pan has none and gets just the flag
    // heading.
    w->extractParameters("tree", w->fake->parameterTree().get(), 0);
    const std::vector<std::string> expected = {
        "AudioUnitBase::extractParameters(): Extracting the parameter tree for Unit A, level 0: ",
        "",
        "\tAudioUnitBase::printParameter(): Folllowing AU parameter Unit A was found... ",
        "\t- address: 0",
        "\t- displayName: Gain",
        "\t- value: 0.0",
        "\t- options: AudioUnitParameterOptions(rawValue: 3221225472)",
        "\t- The flag value includes the following flags... ",
        "\t - flag_IsReadable",
        "\t - flag_IsWritable",
        "\t- maxValue: 6.0",
        "\t- minValue: -96.0",
        "\t- unit: (type 13) decibels",
        "\t- unitName: ",
        "\t- valueStrings: []",
        "",
        "\tAudioUnitBase::printParameter(): Folllowing AU parameter Unit A was found... ",
        "\t- address: 1",
        "\t- displayName: Pan",
        "\t- value: 0.0",
        "\t- options: AudioUnitParameterOptions(rawValue: 0)",
        "\t- The flag value includes the following flags... ",
        "\t- maxValue: 1.0",
        "\t- minValue: -1.0",
        "\t- unit: (type 26) customUnit",
        "\t- unitName: side",
        "\t- valueStrings: [\"L\", \"R\"]",
        "-> global",
        "\tAudioUnitBase::extractParameters(): Extracting the parameter tree for Unit A, level 1: ",
    };
    EXPECT_EQ(drainedLines(log), expected);

    log.clear();
    // A null group is accepted: the heading is logged as usual, followed by a line saying there
    // are no children.
    w->extractParameters("none", nullptr, 0);
    EXPECT_EQ(drainedLines(log), (std::vector<std::string>{
                                     "AudioUnitBase::extractParameters(): Extracting the parameter tree for Unit A, level 0: ",
                                     "AudioUnitBase::extractParameters(): The parameter group for Unit A has no children."}));
}

TEST(AudioUnitBase, FlagAndUnitTables) {
    auto w = createdWrapper();
    struct Case {
        std::uint32_t flags;
        std::vector<std::string> lines;
    };
    // A name is printed when all its bits are set, which makes the display names overlap. Bits 16
    // and 17 hold the number 3, which contains the bits of 1, 2 and 3, so square root, squared and
    // cubed appear together. Adding bits 18 and 22 fills the whole mask and brings out the
    // remaining display names.
    const Case cases[] = {
        {0, {}},
        {(1u << 30) | (1u << 31), {" - flag_IsReadable", " - flag_IsWritable"}},
        {(1u << 16) | (1u << 17), {" - flag_DisplaySquareRoot", " - flag_DisplaySquared", " - flag_DisplayCubed"}},
        {(1u << 16) | (1u << 17) | (1u << 18) | (1u << 22),
         {" - flag_DisplayMask", " - flag_DisplaySquareRoot", " - flag_DisplaySquared", " - flag_DisplayCubed",
          " - flag_DisplayCubeRoot", " - flag_DisplayExponential", " - flag_DisplayLogarithmic"}},
        {(1u << 4) | (1u << 13), {" - flag_CFNameRelease", " - flag_OmitFromPresets"}},
    };
    for (const auto& c : cases) {
        fnd::LogCapture log;
        w->verboseFlags(c.flags, 0);
        auto expected = c.lines;
        // The heading is logged for a value of 0 too, so it goes in front of each expected list.
        expected.insert(expected.begin(), "- The flag value includes the following flags... ");
        EXPECT_EQ(drainedLines(log), expected) << c.flags;
    }
    EXPECT_EQ(AudioUnitBase::verboseParameterKind(0), "generic");
    EXPECT_EQ(AudioUnitBase::verboseParameterKind(10), "relativeSemiTones");
    EXPECT_EQ(AudioUnitBase::verboseParameterKind(17), "mixerFaderCurve1");
    EXPECT_EQ(AudioUnitBase::verboseParameterKind(26), "customUnit");
    EXPECT_EQ(AudioUnitBase::verboseParameterKind(27), "unknown parameter kind");
}

TEST(AudioUnitBase, FullStateSaveAndLoadThroughAFile) {
    testutil::TempDir dir;
    auto w = createdWrapper();
    const auto file = URL::fileURL(dir / "state.plist");
    w->saveFullState(file);
    // Emptied between saving and loading, so the values compared below can have come only from the
    // file.
    w->fake->stored = PlistDictionary{};
    w->loadFullState(file);
    EXPECT_EQ(w->fake->stored, (PlistDictionary{{"name", "fake"}, {"gain", 0.5}}));

    w->fake->noState = true;
    // A unit without state is saved as an empty dictionary, which replaces the earlier content of
    // the file.
    w->saveFullState(file);
    EXPECT_EQ(*fnd::PropertyList::readFile(file.path()), PlistValue(PlistDictionary{}));

    dir.write("garbage.plist", "no plist");
    dir.write("array.plist", "<plist version=\"1.0\"><array/></plist>");
    dir.write("empty.plist", "");
    // A marker that has to survive the four loads below: a failed load leaves the unit's state as
    // it was.
    w->fake->stored = PlistDictionary{{"keep", 1}};
    fnd::LogCapture log;
    // Five calls give five lines in this order. A property list whose root is an array fails with
    // the same text as garbage, because a dictionary is required, while missing and empty files
    // have messages of their own. Saving does not create missing folders.
    w->loadFullState(URL::fileURL(dir / "missing.plist"));
    w->loadFullState(URL::fileURL(dir / "empty.plist"));
    w->loadFullState(URL::fileURL(dir / "garbage.plist"));
    w->loadFullState(URL::fileURL(dir / "array.plist"));
    w->saveFullState(URL::fileURL(dir / "no/such/folder.plist"));
    auto lines = drainedLines(log);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "AudioUnitBase::loadFullState(): ERROR: The path " + (dir / "missing.plist") +
                            " for loading presets does not exist.");
    EXPECT_EQ(lines[1], "AudioUnitBase::loadFullState(): ERROR: The file is not readable.");
    EXPECT_EQ(lines[2].rfind("AudioUnitBase::loadFullState(): FEHLER: Die Datei konnte nicht eingelesen werden: ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("AudioUnitBase::loadFullState(): FEHLER: Die Datei konnte nicht eingelesen werden: ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("AudioUnitBase::saveFullState(): FEHLER: Die Daten konnten nicht gespeichert werden. (", 0), 0u);
    EXPECT_EQ(w->fake->stored, (PlistDictionary{{"keep", 1}}));
}

TEST(AudioUnitBase, DestroyDetachesOnceAndNeedsAnEngine) {
    auto w = createdWrapper();
    // Copied first, since destroy() clears the wrapper's pointer to the node.
    auto engine = w->engine;
    auto node = w->avAudioUnit;
    fnd::LogCapture log;
    w->destroy();
    EXPECT_FALSE(attached(*engine, node));
    EXPECT_EQ(w->avAudioUnit, nullptr);
    // A second call finds no node and returns without a line, so destroying twice is allowed.
    w->destroy();
    EXPECT_TRUE(drainedLines(log).empty());

    auto other = createdWrapper();
    log.clear();
    other->engine.reset();
    // Without an engine the node cannot be detached: the call logs the error and keeps the
    // pointer.
    other->destroy();
    EXPECT_NE(other->avAudioUnit, nullptr);
    EXPECT_EQ(drainedLines(log), std::vector<std::string>{"AudioUnitBase::destroy(): ERROR: Engine is nil."});
}

TEST(AudioUnitBase, NodeDiagnostics) {
    auto bare = AudioUnitBase::make(std::make_shared<av::AVAudioEngine>());
    fnd::LogCapture log;
    bare->nodeDiagnostics();
    EXPECT_TRUE(drainedLines(log).empty());

    auto w = createdWrapper();
    log.clear();
    w->nodeDiagnostics();
    // The comma makes the drain happen before the text is read. The output is taken as one string,
    // because the frame of blank lines and 45 dashes has to stand at the very start and the very
    // end.
    auto text = (fnd::MainQueue::drain(), log.text());
    const std::string header = "\nAudioUnitBase::nodeDiagnostics(): " + std::string(45, '-') + "\n\n";
    EXPECT_EQ(text.rfind(header, 0), 0u);
    EXPECT_EQ(text.substr(text.size() - header.size()), header);
    // Some labels stop before their value and check just that the entry is there; the others fix
    // the value as well. Their order is not checked.
    for (const char* label : {" - node name: ", " -- unit midi output names:[]", " -- unit suppoerts MPE: false",
                              " -- unit input bus count: ", " - node number of inputs: 0",
                              " - node number of outputs: 0", " - node output presentation latency: 0.0",
                              " -- unit context name: Unit A", " -- unit .factory presets: []"})
        EXPECT_NE(text.find(label), std::string::npos) << label;
}
