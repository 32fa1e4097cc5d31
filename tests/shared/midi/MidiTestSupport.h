#pragma once
// Capturing the log in the MIDI tests: lines printed directly arrive at once, lines posted through
// safeprint arrive when the main queue is drained.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq::test {

class CapturedLog {
public:
    CapturedLog() {
        fnd::MainQueue::drain();  // leave out lines queued before the capture began
        capture_.emplace();
    }
    // Every line so far, after running the queued ones.
    std::vector<std::string> lines() {
        fnd::MainQueue::drain();
        return capture_->lines();
    }
    // The lines written so far without running the queue (the direct ones).
    std::vector<std::string> directLines() const { return capture_->lines(); }
    void clear() {
        fnd::MainQueue::drain();
        capture_->clear();
    }

private:
    std::optional<fnd::LogCapture> capture_;
};

// `text` split at line feeds, the way LogCapture::lines() splits it.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace zq::test
