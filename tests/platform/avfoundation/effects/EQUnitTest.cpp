// The equaliser: the identity at 0 dB, the host's three-band set-up, every filter type against its
// formula, band bypass and global gain, measured with sines as a listener hears them.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/AVAudioUnitEQ.h"

namespace av {
namespace {

using dsp::FilterType;
using test::EffectHarness;
using test::Signal;

constexpr double kRate = 48000;

// Level change in dB that the equaliser gives a sine of `hz` (steady state, after one second).
double responseDB(AVAudioUnitEQ& eq, double hz) {
    EffectHarness host(eq.AUAudioUnit(), kRate, 1, 64);
    const Signal in = test::sine(hz, 0.1, std::size_t(kRate * 1.5), kRate);
    const Signal out = host.runMono(in);
    const std::size_t from = std::size_t(kRate), to = in.size();
    return test::dB(test::rms(out, from, to) / test::rms(in, from, to));
}

// The host's equaliser: bands at 40, 440 and 12000 Hz, parametric, 3 octaves, 0 dB.
std::shared_ptr<AVAudioUnitEQ> hostEQ() {
    auto eq = AVAudioUnitEQ::create(3);
    const float frequencies[] = {40, 440, 12000};
    for (std::size_t b = 0; b < 3; ++b) {
        auto& band = eq->bands()[b];
        band.setFilterType(FilterType::parametric);
        band.setFrequency(frequencies[b]);
        band.setBandwidth(3.0f);
        band.setGain(0);
        band.setBypass(false);
    }
    return eq;
}

TEST(EQUnit, AtZeroDecibelsTheOutputIsTheInputBitForBit) {
    auto eq = hostEQ();
    eq->bands()[0].setFilterType(FilterType::lowShelf);  // shelves at 0 dB are flat too
    EffectHarness host(eq->AUAudioUnit());
    std::mt19937 random(3);
    std::uniform_real_distribution<float> d(-1, 1);
    Signal in(9600);
    for (auto& s : in) s = d(random);
    const auto out = host.run({in, in});
    EXPECT_EQ(out[0], in);
    EXPECT_EQ(out[1], in);
}

TEST(EQUnit, SixDecibelsAt440DoublesTheSineAndLeavesTheOuterBandsAlone) {
    auto eq = hostEQ();
    eq->bands()[1].setGain(6.0206f);
    EXPECT_NEAR(responseDB(*eq, 440), 6.0206, 0.1);  // twice the amplitude
    EXPECT_NEAR(responseDB(*eq, 40), 0.0, 0.5);
    EXPECT_NEAR(responseDB(*eq, 12000), 0.0, 0.5);
}

TEST(EQUnit, EachFilterTypeFollowsItsFormula) {
    // One band at 1 kHz, bandwidth 1 octave, gain +9 dB (types without gain ignore it). Expected levels
    // come from each type's definition: half the gain at the frequency for shelves and at the band edges
    // (1 kHz x 2^(+-1/2)) for the parametric band; -3 dB at the corner of the plain passes and at the
    // band edges of band pass and band stop; the resonant passes peak at Q = 1 / (2 sinh(ln 2 / 2 x BW)).
    const double edgeLow = 1000 / std::sqrt(2.0), edgeHigh = 1000 * std::sqrt(2.0);
    const double qDB = test::dB(1.0 / (2.0 * std::sinh(std::log(2.0) / 2.0 * 1.0)));
    struct Case {
        FilterType type;
        double hz;
        double expectedDB;
    };
    const Case cases[] = {
        {FilterType::parametric, 1000, 9},        {FilterType::parametric, edgeLow, 4.5},
        {FilterType::parametric, edgeHigh, 4.5},  {FilterType::parametric, 50, 0},
        {FilterType::lowPass, 1000, -3.01},       {FilterType::lowPass, 100, 0},
        {FilterType::lowPass, 4000, -24.1},       {FilterType::highPass, 1000, -3.01},
        {FilterType::highPass, 10000, 0},         {FilterType::highPass, 250, -24.1},
        {FilterType::resonantLowPass, 1000, qDB}, {FilterType::resonantLowPass, 100, 0},
        {FilterType::resonantHighPass, 1000, qDB}, {FilterType::resonantHighPass, 10000, 0},
        {FilterType::bandPass, 1000, 0},          {FilterType::bandPass, edgeLow, -3.01},
        {FilterType::bandPass, edgeHigh, -3.01},  {FilterType::bandStop, edgeLow, -3.01},
        {FilterType::bandStop, edgeHigh, -3.01},  {FilterType::bandStop, 100, 0},
        {FilterType::lowShelf, 30, 9},            {FilterType::lowShelf, 1000, 4.5},
        {FilterType::lowShelf, 15000, 0},         {FilterType::highShelf, 15000, 9},
        {FilterType::highShelf, 1000, 4.5},       {FilterType::highShelf, 30, 0},
        {FilterType::resonantLowShelf, 30, 9},    {FilterType::resonantLowShelf, 1000, 4.5},
        {FilterType::resonantHighShelf, 15000, 9}, {FilterType::resonantHighShelf, 1000, 4.5},
    };
    for (const auto& c : cases) {
        auto eq = AVAudioUnitEQ::create(1);
        auto& band = eq->bands()[0];
        band.setFilterType(c.type);
        band.setFrequency(1000);
        band.setBandwidth(1.0f);
        band.setGain(9);
        EXPECT_NEAR(responseDB(*eq, c.hz), c.expectedDB, 0.5) << "type " << int(c.type) << " at " << c.hz << " Hz";
    }
    // The notch itself: deep at the frequency.
    auto notch = AVAudioUnitEQ::create(1);
    notch->bands()[0].setFilterType(FilterType::bandStop);
    notch->bands()[0].setFrequency(1000);
    EXPECT_LT(responseDB(*notch, 1000), -40);
}

TEST(EQUnit, BypassedBandsAndGlobalGain) {
    auto eq = hostEQ();
    eq->bands()[1].setGain(12);
    eq->bands()[1].setBypass(true);
    EXPECT_NEAR(responseDB(*eq, 440), 0.0, 0.01);
    eq->setGlobalGain(-6);
    EXPECT_NEAR(responseDB(*eq, 440), -6.0, 0.01);
    eq->bands()[1].setBypass(false);
    EXPECT_NEAR(responseDB(*eq, 440), 6.0, 0.05);
    // The bands are views of the unit's parameters.
    EXPECT_EQ(eq->AUAudioUnit()->parameterTree()->parameterWithAddress(4001)->value(), 12.0f);
    EXPECT_EQ(eq->AUAudioUnit()->parameterTree()->parameterWithAddress(0)->value(), -6.0f);
    EXPECT_EQ(eq->bands().size(), 3u);
}

}  // namespace
}  // namespace av
