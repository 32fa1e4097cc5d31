#pragma once
// The one log sink of the process. Lines posted through the main queue and lines printed directly
// on any thread both end here, in the order they are written. By default it writes standard output;
// tests capture it.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fnd {

class Log {
public:
    using Sink = std::function<void(std::string_view text)>;

    // Writes `text` as it is (the caller adds a line feed where one belongs). Thread-safe.
    static void write(std::string_view text);
    // Writes `line` followed by a line feed.
    static void writeLine(std::string_view line);
    // Replaces the sink; an empty sink restores standard output. Returns the previous sink.
    static Sink setSink(Sink sink);
};

// Captures everything written to the log while it lives (tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;               // all text written so far
    std::vector<std::string> lines() const; // the text split at line feeds (a trailing partial line included)
    bool contains(std::string_view needle) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string text_;
    Log::Sink previous_;
};

}  // namespace fnd
