#pragma once
// Render-time event records passed through render calls, with their exact byte layout: records are
// copied and compared as bytes, and data bytes continue behind a MIDI header.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace au {

using AUEventSampleTime = std::int64_t;
// Times at or just above this marker mean "frame (time - marker) of the current slice".
constexpr AUEventSampleTime AUEventSampleTimeImmediate = static_cast<AUEventSampleTime>(0xFFFFFFFF00000000ULL);
// The largest k of "immediate + k"; times above it are absolute sample times.
constexpr AUEventSampleTime AUEventSampleTimeImmediateWindow = 4096;

// Whether a time counts from the start of the current slice, and by how many frames.
constexpr bool isImmediateSampleTime(AUEventSampleTime t) {
    return t >= AUEventSampleTimeImmediate && t <= AUEventSampleTimeImmediate + AUEventSampleTimeImmediateWindow;
}
constexpr AUEventSampleTime immediateOffset(AUEventSampleTime t) { return t - AUEventSampleTimeImmediate; }

enum AURenderEventType : std::uint8_t {
    AURenderEventParameter = 1,
    AURenderEventParameterRamp = 2,
    AURenderEventMIDI = 8,
    AURenderEventMIDISysEx = 9,
    AURenderEventMIDIEventList = 10,
};

union AURenderEvent;

struct AURenderEventHeader {
    AURenderEvent* next;
    AUEventSampleTime eventSampleTime;
    std::uint8_t eventType;
    std::uint8_t reserved;
};

struct AUParameterEvent {
    AURenderEvent* next;
    AUEventSampleTime eventSampleTime;
    std::uint8_t eventType;
    std::uint8_t reserved[3];
    std::uint32_t rampDurationSampleFrames;
    AUParameterAddress parameterAddress;
    AUValue value;
};

struct AUMIDIEvent {
    AURenderEvent* next;
    AUEventSampleTime eventSampleTime;
    std::uint8_t eventType;
    std::uint8_t reserved;
    std::uint16_t length;
    std::uint8_t cable;
    std::uint8_t data[3];  // longer messages continue contiguously behind the header
};

// Padding member that gives the union the platform's size.
struct AUMIDIEventListPadding {
    AURenderEvent* next;
    AUEventSampleTime eventSampleTime;
    std::uint8_t eventType;
    std::uint8_t reserved;
    std::uint8_t cable;
    std::uint8_t pad[296 - 19];
};

union AURenderEvent {
    AURenderEventHeader head;
    AUParameterEvent parameter;
    AUMIDIEvent MIDI;
    AUMIDIEventListPadding MIDIEventsList;
};

static_assert(sizeof(AUMIDIEvent) == 24);
static_assert(offsetof(AUMIDIEvent, next) == 0);
static_assert(offsetof(AUMIDIEvent, reserved) == 17);
static_assert(offsetof(AUParameterEvent, eventType) == 16);
static_assert(offsetof(AUParameterEvent, reserved) == 17);
static_assert(AUEventSampleTimeImmediate == -4294967296LL);
static_assert(offsetof(AUMIDIEvent, eventSampleTime) == 8);
static_assert(offsetof(AUMIDIEvent, eventType) == 16);
static_assert(offsetof(AUMIDIEvent, length) == 18);
static_assert(offsetof(AUMIDIEvent, cable) == 20);
static_assert(offsetof(AUMIDIEvent, data) == 21);
static_assert(offsetof(AUParameterEvent, rampDurationSampleFrames) == 20);
static_assert(offsetof(AUParameterEvent, parameterAddress) == 24);
static_assert(offsetof(AUParameterEvent, value) == 32);
static_assert(sizeof(AURenderEvent) == 296);
static_assert(std::is_trivially_copyable_v<AURenderEvent> && std::is_standard_layout_v<AURenderEvent>);

}  // namespace au
