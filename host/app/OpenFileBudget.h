#pragma once
// What the live program can do within its limit on open files. A library that runs out of descriptors
// halfway may end the process (libdbus aborts when it cannot read the machine's id, which the window's
// input method asks for; libjack may crash opening a client), so the program judges its limit at start:
// it runs with everything, runs without the media keys, or does not start, and says which in one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

struct OpenFilePlan {
    bool runs = true;       // false: too few for the window (and JACK, when it plays through JACK)
    bool mediaKeys = true;  // the media keys and the desktop's now-playing entry (the MPRIS player)
    std::string line;       // what the terminal is told; empty when everything fits
};

// `limit`: the files the program may have open at once; `open`: the numbers of the descriptors open
// already (those below the limit count against it; the limit the line names counts those below it, an
// inherited one above a low limit among them); `jack`: the sound goes through JACK; `sessionBus`: there
// is a session bus to publish the player on and for the window to reach.
OpenFilePlan planOpenFiles(const char* program, std::uint64_t limit, const std::vector<int>& open, bool jack,
                           bool sessionBus);

// Whether a session bus is there for this process: named in DBUS_SESSION_BUS_ADDRESS, or at its usual
// place in the runtime folder.
bool sessionBusPresent();

}  // namespace zq
