#pragma once
// The delegate that hands decoded input to an instrument: channel messages with their real length and
// whole system-exclusive messages go to the unit's schedule-MIDI block, on cable 0, on the receive
// thread. When the caller can tell where a packet's time stamp falls in the instrument's current slice,
// the message is placed at that offset; otherwise it plays at once. Input that a renderer already took
// in its cycle (cm::MIDIInputIsRendered) is not handed on again.

#include <cstdint>
#include <functional>

#include "host/midi/MIDIMessageCallback.h"
#include "platform/audiotoolbox/AUAudioUnit.h"

namespace zq {

class MIDIInstrumentForwarder : public MIDIMessageDelegate {
public:
    // Frames into the instrument's next slice at which a message of that time stamp belongs.
    using SliceOffset = std::function<std::uint32_t(MIDITimeStamp)>;

    explicit MIDIInstrumentForwarder(au::AUScheduleMIDIEventBlock schedule, SliceOffset offset = {});

    void onChannelMessage(MIDITimeStamp ts, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                          std::uint16_t length) override;
    void onSysEx(MIDITimeStamp ts, std::uint16_t length, const std::vector<std::uint8_t>& data) override;

private:
    au::AUEventSampleTime timeFor(MIDITimeStamp ts) const;
    au::AUScheduleMIDIEventBlock schedule_;
    SliceOffset offset_;
};

}  // namespace zq
