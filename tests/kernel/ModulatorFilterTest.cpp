/*
 * Exercises the modulators, envelope, phaser and filters directly, without the adapter, by setting
 * their public fields and rendering into plain vectors. Most expectations are worked out from
 * sample counts at 48000 Hz, such as 480 Hz giving 100 samples per cycle. Objects are built afresh
 * in each test, but the wave tables belong to the classes and outlive them. The check that stored
 * waveforms are still empty therefore depends on nothing in the same process having requested one
 * earlier.
 */
#include "kernel/CPhaser.h"
#include "kernel/Filters.h"
#include "kernel/Modulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zq {
namespace {

// At 48000 Hz the frequency is held between 0 and 47999, one below the sample rate. The shift
// falls as the table grows: 4096 = 2^12 gives 12 and 1024 = 2^10 gives 14, so shift and table bits
// add up to 24.
TEST(Modulator, ClampsAndTables) {
    Modulator m;
    m.setSamplerate(48000.0f);
    m.setFrequency(-5.0f);
    EXPECT_EQ(m.getFrequency(), 0.0f);
    m.setFrequency(48000.0f);
    EXPECT_EQ(m.getFrequency(), 47999.0f);
    m.setGain(2.0f);
    EXPECT_EQ(m.getGain(), 1.0f);
    m.setShape(-1.0f);
    EXPECT_EQ(m.getShape(), 0.0f);
    m.setTables(Modulator::waveSine, Modulator::waveSaw, 4096);
    EXPECT_EQ(m.shift, 12);
    m.setTables(Modulator::waveSine, Modulator::waveSaw, 1024);
    EXPECT_EQ(m.shift, 14);
    EXPECT_NEAR(Modulator::freqTable[69], 440.0f, 1e-3);
    EXPECT_NEAR(Modulator::freqFactors[60], 1.0f, 1e-6);
    EXPECT_EQ(Modulator::maxFrequency, 14080.0f);
    EXPECT_GE(Modulator::count_, 2);  // fmodulator and this one
}

TEST(Modulator, StoredWaveformsAreMadeWhenFirstAskedFor) {
    Modulator m;
    // Reads the class-wide tables, so a setTable call made earlier in the process for a stored
    // waveform would turn this false.
    const auto untouched = [] {
        for (const auto& wave : Modulator::storedWaveforms)
            for (const float v : wave)
                if (v != 0.0f) return false;
        return true;
    };
    EXPECT_TRUE(untouched()) << "made before any modulator asked for them";
    m.setTable(2);
    ASSERT_EQ(m.table2, Modulator::storedWaveforms[2]);
    EXPECT_EQ(m.table1, Modulator::referenceWave);
    // Three harmonics of a sawtooth, at a peak of 1.
    const auto saw = [](int k) {
        double v = 0;
        for (int h = 1; h <= 3; ++h) v += std::sin(2.0 * M_PI * h * k / Modulator::kTableLength) / h;
        return v;
    };
    // The peak is searched over the same table positions the modulator fills, so dividing by it
    // gives the expected normalised values.
    double peak = 0;
    for (int k = 0; k < Modulator::kTableLength; ++k) peak = std::max(peak, std::fabs(saw(k)));
    for (const int k : {0, 100, 700, 2048, 3000})
        EXPECT_NEAR(Modulator::storedWaveforms[2][k], saw(k) / peak, 1e-5) << k;
    // Index 65 selects the plain sine instead of a stored waveform.
    m.setTable(65);
    EXPECT_EQ(m.table2, Modulator::waveSine);
}

TEST(Modulator, OneCycleWithoutCallbackHoldsItsValue) {
    Modulator m;
    m.setMode(Modulator::kLinearRampUp);
    m.setGain(1.0f);
    m.setFrequency(480.0f);  // 100 samples per cycle
    m.setNumCycles(1);
    std::vector<float> out(300, -1.0f);
    m.render(out.data(), nullptr, 300);
    EXPECT_EQ(m.count, 1);
    EXPECT_GT(out[98], out[10]);
    // The hold is checked from sample 101, one past the 100-sample cycle, which leaves room for
    // the sample on which the cycle ends.
    for (int i = 101; i < 300; ++i) ASSERT_EQ(out[i], out[100]) << i;
}

TEST(Modulator, TriggerRestartsAndLeavesThatSampleUntouched) {
    Modulator m;
    m.setMode(Modulator::kLinearRampUp);
    m.setGain(1.0f);
    m.setFrequency(480.0f);
    std::vector<float> trig(200, 0.0f), out(200, -1.0f);
    // A tiny nonzero value is enough to trigger. Sample 50 keeps its -1 marker, and sample 51
    // starts the ramp again at the value of sample 0 rather than continuing from mid-cycle.
    trig[50] = 1e-20f;
    m.render(out.data(), trig.data(), 200);
    EXPECT_EQ(out[50], -1.0f);
    EXPECT_NEAR(out[51], out[0], 1e-6);
}

TEST(Modulator, ConstantAndStoppedRenderers) {
    Modulator m;
    m.setMode(Modulator::kConstant);
    m.setGain(0.75f);
    std::vector<float> out(10, 0.0f);
    m.render(out.data(), nullptr, 10);
    for (float v : out) EXPECT_EQ(v, 0.75f);
    m.setMode(99);  // beyond the last kind: renders nothing
    std::vector<float> untouched(4, 3.0f);
    m.render(untouched.data(), nullptr, 4);
    for (float v : untouched) EXPECT_EQ(v, 3.0f);
}

TEST(Modulator, NoiseIsBoundedAndSteppedNoiseHolds) {
    Modulator m;
    m.setMode(Modulator::kSteppedNoise);
    m.setGain(1.0f);
    m.setFrequency(4800.0f);  // a new value every 10 samples
    std::vector<float> out(100);
    m.render(out.data(), nullptr, 100);
    // Stops at 18 so that a step landing one sample early does not fail the test.
    for (int i = 10; i < 19; ++i) EXPECT_EQ(out[i], out[10]);
    EXPECT_NE(out[20], out[10]);
    for (float v : out) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
}

TEST(Envelope, RisesForTheAttackShareThenFalls) {
    EnvelopeTwo env;
    std::vector<float> buf(1000, -1.0f);
    const long n = 1000;
    env.buffer = buf.data();
    env.position = 0;
    env.length = n;
    // Attack and decay are given as rates: 48000 / 250 = 192 for 250 samples and 48000 / 750 = 64
    // for 750, together filling the 1000-sample buffer.
    env.setAttack(48000.0f / 250.0f);
    env.setDecay(48000.0f / 750.0f);
    env.setAttackSlope(0.5f);
    env.setDecaySlope(0.5f);
    env.attackSegment.restart();
    env.decaySegment.restart();
    // Only the attack segment is rendered by hand, yet the checks below read the fall from the
    // same buffer. buffer, position and length must be set and both segments restarted first.
    env.attackSegment.render(buf.data(), nullptr, n);
    EXPECT_TRUE(env.attackDone);
    EXPECT_EQ(env.state, 1);
    int peak = 0;
    for (int i = 0; i < n; ++i)
        if (buf[i] > buf[peak]) peak = i;
    EXPECT_NEAR(peak, 250, 3);
    EXPECT_GT(buf[peak], 0.9f);
    EXPECT_LT(buf[5], 0.1f);
    EXPECT_LT(buf[990], 0.1f);
    for (int i = peak + 1; i < 990; ++i) ASSERT_LE(buf[i], buf[i - 1] + 1e-6f) << i;
}

// The sweep rate is limited to 0.125 at the bottom and the sample rate at the top. The sine table
// is compared by address, so the phaser must use the shared one, not a copy.
TEST(Phaser, FrequencyClampAndSharedTable) {
    CPhaser p;
    p.setSamplerate(48000.0f);
    p.setFrequency(0.0f);
    EXPECT_EQ(p.lfoFrequency, 0.125f);
    p.setFrequency(1e6f);
    EXPECT_EQ(p.lfoFrequency, 48000.0f);
    EXPECT_NEAR(SineOscillator::wave[2048], 1.0f, 1e-6);
    EXPECT_EQ(p.sineTable, SineOscillator::wave);
    std::vector<float> in(1000, 0.0f), out(1000, 0.0f);
    in[0] = 1.0f;
    p.processBuffer(in.data(), out.data(), 1000);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(Filters, LadderCoefficientsAndModes) {
    SVFilter24 f;
    f.cutoff = 0.0f;
    float x = 0.5f;
    // Processing a sample computes the coefficients; with cutoff 0, cutoffCubed still comes out as
    // 0.0012 rather than 0.
    f.processSampleLP(x);
    EXPECT_FLOAT_EQ(f.cutoffCubed, 0.0012f);
    f.setMode(7);  // not a filter type: low-pass
    EXPECT_TRUE(f.current == &SVFilter24::processSampleLP);
    f.setMode(Filter0::kHighPass);
    EXPECT_TRUE(f.current == &SVFilter24::processSampleHP);

    SVFilter24 lp;
    lp.mode = Filter0::kLowPass;
    // A fully open low-pass must return the block bit for bit, hence the exact comparison.
    lp.cutoff = 1.0f;
    std::vector<float> block{0.1f, -0.2f, 0.3f};
    auto copy = block;
    lp.processBuffer(block.data(), 3);
    EXPECT_EQ(block, copy);
}

TEST(Filters, LadderLowPassAttenuatesHighFrequencies) {
    SVFilter24 lp;
    lp.cutoff = 0.3f;
    std::vector<float> dc(4000, 0.2f), ny(4000);
    // Alternating signs give the highest frequency the sample rate can hold, at the same 0.2 level
    // as the constant signal. Comparing last samples lets the start-up transient die away.
    for (std::size_t i = 0; i < ny.size(); ++i) ny[i] = i % 2 ? -0.2f : 0.2f;
    lp.processBuffer(dc.data(), 4000);
    lp.reset();
    SVFilter24 lp2;
    lp2.cutoff = 0.3f;
    lp2.processBuffer(ny.data(), 4000);
    EXPECT_GT(std::fabs(dc.back()), 10.0f * std::fabs(ny.back()));
}

TEST(Filters, StateVariableGainCompensation) {
    SVFilter6 f;
    f.resonance = 0.0f;
    f.cutoff = 0.2f;
    std::vector<float> dc(6000, 0.2f);
    f.processBuffer(dc.data(), 6000);
    EXPECT_FLOAT_EQ(f.gainComp, 1.45f);
    // The expected level is 5 * 1.45 * 0.2 * 0.125 = 0.18125, slightly below the 0.2 input.
    EXPECT_NEAR(dc.back(), 5.0f * 1.45f * 0.2f * 0.125f, 1e-3);  // low-pass passes DC
    SVFilter6 hp;
    hp.setMode(Filter0::kHighPass);
    hp.cutoff = 0.2f;
    std::vector<float> dc2(6000, 0.2f);
    hp.processBuffer(dc2.data(), 6000);
    EXPECT_NEAR(dc2.back(), 0.0f, 1e-4);
}

}  // namespace
}  // namespace zq
