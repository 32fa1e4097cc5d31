#pragma once
// Helpers of the instrument's tests: a temporary folder, a log capture that drains the main queue, and a
// fixture that instantiates the instrument through the registry with its documents in a scratch folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "support/TemporaryFolders.h"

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

// A Resources folder whose entries are the staged ones, linked; the presets are linked one by one, so
// that a test can take a preset file away or put a file of its own in its place. Entries named in
// `except` are left out.
class LinkedResources {
public:
    explicit LinkedResources(std::initializer_list<std::string> except = {}) {
        namespace fs = std::filesystem;
        const fs::path staged(ZQ_STAGED_RESOURCES);
        for (const auto& entry : fs::directory_iterator(staged)) {
            const std::string name = entry.path().filename().string();
            if (std::find(except.begin(), except.end(), name) != except.end()) continue;
            if (name == "Presets") {
                fs::create_directory(path() / name);
                for (const auto& preset : fs::directory_iterator(entry.path()))
                    fs::create_symlink(preset.path(), path() / name / preset.path().filename());
            } else {
                fs::create_symlink(entry.path(), path() / name);
            }
        }
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    // The preset `relative` (as "Presets/Base Model 30 (RR).aupreset") made a copy of its own, to change.
    std::filesystem::path ownCopy(const std::string& relative) const {
        namespace fs = std::filesystem;
        const fs::path here = path() / relative;
        const fs::path staged = fs::read_symlink(here);
        fs::remove(here);
        fs::copy_file(staged, here);
        return here;
    }

private:
    ScratchDir dir_;
};

// Log text after the main queue has run what was posted to it.
inline std::string drainedLog(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    return log.text();
}

inline constexpr au::AudioComponentDescription kInstrument{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"),
                                                           0, 0};

// Instantiates the instrument as a host would; documents go to a scratch folder for the test's life.
class InstrumentInstanceTest : public ::testing::Test {
protected:
    InstrumentInstanceTest() : documentsRoot_("ZQ_DOCUMENTS_ROOT", docs.path().c_str()) {}

    std::shared_ptr<au::AUAudioUnit> instantiate() {
        std::promise<fnd::Result<std::shared_ptr<au::AUAudioUnit>>> done;
        au::AUAudioUnit::instantiate(kInstrument, 0,
                                     [&](fnd::Result<std::shared_ptr<au::AUAudioUnit>> r) { done.set_value(std::move(r)); });
        auto unit = done.get_future().get();
        EXPECT_TRUE(unit.ok()) << (unit.ok() ? "" : unit.error().description);
        fnd::MainQueue::drain();
        return unit.ok() ? *unit : nullptr;
    }

    ScratchDir docs;
    zq::test::ScopedEnvironment documentsRoot_;
};

}  // namespace zq::test
