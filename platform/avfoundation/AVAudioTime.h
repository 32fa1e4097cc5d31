#pragma once
// A point in time as a sample position at a rate, a host time (monotonic nanoseconds), or both.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioFormat.h"

namespace av {

class AVAudioTime {
public:
    // From a render time stamp; the sample time counts when the stamp marks it valid.
    AVAudioTime(const au::AudioTimeStamp& timeStamp, double sampleRate);
    explicit AVAudioTime(std::uint64_t hostTime);
    AVAudioTime(AVAudioFramePosition sampleTime, double sampleRate);
    AVAudioTime(std::uint64_t hostTime, AVAudioFramePosition sampleTime, double sampleRate);

    bool isHostTimeValid() const { return hostValid_; }
    bool isSampleTimeValid() const { return sampleValid_; }
    std::uint64_t hostTime() const { return hostTime_; }
    AVAudioFramePosition sampleTime() const { return sampleTime_; }
    double sampleRate() const { return sampleRate_; }
    au::AudioTimeStamp audioTimeStamp() const;

    // Fills in whichever of sample time and host time this time lacks from an anchor that has both.
    // Empty when the anchor lacks either or this time has neither.
    std::optional<AVAudioTime> extrapolateTimeFromAnchor(const AVAudioTime& anchor) const;

    // Host time is CLOCK_MONOTONIC in nanoseconds.
    static std::uint64_t currentHostTime();
    static std::uint64_t hostTimeForSeconds(double seconds);
    static double secondsForHostTime(std::uint64_t hostTime);

    std::string description() const;

    static constexpr std::uint32_t kHostTimeValidFlag = 2;

private:
    std::uint64_t hostTime_ = 0;
    AVAudioFramePosition sampleTime_ = 0;
    double sampleRate_ = 0;
    bool hostValid_ = false;
    bool sampleValid_ = false;
};

}  // namespace av
