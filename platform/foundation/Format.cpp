#include "platform/foundation/Format.h"

#include <charconv>
#include <cmath>

namespace fnd {
namespace {

template <typename T>
std::string shortestText(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Plain notation for ordinary magnitudes, exponent notation for very large or small ones.
    const T mag = std::fabs(value);
    const bool plain = mag == 0 || (mag >= T(1e-4) && mag < T(1e16));
    auto res = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                     : std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    if (plain) {
        // Fixed notation of the shortest round-trip form may still be exact: keep as is, but make
        // sure a whole value shows ".0".
        if (text.find('.') == std::string::npos) text += ".0";
    }
    return text;
}

}  // namespace

std::string shortest(double value) { return shortestText(value); }
std::string shortest(float value) { return shortestText(value); }

}  // namespace fnd
