#pragma once
// Writes every generated resource of the instrument's bundle into one Resources folder:
//   Sounds/Piano/*.aif         the sample pool of the piano models
//   Sounds/IRs/Default.aif     the hall's impulse response
//   Presets/<model>.aupreset   the 24 piano models; default.aupreset and minimal.aupreset beside Presets/
//   MIDI/Classical Piano/*.mid the player's collection; test1.mid
//   ZOV Quintara.png           the picture behind the panel
//   NOTICE.txt                 sources and licences of everything above
// The folders it owns are emptied first, so a run leaves exactly what it made.

#include <cstdint>
#include <string>

#include "platform/foundation/Result.h"

namespace zq::tools {

struct GeneratorOptions {
    std::string sourceDir;  // the repository's resources/ folder (note data of the pieces)
    std::string outputDir;  // the bundle's Resources folder
    int threads = 0;        // 0: one per core, at most 8
    bool samples = true;    // false: skip the sample pool (quick runs of the other parts)
    std::string soundFontDir = "/usr/share/sounds/sf2";  // where the recorded pianos' banks are installed
};

struct GeneratorSummary {
    int samples = 0;
    int presets = 0;
    int midiFiles = 0;
    std::uintmax_t bytes = 0;
};

fnd::Result<GeneratorSummary> generateResources(const GeneratorOptions& options);


}  // namespace zq::tools
