#pragma once
// The engine's mixer: sums every connected input and scales the sum by `outputVolume`.

#include <atomic>

#include "platform/avfoundation/AVAudioNode.h"

namespace av {

class AVAudioMixerNode : public AVAudioNode {
public:
    static std::shared_ptr<AVAudioMixerNode> create(const AVAudioFormat& format = AVAudioFormat(48000, 2));

    // Not clamped: values above 1 amplify.
    float outputVolume() const { return volume_.load(std::memory_order_relaxed); }
    void setOutputVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    // The lowest input bus with nothing connected to it.
    AVAudioNodeBus nextAvailableInputBus() const;

protected:
    explicit AVAudioMixerNode(const AVAudioFormat& format);
    bool acceptsInputBus(AVAudioNodeBus bus) const override { return bus < 1024; }
    fnd::Result<void> setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) override;
    au::OSStatus render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                        au::AudioBufferList& output, const RenderInputs& inputs) override;

private:
    friend class AVAudioEngine;
    std::atomic<float> volume_{1.0f};
    std::vector<bool> connectedInputs_;
};

}  // namespace av
