// make_resources --source <repository>/resources --out <bundle>/Resources [--threads N] [--no-samples]
//                [--soundfonts DIR]   (the installed SoundFont banks, /usr/share/sounds/sf2)
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "tools/make_resources/Manual.h"
#include "tools/make_resources/ManualPictures.h"
#include "tools/make_resources/ResourceGenerator.h"

#include <fstream>
#include <sstream>

namespace {

// make_resources --manual SOURCE --manual-out PDF --panel-bundle DIR: the manual alone.
int makeManual(const std::string& source, const std::string& pdf, const std::string& panelBundle) {
    std::ifstream in(source);
    if (!in) {
        fnd::Log::writeLine("make_resources: ERROR: cannot read " + source);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto blocks = zq::tools::parseManual(text.str());
    if (!blocks) {
        fnd::Log::writeLine("make_resources: ERROR: " + source + ": " + blocks.error().description);
        return 1;
    }
    const auto summary = zq::tools::writeManual(
        *blocks, [&](const std::string& name) { return zq::tools::renderManualPicture(panelBundle, name); }, pdf);
    if (!summary) {
        fnd::Log::writeLine("make_resources: ERROR: " + summary.error().description);
        return 1;
    }
    fnd::Log::writeLine(fmt::format("make_resources: {}: {} pages, {} sections", pdf, summary->pages,
                                    summary->headings.size()));
    return 0;
}

}  // namespace

// fontconfig (under the panel picture's text) keeps its font caches to the end of the process; the leak
// checker of the sanitizer build is told so instead of failing the build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// fontconfig maps its caches with plain mmap and reads them from every thread that lays out text; the
// thread checker, which cannot see inside the uninstrumented library, takes that for a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    zq::tools::GeneratorOptions options;
    std::string manual, manualOut, panelBundle;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--source" && i + 1 < argc) options.sourceDir = argv[++i];
        else if (arg == "--out" && i + 1 < argc) options.outputDir = argv[++i];
        else if (arg == "--threads" && i + 1 < argc) options.threads = std::atoi(argv[++i]);
        else if (arg == "--no-samples") options.samples = false;
        else if (arg == "--soundfonts" && i + 1 < argc) options.soundFontDir = argv[++i];
        else if (arg == "--manual" && i + 1 < argc) manual = argv[++i];
        else if (arg == "--manual-out" && i + 1 < argc) manualOut = argv[++i];
        else if (arg == "--panel-bundle" && i + 1 < argc) panelBundle = argv[++i];
        else {
            fnd::Log::writeLine("usage: make_resources --source DIR --out DIR [--threads N] [--no-samples] [--soundfonts DIR]\n"
                                "       make_resources --manual SOURCE --manual-out PDF --panel-bundle DIR");
            return 2;
        }
    }
    if (!manual.empty()) {
        if (manualOut.empty() || panelBundle.empty()) {
            fnd::Log::writeLine("make_resources: --manual needs --manual-out and --panel-bundle");
            return 2;
        }
        return makeManual(manual, manualOut, panelBundle);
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
