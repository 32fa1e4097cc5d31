#pragma once
// Event nodes: one object per MIDI event kept in memory. The base records where the event sits
// (track or pattern, position in beats) and what it is (status mask and channel); each kind adds its
// own message fields. This file holds the base, the unknown and tempo kinds and the channel-message
// kinds. Nodes are shared objects: make them with std::make_shared.

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

namespace zq {

class PatternNode;
class TrackNode;

// "<ClassName: 0x...>": the class name and address of an object, as dumps show it.
std::string debugDescription(const void* object, const std::type_info& type);
template <typename T>
std::string debugDescription(const T& object) {
    return debugDescription(static_cast<const void*>(&object), typeid(object));
}
// The debug description of a referenced object, or "nil" when there is none.
template <typename T>
std::string describeReference(const std::shared_ptr<T>& object) {
    return object ? debugDescription(*object) : std::string("nil");
}

class EventNode {
public:
    EventNode() = default;
    virtual ~EventNode() = default;
    EventNode(const EventNode&) = delete;
    EventNode& operator=(const EventNode&) = delete;

    // The track or pattern that holds the event; set when one of them adds it. Back-references:
    // the tree owns the event, not the other way round.
    std::weak_ptr<TrackNode> track;
    std::weak_ptr<PatternNode> pattern;
    std::int64_t uid = -1;          // -1 until a track or pattern adds the event
    std::uint8_t statusMask = 0;    // status byte of the kind without the channel
    double position = 0.0;          // beats from the start of the track
    std::uint8_t channel = 0;       // 0-15; 255 on tempo events
    // Its place among the events read from the platform sequence (1 for the first, tempo track first,
    // then track by track in each track's order); 0 for an event not read from one.
    std::uint64_t readPlace = 0;

    // "0x" and the value in upper-case hexadecimal, space-padded to two digits ("0x A").
    std::string toHex(std::uint8_t value) const;
    // Writes the node's description as log lines.
    virtual void dumpout() const;
    // statusMask plus channel (wraps within the byte).
    std::uint8_t getStausByte() const;
};

// A platform event of a kind the system does not model.
class UnknownEvent : public EventNode {};

class TempoEvent : public EventNode {
public:
    TempoEvent() { channel = 255; }
    double value = 120.0;  // beats per minute
    void dumpout() const override;
};

// One note with its length; there is no separate note-off node.
class MidiNoteEvent : public EventNode {
public:
    MidiNoteEvent() { statusMask = 0x90; }
    float duration = 0.0f;  // beats
    std::uint8_t number = 0;
    std::uint8_t velocity = 0;
    std::uint8_t releaseVelocity = 0;
    void dumpout() const override;
};

class MidiPolyPressureEvent : public EventNode {
public:
    MidiPolyPressureEvent() { statusMask = 0xA0; }
    std::uint8_t number = 0;
    std::uint8_t value = 0;
};

class MidiControllerEvent : public EventNode {
public:
    MidiControllerEvent() { statusMask = 0xB0; }
    std::uint8_t number = 0;
    std::uint8_t value = 0;
};

class MidiProgramChangeEvent : public EventNode {
public:
    MidiProgramChangeEvent() { statusMask = 0xC0; }
    std::uint8_t value = 0;
};

class MidiChannelPressureEvent : public EventNode {
public:
    MidiChannelPressureEvent() { statusMask = 0xD0; }
    std::uint8_t value = 0;
};

// A pitch-bend amount: `msb` holds the message's first data byte (the low 7 bits of the bend)
// and `lsb` its second data byte (the high 7 bits), as the file reader stores them.
class PitchBend {
public:
    std::uint8_t msb = 0;
    std::uint8_t lsb = 0;
    std::uint16_t value = 0;
    std::uint16_t* ptr = nullptr;  // unused

    // The 14-bit bend, first data byte + 128 x second data byte; also stored in `value`.
    std::uint16_t getIntValue();
    // Stores the low 14 bits of `newValue` in `value` and splits them into the two data bytes.
    void setIntValue(std::uint16_t newValue);
};

class MidiPitchBendEvent : public EventNode {
public:
    MidiPitchBendEvent() { statusMask = 0xE0; }
    std::shared_ptr<PitchBend> bend = std::make_shared<PitchBend>();  // one per event
};

}  // namespace zq
