/*
 * Forwards an engine node's work to the audio unit it hosts. Allocation fetches the unit's render
 * block and makes sure the unit can take the engine's slice size; render() then runs that block
 * and hands it a pull callback that reaches the connected inputs through currentInputs_, set only
 * for that call. The flag allocatedByNode_ runs through the whole class: the unit is shared, so
 * render resources are released only if this node allocated them. Allocation has to come before
 * rendering, or render() reports an uninitialized unit.
 */
#include "platform/avfoundation/AVAudioUnit.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"

namespace av {

fnd::Result<au::AUAudioFormat> toAUAudioFormat(const AVAudioFormat& format) {
    if (!format.isValid() || format.commonFormat() != AVAudioCommonFormat::AVAudioPCMFormatFloat32) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported,
                          fmt::format("audio units render float32 audio only ({})", format.description())};
    }
    return au::AUAudioFormat{format.sampleRate(), format.channelCount(), format.isInterleaved()};
}

AVAudioFormat toAVAudioFormat(const au::AUAudioFormat& format) {
    // An invalid unit format becomes a default-constructed AVAudioFormat, the same value the bus
    // queries below return for a bus that does not exist.
    if (!format.isValid()) return AVAudioFormat();
    return AVAudioFormat(AVAudioCommonFormat::AVAudioPCMFormatFloat32, format.sampleRate, format.channelCount,
                         format.interleaved);
}

// The base class is given no buses and an empty format because the bus queries are overridden to
// ask the unit. The callback is built once and reused for each render call; it captures this, so
// it must not be called after the node is gone.
AVAudioUnit::AVAudioUnit(std::shared_ptr<au::AUAudioUnit> unit) : AVAudioNode(0, 0, AVAudioFormat()), unit_(std::move(unit)) {
    pullInput_ = [this](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timeStamp,
                        au::AUAudioFrameCount frames, au::NSInteger bus, au::AudioBufferList* data) -> au::OSStatus {
        // currentInputs_ is null outside render(), so a unit that pulls at another time gets an
        // error and no stale inputs.
        if (currentInputs_ == nullptr || timeStamp == nullptr || data == nullptr || bus < 0)
            return au::kAudioUnitErr_NoConnection;
        const auto b = AVAudioNodeBus(bus);
        // A unit may pass buffers without memory and expect the input to supply it. One null
        // buffer among them is enough to take the second path below.
        bool nullBuffers = false;
        for (std::uint32_t i = 0; i < data->mNumberBuffers && i < au::AudioBufferList::kMaxBuffers; ++i)
            nullBuffers = nullBuffers || data->mBuffers[i].mData == nullptr;
        // With memory everywhere, the input writes straight into the unit's buffers and no pointer
        // changes.
        if (!nullBuffers) return currentInputs_->pullInto(b, *timeStamp, frames, *data, flags);
        // Buffers left null are pointed at the input's own buffer.
        au::OSStatus status = au::noErr;
        const au::AudioBufferList* pulled = currentInputs_->pull(b, *timeStamp, frames, &status, flags);
        if (pulled == nullptr) return status;
        for (std::uint32_t i = 0; i < data->mNumberBuffers && i < au::AudioBufferList::kMaxBuffers; ++i) {
            if (data->mBuffers[i].mData != nullptr) continue;
            // A unit asking for more buffers than the input has gets the last one repeated: for
            // two buffers and a mono input, i = 1 is limited to 0 and both point at the same
            // samples.
            data->mBuffers[i] = pulled->mBuffers[std::min(i, pulled->mNumberBuffers - 1)];
        }
        return au::noErr;
    };
}

AVAudioUnit::~AVAudioUnit() {
    // Resources that someone else allocated on the shared unit stay, as that owner may still be
    // using them.
    if (allocatedByNode_ && unit_) unit_->deallocateRenderResources();
}

fnd::Result<std::shared_ptr<au::AUAudioUnit>> AVAudioUnit::instantiateUnit(const au::AudioComponentDescription& description,
                                                                            au::AudioComponentInstantiationOptions options) {
    if (description.componentType == 0) {
        return fnd::Error{au::kAudioUnitErr_FailedInitialization,
                          fmt::format("no audio unit for an empty component description ({})", au::describe(description))};
    }
    auto& registry = au::AudioComponentRegistry::shared();
    auto matches = registry.componentsMatching(description);
    if (matches.empty()) {
        return fnd::Error{au::kAudioUnitErr_FailedInitialization,
                          fmt::format("no audio unit component matches {}", au::describe(description))};
    }
    // When several components match, the registry's order decides.
    return registry.instantiateNow(matches.front(), options);
}

std::shared_ptr<AVAudioUnit> AVAudioUnit::makeNode(std::shared_ptr<au::AUAudioUnit> unit) {
    // Copied out before the unit is moved into its node below. The unit is dereferenced at once,
    // so it must not be null.
    const au::OSType type = unit->componentDescription().componentType;
    if (type == au::kAudioUnitType_MusicDevice || type == au::kAudioUnitType_MIDIProcessor)
        return std::make_shared<AVAudioUnitMIDIInstrument>(std::move(unit));
    if (type == au::kAudioUnitType_Effect || type == au::fourCC("aumf"))
        return std::make_shared<AVAudioUnitEffect>(std::move(unit));
    if (type == au::kAudioUnitType_Generator) return std::make_shared<AVAudioUnitGenerator>(std::move(unit));
    return std::make_shared<AVAudioUnit>(std::move(unit));
}

void AVAudioUnit::instantiate(const au::AudioComponentDescription& description,
                              au::AudioComponentInstantiationOptions options, InstantiationCompletion completion) {
    // The callback takes over the completion because instantiation may outlast this call. With an
    // empty completion the result is dropped and no node is made.
    au::AUAudioUnit::instantiate(description, options, [completion = std::move(completion)](auto result) {
        if (!completion) return;
        if (!result) {
            completion(nullptr, result.error());
            return;
        }
        completion(makeNode(std::move(*result)), std::nullopt);
    });
}

AVAudioNodeBus AVAudioUnit::numberOfInputs() const { return AVAudioNodeBus(unit_->inputBusses().count()); }
AVAudioNodeBus AVAudioUnit::numberOfOutputs() const { return AVAudioNodeBus(unit_->outputBusses().count()); }

AVAudioFormat AVAudioUnit::inputFormatForBus(AVAudioNodeBus bus) const {
    // The lookup gives null for a missing bus, so an index out of range yields an empty format
    // here and an empty name in the name queries.
    auto b = unit_->inputBusses().bus(bus);
    return b ? toAVAudioFormat(b->format()) : AVAudioFormat();
}

AVAudioFormat AVAudioUnit::outputFormatForBus(AVAudioNodeBus bus) const {
    auto b = unit_->outputBusses().bus(bus);
    return b ? toAVAudioFormat(b->format()) : AVAudioFormat();
}

std::string AVAudioUnit::nameForInputBus(AVAudioNodeBus bus) const {
    auto b = unit_->inputBusses().bus(bus);
    return b ? b->name() : std::string();
}

std::string AVAudioUnit::nameForOutputBus(AVAudioNodeBus bus) const {
    auto b = unit_->outputBusses().bus(bus);
    return b ? b->name() : std::string();
}

fnd::Result<void> AVAudioUnit::setBusFormat(au::AUAudioUnitBus& bus, const AVAudioFormat& format) {
    auto converted = toAUAudioFormat(format);
    if (!converted) return converted.error();
    // An unchanged format returns before the resources are touched, which spares the unit a
    // needless release and allocation.
    if (bus.format() == converted.value()) return {};
    // Only the node's own allocation is taken down around the change. If another owner allocated
    // the unit, the format is set with the resources in place and the bus decides whether to
    // accept it.
    const bool reallocate = allocatedByNode_ && unit_->renderResourcesAllocated();
    if (reallocate) unit_->deallocateRenderResources();
    auto set = bus.setFormat(converted.value());
    if (reallocate) {
        // Runs even when the format was refused, so that a refusal does not leave the unit without
        // its resources. If allocating fails, that error is returned in place of the format's
        // result, and the flag is cleared so that nothing is released later.
        if (auto again = unit_->allocateRenderResources(); !again) {
            allocatedByNode_ = false;
            return again;
        }
    }
    return set;
}

fnd::Result<void> AVAudioUnit::setOutputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) {
    auto b = unit_->outputBusses().bus(bus);
    if (!b) return fnd::Error{au::kAudioUnitErr_InvalidElement, "no such output bus"};
    return setBusFormat(*b, format);
}

fnd::Result<void> AVAudioUnit::setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) {
    auto b = unit_->inputBusses().bus(bus);
    if (!b) return fnd::Error{au::kAudioUnitErr_InvalidElement, "no such input bus"};
    return setBusFormat(*b, format);
}

fnd::Result<void> AVAudioUnit::allocateForRendering(AVAudioFrameCount maximumFrames) {
    // Kept as a pointer so that render() need not ask the unit for it on each slice; it points at
    // an object the unit returns by reference, and unit_ keeps the unit alive.
    renderBlock_ = &unit_->renderBlock();
    if (unit_->renderResourcesAllocated()) {
        // An existing allocation that is large enough is used as it is, and allocatedByNode_ keeps
        // its value, so one made elsewhere is still not released by this node. For a unit
        // allocated for 512 frames and an engine needing 4096, the node's own allocation is
        // redone, while another owner's gives the error below.
        if (unit_->maximumFramesToRender() >= maximumFrames) return {};
        // Too small for the engine's slices: only the node's own allocation may be redone.
        if (!allocatedByNode_) {
            return fnd::Error{au::kAudioUnitErr_TooManyFramesToProcess,
                              fmt::format("the unit renders at most {} frames, the engine needs {}",
                                          unit_->maximumFramesToRender(), maximumFrames)};
        }
        unit_->deallocateRenderResources();
    }
    // The limit is raised but never lowered: a unit set to 4096 keeps that when asked for 512. By
    // this point no resources are held, so the allocation that follows uses the new limit.
    if (unit_->maximumFramesToRender() < maximumFrames) unit_->setMaximumFramesToRender(maximumFrames);
    auto allocated = unit_->allocateRenderResources();
    allocatedByNode_ = allocated.ok();
    return allocated;
}

void AVAudioUnit::deallocateForRendering() {
    // Clearing the flag afterwards makes a second call, or the destructor, do nothing.
    if (allocatedByNode_) unit_->deallocateRenderResources();
    allocatedByNode_ = false;
}

au::OSStatus AVAudioUnit::render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                                 au::AudioBufferList& output, const RenderInputs& inputs) {
    if (renderBlock_ == nullptr) return au::kAudioUnitErr_Uninitialized;
    // inputs belongs to the caller and is valid for this call only, so the pointer is set just
    // before the block runs and cleared right after it, whatever the status.
    currentInputs_ = &inputs;
    au::AudioUnitRenderActionFlags flags = 0;
    const au::OSStatus status = (*renderBlock_)(&flags, &timeStamp, frames, au::NSInteger(bus), &output, pullInput_);
    currentInputs_ = nullptr;
    // Silence is passed on only for a successful render. The flags start at 0 on each call, so a
    // silent slice does not mark the next one.
    if (status == au::noErr && (flags & au::kAudioUnitRenderAction_OutputIsSilence)) inputs.setOutputIsSilence();
    return status;
}

// Hosts whatever component matches as an effect node; unlike makeNode, it does not look at the
// component type.
fnd::Result<std::shared_ptr<AVAudioUnitEffect>> AVAudioUnitEffect::make(const au::AudioComponentDescription& description) {
    auto unit = instantiateUnit(description);
    if (!unit) return unit.error();
    return std::make_shared<AVAudioUnitEffect>(unit.value());
}

// Follows the same steps as the effect version, again without checking that the component is a
// generator.
fnd::Result<std::shared_ptr<AVAudioUnitGenerator>> AVAudioUnitGenerator::make(const au::AudioComponentDescription& description) {
    auto unit = instantiateUnit(description);
    if (!unit) return unit.error();
    return std::make_shared<AVAudioUnitGenerator>(unit.value());
}

}  // namespace av
