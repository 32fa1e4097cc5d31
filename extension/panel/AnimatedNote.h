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
};

}  // namespace zq
