#include "host/app/HeadlessRender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/HostOptions.h"
#include "host/app/ViewController.h"
#include "host/engine/ExternalAudioUnit.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "shared/midi/FileMemory.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/drivers/AudioFileWriter.h"
#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/OutputFile.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"

namespace zq {

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The render's progress on standard output, in zq_render's form, once it has taken a few seconds:
// one line rewritten in place on a terminal, else a line at every tenth.
class RenderProgress {
public:
    explicit RenderProgress(const std::string& path)
        : path_(fnd::printable(path)),
          terminal_(::isatty(STDOUT_FILENO) == 1),
          start_(std::chrono::steady_clock::now()) {}
    ~RenderProgress() {
        if (shown_ && terminal_) std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    void update(std::int64_t done, std::int64_t total, double rate) {
        const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(100, done * 100 / total)) : 100;
        if (percent == lastPercent_) return;
        if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(3)) return;
        if (!terminal_ && shown_ && percent / 10 == lastPercent_ / 10 && percent < 100) return;
        lastPercent_ = percent;
        shown_ = true;
        const std::string line = fmt::format("Rendering {}: {:3d}% ({:.1f} of {:.1f} s)", path_, percent,
                                             double(done) / rate, double(total) / rate);
        std::fputs(terminal_ ? ("\r" + line).c_str() : (line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

private:
    std::string path_;  // as shown
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
    int lastPercent_ = -1;
};

// Waits (running the main queue) until `done` or `seconds` pass.
template <typename P>
bool waitFor(P done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        fnd::RunLoop::main().runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a MIDI file holds for a render (its notes and its length, measured as zq_render measures it), or
// why it cannot be read.
fnd::Result<av::PieceMeasure> measurePieceFile(const std::string& path) {
    if (auto why = midiFileMemoryRefusal(path)) return fnd::Error{-50, *why};
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    std::string reason;
    const au::OSStatus status =
        au::MusicSequenceFileLoad(sequence, fnd::URL::fileURL(path), au::kMusicSequenceFile_MIDIType, 0, &reason);
    if (status != au::noErr) {
        if (reason.empty()) reason = fmt::format("status {}", status);
        return fnd::Error{status, "the MIDI file could not be read: " + reason};
    }
    return av::measurePiece(sequence);
}

// A made-up name another program took while this one rendered.
void tookMeanwhile(const std::string& planned, const std::string& written) {
    say(fmt::format("\"{}\" was made by another program meanwhile: writing \"{}\" instead", fnd::printable(planned),
                    fnd::printable(written)));
}

}  // namespace

fnd::Result<double> renderSeconds(double seconds, std::size_t notes) {
    if (auto playable = av::checkPieceNotes(notes); !playable) return playable.error();
    // Notes of no length at the start make a piece of no length: its tail is what is heard.
    if (auto length = av::checkPieceLength(seconds); !length) return length.error();
    return seconds + kTailSeconds;
}

std::string freePath(const std::string& path) {
    if (!exists(path)) return path;
    for (int n = 2; n < 10000; ++n) {
        const std::string candidate = fnd::numberedName(path, n);
        if (!exists(candidate)) return candidate;
    }
    return path;
}

std::string outputPathProblem(const std::vector<OutputUse>& outputs, const std::vector<std::string>& pieces) {
    // One file for two outputs keeps only the last written; an output in place of a piece destroys it.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const auto& piece : pieces)
            if (fnd::sameFile(outputs[i].path, piece))
                return fmt::format("\"{}\" is the piece \"{}\" itself: {} would be written over it, so nothing "
                                   "is written (name another file)",
                                   fnd::printable(outputs[i].path), fnd::printable(piece), outputs[i].what);
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (fnd::sameFile(outputs[i].path, outputs[j].path))
                return fmt::format("\"{}\" is named for both {} and {}: one would be written over the other, so "
                                   "nothing is written (name two files)",
                                   fnd::printable(outputs[j].path), outputs[i].what, outputs[j].what);
    }
    return {};
}

fnd::Result<HeadlessJob> planHeadlessJob(const std::vector<std::string>& pieces, const std::string& bundledPiece,
                                         const std::string& render, const std::string& output,
                                         const std::string& screenshot) {
    HeadlessJob job;
    const std::string named = !render.empty() ? render : output;
    if (!named.empty() && pieces.size() > 1)
        return fnd::Error{2, fmt::format("\"{}\" names one file, but {} pieces were given", fnd::printable(named),
                                         pieces.size())};
    if (pieces.empty()) {
        if (bundledPiece.empty())
            return fnd::Error{1, "no bundled piece was found next to the program (is the instrument's bundle staged?)"};
        if (named.empty()) job.renders.push_back({bundledPiece, freePath("vozer-first-piece.wav"), false, "vozer-first-piece.wav"});
        else job.renders.push_back({bundledPiece, named, true, named});
    } else {
        for (const auto& piece : pieces) {
            if (!named.empty()) {
                job.renders.push_back({piece, named, true, named});
                continue;
            }
            // Beside the others of this job too: two pieces of one name get two files.
            const std::string usual = fs::path(piece).stem().string() + ".wav";
            std::string path = freePath(usual);
            for (int n = 2; std::any_of(job.renders.begin(), job.renders.end(),
                                        [&](const HeadlessOutput& o) { return o.path == path; });
                 ++n)
                path = freePath(fmt::format("{}-{}.wav", fs::path(piece).stem().string(), n));
            job.renders.push_back({piece, path, false, usual});
        }
    }
    job.screenshot = screenshot;
    std::vector<OutputUse> outputs;
    for (const auto& r : job.renders) outputs.push_back({r.path, "the render"});
    if (!job.screenshot.empty()) outputs.push_back({job.screenshot, "the screenshot"});
    std::vector<std::string> read;
    for (const auto& r : job.renders) read.push_back(r.piece);
    if (std::string problem = outputPathProblem(outputs, read); !problem.empty()) return fnd::Error{2, problem};
    return job;
}

int runHeadlessJob(const HeadlessJob& job) {
    // An interrupted render leaves no partial file behind.
    fnd::removePartialFilesOnSignal();
    for (std::size_t i = 0; i < job.renders.size(); ++i) {
        const HeadlessOutput& r = job.renders[i];
        if (r.named || r.path == r.usual) continue;
        // Two pieces of one name: the later one's file is named after the earlier one's, not after a file there.
        const bool inJob = std::any_of(job.renders.begin(), job.renders.begin() + std::ptrdiff_t(i),
                                       [&](const HeadlessOutput& o) { return o.path == r.usual; });
        if (inJob)
            say(fmt::format("\"{}\" is written for an earlier piece of the same name: writing \"{}\" instead",
                            fnd::printable(r.usual), fnd::printable(r.path)));
        else
            say(fmt::format("\"{}\" is there already: writing \"{}\" instead", fnd::printable(r.usual),
                            fnd::printable(r.path)));
    }
    // Files that cannot be read, hold no notes or last too long are refused before the instrument loads.
    int failures = 0;
    std::vector<std::pair<const HeadlessOutput*, av::PieceMeasure>> playable;
    for (const HeadlessOutput& out : job.renders) {
        auto piece = measurePieceFile(out.piece);
        auto seconds = piece ? renderSeconds(piece->lastMessageSeconds, piece->notes) : fnd::Result<double>(piece.error());
        if (seconds) {
            playable.emplace_back(&out, *piece);
            continue;
        }
        say(fmt::format("cannot render \"{}\": {}", fnd::printable(out.piece), seconds.error().description));
        ++failures;
    }
    if (playable.empty() && job.screenshot.empty()) return 1;
    auto& options = HostOptions::current();
    options.manualRendering = true;
    auto delegate = std::make_shared<AppDelegate>();
    auto scene = std::make_shared<SceneDelegate>();
    fnd::MainQueue::setMainThread();
    ui::UIApplication::shared().launch(delegate, scene);
    auto window = scene->window;
    window->makeKeyAndVisible();
    auto screen = ViewController::shared();
    if (!screen || !screen->audioEngine) {
        say("the main screen did not load");
        return 1;
    }
    auto host = screen->audioEngine;
    // The bound is against an instrument that never comes: on a busy machine loading it may take long.
    if (!waitFor([&] { return host->isInstrumentReady(); }, 180)) {
        say("the instrument was not found or did not start (the log has the details)");
        return 1;
    }
    waitFor([&] { return screen->instrumentViewController() != nullptr; }, 2);
    // Each piece ends where this render says, the same however fast the machine renders.
    host->setPieceEndLeftToRender(true);

    const double rate = options.driverOptions.sampleRate;
    // What the instrument holds before the first piece, and the render's time there: each later one
    // starts from both again.
    const auto unit = host->instrument() ? host->instrument()->audioUnit0() : nullptr;
    const auto startState = unit && playable.size() > 1 ? unit->fullState() : std::nullopt;
    const std::int64_t startTime = host->engine()->manualRenderingSampleTime();
    const auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(rate, 2), 512);
    bool first = true;
    for (const auto& [output, piece] : playable) {
        const HeadlessOutput& out = *output;
        // Each file is a render of its own piece, as alone: nothing of the piece before may sound in it,
        // and its controllers (which the reset of all controllers at a load keeps, volume and pan among
        // them) start where they started for the first. The reset silences every node and puts the
        // instrument's samplers back as new; its state then sends its own settings to them again. The
        // render's time goes back to where the first piece started: the samplers' voices step their
        // envelopes and gains on a grid of sample times, and a piece started off that grid's phase sounds
        // a little otherwise. The window keeps the instrument as it is from one piece to the next, as a
        // hardware one does.
        if (!first) {
            for (const auto& node : host->engine()->attachedNodes()) node->reset();
            if (startState) {
                unit->setFullState(startState);
                // The instrument hands its settings to its samplers in its next render call: a slice
                // before the piece starts, not written, so that they come before the piece's first note.
                host->engine()->renderOffline(512, *buffer);
            }
            host->engine()->setManualRenderingSampleTime(startTime);
        }
        first = false;
        const std::size_t notes = piece.notes;
        const auto refuse = [&](const std::string& why) {
            say(fmt::format("cannot render \"{}\": {}", fnd::printable(out.piece), why));
            ++failures;
        };
        host->loadMIDIFile(fnd::URL::fileURL(out.piece));
        const double seconds = *renderSeconds(piece.lastMessageSeconds, notes);  // refused above when it is not
        if (!host->playSequencer()) {
            refuse(fmt::format("the piece could not be played: {}",
                               host->sequencer() ? "the host's sequencer did not start (the log has its error)"
                                                 : "the host's sequencer could not load it (the log has its error)"));
            continue;
        }
        auto total = std::int64_t(std::ceil(seconds * rate));
        // A name made up here is never put in place of a file another program wrote meanwhile.
        auto file = av::AudioFileWriter::create(out.path, rate, 2, std::uint64_t(total),
                                                out.named ? fnd::OutputName::given : fnd::OutputName::madeUp);
        if (!file) {
            host->pauseSequencer();
            refuse(file.error().description);
            continue;
        }
        std::vector<float> interleaved(1024);
        double peak = 0;
        std::string failure;
        const auto pieceEnd = std::int64_t(std::ceil(piece.lastMessageSeconds * rate));
        const auto tail = std::int64_t(std::ceil(kTailSeconds * rate));
        const auto longest = std::int64_t((av::kLongestPieceSeconds + kTailSeconds) * rate);
        auto sequencer = host->sequencer();
        // What the instrument does not take of the piece's messages is counted over this render.
        const std::int64_t startSample = host->engine()->manualRenderingSampleTime();
        const std::uint64_t droppedBefore = unit ? unit->scheduledEvents().droppedCount() : 0;
        const std::uint64_t tooLongBefore = unit ? unit->scheduledEvents().tooLongCount() : 0;
        std::optional<RenderProgress> progress(std::in_place, out.path);
        // Messages the instrument could not take (its queue full), and where the render was at the first.
        const auto lostSoFar = [&]() -> std::uint64_t {
            if (!unit) return 0;
            const au::AUAudioUnitEventQueue& queue = unit->scheduledEvents();
            return (queue.droppedCount() - droppedBefore) - (queue.tooLongCount() - tooLongBefore);
        };
        std::int64_t firstLost = -1;
        for (std::int64_t done = 0; done < total && failure.empty();) {
            const auto frames = av::AVAudioFrameCount(std::min<std::int64_t>(512, total - done));
            const std::uint64_t lateBefore = sequencer ? sequencer->crowd().count() : 0;
            if (host->engine()->renderOffline(frames, *buffer) != av::AVAudioEngineManualRenderingStatus::Success) {
                failure = fmt::format("the host's render stopped at {:.1f} s", double(done) / rate);
                break;
            }
            const float* l = buffer->floatChannelData()[0];
            const float* r = buffer->floatChannelData()[1];
            for (av::AVAudioFrameCount i = 0; i < frames; ++i) {
                interleaved[2 * i] = l[i];
                interleaved[2 * i + 1] = r[i];
                peak = std::max({peak, double(std::fabs(l[i])), double(std::fabs(r[i]))});
            }
            if (auto written = (*file)->write(interleaved.data(), frames); !written) failure = written.error().description;
            if (firstLost < 0 && lostSoFar() > 0) firstLost = done;
            done += frames;
            fnd::RunLoop::main().runReady();
            // Messages of a crowded moment that waited for this slice: the tail follows the last of them,
            // and the piece, which waited for them.
            if (sequencer && sequencer->crowd().count() != lateBefore)
                total = std::min(longest, std::max(total, av::renderEndFrame(pieceEnd + sequencer->crowd().waitedFrames(),
                                                                             done, tail)));
            // Still waiting at the end: go on, a slice at a time, until they are handed over.
            if (done == total && sequencer && sequencer->hasWaitingMessages() && done < longest) total += frames;
            progress->update(done, total, rate);
        }
        progress.reset();
        host->pauseSequencer();
        av::UntakenMessages untaken;
        if (unit) {
            const au::AUAudioUnitEventQueue& queue = unit->scheduledEvents();
            untaken.tooLong = queue.tooLongCount() - tooLongBefore;
            untaken.firstTooLongSeconds = double(queue.firstTooLongTime() - startSample) / rate;
            untaken.firstTooLongLength = queue.firstTooLongLength();
            untaken.longestTaken = queue.maximumMessageLength();
            untaken.lost = lostSoFar();
            untaken.firstLostSeconds = double(std::max<std::int64_t>(firstLost, 0)) / rate;
        }
        // Those too long even to be kept by the sequencer are left out when the piece loads.
        if (sequencer && sequencer->messagesTooLong().count > 0) {
            const auto& loadTooLong = sequencer->messagesTooLong();
            if (untaken.tooLong == 0 || loadTooLong.firstSeconds < untaken.firstTooLongSeconds) {
                untaken.firstTooLongSeconds = loadTooLong.firstSeconds;
                untaken.firstTooLongLength = loadTooLong.firstLength;
            }
            untaken.tooLong += loadTooLong.count;
        }
        const bool replaces = (*file)->replacesAFile();
        // A render that lost messages is a failure: its file is not put in place of anything.
        if (failure.empty())
            if (auto kept = av::checkNothingLost(untaken); !kept)
                failure = fmt::format("cannot render \"{}\": {}", fnd::printable(out.piece), kept.error().description);
        if (failure.empty()) {
            if (auto committed = (*file)->commit(); !committed) failure = committed.error().description;
        }
        const std::string written = (*file)->path();
        file->reset();
        if (!failure.empty()) {
            say(failure);
            say(fmt::format("\"{}\" was not written{}", fnd::printable(out.path),
                            replaces ? "; the earlier file there is unchanged" : ""));
            ++failures;
            continue;
        }
        if (written != out.path) tookMeanwhile(out.path, written);
        std::printf("%s: %.3f s through the host (reverb, equaliser, limiter), peak %.4f (%.1f dBFS)%s\n",
                    fnd::printable(written).c_str(), double(total) / rate, peak,
                    peak > 0 ? 20 * std::log10(peak) : -INFINITY, replaces ? ", in place of the earlier file" : "");
        if (sequencer) {
            av::CrowdFigures figures = sequencer->crowd().figures();
            figures.firstLateFrame -= startSample;
            const std::string crowd = av::crowdLine(figures, rate);
            if (!crowd.empty()) std::printf("%s\n", crowd.c_str());
        }
        if (const std::string tooLong = av::tooLongLine(untaken); !tooLong.empty()) std::printf("%s\n", tooLong.c_str());
        std::fflush(stdout);
        if (auto sounded = av::checkRenderSounded(notes, peak); !sounded)
            refuse(fmt::format("the host {}", sounded.error().description));
    }
    if (!job.screenshot.empty()) {
        // The last notes' animations run half a second past them on screen, while the render outpaces
        // the screen's ticks: let them end, so the picture shows the screen once the piece is over.
        waitFor([] { return false; }, 1.0);
        window->layoutIfNeeded();
        const bool replaces = exists(job.screenshot);
        std::string written;
        if (ui::renderToContext(*window, 1)->writePNG(job.screenshot, false, &written)) {
            if (written != job.screenshot) tookMeanwhile(job.screenshot, written);
            std::printf("%s: the main screen%s\n", fnd::printable(written).c_str(),
                        replaces ? ", in place of the earlier file" : "");
        } else {
            say(fmt::format("\"{}\" was not written (the log says why)", fnd::printable(job.screenshot)));
            ++failures;
        }
    }
    ui::UIApplication::shared().terminate();
    fnd::MainQueue::drain();
    return failures == 0 ? 0 : 1;
}

}  // namespace zq
