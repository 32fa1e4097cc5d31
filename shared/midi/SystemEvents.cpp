/*
 * Dumps a system exclusive event through safeprint, giving its data both as a byte list and as
 * hexadecimal text.
 */
#include "shared/midi/SystemEvents.h"

#include <fmt/format.h>

#include "shared/midi/Globals.h"

namespace zq {

void SystemExclusiveEvent::dumpout() const {
    safeprint(fmt::format("\t\ttype: {}.", type));
    safeprint(fmt::format("\t\tlength: {}.", length));
    safeprint("\t\tdata: " + byteListText(data) + ".");
    safeprint("\t\thexadecimal: " + toHex() + ".");
}

}  // namespace zq
