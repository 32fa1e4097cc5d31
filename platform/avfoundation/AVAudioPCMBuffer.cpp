/*
 * Allocates one block of memory for PCM samples and splits it into one aligned part per buffer,
 * with the addresses kept in channels_. The buffer list and the typed channel accessors both point
 * into that block, so the memory belongs to this object and lives as long as it does. A render
 * call may move the list's pointers but not channels_, from which resetBufferList() restores them.
 */
#include "platform/avfoundation/AVAudioPCMBuffer.h"

#include <cstring>

namespace av {

std::unique_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::create(const AVAudioFormat& format,
                                                           AVAudioFrameCount frameCapacity) {
    if (!format.isValid() || frameCapacity == 0) return nullptr;
    if (format.bufferCount() > au::AudioBufferList::kMaxBuffers) return nullptr;
    // Refuse sizes whose byte count would not fit the list's 32-bit byte sizes.
    const std::uint64_t bytes = std::uint64_t(frameCapacity) * format.bytesPerFrame();
    if (bytes > 0xFFFFFFFFull) return nullptr;
    return std::unique_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(format, frameCapacity));
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // Each buffer starts on a 64-byte boundary so vector code can use aligned loads.
    const std::size_t raw = std::size_t(frameCapacity) * format.bytesPerFrame();
    // Rounds up to a multiple of 64 so that each following buffer stays aligned too: 100 mono
    // float frames take 400 bytes, and 463 with the low six bits cleared gives 448.
    bytesPerBuffer_ = (raw + 63) & ~std::size_t(63);
    const std::uint32_t count = format.bufferCount();
    storage_.reset(new std::uint8_t[bytesPerBuffer_ * count + 64]);
    std::uint8_t* base = storage_.get();
    // Moves forward to the next boundary, at most 63 bytes, which the 64 spare bytes cover: a
    // remainder of 16 adds 48, and the outer modulo turns 64 into 0 for an aligned address.
    base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
    for (std::uint32_t i = 0; i < count; ++i) channels_[i] = base + i * bytesPerBuffer_;
    clear();
    resetBufferList();
}

void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount frames) {
    frameLength_ = frames > frameCapacity_ ? frameCapacity_ : frames;
    for (std::uint32_t i = 0; i < list_.mNumberBuffers; ++i)
        list_.mBuffers[i].mDataByteSize = frameLength_ * format_.bytesPerFrame();
}

void AVAudioPCMBuffer::resetBufferList() {
    const std::uint32_t count = format_.bufferCount();
    list_.mNumberBuffers = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        list_.mBuffers[i].mNumberChannels = format_.isInterleaved() ? format_.channelCount() : 1;
        list_.mBuffers[i].mDataByteSize = frameLength_ * format_.bytesPerFrame();
        list_.mBuffers[i].mData = channels_[i];
    }
}

float* const* AVAudioPCMBuffer::floatChannelData() const {
    if (format_.commonFormat() != AVAudioCommonFormat::AVAudioPCMFormatFloat32) return nullptr;
    return reinterpret_cast<float* const*>(channels_);
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
    if (format_.commonFormat() != AVAudioCommonFormat::AVAudioPCMFormatInt16) return nullptr;
    return reinterpret_cast<std::int16_t* const*>(channels_);
}

std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
    if (format_.commonFormat() != AVAudioCommonFormat::AVAudioPCMFormatInt32) return nullptr;
    return reinterpret_cast<std::int32_t* const*>(channels_);
}

void AVAudioPCMBuffer::clear() {
    // Covers the padding too and leaves frameLength_ as it is.
    for (std::uint32_t i = 0; i < format_.bufferCount(); ++i) std::memset(channels_[i], 0, bytesPerBuffer_);
}

}  // namespace av
