#pragma once
// One played note on the note overlay: an animator that also carries the note it shows.

#include <cstdint>

#include "shared/ui/Animator.h"

namespace zq {

class AnimatedNote : public Animator {
public:
    // MIDI channel 0-15 of the note-on.
    std::int64_t channel = 0;
    // Note number 0-127.
    double noteNumber = 60;
    // Note-on velocity divided by 127.
    double velocity = 0;
    // The animator's value at the last drawing pass.
    double easing = 0;

    // The `velocity` of a note-on's velocity byte. Bytes above 127 come only from malformed input;
    // they would place the square above the view and grow it beyond any size a real note reaches,
    // so they count as 127.
    static double velocityOf(std::uint8_t byte) { return static_cast<double>(byte > 127 ? 127 : byte) / 127.0; }
};

}  // namespace zq
