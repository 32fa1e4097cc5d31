#pragma once
// Parameters of an audio unit: nodes of a tree (groups and parameters), with the implementor's
// callbacks and observers. Every callback runs synchronously on the thread that sets or reads a
// value; no lock is held while a callback runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace au {

class AUParameter;
class AUParameterGroup;
class AUParameterTree;

using AUParameterObserverToken = std::uint64_t;
using AUParameterObserver = std::function<void(AUParameterAddress address, AUValue value)>;
using AUImplementorValueObserver = std::function<void(AUParameter& param, AUValue value)>;
using AUImplementorValueProvider = std::function<AUValue(AUParameter& param)>;
// `value` is null when the parameter's current value is meant.
using AUImplementorStringFromValueCallback = std::function<std::string(AUParameter& param, const AUValue* value)>;
using AUImplementorValueFromStringCallback = std::function<AUValue(AUParameter& param, const std::string& text)>;

// Units of parameter values (codes as stored in presets and printed by diagnostics).
enum AudioUnitParameterUnit : std::uint32_t {
    kAudioUnitParameterUnit_Generic = 0,
    kAudioUnitParameterUnit_Indexed = 1,
    kAudioUnitParameterUnit_Boolean = 2,
    kAudioUnitParameterUnit_Percent = 3,
    kAudioUnitParameterUnit_Seconds = 4,
    kAudioUnitParameterUnit_SampleFrames = 5,
    kAudioUnitParameterUnit_Phase = 6,
    kAudioUnitParameterUnit_Rate = 7,
    kAudioUnitParameterUnit_Hertz = 8,
    kAudioUnitParameterUnit_Cents = 9,
    kAudioUnitParameterUnit_RelativeSemiTones = 10,
    kAudioUnitParameterUnit_MIDINoteNumber = 11,
    kAudioUnitParameterUnit_MIDIController = 12,
    kAudioUnitParameterUnit_Decibels = 13,
    kAudioUnitParameterUnit_LinearGain = 14,
    kAudioUnitParameterUnit_Degrees = 15,
    kAudioUnitParameterUnit_EqualPowerCrossfade = 16,
    kAudioUnitParameterUnit_MixerFaderCurve1 = 17,
    kAudioUnitParameterUnit_Pan = 18,
    kAudioUnitParameterUnit_Meters = 19,
    kAudioUnitParameterUnit_AbsoluteCents = 20,
    kAudioUnitParameterUnit_Octaves = 21,
    kAudioUnitParameterUnit_BPM = 22,
    kAudioUnitParameterUnit_Beats = 23,
    kAudioUnitParameterUnit_Milliseconds = 24,
    kAudioUnitParameterUnit_Ratio = 25,
    kAudioUnitParameterUnit_CustomUnit = 26,
};

using AudioUnitParameterOptions = std::uint32_t;
constexpr AudioUnitParameterOptions kAudioUnitParameterFlag_IsReadable = 1u << 30;
constexpr AudioUnitParameterOptions kAudioUnitParameterFlag_IsWritable = 1u << 31;

// A node of the tree: a parameter or a group. A node belongs to at most one group.
class AUParameterNode {
public:
    virtual ~AUParameterNode();
    AUParameterNode(const AUParameterNode&) = delete;
    AUParameterNode& operator=(const AUParameterNode&) = delete;

    const std::string& identifier() const { return identifier_; }
    const std::string& displayName() const { return displayName_; }
    // Identifiers from the outermost group below the tree down to this node, joined by ".".
    std::string keyPath() const;
    virtual bool isGroup() const { return false; }

    AUParameterGroup* parentGroup() const { return parent_; }
    // The tree this node is part of, or null.
    AUParameterTree* tree() const;

    // Observers of every parameter at or below this node, called after the implementor's observer.
    AUParameterObserverToken tokenByAddingParameterObserver(AUParameterObserver observer);
    void removeParameterObserver(AUParameterObserverToken token);

    // Implementor callbacks; a parameter uses the nearest one set on itself or an enclosing node.
    void setImplementorValueObserver(AUImplementorValueObserver f);
    void setImplementorValueProvider(AUImplementorValueProvider f);
    void setImplementorStringFromValueCallback(AUImplementorStringFromValueCallback f);
    void setImplementorValueFromStringCallback(AUImplementorValueFromStringCallback f);

protected:
    AUParameterNode(std::string identifier, std::string displayName);

private:
    friend class AUParameter;
    friend class AUParameterGroup;

    struct ObserverEntry {
        AUParameterObserverToken token;
        AUParameterObserver observer;
    };
    // Copies of the callbacks, taken under the lock and called outside it.
    std::vector<ObserverEntry> observersSnapshot() const;
    AUImplementorValueObserver valueObserver() const;
    AUImplementorValueProvider valueProvider() const;
    AUImplementorStringFromValueCallback stringFromValue() const;
    AUImplementorValueFromStringCallback valueFromString() const;

    std::string identifier_;
    std::string displayName_;
    AUParameterGroup* parent_ = nullptr;

    mutable std::mutex mutex_;
    std::vector<ObserverEntry> observers_;
    AUImplementorValueObserver valueObserver_;
    AUImplementorValueProvider valueProvider_;
    AUImplementorStringFromValueCallback stringFromValue_;
    AUImplementorValueFromStringCallback valueFromString_;
};

class AUParameter final : public AUParameterNode {
public:
    struct Info {
        std::string identifier;
        std::string name;
        AUParameterAddress address = 0;
        AUValue min = 0;
        AUValue max = 1;
        AudioUnitParameterUnit unit = kAudioUnitParameterUnit_Generic;
        std::optional<std::string> unitName;
        AudioUnitParameterOptions flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
        std::optional<std::vector<std::string>> valueStrings;
        std::vector<AUParameterAddress> dependentParameters;
    };
    explicit AUParameter(Info info);

    AUParameterAddress address() const { return info_.address; }
    AUValue minValue() const { return info_.min; }
    AUValue maxValue() const { return info_.max; }
    AudioUnitParameterUnit unit() const { return info_.unit; }
    const std::optional<std::string>& unitName() const { return info_.unitName; }
    AudioUnitParameterOptions flags() const { return info_.flags; }
    const std::optional<std::vector<std::string>>& valueStrings() const { return info_.valueStrings; }
    const std::vector<AUParameterAddress>& dependentParameters() const { return info_.dependentParameters; }

    // The implementor's provider when the parameter is in a tree and one is set, else the stored value.
    AUValue value() const;
    // Stores the value as given (no clamping). In a tree, calls the implementor's observer, then every
    // observer of this node and its enclosing nodes, on this thread. Outside a tree nothing is called.
    void setValue(AUValue value);
    // As `setValue`, skipping the observer registered with `originator`.
    void setValue(AUValue value, AUParameterObserverToken originator);

    // Text of a value (the current one when `value` is null): the implementor's callback when set,
    // else the value string for an indexed value, else the number.
    std::string stringFromValue(const AUValue* value = nullptr) const;
    AUValue valueFromString(const std::string& text) const;

private:
    void notify(AUValue value, const AUParameterObserverToken* skip);

    Info info_;
    std::atomic<AUValue> value_{0};
};

class AUParameterGroup : public AUParameterNode {
public:
    AUParameterGroup(std::string identifier, std::string name, std::vector<std::shared_ptr<AUParameterNode>> children);
    ~AUParameterGroup() override;  // children outliving the group no longer point at it

    bool isGroup() const override { return true; }
    // Direct children in the order given.
    const std::vector<std::shared_ptr<AUParameterNode>>& children() const { return children_; }
    // Every parameter at or below this group, depth first, in order.
    std::vector<std::shared_ptr<AUParameter>> allParameters() const;

private:
    void collect(std::vector<std::shared_ptr<AUParameter>>& out) const;
    std::vector<std::shared_ptr<AUParameterNode>> children_;
};

class AUParameterTree final : public AUParameterGroup {
public:
    explicit AUParameterTree(std::vector<std::shared_ptr<AUParameterNode>> children);

    // The parameter with that address, or null. With duplicate addresses the first in depth-first
    // order wins.
    std::shared_ptr<AUParameter> parameterWithAddress(AUParameterAddress address) const;

    // Factories with the platform's names.
    static std::shared_ptr<AUParameter> createParameter(
        const std::string& identifier, const std::string& name, AUParameterAddress address, AUValue min, AUValue max,
        AudioUnitParameterUnit unit, std::optional<std::string> unitName, AudioUnitParameterOptions flags,
        std::optional<std::vector<std::string>> valueStrings = std::nullopt,
        std::vector<AUParameterAddress> dependentParameters = {});
    static std::shared_ptr<AUParameterGroup> createGroup(const std::string& identifier, const std::string& name,
                                                         std::vector<std::shared_ptr<AUParameterNode>> children);
    static std::shared_ptr<AUParameterTree> createTree(std::vector<std::shared_ptr<AUParameterNode>> children);

private:
    std::unordered_map<AUParameterAddress, std::shared_ptr<AUParameter>> byAddress_;
};

}  // namespace au
