/*
 * Converts between sample positions and host times, where either half may be absent. The
 * constructors set a validity flag per half, and the conversions go by those flags and not by the
 * values, since 0 is a legitimate time. Extrapolation passes through seconds, so the two times may
 * run at different sample rates.
 */
#include "platform/avfoundation/AVAudioTime.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "platform/foundation/Format.h"

namespace av {

AVAudioTime::AVAudioTime(const au::AudioTimeStamp& ts, double sampleRate)
    : hostTime_(ts.mHostTime),
      sampleTime_(static_cast<AVAudioFramePosition>(ts.mSampleTime)),
      sampleRate_(sampleRate),
      hostValid_((ts.mFlags & kHostTimeValidFlag) != 0),
      sampleValid_((ts.mFlags & au::kAudioTimeStampSampleTimeValid) != 0 && std::isfinite(ts.mSampleTime)) {
    // An absent half reads as 0 whatever the stamp carried. The sample rate is kept even then, and
    // extrapolation uses it as the target rate.
    if (!sampleValid_) sampleTime_ = 0;
    if (!hostValid_) hostTime_ = 0;
}

// The rate stays 0 here, which makes extrapolateTimeFromAnchor fall back to the anchor's rate.
AVAudioTime::AVAudioTime(std::uint64_t hostTime) : hostTime_(hostTime), hostValid_(true) {}

AVAudioTime::AVAudioTime(AVAudioFramePosition sampleTime, double sampleRate)
    : sampleTime_(sampleTime), sampleRate_(sampleRate), sampleValid_(true) {}

AVAudioTime::AVAudioTime(std::uint64_t hostTime, AVAudioFramePosition sampleTime, double sampleRate)
    : hostTime_(hostTime), sampleTime_(sampleTime), sampleRate_(sampleRate), hostValid_(true), sampleValid_(true) {}

au::AudioTimeStamp AVAudioTime::audioTimeStamp() const {
    au::AudioTimeStamp ts;
    if (sampleValid_) {
        ts.mSampleTime = static_cast<double>(sampleTime_);
        ts.mFlags |= au::kAudioTimeStampSampleTimeValid;
    }
    if (hostValid_) {
        ts.mHostTime = hostTime_;
        ts.mFlags |= kHostTimeValidFlag;
    }
    return ts;
}

std::optional<AVAudioTime> AVAudioTime::extrapolateTimeFromAnchor(const AVAudioTime& anchor) const {
    if (!anchor.hostValid_ || !anchor.sampleValid_ || !(anchor.sampleRate_ > 0)) return std::nullopt;
    const double rate = sampleRate_ > 0 ? sampleRate_ : anchor.sampleRate_;
    if (sampleValid_ && hostValid_) return *this;
    // Example: the anchor is sample 48000 at 48000 Hz and this time is sample 66150 at 44100 Hz.
    // The anchor's position becomes 44100, the distance is 22050 samples or 0.5 s, and the host
    // time is the anchor's plus 500000000.
    if (sampleValid_) {
        // Seconds from the anchor's sample position, measured at this time's own rate.
        const double anchorSample = double(anchor.sampleTime_) * rate / anchor.sampleRate_;
        const double seconds = (double(sampleTime_) - anchorSample) / rate;
        const double host = double(anchor.hostTime_) + seconds * 1e9;
        // A result before the host clock's zero is held at 0, as the unsigned type has no negative
        // values.
        return AVAudioTime(host <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(host)), sampleTime_, rate);
    }
    if (hostValid_) {
        // Both are converted before subtracting, because an unsigned difference would wrap when
        // this time lies before the anchor. With the anchor at sample 48000, both rates 48000 Hz
        // and this time 0.25 s earlier, the result is sample 36000.
        const double seconds = (double(hostTime_) - double(anchor.hostTime_)) / 1e9;
        const double anchorSample = double(anchor.sampleTime_) * rate / anchor.sampleRate_;
        return AVAudioTime(hostTime_, static_cast<AVAudioFramePosition>(std::llround(anchorSample + seconds * rate)),
                           rate);
    }
    return std::nullopt;
}

std::uint64_t AVAudioTime::currentHostTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

std::uint64_t AVAudioTime::hostTimeForSeconds(double seconds) {
    // Zero, negative and NaN seconds all end here as 0.
    if (!(seconds > 0)) return 0;
    return static_cast<std::uint64_t>(std::llround(seconds * 1e9));
}

// A double holds whole nanoseconds exactly up to 2^53, about 104 days; beyond that the last digits
// are rounded.
double AVAudioTime::secondsForHostTime(std::uint64_t hostTime) { return double(hostTime) / 1e9; }

std::string AVAudioTime::description() const {
    return fmt::format("<AVAudioTime: {} host time, {} sample time at {} Hz>",
                       hostValid_ ? fmt::format("{}", hostTime_) : std::string("no"),
                       sampleValid_ ? fmt::format("{}", sampleTime_) : std::string("no"), fnd::shortest(sampleRate_));
}

}  // namespace av
