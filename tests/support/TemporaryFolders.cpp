// Every test program keeps what it writes in a temporary folder of its own, made when the program
// starts and removed when it ends: the documents of every bundle (ZQ_DOCUMENTS_ROOT), the user's
// data, cache and state folders (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME: the programs' logs) point into it,
// so no test writes into the user's home. Tests that need
// other folders set them and put these back.

#include "support/TemporaryFolders.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zq::test {

namespace {

struct TemporaryFolders {
    std::filesystem::path root;
    TemporaryFolders() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        ::setenv("ZQ_DOCUMENTS_ROOT", (root / "documents").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        // The programs' logs, of this process and of the programs it starts.
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    ~TemporaryFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

TemporaryFolders& folders() {
    static TemporaryFolders instance;
    return instance;
}

// Made before main, so even a test's static objects find the folders set.
const bool made = (folders(), true);

}  // namespace

std::filesystem::path temporaryRoot() { return folders().root; }

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace zq::test
