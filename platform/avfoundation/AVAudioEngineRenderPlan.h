#pragma once
// The engine's render plan: the connected part of the graph, as seen from the output node, with an
// input buffer per connection. Built off the render thread and never changed while rendered.

#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioNode.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace av::detail {

struct RenderStep;

struct RenderLink {
    RenderStep* source = nullptr;
    AVAudioNodeBus sourceBus = 0;
    std::unique_ptr<AVAudioPCMBuffer> buffer;
};

struct RenderStep {
    AVAudioNode* node = nullptr;
    std::vector<RenderLink> inputs;  // by input bus
    // Flags of the last run's output (kAudioUnitRenderAction_OutputIsSilence: it is all zeros).
    au::AudioUnitRenderActionFlags outputFlags = 0;

    au::OSStatus run(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                     au::AudioBufferList& output) {
        outputFlags = 0;
        const au::OSStatus status = node->render(timeStamp, frames, bus, output, AVAudioNode::RenderInputs(this));
        node->lastSampleTime_.store(timeStamp.mSampleTime, std::memory_order_relaxed);
        return status;
    }
};

struct RenderPlan {
    std::vector<std::unique_ptr<RenderStep>> steps;
    RenderStep* output = nullptr;
    std::vector<std::shared_ptr<AVAudioNode>> nodes;  // keeps every node of the plan alive
    double sampleRate = 48000;
};

}  // namespace av::detail
