#pragma once
// Base of every wrapper of an audio unit hosted in an audio engine: creates and attaches the node,
// follows its parameters, saves and restores its full state, forwards its MIDI output, and
// describes it in the log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUParameter.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/AudioUnitBaseDelegate.h"

namespace zq {

class AudioUnitBase : public std::enable_shared_from_this<AudioUnitBase> {
public:
    // Makes a wrapper (or a subclass) and records it as `lastCreatedUnit()`. Subclass constructors
    // take the engine first.
    template <typename T = AudioUnitBase, typename... Args>
    static std::shared_ptr<T> make(std::shared_ptr<av::AVAudioEngine> engine, Args&&... args) {
        auto unit = std::make_shared<T>(std::move(engine), std::forward<Args>(args)...);
        recordCreated(unit);
        return unit;
    }
    explicit AudioUnitBase(std::shared_ptr<av::AVAudioEngine> engine);
    virtual ~AudioUnitBase();
    AudioUnitBase(const AudioUnitBase&) = delete;
    AudioUnitBase& operator=(const AudioUnitBase&) = delete;

    std::int64_t index = 0;
    std::shared_ptr<av::AVAudioEngine> engine;
    std::shared_ptr<AudioUnitBaseDelegate> delegate;
    std::shared_ptr<av::AVAudioUnit> avAudioUnit;
    std::string contextName;

    // The hosted unit of the node, or null.
    std::shared_ptr<au::AUAudioUnit> audioUnit() const;
    std::shared_ptr<av::AVAudioNode> audioNode() const { return avAudioUnit; }
    // Stores the node when it hosts a unit, else clears it.
    void setAudioNode(const std::shared_ptr<av::AVAudioNode>& node);

    // Makes a generic effect node, names it, installs MIDI forwarding when the unit has MIDI
    // outputs, attaches it, reads its parameters, logs diagnostics and tells the delegate.
    virtual void create(const std::string& name);
    virtual void reassignMIDIOut() {}
    // Disconnects, detaches and drops the node.
    virtual void destroy();
    // Reads the parameter tree, logs it and observes it.
    virtual void makeParameters();
    virtual void setParameter(std::int64_t address, float value);
    virtual float getParameter(std::int64_t address);
    // Writes the hosted unit's full state as an XML property list (atomically).
    virtual void saveFullState(const fnd::URL& url);
    // Reads a property-list file (any format) into the hosted unit's full state.
    virtual void loadFullState(const fnd::URL& url);
    // Forwards a message that starts with a status byte to the delegate; always 0.
    virtual std::int32_t midi(std::int64_t sampleTime, std::uint8_t cable, std::int64_t length, const std::uint8_t* data);
    virtual bool isMIDIGenerator();
    virtual bool isMIDIReceiver();

    // Diagnostics (log only).
    void nodeDiagnostics();
    void unitDiagnostics(au::AUAudioUnit& unit);
    void busDiagnostics(const au::AUAudioUnitBus& bus, std::int64_t index);
    static std::string verboseParameterKind(std::uint32_t kind);

    // The wrapper created most recently (kept alive until the next one is created).
    static std::shared_ptr<AudioUnitBase> lastCreatedUnit();

protected:
    // The node `create` hosts: a generic effect from an all-zero component description.
    virtual fnd::Result<std::shared_ptr<av::AVAudioUnit>> makeNode();
    static void recordCreated(std::shared_ptr<AudioUnitBase> unit);
    // Installs the MIDI-output handler on the hosted unit; it holds the wrapper weakly.
    void installMIDIOutputHandler();
    void extractParameters(const std::string& name, const au::AUParameterGroup* group, std::int64_t level);
    void printParameter(const au::AUParameter& parameter, std::int64_t level);
    void verboseFlags(std::uint32_t flags, std::int64_t level);

private:
    std::optional<au::AUParameterObserverToken> parameterObserverToken_;
    std::shared_ptr<au::AUParameterTree> parameterTree_;
    std::vector<std::shared_ptr<au::AUParameter>> parameters_;
};

// Forwards to `lastCreatedUnit()`'s `midi`; always 0.
std::int32_t midi_static(std::int64_t sampleTime, std::uint8_t cable, std::int64_t length, const std::uint8_t* data);

}  // namespace zq
