#pragma once
// Reads a whole resource from a file or http URL, bounded in size and time (image loaders).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace ui {

struct FetchedResource {
    std::vector<std::uint8_t> bytes;
    int httpStatus = 0;  // 0 for files
};

// True when `text` parses as a URL: not empty, no spaces, quotes or other characters a URL cannot
// hold, and well-formed percent escapes.
bool isValidURLString(const std::string& text);

// "file://..." or "http://host[:port]/path". Other schemes, a missing file, a refused or slow
// connection and a resource over `maxBytes` give an error with a readable description.
fnd::Result<FetchedResource> fetchURL(const std::string& url, double timeoutSeconds, std::size_t maxBytes);

}  // namespace ui
