#include "host/app/OpenFileBudget.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace zq {

namespace {

// Descriptors each part takes beyond those open at the judgement, as measured on the live program with
// a margin of a quarter or so (the peak comes while the instrument loads and the fonts are read):
// the window with its instrument (the display's connection, the log, the instance socket, the recording
// and font files read one or a few at a time): 9 measured.
constexpr std::size_t kWindow = 12;
// The window's own use of the session bus (SDL reaches it for the screen saver and the input method):
// 4 measured. It takes it whatever the program does, so it is counted with the window when there is a bus.
constexpr std::size_t kWindowBus = 6;
// The media keys' player: its connection and its loop's wake-ups, 3 measured.
constexpr std::size_t kMediaKeys = 4;
// JACK: the audio client and the MIDI service's client, some 8 each.
constexpr std::size_t kJack = 18;

// Descriptors of `open` whose numbers are below `limit`.
std::uint64_t openBelow(const std::vector<int>& open, std::uint64_t limit) {
    return std::uint64_t(std::count_if(open.begin(), open.end(), [&](int fd) { return fd >= 0 && std::uint64_t(fd) < limit; }));
}

// The least limit with room for `parts` beside the descriptors open below it.
std::uint64_t leastLimit(const std::vector<int>& open, std::uint64_t parts) {
    std::uint64_t limit = parts;
    for (std::uint64_t next; (next = parts + openBelow(open, limit)) != limit;) limit = next;
    return limit;
}

}  // namespace

OpenFilePlan planOpenFiles(const char* program, std::uint64_t limit, const std::vector<int>& open, bool jack,
                           bool sessionBus) {
    const std::uint64_t parts = kWindow + (sessionBus ? kWindowBus : 0) + (jack ? kJack : 0);
    const std::uint64_t keys = sessionBus ? kMediaKeys : 0;
    const std::uint64_t here = openBelow(open, limit);
    OpenFilePlan plan;
    if (limit >= here + parts + keys) return plan;
    // What the line names: a limit raised to it also takes in the descriptors open between the two.
    const std::uint64_t needed = leastLimit(open, parts), withKeys = leastLimit(open, parts + keys);
    if (limit >= here + parts) {
        plan.mediaKeys = false;
        plan.line = fmt::format("{}: WARNING: only {} files may be open at once (ulimit -n), and the media keys and the "
                                "desktop's now-playing entry would need {}: they are off; raise the limit to have them",
                                program, limit, withKeys);
        return plan;
    }
    plan.runs = false;
    plan.mediaKeys = false;
    plan.line = fmt::format("{}: only {} files may be open at once (ulimit -n), and the window{} needs {}{}: raise the "
                            "limit (ulimit -n {}){}",
                            program, limit, jack ? " with JACK" : "", needed,
                            sessionBus ? fmt::format(" ({} with the media keys)", withKeys) : std::string(),
                            std::max<std::uint64_t>(withKeys, 64), jack ? ", or start without sound (--driver null)" : "");
    return plan;
}

bool sessionBusPresent() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st{};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace zq
