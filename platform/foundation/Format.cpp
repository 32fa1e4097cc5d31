#include "platform/foundation/Format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace fnd {
namespace {

template <typename T>
std::string shortestText(T value, T fixedLimit) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Plain notation from 0.0001 up to the limit, exponent notation outside.
    const T mag = std::fabs(value);
    const bool plain = mag == 0 || (mag >= T(1e-4) && mag <= fixedLimit);
    auto res = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                     : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    if (plain && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string shortest(double value) { return shortestText(value, 18014398509481984.0 /* 2^54 */); }
std::string shortest(float value) { return shortestText(value, 33554432.0f /* 2^25 */); }

std::string cformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(std::size_t(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), std::size_t(n));
    }
    va_end(args);
    return out;
}

std::string hex2(std::uint8_t value) { return cformat("%2X", unsigned(value)); }

}  // namespace fnd
