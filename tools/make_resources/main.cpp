// make_resources --source <repository>/resources --out <bundle>/Resources [--threads N] [--no-samples]
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "tools/make_resources/ResourceGenerator.h"

// fontconfig (under the panel picture's text) keeps its font caches to the end of the process; the leak
// checker of the sanitizer build is told so instead of failing the build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    zq::tools::GeneratorOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--source" && i + 1 < argc) options.sourceDir = argv[++i];
        else if (arg == "--out" && i + 1 < argc) options.outputDir = argv[++i];
        else if (arg == "--threads" && i + 1 < argc) options.threads = std::atoi(argv[++i]);
        else if (arg == "--no-samples") options.samples = false;
        else {
            fnd::Log::writeLine("usage: make_resources --source DIR --out DIR [--threads N] [--no-samples]");
            return 2;
        }
    }
    if (options.sourceDir.empty() || options.outputDir.empty()) {
        fnd::Log::writeLine("make_resources: --source and --out are required");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = zq::tools::generateResources(options);
    if (!result) {
        fnd::Log::writeLine("make_resources: ERROR: " + result.error().description);
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fnd::Log::writeLine(fmt::format("make_resources: {} samples, {} presets, {} MIDI files, {:.1f} MB in {:.1f} s",
                                    result->samples, result->presets, result->midiFiles,
                                    double(result->bytes) / 1e6, secs));
    return 0;
}
