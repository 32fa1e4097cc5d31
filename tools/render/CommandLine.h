#pragma once
// zq_render's command line: its options, and what it prints where. The program's own lines go to
// the output writer (progress, summary); the unit's errors and warnings, and everything the unit logs
// under -v, go to the error writer with the program's own failures.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"
#include "tools/render/Renderer.h"

namespace zq::render {

struct CommandLine {
    RenderOptions options;
    bool quiet = false;    // no progress line
    bool verbose = false;  // every line the unit logs, not only its errors and warnings
    bool help = false;
};

// The options; an unknown option, a missing or malformed value or a missing MIDI file is an error
// that names it.
fnd::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// Whether a line of the unit's log reports an error or a warning.
bool isProblemLine(std::string_view line);

// The whole program: parses `args` (without the program name), renders, and returns the exit status:
// 0 done, 1 the render failed or produced silence from notes, 2 bad command line.
using Writer = std::function<void(std::string_view text)>;
int runCommandLine(const std::vector<std::string>& args, const Writer& out, const Writer& err);

extern const char* const kUsage;

}  // namespace zq::render
