#pragma once
// The audio engine: a pull-model graph of nodes ending in a main mixer and an output node, run by
// an audio driver (JACK, file, null) or rendered by hand (manual rendering). Graph changes happen on
// the calling thread; the render thread works on an immutable render plan that is swapped in
// atomically, so it never waits for a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioMixerNode.h"
#include "platform/avfoundation/AVAudioNode.h"
#include "platform/avfoundation/AVAudioOutputNode.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/drivers/AudioDriver.h"
#include "platform/foundation/Result.h"

namespace av {

namespace detail {
struct RenderPlan;
}

enum class AVAudioEngineManualRenderingStatus : std::int32_t {
    Error = -1,
    Success = 0,
    InsufficientDataFromInputNode = 1,
    CannotDoInCurrentContext = 2,
};

// Told of every slice just before the graph renders it (render thread: no allocation, lock or I/O).
// Work that feeds the nodes for that slice goes here, such as MIDI scheduled into units at sample
// times inside [timeStamp.mSampleTime, timeStamp.mSampleTime + frames).
class AVAudioEngineRenderObserver {
public:
    virtual ~AVAudioEngineRenderObserver() = default;
    virtual void engineWillRender(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, double sampleRate) = 0;
};

struct AVAudioConnectionPoint {
    std::shared_ptr<AVAudioNode> node;
    AVAudioNodeBus bus = 0;
};

class AVAudioEngine {
public:
    // The engine runs on the null driver until another one is set.
    AVAudioEngine();
    ~AVAudioEngine();
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    // Takes the driver (while stopped). The sample rate of the output node follows it.
    void setAudioDriver(std::unique_ptr<AudioDriver> driver);
    AudioDriver& audioDriver() const { return *driver_; }

    void attach(const std::shared_ptr<AVAudioNode>& node);
    // Disconnects the node everywhere and lets it go.
    void detach(const std::shared_ptr<AVAudioNode>& node);
    std::vector<std::shared_ptr<AVAudioNode>> attachedNodes() const;

    // Connects an output bus to an input bus and sets the source's output bus format (and the
    // destination's input bus format) to `format`, or to the source's current format when none is
    // given. A connection replaces any earlier one from that output bus or into that input bus.
    // Both nodes must be attached and the buses must exist.
    fnd::Result<void> connect(const std::shared_ptr<AVAudioNode>& source, const std::shared_ptr<AVAudioNode>& destination,
                              AVAudioNodeBus sourceBus, AVAudioNodeBus destinationBus,
                              const std::optional<AVAudioFormat>& format);
    // Output bus 0 to the destination's next free input (a mixer's next available bus, otherwise 0).
    fnd::Result<void> connect(const std::shared_ptr<AVAudioNode>& source, const std::shared_ptr<AVAudioNode>& destination,
                              const std::optional<AVAudioFormat>& format);
    void disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node);
    void disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus);
    void disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node);
    void disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus);
    std::optional<AVAudioConnectionPoint> inputConnectionPointForNode(const std::shared_ptr<AVAudioNode>& node,
                                                                      AVAudioNodeBus bus) const;
    std::optional<AVAudioConnectionPoint> outputConnectionPointForNode(const std::shared_ptr<AVAudioNode>& node,
                                                                       AVAudioNodeBus bus) const;

    // Created, attached and connected to the output node on first use.
    const std::shared_ptr<AVAudioMixerNode>& mainMixerNode();
    const std::shared_ptr<AVAudioOutputNode>& outputNode() const { return output_; }

    // Opens the driver and gives every connected node its render resources.
    fnd::Result<void> prepare();
    fnd::Result<void> start();
    // Stops rendering and keeps the resources.
    void pause();
    // Stops rendering and releases the resources.
    void stop();
    // Fades the output to silence over `seconds` and returns once it is silent, so that a pause or a
    // stop after it ends the sound without a click. It returns at once when nothing renders (no driver
    // running, the server gone, manual rendering), and after a bounded wait when the driver stalls. The
    // output stays silent until the next start, which fades it in over the same time. Main thread.
    void fadeOut(double seconds);
    bool isRunning() const { return running_; }

    // Manual rendering: the caller renders on its own thread with `renderOffline`; no driver runs.
    fnd::Result<void> enableManualRenderingMode(const AVAudioFormat& format, AVAudioFrameCount maximumFrameCount);
    void disableManualRenderingMode();
    bool isInManualRenderingMode() const { return manual_; }
    AVAudioFrameCount manualRenderingMaximumFrameCount() const { return manual_ ? maximumFrames_ : 0; }
    AVAudioFramePosition manualRenderingSampleTime() const { return sampleTime_; }
    // Manual rendering: the next `renderOffline` renders from `sampleTime`. What the nodes do at a time
    // (a sampler voice's control steps fall on a grid of sample times) then repeats what they did there
    // before, once they were reset. Called between renders, on the thread that renders.
    void setManualRenderingSampleTime(AVAudioFramePosition sampleTime) {
        if (manual_) sampleTime_ = sampleTime;
    }
    // Renders `frames` frames of the output into `buffer` (its frame length becomes `frames`). Needs
    // the engine started in manual mode, `frames` within the maximum and the buffer's capacity.
    AVAudioEngineManualRenderingStatus renderOffline(AVAudioFrameCount frames, AVAudioPCMBuffer& buffer,
                                                     au::OSStatus* outError = nullptr);

    std::string description() const;

    // Pre-render observers (not owned), at most kMaximumRenderObservers. Adding gives false when
    // all places are taken. Removing returns once no render call uses the observer any more.
    static constexpr std::size_t kMaximumRenderObservers = 16;
    bool addRenderObserver(AVAudioEngineRenderObserver* observer);
    void removeRenderObserver(AVAudioEngineRenderObserver* observer);

    // Renders one slice of the graph into `output` (the driver callback; render thread).
    void renderSlice(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, au::AudioBufferList& output);

private:
    struct Connection {
        std::shared_ptr<AVAudioNode> source;
        AVAudioNodeBus sourceBus;
        std::shared_ptr<AVAudioNode> destination;
        AVAudioNodeBus destinationBus;
    };

    bool isAttached(const AVAudioNode* node) const;
    void removeConnectionsWhere(bool byInput, const AVAudioNode* node, std::optional<AVAudioNodeBus> bus);
    void graphChanged();
    fnd::Result<void> rebuildPlan();
    void installPlan(std::unique_ptr<detail::RenderPlan> plan);
    void releasePlan();

    mutable std::recursive_mutex mutex_;  // graph edits; never taken on the render thread
    std::vector<std::shared_ptr<AVAudioNode>> nodes_;
    std::vector<Connection> connections_;
    std::shared_ptr<AVAudioMixerNode> mixer_;
    std::shared_ptr<AVAudioOutputNode> output_;
    std::unique_ptr<AudioDriver> driver_;

    bool prepared_ = false;
    std::atomic<bool> running_{false};
    bool manual_ = false;
    AVAudioFrameCount maximumFrames_ = 512;
    std::atomic<AVAudioFramePosition> sampleTime_{0};

    std::atomic<detail::RenderPlan*> plan_{nullptr};
    std::atomic<std::uint64_t> renderSequence_{0};  // odd while a render call uses the plan
    std::unique_ptr<detail::RenderPlan> ownedPlan_;
    std::array<std::atomic<AVAudioEngineRenderObserver*>, kMaximumRenderObservers> observers_{};

    // The output's fade: asked for by `fadeOut`, cleared by `start`; the gain and its step per frame
    // belong to the render thread once set.
    void applyFade(au::AudioBufferList& output, AVAudioFrameCount frames);
    std::atomic<bool> fadingOut_{false}, faded_{false};
    std::atomic<float> fadeStep_{1.0f};
    float fadeGain_ = 1.0f;
};

}  // namespace av
