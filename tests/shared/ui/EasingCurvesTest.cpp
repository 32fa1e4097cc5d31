// Every easing kind against a double-precision reference written from the published equations,
// evaluated through the animator itself (the value after frame t of a pass of d frames is the
// curve at t).

#include <cfloat>
#include <cmath>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "shared/ui/Animator.h"

using namespace zq;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The order matters here and in Variant: reference casts numbers taken from the raw value straight
// to these enumerators.
enum Family { Quad, Cubic, Quart, Quint, Sine, Expo, Circ, Elastic, Back, Bounce };
enum Variant { In, Out, InOut, OutIn };

// As in the functions below, t is the frame, b the start value, c the total change and d the
// duration. Four parabolas of the same width factor are joined, each shifted to its own centre. At
// t / d = 0.5 the second applies: 7.5625 * (0.5 - 1.5 / 2.75)^2 + 0.75 = 0.765625.
double bounceOut(double t, double b, double c, double d) {
    t /= d;
    if (t < 1 / 2.75) return c * (7.5625 * t * t) + b;
    if (t < 2 / 2.75) {
        t -= 1.5 / 2.75;
        return c * (7.5625 * t * t + .75) + b;
    }
    if (t < 2.5 / 2.75) {
        t -= 2.25 / 2.75;
        return c * (7.5625 * t * t + .9375) + b;
    }
    t -= 2.625 / 2.75;
    return c * (7.5625 * t * t + .984375) + b;
}

double easeIn(Family f, double t, double b, double c, double d) {
    switch (f) {
    case Quad: t /= d; return c * t * t + b;
    case Cubic: t /= d; return c * t * t * t + b;
    case Quart: t /= d; return c * t * t * t * t + b;
    case Quint: t /= d; return c * t * t * t * t * t + b;
    case Sine: return -c * std::cos(t / d * (kPi / 2)) + c + b;
    // The power is 2^-10 at t = 0, not zero, so the start has to be returned separately or the
    // curve would begin c / 1024 off.
    case Expo: return t == 0 ? b : c * std::pow(2, 10 * (t / d - 1)) + b;
    case Circ: t /= d; return -c * (std::sqrt(1 - t * t) - 1) + b;
    case Elastic: {
        if (t == 0) return b;
        // From here on t is a fraction of the pass, which is why the sine below multiplies by d
        // again. The test for 1 returns the end value exactly.
        if ((t /= d) == 1) return b + c;
        // The period p is three tenths of the pass, and s, a quarter of it, shifts the sine so
        // that it meets the end value.
        const double p = d * .3, s = p / 4;
        t -= 1;
        return -(c * std::pow(2, 10 * t) * std::sin((t * d - s) * (2 * kPi) / p)) + b;
    }
    case Back: {
        const double s = 1.70158;
        t /= d;
        // The bracket is negative while t is below s / (s + 1), about 0.63, so the curve first
        // moves backwards from the start before it heads for the end.
        return c * t * t * ((s + 1) * t - s) + b;
    }
    // The Out bounce run backwards in time and subtracted from the full change. It is computed
    // from 0 so that b is added just once.
    case Bounce: return c - bounceOut(d - t, 0, c, d) + b;
    }
    return 0;
}

double easeOut(Family f, double t, double b, double c, double d) {
    switch (f) {
    case Quad: t /= d; return -c * t * (t - 2) + b;
    case Cubic: t = t / d - 1; return c * (t * t * t + 1) + b;
    case Quart: t = t / d - 1; return -c * (t * t * t * t - 1) + b;
    case Quint: t = t / d - 1; return c * (t * t * t * t * t + 1) + b;
    case Sine: return c * std::sin(t / d * (kPi / 2)) + b;
    // Mirrors the In case: the power is still 2^-10 at t = d, so without the test the curve would
    // stop c / 1024 short of its end.
    case Expo: return t == d ? b + c : c * (-std::pow(2, -10 * t / d) + 1) + b;
    case Circ: t = t / d - 1; return c * std::sqrt(1 - t * t) + b;
    case Elastic: {
        if (t == 0) return b;
        if ((t /= d) == 1) return b + c;
        const double p = d * .3, s = p / 4;
        // The amplitude halves with every tenth of the pass, so the swing around the end value b +
        // c dies away.
        return c * std::pow(2, -10 * t) * std::sin((t * d - s) * (2 * kPi) / p) + c + b;
    }
    case Back: {
        const double s = 1.70158;
        t = t / d - 1;
        // With t running from -1 to 0, the bracket turns positive in the later part and carries
        // the curve beyond b + c before it settles there.
        return c * (t * t * ((s + 1) * t + s) + 1) + b;
    }
    case Bounce: return bounceOut(t, b, c, d);
    }
    return 0;
}

double easeInOut(Family f, double t, double b, double c, double d) {
    switch (f) {
    case Sine: return -c / 2 * (std::cos(kPi * t / d) - 1) + b;
    case Expo:
        if (t == 0) return b;
        if (t == d) return b + c;
        // Both ends are tested on the frame number before this scaling; from here t runs from 0 to
        // 2 with the middle at 1. For c = 8, d = 10 and frame 4, t is 0.8 and the value 4 * 2^-2 =
        // 1.
        t /= d / 2;
        if (t < 1) return c / 2 * std::pow(2, 10 * (t - 1)) + b;
        return c / 2 * (-std::pow(2, -10 * (t - 1)) + 2) + b;
    case Elastic: {
        if (t == 0) return b;
        if ((t /= d / 2) == 2) return b + c;
        // The period is one and a half times that of the one-way elastic curves, 0.45 of the pass.
        const double p = d * (.3 * 1.5), s = p / 4;
        t -= 1;
        if (t < 0) return -.5 * (c * std::pow(2, 10 * t) * std::sin((t * d - s) * (2 * kPi) / p)) + b;
        return c * std::pow(2, -10 * t) * std::sin((t * d - s) * (2 * kPi) / p) * .5 + c + b;
    }
    case Back: {
        // The overshoot constant is enlarged by 1.525 for the two-sided curve, so it cannot be
        // built from the halves of easeIn and easeOut as the default case does.
        const double s = 1.70158 * 1.525;
        t /= d / 2;
        if (t < 1) return c / 2 * (t * t * ((s + 1) * t - s)) + b;
        t -= 2;
        return c / 2 * (t * t * ((s + 1) * t + s) + 2) + b;
    }
    case Bounce:
        // Each half plays a whole bounce at double speed and half height, computed from 0 with b
        // added at the end.
        if (t < d / 2) return easeIn(Bounce, t * 2, 0, c, d) * .5 + b;
        return easeOut(Bounce, t * 2 - d, 0, c, d) * .5 + c * .5 + b;
    default:
        // The polynomial and circular families: the In curve compressed into the first half, the Out
        // curve into the second.
        if (t < d / 2) return easeIn(f, 2 * t, b, c / 2, d);
        return easeOut(f, 2 * t - d, b + c / 2, c / 2, d);
    }
}

// The Out curve covers the first half of the change and the In curve the second. With quadratic
// easing from 0 to 1 over 5 frames, frame 2 is still in the first half: 0.5 * 0.8 * (2 - 0.8) =
// 0.48. Frame 3 is in the second: 0.5 + 0.5 * 0.2^2 = 0.52.
double easeOutIn(Family f, double t, double b, double c, double d) {
    if (t < d / 2) return easeOut(f, 2 * t, b, c / 2, d);
    return easeIn(f, 2 * t - d, b + c / 2, c / 2, d);
}

double reference(EnumEasing kind, double t, double b, double c, double d) {
    const auto raw = rawValue(kind);
    // The first and the last raw value both stand for a straight line and lie outside the blocks
    // of four.
    if (raw == 0 || raw == 41) return c * t / d + b;
    // Raw value 10, for example, gives 9 / 4 = 2 for Quart and 9 % 4 = 1 for Out.
    const auto f = static_cast<Family>((raw - 1) / 4);
    switch (static_cast<Variant>((raw - 1) % 4)) {
    case In: return easeIn(f, t, b, c, d);
    case Out: return easeOut(f, t, b, c, d);
    case InOut: return easeInOut(f, t, b, c, d);
    case OutIn: return easeOutIn(f, t, b, c, d);
    }
    return 0;
}

// Values after frames 1..d of one pass.
std::vector<float> pass(EnumEasing kind, float from, float to, std::int64_t d) {
    // Needs different ends and at least one frame to trace a curve, since a pass with equal ends
    // finishes at its first call. The call that would report the end is not made, so the last
    // value is the curve's own at t = d.
    Animator a;
    a.setup(from, to, d, 0.005f, kind);
    std::vector<float> out;
    for (std::int64_t t = 1; t <= d; ++t) {
        a.animate();
        out.push_back(a.getValue());
    }
    return out;
}

TEST(EasingCurves, EveryKindFollowsTheDoublePrecisionReference) {
    struct Ends {
        float from, to;
    };
    // A unit rise, a falling pass and one that starts below zero, so errors in the sign or in
    // adding the start value show up.
    const Ends ends[] = {{0, 1}, {10, 6}, {-2.5f, 300}};
    // A duration of 1 makes the first frame the last as well. With 5 the middle of the pass lies
    // between two frames, with the even durations it falls on one.
    const std::int64_t durations[] = {1, 2, 4, 5, 10, 30, 320};
    for (std::int64_t raw = 0; raw <= 41; ++raw) {
        const EnumEasing kind = *makeEnumEasing(raw);
        for (const Ends& e : ends) {
            const double c = double(e.to) - double(e.from);
            // A few units of single precision at the scale of the values (the elastic curves take
            // the sine of arguments up to about 21 radians, with pi rounded to single precision).
            const double tolerance = 16 * FLT_EPSILON * (std::fabs(e.from) + std::fabs(c));
            for (std::int64_t d : durations) {
                const auto got = pass(kind, e.from, e.to, d);
                for (std::int64_t t = 1; t <= d; ++t) {
                    const double want = reference(kind, double(t), e.from, c, double(d));
                    ASSERT_NEAR(got[std::size_t(t - 1)], want, tolerance)
                        << "kind " << raw << " t " << t << " d " << d << " from " << e.from << " to " << e.to;
                }
            }
        }
    }
}

// Values the curves are known to take, exactly or to a few units in the last place.
TEST(EasingCurves, PublishedValues) {
    using E = EnumEasing;
    struct Row {
        E kind;
        float from, to;
        std::int64_t d, t;
        float want;
    };
    // In the first row the shifted time is 1/4 - 1 = -0.75, and 1 - 0.75^4 = 0.68359375. The
    // second row has the same curve scaled by 4 and moved by 2. Rows in which t equals d check
    // that the end is met, including for the exponential and elastic curves.
    const Row rows[] = {
        {E::EASING_easeOutQuart, 0, 1, 4, 1, 0.68359375f},
        {E::EASING_easeOutQuart, 2, 6, 4, 1, 2 + 4 * 0.68359375f},
        {E::EASING_easeOutQuart, 2, 6, 4, 4, 6},
        {E::EASING_easeInOutExpo, 0, 8, 10, 4, 1},  // c / 8
        {E::EASING_easeInOutExpo, 0, 8, 10, 5, 4},  // c / 2
        {E::EASING_easeInOutExpo, 3, 11, 10, 10, 11},
        {E::EASING_easeOutBounce, 0, 1, 2, 1, 0.765625f},  // the bounce shape at x = 0.5
        {E::EASING_easeOutInQuad, 0, 1, 5, 1, 0.32f},
        {E::EASING_easeOutInQuad, 0, 1, 5, 2, 0.48f},  // first half still: the split is at 2.5
        {E::EASING_easeOutInQuad, 0, 1, 5, 3, 0.52f},
        {E::EASING_easeOutInQuad, 0, 1, 5, 4, 0.68f},
        {E::EASING_easeOutQuad, 0, 1, 30, 1, 0.06555556f},
        {E::EASING_easeOutQuad, 0, 1, 30, 15, 0.75f},
        {E::EASING_easeInExpo, 1, 0, 120, 120, 0},
        {E::EASING_easeOutExpo, 0, 1, 320, 320, 1},
        {E::EASING_easeOutElastic, 0, 1, 10, 10, 1},
        {E::EASING_easeInElastic, 0, 1, 10, 10, 1},
        {E::EASING_easeInOutElastic, 0, 1, 10, 10, 1},
        {E::EASING_easeLast, 0, 1, 4, 1, 0.25f},
    };
    for (const Row& r : rows) {
        const auto got = pass(r.kind, r.from, r.to, r.d);
        // Index t - 1, because the first stored value belongs to frame 1.
        EXPECT_FLOAT_EQ(got[std::size_t(r.t - 1)], r.want) << "kind " << rawValue(r.kind) << " t " << r.t;
    }
}

// The monotone curves that split the pass in two never step backwards nor stall across the split, for odd
// durations as well as even ones.
TEST(EasingCurves, OutInCurvesAreMonotoneAcrossTheSplit) {
    using E = EnumEasing;
    // Back, Elastic and Bounce are left out because they swing or overshoot and so are not
    // monotone.
    for (E kind : {E::EASING_easeOutInQuad, E::EASING_easeOutInCubic, E::EASING_easeOutInQuart,
                   E::EASING_easeOutInQuint, E::EASING_easeOutInSine, E::EASING_easeOutInExpo,
                   E::EASING_easeOutInCirc}) {
        for (std::int64_t d : {3, 5, 7, 9, 10}) {
            const auto got = pass(kind, 0, 1, d);
            float previous = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // A strict comparison, so two equal neighbours fail as well. Starting from 0 also
                // requires the first frame to move.
                EXPECT_GT(got[i], previous) << "kind " << rawValue(kind) << " d " << d << " frame " << i + 1;
                previous = got[i];
            }
        }
    }
}

TEST(EasingCurves, RawValues) {
    using E = EnumEasing;
    // Family by family, In, Out, InOut, OutIn.
    const E table[10][4] = {
        {E::EASING_easeInQuad, E::EASING_easeOutQuad, E::EASING_easeInOutQuad, E::EASING_easeOutInQuad},
        {E::EASING_easeInCubic, E::EASING_easeOutCubic, E::EASING_easeInOutCubic, E::EASING_easeOutInCubic},
        {E::EASING_easeInQuart, E::EASING_easeOutQuart, E::EASING_easeInOutQuart, E::EASING_easeOutInQuart},
        {E::EASING_easeInQuint, E::EASING_easeOutQuint, E::EASING_easeInOutQuint, E::EASING_easeOutInQuint},
        {E::EASING_easeInSine, E::EASING_easeOutSine, E::EASING_easeInOutSine, E::EASING_easeOutInSine},
        {E::EASING_easeInExpo, E::EASING_easeOutExpo, E::EASING_easeInOutExpo, E::EASING_easeOutInExpo},
        {E::EASING_easeInCirc, E::EASING_easeOutCirc, E::EASING_easeInOutCirc, E::EASING_easeOutInCirc},
        {E::EASING_easeInElastic, E::EASING_easeOutElastic, E::EASING_easeInOutElastic, E::EASING_easeOutInElastic},
        {E::EASING_easeInBack, E::EASING_easeOutBack, E::EASING_easeInOutBack, E::EASING_easeOutInBack},
        {E::EASING_easeInBounce, E::EASING_easeOutBounce, E::EASING_easeInOutBounce, E::EASING_easeOutInBounce},
    };
    for (int f = 0; f < 10; ++f) {
        for (int v = 0; v < 4; ++v) {
            // The numbering that reference undoes. The last entry, family 9 and variant 3, comes
            // to 40, which leaves 41 for easeLast.
            const std::int64_t raw = 1 + 4 * f + v;
            EXPECT_EQ(rawValue(table[f][v]), raw);
            EXPECT_EQ(makeEnumEasing(raw), table[f][v]);
        }
    }
    EXPECT_EQ(rawValue(E::EASING_easeNone), 0);
    EXPECT_EQ(rawValue(E::EASING_easeLast), 41);
    EXPECT_EQ(makeEnumEasing(41), E::EASING_easeLast);
    // Numbers just outside the range give an empty result instead of a kind. That makes it valid
    // for the loops from 0 to 41 to dereference without a check.
    EXPECT_EQ(makeEnumEasing(42), std::nullopt);
    EXPECT_EQ(makeEnumEasing(-1), std::nullopt);
    std::unordered_set<E> kinds;
    for (std::int64_t raw = 0; raw <= 41; ++raw) kinds.insert(*makeEnumEasing(raw));
    // 42 distinct entries mean that no two raw values share a kind, so easeLast stays separate
    // from easeNone although both are linear.
    EXPECT_EQ(kinds.size(), 42u);
}

}  // namespace
