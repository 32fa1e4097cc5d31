#pragma once
// The offline host: finds a component through the registry, instantiates it, and renders a MIDI
// file through it with the file driver, feeding the file's messages into the unit's render calls at
// their sample times.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/foundation/Result.h"
#include "tools/render/MidiSchedule.h"

namespace zq::render {

struct RenderOptions {
    au::AudioComponentDescription description{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0};
    std::string midiPath;
    std::string outputPath = "zq-render.wav";
    bool outputNamed = false;  // given with -o (else made up here: nothing there is replaced)
    double sampleRate = 48000;
    std::uint32_t framesPerSlice = 512;
    double tailSeconds = 2.0;  // rendered after the last message
    bool keepSliceTimes = false;  // fill RenderSummary::sliceSeconds
};

struct RenderSummary {
    std::string outputPath;
    bool replacedAFile = false;     // the file took the place of one that was there
    std::uint64_t frames = 0;
    double sampleRate = 0;
    float peak = 0;                 // largest absolute sample
    std::size_t events = 0;         // messages scheduled
    std::size_t notes = 0;          // note-ons among them
    std::size_t midiOut = 0;        // messages the unit sent to its MIDI output
    // Messages of crowded moments handed over in a later slice than their own (at most
    // au::kScheduledMessagesPerSlice go in one slice), and how much later the piece played for them.
    av::CrowdFigures crowd;
    // Messages the unit did not take: too long for it (said, not a failure), or lost (its event queue
    // was full, or the render ended first).
    av::UntakenMessages untaken;
    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0; }
    double worstSliceSeconds = 0;   // longest render call
    double renderSeconds = 0;       // wall time of the whole render
    std::vector<float> sliceSeconds;  // wall time of every render call, in order, when asked for
};

// Called from the waiting thread about ten times a second: frames done of all.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The first component matching the description, instantiated on this thread.
fnd::Result<std::shared_ptr<au::AUAudioUnit>> instantiate(const au::AudioComponentDescription& description);

// Renders `events` through `unit` into a file of `totalFrames` frames. The unit is prepared here
// (output format at the rate, slice limit, render resources).
fnd::Result<RenderSummary> renderEvents(au::AUAudioUnit& unit, const std::vector<ScheduledEvent>& events,
                                        std::uint64_t totalFrames, const RenderOptions& options,
                                        const ProgressFn& progress = {});

// The frames to render for `events` (sorted by frame) of the piece measured as `piece`: up to the last
// message's hand-over and the tail after it; or why the piece is not rendered (no notes, its last message
// later than three hours).
fnd::Result<std::uint64_t> renderFrames(const std::vector<ScheduledEvent>& events, const av::PieceMeasure& piece,
                                        const RenderOptions& options);

// The whole job: registry, MIDI file, render.
fnd::Result<RenderSummary> renderMidiFile(const RenderOptions& options, const ProgressFn& progress = {});

// Whether a file can be written at `path`: an extension the file driver writes (.wav, .aif, .aiff,
// .aifc), a target of a kind that is written and a folder that exists and takes the file. Nothing is
// created.
fnd::Result<void> checkOutputPath(const std::string& path, bool named = true);

// "aumu" -> code; the text must be exactly four characters.
fnd::Result<au::FourCharCode> parseCode(const std::string& text);

}  // namespace zq::render
