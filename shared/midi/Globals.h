#pragma once
// Log-line and folder helpers every subsystem calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"

namespace zq {

// Post one log line to the main queue and return at once; the main queue prints it followed by a
// line feed. The two differ only in name.
void safeprint(std::string text);
void debugprint(std::string text);

// Four-character code of a 32-bit value, most significant byte first, decoded as Mac OS Roman
// (UTF-8 result). Every byte decodes, control characters and NUL included.
std::string stringValue(std::uint32_t value);

// Creates the folder at `url` with its missing parents. True when a folder is there afterwards;
// false (with a log line) when it could not be created, also when a file is in the way.
bool ensureDirectoryExists(const fnd::URL& url);

// Folder locations, without value until `getPaths()` sets the first two. Created on first use.
std::optional<fnd::URL>& documentsURL();
std::optional<fnd::URL>& resourcesURL();
std::optional<fnd::URL>& sharedURLAudio();
std::optional<fnd::URL>& sharedURLMIDI();

// Sets `documentsURL` to the documents folder and `resourcesURL` to the main bundle's resource
// folder, and logs both.
void getPaths();

// The capital cities of the world's 197 countries, in the alphabetical order of the countries.
const std::vector<std::string>& capitals();

struct CountryCapital {
    const char* country;
    const char* capital;
};
// The table behind `capitals()`.
const std::vector<CountryCapital>& countryCapitals();

}  // namespace zq
