#include "tools/render/Renderer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <sndfile.h>
#include <unistd.h>

#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/drivers/AudioFileWriter.h"
#include "platform/avfoundation/drivers/FileDriver.h"
#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/OutputFile.h"

namespace zq::render {

fnd::Result<au::FourCharCode> parseCode(const std::string& text) {
    auto code = au::fourCCFromString(text);
    if (!code) return fnd::Error{-50, fmt::format("\"{}\" is not a four-character code", fnd::printable(text))};
    return *code;
}

fnd::Result<void> checkOutputPath(const std::string& path, bool named) {
    if (av::audioContainerForPath(path) == 0)
        return fnd::Error{-50, fmt::format("cannot write \"{}\": the output must be a .wav or .aif/.aiff file",
                                           fnd::printable(path))};
    if (auto writable = fnd::OutputFile::check(path, named ? fnd::OutputName::given : fnd::OutputName::madeUp); !writable)
        return fnd::Error{-50, writable.error().description};
    return {};
}

namespace {
bool isNoteOn(const ScheduledEvent& e) { return e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0; }
}  // namespace

fnd::Result<std::shared_ptr<au::AUAudioUnit>> instantiate(const au::AudioComponentDescription& description) {
    auto& registry = au::AudioComponentRegistry::shared();
    auto found = registry.componentsMatching(description);
    if (found.empty()) {
        return fnd::Error{-1, fmt::format("no component matches {} (searched: memory, ZQ_COMPONENT_PATH and the "
                                          "component folders)",
                                          au::describe(description))};
    }
    return registry.instantiateNow(found.front());
}

fnd::Result<RenderSummary> renderEvents(au::AUAudioUnit& unit, const std::vector<ScheduledEvent>& events,
                                        std::uint64_t totalFrames, const RenderOptions& options,
                                        const ProgressFn& progress) {
    if (unit.outputBusses().count() == 0) return fnd::Error{-10868, "the unit has no output bus"};
    if (auto set = unit.outputBusses()[0].setFormat(au::AUAudioFormat::standard(options.sampleRate, 2)); !set)
        return fnd::Error{set.error().code, "the unit refuses the output format: " + set.error().description};
    unit.setMaximumFramesToRender(options.framesPerSlice);
    std::atomic<std::size_t> midiOut{0};
    const au::AUAudioUnitEventQueue& queue = unit.scheduledEvents();
    const std::uint64_t droppedBefore = queue.droppedCount(), tooLongBefore = queue.tooLongCount();
    unit.setMIDIOutputEventBlock([&midiOut](au::AUEventSampleTime, std::uint8_t, std::size_t, const std::uint8_t*) {
        midiOut.fetch_add(1, std::memory_order_relaxed);
        return au::noErr;
    });
    if (auto allocated = unit.allocateRenderResources(); !allocated)
        return fnd::Error{allocated.error().code, "the unit could not allocate: " + allocated.error().description};

    av::AudioDriverOptions driverOptions;
    driverOptions.filePath = options.outputPath;
    driverOptions.filePathMadeUp = !options.outputNamed;
    driverOptions.sampleRate = options.sampleRate;
    driverOptions.framesPerSlice = options.framesPerSlice;
    driverOptions.fileSeconds = double(totalFrames) / options.sampleRate;
    av::FileDriver driver(driverOptions);

    const au::AURenderBlock& render = unit.renderBlock();
    const au::AUScheduleMIDIEventBlock& schedule = unit.scheduleMIDIEventBlock();
    std::size_t next = 0;
    av::CrowdPacer pacer;
    float peak = 0;
    double worst = 0;
    // Sized before the render starts: the render thread only writes into it.
    std::vector<float> sliceSeconds(options.keepSliceTimes ? totalFrames / options.framesPerSlice + 2 : 0);
    std::size_t slices = 0;
    au::OSStatus failure = au::noErr;
    // Messages the unit could not take: counted slice by slice, with where the first went.
    const auto lostSoFar = [&] {
        return (queue.droppedCount() - droppedBefore) - (queue.tooLongCount() - tooLongBefore);
    };
    std::int64_t firstLostFrame = -1;
    auto callback = [&](const au::AudioTimeStamp& ts, av::AVAudioFrameCount frames, au::AudioBufferList& output) {
        const auto t = static_cast<std::int64_t>(ts.mSampleTime);
        const auto begin = std::chrono::steady_clock::now();
        pacer.beginSlice(t, frames);
        for (; next < events.size() && pacer.fits(double(events[next].frame), events[next].bytes.size()); ++next)
            schedule(pacer.take(events[next].frame, events[next].bytes.size()), 0, events[next].bytes.size(),
                     events[next].bytes.data());
        pacer.endSlice(next < events.size() && pacer.due(double(events[next].frame)));
        if (firstLostFrame < 0 && lostSoFar() > 0) firstLostFrame = t;
        au::AudioUnitRenderActionFlags flags = 0;
        const au::OSStatus status = render(&flags, &ts, frames, 0, &output, nullptr);
        // Offline, the rest of a sample a note has just started is read before the next slice; its head
        // carries the note until then.
        av::SampleCache::shared().readWanted();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        worst = std::max(worst, took);
        if (slices < sliceSeconds.size()) sliceSeconds[slices++] = float(took);
        if (status != au::noErr && failure == au::noErr) failure = status;
        for (std::uint32_t b = 0; b < output.mNumberBuffers; ++b) {
            const float* samples = static_cast<const float*>(output.mBuffers[b].mData);
            for (av::AVAudioFrameCount i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
        }
    };
    // Messages within the rendered length still waiting for a slice at its end count as lost too.
    const auto untakenNow = [&] {
        av::UntakenMessages untaken;
        const std::int64_t waited = pacer.ledger().waitedFrames(), rendered = std::int64_t(driver.framesRendered());
        const auto waiting = std::count_if(events.begin() + std::ptrdiff_t(next), events.end(),
                                           [&](const ScheduledEvent& e) { return e.frame + waited < rendered; });
        untaken.tooLong = queue.tooLongCount() - tooLongBefore;
        untaken.firstTooLongSeconds = double(queue.firstTooLongTime()) / options.sampleRate;
        untaken.firstTooLongLength = queue.firstTooLongLength();
        untaken.longestTaken = queue.maximumMessageLength();
        untaken.lost = lostSoFar() + std::uint64_t(waiting);
        untaken.firstLostSeconds = double(firstLostFrame >= 0 ? firstLostFrame : rendered) / options.sampleRate;
        return untaken;
    };
    // A render that lost messages is not put in place of anything.
    driver.setCompletionCheck([&]() -> std::string {
        if (auto kept = av::checkNothingLost(untakenNow()); !kept)
            return fmt::format("{}, so \"{}\" was not written", kept.error().description,
                               fnd::printable(options.outputPath));
        return {};
    });
    const auto started = std::chrono::steady_clock::now();
    if (auto s = driver.start(callback); !s) {
        unit.deallocateRenderResources();
        return s.error();
    }
    // The end of the render is waited for, not polled: a short render returns as soon as its file is
    // closed. Meanwhile the main queue runs and the progress line moves every tenth of a second.
    while (!driver.waitUntilFinished(0.1)) {
        fnd::MainQueue::drain();
        if (progress) progress(driver.framesRendered(), totalFrames);
    }
    fnd::MainQueue::drain();
    if (progress) progress(driver.framesRendered(), totalFrames);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool complete = driver.isFinished();
    const std::uint64_t rendered = driver.framesRendered();
    driver.close();
    unit.deallocateRenderResources();
    unit.setMIDIOutputEventBlock({});
    fnd::MainQueue::drain();
    if (!complete) {
        const std::string& why = driver.failure();
        return fnd::Error{
            -36, why.empty() ? fmt::format("writing \"{}\" stopped early", fnd::printable(options.outputPath)) : why};
    }
    if (failure != au::noErr) return fnd::Error{failure, fmt::format("the unit's render call failed ({})", failure)};

    RenderSummary summary;
    summary.outputPath = driver.path();
    summary.replacedAFile = driver.replacedAFile();
    summary.frames = rendered;
    summary.sampleRate = options.sampleRate;
    summary.peak = peak;
    summary.events = events.size();
    summary.notes = std::size_t(std::count_if(events.begin(), events.end(), isNoteOn));
    summary.midiOut = midiOut.load();
    summary.crowd = pacer.ledger().figures();
    summary.untaken = untakenNow();
    summary.worstSliceSeconds = worst;
    sliceSeconds.resize(slices);
    summary.sliceSeconds = std::move(sliceSeconds);
    summary.renderSeconds = wall;
    return summary;
}

namespace {

// The frames to render: until the last message has reached the unit, handed over as the render hands
// it over (a crowded moment waits for later slices and holds the rest of the piece back), then the tail.
std::int64_t renderEnd(const std::vector<ScheduledEvent>& events, std::uint32_t framesPerSlice, std::int64_t tail) {
    const std::int64_t frames = framesPerSlice;
    av::CrowdPacer pacer;
    std::int64_t sliceStart = 0, last = 0;
    for (std::size_t next = 0; next < events.size(); sliceStart += frames) {
        // Nothing waiting: on to the slice of the next message.
        if (const std::int64_t ahead = events[next].frame - pacer.pieceFrame(); ahead >= frames) {
            sliceStart += ahead / frames * frames;
            pacer.restart(pacer.pieceFrame() + ahead / frames * frames);
        }
        pacer.beginSlice(sliceStart, frames);
        for (; next < events.size() && pacer.fits(double(events[next].frame), events[next].bytes.size()); ++next)
            last = std::max(last, pacer.take(events[next].frame, events[next].bytes.size()));
        pacer.endSlice(next < events.size() && pacer.due(double(events[next].frame)));
    }
    // A message handed over late is rendered with the whole slice it went into.
    return av::renderEndFrame(last, pacer.ledger().lastLateSliceEnd(), tail);
}

}  // namespace

fnd::Result<std::uint64_t> renderFrames(const std::vector<ScheduledEvent>& events, const av::PieceMeasure& piece,
                                        const RenderOptions& options) {
    if (auto playable = av::checkPieceNotes(piece.notes); !playable)
        return fnd::Error{-50, fmt::format("cannot render \"{}\": {}", fnd::printable(options.midiPath),
                                           playable.error().description)};
    // The limit is on the piece, up to its last message, not on the tail asked for after it.
    if (auto length = av::checkPieceLength(piece.lastMessageSeconds); !length)
        return fnd::Error{
            -50, fmt::format("cannot render \"{}\": {}", fnd::printable(options.midiPath), length.error().description)};
    const auto tail = std::int64_t(std::llround(options.tailSeconds * options.sampleRate));
    // A note of no length at the very start still gets a slice, and its tail.
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(renderEnd(events, options.framesPerSlice, tail), options.framesPerSlice));
}

fnd::Result<RenderSummary> renderMidiFile(const RenderOptions& options, const ProgressFn& progress) {
    if (!(options.sampleRate >= 8000 && options.sampleRate <= 384000))
        return fnd::Error{-50, fmt::format("sample rate {} is outside 8000-384000", options.sampleRate)};
    if (options.framesPerSlice == 0 || options.framesPerSlice > 4096)
        return fnd::Error{-50, fmt::format("slice size {} is outside 1-4096", options.framesPerSlice)};
    if (!(options.tailSeconds >= 0 && options.tailSeconds <= 600))
        return fnd::Error{-50, "the tail must be 0-600 seconds"};
    // The output is checked first, so a wrong path costs no instrument load.
    if (auto writable = checkOutputPath(options.outputPath, options.outputNamed); !writable) return writable.error();
    std::vector<ScheduledEvent> events;
    av::PieceMeasure piece;
    {
        auto sequence = readMidiFile(options.midiPath);
        if (!sequence) return sequence.error();
        piece = av::measurePiece(*sequence);
        events = scheduleSequence(*sequence, options.sampleRate);
    }  // the sequence's memory goes back before the render
    auto frames = renderFrames(events, piece, options);
    if (!frames) return frames.error();
    const std::uint64_t totalFrames = *frames;
    if (av::audioContainerForPath(options.outputPath) == SF_FORMAT_AIFF &&
        totalFrames > av::AudioFileWriter::kAiffMaxBytes / (2 * sizeof(float)))
        return fnd::Error{-50,
                          fmt::format("cannot write \"{}\": {:.1f} GiB of samples do not fit an AIFF file (2 GiB at "
                                      "most); write a .wav file instead",
                                      fnd::printable(options.outputPath), double(totalFrames) * 8 / double(1u << 30))};
    // Samples come in as the notes ask for them: the piece's first sample is written without reading
    // every recording of the model first.
    av::SampleCache::shared().setLoading(av::SampleCache::Loading::onDemand);
    auto unit = instantiate(options.description);
    if (!unit) return unit.error();
    auto summary = renderEvents(**unit, events, totalFrames, options, progress);
    return summary;
}

}  // namespace zq::render
