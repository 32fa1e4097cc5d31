/*
 * Turns the arguments of the command-line renderer into render options, runs the render and
 * reports how it went. runCommandLine is the way in: it has parseCommandLine check the arguments,
 * opens the log, calls renderMidiFile with a progress callback and then judges the returned
 * summary. All text leaves through the two writers it is handed, one for normal output and one for
 * errors. The exit status is 2 for a bad command line, 1 for a render that failed or did not pass
 * the checks after it, and 0 otherwise, help included.
 */
#include "tools/render/CommandLine.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/OutputFile.h"
#include "platform/foundation/ProgramLog.h"

namespace zq::render {

// Printed on the normal output for --help and on the error output after a bad command line. The
// ranges are typed out here by hand, so a changed limit in parseCommandLine has to be changed here
// as well. The defaults are text only too: the parser sets none and just overwrites what
// RenderOptions starts with.
const char* const kUsage =
    "usage: zq_render [options] [--] <file.mid>\n"
    "  -o, --output PATH        WAV or AIFF file to write, replaced when there (default zq-render.wav,\n"
    "                           or zq-render-2.wav and so on when that is there)\n"
    "      --rate HZ            sample rate, a whole number 8000-384000 Hz (default 48000)\n"
    "      --frames N           frames per render call, a whole number 1-4096 (default 512)\n"
    "      --tail SECONDS       time rendered after the last message, 0-600 (default 2)\n"
    "      --type CODE          component type (default aumu)\n"
    "      --subtype CODE       component subtype (default zqnt)\n"
    "      --manufacturer CODE  component manufacturer (default RKVN)\n"
    "  -q, --quiet              no progress line\n"
    "  -v, --verbose            every line the unit logs on standard error too (without it: its errors\n"
    "                           and warnings only; every line goes to the log file either way)\n"
    "  --                       the next argument is the MIDI file, even one beginning with \"-\"\n"
    "The log: $XDG_STATE_HOME/zov-quintara/zq_render.log (~/.local/state by default). ZQ_VERBOSE=1 is -v.\n";

namespace {

// The rates a render may have (the renderer's own bounds).
constexpr std::uint32_t kMinRate = 8000, kMaxRate = 384000;

// The whole text has to be used up, so "2s" is refused, and so are "inf", "nan" and values too
// large for a double, which strtod turns into infinity. out is written even when the result is
// false.
bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && std::isfinite(out);
}

// from_chars takes no leading space, "+" or "-" for an unsigned number and reports overflow
// through ec; out then keeps its old value. The check of ptr refuses trailing text such as "512x".
bool parseWhole(const std::string& text, std::uint32_t& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

// The fnd:: is needed: without it the name would mean this function, which would then call itself
// without end.
bool isProblemLine(std::string_view line) { return fnd::isProblemLine(line); }

// Stops at the first bad argument, so a wrong option is an error even beside --help. An option
// given twice keeps its last value, whereas a second MIDI file is refused.
fnd::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    RenderOptions& options = cl.options;
    bool onlyFiles = false;  // after "--" every argument is a file, even one beginning with "-"
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first "--" is a separator; one after it is taken as a file name.
        if (!onlyFiles && arg == "--") {
            onlyFiles = true;
            continue;
        }
        if (onlyFiles) {
            if (!options.midiPath.empty())
                return fnd::Error{2, fmt::format("one MIDI file at a time: \"{}\" and \"{}\" were given",
                                                 fnd::printable(options.midiPath), fnd::printable(arg))};
            options.midiPath = arg;
            continue;
        }
        // Options listed here take the next argument before the chain below runs. A new option
        // with a value must be added in both places, or v stays empty.
        const auto takesValue = arg == "-o" || arg == "--output" || arg == "--rate" || arg == "--frames" ||
                                arg == "--tail" || arg == "--type" || arg == "--subtype" || arg == "--manufacturer";
        std::string v, shown;  // the value, and as it is shown
        if (takesValue) {
            if (i + 1 >= args.size()) return fnd::Error{2, fmt::format("{} needs a value", arg)};
            // The value is taken whatever it looks like: "--tail -1" reaches the range check, and
            // "-o -q" names a file "-q".
            v = args[++i];
            shown = fnd::printable(v);
        }
        double number = 0;
        if (arg == "-h" || arg == "--help") {
            cl.help = true;
        } else if (arg == "-q" || arg == "--quiet") {
            cl.quiet = true;
        } else if (arg == "-v" || arg == "--verbose") {
            cl.verbose = true;
        } else if (arg == "-o" || arg == "--output") {
            options.outputPath = v;
            options.outputNamed = true;
        } else if (arg == "--rate") {
            // A file's header holds a whole number of Hz: a fraction would be rounded unsaid.
            std::uint32_t rate = 0;
            // A whole number that does not fit an unsigned 32-bit integer, such as -5 or
            // 5000000000, gets the message about the range; 44100.5 falls through to the one about
            // whole numbers.
            if (!parseWhole(v, rate) && parseNumber(v, number) && number == std::floor(number))
                return fnd::Error{
                    2, fmt::format("bad value for --rate: \"{}\": the rate is {} to {} Hz", shown, kMinRate, kMaxRate)};
            if (!parseWhole(v, rate))
                return fnd::Error{2,
                                  fmt::format("bad value for --rate: \"{}\": the rate is a whole number of Hz", shown)};
            if (rate < kMinRate || rate > kMaxRate)
                return fnd::Error{
                    2, fmt::format("bad value for --rate: \"{}\": the rate is {} to {} Hz", shown, kMinRate, kMaxRate)};
            options.sampleRate = rate;
        } else if (arg == "--frames") {
            std::uint32_t frames = 0;
            if (!parseWhole(v, frames) || frames < 1 || frames > 4096)
                return fnd::Error{2,
                                  fmt::format("bad value for --frames: \"{}\": a whole number from 1 to 4096", shown)};
            options.framesPerSlice = frames;
        } else if (arg == "--tail") {
            if (!parseNumber(v, number) || number < 0 || number > 600)
                return fnd::Error{2, fmt::format("bad value for --tail: \"{}\": 0 to 600 seconds", shown)};
            options.tailSeconds = number;
        } else if (arg == "--type" || arg == "--subtype" || arg == "--manufacturer") {
            auto code = parseCode(v);
            if (!code) return code.error();
            if (arg == "--type") options.description.componentType = *code;
            else if (arg == "--subtype") options.description.componentSubType = *code;
            else options.description.componentManufacturer = *code;
        } else if (!arg.empty() && arg[0] != '-' && options.midiPath.empty()) {
            // The first argument without a leading "-" is the MIDI file, and options may still
            // follow it. An empty argument or a lone "-" ends up as a bad option.
            options.midiPath = arg;
        } else if (!arg.empty() && arg[0] != '-') {
            return fnd::Error{2, fmt::format("one MIDI file at a time: \"{}\" and \"{}\" were given",
                                             fnd::printable(options.midiPath), fnd::printable(arg))};
        } else {
            return fnd::Error{2, fmt::format("bad option: {}", fnd::printable(arg))};
        }
    }
    // Help needs no file, so its request passes both checks here.
    if (options.midiPath.empty() && !cl.help) return fnd::Error{2, "no MIDI file given"};
    // Rendering into the MIDI file would destroy it (by any name or link it has).
    if (!cl.help && fnd::sameFile(options.outputPath, options.midiPath))
        return fnd::Error{2, fmt::format("\"{}\" is the MIDI file \"{}\" itself: the render would be written over "
                                         "it, so nothing is written (name another file with -o)",
                                         fnd::printable(options.outputPath), fnd::printable(options.midiPath))};
    return cl;
}

int runCommandLine(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
    auto parsed = parseCommandLine(args);
    if (!parsed) {
        err("zq_render: " + parsed.error().description + "\n");
        err(kUsage);
        return 2;
    }
    const CommandLine& cl = *parsed;
    if (cl.help) {
        out(kUsage);
        return 0;
    }
    // The unit's log: every line into the log file; on standard error everything under -v, its
    // errors and warnings in plain English otherwise.
    bool problems = false;
    // Either -v or the environment turns on the full log.
    fnd::ProgramLog::Options logOptions;
    logOptions.program = "zq_render";
    logOptions.verbose = cl.verbose || fnd::verboseFromEnvironment();
    // The second callback only sets problems, which decides the hint at the very end. problems is
    // declared before the log so that it outlives the callback's reference to it.
    fnd::ProgramLog log(logOptions, [&](std::string_view text) { err(text); },
                        [&](std::string_view) { problems = true; });
    // A log refused (its folder another user's, a link in its place) is said even when quiet.
    if (log.path().empty()) err(fmt::format("zq_render: no log file: {}\n", log.openError()));
    else if (!cl.quiet) out(fmt::format("zq_render: the log is {}\n", fnd::printable(log.path())));
    // -1 differs from every percentage, so 0% is printed too; it also records that no progress
    // line was written.
    int lastPercent = -1;
    const std::string shownOutput = fnd::printable(cl.options.outputPath);
    auto progress = [&](std::uint64_t done, std::uint64_t total) {
        // Rounded down, so 100 appears only when done reaches total: 47999 of 48000 frames is
        // still 99. A total of 0 counts as finished.
        const int percent = total ? static_cast<int>(done * 100 / total) : 100;
        if (cl.quiet || percent == lastPercent) return;
        lastPercent = percent;
        // The carriage return makes each line overwrite the one before, so no newline is written
        // until the render is over.
        out(fmt::format("\rRendering {}: {:3d}% ({:.1f} of {:.1f} s)", shownOutput, percent,
                        double(done) / cl.options.sampleRate, double(total) / cl.options.sampleRate));
    };
    const fnd::MemoryActivity doing("rendering (loading the instrument, reading the piece or writing the file)");
    auto summary = renderMidiFile(cl.options, progress);
    // Ends the progress line before anything else is printed, an error included.
    if (!cl.quiet && lastPercent >= 0) out("\n");
    if (!summary) {
        err("zq_render: " + summary.error().description + "\n");
        return 1;
    }
    // A peak of 0.5 gives -6.0 dBFS; silence is given as minus infinity.
    const double dB = summary->peak > 0 ? 20.0 * std::log10(summary->peak) : -INFINITY;
    // A file that was there is said to be replaced, as the host says it.
    out(fmt::format(
        "{}: {:.3f} s ({} frames at {} Hz), peak {:.4f} ({:.1f} dBFS), {} MIDI messages, "
        "rendered in {:.2f} s{}\n",
        fnd::printable(summary->outputPath), summary->seconds(), summary->frames, summary->sampleRate, summary->peak,
        dB, summary->events, summary->renderSeconds, summary->replacedAFile ? ", in place of the earlier file" : ""));
    // Like the summary above, this is said even under --quiet, since the file is not where it was
    // asked for.
    if (summary->outputPath != cl.options.outputPath)
        out(fmt::format("\"{}\" is there already: wrote \"{}\" instead\n", shownOutput,
                        fnd::printable(summary->outputPath)));
    if (const std::string crowd = av::crowdLine(summary->crowd, summary->sampleRate);
        !crowd.empty())
        out(crowd + "\n");
    if (const std::string tooLong = av::tooLongLine(summary->untaken); !tooLong.empty()) out(tooLong + "\n");
    // From here on the summary has already been printed, so a status of 1 can follow a line that
    // names the output file.
    if (auto kept = av::checkNothingLost(summary->untaken); !kept) {
        err("zq_render: " + kept.error().description + "\n");
        return 1;
    }
    // Notes played into a unit that made no sound at all: said with the reason, and a failure.
    if (auto sounded = av::checkRenderSounded(summary->notes, summary->peak); !sounded) {
        const std::string& why = sounded.error().description;
        // The hint is added only if the log reported a problem and the reason does not already
        // contain the word "above".
        err(fmt::format("zq_render: the unit {}{}\n", why,
                        problems && why.find("above") == std::string::npos ? " (see the errors above)" : ""));
        return 1;
    }
    return 0;
}

}  // namespace zq::render
