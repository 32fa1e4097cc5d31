#pragma once
// A node of the audio engine's graph: input and output buses with formats, and a render call that
// pulls its inputs. Nodes are shared objects; an engine holds the nodes attached to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioTime.h"
#include "platform/foundation/Result.h"

namespace av {

class AVAudioEngine;
class AVAudioPCMBuffer;
using AVAudioNodeBus = std::uint32_t;

namespace detail {
struct RenderStep;
}

class AVAudioNode : public std::enable_shared_from_this<AVAudioNode> {
public:
    virtual ~AVAudioNode();
    AVAudioNode(const AVAudioNode&) = delete;
    AVAudioNode& operator=(const AVAudioNode&) = delete;

    virtual AVAudioNodeBus numberOfInputs() const { return AVAudioNodeBus(inputFormats_.size()); }
    virtual AVAudioNodeBus numberOfOutputs() const { return AVAudioNodeBus(outputFormats_.size()); }
    // The format of a bus; an invalid (empty) format for a bus the node does not have.
    virtual AVAudioFormat inputFormatForBus(AVAudioNodeBus bus) const;
    virtual AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) const;
    virtual std::string nameForInputBus(AVAudioNodeBus bus) const;
    virtual std::string nameForOutputBus(AVAudioNodeBus bus) const;

    // The engine the node is attached to, or null.
    AVAudioEngine* engine() const { return engine_; }
    // Time of the start of the last slice rendered; empty before the first one.
    std::optional<AVAudioTime> lastRenderTime() const;
    virtual double latency() const { return 0; }
    double outputPresentationLatency() const { return 0; }
    virtual void reset() {}

    // Pulls inputs during a render call. Only valid inside `render`.
    class RenderInputs {
    public:
        bool isConnected(AVAudioNodeBus bus) const;
        // Renders the source connected to `bus` into that input's own buffer and returns it, or
        // null when nothing is connected there or the source failed (`status` tells which). `flags`
        // receives the source's render action flags (kAudioUnitRenderAction_OutputIsSilence: the
        // buffer holds zeros only).
        au::AudioBufferList* pull(AVAudioNodeBus bus, const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames,
                                  au::OSStatus* status = nullptr, au::AudioUnitRenderActionFlags* flags = nullptr) const;
        // Renders the source connected to `bus` straight into `output`.
        au::OSStatus pullInto(AVAudioNodeBus bus, const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames,
                              au::AudioBufferList& output, au::AudioUnitRenderActionFlags* flags = nullptr) const;
        AVAudioNodeBus count() const;
        // Tells the node's consumer that the output of this render is all zeros, so it may skip work
        // on it. Only a node that wrote zeros into every output buffer says so.
        void setOutputIsSilence() const;

    private:
        friend struct detail::RenderStep;
        explicit RenderInputs(detail::RenderStep* step) : step_(step) {}
        detail::RenderStep* step_;
    };

protected:
    AVAudioNode(AVAudioNodeBus inputs, AVAudioNodeBus outputs, const AVAudioFormat& format);

    // The engine sets a bus's format when it connects it. Units pass it on to their own buses and
    // may refuse it.
    virtual fnd::Result<void> setOutputFormat(AVAudioNodeBus bus, const AVAudioFormat& format);
    virtual fnd::Result<void> setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format);
    // Input buses a node can grow to (a mixer takes any number). Base: the buses it was made with.
    virtual bool acceptsInputBus(AVAudioNodeBus bus) const { return bus < inputFormats_.size(); }
    // Called off the render thread before the node first renders in a graph, and when it leaves it.
    virtual fnd::Result<void> allocateForRendering(AVAudioFrameCount maximumFrames);
    virtual void deallocateForRendering() {}
    // Fills `output` (buffers of `outputFormatForBus(bus)`) with `frames` frames. Render thread: no
    // allocation, no lock, no I/O.
    virtual au::OSStatus render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                                au::AudioBufferList& output, const RenderInputs& inputs) = 0;

    std::vector<AVAudioFormat> inputFormats_;
    std::vector<AVAudioFormat> outputFormats_;

private:
    friend class AVAudioEngine;
    friend struct detail::RenderStep;

    AVAudioEngine* engine_ = nullptr;
    std::atomic<double> lastSampleTime_{-1};
    std::atomic<double> lastRate_{0};
};

}  // namespace av
