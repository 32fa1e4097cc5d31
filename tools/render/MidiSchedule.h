#pragma once
// A standard MIDI file turned into MIDI messages at sample times: the file is read with the
// music-sequence service, and beat times become seconds through the file's tempo map.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Result.h"

namespace zq::render {

// The bytes of one message: up to eight inside the object (every channel message), longer ones
// (system-exclusive) on the heap. A schedule holds millions of these, so no allocation per note.
class MidiBytes {
public:
    MidiBytes() = default;
    MidiBytes(const std::uint8_t* bytes, std::size_t size);
    MidiBytes(std::initializer_list<std::uint8_t> bytes) : MidiBytes(bytes.begin(), bytes.size()) {}
    MidiBytes(const MidiBytes& other) : MidiBytes(other.data(), other.size()) {}
    MidiBytes(MidiBytes&& other) noexcept : size_(other.size_), u_(other.u_) { other.size_ = 0; }
    MidiBytes& operator=(const MidiBytes& other);
    MidiBytes& operator=(MidiBytes&& other) noexcept;
    ~MidiBytes() { release(); }

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return size_ <= kInline ? u_.inlineBytes : u_.heap; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }

    friend bool operator==(const MidiBytes& a, const std::vector<std::uint8_t>& b);

private:
    static constexpr std::size_t kInline = 8;
    void release() noexcept;
    std::uint32_t size_ = 0;
    union Storage {
        std::uint8_t inlineBytes[kInline];
        std::uint8_t* heap;
    } u_{};
};

struct ScheduledEvent {
    std::int64_t frame = 0;
    MidiBytes bytes;  // one message (or a whole system-exclusive message)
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
// track excluded) at its sample frame, sorted by frame and within a frame as every player of a sequence
// orders them (au::playsBefore): by beat, the note-offs of earlier notes first, then in the file's order.
// A note of no length is switched off after it starts.
std::vector<ScheduledEvent> scheduleSequence(const au::MusicSequence& sequence, double sampleRate);

// Reads a file (its tracks as they are), or says why it cannot be read.
fnd::Result<au::MusicSequence> readMidiFile(const std::string& path);
// Reads a file and schedules it.
fnd::Result<std::vector<ScheduledEvent>> scheduleFile(const std::string& path, double sampleRate);

}  // namespace zq::render
