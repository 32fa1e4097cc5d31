#pragma once
// The engine's reverb node: hosts the built-in reverb unit (ReverbUnit.h).

#include <cstdint>

#include "platform/avfoundation/AVAudioUnit.h"

namespace av {

enum class AVAudioUnitReverbPreset : std::int64_t {
    SmallRoom = 0,
    MediumRoom = 1,
    LargeRoom = 2,
    MediumHall = 3,
    LargeHall = 4,
    Plate = 5,
    MediumChamber = 6,
    LargeChamber = 7,
    Cathedral = 8,
    LargeRoom2 = 9,
    MediumHall2 = 10,
    MediumHall3 = 11,
    LargeHall2 = 12,
};

class AVAudioUnitReverb : public AVAudioUnitEffect {
public:
    static std::shared_ptr<AVAudioUnitReverb> create();

    // Loads the preset's decay time, size, pre-delay and damping; the mix is left as it is.
    void loadFactoryPreset(AVAudioUnitReverbPreset preset);
    // Percent, 0 (dry only) to 100 (wet only).
    float wetDryMix() const;
    void setWetDryMix(float percent);

    using AVAudioUnitEffect::AVAudioUnitEffect;
};

}  // namespace av
