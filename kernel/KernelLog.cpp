#include "kernel/KernelLog.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zq {

namespace {

// Each call is one line: a text without its own line feed gets one, so the next line does not
// continue it.
void defaultSink(std::string_view text) {
    if (text.empty() || text.back() == '\n') fnd::Log::write(text);
    else fnd::Log::writeLine(text);
}

std::atomic<KernelLog::Sink> currentSink{&defaultSink};

}  // namespace

void KernelLog::print(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    const std::size_t length = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                           : sizeof buffer - 1;
    currentSink.load(std::memory_order_acquire)(std::string_view(buffer, length));
}

void KernelLog::printFromRender(const char* format, ...) noexcept {
    char buffer[fnd::RenderLog::kLineBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof buffer - 1);
    while (length > 0 && buffer[length - 1] == '\n') --length;  // the render log ends every line itself
    fnd::RenderLog::post(std::string_view(buffer, length));
}

KernelLog::Sink KernelLog::setSink(Sink sink) {
    return currentSink.exchange(sink ? sink : &defaultSink, std::memory_order_acq_rel);
}

}  // namespace zq
