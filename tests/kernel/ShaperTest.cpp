/*
 * Compares each VCShaper mode under test with a formula written out independently, then checks the
 * buffer forms and the shared lookup tables. Single samples go through setMode, which selects
 * current_func, and processSample, which rewrites its argument using fDrive. processBuffer follows
 * lMode instead and gives some modes another meaning. The tables are static and are filled when a
 * shaper is constructed, so a test must construct one before reading them.
 */
#include "kernel/VCShaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zq {
namespace {

double curve(int power, double v) {  // 1 - r^power at the table index of v
    const int j = std::clamp(int(v * 16383), 0, 16383);
    const double r = (16384.0 - j) / 16384.0;
    return 1.0 - std::pow(r, power);
}
// Zero counts as positive.
double sgn(double x) { return x < 0 ? -1.0 : 1.0; }

// One row of the mode table: a drive d, an input x and the formula for the result. The formula
// works in double, but gets d and x already rounded to float, as the shaper sees them.
struct ShapeCase {
    VCShaper::Mode mode;
    double d, x;
    std::function<double(double d, double x)> expected;
};

// Several modes appear twice to reach both sides of a branch: kCurvePositive shapes positive input
// and passes negative input through, and kSquare passes 0.5 but stops 2.0 at 1. A new branch in a
// mode needs a row of its own here. kNoise is listed with drive 0, where the input must come out
// unchanged.
std::vector<ShapeCase> cases() {
    // Some inputs sit near an edge. kCubicFold at drive 0.5 has a = 20 * 0.125 + 0.0001 = 2.5001,
    // so x = 0.4 gives v = 1.00004, just past 1, and the result is 0. kCubic has a = 3.751: x =
    // 0.2 gives v = 0.75, inside the curve, while 0.4 gives 1.5 and so 0. kClipTop limits 0.9 to
    // 2^-2 = 0.25 and doubles it to 0.5. kCrush gets about 8 steps per unit, so 0.4 becomes 3 /
    // 8.004 = 0.375.
    return {
        {VCShaper::kGain, 0.5, 0.4, [](double d, double x) { return x * (d + 1); }},
        {VCShaper::kLimit, 0.5, 1.7, [](double, double) { return 1.0; }},
        {VCShaper::kCurveSoft, 0.5, -0.4, [](double d, double x) { return d * sgn(x) * curve(2, std::fabs(x)) + (1 - d) * x; }},
        {VCShaper::kCurvePositive, 0.5, 0.4, [](double d, double x) { return d * curve(3, x) + (1 - d) * x; }},
        {VCShaper::kCurvePositive, 0.5, -0.4, [](double, double x) { return x; }},
        {VCShaper::kPolynomial, 0.5, 0.4, [](double d, double x) { double k = 8 * d + 1; return x * (k - (k - 1) * std::fabs(x)) / ((k - 1) / 5 + 1); }},
        {VCShaper::kCurveDriven, 0.5, 0.4, [](double d, double x) { return d * curve(4, std::fabs((d + 1) * x)) + (1 - d) * x; }},
        {VCShaper::kClip, 0.5, 0.4, [](double, double) { return 0.999; }},
        {VCShaper::kSineTable, 0.5, 0.1, [](double d, double x) { int j = int(x * 16383); return d * (std::sin(2 * M_PI * (12288.0 + j) / 16384) + 1) / 2 + (1 - d) * x; }},
        {VCShaper::kRectify, 0.5, -0.4, [](double d, double x) { return d * std::fabs(x) + (1 - d) * x; }},
        {VCShaper::kCrush, 0.5, 0.4, [](double d, double x) { double s = std::max(3.0, 128 * (1 - curve(4, d) + 0)); (void)s; int j = int(16383 * d); double r = (16384.0 - j) / 16384.0; double q = std::max(3.0, 128 * std::pow(r, 4)); return std::trunc(q * x) / q; }},
        {VCShaper::kCurveHard, 0.5, 0.4, [](double d, double x) { int j = int(x * 16383); return d * (16384.0 - j) / 16384.0 + (1 - d) * x; }},
        {VCShaper::kArctan, 0.5, 0.4, [](double d, double x) { double g = std::pow(10, 3 * d * d) - 1 + 0.001; return std::atan(g * x) / std::atan(g); }},
        {VCShaper::kSineBend, 0.5, 0.4, [](double d, double x) { double a = 32 * d * d + 0.0001; double n = a < 1 ? std::sin(a) + 0.1 : 1.1; return std::sin((a + 0.1 - a * x) * x / n); }},
        {VCShaper::kCubicFold, 0.5, 0.4, [](double d, double x) { double a = 20 * d * d * d + 0.0001, v = a * x; double y = 3 * (v - v * v * v); return std::fabs(v) < 1 ? (a < 1 ? y / a : y) : 0.0; }},
        {VCShaper::kSine, 0.3, 0.4, [](double d, double x) { double a = 32 * d * d * d + 0.0001; double n = a < 1.57 ? std::sin(a) : 1; return std::sin(a * x) / n; }},
        {VCShaper::kQuantise, 0.5, 0.4, [](double d, double x) { double q = d * d + 0.000001; return std::floor(x / q + 0.5) * q; }},
        {VCShaper::kTriangleFold, 0.3, 0.4, [](double d, double x) { double a = 32 * d * d * d + 0.0001; double n = a < 1 ? std::sin(a) : 1; return std::asin(std::sin(a * x)) / n; }},
        {VCShaper::kSquare, 0.0, 0.5, [](double, double) { return 0.5; }},
        {VCShaper::kSquare, 0.0, 2.0, [](double, double) { return 1.0; }},
        {VCShaper::kClipTop, 0.5, 0.9, [](double d, double x) { return 2 * std::min(x, std::pow(2, -8 * d * d)); }},
        {VCShaper::kClipBottom, 0.5, -0.9, [](double d, double x) { return 2 * std::max(x, -std::pow(2, -8 * d * d)); }},
        {VCShaper::kDeadZone, 0.5, 0.4, [](double d, double x) { double h = (std::pow(2, 6 * d) - 1) / 64; return x - h; }},
        {VCShaper::kWrap, 0.5, 0.4, [](double d, double x) { double v = (std::pow(5, d * d) - 0.5) * x * 0.9999; return v - std::floor(v + 0.5); }},
        {VCShaper::kCubic, 0.5, 0.2, [](double d, double x) { double a = 30 * d * d * d + 0.001, v = a * x; return v > -2 && v < 1 ? (v + 2) * ((1 - v) * v) / (a < 0.3 ? a : 1) : 0.0; }},
        {VCShaper::kCubic, 0.5, 0.4, [](double, double) { return 0.0; }},
        {VCShaper::kParabolaFold, 0.5, 0.4, [](double d, double x) { double a = 32 * d * d * d + 0.0001, v = a * x; return v > -1 && v < 1.618034 ? (1 - v) * v / (a < 1 ? (a + 1) * a * 0.5 : 1) : (v > 0 ? x - 1 : x - 2); }},
        {VCShaper::kSigmoid, 0.5, 0.4, [](double d, double x) { double a = 80 * std::pow(d, 5) + 0.0001; double n = a > 10 ? 0.5 : 0.5 - 1 / (std::exp(a) + 1); double v = std::clamp(a * x, -10.0, 10.0); return (0.5 - 1 / (std::exp(v) + 1)) / n; }},
        {VCShaper::kNoise, 0.0, 0.4, [](double, double x) { return x; }},
        {VCShaper::kPolynomial2, 0.5, -0.4, [](double d, double x) { double k = 8 * d + 1; return x * (k - (k - 1) * std::fabs(x)) / ((k - 1) / 5 + 1); }},
        {VCShaper::kPower, 0.5, -0.4, [](double d, double x) { return sgn(x) * std::pow(std::fabs(x), 8 * d + 1); }},
        {VCShaper::kTanh, 0.5, 0.2, [](double d, double x) { return std::tanh((8 * d + 1) * x); }},
        {VCShaper::kThrough, 0.9, 0.4, [](double, double x) { return x; }},
    };
}

TEST(Shaper, ModeTable) {
    // One shaper runs through all the rows, so a mode must not depend on what the previous one
    // left behind.
    VCShaper s;
    for (const auto& c : cases()) {
        s.fDrive = static_cast<float>(c.d);
        s.setMode(c.mode);
        float x = static_cast<float>(c.x);
        s.processSample(x);
        // One table step is 1 / 16384, about 6e-5, so the tolerance spans roughly three steps.
        EXPECT_NEAR(x, c.expected(static_cast<float>(c.d), static_cast<float>(c.x)), 2e-4) << "mode " << c.mode;
    }
}

TEST(Shaper, ZeroDriveIdentitiesAndOutOfRangeModes) {
    VCShaper s;
    s.fDrive = 0.0f;
    // These modes blend d * shaped + (1 - d) * x or scale by d + 1, or else pass the input
    // through, so zero drive must give the input back.
    for (VCShaper::Mode m : {VCShaper::kGain, VCShaper::kCurveSoft, VCShaper::kCurvePositive, VCShaper::kCurveDriven,
                             VCShaper::kSineTable, VCShaper::kRectify, VCShaper::kCurveHard, VCShaper::kNoise,
                             VCShaper::kThrough}) {
        s.setMode(m);
        for (float v : {-0.7f, -0.01f, 0.0f, 0.3f, 0.9f}) {
            float x = v;
            s.processSample(x);
            EXPECT_FLOAT_EQ(x, v) << "mode " << m;
        }
    }
    s.setMode(VCShaper::kCubicFold);
    // At zero drive the fold's factor is 0.0001, so 10000 lands on the edge at 1, from where the
    // output is 0.
    float big = 10000.0f;
    s.processSample(big);
    EXPECT_EQ(big, 0.0f);
    // The first value past the end and a negative one must both fall back to processSample0
    // instead of selecting an entry outside the mode table.
    for (int64_t m : {int64_t{VCShaper::kModeCount}, int64_t{-1}}) {
        s.setMode(m);
        EXPECT_TRUE(s.current_func == &VCShaper::processSample0);
    }
}

// The input counts up from 1, so each output value tells which sample was held. Index 0 still
// gives the initial 0. A new value is then taken at indices 1, 33 and 65, every 32 samples at this
// drive: 2, 34, 66.
TEST(Shaper, HoldModePattern) {
    VCShaper s;
    s.init();
    s.fDrive = 0.5f;
    s.setMode(VCShaper::kHold);
    std::vector<float> x(100);
    for (int i = 0; i < 100; ++i) x[i] = float(i + 1);
    s.processBuffer2(x.data(), 100);
    EXPECT_EQ(x[0], 0.0f);
    for (int i = 1; i < 33; ++i) EXPECT_EQ(x[i], 2.0f) << i;
    for (int i = 33; i < 65; ++i) EXPECT_EQ(x[i], 34.0f) << i;
    EXPECT_EQ(x[65], 66.0f);
}

TEST(Shaper, BufferVariants) {
    VCShaper s;
    s.fDrive = 0.5f;
    s.lMode = VCShaper::kLimit;  // the buffer form multiplies in the limit mode
    float a[2] = {0.4f, -2.0f};
    s.processBuffer(a, 2);
    // The factor is 1 + fDrive = 1.5, and -2 becomes -3 without being limited.
    EXPECT_FLOAT_EQ(a[0], 0.6f);
    EXPECT_FLOAT_EQ(a[1], -3.0f);
    s.lMode = VCShaper::kGain;  // and limits outside kLimit..kThrough
    float b[2] = {0.4f, -2.0f};
    s.processBuffer(b, 2);
    EXPECT_FLOAT_EQ(b[0], 0.4f);
    EXPECT_FLOAT_EQ(b[1], -1.0f);
    s.lMode = VCShaper::kCrush;
    float c = 0.123456f;
    s.processBuffer(&c, 1);
    // The step count is 32767 * 0.5 = 16383.5. The input scales to 2022.64, is floored to 2022 and
    // comes back as about 0.123417.
    const float q = 32767.0f * 0.5f;
    EXPECT_FLOAT_EQ(c, std::floor(0.123456f * q) / q);

    // This overload takes a drive for each sample and, unlike the form above, does limit in
    // kLimit. With an unknown mode it multiplies by 1 + drive: 2 * 2 = 4 and 0.5 * 1 = 0.5.
    const float drive[2] = {1.0f, 0.0f};
    s.lMode = VCShaper::kLimit;
    float d[2] = {2.0f, 0.5f};
    s.processBuffer(d, drive, 2);
    EXPECT_EQ(d[0], 1.0f);
    s.lMode = 40;  // no mode
    float e[2] = {2.0f, 0.5f};
    s.processBuffer(e, drive, 2);
    EXPECT_EQ(e[0], 4.0f);
    EXPECT_EQ(e[1], 0.5f);
}

TEST(Shaper, TablesAndBadInput) {
    VCShaper s;
    // Entry 0 breaks the falling line on purpose of silence: without it, zero input would come out
    // near full scale. Entry 1 is already 16383 / 16384.
    EXPECT_EQ(VCShaper::drive_curve[0], 0.0f);
    EXPECT_FLOAT_EQ(VCShaper::drive_curve[1], 16383.0f / 16384.0f);
    EXPECT_TRUE(VCShaper::tables_created.load());
    s.fDrive = 1.0f;
    s.setMode(VCShaper::kCurveHard);
    // 1e-4 * 16383 truncates to index 1, the first entry after the zero.
    float tiny = 1e-4f;
    s.processSample(tiny);
    EXPECT_NEAR(tiny, 16383.0f / 16384.0f, 1e-3);
    // Non-finite input stays a valid table lookup.
    for (VCShaper::Mode m : {VCShaper::kCurveSoft, VCShaper::kCurveDriven, VCShaper::kSineTable, VCShaper::kCrush,
                             VCShaper::kCurveHard}) {
        s.setMode(m);
        // There is no value to compare, so the calls are the check: NaN or infinity turned
        // straight into an index could read outside the table.
        float nan = std::nanf(""), inf = INFINITY;
        s.processSample(nan);
        s.processSample(inf);
    }
}

TEST(Shaper, ConcurrentConstructionBuildsTablesOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { auto s = std::make_unique<VCShaper>(); });
    for (auto& t : threads) t.join();
    // Index 8192 is halfway, so r = 0.5 and the entry is 1 - 0.5^4 = 0.9375. The threads are
    // joined first, so the read cannot race with the filling.
    EXPECT_FLOAT_EQ(VCShaper::drive_curve3[8192], 1.0f - 0.0625f);
}

}  // namespace
}  // namespace zq
