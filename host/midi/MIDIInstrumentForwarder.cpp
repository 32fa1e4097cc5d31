/*
 * Filters and times decoded messages on their way to the schedule block; one that fails a guard is
 * silently dropped.
 */
#include "host/midi/MIDIInstrumentForwarder.h"

#include "platform/coremidi/MIDIBackend.h"

namespace zq {

MIDIInstrumentForwarder::MIDIInstrumentForwarder(au::AUScheduleMIDIEventBlock schedule, SliceOffset offset)
    : schedule_(std::move(schedule)), offset_(std::move(offset)) {}

au::AUEventSampleTime MIDIInstrumentForwarder::timeFor(MIDITimeStamp ts) const {
    // The unit reads the immediate constant plus n as n frames into its next render, so an offset
    // of 64 starts 64 frames in. Time stamp 0 means now and gets no offset.
    return au::AUEventSampleTimeImmediate + (offset_ && ts != 0 ? au::AUEventSampleTime(offset_(ts)) : 0);
}

void MIDIInstrumentForwarder::onChannelMessage(MIDITimeStamp ts, std::uint8_t status, std::uint8_t data1,
                                               std::uint8_t data2, std::uint16_t length) {
    if (!schedule_ || length < 1 || length > 3 || cm::MIDIInputIsRendered()) return;
    const std::uint8_t bytes[3] = {status, data1, data2};
    schedule_(timeFor(ts), 0, length, bytes);
}

void MIDIInstrumentForwarder::onSysEx(MIDITimeStamp ts, std::uint16_t length, const std::vector<std::uint8_t>& data) {
    // A length above the vector's size would make the block read past its end.
    if (!schedule_ || length == 0 || length > data.size() || cm::MIDIInputIsRendered()) return;
    schedule_(timeFor(ts), 0, length, data.data());
}

}  // namespace zq
