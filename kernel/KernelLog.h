#pragma once
// The kernel's printf-style output. Every line the signal-processing code prints goes through one sink,
// which tests can replace; by default it is the process log (fnd::Log::write). Texts are written exactly
// as formatted: the caller includes the line feed where the line has one.

#include <string_view>

namespace zq {

class KernelLog {
public:
    using Sink = void (*)(std::string_view text);

    // Formats like printf (into a fixed buffer; longer texts are cut at 1023 bytes) and writes to the sink.
    static void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The same from the render thread: the line goes to the lock-free render log (fnd::RenderLog),
    // which the main queue writes out; never to the sink, which may lock.
    static void printFromRender(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
    // Replaces the sink; nullptr restores the default. Returns the previous sink.
    static Sink setSink(Sink sink);
};

}  // namespace zq
