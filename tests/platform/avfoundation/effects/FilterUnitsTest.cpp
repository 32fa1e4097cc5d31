// The filter units: the gain a steady sine gets, against the filter's formula, and the points the
// formulas promise (gain at the cut-off, half the shelf, the full peak).

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/FilterUnits.h"

namespace av {
namespace {

using test::EffectHarness;

struct Case {
    const char* name;
    au::AudioComponentDescription description;
    FilterKind kind;
    float p0, p1, p2;       // the unit's parameters 0, 1 (and 2)
    double anchorHz, anchorDB;  // a point the formula fixes
};

double measuredDB(au::AUAudioUnit& unit, double hz) {
    EffectHarness host(std::shared_ptr<au::AUAudioUnit>(&unit, [](au::AUAudioUnit*) {}));
    const auto out = host.runMono(test::sine(hz, 0.25, 36000));
    return test::dB(test::amplitudeAt(out, hz, 12000, 36000) / 0.25);
}

TEST(FilterUnits, ResponseFollowsTheFormulaWithinHalfADecibel) {
    const Case cases[] = {
        {"band pass", kBandPassDescription, FilterKind::bandPass, 2000, 1200, 0, 2000, 0},
        {"low pass", kLowPassDescription, FilterKind::lowPass, 1000, 0, 0, 1000, 0},
        {"resonant low pass", kLowPassDescription, FilterKind::lowPass, 3000, 12, 0, 3000, 12},
        {"high pass", kHighPassDescription, FilterKind::highPass, 500, -3, 0, 500, -3},
        {"low shelf", kLowShelfDescription, FilterKind::lowShelf, 150, 12, 0, 150, 6},
        {"high shelf", kHighShelfDescription, FilterKind::highShelf, 12000, -10, 0, 12000, -5},
        {"parametric", kParametricEQDescription, FilterKind::parametric, 800, 2, 9, 800, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = test::makeUnit(c.description);
        test::setParameter(*unit, 0, c.p0);
        test::setParameter(*unit, 1, c.p1);
        if (c.kind == FilterKind::parametric) test::setParameter(*unit, 2, c.p2);
        const auto k = designFilter(c.kind, c.p0, c.p1, c.p2, 48000);
        EXPECT_NEAR(test::dB(k.magnitude(c.anchorHz, 48000)), c.anchorDB, 0.01);
        for (const double hz : {50.0, 200.0, c.anchorHz, 1500.0, 5000.0, 15000.0}) {
            const double formula = test::dB(k.magnitude(hz, 48000));
            if (formula < -60) continue;  // below what a 0.25 tone shows reliably
            EXPECT_NEAR(measuredDB(*unit, hz), formula, 0.5) << hz << " Hz";
        }
    }
}

TEST(FilterUnits, FarFromTheCornerTheyPassOrStop) {
    // The formulas themselves: pass band at 0 dB, stop band falling 12 dB per octave.
    EXPECT_NEAR(test::dB(designFilter(FilterKind::lowPass, 1000, 0, 0, 48000).magnitude(50, 48000)), 0, 0.05);
    EXPECT_NEAR(test::dB(designFilter(FilterKind::lowPass, 1000, 0, 0, 48000).magnitude(8000, 48000)),
                -12 * 3, 2.5);
    EXPECT_NEAR(test::dB(designFilter(FilterKind::highPass, 1000, 0, 0, 48000).magnitude(15000, 48000)), 0, 0.1);
    EXPECT_NEAR(test::dB(designFilter(FilterKind::lowShelf, 150, 12, 0, 48000).magnitude(10, 48000)), 12, 0.2);
    EXPECT_NEAR(test::dB(designFilter(FilterKind::lowShelf, 150, 12, 0, 48000).magnitude(5000, 48000)), 0, 0.1);
    // Band pass: -3 dB half the bandwidth either side of the centre.
    const auto bp = designFilter(FilterKind::bandPass, 2000, 1200, 0, 48000);
    EXPECT_NEAR(test::dB(bp.magnitude(2000 / std::sqrt(2.0), 48000)), -3.01, 0.2);
    EXPECT_NEAR(test::dB(bp.magnitude(2000 * std::sqrt(2.0), 48000)), -3.01, 0.2);
}

}  // namespace
}  // namespace av
