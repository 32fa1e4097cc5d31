#pragma once
// Basic audio types and status codes shared by every audio layer.

#include <cstddef>
#include <cstdint>

namespace au {

using OSStatus = std::int32_t;
using FourCharCode = std::uint32_t;
using OSType = FourCharCode;
using AUAudioFrameCount = std::uint32_t;
using AUAudioChannelCount = std::uint32_t;
using AudioUnitRenderActionFlags = std::uint32_t;
using AUParameterAddress = std::uint64_t;
using AUValue = float;

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
constexpr OSStatus kAudioUnitErr_InvalidFile = -10871;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;
constexpr OSStatus kAudioUnitErr_InvalidFilePath = -66742;

// Four-character code from its text ("aumu" -> 0x61756D75).
constexpr FourCharCode fourCC(const char (&s)[5]) {
    return (FourCharCode(std::uint8_t(s[0])) << 24) | (FourCharCode(std::uint8_t(s[1])) << 16) |
           (FourCharCode(std::uint8_t(s[2])) << 8) | FourCharCode(std::uint8_t(s[3]));
}

constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 1u << 4;

// Sets or clears kAudioUnitRenderAction_OutputIsSilence in `flags` (which may be null).
inline void setOutputIsSilence(AudioUnitRenderActionFlags* flags, bool silent) {
    if (flags == nullptr) return;
    if (silent) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    else *flags &= ~kAudioUnitRenderAction_OutputIsSilence;
}

// A source whose output is all zeros sets kAudioUnitRenderAction_OutputIsSilence; an effect whose input
// is so flagged and whose own tail has died away (every value of its state below this level, -120 dBFS)
// clears that state, skips its processing, leaves zeros and flags its output too.
constexpr float kSilenceThreshold = 1e-6f;

// Whether every value of `data` is below kSilenceThreshold in magnitude.
inline bool belowSilenceThreshold(const float* data, std::size_t count) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float a = data[i] < 0.0f ? -data[i] : data[i];
        peak = a > peak ? a : peak;
    }
    return peak < kSilenceThreshold;
}

struct AudioTimeStamp {
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
    double mRateScalar = 1;
    std::uint64_t mWordClockTime = 0;
    std::uint32_t mFlags = 0;  // kAudioTimeStampSampleTimeValid = 1
    std::uint32_t mReserved = 0;
};
constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1;

struct AudioBuffer {
    std::uint32_t mNumberChannels = 1;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// A list of buffers; the layers use non-interleaved float32 with one channel per buffer.
// Fixed capacity of two buffers (stereo), which every unit of the system uses.
struct AudioBufferList {
    static constexpr std::uint32_t kMaxBuffers = 2;
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[kMaxBuffers];
};

struct AudioComponentDescription {
    OSType componentType = 0;
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    std::uint32_t componentFlags = 0;
    std::uint32_t componentFlagsMask = 0;
    bool operator==(const AudioComponentDescription&) const = default;
};

constexpr OSType kAudioUnitType_MusicDevice = fourCC("aumu");
constexpr OSType kAudioUnitType_Effect = fourCC("aufx");
constexpr OSType kAudioUnitType_MIDIProcessor = fourCC("aumi");
constexpr OSType kAudioUnitType_Generator = fourCC("augn");
constexpr OSType kAudioUnitType_Mixer = fourCC("aumx");
constexpr OSType kAudioUnitType_Output = fourCC("auou");
constexpr OSType kAudioUnitManufacturer_Apple = fourCC("appl");

}  // namespace au
