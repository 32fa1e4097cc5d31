/*
 * Turns a score into the bytes of a MIDI file in memory, then writes them out in one go. Messages
 * are gathered per track as events with absolute ticks, in whatever order is handy; appendTrack
 * sorts them and converts the ticks to deltas. The header states the number of tracks before any
 * is built, so that count and the later loops must agree on which tracks exist.
 */
#include "tools/make_resources/MidiWriter.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace zq::tools {

namespace {

struct Event {
    std::int64_t tick;
    int order;  // at the same tick: pedal up, note off, meta, note on, pedal down
    std::vector<std::uint8_t> bytes;
};

// Seven bits per byte, highest group first, with the top bit set on all but the last: 200 becomes
// 0x81 0x48. Zero still gives one byte, and ten bytes hold any 64-bit value.
void putVarLen(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t buf[10];
    int n = 0;
    buf[n++] = std::uint8_t(v & 0x7f);
    while (v >>= 7) buf[n++] = std::uint8_t(0x80 | (v & 0x7f));
    while (n) out.push_back(buf[--n]);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

std::vector<std::uint8_t> meta(std::uint8_t type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b{0xff, type};
    putVarLen(b, data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

void appendTrack(std::vector<std::uint8_t>& file, std::vector<Event> events, std::int64_t endTick) {
    // At one tick a note off sorts before a note on, so a repeated key sounds again instead of
    // being cut by its predecessor's end. The stable sort keeps equal events as they were added.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<std::uint8_t> body;
    std::int64_t at = 0;
    for (const Event& e : events) {
        putVarLen(body, std::uint64_t(e.tick - at));
        body.insert(body.end(), e.bytes.begin(), e.bytes.end());
        at = e.tick;
    }
    // The track ends at endTick, or with its last event if that is later: endTick 960 after an
    // event at 1000 gives delta 0.
    putVarLen(body, std::uint64_t(std::max<std::int64_t>(0, endTick - at)));
    body.insert(body.end(), {0xff, 0x2f, 0x00});
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put32(file, std::uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
}

}  // namespace

std::vector<std::uint8_t> midiFileBytes(const Score& score) {
    std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    // Voices that only carry the pedal get no track of their own.
    std::vector<bool> hasNotes(score.voices.size(), false);
    // Every note's voice must be a valid index into score.voices; nothing checks it here.
    for (const ScoreNote& n : score.notes) hasNotes[std::size_t(n.voice)] = true;
    // Conductor, voices with notes, and pedal if present: three voices of which two have notes,
    // plus pedal, make 4.
    const std::size_t tracks = 1 + std::size_t(std::count(hasNotes.begin(), hasNotes.end(), true)) +
                               (score.pedal.empty() ? 0 : 1);
    file.push_back(std::uint8_t(tracks >> 8));
    file.push_back(std::uint8_t(tracks));
    file.push_back(std::uint8_t(kTicksPerQuarter >> 8));
    file.push_back(std::uint8_t(kTicksPerQuarter & 0xff));

    std::vector<Event> conductor;
    conductor.push_back({0, 2, meta(0x03, text(score.title))});
    conductor.push_back({0, 2, meta(0x01, text("Composer: " + score.composer))});
    conductor.push_back({0, 2, meta(0x02, text("Public domain"))});
    // The meter's denominator is stored as a power of two: 8 gives 3.
    int denominatorPower = 0;
    while ((1 << denominatorPower) < score.meterDenominator) ++denominatorPower;
    conductor.push_back({0, 2, meta(0x58, {std::uint8_t(score.meterNumerator), std::uint8_t(denominatorPower), 24, 8})});
    for (const TempoChange& t : score.tempos) {
        // Microseconds per quarter: 120 quarters a minute give 500000, stored as 07 A1 20. Three
        // bytes hold at most 16777215, so the tempo must stay above about 3.6.
        const auto usPerQuarter = std::uint32_t(std::lround(60'000'000.0 / t.quarterPerMinute));
        conductor.push_back({t.tick, 2, meta(0x51, {std::uint8_t(usPerQuarter >> 16), std::uint8_t(usPerQuarter >> 8),
                                                    std::uint8_t(usPerQuarter)})});
    }
    appendTrack(file, conductor, score.endTick);

    bool first = true;
    for (std::size_t v = 0; v < score.voices.size(); ++v) {
        if (!hasNotes[v]) continue;
        std::vector<Event> events;
        events.push_back({0, 2, meta(0x03, text(score.voices[v]))});
        // All voices share one channel, so a single program change in the first voice track serves
        // them all.
        if (first) events.push_back({0, 2, {0xc0, 0x00}});  // acoustic grand piano
        first = false;
        for (const ScoreNote& n : score.notes) {
            if (n.voice != int(v)) continue;
            events.push_back({n.tick, 3, {0x90, std::uint8_t(n.key), std::uint8_t(n.velocity)}});
            events.push_back({n.tick + n.length, 1, {0x80, std::uint8_t(n.key), 0x40}});
        }
        appendTrack(file, events, score.endTick);
    }
    if (!score.pedal.empty()) {
        std::vector<Event> events;
        events.push_back({0, 2, meta(0x03, text("Pedal"))});
        for (const PedalSpan& p : score.pedal) {
            events.push_back({std::min(p.tick + kPedalDelayTicks, p.end), 4, {0xb0, 64, 127}});
            // Order 0 lifts the pedal before notes struck at the same tick, so the old harmony is
            // not held into the new.
            events.push_back({p.end, 0, {0xb0, 64, 0}});
        }
        appendTrack(file, events, score.endTick);
    }
    return file;
}

fnd::Result<void> writeMidiFile(const Score& score, const std::string& path) {
    const std::vector<std::uint8_t> bytes = midiFileBytes(score);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the one check below catches a failed open, write or flush.
    out.close();
    if (!out) return fnd::Error{-1, "cannot write " + path};
    return {};
}

}  // namespace zq::tools
