/*
 * Builds a table of 128 key names in which the index is the key number, and answers lookups from
 * it through one shared instance.
 */
#include "shared/midi/NoteNames.h"

namespace zq {

NoteNames::NoteNames() {
    static const char* const pitchClasses[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    values.reserve(128);
    // Key 60 gives 60 % 12 = 0 and 60 / 12 - 2 = 3, hence "C3".
    for (int n = 0; n < 128; ++n) values.push_back(std::string(pitchClasses[n % 12]) + std::to_string(n / 12 - 2));
}

int NoteNames::getKeyNumber(std::string_view key) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == key) return static_cast<int>(i);
    }
    return -1;
}

bool NoteNames::isBlackKey(int key) const {
    // `values` is public and may have been shortened, hence the size test.
    if (key < 0 || key > 127 || static_cast<std::size_t>(key) >= values.size()) return false;
    return values[static_cast<std::size_t>(key)].find('#') != std::string::npos;
}

const std::shared_ptr<NoteNames>& noteNames() {
    static const std::shared_ptr<NoteNames> instance = std::make_shared<NoteNames>();
    return instance;
}

}  // namespace zq
