/*
 * Shapes samples by a formula or lookup table chosen by mode, with a drive value setting the
 * strength. setMode stores the mode and picks a member function; processSample and processBuffer2
 * go through that pointer, while the processBuffer overloads test lMode themselves. These routes
 * meet in shape, but differ in hold length and in a few modes. The hold and noise modes keep state
 * in the instance, so each channel needs its own.
 */
#include "kernel/VCShaper.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zq {

float VCShaper::drive_curve[kCurveLength];
float VCShaper::drive_curve1[kCurveLength];
float VCShaper::drive_curve2[kCurveLength];
float VCShaper::drive_curve3[kCurveLength];
float VCShaper::sine_shape[kCurveLength];
float VCShaper::sine_exp[kShortLength];
float VCShaper::lin_exp[kShortLength];
float VCShaper::curve1[kShortLength];
float VCShaper::curve2[kShortLength];
float VCShaper::curve3[kShortLength];
std::atomic<bool> VCShaper::tables_created{false};

namespace {

// Index into a 16384-entry table: v x 16383, limited to [0, 16383] before converting (NaN gives 0).
inline int tableIndex(float v) {
    const float t = v * 16383.0f;
    if (!(t > 0.0f)) return 0;
    if (t >= 16383.0f) return 16383;
    return static_cast<int>(t);
}

// Zero counts as positive, which matters where a table entry is multiplied by the sign.
inline float signOf(float x) { return x < 0.0f ? -1.0f : 1.0f; }

}  // namespace

VCShaper::VCShaper() { createTables(); }

void VCShaper::createTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        const double twoPi = 6.283185307179586;
        for (int j = 0; j < kCurveLength; ++j) {
            // r falls from 1 at index 0 to 1/16384 at the end, so the three power curves rise from
            // 0 and flatten. At index 8192 r is 0.5 and they hold 0.75, 0.875 and 0.9375.
            const float r = static_cast<float>(kCurveLength - j) / 16384.0f;
            drive_curve[j] = r;
            drive_curve1[j] = 1.0f - r * r;
            drive_curve2[j] = 1.0f - r * r * r;
            drive_curve3[j] = 1.0f - r * r * r * r;
        }
        // The formula gives 1 here. Since signOf(0) is 1, silence in kCurveHard would otherwise
        // come out as a constant d.
        drive_curve[0] = 0.0f;
        for (int k = 0; k < kCurveLength; ++k) {
            double s;
            // The first quarter rises from 0 to 0.5; the rest runs through two and a quarter sine
            // cycles and ends near 1.
            if (k < 4096)
                s = std::sin(twoPi * (12288.0 + k) / 16384.0);
            else
                s = std::sin(twoPi * 3.0 * (k - 4096) / 16384.0);
            sine_shape[k] = static_cast<float>((s + 1.0) / 2.0);
        }
        for (int j = 0; j < kShortLength; ++j) {
            const double s = std::sin(twoPi * (12288.0 + j) / 16384.0);
            // Falls from 1 towards 0 while lin_exp rises from 0 towards 1, so the three blends
            // below trade one slope against the other.
            sine_exp[j] = static_cast<float>(s * s * s * s);
            const float l = static_cast<float>(j) / 4096.0f;
            lin_exp[j] = l * l;
            curve1[j] = 0.96f * sine_exp[j] + 0.04000002f * lin_exp[j];
            curve2[j] = 0.75f * sine_exp[j] + 0.25f * lin_exp[j];
            curve3[j] = 0.5f * sine_exp[j] + 0.5f * lin_exp[j];
        }
        tables_created.store(true, std::memory_order_release);
    });
}

// Clears the hold state and points back to processSample0. lMode, fDrive and randseed keep their
// values, so call setMode afterwards to bring pointer and mode together.
void VCShaper::init() {
    current_func = &VCShaper::processSample0;
    sample_index = 0;
    index_accum = 0.0;
    remember = 0.0f;
}

void VCShaper::setMode(int64_t m) {
    // Indexed by mode, so the order must follow the Mode values.
    static constexpr SampleFunc funcs[kModeCount] = {
        &VCShaper::processSample0,  &VCShaper::processSample1,  &VCShaper::processSample2,
        &VCShaper::processSample3,  &VCShaper::processSample4,  &VCShaper::processSample5,
        &VCShaper::processSample6,  &VCShaper::processSample7,  &VCShaper::processSample8,
        &VCShaper::processSample9,  &VCShaper::processSample10, &VCShaper::processSample11,
        &VCShaper::processSample12, &VCShaper::processSample13, &VCShaper::processSample14,
        &VCShaper::processSample15, &VCShaper::processSample16, &VCShaper::processSample17,
        &VCShaper::processSample18, &VCShaper::processSample19, &VCShaper::processSample20,
        &VCShaper::processSample21, &VCShaper::processSample22, &VCShaper::processSample23,
        &VCShaper::processSample24, &VCShaper::processSample25, &VCShaper::processSample26,
        &VCShaper::processSample27, &VCShaper::processSample28, &VCShaper::processSample29,
        &VCShaper::processSample30};
    // Stored even when out of range; the processBuffer overloads have their own branch for such
    // values.
    lMode = m;
    current_func = (m >= kLimit && m <= kThrough) ? funcs[m] : &VCShaper::processSample0;
}

// Several modes blend d parts of the shaped signal with 1 - d parts of the input, so d 0 returns x
// and d 1 only the shaped value.
float VCShaper::shape(int64_t m, float x, float d, double holdStep) {
    switch (m) {
        case kGain: return x * (d + 1.0f);
        case kLimit: return std::clamp(x, -1.0f, 1.0f);
        case kCurveSoft: return d * signOf(x) * drive_curve1[tableIndex(std::fabs(x))] + (1.0f - d) * x;
        case kCurvePositive: return x > 0.0f ? d * drive_curve2[tableIndex(x)] + (1.0f - d) * x : x;
        case kPolynomial:
        case kPolynomial2: {
            // With d 0.5, k is 5 and the divisor 1.8, so an input of 0.5 gives 0.5 * 3 / 1.8,
            // about 0.83.
            const float k = 8.0f * d + 1.0f;
            return x * (k - (k - 1.0f) * std::fabs(x)) / ((k - 1.0f) / 5.0f + 1.0f);
        }
        case kCurveDriven:
            return d * signOf(x) * drive_curve3[tableIndex(std::fabs((d + 1.0f) * x))] + (1.0f - d) * x;
        case kClip: return std::clamp(x * (12.0f * d + 1.0f), -0.999f, 0.999f);
        case kSineTable: return d * sine_shape[tableIndex(std::fabs(x))] + (1.0f - d) * x;
        case kRectify: return d * std::fabs(x) + (1.0f - d) * x;
        case kCrush: {
            const float scaled = 16383.0f * d;
            // A negative or NaN drive returns the input instead of forming a table index.
            if (!(scaled >= 0.0f)) return x;
            const int idx = scaled >= 16383.0f ? 16383 : static_cast<int>(scaled);
            // Steps per unit fall from 128 at d 0 to about 8 at d 0.5 and never below 3, so s is
            // never zero in the division.
            const float s = std::max(3.0f, 128.0f * (1.0f - drive_curve3[idx]));
            return std::trunc(s * x) / s;
        }
        case kHold: {
            const int64_t c = sample_index;
            sample_index = c + 1;
            // With holdStep 4 after init, calls 1, 5 and 9 take a new sample, counting from 0, and
            // the others repeat it. Call 0 returns the cleared remember.
            if (static_cast<double>(c) > index_accum) {
                index_accum += holdStep;
                remember = x;
                return x;
            }
            return remember;
        }
        case kCurveHard: return d * signOf(x) * drive_curve[tableIndex(std::fabs(x))] + (1.0f - d) * x;
        case kArctan: {
            // The added 0.001 keeps g above zero at d 0, where atan(g) would otherwise divide by
            // zero. Dividing by it maps an input of 1 to 1.
            const float g = static_cast<float>(std::pow(10.0, static_cast<double>(3.0f * d * d)) - 1.0 + 0.001);
            return std::atan(g * x) / std::atan(g);
        }
        case kSineBend: {
            const float a = 32.0f * d * d + 0.0001f;
            const float n = a < 1.0f ? std::sin(a) + 0.1f : 1.1f;
            const double arg = (static_cast<double>(a) + 0.1 - static_cast<double>(a) * x) * x / n;
            return static_cast<float>(std::sin(arg));
        }
        case kCubicFold: {
            const float a = 20.0f * d * d * d + 0.0001f;
            const float v = a * x;
            if (std::fabs(v) < 1.0f) {
                const float y = 3.0f * (v - v * v * v);
                // For small a, dividing by a undoes the input scaling, so low drive does not fade
                // the signal out.
                return a < 1.0f ? y / a : y;
            }
            return 0.0f;
        }
        case kSine: {
            const float a = 32.0f * d * d * d + 0.0001f;
            // Below a quarter period the sine has not reached its peak, so dividing by sin(a)
            // brings an input of 1 back to 1.
            const float n = a < 1.57f ? std::sin(a) : 1.0f;
            return std::sin(a * x) / n;
        }
        case kQuantise: {
            // The small offset avoids division by zero at d 0. With d 0.5 the step is about 0.25
            // and an input of 0.3 becomes 0.25.
            const float q = d * d + 0.000001f;
            return std::floor(x / q + 0.5f) * q;
        }
        case kTriangleFold: {
            const float a = 32.0f * d * d * d + 0.0001f;
            const float n = a < 1.0f ? std::sin(a) : 1.0f;
            return std::asin(std::sin(a * x)) / n;
        }
        case kSquare: {
            // The threshold is 1 at d 0 and 0.25 at d 0.5, where an input of 0.1 gives 0.4 and
            // anything beyond 0.25 gives full scale.
            const float t = std::pow(2.0f, -8.0f * d * d);
            if (std::fabs(x) > t) return x >= 0.0f ? 1.0f : -1.0f;
            return x / t;
        }
        case kClipTop: return 2.0f * std::min(x, std::pow(2.0f, -8.0f * d * d));
        case kClipBottom: return 2.0f * std::max(x, -std::pow(2.0f, -8.0f * d * d));
        case kDeadZone: {
            // The half-width is 0 at d 0, 7/64 at d 0.5 and 63/64 at d 1. Subtracting it outside
            // the zone avoids a jump at the edge.
            const float h = (std::pow(2.0f, 6.0f * d) - 1.0f) / 64.0f;
            if (x > h) return x - h;
            if (x < -h) return x + h;
            return 0.0f;
        }
        case kWrap: {
            // The factor 0.9999 keeps full scale just short of the wrap: at d 0 an input of 1
            // gives 0.49995, where exactly 0.5 would flip to -0.5.
            const float v = (std::pow(5.0f, d * d) - 0.5f) * x * 0.9999f;
            return v - std::floor(v + 0.5f);
        }
        case kCubic: {
            const float a = 30.0f * d * d * d + 0.001f;
            const float v = a * x;
            // The cubic is zero at -2, 0 and 1, so it meets the silent region outside the window
            // without a jump.
            if (v > -2.0f && v < 1.0f) return (v + 2.0f) * ((1.0f - v) * v) / (a < 0.3f ? a : 1.0f);
            return 0.0f;
        }
        case kParabolaFold: {
            const float a = 32.0f * d * d * d + 0.0001f;
            const float v = a * x;
            if (v > -1.0f && v < 1.618034f) return (1.0f - v) * v / (a < 1.0f ? (a + 1.0f) * a * 0.5f : 1.0f);
            return v > 0.0f ? x - 1.0f : x - 2.0f;
        }
        case kSigmoid: {
            const float a = 80.0f * d * d * d * d * d + 0.0001f;
            // n is the curve's value at x 1, so full scale maps to 1; beyond a 10 it is taken as
            // its limit, 0.5.
            const float n = a > 10.0f ? 0.5f : 0.5f - 1.0f / (std::exp(a) + 1.0f);
            const float v = std::clamp(a * x, -10.0f, 10.0f);
            return (0.5f - 1.0f / (std::exp(v) + 1.0f)) / n;
        }
        case kNoise: {
            // Unsigned overflow wraps by definition and keeps the generator running. The result
            // scales x by a factor between 1 - d and 1 + d.
            randseed = randseed * 196314165u + 907633515u;
            const float u = static_cast<float>(randseed) * 2.3283064e-10f;
            return ((2.0f * u - 1.0f) * d) * x + x;
        }
        case kPower: {
            const float k = 8.0f * d + 1.0f;
            // The power is taken of the magnitude because a negative base with a fractional
            // exponent gives NaN. With d 0.25, -0.5 becomes -0.125.
            return signOf(x) * std::pow(std::fabs(x), k);
        }
        case kTanh: return std::tanh((8.0f * d + 1.0f) * x);
        case kThrough: return x;
        default: return x;
    }
}

// The function pointer carries no mode argument, so each mode gets its own member with the number
// built in. The hold step here grows with the square of the drive: 32 samples at 0.5.
#define ZQ_SHAPER_MODE(N) \
    void VCShaper::processSample##N(float& x) { x = shape(N, x, fDrive, 128.0 * fDrive * fDrive); }
ZQ_SHAPER_MODE(0)
ZQ_SHAPER_MODE(1)
ZQ_SHAPER_MODE(2)
ZQ_SHAPER_MODE(3)
ZQ_SHAPER_MODE(4)
ZQ_SHAPER_MODE(5)
ZQ_SHAPER_MODE(6)
ZQ_SHAPER_MODE(7)
ZQ_SHAPER_MODE(8)
ZQ_SHAPER_MODE(9)
ZQ_SHAPER_MODE(10)
ZQ_SHAPER_MODE(11)
ZQ_SHAPER_MODE(12)
ZQ_SHAPER_MODE(13)
ZQ_SHAPER_MODE(14)
ZQ_SHAPER_MODE(15)
ZQ_SHAPER_MODE(16)
ZQ_SHAPER_MODE(17)
ZQ_SHAPER_MODE(18)
ZQ_SHAPER_MODE(19)
ZQ_SHAPER_MODE(20)
ZQ_SHAPER_MODE(21)
ZQ_SHAPER_MODE(22)
ZQ_SHAPER_MODE(23)
ZQ_SHAPER_MODE(24)
ZQ_SHAPER_MODE(25)
ZQ_SHAPER_MODE(26)
ZQ_SHAPER_MODE(27)
ZQ_SHAPER_MODE(28)
ZQ_SHAPER_MODE(29)
ZQ_SHAPER_MODE(30)
#undef ZQ_SHAPER_MODE

void VCShaper::processBuffer2(float* buffer, int64_t n) {
    for (int64_t i = 0; i < n; ++i) (this->*current_func)(buffer[i]);
}

// Ignores the mode and applies a power curve with gain: drive 0 leaves samples as they are, and
// drive 1 turns 0.5 into 2 * 0.25.
void VCShaper::processBufferSimple(float* buffer, int64_t n) {
    const float k = fDrive + 1.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float x = buffer[i];
        buffer[i] = k * signOf(x) * std::pow(std::fabs(x), k);
    }
}

void VCShaper::processBuffer(float* buffer, int64_t n) {
    // Drive and mode are read once, so the whole block uses the same pair.
    const float d = fDrive;
    const int64_t m = lMode;
    for (int64_t i = 0; i < n; ++i) {
        float& x = buffer[i];
        // This form swaps the gain and limit formulas and crushes more finely.
        if (m == kLimit) {
            x = x * (d + 1.0f);
        } else if (m < kLimit || m > kThrough) {
            x = std::clamp(x, -1.0f, 1.0f);
        } else if (m == kCrush) {
            // More drive means more levels here, while in shape it means fewer. The floor of 1
            // prevents division by zero.
            const float q = std::max(1.0f, 32767.0f * d);
            x = std::floor(x * q) / q;
        } else {
            x = shape(m, x, d, 11025.0 * d);
        }
    }
}

// Takes one drive value per sample, so drive needs n entries and fDrive is not read.
void VCShaper::processBuffer(float* buffer, const float* drive, int64_t n) {
    const int64_t m = lMode;
    for (int64_t i = 0; i < n; ++i) {
        float& x = buffer[i];
        const float d = drive[i];
        if (m == kLimit)
            x = std::clamp(x, -1.0f, 1.0f);
        else if (m < kLimit || m > kThrough)
            x = x * (d + 1.0f);
        else
            x = shape(m, x, d, 128.0 * d);
    }
}

}  // namespace zq
