// The instrument unit made directly (its code is linked into this program): creation, fixed
// answers, parameter routing, piano models, velocity curve, render resources, render block details
// and the allocation-free render path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "ExtensionFixtures.h"
#include "InstrumentHarness.h"
#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "kernel/ParameterAddresses.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RenderLog.h"
#include "support/AllocationCounter.h"
#include "support/Patience.h"
#include "support/Sanitizers.h"
#include "support/SmfBuilder.h"

namespace zq {
namespace {

using test::Scheduled;

// A live event as the unit's player delivers it.
struct Sent {
    // `status` holds only the high half of the first MIDI byte and `channel` the low half: 0x92
    // becomes channel 2, status 0x90. The comparison covers all four fields, so whole lists can be
    // checked with one EXPECT_EQ.
    std::uint8_t channel, status, data1, data2;
    bool operator==(const Sent&) const = default;
};

// 64-frame slices rendered from sample time 0 through the unit's render block, with the heap
// allocations inside counted when asked.
struct Slices {
    explicit Slices(au::AUAudioUnit& unit) : block(unit.renderBlock()) {}
    au::OSStatus render(bool count, au::AudioUnitRenderActionFlags* flags = nullptr) {
        au::AudioBufferList list;
        list.mNumberBuffers = 2;
        // 256 is the buffer size in bytes: 64 frames of one channel at 4 bytes a float. Both
        // vectors are sized once at construction, so the pointers stay the same from slice to
        // slice.
        list.mBuffers[0] = {1, 256, l.data()};
        list.mBuffers[1] = {1, 256, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(t);
        au::OSStatus status = au::noErr;
        if (count) {
            // The counter lives only around the block call, so setting up the buffer list is not
            // counted. The counts add up over all slices, which lets a test check one total at the
            // end of a long run.
            test::AllocationCounter counter;
            status = block(flags, &ts, 64, 0, &list, nullptr);
            allocations += counter.count();
        } else {
            status = block(flags, &ts, 64, 0, &list, nullptr);
        }
        // Time moves on even when the block reports an error, so the next slice still follows on
        // without a gap.
        t += 64;
        return status;
    }
    // This is a reference to the unit's own block, not a copy, so the unit has to outlive the
    // Slices object.
    const au::AURenderBlock& block;
    std::vector<float> l = std::vector<float>(64), r = std::vector<float>(64);
    std::int64_t t = 0;
    std::size_t allocations = 0;
};

class AudioUnitTest : public ::testing::Test {
protected:
    // Makes a unit that takes its resources from `resources` and its documents folder from the
    // scratch directory of the test. The main queue is drained before returning, so that work the
    // constructor posted there has run when the test starts looking. A failed creation is recorded
    // as a test failure and gives null.
    std::shared_ptr<ZOVQuintara_AudioUnit> make(const std::string& resources = test::stagedResources()) {
        ZOVQuintara_AudioUnit::Locations where{fnd::URL::fileURL(resources, true),
                                               fnd::URL::fileURL(docs.path().string(), true)};
        auto unit = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(kZOVQuintaraComponent, 0, where);
        EXPECT_TRUE(unit.ok());
        fnd::MainQueue::drain();
        return unit.ok() ? *unit : nullptr;
    }
    // The live events queued on the unit's player since the last look: one slice of the player
    // (not rendered) hands them over.
    std::vector<Sent> live(ZOVQuintara_AudioUnit& unit) {
        std::vector<Sent> out;
        // The player hands over its events as a linked list. Kinds other than plain MIDI are
        // skipped, and the bytes are copied into `out`, so the result does not depend on the list
        // once the next call to process is made.
        for (const au::AURenderEvent* e = unit.sequencer().process(playerTime_, 512); e; e = e->head.next) {
            if (e->head.eventType != au::AURenderEventMIDI) continue;
            const std::uint8_t* d = e->MIDI.data;
            out.push_back({std::uint8_t(d[0] & 0x0F), std::uint8_t(d[0] & 0xF0), d[1], d[2]});
        }
        // Each call uses up 512 samples of player time, whether or not any events came. The pause
        // test counts on this when it works out how far the start time has moved.
        playerTime_ += 512;
        return out;
    }
    std::string presetOf(InstrumentSampler* s) {
        // Reduces a path such as ".../Presets/Base Model 30 (RR).aupreset" to "Base Model 30
        // (RR)". A null sampler and one without a loaded preset both give an empty string, which
        // the tables use to mean that no file counts as loaded.
        auto url = s ? s->currentPresetURL() : std::nullopt;
        return url ? url->deletingPathExtension().lastPathComponent() : std::string();
    }

    // GoogleTest makes a new fixture object for each test, so files written to this folder and the
    // player time below do not carry over from one test to the next.
    test::ScratchDir docs;
    au::AUEventSampleTime playerTime_ = 0;
};

TEST_F(AudioUnitTest, CreationLogsCountsAndStartsTheEngine) {
    fnd::LogCapture log;
    // The counter is shared by all units of the process and other tests may have made some before.
    // The test therefore compares with the value found here, and expects the first new unit to
    // carry the number `before + 1` in its log lines.
    const auto before = ZOVQuintara_AudioUnit::instanceCounter();
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ZOVQuintara_AudioUnit::instanceCounter(), before + 2);
    const auto text = test::drainedLog(log);
    EXPECT_NE(text.find(fmt::format(" : ZOV Quintara Vozer ({})::init()\n", before + 1)), std::string::npos);
    EXPECT_NE(text.find(" : ZOV Quintara Vozer (" + std::to_string(before + 1) +
                        ")::internalInit(): Creating internal audio engine."),
              std::string::npos);
    EXPECT_TRUE(a->isEngineRunning());
    EXPECT_NE(a->getSampler1(), nullptr);
    EXPECT_NE(a->getSampler2(), nullptr);
    EXPECT_EQ(a->outputBusses().count(), 1u);
    EXPECT_EQ(a->inputBusses().count(), 0u);
    // Both sampler nodes are attached to the private engine and connected to nothing; their audio
    // units carry the sampler names as context names.
    for (InstrumentSampler* s : {a->getSampler1(), a->getSampler2()}) {
        // The engine node and the audio unit are not part of the InstrumentSampler interface, so
        // the check needs the concrete type. If the samplers were of another class, the test would
        // stop here instead of dereferencing null.
        auto* node = dynamic_cast<NodeSampler*>(s);
        ASSERT_NE(node, nullptr);
        const auto attached = a->engine()->attachedNodes();
        EXPECT_NE(std::find(attached.begin(), attached.end(), node->node()), attached.end());
        EXPECT_FALSE(a->engine()->outputConnectionPointForNode(node->node(), 0).has_value());
        EXPECT_EQ(node->unit().contextName(), node->name());
    }
    EXPECT_EQ(a->getSampler1()->name(), "Internal Piano Synth 1");
}

TEST_F(AudioUnitTest, FixedAnswers) {
    auto unit = make();
    EXPECT_EQ(unit->latency(), 0.0);
    EXPECT_EQ(unit->tailTime(), 8.0);
    // The list is a pair of input and output channel counts: no input and two outputs, in line
    // with the unit having one output bus and no input bus.
    EXPECT_EQ(unit->channelCapabilities(), (std::vector<int>{0, 2}));
    EXPECT_FALSE(unit->canPerformInput());
    EXPECT_TRUE(unit->canPerformOutput());
    EXPECT_FALSE(unit->canProcessInPlace());
    EXPECT_TRUE(unit->isMusicDeviceOrEffect());
    EXPECT_EQ(unit->virtualMIDICableCount(), 1);
    EXPECT_EQ(unit->MIDIOutputNames(), (std::vector<std::string>{"ZOV Quintara Vozer MIDI OUT"}));
    EXPECT_TRUE(unit->parametersForOverview(0).empty());
    EXPECT_EQ(unit->parametersForOverview(10), (std::vector<au::AUParameterAddress>{0}));
    EXPECT_TRUE(unit->supportsUserPresets());
    // The answer holds positions in the offered list, not the configurations themselves. Of the
    // heights 200, 271 and 270 only the second entry is taken. The third differs from it by one
    // unit of height and by its flag.
    EXPECT_EQ(unit->supportedViewConfigurations({{100, 200, false}, {100, 271, false}, {100, 270, true}}),
              (std::set<std::size_t>{1}));
    EXPECT_TRUE(unit->supportedViewConfigurations({}).empty());
    auto tree = unit->parameterTree();
    // Setting a null tree must leave the existing one in place, which the comparison with the
    // pointer read before shows.
    unit->setParameterTree(nullptr);
    EXPECT_EQ(unit->parameterTree(), tree);
    // The host's musical context and transport state as the unit holds them before any host tells.
    EXPECT_EQ(unit->currentTempo, 120.0);
    EXPECT_EQ(unit->timeSignatureNumerator, 4.0);
    EXPECT_EQ(unit->timeSignatureDenominator, 4);
    EXPECT_EQ(unit->currentBeatPosition, 0.0);
    EXPECT_EQ(unit->sampleOffsetToNextBeat, 0);
    EXPECT_EQ(unit->currentMeasureDownbeatPosition, 0.0);
    EXPECT_FALSE(unit->hostMusicalContextBlockResult);
    EXPECT_EQ(unit->transportStateFlags, 0u);
    EXPECT_EQ(unit->currentSamplePosition, 0.0);
    EXPECT_EQ(unit->cycleStartBeatPosition, 0.0);
    EXPECT_EQ(unit->cycleEndBeatPosition, 0.0);
    EXPECT_FALSE(unit->hostTransportStateBlockResult);
}

TEST_F(AudioUnitTest, FreshUnitHasTheModelAndTheVelocityCurve) {
    auto unit = make();
    EXPECT_EQ(presetOf(unit->getSampler1()), "Base Model 30 (RR)");
    EXPECT_EQ(presetOf(unit->getSampler2()), "Base Model 30 (RR)");
    for (int m = 0; m < ZOVQuintara_AudioUnit::kMixerCount; ++m) {
        // The curve lifts soft notes, as 1 becomes 11 and 64 becomes 90, and meets the input again
        // at 127. Input 0 gives 1 and not 0, because a note-on with velocity 0 means a note-off in
        // MIDI.
        EXPECT_EQ(unit->eventMixer(m).velocity(0), 1);
        EXPECT_EQ(unit->eventMixer(m).velocity(1), 11);
        EXPECT_EQ(unit->eventMixer(m).velocity(64), 90);
        EXPECT_EQ(unit->eventMixer(m).velocity(127), 127);
    }
    EXPECT_FLOAT_EQ(unit->getParameter(velocityAddress(0)), 1.0f);
    fnd::LogCapture log;
    // No parameter has the address 500. The call answers 0 and reports the failed lookup in the
    // log, so a caller cannot tell this 0 from a real value by the result alone.
    EXPECT_EQ(unit->getParameter(500), 0.0f);
    EXPECT_NE(test::drainedLog(log).find("ZOVQuintara_AudioUnit::getParameter() : ERROR: A parameter with ID 500 could "
                                         "not be found."),
              std::string::npos);
}

TEST_F(AudioUnitTest, ControllersAreRoutedOnChannelZeroWithinRange) {
    auto unit = make();
    // Throws away what making the unit queued, so that each later look returns only the events of
    // one case.
    live(*unit);
    struct Case {
        std::int64_t address;
        float value;
        std::uint8_t controller, data;
    };
    // The value is kept within 0 to 1, multiplied by 127 and cut to a whole number: 0.78 gives
    // 99.06 and so 99, 0.5 gives 63.5 and so 63. Out of range, 2.0 and 1.9 are sent as 127 and
    // -1.0 as 0.
    const Case cases[] = {
        {kClavorineVolume, 0.78f, 7, 99},     {kClavorineExpression, 1.0f, 11, 127},
        {kClavorinePan, 0.5f, 10, 63},        {kClavorineCutoff, 0.5f, 74, 63},
        {kClavorineResonance, 0.0f, 71, 0},   {kClavorineDecay, 0.5f, 75, 63},
        {kClavorineRelease, 0.5f, 72, 63},    {kClavorineVolume, 2.0f, 7, 127},
        {kClavorineVolume, -1.0f, 7, 0},      {kClavorinePan, 1.9f, 10, 127},
    };
    for (const auto& c : cases) {
        unit->setParameter(c.address, c.value);
        EXPECT_EQ(live(*unit), (std::vector<Sent>{{0, 0xB0, c.controller, c.data}})) << c.address << " " << c.value;
        // The stored value is limited too, not only the controller byte: after setting 2.0 the
        // parameter must read back as no more than 1.
        EXPECT_LE(unit->getParameter(c.address), 1.0f);
    }
    // Neither call may send anything. A value that is not a number has no controller byte, and the
    // reserved parameter has no controller, though it still keeps the value it was given.
    unit->setParameter(kClavorineVolume, std::nanf(""));
    unit->setParameter(kClavorineReserved1, 1.0f);
    EXPECT_TRUE(live(*unit).empty());
    EXPECT_FLOAT_EQ(unit->getParameter(kClavorineReserved1), 1.0f);
}

TEST_F(AudioUnitTest, UpdateParametersResendsEverything) {
    auto unit = make();
    live(*unit);
    unit->updateParameters();
    // The whole list is compared, so the order counts as well as the values: volume, expression,
    // pan, cutoff, resonance, decay, release. The bytes come from the defaults a new unit holds,
    // for example 99 for the volume.
    const std::vector<Sent> expected = {
        {0, 0xB0, 7, 99},  {0, 0xB0, 11, 127}, {0, 0xB0, 10, 63}, {0, 0xB0, 74, 63},
        {0, 0xB0, 71, 63}, {0, 0xB0, 75, 63},  {0, 0xB0, 72, 63},
    };
    EXPECT_EQ(live(*unit), expected);
}

TEST_F(AudioUnitTest, ModelSelection) {
    auto unit = make();
    struct Case {
        float value;
        const char* model;
        bool warning;
    };
    // The number is cut to a whole one, so 30.9 picks model 30. Going through the parameter, 0 and
    // 45 are first moved to 1 and 44 and load without a warning. Numbers inside the range that
    // have no model, such as 5 and 29, load model 10 and are reported.
    const Case cases[] = {
        {1, "Base Model 01", false},         {4, "Base Model 04", false},
        {12, "Fusion Model 12 (RR)", false}, {30.9f, "Base Model 30 (RR)", false},
        {44, "Fusion Model 44 (RR)", false}, {5, "Base Model 10 (RR)", true},
        {29, "Base Model 10 (RR)", true},    {0, "Base Model 01", false},  // kept within 1-44
        {45, "Fusion Model 44 (RR)", false},
    };
    for (const auto& c : cases) {
        fnd::LogCapture log;
        unit->setParameter(kClavorineModel, c.value);
        EXPECT_EQ(presetOf(unit->getSampler1()), c.model) << c.value;
        EXPECT_EQ(presetOf(unit->getSampler2()), c.model) << c.value;
        const auto text = test::drainedLog(log);
        EXPECT_EQ(text.find("WARNING: The piano model with number") != std::string::npos, c.warning) << c.value;
        // Every load starts with "default", sampler 1 before sampler 2.
        const auto d1 = text.find("/default.aupreset' into polyphonic engine 1.");
        const auto d2 = text.find("/default.aupreset' into polyphonic engine 2.");
        const auto m1 = text.find(std::string(c.model) + ".aupreset' into polyphonic engine 1.");
        ASSERT_NE(d1, std::string::npos);
        EXPECT_LT(d1, d2);
        EXPECT_LT(d2, m1);
    }
    fnd::LogCapture log;
    // The direct call does not limit the number as the parameter does, so -1 reaches the lookup
    // unchanged and ends in the warning and the default model.
    unit->loadPreset(-1);
    EXPECT_NE(test::drainedLog(log).find(" : WARNING: The piano model with number -1 does not exist. Loading a default "
                                         "model : Presets/Base Model 10 (RR)."),
              std::string::npos);
}

// Every model load goes through the sampler wrapper's loader in both samplers: its lines, its refusal of
// a missing file and of another kind of file (the file loaded before stays), and a file the sampler cannot
// read, after which no preset file counts as loaded.
TEST_F(AudioUnitTest, ModelLoadsGoThroughTheSamplersLoader) {
    auto unit = make();
    const std::string res = test::stagedResources();
    // Two ways to be unusable: this file has an extension that the loader refuses without reading
    // it as a preset, while the next one has the right extension but contents that cannot be
    // parsed.
    std::ofstream(docs.path() / "patch.sf2") << "a sound bank";
    std::ofstream(docs.path() / "broken.aupreset") << "not a property list";
    const std::string missing = (docs.path() / "gone.aupreset").string();
    const std::string loader = "AudioUnitSampler::loadPreset(): ";
    // Every load into both samplers starts with "default", whose lines come twice more.
    struct Case {
        const char* what;
        std::function<void()> load;
        std::vector<std::pair<std::string, std::size_t>> lines;  // text, times logged
        const char* stays;  // the preset file loaded afterwards ("" for none)
    };
    const std::string native = loader + "This seems to be a native AUPRESET file.";
    // The line about a native file comes once per sampler and accepted file. A normal model change
    // gives 4, two for "default" and two for the model. A missing file or one of another kind is
    // refused before that line, which leaves the 2 of "default". The unreadable preset gets as far
    // as the line, so it counts 4 and then fails in both samplers.
    const Case cases[] = {
        {"model change", [&] { unit->setParameter(kClavorineModel, 2); },
         {{loader + "Loading *.aupreset file at: " + res + "/Presets/Base Model 02.aupreset", 2}, {native, 4}},
         "Base Model 02"},
        {"missing file", [&] { unit->loadPreset(fnd::URL::fileURL(missing)); },
         {{loader + "Loading *.aupreset file at: " + missing, 2},
          {loader + "ERROR: The source file " + missing + " does not exist.", 2}, {native, 2}},
         "default"},
        {"another kind of file", [&] { unit->loadPreset(fnd::URL::fileURL(docs.file("patch.sf2"))); },
         {{loader + "ERROR: This seems not to be a valid sampler patch file.", 2}, {native, 2}},
         "default"},
        {"unreadable preset", [&] { unit->loadPreset(fnd::URL::fileURL(docs.file("broken.aupreset"))); },
         {{native, 4}, {loader + "ERROR: ", 2}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fnd::LogCapture log;
        c.load();
        const auto text = test::drainedLog(log);
        for (const auto& [line, times] : c.lines) {
            std::size_t n = 0;
            // Counts every place where the text occurs. The search text may be just the start of a
            // line, as with the bare "ERROR: " entry, because the reason behind it is not fixed by
            // the table.
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
            EXPECT_EQ(n, times) << line << "\n" << text;
        }
        EXPECT_EQ(presetOf(unit->getSampler1()), c.stays);
        EXPECT_EQ(presetOf(unit->getSampler2()), c.stays);
    }
    // The tree read after a model change is the model's.
    unit->setParameter(kClavorineModel, 3);
    // getPreset is compared with the saved state of sampler 1, so a tree still held from the model
    // before would show up by its name.
    auto tree = unit->getPreset();
    ASSERT_TRUE(tree && tree->name);
    const auto state = unit->getSampler1()->fullState();
    ASSERT_TRUE(state.find("name") && state.find("name")->string());
    EXPECT_EQ(tree->name->value, *state.find("name")->string());
}

// Every model number loads its own preset into both samplers; a number without a model loads the default
// model and says so.
TEST_F(AudioUnitTest, EveryModelNumberLoadsItsOwnPresetIntoBothSamplers) {
    // Nothing is played here: the samples' heads are enough, so each load takes a moment.
    av::SampleCache& cache = av::SampleCache::shared();
    // The cache is one object for the whole process. Its loading mode is remembered here and put
    // back at the end of the test, or later tests would run with the on-demand mode too.
    const auto loading = cache.loading();
    cache.setLoading(av::SampleCache::Loading::onDemand);
    auto unit = make();
    unit->setInternalName("Unit A");
    const std::string res = test::stagedResources();
    struct Row {
        std::int64_t number;
        const char* preset;
    };
    // A null preset marks a number without a model, for which the path of model 10 and one warning
    // are expected. 0 and 45 belong to this group here because the number is passed directly and
    // not through the parameter, which would have moved them to 1 and 44.
    const Row rows[] = {
        {1, "Base Model 01"},          {2, "Base Model 02"},          {3, "Base Model 03"},
        {4, "Base Model 04"},          {10, "Base Model 10 (RR)"},    {11, "Fusion Model 11 (RR)"},
        {12, "Fusion Model 12 (RR)"},  {13, "Fusion Model 13 (RR)"},  {14, "Fusion Model 14 (RR)"},
        {20, "Base Model 20 (RR)"},    {21, "Fusion Model 21 (RR)"},  {22, "Fusion Model 22 (RR)"},
        {23, "Fusion Model 23 (RR)"},  {24, "Fusion Model 24 (RR)"},  {30, "Base Model 30 (RR)"},
        {31, "Fusion Model 31 (RR)"},  {32, "Fusion Model 32 (RR)"},  {33, "Fusion Model 33 (RR)"},
        {34, "Fusion Model 34 (RR)"},  {40, "Base Model 40 (RR)"},    {41, "Fusion Model 41 (RR)"},
        {42, "Fusion Model 42 (RR)"},  {43, "Fusion Model 43 (RR)"},  {44, "Fusion Model 44 (RR)"},
        {0, nullptr},                  {5, nullptr},                  {45, nullptr},
        {-1, nullptr},
    };
    const std::size_t count = std::size(rows);
    for (std::size_t i = 0; i < count; ++i) {
        // The helper decides which rows run, so a single run need not cover the whole table. Rows
        // must therefore not depend on the one before them.
        if (!test::isSampledRow(i, count, 6)) continue;
        const Row& row = rows[i];
        SCOPED_TRACE(row.number);
        const std::string path = res + "/Presets/" + (row.preset ? row.preset : "Base Model 10 (RR)") + ".aupreset";
        fnd::LogCapture log;
        unit->loadPreset(row.number);
        test::drainedLog(log);
        const auto lines = log.lines();
        for (int engine : {1, 2}) {
            InstrumentSampler* s = engine == 1 ? unit->getSampler1() : unit->getSampler2();
            ASSERT_TRUE(s->currentPresetURL());
            EXPECT_EQ(s->currentPresetURL()->path(), path) << engine;
            const std::string loading = fmt::format("ZOV Quintara Vozer  :: Unit A : Loading resources at '{}' into "
                                                    "polyphonic engine {}.", path, engine);
            // Exactly one line per engine is required, so both a skipped load and a repeated one
            // are caught.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), loading), 1) << loading;
        }
        const std::string warning = fmt::format("Unit A : WARNING: The piano model with number {} does not exist. "
                                                "Loading a default model : Presets/Base Model 10 (RR).", row.number);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), row.preset ? 0 : 1) << warning;
    }
    cache.setLoading(loading);
}

// A file cut to half its length while this lives, whole again afterwards.
class CutShort {
public:
    // The whole content is read into memory before the file is opened again with truncation, since
    // that is the only copy to restore from. A file of 1001 bytes is left with its first 500.
    explicit CutShort(std::string path) : path_(std::move(path)) {
        std::ifstream in(path_, std::ios::binary);
        whole_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        in.close();
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole_.substr(0, whole_.size() / 2);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    // Copying is ruled out below, because a copy would write the file back while the other object
    // still needs it cut.
    ~CutShort() { std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole_; }
    CutShort(const CutShort&) = delete;
    CutShort& operator=(const CutShort&) = delete;

private:
    std::string path_, whole_;
};

// Sampler 1 as the unit makes it, whose loads read the files named in `damaged` cut short: each is cut just
// before this sampler reads it and made whole again right after, so that sampler 2 reads it whole.
class DamagedForSampler1 final : public InstrumentSampler {
public:
    // Uses the name that the unit's own first sampler has and the "Sounds" folder below the given
    // resources, so log lines and sample lookup stay as they are for a normal unit.
    explicit DamagedForSampler1(const std::string& resources)
        : inner_(nullptr, "Internal Piano Synth 1", resources + "/Sounds") {}

    std::vector<std::string> damaged;

    const std::string& name() const override { return inner_.name(); }
    void loadPreset(const fnd::URL& url) override {
        // Paths are compared as plain text, so the entries of `damaged` have to be spelt just as
        // the unit spells the path it passes in. Files not listed go straight to the wrapped
        // sampler.
        if (std::find(damaged.begin(), damaged.end(), url.path()) == damaged.end()) return inner_.loadPreset(url);
        // The object must live until the load below has returned, so it is a named local: it
        // restores the file at the end of the method, before the unit turns to sampler 2.
        CutShort cut(url.path());
        inner_.loadPreset(url);
    }
    std::optional<fnd::URL> currentPresetURL() const override { return inner_.currentPresetURL(); }
    bool holdsInstrument() const override { return inner_.holdsInstrument(); }
    fnd::PlistValue fullState() const override { return inner_.fullState(); }
    fnd::Result<void> allocateRenderResources(double rate, au::AUAudioFrameCount frames) override {
        return inner_.allocateRenderResources(rate, frames);
    }
    void deallocateRenderResources() override { inner_.deallocateRenderResources(); }
    bool renderResourcesAllocated() const override { return inner_.renderResourcesAllocated(); }
    double sampleRate() const override { return inner_.sampleRate(); }
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) override { inner_.setMaximumFramesToRender(frames); }
    au::AUAudioFrameCount maximumFramesToRender() const override { return inner_.maximumFramesToRender(); }
    void reset() override { inner_.reset(); }
    au::OSStatus render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frames, const au::AURenderEvent* events,
                        au::AudioBufferList* output) override {
        return inner_.render(timestamp, frames, events, output);
    }
    bool lastRenderSilent() const override { return inner_.lastRenderSilent(); }

private:
    NodeSampler inner_;
};

// A model preset that sampler 1 cannot read while sampler 2 can, or that neither can: both samplers try it
// (sampler 2 also after sampler 1 failed), each keeps what it could load and plays that, and the warning
// says which keys play what. An even key sounds sampler 1, an odd key sampler 2; what each plays is told
// by rendering the same notes with each candidate piano loaded.
TEST_F(AudioUnitTest, AModelDamagedForOneSamplerOrBothLeavesEachWithWhatItCouldLoad) {
    test::LinkedResources resources;
    const std::string res = resources.path().string();
    // CutShort writes to the file it is given, so the two presets that will be cut are taken
    // through ownCopy and addressed by the paths it returns.
    const std::string model = resources.ownCopy("Presets/Base Model 20 (RR).aupreset").string();
    const std::string base = resources.ownCopy("default.aupreset").string();
    auto unit = make(res);
    unit->setInternalName("Unit A");
    auto sampler1 = std::make_unique<DamagedForSampler1>(res);
    // The unit takes over the sampler, and this reference stays as the test's handle for changing
    // the list of damaged files. It is valid as long as the unit holds that sampler.
    DamagedForSampler1& damaging = *sampler1;
    unit->setSamplerForTesting(1, std::move(sampler1));

    // The even key's and the odd key's first quarter second, each from the start of a render.
    using Heard = std::array<std::vector<float>, 2>;
    const auto hear = [&] {
        Heard heard;
        for (std::size_t k = 0; k < 2; ++k) {
            // A new host for each key keeps the tail of one note out of the recording of the
            // other. Key 60 is even and so heard from sampler 1, key 61 from sampler 2. The note
            // ends at frame 11000 of 12000.
            test::Harness host(unit);
            const auto key = static_cast<std::uint8_t>(60 + k);
            host.render(12000, {{0, {0x90, key, 100}}, {11000, {0x80, key, 0}}});
            heard[k] = host.left;
        }
        return heard;
    };
    // How far `a` is from `b`, relative to `b`'s level.
    const auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
        double d = 0, level = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            d += double(a[i] - b[i]) * (a[i] - b[i]);
            level += double(b[i]) * b[i];
        }
        // The result is 0 for equal signals and 1 when `a` is silent, whatever the loudness of
        // `b`. The small lower limit keeps the division defined when `b` is silent.
        return std::sqrt(d / std::max(level, 1e-30));
    };
    // A new unit's first render is not like the later ones (the settings it was made with come in then).
    hear();
    std::map<std::string, Heard> pianos;
    unit->loadPreset(30);
    pianos["model 30"] = hear();
    unit->loadPreset(20);
    pianos["model 20"] = hear();
    unit->loadPreset(fnd::URL::fileURL(base));
    pianos["default"] = hear();
    for (std::size_t k = 0; k < 2; ++k) {
        // The references have to be audible and far enough apart, otherwise the later naming of a
        // piano would prove nothing. They must differ by more than 0.5, while a match below needs
        // less than 0.05.
        ASSERT_GT(test::peak(pianos["default"][k]), 1e-3f);
        ASSERT_GT(distance(pianos["model 20"][k], pianos["default"][k]), 0.5) << "the pianos sound alike";
        ASSERT_GT(distance(pianos["model 30"][k], pianos["model 20"][k]), 0.5) << "the pianos sound alike";
    }
    // The piano of the references that a key plays.
    const auto playing = [&](const Heard& heard, std::size_t k) {
        for (const auto& [name, piano] : pianos)
            if (distance(heard[k], piano[k]) < 0.05) return name;
        return std::string("none of them");
    };

    const std::string head =
        "ZOVQuintara_AudioUnit::loadPreset() : WARNING: The piano model 20 ('Presets/Base Model 20 (RR)') was not loaded";
    struct Row {
        const char* what;
        std::vector<std::string> damagedForSampler1, damagedForBoth;
        const char* even;  // what the even keys play afterwards
        const char* odd;
        std::vector<std::string> failed;  // the samplers whose model load failed, in the order logged
        std::string warning;              // "" for none
    };
    // In the first row sampler 1 has just loaded "default" when the model fails, so that is what
    // the even keys play. In the third row "default" fails for it too, which leaves model 30 from
    // the start of the row. Sampler 2 reads whole files in both rows and gets model 20. The middle
    // row cuts the model for both, so both stay with "default".
    const Row rows[] = {
        {"model damaged for sampler 1 only", {model}, {}, "default", "model 20", {"1"},
         head + " into polyphonic engine 1: the even keys play the default piano ('default.aupreset') instead, the "
                "odd keys play the model."},
        {"model damaged for both", {}, {model}, "default", "default", {"1", "2"},
         head + ": the default piano ('default.aupreset') plays instead."},
        {"default and model damaged for sampler 1 only", {base, model}, {}, "model 30", "model 20", {"1"},
         head + " into polyphonic engine 1: the even keys play the piano loaded before it instead, the odd keys play "
                "the model."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The list is emptied before model 30 is loaded, so that both samplers start the row from
        // the same intact piano. The damage is set only afterwards, for the load that is being
        // tested.
        damaging.damaged.clear();
        unit->loadPreset(30);
        damaging.damaged = row.damagedForSampler1;
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        {
            // The inner block limits the damage to this one load. The files are whole again before
            // the log is read and before the next row loads its starting piano.
            std::vector<std::unique_ptr<CutShort>> cut;
            for (const auto& file : row.damagedForBoth) cut.push_back(std::make_unique<CutShort>(file));
            unit->loadPreset(20);
        }
        const std::string text = test::drainedLog(log);
        damaging.damaged.clear();

        // The model's lines: both samplers tried it, in order; a failed load says why.
        const auto lines = log.lines();
        // "default" is loaded first and writes lines of its own. The comparison therefore starts
        // behind the line that announces the model.
        const auto from = std::find(lines.begin(), lines.end(),
                                    "ZOV Quintara Vozer  :: Unit A : Attempt for loading a new preset with name "
                                    "'Presets/Base Model 20 (RR)'.");
        ASSERT_NE(from, lines.end()) << text;
        std::vector<std::string> expected;
        for (const char* engine : {"1", "2"}) {
            expected.push_back(fmt::format("ZOV Quintara Vozer  :: Unit A : Loading resources at '{}' into polyphonic "
                                           "engine {}.", model, engine));
            expected.push_back("AudioUnitSampler::loadPreset(): Loading *.aupreset file at: " + model);
            expected.push_back("AudioUnitSampler::loadPreset(): This seems to be a native AUPRESET file.");
            if (std::find(row.failed.begin(), row.failed.end(), engine) != row.failed.end())
                expected.push_back("AudioUnitSampler::loadPreset(): ERROR: cannot read sampler preset \"" + model + "\": ");
        }
        if (!row.warning.empty()) expected.push_back(row.warning);
        std::vector<std::string> got(from + 1, lines.end());
        if (!got.empty() && got.back().empty()) got.pop_back();
        // The number of lines must be equal, but each is compared only by its beginning, because
        // the text after the file name in an error line is the parser's reason and not fixed here.
        EXPECT_EQ(got.size(), expected.size()) << text;
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
            EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << expected[i];

        // Both sides are yes-or-no values: the model's file must count as loaded exactly when the
        // keys of that sampler are expected to play it.
        EXPECT_EQ(unit->getSampler1()->currentPresetURL() == fnd::URL::fileURL(model), std::string(row.even) == "model 20");
        EXPECT_EQ(unit->getSampler2()->currentPresetURL() == fnd::URL::fileURL(model), std::string(row.odd) == "model 20");
        const Heard heard = hear();
        EXPECT_EQ(playing(heard, 0), row.even);
        EXPECT_EQ(playing(heard, 1), row.odd);
    }
}

// A new unit whose default preset and model are both damaged has no piano at all: the warning says that
// nothing plays (not that an earlier piano does), and nothing does.
TEST_F(AudioUnitTest, ANewUnitWithTheDefaultAndTheModelDamagedSaysNothingPlays) {
    test::LinkedResources resources;
    const std::string model = resources.ownCopy("Presets/Base Model 30 (RR).aupreset").string();
    const std::string base = resources.ownCopy("default.aupreset").string();
    // The files are cut before the unit is made, because making it already loads "default" and
    // model 30. They stay cut until the test ends, so the rendering below works with what the unit
    // had at its creation.
    CutShort cutModel(model), cutBase(base);
    fnd::LogCapture log;
    auto unit = make(resources.path().string());
    ASSERT_TRUE(unit);
    const std::string text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::loadPreset() : WARNING: The piano model 30 ('Presets/Base Model 30 (RR)') "
                        "was not loaded, nor the default piano ('default.aupreset'), and no piano was loaded before: "
                        "nothing plays."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("loaded before it"), std::string::npos) << text;
    // One even and one odd key, so both samplers are asked for a note. The peak must be exactly 0,
    // not merely small, since neither has anything to play.
    for (std::uint8_t key : {60, 61}) {
        test::Harness host(unit);
        host.render(12000, {{0, {0x90, key, 100}}, {11000, {0x80, key, 0}}});
        EXPECT_EQ(test::peak(host.left), 0.0f) << int(key);
    }
}

TEST_F(AudioUnitTest, VelocityEntriesReachTheMixersAndTheKernel) {
    auto unit = make();
    struct Case {
        std::size_t entry;
        float value;
        std::uint8_t stored;
        float kernel;
    };
    // The mixers keep whole numbers and the kernel keeps the fraction: 64.7 is stored as 64 but
    // reads back as 64.7. Both are held within 1 to 127, so 0, 0.9 and -5 all become 1 and 200
    // becomes 127.
    const Case cases[] = {
        {0, 0, 1, 1}, {1, 0.9f, 1, 1}, {2, 64.7f, 64, 64.7f}, {127, 200, 127, 127}, {10, -5, 1, 1},
    };
    for (const auto& c : cases) {
        const auto address = static_cast<std::int64_t>(velocityAddress(c.entry));
        unit->setParameter(address, c.value);
        for (int m = 0; m < ZOVQuintara_AudioUnit::kMixerCount; ++m) EXPECT_EQ(unit->eventMixer(m).velocity(c.entry), c.stored) << c.entry;
        EXPECT_FLOAT_EQ(unit->getParameter(address), c.kernel) << c.entry;
    }
    // The list has 130 entries, two more than there are velocities. The call has to accept the
    // longer list and fill all 128 entries from it.
    std::vector<std::uint8_t> flat(130, 100);
    unit->setVelocities(flat);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(unit->eventMixer(ZOVQuintara_AudioUnit::kEvenNotesMixer).velocity(i), 100);
}

TEST_F(AudioUnitTest, SixteenChannelOperations) {
    auto unit = make();
    live(*unit);
    struct Case {
        std::function<void()> op;
        std::uint8_t status, data1;
        const char* line;
    };
    // The last field is a log text to look for. Null means that the log is not checked for that
    // operation, not that it must stay empty.
    const Case cases[] = {
        {[&] { unit->soundsOff(); }, 0xB0, 64, nullptr},
        {[&] { unit->sendAllNotesOff(); }, 0xB0, 123, "sendAllNotesOff"},
        {[&] { unit->sendAllSoundsOff(); }, 0xB0, 123, "sendAllSoundsOff"},
        {[&] { unit->resetAllControllers(); }, 0xB0, 121, nullptr},
        {[&] { unit->resetPrograms(); }, 0xC0, 0, nullptr},
    };
    for (const auto& c : cases) {
        fnd::LogCapture log;
        c.op();
        const auto sent = live(*unit);
        // Each operation sends one message per channel, in the order 0 to 15, with a second data
        // byte of 0. The count is asserted first because the loop then reads the list by channel
        // number.
        ASSERT_EQ(sent.size(), 16u);
        for (std::uint8_t ch = 0; ch < 16; ++ch) EXPECT_EQ(sent[ch], (Sent{ch, c.status, c.data1, 0}));
        const auto text = test::drainedLog(log);
        if (c.line) {
            EXPECT_NE(text.find(std::string("ZOV Quintara Vozer  ::  : ") + c.line), std::string::npos);
        }
    }
    unit->resetProgram(3);
    unit->resetProgram(16);  // no such channel
    EXPECT_EQ(live(*unit), (std::vector<Sent>{{3, 0xC0, 0, 0}}));
    // The rate is held within 0.1 and 10: 0.05 is raised to 0.1, 25 is lowered to 10, and 2 is
    // kept as it is.
    unit->setRate(0.05);
    EXPECT_EQ(unit->getRate(), 0.1);
    unit->setRate(25);
    EXPECT_EQ(unit->getRate(), 10);
    unit->setRate(2);
    EXPECT_EQ(unit->getRate(), 2);
}

// The player's running notes through the unit, and pause and resume through toggleSequencer: the
// pause ends the running notes, the resume moves the start time on by the paused time.
TEST_F(AudioUnitTest, RunningNotesAndToggleSequencer) {
    auto unit = make();
    // C4 on channel 0 from beat 0, E4 on channel 2 from beat 1, both held to beat 4.
    test::SmfBuilder smf;
    smf.header(0, 1, 480);
    // With 480 ticks to a beat, the delta of 480 puts the second note at beat 1, and the further
    // 1440 ticks, three beats, put the first note-off at beat 4. The last event has a delta of 0
    // and ends the second note at the same time.
    smf.track(test::cat({{0x00, 0x90, 60, 100}, test::vlq(480), {0x92, 64, 90}, test::vlq(1440), {0x80, 60, 0},
                         {0x00, 0x82, 64, 0}}));
    const auto path = docs.path() / "held.mid";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(smf.bytes().data()), std::streamsize(smf.bytes().size()));
    unit->loadMIDIFile(fnd::URL::fileURL(path.string()));
    EXPECT_TRUE(unit->getRunningNotes().empty());
    unit->startSequencer();
    // Slices are taken until the first note runs, with a limit so that a player that never starts
    // fails the check below instead of looping on. The loop for the second note works the same way
    // with up to 200 slices, 102400 samples.
    for (int i = 0; i < 10 && unit->getRunningNotesCount() < 1; ++i) live(*unit);
    const auto first = unit->getRunningNotes();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->array(), (std::vector<std::uint8_t>{0x90, 60, 100}));
    for (int i = 0; i < 200 && unit->getRunningNotesCount() < 2; ++i) live(*unit);
    const auto both = unit->getRunningNotes();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]->array(), (std::vector<std::uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(both[1]->array(), (std::vector<std::uint8_t>{0x92, 64, 90}));
    EXPECT_EQ(both[1]->event().eventType, au::AURenderEventMIDI);
    EXPECT_LT(both[0]->event().eventSampleTime, both[1]->event().eventSampleTime);

    const std::int64_t start = unit->sequencer().sequencerStartTime();
    unit->toggleSequencer();  // pauses
    EXPECT_FALSE(unit->isSequencerPlaying());
    const auto ended = live(*unit);
    // The pause ends a running note by a note-on with velocity 0 on the note's own channel, so the
    // expected status is 0x90 and not 0x80. The search ignores position, as other events may come
    // in the same slice.
    EXPECT_NE(std::find(ended.begin(), ended.end(), Sent{0, 0x90, 60, 0}), ended.end());
    EXPECT_NE(std::find(ended.begin(), ended.end(), Sent{2, 0x90, 64, 0}), ended.end());
    EXPECT_TRUE(unit->getRunningNotes().empty());
    EXPECT_EQ(unit->getRunningNotesCount(), 0);
    live(*unit);
    unit->toggleSequencer();  // resumes two slices later
    EXPECT_TRUE(unit->isSequencerPlaying());
    live(*unit);
    // Two slices were taken between the pause and the resume, one to collect the note ends and one
    // more. Both count as paused time, so the start moves on by 2 * 512 = 1024 samples and the
    // piece continues where it stopped.
    EXPECT_EQ(unit->sequencer().sequencerStartTime(), start + 2 * 512);
    unit->toggleSequencer();
    EXPECT_FALSE(unit->isSequencerPlaying());
}

// The unit as the delegate of a hosted-unit wrapper: a found unit is logged, MIDI and parameter
// reports change nothing.
TEST_F(AudioUnitTest, AsAWrappersDelegateItLogsAFoundUnitOnly) {
    auto unit = make();
    live(*unit);
    fnd::LogCapture log;
    unit->onFoundComponent(nullptr);
    unit->setInternalName("inner");
    unit->onFoundComponent(nullptr);
    const std::uint8_t note[3] = {0x90, 60, 100};
    unit->onMIDI(nullptr, 0, 0, 3, note);
    const float before = unit->getParameter(kClavorineVolume);
    // The reported value differs from the present one on purpose. If the unit took it over, the
    // comparison at the end would see the change.
    unit->onParameter(nullptr, kClavorineVolume, before + 1);
    fnd::MainQueue::drain();
    // The complete log is compared, so this also shows that the MIDI and parameter reports wrote
    // nothing. The first line has an empty name because no internal name had been set by then.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ZOVQuintara_AudioUnit::onFoundComponent() :  : The inernal unit nil was found",
                               "ZOVQuintara_AudioUnit::onFoundComponent() : inner : The inernal unit nil was found"}));
    EXPECT_TRUE(live(*unit).empty());
    EXPECT_EQ(unit->getParameter(kClavorineVolume), before);
}

TEST_F(AudioUnitTest, RenderResourcesAndTheDefaultPreset) {
    auto unit = make();
    const auto factoryDefault = docs.path() / "Presets/Factory/default.aupreset";
    // The limit reaches the kernel and both samplers at once.
    for (const au::AUAudioFrameCount frames : {512u, 1024u}) {
        unit->setMaximumFramesToRender(frames);
        EXPECT_EQ(unit->kernelAdapter().maximumFramesToRender(), frames);
        EXPECT_EQ(unit->getSampler1()->maximumFramesToRender(), frames);
        EXPECT_EQ(unit->getSampler2()->maximumFramesToRender(), frames);
    }
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    EXPECT_TRUE(unit->renderResourcesAllocated());
    EXPECT_TRUE(std::filesystem::exists(factoryDefault));
    // The file is removed so that the second allocation has to write it again. Otherwise the later
    // check would be met by the file left from the first.
    std::filesystem::remove(factoryDefault);
    unit->deallocateRenderResources();
    EXPECT_FALSE(unit->renderResourcesAllocated());
    (void)unit->outputBusses()[0].setFormat(au::AUAudioFormat::standard(44100, 2));
    // The bus format was changed while nothing was allocated. This allocation carries the new rate
    // to the kernel, the player and both samplers, which the checks below read one by one.
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    EXPECT_TRUE(std::filesystem::exists(factoryDefault));
    EXPECT_FLOAT_EQ(unit->kernelAdapter().getSamplerate(), 44100.0f);
    EXPECT_EQ(unit->sequencer().samplerate(), 44100.0);
    EXPECT_EQ(unit->getSampler1()->sampleRate(), 44100.0);
    EXPECT_EQ(unit->getSampler2()->sampleRate(), 44100.0);

    // A larger limit while allocated is refused, not half taken: the kernel, the samplers and the
    // buffers all keep 1024, and a larger slice is refused as a whole.
    unit->setMaximumFramesToRender(4096);
    EXPECT_EQ(unit->maximumFramesToRender(), 1024u);
    EXPECT_EQ(unit->kernelAdapter().maximumFramesToRender(), 1024u);
    {
        std::vector<float> l(4096), r(4096);
        au::AudioBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {1, 4096 * 4, l.data()};
        list.mBuffers[1] = {1, 4096 * 4, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = 0;
        // The refused slice must not leave the unit in a bad state: the same buffers and time
        // stamp with 1024 frames, the limit still in force, render normally right after.
        EXPECT_EQ(unit->renderBlock()(nullptr, &ts, 4096, 0, &list, nullptr), au::kAudioUnitErr_TooManyFramesToProcess);
        EXPECT_EQ(unit->renderBlock()(nullptr, &ts, 1024, 0, &list, nullptr), au::noErr);
    }
    unit->deallocateRenderResources();

    std::filesystem::remove(factoryDefault);
    std::filesystem::create_directories(docs.path() / "Presets/User");
    // The content is no valid preset, so the mere presence of a user default is what keeps the
    // allocation from writing the factory one.
    std::ofstream(docs.path() / "Presets/User/default.aupreset") << "x";
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    EXPECT_FALSE(std::filesystem::exists(factoryDefault));
}

TEST_F(AudioUnitTest, HostNotesGoToTheSamplersMidiOutAndMonitor) {
    auto unit = make();
    test::Harness host(unit);
    ASSERT_TRUE(host.allocated);
    host.render(5120);
    // The last slice's time and length.
    EXPECT_EQ(unit->internalSampletime(), 5120 - 512);
    EXPECT_EQ(unit->currentSampletime(), 5120 - 512);
    EXPECT_EQ(unit->currentFrameCount(), 512u);
    // The controllers of the fresh unit's parameters went out first.
    ASSERT_EQ(host.out.size(), 7u);
    EXPECT_EQ(host.out[0].bytes, (std::vector<std::uint8_t>{0xB0, 7, 99}));
    host.out.clear();
    // Empties the queues and the monitor after the first render, so that the later look at the
    // monitored events finds only those of the next one.
    unit->drainRenderQueues();
    unit->clearMonitoring();
    // Rendering goes on from 5120 in slices of 512. 5130 falls into the first slice at offset 10,
    // while 6000 and 6100 share the slice from 5632 at offsets 368 and 468. The note-off at 7130
    // comes in a later slice and is therefore last.
    host.render(4096, {{5130, {0x90, 61, 100}}, {5130 + 2000, {0x80, 61, 0}}, {6000, {0x90, 60, 90}},
                       {6100, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xF7}}});
    ASSERT_EQ(host.out.size(), 4u);
    // Velocities as the curve maps them: 100 -> 112, 90 -> 106.
    EXPECT_EQ(host.out[0].bytes, (std::vector<std::uint8_t>{0x90, 61, 112}));
    EXPECT_EQ(host.out[0].time, au::AUEventSampleTimeImmediate + 10);  // 5130 in the slice at 5120
    // System messages of a slice go out before its channel events.
    EXPECT_EQ(host.out[1].bytes.size(), 20u);
    EXPECT_EQ(host.out[1].time, au::AUEventSampleTimeImmediate + (6100 - 5632));
    EXPECT_EQ(host.out[2].bytes, (std::vector<std::uint8_t>{0x90, 60, 106}));
    EXPECT_EQ(host.out[2].time, au::AUEventSampleTimeImmediate + (6000 - 5632));
    EXPECT_EQ(host.out[3].bytes, (std::vector<std::uint8_t>{0x80, 61, 0}));
    for (const auto& o : host.out) EXPECT_EQ(o.cable, 0);
    // Together the two checks fix the start of the note to its frame: complete silence before 5130
    // and sound in the stretch after it, which ends before the second note begins.
    EXPECT_EQ(test::peak(host.left, 0, 5130), 0.0f);
    EXPECT_GT(test::peak(host.left, 5130, 6000), 1e-3f);

    unit->drainRenderQueues();
    std::vector<std::vector<std::uint8_t>> monitored;
    while (auto e = unit->getMonitorEvents()) monitored.push_back(e->array());
    ASSERT_EQ(monitored.size(), 4u);
    EXPECT_EQ(monitored[0], (std::vector<std::uint8_t>{0x90, 61, 112}));
    EXPECT_EQ(monitored[1].size(), 20u);

    // A host event timed relative to the immediate marker: one line names its uncorrected time.
    fnd::RenderLog::drain();
    fnd::LogCapture log;
    // The marker for immediate events is -4294967296, so adding 100 gives the -4294967196 that the
    // log line has to name.
    host.render(1024, {{au::AUEventSampleTimeImmediate + 100, {0x90, 62, 100}}});
    fnd::RenderLog::drain();
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ZOVQuintara_AudioUnit::internalRenderBlock : sample time correction: -4294967196"),
              1)
        << log.text();
}

TEST_F(AudioUnitTest, ParameterEventsAreRoutedOnTheMainQueue) {
    auto unit = make();
    test::Harness host(unit);
    unit->scheduleParameterBlock()(0, 0, kClavorineVolume, 0.5f);
    unit->scheduleParameterBlock()(0, 64, velocityAddress(4), 30.0f);  // a ramp: its target at once
    host.render(512);
    // Rendering only queues the parameter changes. They reach the controllers and the velocity
    // table when drainRenderQueues runs, so the same look is empty before that call and finds the
    // volume, 0.5 as 63, after it.
    EXPECT_TRUE(live(*unit).empty());  // not on the render thread
    unit->drainRenderQueues();
    EXPECT_EQ(live(*unit), (std::vector<Sent>{{0, 0xB0, 7, 63}}));
    EXPECT_EQ(unit->eventMixer(ZOVQuintara_AudioUnit::kAllNotesMixer).velocity(4), 30);
}

TEST_F(AudioUnitTest, TempoRecordsSetTheFactorEverySlice) {
    auto unit = make();
    test::Harness host(unit);
    SpecialEventList& special = unit->sequencer().specialEvents;
    // Builds a nine-byte record with the tempo twice: as one whole byte, 120 when it does not fit,
    // and as the upper three bytes of the tempo times 500000. For 96 that product is 48000000 or
    // 0x02DC6C00, so the last bytes are 02 DC 6C.
    const auto tempoRecord = [](double bpm) {
        const auto scaled = static_cast<std::uint32_t>(bpm * 500000.0);
        const std::uint8_t b2 = bpm > 0 && bpm < 255 ? static_cast<std::uint8_t>(bpm) : 120;
        return std::vector<std::uint8_t>{0xFD, 0x51, b2, 0xFF, 0x51, 0x03, std::uint8_t(scaled >> 24),
                                         std::uint8_t(scaled >> 16), std::uint8_t(scaled >> 8)};
    };
    struct Case {
        double bpm;
        double factor;
    };
    // The factor is the tempo divided by 120, held within 0.1 and 10: 96 gives 0.8, 6 would give
    // 0.05 and becomes 0.1, 2000 would give 16.7 and becomes 10. At 300 the single byte says 120,
    // so only the longer field can lead to 2.5.
    const Case cases[] = {{96, 0.8}, {120, 1.0}, {200, 200.0 / 120}, {300, 2.5}, {95.5, 95.5 / 120}, {6, 0.1}, {2000, 10}};
    for (const auto& c : cases) {
        auto bytes = tempoRecord(c.bpm);
        au::AUMIDIEvent e{};
        e.eventType = au::AURenderEventMIDISysEx;
        e.length = 9;
        // The event type ends in a data field that runs on past its declared size. The record is
        // therefore put together in a larger buffer: first the header, then the nine bytes at the
        // offset of `data`.
        std::vector<std::uint8_t> storage(sizeof(au::AUMIDIEvent) + 16);
        std::memcpy(storage.data(), &e, sizeof e);
        std::memcpy(storage.data() + offsetof(au::AUMIDIEvent, data), bytes.data(), bytes.size());
        ASSERT_TRUE(special.append(*reinterpret_cast<const au::AUMIDIEvent*>(storage.data())));
        host.render(512);  // a slice without any channel event
        EXPECT_NEAR(unit->sequencer().getTempoFactor(), c.factor, 1e-3) << c.bpm;
        // The slice must also have taken the record out of the list, or it would be applied again
        // in the next one.
        EXPECT_TRUE(special.empty());
    }
    // A six-byte record (a track's own set-tempo meta event) changes nothing.
    const std::uint8_t shortRecord[6] = {0xFD, 0x51, 0, 0x07, 0xA1, 0x20};
    EXPECT_FALSE(tempoFactorFromRecord(shortRecord, 6).has_value());
}

TEST_F(AudioUnitTest, DisabledBusAndBogusBusRenderNothing) {
    auto unit = make();
    test::Harness host(unit);
    unit->outputBusses()[0].setEnabled(false);
    // The buffers are filled with 7 so that any write by the block, zeros included, can be seen.
    // The time stamp of 512 does the same for the sample time, which has to stay at 0.
    std::vector<float> l(512, 7.0f), r(512, 7.0f);
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0] = {1, 2048, l.data()};
    list.mBuffers[1] = {1, 2048, r.data()};
    au::AudioTimeStamp ts;
    ts.mSampleTime = 512;
    auto block = unit->internalRenderBlock();
    EXPECT_EQ(block(nullptr, &ts, 512, 0, &list, nullptr, {}), au::noErr);
    EXPECT_EQ(l[0], 7.0f);
    EXPECT_EQ(unit->currentSampletime(), 0);
    unit->outputBusses()[0].setEnabled(true);
    // Bus 1 does not exist, as the unit has a single output. The call is answered like the one for
    // the disabled bus: no error, nothing written, no time recorded.
    EXPECT_EQ(block(nullptr, &ts, 512, 1, &list, nullptr, {}), au::noErr);
    EXPECT_EQ(r[100], 7.0f);
    EXPECT_EQ(unit->currentSampletime(), 0);
}

// A sampler that fails its render calls.
class FailingSampler final : public InstrumentSampler {
public:
    const std::string& name() const override { return name_; }
    void loadPreset(const fnd::URL&) override {}
    std::optional<fnd::URL> currentPresetURL() const override { return std::nullopt; }
    fnd::PlistValue fullState() const override { return {}; }
    fnd::Result<void> allocateRenderResources(double, au::AUAudioFrameCount) override { return {}; }
    void deallocateRenderResources() override {}
    bool renderResourcesAllocated() const override { return true; }
    double sampleRate() const override { return 48000; }
    void setMaximumFramesToRender(au::AUAudioFrameCount) override {}
    au::AUAudioFrameCount maximumFramesToRender() const override { return 4096; }
    void reset() override {}
    au::OSStatus render(const au::AudioTimeStamp&, au::AUAudioFrameCount frames, const au::AURenderEvent*,
                        au::AudioBufferList* output) override {
        // Writes a loud constant before reporting the error, so the test can tell a slice that the
        // unit silenced from one whose buffers were simply never filled.
        for (std::uint32_t c = 0; c < output->mNumberBuffers; ++c)
            std::fill_n(static_cast<float*>(output->mBuffers[c].mData), frames, 0.25f);
        return -50;
    }
    std::string name_ = "failing";
};

TEST_F(AudioUnitTest, SamplerFailureSilencesTheSlice) {
    for (int which : {1, 2}) {
        auto unit = make();
        test::Harness host(unit);
        // One even and one odd key, so that both samplers are sounding. After the swap one of them
        // still has a running note, yet the whole slice must be silent and not just the failing
        // half.
        host.render(512, {{0, {0x90, 60, 100}}, {1, {0x90, 61, 100}}});
        ASSERT_GT(test::peak(host.left), 1e-4f);
        unit->setSamplerForTesting(which, std::make_unique<FailingSampler>());
        unit->setInternalName("Unit A");
        // Empties the render log first, so that the count below covers only the slices rendered
        // with the failing sampler.
        fnd::RenderLog::drain();
        fnd::LogCapture log;
        host.render(1024);
        EXPECT_EQ(test::peak(host.left, 512, 1536), 0.0f) << which;
        EXPECT_EQ(test::peak(host.right, 512, 1536), 0.0f) << which;
        // One line per failed slice, naming the unit, its instance number, the engine and the status.
        fnd::RenderLog::drain();
        const std::string line =
            unit->logPrefix() + fmt::format("::ERROR: We have a problem with the internal engine {}! -50", which);
        EXPECT_EQ(line.rfind("Unit A : ZOV Quintara Vozer (", 0), 0u);
        const auto lines = log.lines();
        // 1024 frames are two slices of 512, both of which fail, so the line must appear twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << log.text();
    }
}

TEST_F(AudioUnitTest, RenderingAWholePieceAllocatesNothing) {
    auto unit = make();
    std::atomic<std::size_t> sent{0};
    // The block refers to the local counter, which is destroyed before the unit because it was
    // declared later. That is why the block is taken off the unit at the end of the test.
    unit->setMIDIOutputEventBlock([&sent](au::AUEventSampleTime, std::uint8_t, std::size_t, const std::uint8_t*) {
        sent.fetch_add(1);
        return au::noErr;
    });
    unit->setMaximumFramesToRender(512);
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    Slices slices(*unit);
    std::int64_t& t = slices.t;
    // Warm-up: every key once, on and off.
    for (int k = 21; k <= 108; ++k) {
        const std::uint8_t on[3] = {0x90, std::uint8_t(k), 90};
        unit->scheduleMIDIEventBlock()(t + 1, 0, 3, on);
        slices.render(false);
    }
    for (int k = 21; k <= 108; ++k) {
        const std::uint8_t off[3] = {0x80, std::uint8_t(k), 0};
        unit->scheduleMIDIEventBlock()(t + 1, 0, 3, off);
        slices.render(false);
    }
    unit->drainRenderQueues();

    // A dense passage on all channels (a note on and one off in every slice, a controller now and
    // then, a parameter event), with the counter around each render call.
    for (int slice = 0; slice < 4000; ++slice) {
        // The keys move in steps of 7 within 36 to 95: 36, 43, 50 and so on, returning to 36 after
        // 60 slices.
        const std::uint8_t key = static_cast<std::uint8_t>(36 + (slice * 7) % 60);
        const std::uint8_t on[3] = {static_cast<std::uint8_t>(0x90 | (slice % 16)), key, 80};
        // Ends the note of the slice before: slice 1 sends the note-off for key 36 on channel 0.
        // Adding 420, which is 7 * 60, leaves the remainder unchanged but keeps it from going
        // negative in slice 0, where -7 would give key 29 instead of 89.
        const std::uint8_t off[3] = {static_cast<std::uint8_t>(0x80 | ((slice + 15) % 16)),
                                     static_cast<std::uint8_t>(36 + ((slice - 1) * 7 + 420) % 60), 0};
        unit->scheduleMIDIEventBlock()(t + 3, 0, 3, on);
        unit->scheduleMIDIEventBlock()(t + 10, 0, 3, off);
        if (slice % 50 == 0) unit->scheduleParameterBlock()(t, 0, 9, 0.4f);
        // The pedal changes every 70 slices: 127 at slice 0, 0 at slice 70, 127 again at 140.
        if (slice % 70 == 0) unit->sendController(0, 64, slice % 140 ? 0 : 127);
        if (slice % 10 == 0) {
            // The samplers' own queues, fed from another thread as the wrapper's MIDI sending does.
            std::thread([&] {
                for (InstrumentSampler* s : {unit->getSampler1(), unit->getSampler2()})
                    dynamic_cast<NodeSampler&>(*s).wrapper().sendMIDI(0x90, key, slice % 20 ? 0 : 70);
            }).join();
        }
        slices.render(true);
        if (slice % 100 == 0) unit->drainRenderQueues();
        for (float v : slices.l) ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(slices.allocations, 0u);
    // The 4000 measured slices send two notes each, 8000 in all. More than that must have come
    // out, counting the warm-up and the controllers, so the zero above was not reached by dropping
    // events.
    EXPECT_GT(sent.load(), 8000u);
    unit->deallocateRenderResources();
    unit->setMIDIOutputEventBlock({});
}

TEST_F(AudioUnitTest, ASilentInstrumentFlagsItsOutputAndANoteEndsThatAtOnce) {
    auto unit = make();
    unit->setMaximumFramesToRender(512);
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    Slices slices(*unit);
    const std::int64_t& t = slices.t;
    // One slice: whether it came flagged silent; its peak in `peak`.
    float peak = 0;
    const auto renderOne = [&] {
        au::AudioUnitRenderActionFlags flags = 0;
        EXPECT_EQ(slices.render(true, &flags), au::noErr);
        peak = 0;
        for (std::size_t i = 0; i < 64; ++i) peak = std::max({peak, std::fabs(slices.l[i]), std::fabs(slices.r[i])});
        return (flags & au::kAudioUnitRenderAction_OutputIsSilence) != 0;
    };
    // The first two slices are rendered without a check. From the third on, an instrument that has
    // played nothing must be flagged.
    renderOne();
    renderOne();
    EXPECT_TRUE(renderOne()) << "nothing played, yet not flagged silent";
    EXPECT_EQ(peak, 0.0f);

    const std::uint8_t on[3] = {0x90, 60, 100}, off[3] = {0x80, 60, 0};
    // Offset 40 leaves only the last 24 of the 64 frames for the note. Even so the slice must not
    // be flagged silent.
    unit->scheduleMIDIEventBlock()(t + 40, 0, 3, on);
    EXPECT_FALSE(renderOne()) << "the slice in which the note starts";
    EXPECT_GT(peak, 0.0f);
    for (int i = 0; i < 300; ++i) renderOne();
    unit->scheduleMIDIEventBlock()(t, 0, 3, off);
    // The string reverb's long tail: silence comes back within half a minute, and stays.
    int rendered = 0;
    while (!renderOne() && rendered < 30 * 48000 / 64) ++rendered;
    EXPECT_LT(rendered, 30 * 48000 / 64) << "the instrument never came to rest";
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(renderOne());
    // Every slice here was rendered with counting on, so this covers the quiet state, the start of
    // a note and its fading out, not only dense playing.
    EXPECT_EQ(slices.allocations, 0u);
    unit->deallocateRenderResources();
}

// The sampler-side operations: one file into both samplers (after "default"), sampler 1's model and
// saved state, a sample file loaded into both and saved at the destination, analysis on sampler 1.
TEST_F(AudioUnitTest, SamplerOperationsReachBothSamplers) {
    auto unit = make();
    const std::string res = test::stagedResources();
    fnd::LogCapture log;
    unit->loadPreset(fnd::URL::fileURL(res + "/Presets/Base Model 02.aupreset"));
    EXPECT_EQ(presetOf(unit->getSampler1()), "Base Model 02");
    EXPECT_EQ(presetOf(unit->getSampler2()), "Base Model 02");
    EXPECT_NE(test::drainedLog(log).find("/default.aupreset' into polyphonic engine 2."), std::string::npos);

    auto model = unit->getPreset();
    ASSERT_TRUE(model);
    ASSERT_TRUE(model->name);
    const auto state = unit->getSampler1()->fullState();
    ASSERT_TRUE(state.find("name") && state.find("name")->string());
    EXPECT_EQ(model->name->value, *state.find("name")->string());

    const auto saved = docs.path() / "saved.aupreset";
    // Writes the state of sampler 1 to a file. Reading it back through the property list shows
    // that it can be parsed and carries the name of the loaded model.
    unit->savePreset(fnd::URL::fileURL(saved.string()));
    auto read = fnd::PropertyList::readFile(saved.string());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read->find("name")->string(), *state.find("name")->string());

    // One sample file as the whole instrument of both samplers; both save it at the destination.
    std::string sample;
    // Takes whichever file the directory lists first. The order is not defined, and the test does
    // not depend on which sample it gets.
    for (const auto& e : std::filesystem::directory_iterator(res + "/Sounds/Piano")) {
        sample = e.path().string();
        break;
    }
    ASSERT_FALSE(sample.empty());
    // The test does not make the folder "from-audio", so the call has to create it before it can
    // save there.
    const auto to = docs.path() / "from-audio" / "one.aupreset";
    unit->loadAudioFile(fnd::URL::fileURL(sample), fnd::URL::fileURL(to.string()));
    EXPECT_TRUE(std::filesystem::exists(to));
    for (InstrumentSampler* s : {unit->getSampler1(), unit->getSampler2()}) {
        const auto samplerState = s->fullState();
        const auto* refs = samplerState.find("file-references");
        ASSERT_TRUE(refs && refs->dictionary()) << s->name();
        // Exactly one reference may remain. Any from the model loaded before would mean that the
        // sample was added to the old instrument instead of replacing it.
        ASSERT_EQ(refs->dictionary()->size(), 1u) << s->name();
        EXPECT_EQ(*refs->dictionary()->begin()->second.string(), sample) << s->name();
    }

    fnd::LogCapture analysis;
    unit->analyzePreset(res + "/default.aupreset");
    EXPECT_NE(test::drainedLog(analysis).find("AudioUnitSampler::analyzePreset(): WARNING: This seems to be a native "
                                              "AUPRESET file."),
              std::string::npos);
}

// The player loads a piece of the bundled collection, picked at random, on this thread while
// another thread renders: the render thread never parses, and the piece plays.
TEST(InstrumentPlayerThreads, LoadingARandomPieceWhileRenderingPlaysIt) {
    test::ScratchDir docs;
    ZOVQuintara_AudioUnit::Locations where{fnd::URL::fileURL(test::stagedResources(), true),
                                           fnd::URL::fileURL(docs.path().string(), true)};
    auto made = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(kZOVQuintaraComponent, 0, where);
    ASSERT_TRUE(made.ok());
    auto unit = *made;
    // The count is raised on the rendering thread and read on this one, hence the atomic type.
    // Note-ons with velocity 0 are left out, since they end notes.
    std::atomic<int> noteOns{0};
    unit->setMIDIOutputEventBlock([&noteOns](au::AUEventSampleTime, std::uint8_t, std::size_t n, const std::uint8_t* b) {
        if (n == 3 && (b[0] & 0xF0) == 0x90 && b[2] > 0) noteOns.fetch_add(1);
        return au::noErr;
    });
    unit->setMaximumFramesToRender(512);
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    const auto& block = unit->renderBlock();

    std::vector<std::filesystem::path> pieces;
    for (const auto& e : std::filesystem::recursive_directory_iterator(test::stagedResources() + "/MIDI/Classical Piano"))
        if (e.is_regular_file()) pieces.push_back(e.path());
    ASSERT_FALSE(pieces.empty());
    // Each run may pick another piece. The checks print its path, so a failure can be repeated
    // with the same file.
    std::mt19937 random(std::random_device{}());
    const auto piece = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];

    std::atomic<bool> done{false};
    // The thread uses the block, the unit and `done` by reference, so it must be joined before any
    // of them goes away.
    std::thread renderer([&] {
        std::vector<float> l(256), r(256);
        std::int64_t t = 0;
        // Rendered faster than real time until the test has heard its notes (loading the piece may take
        // long on a busy machine: the renderer keeps going meanwhile, as a host's does).
        while (!done.load()) {
            au::AudioBufferList list;
            list.mNumberBuffers = 2;
            list.mBuffers[0] = {1, 1024, l.data()};
            list.mBuffers[1] = {1, 1024, r.data()};
            au::AudioTimeStamp ts;
            ts.mSampleTime = double(t);
            block(nullptr, &ts, 256, 0, &list, nullptr);
            t += 256;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    unit->loadMIDIFile(fnd::URL::fileURL(piece.string()));
    // While the thread runs, the checks are EXPECT and not ASSERT. A failed ASSERT would leave the
    // function with the thread still joinable, and destroying such a thread ends the program.
    EXPECT_GT(unit->getSequenceerDurationInSamples(), 0) << piece;
    unit->startSequencer();
    EXPECT_TRUE(unit->isSequencerPlaying());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
    // Waits for five notes or until the time limit is reached, so a piece that never plays fails
    // the check below instead of hanging. The queues are drained on this thread meanwhile, as the
    // rendering thread only fills them.
    while (noteOns.load() < 5 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        unit->drainRenderQueues();
    }
    EXPECT_GE(noteOns.load(), 5) << piece;
    EXPECT_GT(unit->getSequencerPositionInSamples(), 0);
    unit->stopSequencer();
    // The order matters from here on: the flag ends the loop, join waits for the last slice, and
    // only then may the render resources be released, because the thread renders with them.
    done = true;
    renderer.join();
    unit->drainRenderQueues();
    fnd::MainQueue::drain();
    unit->deallocateRenderResources();
    // The block refers to the local `noteOns`, which is destroyed before `unit`, so it is removed
    // while both still exist.
    unit->setMIDIOutputEventBlock({});
}

}  // namespace
}  // namespace zq
