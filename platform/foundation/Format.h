#pragma once
// Number texts the log lines use, and names as they can be shown on a terminal.

#include <cstdint>
#include <string>
#include <string_view>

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

// A file name or any other text from outside (an argument, an environment variable) as it can be shown
// on one line of a terminal, the log or the screen: every byte that is not part of a printable UTF-8
// character is written as \xNN (two lower-case hex digits). That is each control character (C0, DEL, C1:
// a terminal would act on escape sequences, and a line break would split the line), each byte of invalid
// UTF-8, the characters that change how the rest of the line looks (line and paragraph separators,
// bidirectional controls: an override would reverse the words after the name), and the backslash itself,
// so that a name typed as `a\x1b` reads `a\x5cx1b` and never like an escaped byte. Anything else, a
// plain name among it, is left as it is.
std::string printable(std::string_view text);
// The same for a whole line of the log (as it goes to its file and to the terminal), which may hold
// tabs and names already made printable: tabs and backslashes are kept.
std::string printableLine(std::string_view line);

}  // namespace fnd
