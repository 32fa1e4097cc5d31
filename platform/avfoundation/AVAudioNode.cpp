/*
 * Holds the per-bus formats of a graph node and the pull mechanism that moves audio between nodes.
 * A node's `render` asks its `RenderInputs` for a bus, which runs the step of the connected
 * source, whose own `render` may pull further inputs, so a slice is produced by recursion from the
 * output back to the sources. Silence travels the other way: a source marks its step, and the pull
 * hands that mark to the consumer.
 */
#include "platform/avfoundation/AVAudioNode.h"

#include <fmt/format.h>

#include "platform/avfoundation/AVAudioEngineRenderPlan.h"

namespace av {

AVAudioNode::AVAudioNode(AVAudioNodeBus inputs, AVAudioNodeBus outputs, const AVAudioFormat& format)
    : inputFormats_(inputs, format), outputFormats_(outputs, format) {}

AVAudioNode::~AVAudioNode() = default;

AVAudioFormat AVAudioNode::inputFormatForBus(AVAudioNodeBus bus) const {
    return bus < inputFormats_.size() ? inputFormats_[bus] : AVAudioFormat();
}

AVAudioFormat AVAudioNode::outputFormatForBus(AVAudioNodeBus bus) const {
    return bus < outputFormats_.size() ? outputFormats_[bus] : AVAudioFormat();
}

std::string AVAudioNode::nameForInputBus(AVAudioNodeBus bus) const { return fmt::format("input {}", bus); }
std::string AVAudioNode::nameForOutputBus(AVAudioNodeBus bus) const { return fmt::format("output {}", bus); }

std::optional<AVAudioTime> AVAudioNode::lastRenderTime() const {
    const double t = lastSampleTime_.load(std::memory_order_relaxed);
    // The stored time starts at -1, so a negative value means that nothing has been rendered yet.
    if (t < 0) return std::nullopt;
    return AVAudioTime(static_cast<AVAudioFramePosition>(t), lastRate_.load(std::memory_order_relaxed));
}

fnd::Result<void> AVAudioNode::setOutputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) {
    // Output buses are fixed at construction, while input buses can grow in `setInputFormat`.
    if (bus >= outputFormats_.size()) return fnd::Error{au::kAudioUnitErr_InvalidElement, "no such output bus"};
    outputFormats_[bus] = format;
    return {};
}

fnd::Result<void> AVAudioNode::setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) {
    if (!acceptsInputBus(bus)) return fnd::Error{au::kAudioUnitErr_InvalidElement, "no such input bus"};
    // Growing fills the skipped buses too: setting bus 3 on a mixer with one input makes four
    // inputs, and buses 1 and 2 take this format as well.
    if (bus >= inputFormats_.size()) inputFormats_.resize(bus + 1, format);
    inputFormats_[bus] = format;
    return {};
}

fnd::Result<void> AVAudioNode::allocateForRendering(AVAudioFrameCount) { return {}; }

// A link can exist without a source, so the bus being in range is not enough.
bool AVAudioNode::RenderInputs::isConnected(AVAudioNodeBus bus) const {
    return bus < step_->inputs.size() && step_->inputs[bus].source != nullptr;
}

AVAudioNodeBus AVAudioNode::RenderInputs::count() const { return AVAudioNodeBus(step_->inputs.size()); }

au::AudioBufferList* AVAudioNode::RenderInputs::pull(AVAudioNodeBus bus, const au::AudioTimeStamp& timeStamp,
                                                     AVAudioFrameCount frames, au::OSStatus* status,
                                                     au::AudioUnitRenderActionFlags* flags) const {
    // Cleared before anything can fail, so a caller never sees a stale silence mark.
    if (flags != nullptr) *flags = 0;
    if (!isConnected(bus)) {
        if (status != nullptr) *status = au::kAudioUnitErr_NoConnection;
        return nullptr;
    }
    // The buffer belongs to the link, so pulling the same bus again runs the source again and
    // overwrites the earlier samples.
    detail::RenderLink& link = step_->inputs[bus];
    link.buffer->setFrameLength(frames);
    link.buffer->resetBufferList();
    au::AudioBufferList* list = link.buffer->mutableAudioBufferList();
    const au::OSStatus result = link.source->run(timeStamp, frames, link.sourceBus, *list);
    if (status != nullptr) *status = result;
    // The flags are read after the run, because `run` clears them before it calls the source's
    // `render`. A failed run reports none, as its output is not to be used.
    if (flags != nullptr && result == au::noErr) *flags = link.source->outputFlags;
    return result == au::noErr ? list : nullptr;
}

// Skips the link's own buffer, which saves a copy for a node that passes audio through or works in
// place. The source's silence is reported to the caller alone; the calling node must call
// `setOutputIsSilence` itself to pass it on.
au::OSStatus AVAudioNode::RenderInputs::pullInto(AVAudioNodeBus bus, const au::AudioTimeStamp& timeStamp,
                                                 AVAudioFrameCount frames, au::AudioBufferList& output,
                                                 au::AudioUnitRenderActionFlags* flags) const {
    if (flags != nullptr) *flags = 0;
    if (!isConnected(bus)) return au::kAudioUnitErr_NoConnection;
    detail::RenderLink& link = step_->inputs[bus];
    const au::OSStatus result = link.source->run(timeStamp, frames, link.sourceBus, output);
    if (flags != nullptr && result == au::noErr) *flags = link.source->outputFlags;
    return result;
}

// The mark lasts for one render, since the next `run` of this step clears it.
void AVAudioNode::RenderInputs::setOutputIsSilence() const {
    step_->outputFlags |= au::kAudioUnitRenderAction_OutputIsSilence;
}

}  // namespace av
