#pragma once
// Log-line and folder helpers every subsystem calls.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"

namespace zq {

// Post one log line to the main queue and return at once; the main queue prints it followed by a
// line feed. The two differ only in name.
void safeprint(std::string text);
void debugprint(std::string text);

// Four-character code of a 32-bit value, most significant byte first, decoded as Mac OS Roman.
std::string stringValue(std::uint32_t value);

}  // namespace zq
