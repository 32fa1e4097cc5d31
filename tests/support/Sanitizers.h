#pragma once
// Whether this test program runs under a sanitizer. Tests that judge what a signal sounds like over long
// tables (every key, every velocity, many seconds of sound) walk the whole table in the release build and
// only a few rows of it under the sanitizers: the rows walk the same code, which is what the sanitizers
// check; the release build judges the sound.

#include <cstddef>

namespace zq::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Every row of a table of `rows` in the release build; under the sanitizers the first, the last and about
// `kept` rows evenly between. Use as `for (size_t i = 0; i < rows; i += sampledStep(rows))` or through
// `isSampledRow`.
inline bool isSampledRow(std::size_t index, std::size_t rows, std::size_t kept = 3) {
    if (!kSanitized || rows <= kept) return true;
    if (index == 0 || index + 1 == rows) return true;
    const std::size_t step = (rows + kept - 1) / kept;
    return index % step == 0;
}

}  // namespace zq::test
