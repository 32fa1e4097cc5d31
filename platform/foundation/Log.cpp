/*
 * Passes text to one process-wide sink, or to standard output when none is set. Writing and
 * replacing the sink take the same mutex, so texts from several threads do not mix and a sink is
 * not swapped while it runs. LogCapture installs a sink that appends to its own buffer under a
 * second mutex.
 */
#include "platform/foundation/Log.h"

#include <cstdio>

namespace fnd {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Log::Sink& currentSink() {
    static Log::Sink sink;
    return sink;
}

}  // namespace

void Log::write(std::string_view text) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (auto& sink = currentSink()) {
        // The sink runs with the mutex held, so it must not itself write to the log or replace the
        // sink.
        sink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void Log::writeLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    // Line and line feed go out in one call, so no other thread's text can come between them.
    write(text);
}

Log::Sink Log::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

LogCapture::LogCapture() {
    previous_ = Log::setSink([this](std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(text);
    });
}

// Puts back the sink found at construction, so nested captures must end in reverse order.
LogCapture::~LogCapture() { Log::setSink(std::move(previous_)); }

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::vector<std::string> LogCapture::lines() const {
    std::string all = text();
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(all.substr(start));
            break;
        }
        // An empty line is kept as an empty string, while a final line feed adds none: "a\n\nb\n"
        // gives "a", "" and "b".
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

}  // namespace fnd
