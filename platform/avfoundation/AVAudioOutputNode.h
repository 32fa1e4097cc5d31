#pragma once
// The engine's output: takes its one input to the driver. Its output format is the device's
// (hardware) format.

#include "platform/avfoundation/AVAudioNode.h"

namespace av {

class AVAudioOutputNode : public AVAudioNode {
public:
    static std::shared_ptr<AVAudioOutputNode> create(const AVAudioFormat& hardwareFormat = AVAudioFormat(48000, 2));

protected:
    explicit AVAudioOutputNode(const AVAudioFormat& hardwareFormat);
    au::OSStatus render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                        au::AudioBufferList& output, const RenderInputs& inputs) override;

private:
    friend class AVAudioEngine;
    void setHardwareFormat(const AVAudioFormat& format) { outputFormats_[0] = format; }
};

}  // namespace av
