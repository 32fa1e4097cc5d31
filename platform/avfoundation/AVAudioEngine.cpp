/*
 * Keeps a graph of audio nodes and their connections, turns it into a render plan, and runs that
 * plan when a driver or an offline caller asks for frames. Control methods edit the graph under
 * the recursive mutex_; once the engine is prepared, connecting, disconnecting or detaching builds
 * a new plan and swaps it in through the atomic plan_. renderSlice does not take the mutex: it
 * counts its start and end in renderSequence_, and the control side waits on that counter before
 * it drops an old plan or an observer. start() runs prepare() itself; manual mode bypasses the
 * driver and needs enableManualRenderingMode, then start, then renderOffline.
 */
#include "platform/avfoundation/AVAudioEngine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/avfoundation/AVAudioEngineRenderPlan.h"
#include "platform/avfoundation/AVAudioSession.h"
#include "platform/avfoundation/drivers/NullDriver.h"
#include "platform/foundation/ScopedFlushDenormals.h"

namespace av {

// The output node is attached from the start and detach() refuses it, so every plan has a root.
// driver_ begins as a NullDriver and setAudioDriver ignores null, so it can be used without a
// check.
AVAudioEngine::AVAudioEngine()
    : output_(AVAudioOutputNode::create()), driver_(std::make_unique<NullDriver>()) {
    attach(output_);
}

// Nodes are shared and may outlive the engine, so their raw engine_ pointers are cleared.
// Rendering is stopped first because the driver callback captures this.
AVAudioEngine::~AVAudioEngine() {
    stop();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& node : nodes_) node->engine_ = nullptr;
}

// Stops the engine before the swap, since the running callback and the plan belong to the old
// driver. The engine stays stopped; the next prepare() opens the new driver and reads its rate and
// slice size.
void AVAudioEngine::setAudioDriver(std::unique_ptr<AudioDriver> driver) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (driver == nullptr) return;
    stop();
    driver_ = std::move(driver);
}

// Takes no lock itself; attach, detach and connect call it with mutex_ already held.
bool AVAudioEngine::isAttached(const AVAudioNode* node) const {
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.get() == node; });
}

void AVAudioEngine::attach(const std::shared_ptr<AVAudioNode>& node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A node belongs to one engine at a time, so one that still points at another engine is
    // ignored, as is a duplicate attach.
    if (node == nullptr || isAttached(node.get()) || node->engine_ != nullptr) return;
    node->engine_ = this;
    nodes_.push_back(node);
}

void AVAudioEngine::detach(const std::shared_ptr<AVAudioNode>& node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (node == nullptr || !isAttached(node.get()) || node == output_) return;
    removeConnectionsWhere(true, node.get(), std::nullopt);
    removeConnectionsWhere(false, node.get(), std::nullopt);
    // The new plan is swapped in while the node still has its engine_ pointer and its place in
    // nodes_; clearing them first would let a render call run a node that has no engine.
    graphChanged();
    node->engine_ = nullptr;
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    // Forgetting the mixer makes the next mainMixerNode() call create and connect a new one.
    if (node == mixer_) mixer_.reset();
}

std::vector<std::shared_ptr<AVAudioNode>> AVAudioEngine::attachedNodes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it while the graph changes.
    return nodes_;
}

// With byInput the node is matched as the destination, otherwise as the source. An empty bus
// matches all buses of the node. The caller holds mutex_ and calls graphChanged() afterwards.
void AVAudioEngine::removeConnectionsWhere(bool byInput, const AVAudioNode* node, std::optional<AVAudioNodeBus> bus) {
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](const Connection& c) {
                                          const AVAudioNode* n = byInput ? c.destination.get() : c.source.get();
                                          const AVAudioNodeBus b = byInput ? c.destinationBus : c.sourceBus;
                                          return n == node && (!bus || *bus == b);
                                      }),
                       connections_.end());
}

// Checks the request, sets the format on both ends, then replaces whatever used either bus. An
// output bus therefore feeds at most one input bus, and an input bus has at most one source.
fnd::Result<void> AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& source,
                                         const std::shared_ptr<AVAudioNode>& destination, AVAudioNodeBus sourceBus,
                                         AVAudioNodeBus destinationBus, const std::optional<AVAudioFormat>& format) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (source == nullptr || destination == nullptr || !isAttached(source.get()) || !isAttached(destination.get()))
        return fnd::Error{au::kAudio_ParamError, "connect: both nodes must be attached to this engine"};
    if (source == destination) return fnd::Error{au::kAudio_ParamError, "connect: a node cannot feed itself"};
    if (sourceBus >= source->numberOfOutputs() || !destination->acceptsInputBus(destinationBus))
        return fnd::Error{au::kAudioUnitErr_InvalidElement, "connect: no such bus"};
    // Refuse a loop: the destination must not already feed the source.
    std::vector<const AVAudioNode*> upstream{source.get()};
    // Walks backwards from the source, with the vector serving as both queue and result. With A to
    // B to C in place, connecting C to A visits C, then B, finds A as the source of B and refuses.
    // The walk ends because the existing graph has no loops, and the recursion in rebuildPlan
    // relies on that too.
    for (std::size_t i = 0; i < upstream.size(); ++i) {
        for (const auto& c : connections_) {
            if (c.destination.get() != upstream[i]) continue;
            if (c.source == destination) return fnd::Error{au::kAudio_ParamError, "connect: the connection makes a loop"};
            upstream.push_back(c.source.get());
        }
    }
    // Without an explicit format the link takes what the source bus already puts out.
    const AVAudioFormat chosen = format.value_or(source->outputFormatForBus(sourceBus));
    if (!chosen.isValid()) return fnd::Error{au::kAudioUnitErr_FormatNotSupported, "connect: invalid format"};
    if (auto set = source->setOutputFormat(sourceBus, chosen); !set) return set;
    if (auto set = destination->setInputFormat(destinationBus, chosen); !set) return set;
    // Old links are removed only after both nodes have accepted the format, so a refused connect
    // leaves the connection list as it was.
    removeConnectionsWhere(false, source.get(), sourceBus);
    removeConnectionsWhere(true, destination.get(), destinationBus);
    connections_.push_back({source, sourceBus, destination, destinationBus});
    graphChanged();
    return {};
}

fnd::Result<void> AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& source,
                                         const std::shared_ptr<AVAudioNode>& destination,
                                         const std::optional<AVAudioFormat>& format) {
    AVAudioNodeBus bus = 0;
    // A mixer attached to this engine gets a free input bus, so its earlier sources stay
    // connected. With other destinations bus 0 is used and its previous source is replaced.
    if (auto mixer = std::dynamic_pointer_cast<AVAudioMixerNode>(destination); mixer && mixer->engine() == this)
        bus = mixer->nextAvailableInputBus();
    return connect(source, destination, 0, bus, format);
}

void AVAudioEngine::disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeConnectionsWhere(true, node.get(), std::nullopt);
    graphChanged();
}

void AVAudioEngine::disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeConnectionsWhere(true, node.get(), bus);
    graphChanged();
}

void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeConnectionsWhere(false, node.get(), std::nullopt);
    graphChanged();
}

void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeConnectionsWhere(false, node.get(), bus);
    graphChanged();
}

std::optional<AVAudioConnectionPoint> AVAudioEngine::inputConnectionPointForNode(const std::shared_ptr<AVAudioNode>& node,
                                                                                 AVAudioNodeBus bus) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // connect() keeps at most one link per input bus, so the first match is the only one.
    for (const auto& c : connections_)
        if (c.destination == node && c.destinationBus == bus) return AVAudioConnectionPoint{c.source, c.sourceBus};
    return std::nullopt;
}

std::optional<AVAudioConnectionPoint> AVAudioEngine::outputConnectionPointForNode(
    const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& c : connections_)
        if (c.source == node && c.sourceBus == bus) return AVAudioConnectionPoint{c.destination, c.destinationBus};
    return std::nullopt;
}

const std::shared_ptr<AVAudioMixerNode>& AVAudioEngine::mainMixerNode() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Created on first use and linked to output bus 0, which displaces any node connected there
    // before. Later calls only return the mixer and do not restore a link that was removed.
    if (mixer_ == nullptr) {
        mixer_ = AVAudioMixerNode::create(output_->outputFormatForBus(0));
        attach(mixer_);
        connect(mixer_, output_, 0, 0, output_->outputFormatForBus(0));
    }
    return mixer_;
}

// Before prepare() there is no plan to refresh, so edits only change the lists and prepare()
// builds from the final state.
void AVAudioEngine::graphChanged() {
    if (prepared_) rebuildPlan();
}

// Builds a complete plan beside the current one and publishes it last. An early error return
// leaves the installed plan in use.
fnd::Result<void> AVAudioEngine::rebuildPlan() {
    auto plan = std::make_unique<detail::RenderPlan>();
    plan->sampleRate = output_->outputFormatForBus(0).sampleRate();
    std::map<const AVAudioNode*, detail::RenderStep*> made;
    // Depth-first from the output; only nodes that reach it are in the plan.
    auto build = [&](auto&& self, const std::shared_ptr<AVAudioNode>& node) -> detail::RenderStep* {
        if (auto it = made.find(node.get()); it != made.end()) return it->second;
        auto step = std::make_unique<detail::RenderStep>();
        step->node = node.get();
        detail::RenderStep* raw = step.get();
        // Recorded before its inputs are visited, so a node reached over several paths gets a
        // single step and all links share it.
        made[node.get()] = raw;
        plan->steps.push_back(std::move(step));
        plan->nodes.push_back(node);
        raw->inputs.resize(node->numberOfInputs());
        for (const auto& c : connections_) {
            if (c.destination != node) continue;
            // A node can accept a bus beyond its current input count: with 1 input and a link to
            // bus 3, the list grows to 4 entries and the unused ones keep their defaults.
            if (c.destinationBus >= raw->inputs.size()) raw->inputs.resize(c.destinationBus + 1);
            auto& link = raw->inputs[c.destinationBus];
            link.source = self(self, c.source);
            link.sourceBus = c.sourceBus;
            link.buffer = AVAudioPCMBuffer::create(c.source->outputFormatForBus(c.sourceBus), maximumFrames_);
            if (link.buffer == nullptr) link.source = nullptr;  // a format we cannot render: left out
        }
        return raw;
    };
    plan->output = build(build, output_);
    // Nodes get their rate and buffers before the plan is published, because the render thread may
    // run them right after the exchange.
    for (auto& node : plan->nodes) {
        node->lastRate_.store(plan->sampleRate, std::memory_order_relaxed);
        if (auto ok = node->allocateForRendering(maximumFrames_); !ok) return ok.error();
    }
    installPlan(std::move(plan));
    return {};
}

// Publishes the plan, waits out the render call in progress, then releases nodes that dropped out
// and frees the old plan. Needs mutex_ held. The exchange must come before the counter is read: a
// render call starting after that read already loads the new plan.
void AVAudioEngine::installPlan(std::unique_ptr<detail::RenderPlan> plan) {
    detail::RenderPlan* old = plan_.exchange(plan.get());
    // Wait for a render call that may still use the old plan.
    const std::uint64_t seq = renderSequence_.load();
    // An odd count means a render call is running. At 7 this waits until the value changes; at 8
    // there is nothing to wait for. Any change is enough, since a following call uses the new
    // plan.
    if ((seq & 1) != 0) {
        while (renderSequence_.load() == seq) std::this_thread::yield();
    }
    if (ownedPlan_ != nullptr && old == ownedPlan_.get()) {
        for (auto& node : ownedPlan_->nodes) {
            // Nodes present in both plans keep their render resources, as the new plan may already
            // be running them.
            const bool kept = plan != nullptr && std::find(plan->nodes.begin(), plan->nodes.end(), node) != plan->nodes.end();
            if (!kept) node->deallocateForRendering();
        }
    }
    ownedPlan_ = std::move(plan);
}

void AVAudioEngine::releasePlan() { installPlan(nullptr); }

// Opens the driver first, because slice size and sample rate are read from it, and sets the output
// format before rebuildPlan() reads the plan's rate from there. In manual mode these values come
// from enableManualRenderingMode.
fnd::Result<void> AVAudioEngine::prepare() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!manual_) {
        if (auto opened = driver_->open(); !opened) return opened;
        // At least 1, because renderSlice advances by this amount and would loop forever on 0.
        maximumFrames_ = std::max<AVAudioFrameCount>(1, driver_->maximumFramesPerSlice());
        output_->setHardwareFormat(AVAudioFormat(driver_->sampleRate(), 2));
    }
    prepared_ = true;
    return rebuildPlan();
}

fnd::Result<void> AVAudioEngine::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (running_) return {};
    if (auto ready = prepare(); !ready) return ready;
    // A fade out before the last pause turns into a fade in.
    fadingOut_.store(false, std::memory_order_release);
    if (!manual_) {
        // The callback runs without mutex_. If it took the lock, installPlan, which waits for the
        // render call while holding it, could deadlock.
        auto started = driver_->start([this](const au::AudioTimeStamp& ts, AVAudioFrameCount frames,
                                             au::AudioBufferList& out) { renderSlice(ts, frames, out); });
        if (!started) return started;
        if (driver_->name() != "null") AVAudioSession::sharedInstance().driverStarted(driver_->sampleRate());
    }
    running_ = true;
    return {};
}

// Keeps the plan and prepared_, unlike stop(), so graph edits made while paused still rebuild the
// plan.
void AVAudioEngine::pause() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_) return;
    if (!manual_) {
        driver_->stop();
        AVAudioSession::sharedInstance().driverStopped();
    }
    running_ = false;
}

// Ramps the live output down to silence and blocks, with mutex_ held, until the render thread
// reports it or a limit is hit. It does not pause the engine: the gain stays at 0 until a pause()
// followed by start().
void AVAudioEngine::fadeOut(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_ || manual_ || !driver_->isRunning() || driver_->deviceLost()) return;
    // Half a second at 48000 Hz gives 24000 frames and a step of 1/24000 per frame. The lower
    // bound of 1 turns a zero length into a single step to silence.
    const double frames = std::max(1.0, seconds * driver_->sampleRate());
    fadeStep_.store(float(1.0 / frames), std::memory_order_relaxed);
    faded_.store(false, std::memory_order_relaxed);
    // Stored last with release, so a render call that sees the fade also sees its step. Clearing
    // faded_ after this could erase the signal that the fade is finished.
    fadingOut_.store(true, std::memory_order_release);
    // The render thread says when the gain is at 0. A driver that renders nothing (the null driver) or
    // stops rendering (a stalled server) is not waited for beyond a tenth of a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 0.5);
    auto rendered = driver_->framesRendered();
    auto lastProgress = std::chrono::steady_clock::now();
    while (!faded_.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (now > end || driver_->deviceLost()) break;
        if (const auto r = driver_->framesRendered(); r != rendered) {
            rendered = r;
            lastProgress = now;
        } else if (now - lastProgress > std::chrono::milliseconds(100)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Moves fadeGain_ one step per frame and applies the same gain to all channels. The gain carries
// over between calls, so a ramp spans slices, and a fade in starts from wherever the fade out
// ended, using the same step.
void AVAudioEngine::applyFade(au::AudioBufferList& output, AVAudioFrameCount frames) {
    const bool out = fadingOut_.load(std::memory_order_acquire);
    // At full gain with no fade out the samples are left untouched.
    if (!out && fadeGain_ >= 1.0f) return;
    const float step = fadeStep_.load(std::memory_order_relaxed);
    float gain = fadeGain_;
    for (AVAudioFrameCount i = 0; i < frames; ++i) {
        gain = out ? std::max(0.0f, gain - step) : std::min(1.0f, gain + step);
        for (std::uint32_t c = 0; c < output.mNumberBuffers; ++c) static_cast<float*>(output.mBuffers[c].mData)[i] *= gain;
    }
    fadeGain_ = gain;
    if (out && gain <= 0.0f) faded_.store(true, std::memory_order_release);
}

// Pauses first so that the driver is halted before the plan is released. Clearing prepared_ makes
// later graph edits skip the rebuild, and a second call does nothing.
void AVAudioEngine::stop() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pause();
    if (prepared_) {
        prepared_ = false;
        releasePlan();
    }
}

fnd::Result<void> AVAudioEngine::enableManualRenderingMode(const AVAudioFormat& format,
                                                           AVAudioFrameCount maximumFrameCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (running_) return fnd::Error{au::kAudio_ParamError, "manual rendering: stop the engine first"};
    if (!format.isStandard() || format.channelCount() > 2 || maximumFrameCount == 0)
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, "manual rendering: needs 1 or 2 float channels"};
    // A paused or merely prepared engine still has a plan sized for the old settings, so it is
    // released before maximumFrames_ and the output format change.
    stop();
    manual_ = true;
    maximumFrames_ = maximumFrameCount;
    output_->setHardwareFormat(format);
    sampleTime_ = 0;
    return {};
}

void AVAudioEngine::disableManualRenderingMode() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Drops the plan built for the manual format; the next prepare() takes format and slice size
    // from the driver again.
    stop();
    manual_ = false;
}

// Renders on the calling thread into the caller's buffer. Refused calls do not advance
// sampleTime_, so the next successful call continues without a gap in time.
AVAudioEngineManualRenderingStatus AVAudioEngine::renderOffline(AVAudioFrameCount frames, AVAudioPCMBuffer& buffer,
                                                                au::OSStatus* outError) {
    auto fail = [&](au::OSStatus code, AVAudioEngineManualRenderingStatus status) {
        if (outError != nullptr) *outError = code;
        return status;
    };
    if (!manual_ || !running_) return fail(au::kAudioUnitErr_Uninitialized, AVAudioEngineManualRenderingStatus::CannotDoInCurrentContext);
    if (frames > maximumFrames_ || frames > buffer.frameCapacity())
        return fail(au::kAudioUnitErr_TooManyFramesToProcess, AVAudioEngineManualRenderingStatus::Error);
    if (!buffer.format().isStandard() || buffer.format().channelCount() != output_->outputFormatForBus(0).channelCount())
        return fail(au::kAudioUnitErr_FormatNotSupported, AVAudioEngineManualRenderingStatus::Error);
    buffer.setFrameLength(frames);
    buffer.resetBufferList();
    au::AudioTimeStamp ts;
    ts.mSampleTime = double(sampleTime_.load());
    ts.mFlags = au::kAudioTimeStampSampleTimeValid;
    renderSlice(ts, frames, *buffer.mutableAudioBufferList());
    buffer.resetBufferList();
    // Calls of 512 frames are stamped 0, 512, 1024 and so on, until enableManualRenderingMode
    // resets the count.
    sampleTime_ += frames;
    if (outError != nullptr) *outError = au::noErr;
    return AVAudioEngineManualRenderingStatus::Success;
}

void AVAudioEngine::renderSlice(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames,
                                au::AudioBufferList& output) {
    // Makes the count odd before plan_ or an observer slot is read; the second increment makes it
    // even again once neither is in use. Reading the plan earlier would let installPlan free it
    // during the call.
    renderSequence_.fetch_add(1);
    // The whole graph (the host's effect units too) runs with denormals flushed to zero, live and offline.
    const fnd::ScopedFlushDenormals flush;
    detail::RenderPlan* plan = plan_.load();
    // A driver may ask for more than the plan's buffers hold: render in pieces.
    AVAudioFrameCount done = 0;
    while (done < frames) {
        // With maximumFrames_ at 512, a request for 1200 frames runs as 512, 512 and 176, with
        // sample times offset by 0, 512 and 1024.
        const AVAudioFrameCount n = std::min(frames - done, maximumFrames_);
        // A copy of the list, so moving the data pointers forward leaves the caller's list
        // unchanged.
        au::AudioBufferList piece = output;
        for (std::uint32_t c = 0; c < piece.mNumberBuffers; ++c) {
            piece.mBuffers[c].mData = static_cast<float*>(output.mBuffers[c].mData) + done;
            piece.mBuffers[c].mDataByteSize = n * sizeof(float);
        }
        au::AudioTimeStamp ts = timeStamp;
        ts.mSampleTime += done;
        if (plan != nullptr && plan->output != nullptr) {
            for (auto& slot : observers_)
                if (auto* observer = slot.load(std::memory_order_acquire)) observer->engineWillRender(ts, n, plan->sampleRate);
            plan->output->run(ts, n, 0, piece);
            applyFade(piece, n);
        } else {
            // Without a plan the output is zeroed, so the driver does not play whatever the buffer
            // held before.
            for (std::uint32_t c = 0; c < piece.mNumberBuffers; ++c)
                std::memset(piece.mBuffers[c].mData, 0, n * sizeof(float));
        }
        done += n;
    }
    renderSequence_.fetch_add(1);
}

// Adding an observer twice keeps one slot and still returns true. False means null or no free
// slot. Only the pointer is stored, so the observer must live until removeRenderObserver returns.
bool AVAudioEngine::addRenderObserver(AVAudioEngineRenderObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (observer == nullptr) return false;
    for (auto& slot : observers_)
        if (slot.load() == observer) return true;
    for (auto& slot : observers_) {
        if (slot.load() == nullptr) {
            slot.store(observer, std::memory_order_release);
            return true;
        }
    }
    return false;
}

// Once this returns, the render thread no longer uses the observer and it may be destroyed. Must
// not be called from engineWillRender, where it would wait for its own render call to end.
void AVAudioEngine::removeRenderObserver(AVAudioEngineRenderObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool found = false;
    for (auto& slot : observers_) {
        if (slot.load() == observer) {
            // Cleared before the counter is read, for the same reason as the exchange in
            // installPlan: later render calls find the slot empty.
            slot.store(nullptr);
            found = true;
        }
    }
    if (!found) return;
    // Wait for a render call that may still be calling it.
    const std::uint64_t seq = renderSequence_.load();
    if ((seq & 1) != 0) {
        while (renderSequence_.load() == seq) std::this_thread::yield();
    }
}

std::string AVAudioEngine::description() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A paused engine is also shown as stopped, since only running_ is looked at.
    return fmt::format("<AVAudioEngine: {} nodes, {} connections, driver {}, {}>", nodes_.size(), connections_.size(),
                       driver_->name(), running_ ? "running" : "stopped");
}

}  // namespace av
