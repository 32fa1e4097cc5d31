#pragma once
// A standard MIDI file turned into MIDI messages at sample times: the file is read with the
// music-sequence service, and beat times become seconds through the file's tempo map.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Result.h"

namespace zq::render {

struct ScheduledEvent {
    std::int64_t frame = 0;
    std::vector<std::uint8_t> bytes;  // one message (or a whole system-exclusive message)
};

// Tempo changes of the tempo track: beat -> seconds, 120 beats per minute before the first.
class TempoMap {
public:
    explicit TempoMap(const au::MusicSequence& sequence);
    TempoMap() = default;
    double secondsForBeats(double beats) const;
    // Appends a change (beats must not decrease); non-positive or non-finite tempos are ignored.
    void add(double beat, double bpm);

private:
    struct Segment {
        double beat;
        double seconds;
        double bpm;
    };
    std::vector<Segment> segments_{{0.0, 0.0, 120.0}};
};

// Every note, channel message and system-exclusive message of the sequence's tracks (the tempo
// track excluded) at its sample frame, sorted by frame and within a frame in the file's order: by
// beat, then the note-offs of earlier notes first. A note of no length is switched off after it starts.
std::vector<ScheduledEvent> scheduleSequence(const au::MusicSequence& sequence, double sampleRate);

// Reads a file and schedules it.
fnd::Result<std::vector<ScheduledEvent>> scheduleFile(const std::string& path, double sampleRate);

}  // namespace zq::render
