/*
 * Feeds short signals to two reverb models, revmodel1 and revmodelC, and checks the output buffers
 * or the models' public fields. An impulse fixes the delay, other tests pin the mute and freeze
 * rules, and some compare two instances given related input. The delay lines carry sound from one
 * process call to the next, so each test builds its own models. Mixed output goes into buffers
 * that begin at zero, so whatever is found there came from the reverb.
 */
#include "kernel/revmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zq {
namespace {

// The impulse is on the left input alone. The left output must stay exactly zero through sample
// 1115 and first sound at 1116, the shortest comb's delay, with height 0.015 (the input gain)
// times wet1. The right output must stay silent for these 1200 samples.
template <typename Model>
void impulseTiming() {
    auto rev = std::make_unique<Model>();
    rev->setwet(0.5f);
    const int n = 1200;
    std::vector<float> inL(n, 0.0f), inR(n, 0.0f), outL(n, 0.0f), outR(n, 0.0f);
    inL[0] = 1.0f;
    rev->processmix(inL.data(), inR.data(), outL.data(), outR.data(), n, 1);
    for (int i = 0; i < 1116; ++i) ASSERT_EQ(outL[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(outL[1116], 0.015f * rev->wet1);
    for (float v : outR) ASSERT_EQ(v, 0.0f);
}

TEST(Reverb, ImpulseArrivesAtShortestCombOnly) {
    impulseTiming<revmodel1>();
    impulseTiming<revmodelC>();
}

TEST(Reverb, SettersAndGetters) {
    auto rev = std::make_unique<revmodel1>();
    rev->setwet(0.5f);
    EXPECT_EQ(rev->getwet(), 0.5f);
    rev->setroomsize(0.25f);
    EXPECT_NEAR(rev->getroomsize(), 0.25f, 1e-6);
    // The setters map to Freeverb's internal ranges: 0.25 * 0.28 + 0.7 = 0.77 feedback here, and
    // 0.5 * 0.4 = 0.2 damping below.
    EXPECT_NEAR(rev->combL[0].getfeedback(), 0.77f, 1e-6);
    rev->setdamp(0.5f);
    EXPECT_NEAR(rev->getdamp(), 0.5f, 1e-6);
    EXPECT_NEAR(rev->combR[7].getdamp(), 0.2f, 1e-6);
    rev->setdry(0.3f);
    EXPECT_EQ(rev->getdry(), 0.3f);
    // Zero width splits the wet level evenly between wet1 and wet2: 0.5 / 2 = 0.25 each.
    rev->setwidth(0.0f);
    EXPECT_EQ(rev->getwidth(), 0.0f);
    EXPECT_FLOAT_EQ(rev->wet1, 0.25f);
    EXPECT_FLOAT_EQ(rev->wet2, 0.25f);
    EXPECT_EQ(rev->getmode(), 0.0f);
    rev->setmode(0.7f);
    EXPECT_EQ(rev->getmode(), 1.0f);
}

TEST(Reverb, FreezeKeepsTailAndIgnoresMute) {
    auto rev = std::make_unique<revmodel1>();
    std::vector<float> in(3000, 0.0f), outL(3000, 0.0f), outR(3000, 0.0f);
    in[0] = 1.0f;
    rev->processmix(in.data(), in.data(), outL.data(), outR.data(), 3000, 1);
    // A mode of 0.5 already freezes: feedback becomes 1 and input gain 0. mute() must then leave
    // the delay lines alone, so silent input still gives a tail.
    rev->setmode(0.5f);
    EXPECT_EQ(rev->combL[0].getfeedback(), 1.0f);
    EXPECT_EQ(rev->gain, 0.0f);
    rev->mute();
    std::vector<float> silence(3000, 0.0f), o2L(3000, 0.0f), o2R(3000, 0.0f);
    rev->processmix(silence.data(), silence.data(), o2L.data(), o2R.data(), 3000, 1);
    float energy = 0;
    for (float v : o2L) energy += v * v;
    EXPECT_GT(energy, 0.0f);
}

TEST(Reverb, MuteSilencesTheTailCompletely) {
    auto rev = std::make_unique<revmodelC>();
    rev->setroomsize(0.98f);
    std::vector<float> in(3000, 0.3f), outL(3000, 0.0f), outR(3000, 0.0f);
    rev->processmix(in.data(), in.data(), outL.data(), outR.data(), 3000, 1);
    rev->mute();
    std::vector<float> zero(5000, 0.0f), oL(5000, 0.0f), oR(5000, 0.0f);
    rev->processmix(zero.data(), zero.data(), oL.data(), oR.data(), 5000, 1);
    // Exact zero, not a tolerance: a single uncleared delay cell would keep circulating and show
    // up here.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(oL[i], 0.0f) << i;
}

TEST(Reverb, LinearInTheInput) {
    auto a = std::make_unique<revmodelC>();
    auto b = std::make_unique<revmodelC>();
    const int n = 4000;
    std::vector<float> x(n), x2(n), aL(n, 0), aR(n, 0), bL(n, 0), bR(n, 0);
    for (int i = 0; i < n; ++i) {
        x[i] = (i % 97 == 0) ? 0.5f : 0.01f * static_cast<float>(i % 13);
        x2[i] = 2.0f * x[i];
    }
    a->processmix(x.data(), x.data(), aL.data(), aR.data(), n, 1);
    b->processmix(x2.data(), x2.data(), bL.data(), bR.data(), n, 1);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(bL[i], 2.0f * aL[i], 1e-5f + 1e-5f * std::fabs(aL[i])) << i;
}

TEST(Reverb, InterleavedDataWithSkipTwoMatchesSeparateBuffers) {
    auto a = std::make_unique<revmodel1>();
    auto b = std::make_unique<revmodel1>();
    const int n = 2500;
    std::vector<float> l(n), r(n), inter(2 * n);
    for (int i = 0; i < n; ++i) {
        l[i] = (i % 50 == 0) ? 1.0f : 0.0f;
        r[i] = (i % 70 == 0) ? -1.0f : 0.0f;
        inter[2 * i] = l[i];
        inter[2 * i + 1] = r[i];
    }
    a->processreplace(l.data(), r.data(), l.data(), r.data(), n, 1);
    // Left samples sit at even indices and right ones at odd indices, so a step of 2 walks one
    // channel. Both models work in place, and equal arithmetic allows an exact comparison.
    b->processreplace(inter.data(), inter.data() + 1, inter.data(), inter.data() + 1, n, 2);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(inter[2 * i], l[i]);
        ASSERT_EQ(inter[2 * i + 1], r[i]);
    }
}

TEST(Reverb, DenormalInputIsFlushed) {
    auto rev = std::make_unique<revmodel1>();
    const int n = 4000;
    // 1e-39 lies below the smallest normal float, about 1.18e-38, yet is not zero. Times 0.015 it
    // would still be representable, so exact zeros mean it was flushed.
    std::vector<float> tiny(n, 1e-39f), oL(n, 0.0f), oR(n, 0.0f);
    rev->processmix(tiny.data(), tiny.data(), oL.data(), oR.data(), n, 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(oL[i], 0.0f);
}

TEST(Reverb, HighPassSetFilterZeroClampsToEightyHertz) {
    auto rev = std::make_unique<revmodelC>();
    rev->setSamplerate(48000.0f);
    rev->setfilter(0.0f);
    EXPECT_FLOAT_EQ(rev->getfilter(), 80.0f / 48000.0f);
    EXPECT_GT(rev->hpf[0].ampscaler, 1.0f);
    EXPECT_LT(rev->hpf[0].ampscaler, 1.02f);
    EXPECT_FLOAT_EQ(rev->hpf[0].kfc, 32.0f);
    // The high-passed wet signal of a constant input decays towards zero.
    const int n = 48000;
    std::vector<float> dc(n, 0.2f), oL(n, 0.0f), oR(n, 0.0f);
    rev->setfilter(0.1f);
    rev->processreplaceHP(dc.data(), dc.data(), oL.data(), oR.data(), n, 1);
    std::vector<float> plain(n, 0.0f), pR(n, 0.0f);
    auto ref = std::make_unique<revmodelC>();
    ref->processreplace(dc.data(), dc.data(), plain.data(), pR.data(), n, 1);
    // The comparison is relative because the combs' feedback sets the plain level. Being strict,
    // it also fails if the reference is silent.
    EXPECT_LT(std::fabs(oL[n - 1]), 0.2f * std::fabs(plain[n - 1]));
}

}  // namespace
}  // namespace zq
