/*
 * Connects an audio unit's buses, parameters and render calls to the kernel. After create,
 * allocateRenderResources sizes the buffers and prepares the kernel for the actual output format
 * before rendering. Audio is then produced either by render in one call, or by a cycle of up to
 * two renderAccumulate calls finished by render2. Each of these lends the caller's output list to
 * the kernel as both input and output.
 */
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"

#include "platform/foundation/ScopedFlushDenormals.h"

namespace zq {

// Leaves the bus without a sample buffer; allocateRenderResources creates it once the frame count
// is known.
void BufferedInputBus::init(const au::AUAudioFormat& defaultFormat, au::AUAudioChannelCount maxChannels) {
    maxFrames = 0;
    pcmBuffer.reset();
    originalAudioBufferList = nullptr;
    mutableAudioBufferList = nullptr;
    bus = std::make_shared<au::AUAudioUnitBus>(defaultFormat);
    bus->setMaximumChannelCount(maxChannels);
}

void BufferedInputBus::allocateRenderResources(au::AUAudioFrameCount frames) {
    maxFrames = frames;
    const au::AUAudioFormat& f = bus->format();
    // A format or capacity the buffer cannot take leaves the bus without a buffer.
    pcmBuffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(f.sampleRate, f.channelCount), maxFrames);
    // Both list pointers refer into pcmBuffer, so they are renewed whenever it is replaced and are
    // null when creation failed.
    originalAudioBufferList = pcmBuffer ? pcmBuffer->audioBufferList() : nullptr;
    mutableAudioBufferList = pcmBuffer ? pcmBuffer->mutableAudioBufferList() : nullptr;
}

void BufferedInputBus::deallocateRenderResources() {
    // The pointers are cleared together with the buffer they came from, so none is left dangling.
    pcmBuffer.reset();
    originalAudioBufferList = nullptr;
    mutableAudioBufferList = nullptr;
}

std::unique_ptr<ZOVQuintaraDSPKernelAdapter> ZOVQuintaraDSPKernelAdapter::create() {
    std::unique_ptr<ZOVQuintaraDSPKernelAdapter> adapter(new ZOVQuintaraDSPKernelAdapter());
    adapter->init();
    return adapter;
}

std::unique_ptr<ZOVQuintaraDSPKernelAdapter> ZOVQuintaraDSPKernelAdapter::create(std::string resourcesPath) {
    std::unique_ptr<ZOVQuintaraDSPKernelAdapter> adapter(new ZOVQuintaraDSPKernelAdapter());
    // The path has to be in place before init, which initialises the kernel.
    adapter->_kernel.setResourcesPath(std::move(resourcesPath));
    adapter->init();
    return adapter;
}

void ZOVQuintaraDSPKernelAdapter::init() {
    // A starting format only: allocateRenderResources initialises the kernel again from whatever
    // the output bus holds by then.
    const au::AUAudioFormat format = au::AUAudioFormat::standard(48000.0, 2);
    _kernel.init(format.channelCount, format.sampleRate);
    _inputBus1.init(format, 2);
    _outputBus1 = std::make_shared<au::AUAudioUnitBus>(format);
    _outputBus1->setMaximumChannelCount(2);
}

void ZOVQuintaraDSPKernelAdapter::setParameter(const au::AUParameter& parameter, au::AUValue value) {
    _kernel.setParameter(parameter.address(), value);
}

au::AUValue ZOVQuintaraDSPKernelAdapter::valueForParameter(const au::AUParameter& parameter) const {
    return _kernel.getParameter(parameter.address());
}

void ZOVQuintaraDSPKernelAdapter::setParameterEx(std::int32_t address, au::AUValue value) {
    // A negative address is sign-extended, so -1 becomes the largest 64-bit value; getParameterEx
    // converts the same way and both reach the same parameter.
    _kernel.setParameter(static_cast<std::uint64_t>(static_cast<std::int64_t>(address)), value);
}

au::AUValue ZOVQuintaraDSPKernelAdapter::getParameterEx(std::int32_t address) const {
    return _kernel.getParameter(static_cast<std::uint64_t>(static_cast<std::int64_t>(address)));
}

void ZOVQuintaraDSPKernelAdapter::setShouldBypassEffect(bool bypass) {
    _kernel.bBypass.store(bypass);
    // Reset after the new flag is stored, and on leaving bypass as well as entering it.
    _kernel.reset();
}

void ZOVQuintaraDSPKernelAdapter::allocateRenderResources() {
    // One frame count sizes both the input buffer and the accumulators.
    const au::AUAudioFrameCount frames = maximumFramesToRender();
    _inputBus1.allocateRenderResources(frames);
    // Every slice the adapter accepts fits the accumulators.
    _kernel.allocateAccumulators(frames);
    const au::AUAudioFormat& format = _outputBus1->format();
    _kernel.init(format.channelCount, format.sampleRate);
    _kernel.reset();
    // Forgets a cycle begun before the reallocation, so the next renderAccumulate counts as its
    // first.
    pendingAccumulates = 0;
}

// The block returns success without touching the output; sound comes from calling render or the
// accumulate methods directly. Being static, it is shared by all adapters and the reference stays
// valid.
const au::AUInternalRenderBlock& ZOVQuintaraDSPKernelAdapter::internalRenderBlock() {
    static const au::AUInternalRenderBlock block =
        [](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*, au::AUAudioFrameCount, au::NSInteger,
           au::AudioBufferList*, const au::AURenderEvent*, const au::AURenderPullInputBlock&) -> au::OSStatus {
        return au::noErr;
    };
    return block;
}

// The accumulating path has to fit two limits, the kernel's frame maximum and the accumulator
// size; render checks only the first.
bool ZOVQuintaraDSPKernelAdapter::refuses(au::AUAudioFrameCount frameCount) const {
    return frameCount > _kernel.maxFrames.load(std::memory_order_relaxed) || frameCount > _kernel.accumulatorFrames();
}

// The output list is shown to the kernel as its only input and output list, for this call only.
#define ZQ_PRESENT_OUTPUT(outputData)              \
    au::AudioBufferList* lists[1] = {outputData};  \
    _kernel.inBufferListPtrs = lists;              \
    _kernel.outBufferListPtrs = lists;             \
    _kernel.currentInBusIndex = 0;                 \
    _kernel.currentOutBusIndex = 0

au::OSStatus ZOVQuintaraDSPKernelAdapter::render(au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp* timestamp,
                                                 au::AUAudioFrameCount frameCount, au::NSInteger,
                                                 au::AudioBufferList* outputData,
                                                 const au::AURenderEvent* realtimeEventListHead,
                                                 const au::AURenderPullInputBlock*) {
    if (frameCount > _kernel.maxFrames.load(std::memory_order_relaxed)) return au::kAudioUnitErr_TooManyFramesToProcess;
    const fnd::ScopedFlushDenormals flush;
    ZQ_PRESENT_OUTPUT(outputData);
    // Of the three render methods, this one alone passes the event list on; the other two ignore
    // theirs.
    _kernel.processWithEvents(timestamp, frameCount, realtimeEventListHead, &_outputEventBlock);
    _kernel.midiOut = nullptr;
    // The lists array lives on this call's stack, so the kernel must not keep its address after
    // the return.
    _kernel.inBufferListPtrs = _kernel.outBufferListPtrs = nullptr;
    return au::noErr;
}

au::OSStatus ZOVQuintaraDSPKernelAdapter::renderAccumulate(au::AudioUnitRenderActionFlags*,
                                                           const au::AudioTimeStamp* timestamp,
                                                           au::AUAudioFrameCount frameCount, au::NSInteger,
                                                           au::AudioBufferList* outputData, const au::AURenderEvent*,
                                                           const au::AURenderPullInputBlock*) {
    // Refused before the cycle is touched, so an oversized call does not count as one of its two
    // renderings.
    if (refuses(frameCount)) return au::kAudioUnitErr_TooManyFramesToProcess;
    // A cycle holds two renderings of one time stamp; a partial sum left by a cycle that did not reach
    // render2 is dropped instead of being heard in the next one.
    const double when = timestamp ? timestamp->mSampleTime : pendingSampleTime;
    // Two calls at time 0 bring the count to 2. If render2 is skipped, the call at 512 clears the
    // sum and counts as 1; so does a change of time after a single call. A null time stamp takes
    // the pending time and so joins the current cycle.
    if (pendingAccumulates > 0 && (pendingAccumulates >= 2 || when != pendingSampleTime)) {
        _kernel.clearAccumulators();
        pendingAccumulates = 0;
    }
    pendingSampleTime = when;
    ++pendingAccumulates;
    const fnd::ScopedFlushDenormals flush;
    ZQ_PRESENT_OUTPUT(outputData);
    _kernel.accumulate(frameCount, 0);
    _kernel.inBufferListPtrs = _kernel.outBufferListPtrs = nullptr;
    return au::noErr;
}

au::OSStatus ZOVQuintaraDSPKernelAdapter::render2(au::AudioUnitRenderActionFlags* actionFlags, const au::AudioTimeStamp*,
                                                  au::AUAudioFrameCount frameCount, au::NSInteger,
                                                  au::AudioBufferList* outputData, const au::AURenderEvent*,
                                                  const au::AURenderPullInputBlock*) {
    if (refuses(frameCount)) return au::kAudioUnitErr_TooManyFramesToProcess;
    const fnd::ScopedFlushDenormals flush;
    ZQ_PRESENT_OUTPUT(outputData);
    // In: the sum is silence (both renderings were flagged so). Out: the output is silence.
    constexpr au::AudioUnitRenderActionFlags kSilence = au::kAudioUnitRenderAction_OutputIsSilence;
    // The same flag word carries the input state in and the output state out, so it is read before
    // setOutputIsSilence writes to it. A null pointer means the input is not silent.
    _kernel.setInputIsSilence(actionFlags != nullptr && (*actionFlags & kSilence) != 0);
    _kernel.processEffectChain(frameCount, 0);
    au::setOutputIsSilence(actionFlags, _kernel.outputIsSilence());
    _kernel.inBufferListPtrs = _kernel.outBufferListPtrs = nullptr;
    // Closes the cycle. With the count at 0, the next renderAccumulate skips its own clearing,
    // whatever its time stamp.
    pendingAccumulates = 0;
    return au::noErr;
}

#undef ZQ_PRESENT_OUTPUT

}  // namespace zq
