#pragma once
// A node hosting a music device: MIDI sent to it reaches the unit through its schedule-MIDI block,
// applied at the start of the next render slice.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioUnit.h"

namespace av {

class AVAudioUnitMIDIInstrument : public AVAudioUnit {
public:
    using AVAudioUnit::AVAudioUnit;
    // Instantiates the first registered component matching the description.
    static fnd::Result<std::shared_ptr<AVAudioUnitMIDIInstrument>> make(const au::AudioComponentDescription& description);

    // Channels are 0-15; data bytes are masked to 7 bits. Messages to a unit without a schedule block
    // are dropped.
    virtual void sendMIDIEvent(std::uint8_t midiStatus, std::uint8_t data1, std::uint8_t data2);
    virtual void sendMIDIEvent(std::uint8_t midiStatus, std::uint8_t data1);
    void sendMIDISysExEvent(const std::vector<std::uint8_t>& data);
    void startNote(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);
    void stopNote(std::uint8_t note, std::uint8_t channel);
    void sendController(std::uint8_t controller, std::uint8_t value, std::uint8_t channel);
    // 14-bit value, 8192 is the centre.
    void sendPitchBend(std::uint16_t pitchbend, std::uint8_t channel);
    void sendPressure(std::uint8_t pressure, std::uint8_t channel);
    void sendPressureForKey(std::uint8_t key, std::uint8_t value, std::uint8_t channel);
    void sendProgramChange(std::uint8_t program, std::uint8_t channel);
    void sendProgramChange(std::uint8_t program, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t channel);

protected:
    void send(const std::uint8_t* bytes, std::size_t length);
};

}  // namespace av
