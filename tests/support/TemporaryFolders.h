#pragma once
// The temporary folder of a test program, and environment changes that a test undoes when it ends.

#include <filesystem>
#include <optional>
#include <string>

namespace zq::test {

// The program's own temporary folder: documents and the user's data folder point into it.
std::filesystem::path temporaryRoot();

// Sets (or, for null, removes) an environment variable while it lives; then puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zq::test
