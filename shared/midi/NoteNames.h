#pragma once
// Note names "C-2" to "G8" (sharps only) and the lookups on them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

class NoteNames {
public:
    NoteNames();

    // Index of the first name equal to `key`, or -1.
    int getKeyNumber(std::string_view key) const;
    // Whether the key (0-127) names a sharp; false outside 0-127.
    bool isBlackKey(int key) const;

    std::vector<std::string> values;
};

// The shared instance, created on first use.
const std::shared_ptr<NoteNames>& noteNames();

}  // namespace zq
