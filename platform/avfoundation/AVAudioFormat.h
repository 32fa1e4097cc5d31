#pragma once
// Audio formats: sample rate, channel count, sample type and layout of PCM audio.

#include <cstdint>
#include <string>

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace av {

using AVAudioFrameCount = std::uint32_t;
using AVAudioChannelCount = std::uint32_t;
using AVAudioFramePosition = std::int64_t;

enum class AVAudioCommonFormat : std::uint32_t {
    AVAudioOtherFormat = 0,
    AVAudioPCMFormatFloat32 = 1,
    AVAudioPCMFormatFloat64 = 2,
    AVAudioPCMFormatInt16 = 3,
    AVAudioPCMFormatInt32 = 4,
};

// A PCM format. A default-constructed format is invalid (no rate, no channels); check `isValid()`
// where a format comes from outside. The standard format is 32-bit float, non-interleaved.
class AVAudioFormat {
public:
    AVAudioFormat() = default;
    AVAudioFormat(AVAudioCommonFormat format, double sampleRate, AVAudioChannelCount channels, bool interleaved);
    // The standard format at this rate and channel count (float32, non-interleaved).
    AVAudioFormat(double sampleRate, AVAudioChannelCount channels);
    static AVAudioFormat standardFormat(double sampleRate, AVAudioChannelCount channels) {
        return AVAudioFormat(sampleRate, channels);
    }

    double sampleRate() const { return sampleRate_; }
    AVAudioChannelCount channelCount() const { return channelCount_; }
    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    bool isInterleaved() const { return interleaved_; }
    // Float32 and non-interleaved: the format every unit of the system renders in.
    bool isStandard() const;
    // A usable PCM format: positive finite rate, 1..kMaxChannels channels, a known sample type.
    bool isValid() const;
    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const;
    // Bytes of one frame in one buffer (all channels when interleaved, one channel otherwise).
    std::uint32_t bytesPerFrame() const;
    // Buffers a buffer list of this format holds (1 when interleaved, one per channel otherwise).
    std::uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }

    // "<AVAudioFormat: 2 ch, 48000 Hz, Float32, non-inter>"
    std::string description() const;

    bool operator==(const AVAudioFormat& other) const = default;

    static constexpr AVAudioChannelCount kMaxChannels = 64;

private:
    double sampleRate_ = 0;
    AVAudioChannelCount channelCount_ = 0;
    AVAudioCommonFormat commonFormat_ = AVAudioCommonFormat::AVAudioOtherFormat;
    bool interleaved_ = false;
};

}  // namespace av
