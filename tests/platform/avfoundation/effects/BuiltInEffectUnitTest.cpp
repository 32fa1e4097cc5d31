// What every built-in effect unit gets from the common base: creation by description through the
// registry, its parameter tree and full state, clamped values, parameter events at their frame, and
// bypass.

#include <gtest/gtest.h>

#include <random>

#include "EffectHarness.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/EQUnit.h"
#include "platform/avfoundation/effects/PeakLimiterUnit.h"
#include "platform/avfoundation/effects/ReverbUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using test::Signal;

// The saved state has to come from one unit and be restored in another, so each case makes two:
// the first is changed and saved, the second starts from its defaults and must show the changed
// value only after the restore.
TEST(BuiltInEffectUnit, EachIsCreatedByItsDescriptionWithItsParametersAndState) {
    struct Case {
        au::AudioComponentDescription description;
        const char* name;
        std::vector<au::AUParameterAddress> addresses;  // the first ones, in tree order
        au::AUParameterAddress changed;
        float value;
    };
    // Each changed value must differ from that parameter's default and lie inside its range,
    // because the checks below compare it exactly and a clamped value would fail. The EQ's
    // addresses run band by band: 1000 to 5000 for the first band, then 1001 for the second, so
    // kGain + 2 is the gain of the third.
    const Case cases[] = {
        {kReverbDescription, "Reverb", {0, 1, 2, 3, 4}, ReverbUnit::kDecayTime, 3.5f},
        {kNBandEQDescription, "AUNBandEQ", {0, 1000, 2000, 3000, 4000, 5000, 1001}, EQUnit::kGain + 2, -7.5f},
        {kPeakLimiterDescription, "AUPeakLimiter", {0, 1, 2}, PeakLimiterUnit::kPreGain, 6.0f},
        {kDelayDescription, "AUDelay", {0, 1, 2, 3}, 1, 0.25f},
        {kSampleDelayDescription, "AUSampleDelay", {0}, 0, 128.0f},
        {kReverb2Description, "AUReverb2", {0, 1, 2, 3, 4, 5, 6}, 4, 2.5f},
        {kDynamicsProcessorDescription, "AUDynamicsProcessor", {0, 1, 2, 3, 4, 5, 6, 1000, 2000, 3000}, 0, -30.0f},
        {kDistortionDescription, "AUDistortion", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 7, 3.0f},
        {kBandPassDescription, "AUBandpass", {0, 1}, 1, 1200.0f},
        {kLowPassDescription, "AULowpass", {0, 1}, 0, 1000.0f},
        {kHighPassDescription, "AUHighpass", {0, 1}, 1, 6.0f},
        {kLowShelfDescription, "AULowShelfFilter", {0, 1}, 1, -9.0f},
        {kHighShelfDescription, "AUHighShelfFilter", {0, 1}, 0, 12000.0f},
        {kParametricEQDescription, "AUParametricEQ", {0, 1, 2}, 2, 4.5f},
        {kNewTimePitchDescription, "AUNewTimePitch", {0, 1, 4, 6}, 1, 700.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Found without any registration by the caller.
        auto found = au::AudioComponentRegistry::shared().componentsMatching(c.description);
        // One match exactly: none would mean the effect was not registered, two that it was
        // registered twice.
        ASSERT_EQ(found.size(), 1u);
        auto unit = test::makeUnit(c.description);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->audioUnitName(), c.name);
        EXPECT_TRUE(unit->MIDIOutputNames().empty());
        const auto params = unit->parameterTree()->allParameters();
        // Only the first parameters are listed for some units, hence at least as many, not equal;
        // the check also keeps the indexing below in bounds.
        ASSERT_GE(params.size(), c.addresses.size());
        for (std::size_t i = 0; i < c.addresses.size(); ++i) EXPECT_EQ(params[i]->address(), c.addresses[i]);

        test::setParameter(*unit, c.changed, c.value);
        auto state = unit->fullState();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(*state->at("subtype").integer(), std::int64_t(c.description.componentSubType));
        EXPECT_EQ(*state->at("type").integer(), std::int64_t(au::kAudioUnitType_Effect));

        auto fresh = test::makeUnit(c.description);
        // Without this, a value equal to the default would let the restore check pass even if
        // setFullState did nothing.
        EXPECT_NE(fresh->parameterTree()->parameterWithAddress(c.changed)->value(), c.value);
        fresh->setFullState(state);
        EXPECT_EQ(fresh->parameterTree()->parameterWithAddress(c.changed)->value(), c.value);
    }
}

// Addresses are only unique within one effect, so a state must be matched to its unit before its
// values are applied.
TEST(BuiltInEffectUnit, StateOfAnotherEffectIsIgnored) {
    auto limiter = test::makeUnit(kPeakLimiterDescription);
    auto reverb = test::makeUnit(kReverbDescription);
    test::setParameter(*limiter, 1, 0.05f);  // the limiter's decay; the reverb's decay time has address 1 too
    const float before = reverb->parameterTree()->parameterWithAddress(1)->value();
    reverb->setFullState(limiter->fullState());
    EXPECT_EQ(reverb->parameterTree()->parameterWithAddress(1)->value(), before);
}

TEST(BuiltInEffectUnit, ValuesAreClampedToTheirRangeAndNonFiniteOnesIgnored) {
    auto unit = test::makeUnit(kPeakLimiterDescription);
    auto attack = unit->parameterTree()->parameterWithAddress(PeakLimiterUnit::kAttackTime);
    // Above the range the value lands on the upper end, 0.03, and below it on the lower end,
    // 0.001.
    attack->setValue(5.0f);
    EXPECT_FLOAT_EQ(attack->value(), 0.03f);
    attack->setValue(-1.0f);
    EXPECT_FLOAT_EQ(attack->value(), 0.001f);
    // NaN compares false with every number, so a plain range comparison may not catch it. The
    // value set just before, 0.001, has to stay.
    attack->setValue(std::nanf(""));
    EXPECT_FLOAT_EQ(attack->value(), 0.001f);
}

TEST(BuiltInEffectUnit, ScheduledParameterEventsApplyAtTheirFrame) {
    auto unit = test::makeUnit(kNBandEQDescription);
    // One channel in slices of 64 frames, so the 128 frames of input take two slices and the event
    // falls in the middle of the first.
    EffectHarness host(unit, 48000, 1, 64);
    const Signal ones(128, 0.5f);
    const auto out = host.run({ones}, [&](std::size_t at) {
        // Global gain +6.0206 dB (x2) from frame 32 of the first slice; the second slice keeps it.
        if (at == 0) unit->scheduleParameterBlock()(32, 0, EQUnit::kGlobalGain, 6.0206f);
    });
    // Exact up to frame 31, where the gain is still 0 dB. From frame 32 a tolerance is needed,
    // since 10^(6.0206 / 20) is only about 2, giving 0.5 x 2 = 1. With a ramp length of 0 the full
    // gain is due at once.
    for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(out[0][i], 0.5f) << i;
    for (std::size_t i = 32; i < 128; ++i) ASSERT_NEAR(out[0][i], 1.0f, 1e-5f) << i;
    // A scheduled change must show in the parameter tree too, not only in the sound.
    EXPECT_NEAR(unit->parameterTree()->parameterWithAddress(EQUnit::kGlobalGain)->value(), 6.0206f, 1e-6f);
}

TEST(BuiltInEffectUnit, BypassPassesTheInputUnchanged) {
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    Signal in(4800);
    for (auto& s : in) s = noise(random);
    for (const auto& d : {kReverbDescription, kNBandEQDescription, kPeakLimiterDescription}) {
        auto unit = test::makeUnit(d);
        unit->setShouldBypassEffect(true);
        EffectHarness host(unit);
        const auto out = host.run({in, in});
        // Compared sample for sample without tolerance: any leftover gain, delay or reverb tail
        // would show.
        EXPECT_EQ(out[0], in) << au::describe(d);
        EXPECT_EQ(out[1], in) << au::describe(d);
    }
}

}  // namespace
}  // namespace av
