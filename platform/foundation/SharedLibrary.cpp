/*
 * Opens a shared library and looks up its symbols, keeping the first failure as text; an empty
 * text is what marks the library usable and keeps it open past the destructor.
 */
#include "platform/foundation/SharedLibrary.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/foundation/Log.h"

namespace fnd {

namespace {
std::string lastError() {
    const char* why = dlerror();
    return why != nullptr ? why : "unknown error";
}
}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) problem_ = lastError();
}

SharedLibrary::~SharedLibrary() {
    if (!ok() && handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::find(const char* symbol) {
    if (handle_ == nullptr) return nullptr;
    // Clears any older error, so the text read after a failed lookup belongs to this symbol.
    dlerror();
    void* address = dlsym(handle_, symbol);
    if (address == nullptr && problem_.empty()) problem_ = fmt::format("it has no {} ({})", symbol, lastError());
    return address;
}

void SharedLibrary::logProblem(const char* purpose) const {
    Log::writeLine(fmt::format("The library {} (for {}) cannot be loaded: {}", soname_, purpose, problem_));
}

}  // namespace fnd
