/*
 * Turns musical calls such as notes, controllers and pitch bend into raw MIDI bytes for the hosted
 * unit. Each typed call joins a message kind and a channel into a status byte, then goes through
 * one of the virtual sendMIDIEvent overloads, so a subclass that overrides them sees typed calls
 * too. The overloads end in send, which passes the bytes to the unit's schedule block.
 * System-exclusive data goes to send directly, without the 7-bit masking.
 */
#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"
#include <algorithm>

namespace av {

fnd::Result<std::shared_ptr<AVAudioUnitMIDIInstrument>> AVAudioUnitMIDIInstrument::make(
    const au::AudioComponentDescription& description) {
    auto unit = instantiateUnit(description);
    if (!unit) return unit.error();
    return std::make_shared<AVAudioUnitMIDIInstrument>(unit.value());
}

void AVAudioUnitMIDIInstrument::send(const std::uint8_t* bytes, std::size_t length) {
    const auto& block = AUAudioUnit()->scheduleMIDIEventBlock();
    if (block) block(au::AUEventSampleTimeImmediate, 0, length, bytes);
}

void AVAudioUnitMIDIInstrument::sendMIDIEvent(std::uint8_t midiStatus, std::uint8_t data1, std::uint8_t data2) {
    const std::uint8_t bytes[3] = {midiStatus, std::uint8_t(data1 & 0x7F), std::uint8_t(data2 & 0x7F)};
    send(bytes, 3);
}

void AVAudioUnitMIDIInstrument::sendMIDIEvent(std::uint8_t midiStatus, std::uint8_t data1) {
    const std::uint8_t bytes[2] = {midiStatus, std::uint8_t(data1 & 0x7F)};
    send(bytes, 2);
}

void AVAudioUnitMIDIInstrument::sendMIDISysExEvent(const std::vector<std::uint8_t>& data) {
    if (!data.empty()) send(data.data(), data.size());
}

void AVAudioUnitMIDIInstrument::startNote(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel) {
    // The mask keeps a large channel from changing the message kind: channel 2 gives 0x92, and 17
    // wraps to channel 1 (0x91).
    sendMIDIEvent(std::uint8_t(0x90 | (channel & 0x0F)), note, velocity);
}

void AVAudioUnitMIDIInstrument::stopNote(std::uint8_t note, std::uint8_t channel) {
    sendMIDIEvent(std::uint8_t(0x80 | (channel & 0x0F)), note, 0);
}

void AVAudioUnitMIDIInstrument::sendController(std::uint8_t controller, std::uint8_t value, std::uint8_t channel) {
    sendMIDIEvent(std::uint8_t(0xB0 | (channel & 0x0F)), controller, value);
}

void AVAudioUnitMIDIInstrument::sendPitchBend(std::uint16_t pitchbend, std::uint8_t channel) {
    // Clamped rather than masked, so 20000 becomes a full upward bend (16383); a mask would turn
    // it into 3616.
    pitchbend = std::min<std::uint16_t>(pitchbend, 0x3FFF);
    // The low 7 bits go first: the centre, 8192, is sent as 0 then 64.
    sendMIDIEvent(std::uint8_t(0xE0 | (channel & 0x0F)), std::uint8_t(pitchbend & 0x7F), std::uint8_t(pitchbend >> 7));
}

void AVAudioUnitMIDIInstrument::sendPressure(std::uint8_t pressure, std::uint8_t channel) {
    sendMIDIEvent(std::uint8_t(0xD0 | (channel & 0x0F)), pressure);
}

void AVAudioUnitMIDIInstrument::sendPressureForKey(std::uint8_t key, std::uint8_t value, std::uint8_t channel) {
    sendMIDIEvent(std::uint8_t(0xA0 | (channel & 0x0F)), key, value);
}

void AVAudioUnitMIDIInstrument::sendProgramChange(std::uint8_t program, std::uint8_t channel) {
    sendMIDIEvent(std::uint8_t(0xC0 | (channel & 0x0F)), program);
}

void AVAudioUnitMIDIInstrument::sendProgramChange(std::uint8_t program, std::uint8_t bankMSB, std::uint8_t bankLSB,
                                                  std::uint8_t channel) {
    // Both bank selects must precede the program change, since a receiver applies the selected
    // bank only when the program change arrives.
    sendController(0, bankMSB, channel);
    sendController(32, bankLSB, channel);
    sendProgramChange(program, channel);
}

}  // namespace av
