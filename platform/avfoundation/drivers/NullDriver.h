#pragma once
// A driver that takes the output nowhere: it opens and starts without a device and never renders.
// Engines that only need a configured graph (an instrument's private engine, tests) use it.

#include <atomic>

#include "platform/avfoundation/drivers/AudioDriver.h"

namespace av {

class NullDriver : public AudioDriver {
public:
    explicit NullDriver(const AudioDriverOptions& options = {})
        : sampleRate_(options.sampleRate), frames_(options.framesPerSlice) {}

    std::string_view name() const override { return "null"; }
    fnd::Result<void> open() override { return {}; }
    fnd::Result<void> start(RenderCallback) override {
        running_ = true;
        return {};
    }
    void stop() override { running_ = false; }
    void close() override { running_ = false; }
    bool isRunning() const override { return running_; }
    double sampleRate() const override { return sampleRate_; }
    AVAudioFrameCount maximumFramesPerSlice() const override { return frames_; }
    std::uint64_t framesRendered() const override { return 0; }

private:
    double sampleRate_;
    AVAudioFrameCount frames_;
    std::atomic<bool> running_{false};
};

}  // namespace av
