/*
 * Writes event nodes to the log and packs or splits two values, the status byte and the 14-bit
 * pitch bend. A dump that adds fields of its own writes the base fields first, one queued log line
 * per field.
 */
#include "shared/midi/EventNode.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

#include "platform/foundation/Format.h"
#include "shared/midi/Globals.h"
#include "shared/midi/PatternNode.h"
#include "shared/midi/TrackNode.h"

namespace zq {

std::string debugDescription(const void* object, const std::type_info& type) {
    int status = 0;
    // With no buffer given, the demangler allocates the result, so it must be freed; on failure it
    // is null, which free accepts.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    if (name.rfind("zq::", 0) == 0) name.erase(0, 4);
    return fmt::format("<{}: {}>", name, object);
}

std::string EventNode::toHex(std::uint8_t value) const { return fmt::format("0x{:>2X}", value); }

// A note on channel 9 gives 0x90 + 9 = 0x99.
std::uint8_t EventNode::getStausByte() const { return static_cast<std::uint8_t>(statusMask + channel); }

void EventNode::dumpout() const {
    safeprint("\t\tpattern: " + describeReference(pattern.lock()) + ".");
    safeprint("\t\ttrack: " + describeReference(track.lock()) + ".");
    safeprint(fmt::format("\t\tuid: {}.", uid));
    safeprint(fmt::format("\t\tstatus mask: {}.", statusMask));
    safeprint(fmt::format("\t\tstatus byte: {}.", getStausByte()));
    safeprint("\t\tposition: " + fnd::shortest(position) + ".");
    safeprint(fmt::format("\t\tchannel: {}.", channel));
}

void TempoEvent::dumpout() const {
    EventNode::dumpout();
    safeprint("\t\tvalue: " + fnd::shortest(value) + ".");
}

void MidiNoteEvent::dumpout() const {
    EventNode::dumpout();
    safeprint("\t\tduration: " + fnd::shortest(duration) + ".");
    safeprint(fmt::format("\t\tnumber: {}.", number));
    safeprint(fmt::format("\t\tvelocity: {}.", velocity));
    safeprint(fmt::format("\t\treleaseVelocity: {}.", releaseVelocity));
}

std::uint16_t PitchBend::getIntValue() {
    value = static_cast<std::uint16_t>(msb + 128 * lsb);
    return value;
}

// Masking first keeps both parts within seven bits: 8193 splits into msb 1 and lsb 64, and
// getIntValue() joins them again as 1 + 128 x 64.
void PitchBend::setIntValue(std::uint16_t newValue) {
    value = static_cast<std::uint16_t>(newValue & 0x3FFF);
    msb = static_cast<std::uint8_t>(value & 0x7F);
    lsb = static_cast<std::uint8_t>(value >> 7);
}

}  // namespace zq
