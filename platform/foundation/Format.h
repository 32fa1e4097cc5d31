#pragma once
// Number texts the log lines use.

#include <cstdint>
#include <string>

namespace fnd {

// Shortest text that reads back as the same value, with at least one digit after the point:
// "1.0", "0.1", "120.0", "100000.0". Very small or very large magnitudes use exponent form:
// "1e-05", "1e+16" (doubles above 2^54, floats above 2^25). Infinity and NaN read "inf", "-inf", "nan".
std::string shortest(double value);
std::string shortest(float value);

// printf-style text ("%2X", "0x%2X", "%c", "%.2f", "%#010x", "%llu" and the like).
std::string cformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Upper-case hexadecimal of a byte padded with a blank to two places ("%2X": " F", "7F").
std::string hex2(std::uint8_t value);

}  // namespace fnd
