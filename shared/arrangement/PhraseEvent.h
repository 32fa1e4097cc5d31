#pragma once
// One record of a phrase. Records are shared by reference between the phrase lists and the
// arranger's mix.

#include <cstdint>
#include <memory>
#include <vector>

namespace zq {

class PhraseEvent {
public:
    enum Kind : std::int64_t { NoteStart = 1, NoteEnd = 2, Controller = 3, ProgramChange = 4, PitchBend = 5, ChannelPressure = 6 };

    virtual ~PhraseEvent() = default;

    std::int64_t id = -1;      // the start and end record of one note share it
    std::int64_t type = 0;     // Kind
    std::uint8_t channel = 0;
    std::uint8_t number = 0;   // note or controller number
    double position = 0.0;     // beats
    double duration = 0.0;     // beats (notes)
    std::uint8_t value = 100;  // velocity or controller value
    std::uint8_t value2 = 0;   // release velocity
};

using PhraseEventPtr = std::shared_ptr<PhraseEvent>;
using PhraseEventList = std::vector<PhraseEventPtr>;

}  // namespace zq
