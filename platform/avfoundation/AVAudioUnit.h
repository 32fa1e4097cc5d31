#pragma once
// A node of the audio engine that hosts an audio unit. The node's buses are the unit's buses: a
// format the engine sets on a connection goes to the unit's bus, the engine's allocation becomes the
// unit's render resources, and a render call runs the unit's render block, whose input pulls render
// the node's connected inputs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitBus.h"
#include "platform/avfoundation/AVAudioNode.h"
#include "platform/foundation/Result.h"

namespace av {

// Float32 formats only: the units of this system render 32-bit float samples.
fnd::Result<au::AUAudioFormat> toAUAudioFormat(const AVAudioFormat& format);
AVAudioFormat toAVAudioFormat(const au::AUAudioFormat& format);

class AVAudioUnit : public AVAudioNode {
public:
    // Hosts `unit` (not null).
    explicit AVAudioUnit(std::shared_ptr<au::AUAudioUnit> unit);
    ~AVAudioUnit() override;

    // Instantiates the first registered component matching `description` on the calling thread. A
    // description without a type is refused.
    static fnd::Result<std::shared_ptr<au::AUAudioUnit>> instantiateUnit(const au::AudioComponentDescription& description,
                                                                          au::AudioComponentInstantiationOptions options = 0);
    // Instantiates the first registered component matching `description` and hosts it in a node of
    // the class its type calls for (an instrument node for music devices and MIDI processors, an
    // effect node for effects and music effects, a generator node for generators, a plain unit node
    // otherwise). The completion runs
    // on the platform callback thread with the node, or with none and the error.
    using InstantiationCompletion = std::function<void(std::shared_ptr<AVAudioUnit>, std::optional<fnd::Error>)>;
    static void instantiate(const au::AudioComponentDescription& description,
                            au::AudioComponentInstantiationOptions options, InstantiationCompletion completion);
    // The node class for a unit, by its component type.
    static std::shared_ptr<AVAudioUnit> makeNode(std::shared_ptr<au::AUAudioUnit> unit);

    const std::shared_ptr<au::AUAudioUnit>& AUAudioUnit() const { return unit_; }
    const au::AudioComponentDescription& audioComponentDescription() const { return unit_->componentDescription(); }
    std::string name() const { return unit_->audioUnitName(); }
    std::string manufacturerName() const { return unit_->manufacturerName(); }
    std::uint32_t version() const { return unit_->componentVersion(); }

    AVAudioNodeBus numberOfInputs() const override;
    AVAudioNodeBus numberOfOutputs() const override;
    AVAudioFormat inputFormatForBus(AVAudioNodeBus bus) const override;
    AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) const override;
    std::string nameForInputBus(AVAudioNodeBus bus) const override;
    std::string nameForOutputBus(AVAudioNodeBus bus) const override;
    double latency() const override { return unit_->latency(); }
    void reset() override { unit_->reset(); }

protected:
    fnd::Result<void> setOutputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) override;
    fnd::Result<void> setInputFormat(AVAudioNodeBus bus, const AVAudioFormat& format) override;
    bool acceptsInputBus(AVAudioNodeBus bus) const override { return bus < numberOfInputs(); }
    fnd::Result<void> allocateForRendering(AVAudioFrameCount maximumFrames) override;
    void deallocateForRendering() override;
    au::OSStatus render(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, AVAudioNodeBus bus,
                        au::AudioBufferList& output, const RenderInputs& inputs) override;

private:
    // Sets a bus format, releasing and retaking the render resources the node allocated itself.
    fnd::Result<void> setBusFormat(au::AUAudioUnitBus& bus, const AVAudioFormat& format);

    std::shared_ptr<au::AUAudioUnit> unit_;
    const au::AURenderBlock* renderBlock_ = nullptr;
    au::AURenderPullInputBlock pullInput_;
    const RenderInputs* currentInputs_ = nullptr;  // render thread, during a render call only
    bool allocatedByNode_ = false;
};

// A node whose bypass is its unit's: a bypassed unit is told so and renders as it defines it.
class AVAudioUnitBypassable : public AVAudioUnit {
public:
    using AVAudioUnit::AVAudioUnit;
    bool bypass() const { return AUAudioUnit()->shouldBypassEffect(); }
    void setBypass(bool bypass) { AUAudioUnit()->setShouldBypassEffect(bypass); }
};

// A node hosting an effect unit.
class AVAudioUnitEffect : public AVAudioUnitBypassable {
public:
    using AVAudioUnitBypassable::AVAudioUnitBypassable;
    // Instantiates the first registered component matching the description.
    static fnd::Result<std::shared_ptr<AVAudioUnitEffect>> make(const au::AudioComponentDescription& description);
};

// A node hosting a generator unit: a source of sound without inputs of its own.
class AVAudioUnitGenerator : public AVAudioUnitBypassable {
public:
    using AVAudioUnitBypassable::AVAudioUnitBypassable;
    // Instantiates the first registered component matching the description.
    static fnd::Result<std::shared_ptr<AVAudioUnitGenerator>> make(const au::AudioComponentDescription& description);
};

}  // namespace av
