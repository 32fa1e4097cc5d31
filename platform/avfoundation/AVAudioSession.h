#pragma once
// The process's audio session: the category the program declares, the sample rate it prefers, whether
// it is active, and the rate the running driver actually uses. Failures can be injected for tests.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Result.h"

namespace av {

using AVAudioSessionCategory = std::string;
inline const AVAudioSessionCategory AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline const AVAudioSessionCategory AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline const AVAudioSessionCategory AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline const AVAudioSessionCategory AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline const AVAudioSessionCategory AVAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
inline const AVAudioSessionCategory AVAudioSessionCategoryMultiRoute = "AVAudioSessionCategoryMultiRoute";

class AVAudioSession {
public:
    static AVAudioSession& sharedInstance();

    AVAudioSession(const AVAudioSession&) = delete;
    AVAudioSession& operator=(const AVAudioSession&) = delete;

    // Unknown categories are refused.
    fnd::Result<void> setCategory(const AVAudioSessionCategory& category);
    AVAudioSessionCategory category() const;
    // Refuses rates that are not positive and finite.
    fnd::Result<void> setPreferredSampleRate(double rate);
    double preferredSampleRate() const;
    fnd::Result<void> setActive(bool active);
    bool isActive() const;
    // The rate of the running driver; the preferred rate while no driver runs.
    double sampleRate() const;

    // Drivers report their rate when they start and clear it when they stop.
    void driverStarted(double sampleRate);
    void driverStopped();

    // Test hooks: the next call of that kind fails with `error`.
    enum class Operation { setCategory, setPreferredSampleRate, setActive };
    void failNext(Operation operation, fnd::Error error);
    // Back to the state of a fresh process (category solo ambient, 48000 Hz preferred, inactive).
    void resetForTesting();

private:
    AVAudioSession() = default;
    std::optional<fnd::Error> takeInjected(Operation operation);

    mutable std::mutex mutex_;
    AVAudioSessionCategory category_ = AVAudioSessionCategorySoloAmbient;
    double preferredRate_ = 48000;
    bool active_ = false;
    double driverRate_ = 0;
    std::optional<fnd::Error> injected_[3];
};

}  // namespace av
