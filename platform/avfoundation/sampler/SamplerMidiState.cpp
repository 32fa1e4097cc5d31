/*
 * Decodes channel messages into one state shared by all channels and into commands for the voices.
 * take splits the bytes, turns notes into commands without storing them, keeps the pitch bend
 * itself and hands controllers to controlChange, which records the value before acting on it.
 * Controller and bend messages raise generation_, which tells VoiceModulation that its cached sums
 * are stale.
 */
#include "platform/avfoundation/sampler/SamplerMidiState.h"

#include "platform/avfoundation/sampler/SamplerKinds.h"

#include <algorithm>
#include <cmath>

namespace av {

SamplerMidiState::SamplerMidiState() { resetControllers(true); }

void SamplerMidiState::resetControllers(bool all) {
    if (all) {
        controllers_.fill(0);
        controllers_[controller::kVolume] = 127;
        controllers_[controller::kPan] = 64;          // centre
        controllers_[controller::kBrightness] = 127;  // filter open
        bendRangeCents_ = kDefaultBendRangeCents;
    }
    rpn_ = kNoParameter;  // a reset deselects the parameter but keeps its value
    controllers_[controller::kModWheel] = 0;
    controllers_[controller::kExpression] = 127;
    controllers_[controller::kSustainPedal] = 0;
    pitchBend_ = kCenteredPitchBend;
    ++generation_;
    sustainPedal_ = false;
}

MidiCommand SamplerMidiState::take(const std::uint8_t* b, int length) {
    if (length < 1) return {};
    const int status = b[0] & 0xF0;
    const int channel = b[0] & 0x0F;
    const int d1 = length > 1 ? b[1] & 0x7F : 0;
    const int d2 = length > 2 ? b[2] & 0x7F : 0;
    switch (status) {
        case midistatus::kNoteOn:
            if (length < 3) return {};
            if (d2 == 0) return {VoiceAction::noteOff, channel, d1, 0};  // velocity 0 is a note-off
            return {VoiceAction::noteOn, channel, d1, d2};
        case midistatus::kNoteOff:
            if (length < 2) return {};
            return {VoiceAction::noteOff, channel, d1, 0};
        case midistatus::kController:
            if (length < 3) return {};
            return controlChange(d1, d2);
        case midistatus::kPitchBend:
            if (length < 3) return {};
            // Two 7-bit halves, low one first: data bytes 0 and 64 give 64 * 128 = 8192, the
            // centre.
            pitchBend_ = d1 | (d2 << 7);
            ++generation_;
            return {};
        default: return {};
    }
}

MidiCommand SamplerMidiState::controlChange(int number, int value) {
    // take masked the number to 0..127, so it fits the array.
    controllers_[std::size_t(number)] = float(value);
    ++generation_;
    switch (number) {
        case controller::kSustainPedal:
            sustainPedal_ = value >= 64;
            return {sustainPedal_ ? VoiceAction::none : VoiceAction::pedalUp};
        case controller::kAllSoundOff: return {VoiceAction::allSoundOff};
        case controller::kResetControllers: resetControllers(false); return {VoiceAction::pedalUp};
        case controller::kAllNotesOff: return {VoiceAction::allNotesOff};
        // Each half replaces only its own seven bits. From the deselected 0x3FFF, a zero MSB gives
        // 0x7F and a zero LSB then gives 0, so both are needed to select the bend range.
        case controller::kRPNMSB: rpn_ = (rpn_ & 0x7F) | (value << 7); return {};
        case controller::kRPNLSB: rpn_ = (rpn_ & 0x3F80) | value; return {};
        case controller::kNRPNMSB:
        case controller::kNRPNLSB: rpn_ = kNoParameter; return {};  // data entry now goes elsewhere
        case controller::kDataEntry:
            // Semitones replace the hundreds and keep the cents: 12 on a range of 250 gives 1250.
            if (rpn_ == 0) bendRangeCents_ = value * 100.0 + std::fmod(bendRangeCents_, 100.0);
            return {};
        case controller::kDataEntryLSB:
            // Capped at 99 so that cents cannot spill into the semitones: 30 on a range of 1250
            // gives 1230.
            if (rpn_ == 0) bendRangeCents_ = std::floor(bendRangeCents_ / 100.0) * 100.0 + std::min(value, 99);
            return {};
        default: return {};
    }
}

}  // namespace av
