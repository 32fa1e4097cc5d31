/*
 * Queues live MIDI messages that the next process() call drains for the render thread, turns tempo
 * records into a tempo factor, and turns down MIDI files with a logged error.
 */
#include "extension/audiounit/InstrumentPlayer.h"

#include <algorithm>

#include "shared/midi/Globals.h"

namespace zq {

std::optional<double> tempoFactorFromRecord(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes || length < 9) return std::nullopt;
    if (bytes[0] != 0xFD || bytes[1] != 0x51 || bytes[3] != 0xFF || bytes[4] != 0x51 || bytes[5] != 0x03)
        return std::nullopt;
    // The lowest byte of the 32-bit product is not in the record and counts as zero. Bytes 03 93
    // 87 give 0x03938700 = 60000000, so the tempo is 120 and the factor 1.0.
    const double scaled = double(std::uint32_t(bytes[6]) << 24 | std::uint32_t(bytes[7]) << 16 |
                                 std::uint32_t(bytes[8]) << 8);
    const double tempo = scaled / 500000.0;
    return std::clamp(tempo / 120.0, 0.1, 10.0);
}

LiveEventPlayer::LiveEventPlayer() = default;

const au::AURenderEvent* LiveEventPlayer::process(au::AUEventSampleTime, au::AUAudioFrameCount) {
    return live_.drain();
}

// Only the low four bits of the channel are added: status 0xB0 on channel 17 goes out as 0xB1.
void LiveEventPlayer::sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    // Three bytes always (a program change carries a zero third byte), at the start of the next slice.
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(status + (channel & 0x0F)), data1, data2};
    live_.pushMIDI(au::AUEventSampleTimeImmediate, 0, 3, bytes);
}

bool LiveEventPlayer::loadMIDIFile(const fnd::URL& url) {
    safeprint("AUMIDISequencer::loadMIDIFile() : ERROR: This build has no MIDI-file player; '" + url.path() +
              "' is not loaded.");
    return false;
}

}  // namespace zq
