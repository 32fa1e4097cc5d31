/*
 * Adjusts the difference between two channels in place, one frame at a time and without limiting
 * the result.
 */
#pragma once
// Stereo width: negative fAdjust narrows towards mono, positive widens.

#include <cstdint>

namespace zq {

class StereoProcessor {
public:
    virtual ~StereoProcessor() = default;

    uint64_t lUpdaterate = 16;
    float fAdjust = 0.0f;

    void processBuffer(float* left, float* right, uint64_t frames) {
        const float w = fAdjust;
        if (w == 0.0f) return;
        if (w < 0.0f) {
            for (uint64_t i = 0; i < frames; ++i) {
                // At -1 both channels become their average; m is taken before either is
                // overwritten.
                const float m = (right[i] + left[i]) * 0.5f * (-w);
                left[i] = left[i] * (1.0f + w) + m;
                right[i] = right[i] * (1.0f + w) + m;
            }
        } else {
            for (uint64_t i = 0; i < frames; ++i) {
                // With fAdjust 1, a left of 1 and right of 0 become 1.5 and -0.5, keeping their
                // sum.
                const float s = (left[i] - right[i]) * 0.5f;
                left[i] = w * s + left[i];
                right[i] = right[i] - s * w;
            }
        }
    }
};

}  // namespace zq
