/*
 * Turns a driver name from the command line or the environment into a kind, and a kind into a
 * driver object. chooseAudioDriver settles which source counts and has audioDriverKindNamed read
 * its text; makeAudioDriver then builds the driver for the kind. Names are matched exactly, so
 * "Jack" is refused.
 */
#include "platform/avfoundation/drivers/AudioDriver.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/avfoundation/drivers/FileDriver.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/drivers/NullDriver.h"
#include "platform/foundation/Format.h"

namespace av {

fnd::Result<AudioDriverKind> audioDriverKindNamed(std::string_view name) {
    if (name == "jack") return AudioDriverKind::jack;
    if (name == "file") return AudioDriverKind::file;
    if (name == "null") return AudioDriverKind::null;
    return fnd::Error{au::kAudio_ParamError,
                      fmt::format("unknown audio driver \"{}\" (choose jack, file or null)", fnd::printable(name))};
}

std::string_view audioDriverKindName(AudioDriverKind kind) {
    switch (kind) {
        case AudioDriverKind::jack: return "jack";
        case AudioDriverKind::file: return "file";
        case AudioDriverKind::null: return "null";
    }
    return "null";
}

fnd::Result<AudioDriverKind> chooseAudioDriver(std::string_view option) {
    // The error says where the value came from: the option, or the setting in the environment.
    const auto from = [](std::string_view where, std::string_view name) -> fnd::Result<AudioDriverKind> {
        auto kind = audioDriverKindNamed(name);
        // The inner error's code is kept and only the source is put in front, so a caller that
        // tests the code sees the same one.
        if (!kind) return fnd::Error{kind.error().code, fmt::format("bad value for {}: {}", where, kind.error().description)};
        return kind;
    };
    if (!option.empty()) return from("--driver", option);
    const char* env = std::getenv("ZQ_AUDIO_DRIVER");
    // A variable set to nothing counts as not set, as an empty option does. A wrong name is an
    // error and does not fall back to jack.
    if (env != nullptr && *env != '\0') return from("ZQ_AUDIO_DRIVER", env);
    return AudioDriverKind::jack;
}

std::unique_ptr<AudioDriver> makeAudioDriver(AudioDriverKind kind, const AudioDriverOptions& options) {
    switch (kind) {
        case AudioDriverKind::jack: return std::make_unique<JackDriver>(options);
        case AudioDriverKind::file: return std::make_unique<FileDriver>(options);
        case AudioDriverKind::null: return std::make_unique<NullDriver>(options);
    }
    // Reached only with a value that is none of the enumerators, for instance from a cast; the
    // caller still gets a driver.
    return std::make_unique<NullDriver>(options);
}

}  // namespace av
