/*
 * Turns a track into a vector of plain values and builds the same kind of values by hand, so that
 * a test can compare a whole track with one equality check. eventsOf walks the track with an
 * iterator and copies out each record; the small builders lay out the bytes that an event of a
 * given kind is expected to have. The remaining helpers ask a sequence or track for one thing and
 * turn a bad status into a test failure, so callers get the value directly.
 */
#pragma once
// Reading a track back through the iterator calls, for tests.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audiotoolbox/MusicSequence.h"

namespace zq::test {

// Equality is memberwise: times must match exactly and records byte for byte, with no tolerance.
struct Ev {
    double time;
    std::uint32_t type;
    std::vector<std::uint8_t> record;
    bool operator==(const Ev&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
    os << "{" << e.time << ", type " << e.type << ", [";
    for (auto b : e.record) os << ' ' << int(b);
    return os << " ]}";
}

inline std::vector<Ev> eventsOf(const au::MusicTrack& track) {
    std::vector<Ev> out;
    au::MusicEventIterator it = nullptr;
    EXPECT_EQ(au::NewMusicEventIterator(track, &it), au::noErr);
    // Without an iterator there is nothing to walk or dispose of; the failure is already recorded
    // above.
    if (!it) return out;
    bool has = false;
    while (au::MusicEventIteratorHasCurrentEvent(it, &has) == au::noErr && has) {
        double t;
        au::MusicEventType type;
        const void* data;
        std::uint32_t size;
        EXPECT_EQ(au::MusicEventIteratorGetEventInfo(it, &t, &type, &data, &size), au::noErr);
        // The bytes are copied before the iterator moves on, so the result does not depend on the
        // iterator or the track afterwards.
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.push_back({t, type, std::vector<std::uint8_t>(p, p + size)});
        EXPECT_EQ(au::MusicEventIteratorNextEvent(it), au::noErr);
    }
    au::DisposeMusicEventIterator(it);
    return out;
}

// T has to be trivially copyable, since the object is read as raw memory.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& v) {
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

inline Ev note(double t, std::uint8_t ch, std::uint8_t key, std::uint8_t vel, std::uint8_t rel, float dur) {
    return {t, au::kMusicEventType_MIDINoteMessage, bytesOf(au::MIDINoteMessage{ch, key, vel, rel, dur})};
}
inline Ev chan(double t, std::uint8_t s, std::uint8_t d1, std::uint8_t d2) {
    return {t, au::kMusicEventType_MIDIChannelMessage, {s, d1, d2, 0}};
}
inline Ev tempo(double t, double bpm) { return {t, au::kMusicEventType_ExtendedTempo, bytesOf(bpm)}; }
// The record is the type, three zero bytes, the length as four bytes in the machine's own order,
// then the data. On a little-endian machine type 1 with data 65 66 gives 1 0 0 0 2 0 0 0 65 66.
inline Ev meta(double t, std::uint8_t type, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> r{type, 0, 0, 0};
    auto n = static_cast<std::uint32_t>(data.size());
    r.insert(r.end(), reinterpret_cast<std::uint8_t*>(&n), reinterpret_cast<std::uint8_t*>(&n) + 4);
    r.insert(r.end(), data.begin(), data.end());
    return {t, au::kMusicEventType_Meta, r};
}
// Like meta but without the leading type word: the length comes first, so data 7 8 gives 2 0 0 0 7
// 8 on a little-endian machine.
inline Ev raw(double t, std::vector<std::uint8_t> data) {
    auto n = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> r(reinterpret_cast<std::uint8_t*>(&n), reinterpret_cast<std::uint8_t*>(&n) + 4);
    r.insert(r.end(), data.begin(), data.end());
    return {t, au::kMusicEventType_MIDIRawData, r};
}

inline au::MusicTrack trackAt(const au::MusicSequence& seq, std::uint32_t i) {
    au::MusicTrack t;
    EXPECT_EQ(au::MusicSequenceGetIndTrack(seq, i, &t), au::noErr);
    return t;
}
inline au::MusicTrack tempoTrackOf(const au::MusicSequence& seq) {
    au::MusicTrack t;
    EXPECT_EQ(au::MusicSequenceGetTempoTrack(seq, &t), au::noErr);
    return t;
}
inline std::uint32_t trackCount(const au::MusicSequence& seq) {
    std::uint32_t n = 0;
    EXPECT_EQ(au::MusicSequenceGetTrackCount(seq, &n), au::noErr);
    return n;
}
inline double trackLength(const au::MusicTrack& t) {
    // No real length is negative, so a -1 in a failed comparison means that the call did not fill
    // it in.
    double len = -1;
    std::uint32_t size = 0;
    EXPECT_EQ(au::MusicTrackGetProperty(t, au::kSequenceTrackProperty_TrackLength, &len, &size), au::noErr);
    return len;
}

}  // namespace zq::test
