#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/tools/Analysis.h"
#include "tools/make_resources/ToneModel.h"

using namespace zq::tools;
using namespace zq::tools::test;

namespace {
const Timbre& set(const char* name) {
    for (const Timbre& t : baseTimbres())
        if (t.name == name) return t;
    throw std::runtime_error("no such set");
}
}  // namespace

TEST(ToneModel, StretchIsFlatInTheBassSharpInTheTrebleAndSmall) {
    EXPECT_NEAR(stretchCents(64), 0.0, 1e-9);
    EXPECT_LT(stretchCents(21), -5.0);
    EXPECT_GT(stretchCents(108), 10.0);
    for (int k = kLowestKey; k < kHighestKey; ++k) {
        EXPECT_LT(stretchCents(k), stretchCents(k + 1) + 1e-9) << k;
        EXPECT_LT(std::fabs(stretchCents(k)), 20.0) << k;
    }
    EXPECT_NEAR(fundamentalHz(69), 440.0 * std::pow(2.0, stretchCents(69) / 1200.0), 1e-9);
}

TEST(ToneModel, RootKeysCoverTheKeyboardEveryFewSemitones) {
    const std::vector<int> roots = sampleRootKeys();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front() - 2, kLowestKey);
    EXPECT_EQ(roots.back() + 1, kHighestKey);
    for (std::size_t i = 1; i < roots.size(); ++i) EXPECT_EQ(roots[i] - roots[i - 1], kRootSpacing);
}

TEST(ToneModel, SynthesisIsDeterministicAndRoundRobinsDiffer) {
    const ToneSample a = synthesizeTone(set("concert"), 63, 1, 0);
    const ToneSample b = synthesizeTone(set("concert"), 63, 1, 0);
    const ToneSample c = synthesizeTone(set("concert"), 63, 1, 1);
    EXPECT_EQ(a.frames, b.frames);
    ASSERT_EQ(a.frames.size(), c.frames.size());
    EXPECT_NE(a.frames, c.frames);
}

TEST(ToneModel, SampleIsFiniteBelowFullScaleAndLoopsSeamlessly) {
    for (int key : {23, 63, 107}) {
        const ToneSample s = synthesizeTone(set("bright"), key, 2, 0);
        ASSERT_EQ(std::int64_t(s.frames.size()), s.loopEnd + 1);
        EXPECT_EQ(s.loopStart, loopPoints(key).start);
        EXPECT_EQ(s.loopEnd, loopPoints(key).end);
        float peak = 0;
        for (float v : s.frames) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LE(peak, 0.7f + 1e-4f);
        EXPECT_FLOAT_EQ(s.frames[std::size_t(s.loopEnd)], s.frames[std::size_t(s.loopStart)]);
        // The step at the loop's wrap is no larger than the signal's ordinary steps there.
        const auto at = [&](std::int64_t i) { return double(s.frames[std::size_t(i)]); };
        const double wrapStep = std::fabs(at(s.loopStart) - at(s.loopEnd - 1));
        double typicalStep = 0;
        for (std::int64_t i = s.loopStart; i < s.loopStart + 2000; ++i) typicalStep = std::max(typicalStep, std::fabs(at(i + 1) - at(i)));
        EXPECT_LE(wrapStep, typicalStep * 1.01) << key;
        // The looped part holds the tone's level (the envelope fades it).
        EXPECT_NEAR(20 * std::log10(rms(s.frames, std::size_t(s.loopStart), 4000)), velocityLayers()[2].levelDB, 2.0) << key;
    }
}

TEST(ToneModel, FundamentalFollowsTheStretchedTuning) {
    for (int key : {23, 43, 63, 83, 103}) {
        const ToneSample s = synthesizeTone(set("concert"), key, 1, 0);
        const std::size_t n = std::size_t(s.loopEnd - s.loopStart);
        const double f = peakFrequency(s.frames, std::size_t(s.loopStart), n, fundamentalHz(key), kSampleRate);
        EXPECT_NEAR(cents(f, fundamentalHz(key)), 0.0, 3.0) << key;
    }
}

TEST(ToneModel, HammerGetsBrighterWithTheVelocityLayer) {
    for (const Timbre& t : baseTimbres()) {
        double previous = 0;
        for (int layer = 0; layer < int(velocityLayers().size()); ++layer) {
            const ToneSample s = synthesizeTone(t, 59, layer, 0);
            const double c = spectralCentroid(s.frames, 2205, 4096, kSampleRate);
            EXPECT_GT(c, previous * 1.05) << t.name << " layer " << layer;
            previous = c;
        }
    }
}

// The sets differ in brightness, and each one's partials fade against each other: the tone darkens
// while its level holds.
TEST(ToneModel, BaseSetsDifferInBrightnessAndDarkenAsTheyRing) {
    std::vector<double> centroid;
    for (const Timbre& t : baseTimbres()) {
        const ToneSample s = synthesizeTone(t, 47, 1, 0);
        centroid.push_back(spectralCentroid(s.frames, 2205, 4096, kSampleRate));
        EXPECT_LT(spectralCentroid(s.frames, 35280, 4096, kSampleRate), centroid.back() * 0.9) << t.name;
    }
    // bright > concert > mellow > dark in brightness.
    EXPECT_GT(centroid[0], centroid[2] * 1.1);
    EXPECT_GT(centroid[2], centroid[1] * 1.1);
    EXPECT_GT(centroid[1], centroid[3] * 1.1);
}

// Past its attack (0.12 s of hammer noise and knock) a sample holds its layer's level up to and through
// its loop, every 50 ms, on keys across the keyboard, every set and layer: the presets' envelope alone
// fades the note. Where it hands over to its loop (whose strings beat as they do there) and in the loop's
// cross-fade it may rise by up to 4.5 dB for a moment.
TEST(ToneModel, SampleHoldsItsLayersLevelPastTheAttack) {
    for (const Timbre& t : baseTimbres())
        for (int key : {23, 47, 71, 95, 107})
            for (int layer = 0; layer < int(velocityLayers().size()); ++layer) {
                const ToneSample s = synthesizeTone(t, key, layer, 1);
                const std::size_t window = kSampleRate / 20;
                double lo = 1e9, hi = -1e9;
                for (std::size_t at = kSampleRate * 3 / 25; at + window <= s.frames.size(); at += window) {
                    const double db = 20 * std::log10(rms(s.frames, at, window));
                    lo = std::min(lo, db), hi = std::max(hi, db);
                }
                EXPECT_GT(lo, velocityLayers()[std::size_t(layer)].levelDB - 4.0) << t.name << " key " << key << " layer " << layer;
                EXPECT_LT(hi, velocityLayers()[std::size_t(layer)].levelDB + 4.5) << t.name << " key " << key << " layer " << layer;
            }
}

// The documented fade: 80 dB over 12 s at the middle of the keyboard, longer in the bass, shorter in the
// treble.
TEST(ToneModel, FadeTimeFollowsTheKeyAsDocumented) {
    EXPECT_NEAR(toneFadeSeconds(0), 22.0, 1e-9);
    EXPECT_NEAR(toneFadeSeconds(127), 0.0, 1e-9);
    EXPECT_NEAR(toneFadeSeconds(60), 12.0 + 10.0 - 22.0 * 60 / 127, 1e-9);
    for (int k = kLowestKey; k < kHighestKey; ++k) EXPECT_GT(toneFadeSeconds(k), toneFadeSeconds(k + 1));
}
