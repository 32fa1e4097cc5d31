#pragma once
// What the platform's status codes (the MIDI service's, the sequencer's, the audio files' and units')
// mean, in a few plain English words, for the lines a user reads.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fnd {

// The cause a status code stands for ("no such connection" for -10833), or nothing for a code this
// program does not know. 0 is no error and has no words.
std::optional<std::string_view> statusInWords(std::int64_t status);

}  // namespace fnd
