/*
 * Holds the session settings as plain values behind one mutex, with no call into the system. The
 * three setters share one path: take the lock, use up an injected error if there is one, check the
 * argument where there is something to check, then store it. A call that fails therefore leaves
 * the earlier value in place. Drivers write a separate rate, which sampleRate() puts ahead of the
 * preferred one.
 */
#include "platform/avfoundation/AVAudioSession.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/audiotoolbox/CoreAudioTypes.h"

namespace av {

AVAudioSession& AVAudioSession::sharedInstance() {
    static AVAudioSession session;
    return session;
}

// The caller must already hold mutex_, which is not recursive. Moving out of a filled optional
// leaves it filled, so without the reset the failure would repeat on later calls.
std::optional<fnd::Error> AVAudioSession::takeInjected(Operation operation) {
    auto& slot = injected_[static_cast<int>(operation)];
    std::optional<fnd::Error> error = std::move(slot);
    slot.reset();
    return error;
}

fnd::Result<void> AVAudioSession::setCategory(const AVAudioSessionCategory& category) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto error = takeInjected(Operation::setCategory)) return *error;
    // A category constant added to the header must be listed here too, or it is refused.
    for (const auto* known : {&AVAudioSessionCategoryAmbient, &AVAudioSessionCategorySoloAmbient,
                              &AVAudioSessionCategoryPlayback, &AVAudioSessionCategoryRecord,
                              &AVAudioSessionCategoryPlayAndRecord, &AVAudioSessionCategoryMultiRoute}) {
        if (category == *known) {
            category_ = category;
            return {};
        }
    }
    return fnd::Error{au::kAudio_ParamError, fmt::format("The audio session refused the category \"{}\".", category)};
}

AVAudioSessionCategory AVAudioSession::category() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return category_;
}

fnd::Result<void> AVAudioSession::setPreferredSampleRate(double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto error = takeInjected(Operation::setPreferredSampleRate)) return *error;
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too; isfinite then catches infinity.
    if (!(rate > 0) || !std::isfinite(rate)) {
        return fnd::Error{au::kAudio_ParamError, fmt::format("The audio session refused the sample rate {}.", rate)};
    }
    preferredRate_ = rate;
    return {};
}

double AVAudioSession::preferredSampleRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preferredRate_;
}

fnd::Result<void> AVAudioSession::setActive(bool active) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto error = takeInjected(Operation::setActive)) return *error;
    active_ = active;
    return {};
}

bool AVAudioSession::isActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

double AVAudioSession::sampleRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero means that no driver runs. With 44100 preferred and a driver at 48000 this gives 48000,
    // and 44100 again after driverStopped().
    return driverRate_ > 0 ? driverRate_ : preferredRate_;
}

void AVAudioSession::driverStarted(double sampleRate) {
    std::lock_guard<std::mutex> lock(mutex_);
    driverRate_ = sampleRate;
}

void AVAudioSession::driverStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    driverRate_ = 0;
}

void AVAudioSession::failNext(Operation operation, fnd::Error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One slot per operation: a second failure set before the first is used replaces it. The
    // enumerator is the index, so injected_ needs a slot for each.
    injected_[static_cast<int>(operation)] = std::move(error);
}

void AVAudioSession::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    category_ = AVAudioSessionCategorySoloAmbient;
    preferredRate_ = 48000;
    active_ = false;
    driverRate_ = 0;
    for (auto& slot : injected_) slot.reset();
}

}  // namespace av
