#pragma once
// The instrument's effect processor. Each render cycle the two samplers render into the output buffer one
// after the other; the kernel adds each rendering into its accumulators, then moves the sum back to the
// output and runs the effect chain on it: bass shelves, limiter, room reverb, string-resonance reverb,
// stereo width and compander. It also holds the 20 global and 128 velocity parameter slots.

#include "kernel/AGC2.h"
#include "kernel/Compander2.h"
#include "kernel/Faltungshall.h"
#include "kernel/ParameterAddresses.h"
#include "kernel/StereoProcessor.h"
#include "kernel/VCEQ.h"
#include "kernel/VCShaper.h"
#include "kernel/revmodel.h"
#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zq {

using KernelMIDIOutputBlock = std::function<au::OSStatus(au::AUEventSampleTime eventSampleTime, std::uint8_t cable,
                                                         std::size_t length, const std::uint8_t* midiBytes)>;
using KernelCallbackBlock = std::function<void()>;

// Splits a render cycle at the sample times of its render events.
class DSPKernel {
public:
    virtual void process(std::uint32_t frameCount, std::uint32_t bufferOffset) = 0;
    virtual void accumulate(std::uint32_t frameCount, std::uint32_t bufferOffset) = 0;
    virtual void processEffectChain(std::uint32_t frameCount, std::uint32_t bufferOffset) = 0;
    virtual void handleParameterEvent(std::uint64_t address, float value) = 0;
    virtual void handleMIDIEvent(const au::AURenderEvent& event) = 0;

    // `midiOut` is kept (by reference; it must outlive the call) and not called.
    void processWithEvents(const au::AudioTimeStamp* timestamp, std::uint32_t frameCount,
                           const au::AURenderEvent* events, const KernelMIDIOutputBlock* midiOutBlock);
    void performAllSimultaneousEvents(std::int64_t now, const au::AURenderEvent*& event);
    void handleOneEvent(const au::AURenderEvent& event);

    const KernelMIDIOutputBlock* midiOut = nullptr;

protected:
    DSPKernel() = default;
    ~DSPKernel() = default;
};

class ZOVQuintara_DSPKernel final : public DSPKernel {
public:
    static constexpr std::uint32_t kDefaultAccumulatorFrames = 4096;

    ZOVQuintara_DSPKernel();
    ZOVQuintara_DSPKernel(const ZOVQuintara_DSPKernel&) = delete;
    ZOVQuintara_DSPKernel& operator=(const ZOVQuintara_DSPKernel&) = delete;

    void init(std::uint32_t channelCount, double sampleRate);
    // Rates that are not positive and finite are ignored.
    void setSamplerate(float sr);
    void reset();
    // Values are kept within the parameter's range; non-finite values are refused.
    void setParameter(std::uint64_t address, float value);
    // Stores a value; false for an address the kernel does not have.
    bool storeParameter(std::uint64_t address, float value);
    // The slot of a global or velocity address; other addresses print the wrong-address line and read 0.
    float getParameter(std::uint64_t address) const;
    void loadDefaultImpulseResponse();

    // The folder holding "Sounds/IRs/Default.aif"; by default the resources folder of this module's bundle.
    void setResourcesPath(std::string path) { resourcesPath = std::move(path); }
    const std::string& getResourcesPath() const { return resourcesPath; }

    // Sizes the accumulators for slices of up to `frames` frames (at least 4096). Not on the render thread.
    void allocateAccumulators(std::uint32_t frames);
    std::uint32_t accumulatorFrames() const { return static_cast<std::uint32_t>(accumulationBufferL.size()); }
    // Drops a partial sum left by a cycle that did not finish.
    void clearAccumulators();

    void process(std::uint32_t frameCount, std::uint32_t bufferOffset) override;
    void accumulate(std::uint32_t frameCount, std::uint32_t bufferOffset) override;
    void processEffectChain(std::uint32_t frameCount, std::uint32_t bufferOffset) override;
    // Silence, for the next processEffectChain only: its sum is all zeros (both renderings were flagged
    // silent). A chain whose tails have died away then leaves the zeros and skips its effects.
    void setInputIsSilence(bool silent) { inputIsSilence = silent; }
    // Whether the output of the last processEffectChain is all zeros.
    bool outputIsSilence() const { return outputSilent; }
    // Parameter events of the render list: as setParameter, with the complaint in the render log.
    void handleParameterEvent(std::uint64_t address, float value) override;
    void handleMIDIEvent(const au::AURenderEvent&) override {}

    KernelCallbackBlock kernelCallback;
    std::uint32_t maxFramesToRender = 2048;
    au::AudioBufferList** inBufferListPtrs = nullptr;
    au::AudioBufferList** outBufferListPtrs = nullptr;
    std::int32_t currentInBusIndex = 0;
    std::int32_t currentOutBusIndex = 0;
    std::vector<float> accumulationBufferL;
    std::vector<float> accumulationBufferR;
    float fSamplerate = 48000.0f;
    std::int32_t numChannels = 2;
    std::atomic<bool> bBypass{false};
    bool midiThru = false;
    std::atomic<std::uint32_t> maxFrames{4096};
    std::atomic<float> fParameters[kGlobalParameterCount];
    std::atomic<float> fVelocities[kVelocityTableSize];
    StereoProcessor stereo;
    VCShaper shaper[2];
    VCEQ trebble[2];
    VCEQ peak[2];
    VCEQ bass[2];
    // Loaded and prepared at every init, but out of the effect chain: its convolvers stay empty (see
    // FaltungshallProzessor::setInSignalPath).
    FaltungshallProzessor convolution;
    revmodel1 reverb1;
    revmodelC reverb2;
    AGC2 limiter1;
    Compander2 compander;

private:
    float* channel(au::AudioBufferList* list, std::uint32_t index) const;
    au::AudioBufferList* currentInput() const;
    au::AudioBufferList* currentOutput() const;
    // Render thread, after a slice of silent input: whether every stage has come to rest (reverbs whose
    // lines hold values below au::kSilenceThreshold only are cleared on the way). Looks at the reverbs'
    // lines at most every kRestCheckFrames frames of silent input.
    bool effectsAtRest(std::uint32_t frames, float body, float strings);

    std::string resourcesPath;
    std::uint32_t pendingFrames = 0;  // frames of the accumulators holding a partial sum
    static constexpr std::uint32_t kRestCheckFrames = 4096;
    bool inputIsSilence = false;
    bool outputSilent = false;
    bool effectsResting = false;              // silent input is skipped
    bool linesQuiet = false;                  // the reverbs' lines were found below the level (and cleared)
    bool reverb2AtZero = false;               // the string reverb was cleared when the chain came to rest
    std::uint32_t framesToRestCheck = 0;      // of silent input, until the reverbs are looked at again
};

}  // namespace zq
