/*
 * Builds PCM format values and answers questions about them: whether they are usable, how many
 * bytes a sample or frame takes, and how they read as text. The constructors store what they are
 * given without checking it, so an unusable format can exist and be compared or printed, and
 * `isValid` is the test to run before relying on one. The byte sizes follow from the sample type
 * and the interleaving flag.
 */
#include "platform/avfoundation/AVAudioFormat.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/Format.h"

namespace av {

AVAudioFormat::AVAudioFormat(AVAudioCommonFormat format, double sampleRate, AVAudioChannelCount channels,
                             bool interleaved)
    : sampleRate_(sampleRate), channelCount_(channels), commonFormat_(format), interleaved_(interleaved) {
    // A single channel has no interleaving to speak of; store it one way so equal formats compare equal.
    if (channels == 1) interleaved_ = false;
}

AVAudioFormat::AVAudioFormat(double sampleRate, AVAudioChannelCount channels)
    : AVAudioFormat(AVAudioCommonFormat::AVAudioPCMFormatFloat32, sampleRate, channels, false) {}

bool AVAudioFormat::isStandard() const {
    return isValid() && commonFormat_ == AVAudioCommonFormat::AVAudioPCMFormatFloat32 && !interleaved_;
}

// The finite test is needed because infinity would pass the check for a positive rate. The channel
// range includes both ends: 64 channels pass, 65 do not.
bool AVAudioFormat::isValid() const {
    return std::isfinite(sampleRate_) && sampleRate_ > 0 && channelCount_ >= 1 && channelCount_ <= kMaxChannels &&
           commonFormat_ != AVAudioCommonFormat::AVAudioOtherFormat;
}

std::uint32_t AVAudioFormat::bytesPerSample() const {
    switch (commonFormat_) {
        case AVAudioCommonFormat::AVAudioPCMFormatFloat32: return 4;
        case AVAudioCommonFormat::AVAudioPCMFormatFloat64: return 8;
        case AVAudioCommonFormat::AVAudioPCMFormatInt16: return 2;
        case AVAudioCommonFormat::AVAudioPCMFormatInt32: return 4;
        case AVAudioCommonFormat::AVAudioOtherFormat: break;
    }
    // An unknown sample type has size 0, which also makes its frame size 0, so check validity
    // before dividing by either.
    return 0;
}

// Stereo Int16 gives 4 bytes when interleaved (2 * 2) and 2 bytes per buffer otherwise.
std::uint32_t AVAudioFormat::bytesPerFrame() const {
    return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
}

std::string AVAudioFormat::description() const {
    const char* type = "unknown";
    switch (commonFormat_) {
        case AVAudioCommonFormat::AVAudioPCMFormatFloat32: type = "Float32"; break;
        case AVAudioCommonFormat::AVAudioPCMFormatFloat64: type = "Float64"; break;
        case AVAudioCommonFormat::AVAudioPCMFormatInt16: type = "Int16"; break;
        case AVAudioCommonFormat::AVAudioPCMFormatInt32: type = "Int32"; break;
        case AVAudioCommonFormat::AVAudioOtherFormat: break;
    }
    // Whole rates print without a fraction ("48000 Hz"), others in their shortest form ("22050.5 Hz").
    std::string rate = (std::isfinite(sampleRate_) && sampleRate_ == std::floor(sampleRate_) && std::fabs(sampleRate_) < 1e15)
                           ? fmt::format("{}", static_cast<long long>(sampleRate_))
                           : fnd::shortest(sampleRate_);
    // Mono gets no layout suffix, as its interleaving flag is already cleared. A
    // default-constructed format prints as "<AVAudioFormat: 0 ch, 0 Hz, unknown>".
    return fmt::format("<AVAudioFormat: {} ch, {} Hz, {}{}>", channelCount_, rate, type,
                       interleaved_ ? ", inter" : (channelCount_ > 1 ? ", non-inter" : ""));
}

}  // namespace av
