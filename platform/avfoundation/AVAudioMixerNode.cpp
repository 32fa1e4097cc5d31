/*
 * Sums the connected inputs of a node into one output and scales the result by a volume. Each
 * render call clears the output, pulls the input buses in order and adds their samples, leaving
 * out sources that fail or report silence. If nothing was added, the silence is passed on to the
 * consumer through the render flags.
 */
#include "platform/avfoundation/AVAudioMixerNode.h"

#include <algorithm>
#include <cstring>

#include "platform/avfoundation/AVAudioEngine.h"

namespace av {

// The constructor is protected, which `std::make_shared` cannot reach, hence the plain `new`.
std::shared_ptr<AVAudioMixerNode> AVAudioMixerNode::create(const AVAudioFormat& format) {
    return std::shared_ptr<AVAudioMixerNode>(new AVAudioMixerNode(format));
}

AVAudioMixerNode::AVAudioMixerNode(const AVAudioFormat& format) : AVAudioNode(1, 1, format) {}

AVAudioNodeBus AVAudioMixerNode::nextAvailableInputBus() const {
    if (engine() == nullptr) return 0;
    auto self = std::const_pointer_cast<AVAudioNode>(shared_from_this());
    // With buses 0 and 2 connected this returns 1. The loop has no upper bound and ends because an
    // engine holds finitely many connections.
    for (AVAudioNodeBus bus = 0;; ++bus)
        if (!engine()->inputConnectionPointForNode(self, bus)) return bus;
}

// `render` adds samples as floats, one buffer per channel, so any other layout would be misread
// there.
fnd::Result<void> AVAudioMixerNode::setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) {
    if (!format.isStandard()) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, "the mixer takes float non-interleaved input only"};
    }
    return AVAudioNode::setInputFormat(bus, format);
}

au::OSStatus AVAudioMixerNode::render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus,
                                      au::AudioBufferList& output, const RenderInputs& inputs) {
    const std::uint32_t channels = output.mNumberBuffers;
    // The clearing must come first: inputs are added onto the output, and the silence report below
    // relies on the zeros.
    for (std::uint32_t c = 0; c < channels; ++c) std::memset(output.mBuffers[c].mData, 0, frames * sizeof(float));
    bool silent = true;
    for (AVAudioNodeBus bus = 0; bus < inputs.count(); ++bus) {
        if (!inputs.isConnected(bus)) continue;
        au::AudioUnitRenderActionFlags flags = 0;
        const au::AudioBufferList* in = inputs.pull(bus, timeStamp, frames, nullptr, &flags);
        if (in == nullptr || in->mNumberBuffers == 0) continue;  // a failing source adds nothing
        if (flags & au::kAudioUnitRenderAction_OutputIsSilence) continue;  // zeros add nothing
        silent = false;
        // Stereo into a mono output uses the first input channel alone; the second is dropped, not
        // folded in.
        for (std::uint32_t c = 0; c < channels; ++c) {
            // A mono input feeds every output channel.
            const auto* src = static_cast<const float*>(in->mBuffers[std::min(c, in->mNumberBuffers - 1)].mData);
            auto* dst = static_cast<float*>(output.mBuffers[c].mData);
            for (AVAudioFrameCount i = 0; i < frames; ++i) dst[i] += src[i];
        }
    }
    if (silent) {
        inputs.setOutputIsSilence();
        return au::noErr;
    }
    // Read once, so a change from another thread takes effect between slices and never between two
    // channels of one.
    const float volume = outputVolume();
    if (volume != 1.0f) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto* dst = static_cast<float*>(output.mBuffers[c].mData);
            for (AVAudioFrameCount i = 0; i < frames; ++i) dst[i] *= volume;
        }
    }
    return au::noErr;
}

}  // namespace av
