#pragma once
// System-message events (status 0xF1-0xFF), system exclusive, and the platform sequence's
// extended-note, parameter and preset events (which keep only their position).

#include <cstdint>

#include "shared/midi/EventNode.h"
#include "shared/midi/UserEvent.h"

namespace zq {

class SystemTimeCodeEvent : public EventNode {
public:
    SystemTimeCodeEvent() { statusMask = 0xF1; }
    std::uint8_t value = 0;
};

class SystemSongPositionPointerEvent : public EventNode {
public:
    SystemSongPositionPointerEvent() { statusMask = 0xF2; }
    std::uint8_t msb = 0;
    std::uint8_t lsb = 0;
};

class SystemSongSelectEvent : public EventNode {
public:
    SystemSongSelectEvent() { statusMask = 0xF3; }
    std::uint8_t value = 0;
};

class SystemTuneRequestEvent : public EventNode {
public:
    SystemTuneRequestEvent() { statusMask = 0xF6; }
};

class SystemClockEvent : public EventNode {
public:
    SystemClockEvent() { statusMask = 0xF8; }
};

class SystemStartEvent : public EventNode {
public:
    SystemStartEvent() { statusMask = 0xFA; }
};

class SystemContinueEvent : public EventNode {
public:
    SystemContinueEvent() { statusMask = 0xFB; }
};

class SystemStopEvent : public EventNode {
public:
    SystemStopEvent() { statusMask = 0xFC; }
};

class SystemActiveSensingEvent : public EventNode {
public:
    SystemActiveSensingEvent() { statusMask = 0xFE; }
};

class SystemResetEvent : public EventNode {
public:
    SystemResetEvent() { statusMask = 0xFF; }
};

class SystemExclusiveEvent : public UserEvent {
public:
    SystemExclusiveEvent() { statusMask = 0xF0; }

    static constexpr std::uint8_t start = 0xF0;  // start of exclusive
    static constexpr std::uint8_t stop = 0xF7;   // end of exclusive
    std::uint8_t type = 0xF0;

    // Four lines: type, length, data, hexadecimal (no base lines).
    void dumpout() const override;
};

class AExtendedNoteOnEvent : public EventNode {};
class AParameterEvent : public EventNode {};
class AAUPresetEvent : public EventNode {};

}  // namespace zq
