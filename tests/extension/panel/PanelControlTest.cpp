// The panel control: what parameter values it shows, the curve it hands out and the handle writes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/extension/panel/PanelFixtures.h"

namespace zq {
namespace {

using B = ZOVQuintaraViewBase;
using test::Panel;

struct RouteCase {
    std::int64_t address;
    CGFloat B::*field;  // null: no knob field changes
};

TEST(PanelControl, SetParameterShowsKnobValuesAndIgnoresOtherAddresses) {
    // Address 1128 is one past the last curve handle, 1127, so it must fall through like the other
    // unknown addresses.
    const RouteCase cases[] = {
        {0, &B::valueVolume},  {2, &B::valuePan},       {3, &B::valueBrillance},      {4, &B::valueTone},
        {5, &B::valueDecay},   {6, &B::valueRelease},   {8, &B::valueStereo},         {9, &B::valueBalance},
        {11, &B::valueBodyResonance}, {13, &B::valueStringResonance},
        {1, nullptr},  {10, nullptr}, {12, nullptr}, {14, nullptr}, {19, nullptr}, {-1, nullptr},
        {20, nullptr}, {999, nullptr}, {1128, nullptr}, {2000, nullptr},
    };
    // valueSpeed and progress belong to no case above; they are listed to prove that none of these
    // addresses reaches them.
    const CGFloat B::*knobs[] = {&B::valueVolume, &B::valuePan, &B::valueBrillance, &B::valueTone, &B::valueDecay,
                                 &B::valueRelease, &B::valueStereo, &B::valueBalance, &B::valueBodyResonance,
                                 &B::valueStringResonance, &B::valueSpeed, &B::progress};
    for (const auto& c : cases) {
        Panel p;
        // A default-constructed model serves as the baseline, which works because a new Panel's
        // knob fields start with the same values.
        const B before;
        const auto redraws = p.redraws();
        p.view->setParameter(c.address, 0.25f);
        // An ignored address still requests one redraw, just as a routed one does.
        EXPECT_EQ(p.redraws(), redraws + 1) << c.address;
        for (auto f : knobs) {
            // 0.25 is exact in binary, so the float survives widening to CGFloat and can be
            // compared for equality.
            const CGFloat expected = f == c.field ? 0.25 : before.*f;
            EXPECT_EQ(p.model().*f, expected) << "address " << c.address;
        }
        EXPECT_EQ(p.model().selectedModel, 1) << c.address;
        // Values coming in through setParameter are shown but not reported back to the delegate.
        EXPECT_TRUE(p.delegate.calls.empty()) << c.address;
    }
}

TEST(PanelControl, SetParameterModelAndCurve) {
    Panel p;
    // The code is cut toward zero, not rounded or floored: 23.9 gives 23 and -3.7 gives -3.
    p.view->setParameter(7, 23.9f);
    EXPECT_EQ(p.model().selectedModel, 23);
    p.view->setParameter(7, -3.7f);
    EXPECT_EQ(p.model().selectedModel, -3);

    // Values a host may send that are no number, or too large for a model code, leave the model.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity(), 1e30f}) {
        // Sets a known model before each bad value, so that a leftover from the previous round
        // cannot hide a change.
        p.view->setParameter(7, 30.0f);
        p.view->setParameter(7, bad);
        EXPECT_EQ(p.model().selectedModel, 30) << bad;
        p.view->setParameter(0, 0.4f);
        p.view->setParameter(0, bad);
        // Only 1e30f takes this branch: it is too large for a model code but still a finite number
        // for the volume. NaN and the infinities leave the volume at 0.4.
        if (std::isfinite(bad)) {
            EXPECT_EQ(p.model().valueVolume, double(bad)) << "finite values are shown unclamped";
        } else {
            EXPECT_FLOAT_EQ(float(p.model().valueVolume), 0.4f) << bad;
        }
    }

    // Curve handle i has address 1000 + i and arrives on the 0 to 127 scale, stored divided by
    // 127: 63.5 becomes 0.5.
    p.view->setParameter(1064, 127.0f);
    EXPECT_EQ(p.model().valueHandle[64], 1.0);
    p.view->setParameter(1000, 63.5f);
    EXPECT_EQ(p.model().valueHandle[0], 0.5);
    // Handle 127 starts at sqrt(127 / 127) = 1.0, so NaN leaving it alone reads as 1.0.
    p.view->setParameter(1127, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(p.model().valueHandle[127], 1.0);
    EXPECT_TRUE(p.delegate.calls.empty());
}

TEST(PanelControl, ProgressAndPlaying) {
    Panel p;
    auto r = p.redraws();
    p.view->setProgress(0.25f);
    EXPECT_EQ(p.model().progress, 0.25);
    p.view->setPlaying(true);
    EXPECT_TRUE(p.model().isPlaying);
    p.view->setFocus(false);
    // One redraw for each of the three calls, setFocus included.
    EXPECT_EQ(p.redraws(), r + 3);
    p.view->setProgress(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(p.model().progress, 0.25);
}

TEST(PanelControl, GetVelocitiesTruncatesAndStaysInTheVelocityRange) {
    Panel p;
    auto v = p.view->getVelocities();
    // Worked for i = 64: sqrt(64 / 127) * 127 is about 90.15, which the cast cuts to 90.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(v[i], std::uint8_t(std::sqrt(i / 127.0) * 127)) << i;  // the "squar" curve
    EXPECT_EQ(v[64], 90);

    p.model().valueHandle[3] = 0.5;
    // A host may push curve values beyond 0...127; the bytes stay valid velocities.
    p.view->setParameter(1010, 300.0f);
    p.view->setParameter(1011, -40.0f);
    // Converting a float this large straight to a byte is undefined in C++, so the value has to be
    // bounded before the cast.
    p.view->setParameter(1012, 1e30f);
    v = p.view->getVelocities();
    EXPECT_EQ(v[3], 63);
    EXPECT_EQ(v[10], 127);
    EXPECT_EQ(v[11], 0);
    EXPECT_EQ(v[12], 127);
}

// Both ends are exclusive, and the delegate hears of the handles in walking order from the first
// end to the second: 10 to 6 reports 1009, 1008, 1007.
TEST(PanelControl, SetHandlesFillsTheGapFlat) {
    struct Case {
        std::int64_t from, to;
        std::vector<int> addresses;
    };
    // Ends beyond the curve are clipped to handles 0 to 127, so -3 to 2 writes 0 and 1. The 64-bit
    // extremes need that clipping before any stepping or subtraction: the walk would practically
    // never finish, and the difference of the ends could overflow.
    const Case cases[] = {
        {10, 6, {1009, 1008, 1007}},
        {6, 10, {1007, 1008, 1009}},
        {5, 6, {}},
        {5, 5, {}},
        {-3, 2, {1000, 1001}},
        {126, 131, {1127}},
        {130, 125, {1127, 1126}},
        {std::numeric_limits<std::int64_t>::min(), 2, {1000, 1001}},
        {124, std::numeric_limits<std::int64_t>::max(), {1125, 1126, 1127}},
        {200, 300, {}},
    };
    for (const auto& c : cases) {
        Panel p;
        const auto before = p.model().valueHandle;
        p.view->setHandles(c.from, c.to, 0.5);
        std::vector<test::DelegateCall> expected;
        for (int a : c.addresses) expected.push_back(test::param(a, 63.5f));
        EXPECT_EQ(p.delegate.calls, expected) << c.from << "->" << c.to;
        for (int i = 0; i < 128; ++i) {
            const bool inGap = std::find(c.addresses.begin(), c.addresses.end(), 1000 + i) != c.addresses.end();
            EXPECT_EQ(p.model().valueHandle[i], inGap ? 0.5 : before[i]) << i;
        }
    }
    // The value is rounded to single precision once; stored and reported alike.
    Panel p;
    // 0.1 has no exact binary form, so double(0.1f) differs from 0.1 and the equality below
    // detects a value stored without the rounding.
    p.view->setHandles(0, 2, 0.1);
    EXPECT_EQ(p.model().valueHandle[1], double(0.1f));
    EXPECT_EQ(p.delegate.calls.at(0), test::param(1001, 0.1f * 127.0f));
}

TEST(PanelControl, SingleHandleWrites) {
    Panel p;
    // setHandle takes a fraction and reports it times 127, here 31.75 at 1005. updateHandle takes
    // the 0 to 127 scale and reports nothing, so the delegate ends up with a single call.
    p.view->setHandle(5, 0.25f);
    EXPECT_EQ(p.model().valueHandle[5], 0.25);
    p.view->updateHandle(6, 31.75f);
    EXPECT_EQ(p.model().valueHandle[6], 0.25);
    const auto before = p.model().valueHandle;
    const auto r = p.redraws();
    // An index outside 0 to 127 changes nothing and requests no redraw, unlike an unknown address
    // given to setParameter.
    p.view->setHandle(128, 1.0f);
    p.view->setHandle(-1, 1.0f);
    p.view->updateHandle(128, 1.0f);
    EXPECT_EQ(p.model().valueHandle, before);
    EXPECT_EQ(p.redraws(), r);
    EXPECT_EQ(p.delegate.calls, std::vector<test::DelegateCall>{test::param(1005, 31.75f)});

    // Without a delegate the handle is still written, and nothing is reported.
    p.view->delegate = nullptr;
    p.view->setHandle(7, 1.0f);
    // Writes only handle 8, the one strictly between the ends; handle 7 keeps the 1.0 from the
    // line before.
    p.view->setHandles(9, 7, 1.0);
    EXPECT_EQ(p.model().valueHandle[7], 1.0);
    EXPECT_EQ(p.model().valueHandle[8], 1.0);
}

}  // namespace
}  // namespace zq
