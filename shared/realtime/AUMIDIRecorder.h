#pragma once
// Records render-time MIDI events, timed from the moment recording started, and saves them as a
// standard MIDI file. The recording is the monitor's input list (never cleared automatically).

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/foundation/URL.h"
#include "shared/midi/MIDIRecorder.h"
#include "shared/realtime/AUMIDIEventEx.h"
#include "shared/realtime/AUMIDIMonitor.h"

namespace zq {

class AUMIDIRecorder : public AUMIDIMonitor {
public:
    AUMIDIRecorder();

    // The sequence `save` rebuilds from the recording and writes (tempo 120).
    std::shared_ptr<MIDIRecorder> recorder;

    void reset() override;
    // Rate at which recorded sample positions turn into beats (120 beats a minute).
    virtual void setSamplerate(float rate);
    // Starts a new recording; the previous one is discarded.
    virtual void start(std::int64_t time);
    // Ends recording; the recording stays.
    virtual void stop();
    virtual void pause();
    virtual void record(const AUMIDIEventEx& event);
    virtual std::int64_t getPosition() const;
    virtual std::int64_t getCount();
    virtual std::int64_t getStartTime() const;
    // Writes the recording as a standard MIDI file (replacing an existing one), in time order, through
    // a new `recorder`: channel messages, system exclusive, tempo changes and meta events.
    virtual void save(const fnd::URL& url);
    virtual bool isRecording() const;

private:
    double samplerate_ = 48000.0;
    std::atomic<std::int64_t> startTime_{0};
    std::atomic<std::int64_t> eventPosition_{0};
    std::atomic<bool> isStarted_{false};
};

}  // namespace zq
