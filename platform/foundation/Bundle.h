#pragma once
// Bundles: the folder that holds a module (program or plug-in library) and its "Resources" folder.
// Each module finds its own bundle from its own path, so `Bundle::main()` called from code in the
// plug-in is the plug-in's bundle and, in the host program, the program's.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"

namespace fnd {

namespace detail {
namespace {
// One per module (and translation unit): its address tells which module a call comes from.
[[maybe_unused]] const char bundleAnchor = 0;
}  // namespace
}  // namespace detail

class Bundle {
public:
    // The bundle of the module that makes the call (the default argument is taken in the caller).
    static const Bundle& main(const void* moduleAnchor = &detail::bundleAnchor);
    // The bundle of the module that holds `address` (code or data).
    static const Bundle& forAddress(const void* address);
    // A bundle for a folder (tests, other deliverables).
    static std::shared_ptr<Bundle> atPath(const std::string& folder);

    const URL& bundleURL() const { return bundleURL_; }
    const std::string& bundlePath() const { return bundleURL_.path(); }
    // The "Resources" folder; empty when the bundle has none.
    const URL& resourceURL() const { return resourceURL_; }
    const std::string& resourcePath() const { return resourceURL_.path(); }
    // From "CFBundleIdentifier" of the bundle's Info.plist, else made from the module's file name.
    const std::string& bundleIdentifier() const { return identifier_; }
    // The module file (empty for a bundle made from a folder).
    const std::string& executablePath() const { return executable_; }

    // A resource file: `name` may hold a subfolder ("Sounds/IRs/Default"), `ext` may be empty
    // (then `name` is the whole file name). Empty URL when there is no such file.
    URL url(const std::string& name, const std::string& ext = "", const std::string& subdirectory = "") const;
    std::string path(const std::string& name, const std::string& ext = "", const std::string& subdirectory = "") const {
        return url(name, ext, subdirectory).path();
    }

    // The bundle's documents folder: $ZQ_DOCUMENTS_ROOT/<identifier>/Documents when that is set,
    // else $XDG_DATA_HOME/zov-quintara/<identifier>/Documents (~/.local/share by default). It is not
    // created here. Empty when no home folder can be found.
    URL documentsURL() const;
    // Why documentsURL() is empty, in plain words (empty when it is not).
    static std::string documentsProblem();
    // Makes a relative $ZQ_DOCUMENTS_ROOT absolute against the working folder. Programs call it once at
    // start, so that the documents folder stays where it was named whatever the process does later.
    static void anchorDocumentsRoot();

    Bundle(const std::string& folder, const std::string& executable);

private:
    URL bundleURL_;
    URL resourceURL_;
    std::string identifier_;
    std::string executable_;
};

}  // namespace fnd
