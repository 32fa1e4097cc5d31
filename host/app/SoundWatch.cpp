/*
 * Reports two losses of sound through one callback: start() tells of a server missing from the
 * outset, then a repeating timer has look() poll the driver. A flag for each keeps its notice from
 * being given twice.
 */
#include "host/app/SoundWatch.h"

#include "platform/foundation/Log.h"

namespace zq {

SoundWatch::Notice SoundWatch::noServerAtStart() {
    return {"NO SOUND",
            "No JACK audio server is running, so nothing you play is heard. Start a JACK server (jackd, or "
            "PipeWire's JACK), then start ZOV Quintara Vozer again."};
}

SoundWatch::Notice SoundWatch::serverGone() {
    return {"NO SOUND",
            "The JACK audio server has stopped, so nothing you play is heard any more. Start the JACK server "
            "again, then start ZOV Quintara Vozer again.",
            true};
}

SoundWatch::SoundWatch(std::weak_ptr<av::AVAudioEngine> engine, bool noServerAtStart, Show show)
    : engine_(std::move(engine)), noServerAtStart_(noServerAtStart), show_(std::move(show)) {}

SoundWatch::~SoundWatch() {
    // The timer's callback holds a bare `this`, so it must not outlive the object.
    if (timer_) timer_->invalidate();
}

void SoundWatch::start() {
    if (noServerAtStart_ && !saidStart_) {
        saidStart_ = true;
        if (show_) show_(noServerAtStart());
    }
    // A repeated start() must not add a second timer: the destructor could invalidate only the
    // last.
    if (timer_) return;
    timer_ = fnd::Timer::scheduledTimer(1.0, true, [this](fnd::Timer&) { look(); });
    timer_->setTolerance(0.2);
}

void SoundWatch::look() {
    if (saidGone_) return;
    auto engine = engine_.lock();
    if (!engine || !engine->audioDriver().deviceLost()) return;
    // Set before show_ runs, so a look() made from within the callback returns at once.
    saidGone_ = true;
    fnd::Log::writeLine("WARNING: the JACK server has gone away: no sound until the program is started again with a "
                        "JACK server running");
    if (show_) show_(serverGone());
}

}  // namespace zq
