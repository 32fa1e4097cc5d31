// The built-in effect wrappers: each makes its own node, names and attaches it unconnected, tells
// the delegate before reading the parameters, and destroys it again.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EffectBusFixtures.h"
#include "host/engine/AudioUnit_AUEffects.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

// Runs two checks over a table of effect wrappers: the life of a node from `create` to `destroy`,
// and the behaviour with a null engine. The table's factories hide the concrete types behind
// `AudioUnitBase`, so one loop serves them all. A recording delegate turns callbacks into strings,
// which makes their order comparable. Delegate calls and log lines are read only after the main
// queue has been drained.
struct Recorder : AudioUnitBaseDelegate {
    std::vector<std::string> calls;
    void onFoundComponent(AudioUnitBase* unit) override {
        // The suffix " node" records whether the node was already set at the moment of the call,
        // which a later look at the unit could not tell.
        calls.push_back("found " + unit->contextName + (unit->avAudioUnit ? " node" : ""));
    }
    void onMIDI(AudioUnitBase*, std::int64_t, std::uint8_t, std::int64_t, const std::uint8_t*) override {}
    void onParameter(AudioUnitBase*, std::uint64_t, float) override { calls.push_back("parameter"); }
};

struct Member {
    const char* className;
    const char* subtype;  // the hosted unit's component subtype
    std::function<std::shared_ptr<AudioUnitBase>(std::shared_ptr<av::AVAudioEngine>)> make;
    // True where `make` gives a `GenericEffectWrapper`. The test downcasts with `static_cast` on
    // the strength of this flag, so a wrong true would be undefined behaviour.
    bool generic;
};

template <typename T>
std::shared_ptr<AudioUnitBase> make(std::shared_ptr<av::AVAudioEngine> e) {
    return AudioUnitBase::make<T>(std::move(e));
}

const Member kMembers[] = {
    {"AudioUnit_AUDelay", "dely", make<AudioUnit_AUDelay>, false},
    {"AudioUnit_AUSampleDelay", "sdly", make<AudioUnit_AUSampleDelay>, true},
    {"AudioUnit_AUReverb2", "rvb2", make<AudioUnit_AUReverb2>, true},
    {"AudioUnit_AUPeakLimiter", "lmtr", make<AudioUnit_AUPeakLimiter>, true},
    {"AudioUnit_AUDynamicsProcessor", "dcmp", make<AudioUnit_AUDynamicsProcessor>, true},
    {"AudioUnit_AUDistortion", "dist", make<AudioUnit_AUDistortion>, true},
    {"AudioUnit_AUBandPassFilter", "bpas", make<AudioUnit_AUBandPassFilter>, true},
    {"AudioUnit_AULowPassFilter", "lpas", make<AudioUnit_AULowPassFilter>, true},
    {"AudioUnit_AULowShelfFilter", "lshf", make<AudioUnit_AULowShelfFilter>, true},
    {"AudioUnit_AUHighPassFilter", "hpas", make<AudioUnit_AUHighPassFilter>, true},
    {"AudioUnit_AUHighShelfFilter", "hshf", make<AudioUnit_AUHighShelfFilter>, true},
    {"AudioUnit_AUParametricEQ", "pmeq", make<AudioUnit_AUParametricEQ>, true},
    {"AudioUnit_AUNBandEQ", "nbeq", make<AudioUnit_AUNBandEQ>, true},
    {"AudioUnit_AUNewTimePitch", "nutp", make<AudioUnit_AUNewTimePitch>, true},
    {"AudioUnit_AUPitch", "nutp", make<AudioUnit_AUPitch>, false},
};

// Packs four characters with the first in the highest byte: "dely" gives 0x64656C79. Going through
// `uint8_t` first keeps a negative `char` from spreading its sign into the upper bytes. The string
// needs at least four characters.
std::uint32_t code(const char* s) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

TEST(AudioUnit_AUEffects, EachMakesAttachesNamesAndDestroysItsNode) {
    for (const auto& m : kMembers) {
        SCOPED_TRACE(m.className);
        auto engine = std::make_shared<av::AVAudioEngine>();
        auto recorder = std::make_shared<Recorder>();
        auto unit = m.make(engine);
        // Set before `create`, which is what triggers the found callback.
        unit->delegate = recorder;
        if (m.generic) {
            const auto cd = static_cast<GenericEffectWrapper&>(*unit).cd;
            EXPECT_EQ(cd.componentType, au::kAudioUnitType_Effect);
            EXPECT_EQ(cd.componentSubType, code(m.subtype));
            EXPECT_EQ(cd.componentManufacturer, au::kAudioUnitManufacturer_Apple);
            // The two fields are joined with OR, so one comparison shows that both are zero.
            EXPECT_EQ(cd.componentFlags | cd.componentFlagsMask, 0u);
        }
        unit->create("WU test");
        ASSERT_NE(unit->avAudioUnit, nullptr);
        EXPECT_TRUE(test::attached(*engine, unit->avAudioUnit.get()));
        EXPECT_EQ(unit->audioUnit()->contextName(), "WU test");
        EXPECT_EQ(unit->audioUnit()->componentDescription().componentSubType, code(m.subtype));
        EXPECT_FALSE(unit->isMIDIGenerator());
        // The delegate hears of the attached node before any parameter report.
        fnd::MainQueue::drain();
        // Stops here on an empty list, since `front()` below would be undefined.
        ASSERT_FALSE(recorder->calls.empty());
        EXPECT_EQ(recorder->calls.front(), "found WU test node");
        unit->setParameter(std::int64_t(unit->audioUnit()->parameterTree()->allParameters().front()->address()), 0.5f);
        fnd::MainQueue::drain();
        EXPECT_EQ(recorder->calls.back(), "parameter");

        // This copy keeps the node alive after `destroy`, so its address can still be looked up
        // among the attached nodes.
        const auto node = unit->avAudioUnit;
        unit->destroy();
        EXPECT_FALSE(test::attached(*engine, node.get()));
        EXPECT_EQ(unit->avAudioUnit, nullptr);
        fnd::LogCapture log;
        // With the node already gone, a second `destroy` is silent, unlike the call without an
        // engine in the next test.
        unit->destroy();
        fnd::MainQueue::drain();
        EXPECT_EQ(log.text(), "");
    }
}

TEST(AudioUnit_AUEffects, WithoutAnEngineOneLineAndNothingMade) {
    for (const auto& m : kMembers) {
        auto unit = m.make(nullptr);
        fnd::LogCapture log;
        unit->create("x");
        unit->destroy();
        fnd::MainQueue::drain();
        const std::string line = std::string(m.className) + "::ERROR: Engine is nil.";
        // The same line is expected twice, once from `create` and once from `destroy`.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line})) << m.className;
        EXPECT_EQ(unit->avAudioUnit, nullptr);
        // The name passed to `create` is not taken over when there is no engine.
        EXPECT_EQ(unit->contextName, "");
    }
}

}  // namespace
}  // namespace zq
