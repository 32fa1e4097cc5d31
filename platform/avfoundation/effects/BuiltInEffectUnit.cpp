/*
 * Turns a parameter table and a subclass's DSP hooks into a complete audio unit. The constructor
 * keeps the table and makes the buses, `init` builds the parameter tree and its atomic slots, and
 * `allocateRenderResources` checks the formats and calls `prepare`. Other threads and the render
 * thread meet in `slots_` and `generation_`: `store` writes a value and raises the counter, which
 * the render thread compares with its own copy before each stretch of processing. `renderSlice`
 * pulls the input, cuts the slice at parameter events and hands each stretch to the subclass
 * through `runProcess`.
 */
#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace av {

BuiltInEffectUnit::BuiltInEffectUnit(std::vector<EffectParameter> parameters) : table_(std::move(parameters)) {
    auto makeBus = [] {
        auto bus = std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat::standard(48000, 2));
        bus->setMaximumChannelCount(2);
        return bus;
    };
    inputs_ = std::make_unique<au::AUAudioUnitBusArray>(this, au::AUAudioUnitBusType::Input,
                                                        std::vector<std::shared_ptr<au::AUAudioUnitBus>>{makeBus()});
    auto out = makeBus();
    out->setShouldAllocateBuffer(true);  // a host that passes null buffers gets the unit's own
    outputs_ = std::make_unique<au::AUAudioUnitBusArray>(this, au::AUAudioUnitBusType::Output,
                                                         std::vector<std::shared_ptr<au::AUAudioUnitBus>>{out});
}

BuiltInEffectUnit::~BuiltInEffectUnit() = default;

fnd::Result<void> BuiltInEffectUnit::init(const au::AudioComponentDescription& description,
                                          au::AudioComponentInstantiationOptions options) {
    if (auto ok = AUAudioUnit::init(description, options); !ok) return ok;
    // Until this has run, `indexOf_` is empty, so `parameterValue` answers 0 for any address and
    // does not touch the null `slots_`.
    buildTree();
    return {};
}

// Slot i, `value(i)` and table row i belong together, so slots and index are rebuilt as one. The
// old slots are freed here while the render thread reads them without a lock, which is why
// `replaceParameters` refuses once render resources exist.
void BuiltInEffectUnit::buildTree() {
    slots_ = std::make_unique<std::atomic<float>[]>(table_.size());
    indexOf_.clear();
    std::vector<std::shared_ptr<au::AUParameterNode>> nodes;
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const auto& p = table_[i];
        slots_[i].store(p.defaultValue, std::memory_order_relaxed);
        // `emplace` keeps the first entry: if two rows shared an address, lookups would reach the
        // earlier one.
        indexOf_.emplace(p.address, i);
        nodes.push_back(au::AUParameterTree::createParameter(
            p.identifier, p.name, p.address, p.minValue, p.maxValue, p.unit, std::nullopt,
            p.readOnly ? au::kAudioUnitParameterFlag_IsReadable
                       : au::kAudioUnitParameterFlag_IsReadable | au::kAudioUnitParameterFlag_IsWritable,
            p.valueStrings));
    }
    auto tree = au::AUParameterTree::createTree(
        {au::AUParameterTree::createGroup("kEffectParameters", "Parameters", std::move(nodes))});
    // The slots are the single store of values, so a change made by a render event is also what
    // the tree reports.
    tree->setImplementorValueObserver([this](au::AUParameter& p, au::AUValue v) { store(p.address(), v); });
    tree->setImplementorValueProvider([this](au::AUParameter& p) { return parameterValue(p.address()); });
    setParameterTree(std::move(tree));
    // New defaults count as a change, so coefficients are recomputed before the next processing.
    generation_.fetch_add(1, std::memory_order_release);
}

fnd::Result<void> BuiltInEffectUnit::replaceParameters(std::vector<EffectParameter> parameters) {
    if (renderResourcesAllocated())
        return fnd::Error{au::kAudioUnitErr_PropertyNotWritable, "the parameters cannot change while rendering"};
    table_ = std::move(parameters);
    buildTree();
    return {};
}

// A refused write leaves slot and counter alone. Out-of-range values are clamped: 3 s sent to a
// row with the range 0 to 2 is stored as 2. Meters are refused because `setMeter` writes their
// slots directly.
bool BuiltInEffectUnit::store(au::AUParameterAddress address, au::AUValue v) {
    auto it = indexOf_.find(address);
    if (it == indexOf_.end() || !std::isfinite(v)) return false;
    const auto& p = table_[it->second];
    if (p.readOnly) return false;
    slots_[it->second].store(std::clamp(v, p.minValue, p.maxValue), std::memory_order_relaxed);
    // Must follow the slot write. The release pairs with the acquire in
    // `updateParametersIfChanged`, so a thread that sees the new count also sees the value,
    // although the slot access itself is relaxed.
    generation_.fetch_add(1, std::memory_order_release);
    return true;
}

au::AUValue BuiltInEffectUnit::parameterValue(au::AUParameterAddress address) const {
    auto it = indexOf_.find(address);
    return it == indexOf_.end() ? 0.0f : value(it->second);
}

// With no tree or an unknown address the call does nothing.
void BuiltInEffectUnit::setParameterValue(au::AUParameterAddress address, au::AUValue v) {
    if (auto tree = parameterTree()) {
        if (auto p = tree->parameterWithAddress(address)) p->setValue(v);
    }
}

fnd::Result<void> BuiltInEffectUnit::allocateRenderResources() {
    const auto& in = inputs_->operator[](0).format();
    const auto& out = outputs_->operator[](0).format();
    // One set of buffers serves as input and output, so nothing can convert between formats. Mono
    // in with stereo out is refused here, before the base allocates.
    if (in.channelCount != out.channelCount || in.sampleRate != out.sampleRate) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported,
                          fmt::format("input ({}) and output ({}) formats differ", in.description(), out.description())};
    }
    if (auto ok = AUAudioUnit::allocateRenderResources(); !ok) return ok;
    // Stored before the first slice because a subclass's `parametersChanged` may derive
    // coefficients from `renderSampleRate()`.
    sampleRate_ = out.sampleRate;
    channels_ = out.channelCount;
    // If the subclass cannot prepare, the base's allocation is undone so the unit is not left half
    // allocated.
    if (auto ok = prepare(sampleRate_, channels_, maximumFramesToRender()); !ok) {
        AUAudioUnit::deallocateRenderResources();
        return ok;
    }
    resetDSP();
    resting_ = false;
    // `generation_` starts at 1 and only rises, so 0 differs from it.
    seenGeneration_ = 0;  // the first slice runs parametersChanged
    return {};
}

void BuiltInEffectUnit::deallocateRenderResources() {
    AUAudioUnit::deallocateRenderResources();
    unprepare();
}

void BuiltInEffectUnit::reset() {
    if (renderResourcesAllocated()) resetDSP();
}

au::AUInternalRenderBlock BuiltInEffectUnit::internalRenderBlock() {
    return [this](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                  au::AUAudioFrameCount frames, au::NSInteger, au::AudioBufferList* output,
                  const au::AURenderEvent* events, const au::AURenderPullInputBlock& pull) {
        return renderSlice(flags, timestamp, frames, output, events, pull);
    };
}

au::OSStatus BuiltInEffectUnit::renderSlice(au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                                        au::AUAudioFrameCount frames, au::AudioBufferList* output,
                                        const au::AURenderEvent* events, const au::AURenderPullInputBlock& pull) {
    if (!pull) return au::kAudioUnitErr_NoConnection;
    // `runProcess` takes one buffer per channel and indexes the first `channels_` of them, so the
    // counts must agree.
    if (output->mNumberBuffers != channels_) return au::kAudioUnitErr_FormatNotSupported;
    // The input lands in the output buffers; everything below works in place.
    au::AudioUnitRenderActionFlags pullFlags = 0;
    if (const au::OSStatus status = pull(&pullFlags, timestamp, frames, 0, output); status != au::noErr) return status;
    const bool silentInput = (pullFlags & au::kAudioUnitRenderAction_OutputIsSilence) != 0;
    // Only the pass-through branch below sets this flag again. A processed slice stays unflagged
    // even for silent input, since a tail may still sound.
    if (flags != nullptr) *flags &= ~au::kAudioUnitRenderAction_OutputIsSilence;
    if (shouldBypassEffect() || (silentInput && resting_)) {
        // The input passes as it is; at rest the zeros stay zeros. Parameter values still change.
        if (!shouldBypassEffect())
            for (const au::AURenderEvent* e = events; e != nullptr; e = e->head.next)
                if (e->head.eventType == au::AURenderEventParameter || e->head.eventType == au::AURenderEventParameterRamp)
                    store(e->parameter.parameterAddress, e->parameter.value);
        if (flags != nullptr && silentInput) *flags |= au::kAudioUnitRenderAction_OutputIsSilence;
        return au::noErr;
    }
    resting_ = false;

    // Parameter events split the slice at their frames.
    const auto start = static_cast<au::AUEventSampleTime>(timestamp->mSampleTime);
    std::uint32_t done = 0;
    // For a slice of 512 frames starting at 1000, an event at 1100 gives a stretch of 100 frames
    // with the old value and one of 412 with the new. An event at 2000 is cut to frame 512, so the
    // whole slice runs first and the value counts from the next one.
    for (const au::AURenderEvent* e = events; e != nullptr; e = e->head.next) {
        if (e->head.eventType != au::AURenderEventParameter && e->head.eventType != au::AURenderEventParameterRamp) continue;
        au::AUEventSampleTime at = e->head.eventSampleTime;
        at = at < start ? 0 : at - start;  // immediate times and late events apply at once
        const auto frame = static_cast<std::uint32_t>(std::min<au::AUEventSampleTime>(at, frames));
        if (frame > done) {
            runProcess(*output, done, frame - done);
            done = frame;
        }
        store(e->parameter.parameterAddress, e->parameter.value);
    }
    if (done < frames) runProcess(*output, done, frames - done);
    // Skipping begins with the next silent slice, as this one has already been processed.
    if (silentInput) resting_ = tailHasDiedAway(frames);
    return au::noErr;
}

// Event times are ignored, so the last accepted value for an address wins and the coefficients are
// computed at most once.
void BuiltInEffectUnit::applyParameterEvents(const au::AURenderEvent* events) {
    for (const au::AURenderEvent* e = events; e != nullptr; e = e->head.next) {
        if (e->head.eventType == au::AURenderEventParameter || e->head.eventType == au::AURenderEventParameterRamp)
            store(e->parameter.parameterAddress, e->parameter.value);
    }
    updateParametersIfChanged();
}

void BuiltInEffectUnit::updateParametersIfChanged() {
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation != seenGeneration_) {
        // The count is taken before the coefficients are computed, so a value stored meanwhile is
        // picked up by the next call.
        seenGeneration_ = generation;
        parametersChanged();
    }
}

void BuiltInEffectUnit::runProcess(au::AudioBufferList& buffers, std::uint32_t offset, std::uint32_t frames) {
    // Checked for each stretch, so that an event stored between two stretches shapes the second
    // one.
    updateParametersIfChanged();
    float* channels[au::AudioBufferList::kMaxBuffers] = {};
    for (std::uint32_t c = 0; c < channels_; ++c) channels[c] = static_cast<float*>(buffers.mBuffers[c].mData) + offset;
    process(channels, channels_, frames);
}

std::optional<fnd::PlistDictionary> BuiltInEffectUnit::fullState() const {
    auto state = AUAudioUnit::fullState();
    if (state) writeState(*state);
    return state;
}

void BuiltInEffectUnit::setFullState(const std::optional<fnd::PlistDictionary>& state) {
    if (!state) return;
    // A key that is absent or not an integer counts as a match; only a different integer rejects
    // the state.
    const auto matches = [&](const char* key, std::uint32_t expected) {
        auto it = state->find(key);
        return it == state->end() || it->second.integer() == nullptr || *it->second.integer() == std::int64_t(expected);
    };
    const auto& d = componentDescription();
    if (!matches("type", d.componentType) || !matches("subtype", d.componentSubType) ||
        !matches("manufacturer", d.componentManufacturer)) {
        AUAudioUnit::setFullState(state);  // logs that the state belongs to another component
        return;
    }
    // Comes before the base applies parameter values, so a unit whose table depends on a saved
    // setting can rebuild it first.
    readState(*state);
    AUAudioUnit::setFullState(state);
}

}  // namespace av
