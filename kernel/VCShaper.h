#pragma once
// Single-channel waveshaper with 31 characteristics selected by number and one drive value. The lookup
// tables are shared by every instance and built once, thread-safely, by the first construction.

#include <atomic>
#include <cstdint>

namespace zq {

class VCShaper {
public:
    using SampleFunc = void (VCShaper::*)(float&);

    double TWOPI = 6.283185307179586;
    uint32_t randseed = 22222;
    float fDrive = 0.0f;
    int64_t lMode = 1;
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
    // The value of mode m for sample x and drive d; holdStep is what mode 10 adds to its boundary.
    float shape(int64_t m, float x, float d, double holdStep);
};

}  // namespace zq
