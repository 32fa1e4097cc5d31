/*
 * Turns the events of a platform track into plain values that a test can compare, and builds the
 * byte strings to compare them with. readTrack walks an iterator over one track, and eventCount
 * sums such walks over a whole sequence. The record builders copy numbers in with memcpy, so these
 * stand in the byte order of the machine that runs the test.
 */
#pragma once
// Reads the events of a platform track back for the tests: time, type and record bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"

namespace zq::test {

struct StoredEvent {
    double time = 0.0;
    au::MusicEventType type = 0;
    std::vector<std::uint8_t> bytes;  // the stored record
};

inline std::vector<StoredEvent> readTrack(const au::MusicTrack& track) {
    std::vector<StoredEvent> out;
    au::MusicEventIterator it = nullptr;
    if (au::NewMusicEventIterator(track, &it) != au::noErr) return out;
    // Starts as false so that a track without events skips the loop and yields an empty vector.
    bool has = false;
    au::MusicEventIteratorHasCurrentEvent(it, &has);
    while (has) {
        StoredEvent e;
        const void* data = nullptr;
        std::uint32_t size = 0;
        au::MusicEventIteratorGetEventInfo(it, &e.time, &e.type, &data, &size);
        const auto* p = static_cast<const std::uint8_t*>(data);
        // The bytes are copied before the iterator moves on, so an entry doesn't depend on the
        // platform's pointer afterwards.
        e.bytes.assign(p, p + size);
        out.push_back(std::move(e));
        au::MusicEventIteratorNextEvent(it);
        au::MusicEventIteratorHasCurrentEvent(it, &has);
    }
    au::DisposeMusicEventIterator(it);
    return out;
}

inline std::vector<StoredEvent> readTrack(const au::MusicSequence& sequence, std::uint32_t index) {
    au::MusicTrack track;
    // EXPECT is used because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(au::MusicSequenceGetIndTrack(sequence, index, &track), au::noErr);
    return readTrack(track);
}

// Total number of events in the indexed tracks.
inline std::size_t eventCount(const au::MusicSequence& sequence) {
    std::uint32_t n = 0;
    au::MusicSequenceGetTrackCount(sequence, &n);
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) total += readTrack(sequence, i).size();
    return total;
}

// Record bytes of a note message.
inline std::vector<std::uint8_t> noteRecord(std::uint8_t ch, std::uint8_t key, std::uint8_t vel, std::uint8_t rel,
                                            float duration) {
    std::vector<std::uint8_t> r{ch, key, vel, rel, 0, 0, 0, 0};
    std::memcpy(r.data() + 4, &duration, 4);
    return r;
}
// Record bytes of a payload record: 32-bit length at `lengthOffset`, payload at `dataOffset`.
inline std::vector<std::uint8_t> lengthRecord(std::size_t lengthOffset, std::size_t dataOffset,
                                              const std::vector<std::uint8_t>& payload, std::uint8_t first = 0) {
    // Example: metaRecord(1, {7, 9}) gives 10 bytes, with the type 1 in byte 0, the length 2 in
    // bytes 4 to 7 and the payload in bytes 8 and 9.
    std::vector<std::uint8_t> rec(dataOffset + payload.size());
    // With lengthOffset 0 the length itself takes byte 0, so there is no room for `first`.
    if (!rec.empty() && lengthOffset > 0) rec[0] = first;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::memcpy(rec.data() + lengthOffset, &n, 4);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(rec.data() + dataOffset, payload.data(), payload.size());
    return rec;
}
inline std::vector<std::uint8_t> metaRecord(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    return lengthRecord(4, 8, payload, type);
}
inline std::vector<std::uint8_t> rawRecord(const std::vector<std::uint8_t>& payload) {
    return lengthRecord(0, 4, payload);
}

}  // namespace zq::test
