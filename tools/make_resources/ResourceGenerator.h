#pragma once
// Writes every generated resource of the instrument's bundle into one Resources folder:
//   Sounds/Piano/*.aif         the sample pool of the piano models
//   Sounds/IRs/Default.aif     the hall's impulse response
//   Presets/<model>.aupreset   the 24 piano models; default.aupreset and minimal.aupreset beside Presets/
//   MIDI/Classical Piano/*.mid the player's collection; test1.mid
//   ZOV Quintara.png           the picture behind the panel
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
};

struct GeneratorSummary {
    int samples = 0;
    int presets = 0;
    int midiFiles = 0;
    std::uintmax_t bytes = 0;
};

fnd::Result<GeneratorSummary> generateResources(const GeneratorOptions& options);

// Jobs of the sample pool: every base set, root key, velocity layer and round-robin alternate.
int samplePoolSize();

}  // namespace zq::tools
