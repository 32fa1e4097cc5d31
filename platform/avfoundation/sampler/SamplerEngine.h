#pragma once
// The sample-playback engine behind the platform sampler unit: renders MIDI to stereo audio from a
// loaded sampler instrument, sample-accurately. Loading, parameters and MIDI sending happen on other
// threads; `render` runs on the render thread and allocates nothing, takes no lock and does no I/O.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/sampler/SamplerInstrument.h"
#include "platform/foundation/PackedPropertyList.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"

namespace av {

class SamplerEngine {
public:
    static constexpr int kMaxVoices = 256;                 // largest "voice count"
    static constexpr au::AUAudioFrameCount kDefaultMaximumFramesToRender = 512;

    SamplerEngine();
    ~SamplerEngine();
    SamplerEngine(const SamplerEngine&) = delete;
    SamplerEngine& operator=(const SamplerEngine&) = delete;

    // Life cycle (not while rendering). Allocation prepares voices and buffers for the rate and the
    // largest slice; a render before it fails with -10867, a larger slice with -10874.
    fnd::Result<void> allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames);
    void deallocateRenderResources();
    bool renderResourcesAllocated() const { return allocated_.load(std::memory_order_acquire); }
    double sampleRate() const { return sampleRate_; }
    au::AUAudioFrameCount maximumFramesToRender() const { return maxFrames_; }
    // Taken only while no render resources are allocated.
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) {
        if (!renderResourcesAllocated() && frames > 0) maxFrames_ = frames;
    }
    // Silences every voice at the start of the next slice; the loaded instrument stays.
    void reset();

    // Loading (any non-render thread). The instrument is built on the calling thread and swapped in at
    // the start of a slice; on failure the previous instrument keeps playing.
    fnd::Result<void> loadInstrument(fnd::PlistValue preset, const SampleSearch& search = {});
    // A sampler preset file (".aupreset", XML or binary property list); samples are also looked for
    // beside it and in `soundsFolder` for "/*SOUNDS*/". EXS instruments and other files are refused.
    fnd::Result<void> loadInstrumentFile(const std::string& path, const std::string& soundsFolder = {});
    // One zone per file: root key from the file's instrument chunk, else the first digits of its
    // name, else 60 plus its index; the key ranges tile the keyboard.
    fnd::Result<void> loadAudioFiles(const std::vector<std::string>& paths);
    // The loaded preset: every top-level key, absolute sample paths, loop points. Kept packed (a large
    // preset's tree would hold megabytes for the rare reader), and unpacked into a new tree per call.
    fnd::PlistValue fullState() const;
    bool hasInstrument() const;
    // Whether the instrument it holds has a zone that plays a sample (a new engine's empty one has none).
    bool hasSoundingInstrument() const;
    // Frees instruments the render thread has let go of (also done by every load).
    void collectGarbage();

    // Unit parameters, any thread.
    void setMasterGain(float dB);        // -90 .. +12
    float masterGain() const { return masterGain_.load(std::memory_order_relaxed); }
    void setStereoPan(float pan);        // -100 .. 100
    float stereoPan() const { return stereoPan_.load(std::memory_order_relaxed); }
    void setGlobalTuning(float cents);   // -2400 .. 2400
    float globalTuning() const { return globalTuning_.load(std::memory_order_relaxed); }

    // MIDI from any non-render thread: applied at the start of the next slice; a time of
    // "immediate + k" waits until frame k after that start, an absolute sample time until it is reached.
    bool sendMIDIEvent(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    bool scheduleMIDIEvent(au::AUEventSampleTime eventSampleTime, std::uint8_t cable, std::size_t length,
                           const std::uint8_t* bytes);

    // Renders one slice into `output` (overwriting it). Buffers with null data are pointed at the
    // engine's own buffers. Events of the list are applied at their frames.
    au::OSStatus render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frameCount,
                        const au::AURenderEvent* events, au::AudioBufferList* output);

    // Voices sounding after the last slice.
    int activeVoiceCount() const { return activeVoices_.load(std::memory_order_relaxed); }
    // Render thread: whether the last slice was all zeros (no voice sounded in it).
    bool lastSliceSilent() const { return lastSliceSilent_; }

    struct Impl;

private:
    void publish(std::unique_ptr<SamplerInstrument> instrument, const fnd::PlistValue& state);

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> allocated_{false};
    double sampleRate_ = 44100;
    au::AUAudioFrameCount maxFrames_ = kDefaultMaximumFramesToRender;
    std::atomic<float> masterGain_{0}, stereoPan_{0}, globalTuning_{0};
    std::atomic<int> activeVoices_{0};
    std::atomic<SamplerInstrument*> next_{nullptr};
    std::atomic<bool> resetRequested_{false};
    bool lastSliceSilent_ = false;  // render thread
    mutable std::mutex stateMutex_;  // guards state_ and the loaders, never taken by render
    fnd::PackedPlist state_;
    bool hasState_ = false;
    bool sounding_ = false;
};

}  // namespace av
