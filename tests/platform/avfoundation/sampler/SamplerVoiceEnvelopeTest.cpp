// The voice envelope on its own, at 1000 frames per second so that frames are milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/avfoundation/sampler/SamplerVoiceEnvelope.h"

namespace {

using av::EnvelopeCurve;
using av::EnvelopeStage;
using av::EnvelopeTimeOffsets;
using av::SamplerEnvelope;
using av::VoiceEnvelope;

constexpr double kRate = 1000;

// 10 ms delay, 20 attack, 5 hold, 30 decay to half, 40 release, 5 fast release; all linear.
SamplerEnvelope stages() {
    SamplerEnvelope e;
    e.delay = 0.010f, e.attack = 0.020f, e.hold = 0.005f, e.decay = 0.030f, e.sustain = 0.5f;
    e.release = 0.040f, e.fastRelease = 0.005f;
    e.attackCurve = e.decayCurve = e.releaseCurve = EnvelopeCurve::linear;
    return e;
}

const auto noOffsets = [] { return EnvelopeTimeOffsets{}; };

// Steps one frame at a time and notes the frame each stage began on.
std::map<EnvelopeStage, int> stageStarts(VoiceEnvelope& env, int frames, EnvelopeTimeOffsets offsets = {}) {
    std::map<EnvelopeStage, int> starts{{env.stage(), 0}};
    for (int f = 1; f <= frames; ++f) {
        env.advance(1, [&] { return offsets; });
        starts.try_emplace(env.stage(), f);
    }
    return starts;
}

TEST(SamplerVoiceEnvelope, StagesBeginOnTheirFrames) {
    struct Case {
        const char* name;
        EnvelopeTimeOffsets offsets;
        std::map<EnvelopeStage, int> starts;
    } cases[] = {
        {"preset times",
         {},
         {{EnvelopeStage::delay, 0}, {EnvelopeStage::attack, 10}, {EnvelopeStage::hold, 30},
          {EnvelopeStage::decay, 35}, {EnvelopeStage::sustain, 65}}},
        {"connections add to the attack and the decay",
         {0.010, 0.020, 0},
         {{EnvelopeStage::delay, 0}, {EnvelopeStage::attack, 10}, {EnvelopeStage::hold, 40},
          {EnvelopeStage::decay, 45}, {EnvelopeStage::sustain, 95}}},
    };
    const SamplerEnvelope params = stages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceEnvelope env;
        env.start(params, kRate, c.offsets);
        // The decay's offset is read when the decay begins, from the callback.
        EXPECT_EQ(stageStarts(env, 120, c.offsets), c.starts);
        EXPECT_DOUBLE_EQ(env.value(), 0.5);
    }
}

// A zone's scales multiply the hold and the decay, each with what the connections add to it; an offset
// that would make a stage negative leaves it out.
TEST(SamplerVoiceEnvelope, ZoneScalesMultiplyTheHoldAndDecayWithTheirOffsets) {
    struct Case {
        const char* name;
        EnvelopeTimeOffsets offsets;
        av::EnvelopeScales scales;
        std::map<EnvelopeStage, int> starts;
    } cases[] = {
        {"scaled with offsets",
         {0, 0.010, 0, 0.005},
         {2, 0.5},
         {{EnvelopeStage::delay, 0}, {EnvelopeStage::attack, 10}, {EnvelopeStage::hold, 30},
          {EnvelopeStage::decay, 50}, {EnvelopeStage::sustain, 70}}},
        {"offsets below zero",
         {0, -0.040, 0, -0.010},
         {2, 3},
         {{EnvelopeStage::delay, 0}, {EnvelopeStage::attack, 10}, {EnvelopeStage::sustain, 30}}},
    };
    const SamplerEnvelope params = stages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceEnvelope env;
        env.start(params, kRate, c.offsets, c.scales);
        EXPECT_EQ(stageStarts(env, 120, c.offsets), c.starts);
        EXPECT_DOUBLE_EQ(env.value(), 0.5);
    }
}

TEST(SamplerVoiceEnvelope, ZeroLengthStagesArePassedAtOnce) {
    struct Case {
        const char* name;
        float delay, attack, hold, decay;
        EnvelopeStage stage;
        double value;
    } cases[] = {
        {"no delay", 0, 0.02f, 0, 0.03f, EnvelopeStage::attack, 0},
        {"instant attack", 0, 0, 0, 0.03f, EnvelopeStage::decay, 1},
        {"straight to the sustain level", 0, 0, 0, 0, EnvelopeStage::sustain, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerEnvelope params = stages();
        params.delay = c.delay, params.attack = c.attack, params.hold = c.hold, params.decay = c.decay;
        VoiceEnvelope env;
        env.start(params, kRate, {});
        EXPECT_EQ(env.stage(), c.stage);
        EXPECT_DOUBLE_EQ(env.value(), c.value);
    }
}

// Whether the control blocks are 1, 7 or 64 frames long, the envelope is at the same place.
TEST(SamplerVoiceEnvelope, BlockLengthDoesNotMoveTheStages) {
    const SamplerEnvelope params = stages();
    VoiceEnvelope single;
    single.start(params, kRate, {});
    for (int f = 0; f < 64; ++f) single.advance(1, noOffsets);
    for (int block : {7, 64}) {
        VoiceEnvelope env;
        env.start(params, kRate, {});
        for (int done = 0; done < 64; done += block) env.advance(std::min(block, 64 - done), noOffsets);
        EXPECT_EQ(env.stage(), single.stage()) << block;
        EXPECT_DOUBLE_EQ(env.value(), single.value()) << block;
    }
}

TEST(SamplerVoiceEnvelope, ReleaseFallsFromTheLevelItStartsAt) {
    VoiceEnvelope env;
    const SamplerEnvelope params = stages();
    env.start(params, kRate, {});
    env.advance(100, noOffsets);  // sustaining at 0.5
    env.release([] { return EnvelopeTimeOffsets{0, 0, 0.010}; });  // 40 + 10 ms
    EXPECT_EQ(env.stage(), EnvelopeStage::release);
    env.advance(25, noOffsets);
    EXPECT_NEAR(env.value(), 0.25, 1e-12);
    env.advance(24, noOffsets);
    EXPECT_FALSE(env.finished());
    env.advance(1, noOffsets);
    EXPECT_TRUE(env.finished());
    EXPECT_EQ(env.value(), 0);
}

// A note released during its delay or attack (a note-off on the frame of its note-on) still rises to
// full level, then releases from there without holding or decaying.
TEST(SamplerVoiceEnvelope, ReleaseDuringTheAttackWaitsForItsEnd) {
    for (int releasedAt : {0, 5, 15}) {
        SCOPED_TRACE(releasedAt);
        VoiceEnvelope env;
        const SamplerEnvelope params = stages();
        env.start(params, kRate, {});
        env.advance(releasedAt, noOffsets);
        env.release(noOffsets);
        EXPECT_NE(env.stage(), EnvelopeStage::release);
        const auto starts = stageStarts(env, 80 - releasedAt);
        EXPECT_EQ(starts.at(EnvelopeStage::release), 30 - releasedAt);
        EXPECT_EQ(starts.count(EnvelopeStage::hold), 0u);
        EXPECT_EQ(starts.count(EnvelopeStage::decay), 0u);
        EXPECT_EQ(starts.at(EnvelopeStage::done), 70 - releasedAt);
    }
}

TEST(SamplerVoiceEnvelope, FastReleaseCutsAnyStageOnceAndFades) {
    VoiceEnvelope env;
    const SamplerEnvelope params = stages();
    env.start(params, kRate, {});
    env.advance(20, noOffsets);  // half way up the attack
    env.fastRelease();
    EXPECT_TRUE(env.fading());
    env.advance(2, noOffsets);
    const double twoIn = env.value();
    EXPECT_NEAR(twoIn, 0.5 * 3 / 5, 1e-12);
    env.fastRelease();  // already fading: keeps going, does not start over
    env.advance(3, noOffsets);
    EXPECT_TRUE(env.finished());
}

TEST(SamplerVoiceEnvelope, ExponentialCurveRisesFastAndSettles) {
    SamplerEnvelope params = stages();
    params.delay = 0;
    for (EnvelopeCurve curve : {EnvelopeCurve::linear, EnvelopeCurve::exponential}) {
        params.attackCurve = curve;
        VoiceEnvelope env;
        env.start(params, kRate, {});
        env.advance(10, noOffsets);  // half the attack
        const double expected =
            curve == EnvelopeCurve::linear ? 0.5 : (1 - std::exp(-2.5)) / (1 - std::exp(-5.0));  // about 0.924
        EXPECT_NEAR(env.value(), expected, 1e-12) << av::presetNumber(curve);
        env.advance(10, noOffsets);
        EXPECT_EQ(env.value(), 1.0);
    }
}

}  // namespace
