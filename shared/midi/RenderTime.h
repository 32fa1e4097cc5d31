#pragma once
// Sample times of render-time event lists.

#include <cmath>
#include <cstdint>
#include <limits>

namespace zq {

// A sample position truncated toward zero; positions beyond the 64-bit range saturate to its
// ends, and NaN gives 0, so no input makes the conversion undefined.
inline std::int64_t renderSampleTime(double samples) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isnan(samples)) return 0;
    if (samples >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (samples < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(samples);
}

// a + b for b >= 0, saturating at the top of the range.
inline std::int64_t addSamples(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace zq
