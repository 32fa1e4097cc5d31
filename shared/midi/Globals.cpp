#include "shared/midi/Globals.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq {

void safeprint(std::string text) {
    fnd::MainQueue::async([text = std::move(text)] { fnd::Log::writeLine(text); });
}

void debugprint(std::string text) { safeprint(std::move(text)); }

}  // namespace zq
