#pragma once
// Buses of an audio unit: a format, enabled state, and an optional render buffer the unit owns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/Result.h"

namespace au {

class AUAudioUnit;

// The stream format of a bus: 32-bit float samples, non-interleaved unless stated.
struct AUAudioFormat {
    double sampleRate = 48000;
    AUAudioChannelCount channelCount = 2;
    bool interleaved = false;

    static AUAudioFormat standard(double sampleRate, AUAudioChannelCount channels) { return {sampleRate, channels, false}; }
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    std::string description() const;  // "2 ch, 48000 Hz, Float32, non-interleaved"
    bool operator==(const AUAudioFormat&) const = default;
};

enum class AUAudioUnitBusType : std::int32_t { Input = 1, Output = 2 };

class AUAudioUnitBus {
public:
    explicit AUAudioUnitBus(const AUAudioFormat& format);
    // The platform's failable initialiser: an invalid format gives an error.
    static fnd::Result<std::shared_ptr<AUAudioUnitBus>> create(const AUAudioFormat& format);

    const AUAudioFormat& format() const { return format_; }
    // Refused with kAudioUnitErr_FormatNotSupported for an invalid format or more channels than
    // `maximumChannelCount`, and with kAudioUnitErr_PropertyNotWritable while the owning unit has its
    // render resources allocated.
    fnd::Result<void> setFormat(const AUAudioFormat& format);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool shouldAllocateBuffer() const { return shouldAllocateBuffer_; }
    void setShouldAllocateBuffer(bool value) { shouldAllocateBuffer_ = value; }
    AUAudioChannelCount maximumChannelCount() const { return maximumChannelCount_; }
    void setMaximumChannelCount(AUAudioChannelCount count) { maximumChannelCount_ = count; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    double contextPresentationLatency() const { return contextPresentationLatency_; }
    void setContextPresentationLatency(double seconds) { contextPresentationLatency_ = seconds; }

    // Set when the bus is put into a bus array.
    std::int64_t index() const { return index_; }
    AUAudioUnitBusType busType() const { return busType_; }
    AUAudioUnit* ownerAudioUnit() const { return owner_; }

    std::string description() const;

    // The bus's own buffer (one float channel after another), present while the owning unit's render
    // resources are allocated and `shouldAllocateBuffer` was true then.
    float* renderBuffer(AUAudioChannelCount channel);
    AUAudioFrameCount renderBufferFrames() const { return bufferFrames_; }
    void allocateRenderBuffer(AUAudioFrameCount frames);
    void deallocateRenderBuffer();

private:
    friend class AUAudioUnitBusArray;

    AUAudioFormat format_;
    bool enabled_ = true;
    bool shouldAllocateBuffer_ = false;
    AUAudioChannelCount maximumChannelCount_ = 0xFFFFFFFFu;
    std::string name_;
    double contextPresentationLatency_ = 0;
    std::int64_t index_ = 0;
    AUAudioUnitBusType busType_ = AUAudioUnitBusType::Output;
    AUAudioUnit* owner_ = nullptr;
    std::vector<float> buffer_;
    AUAudioFrameCount bufferFrames_ = 0;
};

class AUAudioUnitBusArray {
public:
    AUAudioUnitBusArray(AUAudioUnit* owner, AUAudioUnitBusType type,
                        std::vector<std::shared_ptr<AUAudioUnitBus>> busses = {});

    std::size_t count() const { return busses_.size(); }
    AUAudioUnitBus& operator[](std::size_t i) const { return *busses_.at(i); }
    std::shared_ptr<AUAudioUnitBus> bus(std::size_t i) const { return i < busses_.size() ? busses_[i] : nullptr; }
    AUAudioUnitBusType busType() const { return busType_; }
    AUAudioUnit* ownerAudioUnit() const { return owner_; }
    void replaceBusses(std::vector<std::shared_ptr<AUAudioUnitBus>> busses);
    std::string description() const;

    auto begin() const { return busses_.begin(); }
    auto end() const { return busses_.end(); }

private:
    AUAudioUnit* owner_;
    AUAudioUnitBusType busType_;
    std::vector<std::shared_ptr<AUAudioUnitBus>> busses_;
};

}  // namespace au
