#pragma once
// Helpers of the instrument's tests: a temporary folder and a log capture that drains the main queue.

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq::test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-ext-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Log text after the main queue has run what was posted to it.
inline std::string drainedLog(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    return log.text();
}

}  // namespace zq::test
