#pragma once
// What a hosted-unit wrapper reports to its owner.

#include <cstdint>

namespace zq {

class AudioUnitBase;

// The unit pointer is valid during the call only.
class AudioUnitBaseDelegate {
public:
    virtual ~AudioUnitBaseDelegate() = default;
    // Once per creation of a node, after it is attached, on the creating thread.
    virtual void onFoundComponent(AudioUnitBase* unit) = 0;
    // On the thread on which the hosted unit emits MIDI (its render thread), for messages that start
    // with a status byte. The bytes belong to the hosted unit: copy them to keep them.
    virtual void onMIDI(AudioUnitBase* unit, std::int64_t time, std::uint8_t cable, std::int64_t length,
                        const std::uint8_t* data) = 0;
    // On the main queue, after a parameter changed.
    virtual void onParameter(AudioUnitBase* unit, std::uint64_t address, float value) = 0;
};

}  // namespace zq
