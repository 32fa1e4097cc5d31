// zq_render: renders a standard MIDI file through an audio unit found in the component registry
// (by default the instrument) into a WAV or AIFF file, as fast as it can.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "tools/render/Renderer.h"

namespace {

const char* kUsage =
    "usage: zq_render [options] <file.mid>\n"
    "  -o, --output PATH        WAV or AIFF file to write (default zq-render.wav)\n"
    "      --rate HZ            sample rate (default 48000)\n"
    "      --frames N           frames per render call, 1-4096 (default 512)\n"
    "      --tail SECONDS       time rendered after the last message (default 2)\n"
    "      --type CODE          component type (default aumu)\n"
    "      --subtype CODE       component subtype (default zqnt)\n"
    "      --manufacturer CODE  component manufacturer (default RKVN)\n"
    "  -q, --quiet              no progress line\n"
    "  -v, --verbose            the unit's log lines on standard error\n";

// The program's own lines; the unit's log goes through the log sink.
void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    zq::render::RenderOptions options;
    bool quiet = false;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        double number = 0;
        if (arg == "-h" || arg == "--help") {
            out(kUsage);
            return 0;
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if ((arg == "-o" || arg == "--output") && value(v)) {
            options.outputPath = v;
        } else if (arg == "--rate" && value(v) && parseNumber(v, number)) {
            options.sampleRate = number;
        } else if (arg == "--frames" && value(v) && parseNumber(v, number) && number >= 1 && number <= 4096) {
            options.framesPerSlice = static_cast<std::uint32_t>(number);
        } else if (arg == "--tail" && value(v) && parseNumber(v, number)) {
            options.tailSeconds = number;
        } else if ((arg == "--type" || arg == "--subtype" || arg == "--manufacturer") && value(v)) {
            auto code = zq::render::parseCode(v);
            if (!code) {
                err("zq_render: " + code.error().description + "\n");
                return 2;
            }
            if (arg == "--type") options.description.componentType = *code;
            else if (arg == "--subtype") options.description.componentSubType = *code;
            else options.description.componentManufacturer = *code;
        } else if (!arg.empty() && arg[0] != '-' && options.midiPath.empty()) {
            options.midiPath = arg;
        } else {
            err("zq_render: bad option or value: " + arg + "\n");
            err(kUsage);
            return 2;
        }
    }
    if (options.midiPath.empty()) {
        err(kUsage);
        return 2;
    }
    fnd::Log::setSink(verbose ? fnd::Log::Sink([](std::string_view text) { err(text); })
                              : fnd::Log::Sink([](std::string_view) {}));
    int lastPercent = -1;
    auto progress = [&](std::uint64_t done, std::uint64_t total) {
        const int percent = total ? static_cast<int>(done * 100 / total) : 100;
        if (quiet || percent == lastPercent) return;
        lastPercent = percent;
        out(fmt::format("\rRendering {}: {:3d}% ({:.1f} of {:.1f} s)", options.outputPath, percent,
                                    double(done) / options.sampleRate, double(total) / options.sampleRate));
    };
    auto summary = zq::render::renderMidiFile(options, progress);
    if (!quiet) out("\n");
    if (!summary) {
        err("zq_render: " + summary.error().description + "\n");
        return 1;
    }
    const double dB = summary->peak > 0 ? 20.0 * std::log10(summary->peak) : -INFINITY;
    out(fmt::format("{}: {:.3f} s ({} frames at {} Hz), peak {:.4f} ({:.1f} dBFS), {} MIDI messages, "
                                    "rendered in {:.2f} s",
                                    summary->outputPath, summary->seconds(), summary->frames, summary->sampleRate,
                                    summary->peak, dB, summary->events, summary->renderSeconds) + "\n");
    return 0;
}
