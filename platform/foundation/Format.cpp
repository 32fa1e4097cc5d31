/*
 * Turns numbers and outside text into forms fit for log lines and terminals. The two shortest
 * overloads share one template that picks fixed or scientific notation by magnitude, and the byte
 * escapes and hex2 are built with cformat. printable and printableLine run the same loop: it
 * decodes one UTF-8 character at the front of the text, asks whether that may be shown, and copies
 * it or escapes its bytes.
 */
#include "platform/foundation/Format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace fnd {
namespace {

// fixedLimit itself still reads in plain notation. Both zeros take the plain path, so negative
// zero reads "-0.0".
template <typename T>
std::string shortestText(T value, T fixedLimit) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Plain notation from 0.0001 up to the limit, exponent notation outside.
    const T mag = std::fabs(value);
    const bool plain = mag == 0 || (mag >= T(1e-4) && mag <= fixedLimit);
    // Without a precision argument to_chars writes the fewest digits that read back as the same
    // value of type T, so a float must not be widened to double first.
    auto res = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                     : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    // Fixed notation writes 120 as "120", which becomes "120.0" here; exponent forms such as
    // "1e-05" stay as they are.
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
    // vsnprintf uses up the va_list it is given, so the measuring pass works on a copy and the
    // writing pass on the original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte takes the terminating zero. A format error (negative n) or an empty
        // result skips this and gives an empty string.
        std::vector<char> buf(std::size_t(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), std::size_t(n));
    }
    va_end(args);
    return out;
}

std::string hex2(std::uint8_t value) { return cformat("%2X", unsigned(value)); }

namespace {

// The length of the valid UTF-8 character at the start of `text` (0 when it does not start with one),
// and its code point.
std::size_t utf8Character(std::string_view text, char32_t& code) {
    // The text must not be empty, since the lead byte is read before any size is tested.
    const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past Unicode's last are no characters.
    if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

bool shownAsItIs(char32_t code, bool keepTabs, bool escapeBackslash) {
    // The tab is settled before the control range below, which would otherwise refuse it.
    if (code == '\t') return keepTabs;
    if (code == '\\') return !escapeBackslash;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return false;
    // Line and paragraph separators; the marks, embeddings, overrides and isolates of bidirectional text.
    if (code == 0x2028 || code == 0x2029 || code == 0x061c || code == 0x200e || code == 0x200f) return false;
    if ((code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) return false;
    return true;
}

std::string printableText(std::string_view text, bool keepTabs, bool escapeBackslash) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        std::size_t length = utf8Character(text, code);
        if (length > 0 && shownAsItIs(code, keepTabs, escapeBackslash)) {
            out.append(text.data(), length);
        } else {
            // An invalid start uses up one byte only, so decoding resumes at the very next one:
            // the byte ff followed by "a" gives "\xffa".
            if (length == 0) length = 1;
            for (std::size_t i = 0; i < length; ++i) out += cformat("\\x%02x", unsigned(std::uint8_t(text[i])));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text) { return printableText(text, false, true); }
std::string printableLine(std::string_view line) { return printableText(line, true, false); }

}  // namespace fnd
