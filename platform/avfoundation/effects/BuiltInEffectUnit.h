#pragma once
// Base of the platform's built-in effect units (reverb, equaliser, limiter, and later delay,
// dynamics, distortion, filters, time and pitch). A subclass describes its parameters as a table
// and supplies the DSP; the base does everything else an audio unit needs:
//
// - buses: one input and one output, 48 kHz stereo float until a host sets another rate or 1 or 2
//   channels (input and output always have the same count);
// - a parameter tree built from the table (one group, "kEffectParameters"), whose values live in
//   atomic slots that the render thread reads without locks; values are clamped to the range and
//   non-finite values are ignored; parameter events scheduled into a slice apply at their frame;
// - render resources: `prepare` is called off the render thread with the rate, channel count and
//   slice limit, so the subclass can size its buffers there;
// - rendering: the input is pulled straight into the output buffers and processed in place.
//   `parametersChanged` runs on the render thread before processing whenever a value changed, so
//   coefficients are recomputed there without locks. Bypass passes the input through unchanged;
// - silence: a unit whose `tailHasDiedAway` says so skips `process` while its input is flagged
//   silent (kAudioUnitRenderAction_OutputIsSilence), leaves the zeros and flags its own output
//   silent; it processes again from the first slice whose input is not flagged;
// - full state: the base's keys ("type", "subtype", "manufacturer", "version", "name",
//   "parameters") plus whatever `writeState` adds; `readState` gets the same dictionary back;
// - registration: `BuiltInEffectUnit::registerComponent<T>` puts a unit type into the component
//   registry, so hosts create it by its description (see BuiltInEffects.h).
//
// A new effect: derive, pass the parameter table to the constructor, implement `prepare`,
// `parametersChanged` (optional), `process` and `resetDSP`, and register it in BuiltInEffects.cpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/audiotoolbox/AUParameter.h"

namespace av {

// One row of an effect's parameter table.
struct EffectParameter {
    au::AUParameterAddress address = 0;
    std::string identifier;
    std::string name;
    au::AUValue minValue = 0;
    au::AUValue maxValue = 1;
    au::AUValue defaultValue = 0;
    au::AudioUnitParameterUnit unit = au::kAudioUnitParameterUnit_Generic;
    std::optional<std::vector<std::string>> valueStrings = std::nullopt;
    // A meter: readable only; the unit sets it from the render thread (`setMeter`).
    bool readOnly = false;
};

class BuiltInEffectUnit : public au::AUAudioUnit {
public:
    ~BuiltInEffectUnit() override;

    // Creates buses and the parameter tree; defaults are applied.
    fnd::Result<void> init(const au::AudioComponentDescription& description,
                           au::AudioComponentInstantiationOptions options = 0) override;

    au::AUAudioUnitBusArray& inputBusses() override { return *inputs_; }
    au::AUAudioUnitBusArray& outputBusses() override { return *outputs_; }
    std::vector<int> channelCapabilities() const override { return {1, 1, 2, 2}; }
    bool canProcessInPlace() const override { return true; }

    fnd::Result<void> allocateRenderResources() override;
    void deallocateRenderResources() override;
    // Clears delay lines and filter states (not on the render thread while it renders).
    void reset() override;
    au::AUInternalRenderBlock internalRenderBlock() override;

    std::optional<fnd::PlistDictionary> fullState() const override;
    void setFullState(const std::optional<fnd::PlistDictionary>& state) override;

    // A parameter's current value (any thread); 0 for an address the unit does not have.
    au::AUValue parameterValue(au::AUParameterAddress address) const;
    // Sets a parameter through the tree, so observers hear of it (not on the render thread).
    void setParameterValue(au::AUParameterAddress address, au::AUValue value);

    // Sample rate and channel count of the allocated render resources (0 before).
    double renderSampleRate() const { return sampleRate_; }
    std::uint32_t renderChannelCount() const { return channels_; }

    // Puts `T` into the registry as an in-memory component with that description and name.
    template <typename T>
    static au::AudioComponentToken registerComponent(const au::AudioComponentDescription& description,
                                                     const std::string& name, std::uint32_t version = 0x10000);

protected:
    explicit BuiltInEffectUnit(std::vector<EffectParameter> parameters);

    // Replaces the parameter table (new tree, values at their defaults). Only while render
    // resources are not allocated; for units whose parameters depend on a setting (band count).
    fnd::Result<void> replaceParameters(std::vector<EffectParameter> parameters);

    // Off the render thread: size buffers for this rate, channel count and slice limit.
    virtual fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) = 0;
    // Off the render thread: free what `prepare` took (optional).
    virtual void unprepare() {}
    // Render thread, before `process`, whenever a parameter value changed since the last call (and
    // once after `prepare`). Read values with `value(index)`.
    virtual void parametersChanged() {}
    // Render thread: process `frames` frames of `channels` buffers in place.
    virtual void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) = 0;
    // Clears the DSP state (called by `reset`, and after `prepare`).
    virtual void resetDSP() = 0;
    // Render thread, after a slice of silent input was processed: whether the unit's tail has died
    // away, so that further silent input would give silent output; a unit that says so clears what is
    // left of its state (all of it below au::kSilenceThreshold), so it resumes from rest. The base
    // answers no: the unit always processes.
    virtual bool tailHasDiedAway(std::uint32_t /*frames*/) { return false; }
    // Extra keys of the full state, and reading them back (before parameter values are applied).
    virtual void writeState(fnd::PlistDictionary& /*state*/) const {}
    virtual void readState(const fnd::PlistDictionary& /*state*/) {}

    // Value of the parameter at `index` of the table (render thread or any other).
    float value(std::size_t index) const { return slots_[index].load(std::memory_order_relaxed); }
    // Render thread: publishes a meter's reading (no coefficient update follows).
    void setMeter(std::size_t index, float v) { slots_[index].store(v, std::memory_order_relaxed); }
    // Render thread, for units that render their own slices: applies every parameter event of the
    // list at once, then runs `parametersChanged` when a value changed.
    void applyParameterEvents(const au::AURenderEvent* events);
    void updateParametersIfChanged();
    const std::vector<EffectParameter>& parameterTable() const { return table_; }

private:
    struct Slots;
    au::OSStatus renderSlice(au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                         au::AUAudioFrameCount frames, au::AudioBufferList* output, const au::AURenderEvent* events,
                         const au::AURenderPullInputBlock& pull);
    void buildTree();
    // Stores a clamped value into its slot; false for an unknown address or a non-finite value.
    bool store(au::AUParameterAddress address, au::AUValue value);
    void runProcess(au::AudioBufferList& buffers, std::uint32_t offset, std::uint32_t frames);

    std::vector<EffectParameter> table_;
    std::unique_ptr<std::atomic<float>[]> slots_;
    std::unordered_map<au::AUParameterAddress, std::size_t> indexOf_;
    std::atomic<std::uint64_t> generation_{1};
    std::uint64_t seenGeneration_ = 0;  // render thread
    bool resting_ = false;              // render thread: the tail has died away, silent input is skipped
    std::unique_ptr<au::AUAudioUnitBusArray> inputs_;
    std::unique_ptr<au::AUAudioUnitBusArray> outputs_;
    double sampleRate_ = 0;
    std::uint32_t channels_ = 0;
};

namespace detail {

// The factory an in-memory built-in component hands to the registry.
template <typename T>
class BuiltInEffectFactory final : public au::AUAudioUnitFactory {
public:
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& description) override {
        auto unit = au::AUAudioUnit::make<T>(description, 0);
        if (!unit) return unit.error();
        return std::shared_ptr<au::AUAudioUnit>(*unit);
    }
};

}  // namespace detail

template <typename T>
au::AudioComponentToken BuiltInEffectUnit::registerComponent(const au::AudioComponentDescription& description,
                                                             const std::string& name, std::uint32_t version) {
    return au::AudioComponentRegistry::shared().registerComponent(
        description, name, version, [] { return std::make_shared<detail::BuiltInEffectFactory<T>>(); });
}

}  // namespace av
