#pragma once
// The host program without a window: pieces through the host's whole graph (instrument, reverb,
// equaliser, limiter) into WAV files, and the main screen into a PNG file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace zq {

struct HeadlessOutput {
    std::string piece;       // the MIDI file
    std::string path;        // the audio file it becomes
    bool named = false;      // named by the user (else made up here)
    std::string usual;       // the name it would have had, had no file of that name been there
};

struct HeadlessJob {
    std::vector<HeadlessOutput> renders;
    std::string screenshot;  // empty: none
};

// Time rendered after a piece's end, for the instrument's and the reverb's tails.
constexpr double kTailSeconds = 4.0;

// The seconds to render for a piece of `seconds` with `notes` notes, or why it is not rendered.
fnd::Result<double> renderSeconds(double seconds, std::size_t notes);

// `path`, or when a file is there already the first of "<stem>-2<ext>", "<stem>-3<ext>", ... that is free.
std::string freePath(const std::string& path);

// A file the program is to write, and what it holds ("the render").
struct OutputUse {
    std::string path;
    std::string what;
};

// Why these outputs cannot be written, empty when they can: two of them are one file (by any name or
// link), or one of them is one of the pieces to be read.
std::string outputPathProblem(const std::vector<OutputUse>& outputs, const std::vector<std::string>& pieces);

// What to write: `render` (--render, one piece) and `screenshot` (--screenshot) as named, else one WAV
// file in the current folder per piece named after it (or "vozer-first-piece.wav" for the bundled
// piece), never in place of an existing file. `output` (--output) names the file of a single piece. An
// error (code 2) for a name given to several pieces, for one file named for two outputs, and for an
// output that is one of the pieces (by any name or link).
fnd::Result<HeadlessJob> planHeadlessJob(const std::vector<std::string>& pieces, const std::string& bundledPiece,
                                         const std::string& render, const std::string& output,
                                         const std::string& screenshot);

// Runs the job: 0 when every piece was written, 1 otherwise (each failure said with its reason).
int runHeadlessJob(const HeadlessJob& job);

}  // namespace zq
