#pragma once
// Single-channel waveshaper with 31 characteristics selected by mode and one drive value. The lookup
// tables are shared by every instance and built once, thread-safely, by the first construction.

#include <atomic>
#include <cstdint>

namespace zq {

class VCShaper {
public:
    using SampleFunc = void (VCShaper::*)(float&);

    // Shaping characteristics of `lMode` (d is the drive). setMode takes any other value as kGain.
    enum Mode : int64_t {
        kGain = 0,  // x (d + 1)
        kLimit = 1,  // x limited to [-1, 1]
        kCurveSoft = 2,  // drive_curve1, symmetric
        kCurvePositive = 3,  // drive_curve2, positive half only
        kPolynomial = 4,  // soft polynomial
        kCurveDriven = 5,  // drive_curve3 of (d + 1) x
        kClip = 6,  // gain 12d + 1, limited to +-0.999
        kSineTable = 7,  // sine_shape of |x|
        kRectify = 8,  // towards |x|
        kCrush = 9,  // fewer levels
        kHold = 10,  // sample and hold
        kCurveHard = 11,  // drive_curve, symmetric
        kArctan = 12,  // atan
        kSineBend = 13,  // sine bend
        kCubicFold = 14,  // cubic fold, 0 beyond
        kSine = 15,  // sine
        kQuantise = 16,  // rounded to steps of d^2
        kTriangleFold = 17,  // triangle fold
        kSquare = 18,  // limit and gain
        kClipTop = 19,  // top clipped, doubled
        kClipBottom = 20,  // bottom clipped, doubled
        kDeadZone = 21,  // dead zone
        kWrap = 22,  // wrap
        kCubic = 23,  // cubic window
        kParabolaFold = 24,  // parabola fold
        kSigmoid = 25,  // sigmoid
        kNoise = 26,  // noise modulation
        kPolynomial2 = 27,  // as kPolynomial
        kPower = 28,  // power
        kTanh = 29,  // tanh
        kThrough = 30,  // unchanged
    };
    static constexpr int kModeCount = 31;

    double TWOPI = 6.283185307179586;
    uint32_t randseed = 22222;
    float fDrive = 0.0f;
    int64_t lMode = kLimit;
    SampleFunc current_func = &VCShaper::processSample0;
    double index_accum = 0.0;
    float remember = 0.0f;
    int64_t sample_index = 0;

    static constexpr int kCurveLength = 16384;
    static constexpr int kShortLength = 4096;
    static float drive_curve[kCurveLength];
    static float drive_curve1[kCurveLength];
    static float drive_curve2[kCurveLength];
    static float drive_curve3[kCurveLength];
    static float sine_shape[kCurveLength];
    static float sine_exp[kShortLength];
    static float lin_exp[kShortLength];
    static float curve1[kShortLength];
    static float curve2[kShortLength];
    static float curve3[kShortLength];
    static std::atomic<bool> tables_created;

    VCShaper();
    static void createTables();  // builds the tables once per process; later calls do nothing
    void init();
    void setMode(int64_t m);
    void processSample(float& x) { (this->*current_func)(x); }
    void processBuffer2(float* buffer, int64_t n);
    void processBufferSimple(float* buffer, int64_t n);
    void processBuffer(float* buffer, int64_t n);
    void processBuffer(float* buffer, const float* drive, int64_t n);

    void processSample0(float& x);
    void processSample1(float& x);
    void processSample2(float& x);
    void processSample3(float& x);
    void processSample4(float& x);
    void processSample5(float& x);
    void processSample6(float& x);
    void processSample7(float& x);
    void processSample8(float& x);
    void processSample9(float& x);
    void processSample10(float& x);
    void processSample11(float& x);
    void processSample12(float& x);
    void processSample13(float& x);
    void processSample14(float& x);
    void processSample15(float& x);
    void processSample16(float& x);
    void processSample17(float& x);
    void processSample18(float& x);
    void processSample19(float& x);
    void processSample20(float& x);
    void processSample21(float& x);
    void processSample22(float& x);
    void processSample23(float& x);
    void processSample24(float& x);
    void processSample25(float& x);
    void processSample26(float& x);
    void processSample27(float& x);
    void processSample28(float& x);
    void processSample29(float& x);
    void processSample30(float& x);

private:
    // The value of mode m for sample x and drive d; holdStep is what kHold adds to its boundary.
    float shape(int64_t m, float x, float d, double holdStep);
};

}  // namespace zq
