#pragma once
// In-memory model behind the music-sequence service, shared by the calls and the file codec.
// Not part of the public interface.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"

namespace au {

namespace detail {

// One event: 24 bytes. Records of up to 8 bytes (notes, channel messages, tempo, short payloads)
// live inside the entry; longer ones in the track's byte arena, 8-byte aligned.
struct StoredEvent {
    MusicTimeStamp time;
    std::uint32_t size;
    std::uint8_t type;
    std::uint8_t pad[3];
    union {
        alignas(8) std::uint8_t inlineBytes[8];
        std::uint64_t offset;
    } u;
};
static_assert(sizeof(StoredEvent) == 24);

constexpr std::uint32_t kInlineRecordSize = 8;

}  // namespace detail

class OpaqueMusicTrack {
public:
    OpaqueMusicSequence* owner = nullptr;  // null once the track has left its sequence
    bool isTempoTrack = false;

    std::vector<detail::StoredEvent> events;  // in time order, stable for equal times
    std::vector<std::uint8_t> arena;          // records longer than 8 bytes

    MusicTrackLoopInfo loopInfo{0.0, 0};
    MusicTimeStamp offsetTime = 0.0;
    bool mute = false;
    bool solo = false;
    bool automatedParameters = false;
    MusicTimeStamp storedLength = 0.0;  // set length; the reported length is at least the content's end
    std::int16_t timeResolution = kMusicSequenceDefaultResolution;

    const std::uint8_t* record(const detail::StoredEvent& e) const {
        return e.size <= detail::kInlineRecordSize ? e.u.inlineBytes : arena.data() + e.u.offset;
    }
    // Builds an entry (storing the record) without placing it; the caller appends or inserts it.
    detail::StoredEvent makeEvent(MusicTimeStamp time, std::uint8_t type, const void* rec, std::uint32_t size);
    // Adds in time order after every event at the same time.
    void insert(MusicTimeStamp time, std::uint8_t type, const void* rec, std::uint32_t size);
    // Adds at the end without ordering (the file reader sorts once when it is done).
    void append(MusicTimeStamp time, std::uint8_t type, const void* rec, std::uint32_t size) {
        events.push_back(makeEvent(time, type, rec, size));
    }
    void clearEvents() {
        events.clear();
        arena.clear();
    }
    // End of an event: time plus duration for notes.
    MusicTimeStamp eventEnd(const detail::StoredEvent& e) const;
    MusicTimeStamp contentEnd() const;
    MusicTimeStamp length() const;
    // The end of the last message heard: a note's end, a channel or raw-data message (meta events are
    // not heard); 0 for none. For a track read from a file this is exact in the file's ticks as long as
    // its events still end where they did then (see `readHeardEnd`).
    MusicTimeStamp heardEnd() const;
    // As the events give it: a note's duration is a float, which puts the end of a long note a little
    // off its tick (65 us at three hours).
    MusicTimeStamp heardEndOfEvents() const;
    // What the file reader measured in ticks (`exact`), and what heardEndOfEvents() gave then (`asRead`,
    // negative for a track not read from a file).
    struct ReadHeardEnd {
        MusicTimeStamp asRead = -1.0;
        MusicTimeStamp exact = 0.0;
    } readHeardEnd;
};

class OpaqueMusicSequence {
public:
    MusicTrack tempoTrack;
    std::vector<MusicTrack> tracks;
};

class OpaqueMusicEventIterator {
public:
    MusicTrack track;
    std::size_t index = 0;
};

namespace detail {

// The standard MIDI file codec. The reader fills `tempo` and `tracks` (fresh, unattached tracks)
// and returns noErr, or a status with a reason in `why`. What it read but had to guess at is
// described in `notes`, one line each.
struct LoadedSequence {
    MusicTrack tempo;
    std::vector<MusicTrack> tracks;
    std::vector<std::string> notes;
};
OSStatus readStandardMIDIFile(std::span<const std::uint8_t> bytes, MusicSequenceLoadFlags flags,
                              LoadedSequence& out, std::string& why,
                              std::size_t maxEvents = kMusicSequenceMaxEventCount);
void writeStandardMIDIFile(const OpaqueMusicSequence& sequence, std::uint16_t division,
                           std::vector<std::uint8_t>& out);

}  // namespace detail

}  // namespace au
