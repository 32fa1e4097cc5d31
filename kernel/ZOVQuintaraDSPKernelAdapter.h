/*
 * Passes the audio unit's settings on to the kernel it holds, mostly through inline one-line
 * forwards, and keeps the buses and host blocks beside it. Objects come from the create functions,
 * since the constructor is private and copying is deleted. The frame limit and the bypass flag are
 * atomics inside the kernel, so they can change while audio runs, whereas the sample rate and the
 * blocks are plain members. The kernel's effect chain works on a sum built up over several
 * renderings, and the adapter notes how many have been added and for which time stamp.
 */
#pragma once
// The object through which the instrument's audio unit drives the kernel: it owns the kernel, the output
// bus the unit publishes, a buffered input bus and copies of the host's callback blocks.

#include "kernel/ZOVQuintara_DSPKernel.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitBus.h"
#include "platform/audiotoolbox/AUParameter.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zq {

// An input bus with its own PCM buffer; prepared, never read.
class BufferedInputBus {
public:
    void init(const au::AUAudioFormat& defaultFormat, au::AUAudioChannelCount maxChannels);
    void allocateRenderResources(au::AUAudioFrameCount frames);
    void deallocateRenderResources();

    // Shared, so a caller that took the bus through inputBus1 keeps it alive on its own.
    std::shared_ptr<au::AUAudioUnitBus> bus;
    au::AUAudioFrameCount maxFrames = 0;
    std::unique_ptr<av::AVAudioPCMBuffer> pcmBuffer;
    // These two are plain pointers that own nothing, unlike pcmBuffer; both are null until
    // assigned.
    const au::AudioBufferList* originalAudioBufferList = nullptr;
    au::AudioBufferList* mutableAudioBufferList = nullptr;
};

using KernelRenderOperation = au::OSStatus;

class ZOVQuintaraDSPKernelAdapter {
public:
    // The kernel takes its impulse response from this module's bundle, or from `resourcesPath`.
    static std::unique_ptr<ZOVQuintaraDSPKernelAdapter> create();
    // The path has to reach the kernel before its init runs, because init is where the impulse
    // response is loaded.
    static std::unique_ptr<ZOVQuintaraDSPKernelAdapter> create(std::string resourcesPath);

    ZOVQuintaraDSPKernelAdapter(const ZOVQuintaraDSPKernelAdapter&) = delete;
    ZOVQuintaraDSPKernelAdapter& operator=(const ZOVQuintaraDSPKernelAdapter&) = delete;

    std::shared_ptr<au::AUAudioUnitBus> inputBus1() const { return _inputBus1.bus; }
    std::shared_ptr<au::AUAudioUnitBus> outputBus1() const { return _outputBus1; }

    void setParameter(const au::AUParameter& parameter, au::AUValue value);
    au::AUValue valueForParameter(const au::AUParameter& parameter) const;
    void setParameterEx(std::int32_t address, au::AUValue value);
    au::AUValue getParameterEx(std::int32_t address) const;

    au::AUAudioFrameCount maximumFramesToRender() const { return _kernel.maxFrames.load(); }
    // Stores the limit only. The kernel's accumulators keep their size until allocateAccumulators
    // runs, and a slice longer than they are is neither summed nor processed.
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) { _kernel.maxFrames.store(frames); }
    bool shouldBypassEffect() const { return _kernel.bBypass.load(); }
    void setShouldBypassEffect(bool bypass);
    // The kernel reads the flag once per slice, so a change takes hold at the next one; the summed
    // samplers still reach the output while the effects are skipped.
    void setBypass(bool bypass) { _kernel.bBypass.store(bypass); }
    bool getBypass() const { return _kernel.bBypass.load(); }

    void allocateRenderResources();
    // Concerns the input bus alone; the kernel's accumulators stay allocated.
    void deallocateRenderResources() { _inputBus1.deallocateRenderResources(); }
    // Rewrites filter states and accumulators that rendering uses, without a lock, so it must not
    // overlap a render call.
    void reset() { _kernel.reset(); }
    float getSamplerate() const { return _kernel.fSamplerate; }
    // The kernel ignores a rate that is zero, negative or not finite, and getSamplerate then still
    // returns the previous one.
    void setSamplerate(double sampleRate) { _kernel.setSamplerate(static_cast<float>(sampleRate)); }

    void setAUMIDIOutputEventBlock(au::AUMIDIOutputEventBlock block) { _outputEventBlock = std::move(block); }
    const au::AUMIDIOutputEventBlock& getAUMIDIOutputEventBlock() const { return _outputEventBlock; }
    void setAUHostMusicalContextBlock(au::AUHostMusicalContextBlock block) { _musicalContext = std::move(block); }
    void setAUScheduleMIDIEventBlock(au::AUScheduleMIDIEventBlock block) { _scheduleMIDIEventBlock = std::move(block); }
    void setAUHostTransportStateBlock(au::AUHostTransportStateBlock block) { _transportStateBlock = std::move(block); }
    void setKernelCallbackBlock(KernelCallbackBlock block) {
        // Copied first and moved second: the other way round, this member would be copied from a
        // block already emptied by the move.
        _kernelCallbackBlock = block;
        _kernel.kernelCallback = std::move(block);
    }

    // One block shared by every adapter: does nothing and returns noErr.
    static const au::AUInternalRenderBlock& internalRenderBlock();

    // Each returns noErr, or kAudioUnitErr_TooManyFramesToProcess when the slice exceeds the maximum.
    au::OSStatus render(au::AudioUnitRenderActionFlags* actionFlags, const au::AudioTimeStamp* timestamp,
                        au::AUAudioFrameCount frameCount, au::NSInteger outputBusNumber, au::AudioBufferList* outputData,
                        const au::AURenderEvent* realtimeEventListHead, const au::AURenderPullInputBlock* pullInputBlock);
    au::OSStatus renderAccumulate(au::AudioUnitRenderActionFlags* actionFlags, const au::AudioTimeStamp* timestamp,
                                  au::AUAudioFrameCount frameCount, au::NSInteger outputBusNumber,
                                  au::AudioBufferList* outputData, const au::AURenderEvent* realtimeEventListHead,
                                  const au::AURenderPullInputBlock* pullInputBlock);
    au::OSStatus render2(au::AudioUnitRenderActionFlags* actionFlags, const au::AudioTimeStamp* timestamp,
                         au::AUAudioFrameCount frameCount, au::NSInteger outputBusNumber, au::AudioBufferList* outputData,
                         const au::AURenderEvent* realtimeEventListHead, const au::AURenderPullInputBlock* pullInputBlock);

    // Refers to a member, so the reference is valid only as long as the adapter lives.
    ZOVQuintara_DSPKernel& kernel() { return _kernel; }

private:
    // Runs no set-up beyond the members' own constructors; init is a separate step.
    ZOVQuintaraDSPKernelAdapter() = default;
    void init();
    bool refuses(au::AUAudioFrameCount frameCount) const;

    // Declared first and therefore destroyed last, after the buses and blocks below.
    ZOVQuintara_DSPKernel _kernel;
    BufferedInputBus _inputBus1;
    au::AUHostMusicalContextBlock _musicalContext;
    au::AUMIDIOutputEventBlock _outputEventBlock;
    au::AUHostTransportStateBlock _transportStateBlock;
    au::AUScheduleMIDIEventBlock _scheduleMIDIEventBlock;
    KernelCallbackBlock _kernelCallbackBlock;
    std::shared_ptr<au::AUAudioUnitBus> _outputBus1;
    // The partial sum of the current cycle: renderings added and the time stamp they belong to.
    int pendingAccumulates = 0;
    // A double, like the mSampleTime of a time stamp, so the two compare without rounding.
    double pendingSampleTime = 0;
};

}  // namespace zq
