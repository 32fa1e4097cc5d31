#pragma once
// A buffer of PCM audio in a given format, with the buffer list that render calls fill.

#include <cstdint>
#include <memory>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioFormat.h"

namespace av {

class AVAudioPCMBuffer {
public:
    // A buffer of `frameCapacity` frames, zero-filled, with `frameLength` 0. Returns null for an invalid
    // format, a capacity of 0, or a format whose buffers do not fit a buffer list (more than two
    // non-interleaved channels).
    static std::unique_ptr<AVAudioPCMBuffer> create(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);

    AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
    AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

    const AVAudioFormat& format() const { return format_; }
    AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
    AVAudioFrameCount frameLength() const { return frameLength_; }
    // Sets the valid length (clamped to the capacity) and the byte sizes of the buffer list with it.
    void setFrameLength(AVAudioFrameCount frames);
    // Distance in samples between two frames of one channel (channel count when interleaved, else 1).
    std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // Channel pointers for the matching sample type, or null for another type. Non-interleaved: one
    // pointer per channel; interleaved: one pointer to the interleaved samples.
    float* const* floatChannelData() const;
    std::int16_t* const* int16ChannelData() const;
    std::int32_t* const* int32ChannelData() const;

    const au::AudioBufferList* audioBufferList() const { return &list_; }
    // The buffer list to hand to a render call. A render call may re-point its buffers; call
    // `resetBufferList()` before the next one to point them back at this buffer's storage.
    au::AudioBufferList* mutableAudioBufferList() { return &list_; }
    void resetBufferList();

    // Sets every sample of the capacity to zero (no allocation).
    void clear();

private:
    AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);

    AVAudioFormat format_;
    AVAudioFrameCount frameCapacity_ = 0;
    AVAudioFrameCount frameLength_ = 0;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t bytesPerBuffer_ = 0;
    void* channels_[au::AudioBufferList::kMaxBuffers] = {};
    au::AudioBufferList list_;
};

}  // namespace av
