/*
 * Pulls the single input into the caller's buffer list and sees that the result, or silence when
 * the source is missing or failed, ends up in the memory the caller supplied.
 */
#include "platform/avfoundation/AVAudioOutputNode.h"

#include <cstring>

namespace av {

std::shared_ptr<AVAudioOutputNode> AVAudioOutputNode::create(const AVAudioFormat& hardwareFormat) {
    return std::shared_ptr<AVAudioOutputNode>(new AVAudioOutputNode(hardwareFormat));
}

AVAudioOutputNode::AVAudioOutputNode(const AVAudioFormat& hardwareFormat) : AVAudioNode(1, 1, hardwareFormat) {}

au::OSStatus AVAudioOutputNode::render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus,
                                       au::AudioBufferList& output, const RenderInputs& inputs) {
    // The pull may re-point mData, so the caller's own pointers are saved before it; they are
    // needed below for copying and for restoring the list.
    void* own[au::AudioBufferList::kMaxBuffers] = {};
    for (std::uint32_t c = 0; c < output.mNumberBuffers; ++c) own[c] = output.mBuffers[c].mData;
    au::AudioUnitRenderActionFlags flags = 0;
    au::OSStatus status = inputs.isConnected(0) ? inputs.pullInto(0, timeStamp, frames, output, &flags)
                                                : au::kAudioUnitErr_NoConnection;
    if (status != au::noErr || (flags & au::kAudioUnitRenderAction_OutputIsSilence)) inputs.setOutputIsSilence();
    for (std::uint32_t c = 0; c < output.mNumberBuffers; ++c) {
        if (status != au::noErr) {
            output.mBuffers[c].mData = own[c];
            std::memset(own[c], 0, frames * sizeof(float));  // nothing or a failed source: silence
        } else if (output.mBuffers[c].mData != own[c]) {
            // The source pointed the buffer at its own memory; the caller expects its own buffers.
            std::memcpy(own[c], output.mBuffers[c].mData, frames * sizeof(float));
            output.mBuffers[c].mData = own[c];
        }
    }
    // An unconnected input counts as plain silence, not as an error; other failures are passed on
    // even though the buffers were zeroed.
    return status == au::kAudioUnitErr_NoConnection ? au::noErr : status;
}

}  // namespace av
