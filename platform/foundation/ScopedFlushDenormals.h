#pragma once
// Flushes denormal floats to zero (FTZ and DAZ) while it lives and restores the caller's mode after.
// One at the top of every render entry: a decaying filter or reverb tail then never falls into the
// slow denormal range, and the host's thread keeps its own floating-point mode.

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace fnd {

class ScopedFlushDenormals {
public:
#if defined(__SSE__)
    ScopedFlushDenormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~ScopedFlushDenormals() { _mm_setcsr(saved_); }
#else
    ScopedFlushDenormals() noexcept = default;
#endif
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(__SSE__)
    static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

}  // namespace fnd
