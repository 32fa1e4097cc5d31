/*
 * Decodes the MIDI bytes the generator writes with a small separate reader and compares them with
 * the score they came from. readMidi turns a byte vector into one flat event list with absolute
 * ticks, or gives nothing at the first byte it cannot accept, and seconds turns ticks into time
 * through the tempo events in that list. The tests apply this to an inline score with exact
 * expected values, to the collection's score files, and to staged .mid files loaded through
 * readBytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "tools/make_resources/MidiWriter.h"
#include "tools/make_resources/Score.h"

using namespace zq::tools;
namespace fs = std::filesystem;

namespace {

// A tiny standard MIDI file reader: enough to check what the generator writes.
struct Event {
    // Absolute, counted from the start of the event's own track, not the delta stored in the file.
    std::int64_t tick;
    int track;
    std::uint8_t status;  // 0xff for meta events
    std::uint8_t a, b;    // data bytes, or the meta type in a
    // Payload of a meta event; empty for channel messages.
    std::vector<std::uint8_t> data;
};
struct MidiFile {
    int format = 0, division = 0;
    std::vector<Event> events;
    // Tick of each track's end-of-track event, in file order.
    std::vector<std::int64_t> trackEnds;
};

std::optional<MidiFile> readMidi(const std::vector<std::uint8_t>& f) {
    std::size_t p = 0;
    // Big-endian and without a bounds check: the caller must know that four bytes exist at `at`.
    // The header test below therefore checks the size first.
    auto u32 = [&](std::size_t at) { return std::uint32_t(f[at]) << 24 | std::uint32_t(f[at + 1]) << 16 | std::uint32_t(f[at + 2]) << 8 | f[at + 3]; };
    if (f.size() < 14 || std::string(f.begin(), f.begin() + 4) != "MThd" || u32(4) != 6) return std::nullopt;
    MidiFile m;
    m.format = f[8] << 8 | f[9];
    const int tracks = f[10] << 8 | f[11];
    m.division = f[12] << 8 | f[13];
    p = 14;
    for (int t = 0; t < tracks; ++t) {
        if (p + 8 > f.size() || std::string(f.begin() + long(p), f.begin() + long(p) + 4) != "MTrk") return std::nullopt;
        const std::size_t end = p + 8 + u32(p + 4);
        if (end > f.size()) return std::nullopt;
        p += 8;
        std::int64_t tick = 0;
        bool ended = false;
        // Variable-length number: seven bits a byte, high bit set while more follow, so 0x83 0x60
        // gives 3 << 7 | 0x60 = 480. Yields nothing if the track ends first or a fourth byte still
        // asks for more.
        auto varLen = [&]() -> std::optional<std::uint64_t> {
            std::uint64_t v = 0;
            for (int i = 0; i < 4 && p < end; ++i) {
                const std::uint8_t c = f[p++];
                v = v << 7 | (c & 0x7f);
                if (!(c & 0x80)) return v;
            }
            return std::nullopt;
        };
        while (p < end && !ended) {
            auto delta = varLen();
            if (!delta || p >= end) return std::nullopt;
            tick += std::int64_t(*delta);
            const std::uint8_t status = f[p++];
            if (status == 0xff) {
                if (p >= end) return std::nullopt;
                const std::uint8_t type = f[p++];
                auto len = varLen();
                if (!len || p + *len > end) return std::nullopt;
                m.events.push_back({tick, t, 0xff, type, 0, {f.begin() + long(p), f.begin() + long(p + *len)}});
                p += *len;
                ended = type == 0x2f;
            } else if (status >= 0x80 && status < 0xf0) {
                // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
                // channel messages two.
                const int n = (status & 0xf0) == 0xc0 || (status & 0xf0) == 0xd0 ? 1 : 2;
                if (p + std::size_t(n) > end) return std::nullopt;
                m.events.push_back({tick, t, status, f[p], n == 2 ? f[p + 1] : std::uint8_t(0), {}});
                p += std::size_t(n);
            } else {
                return std::nullopt;  // the writer uses no running status and no system messages
            }
        }
        // End-of-track must be present and be the last event, so a wrong chunk length fails here.
        if (!ended || p != end) return std::nullopt;
        m.trackEnds.push_back(tick);
    }
    return p == f.size() ? std::optional<MidiFile>(m) : std::nullopt;
}

// Sums the stretches between tempo changes. With division 480 and a change to 1000000 at tick 480,
// tick 960 lies at 0.5 + 1.0 = 1.5 s.
double seconds(const MidiFile& m, std::int64_t tick) {
    std::vector<std::pair<std::int64_t, double>> tempos;  // tick, microseconds per quarter
    for (const Event& e : m.events)
        if (e.status == 0xff && e.a == 0x51) tempos.push_back({e.tick, double(e.data[0] << 16 | e.data[1] << 8 | e.data[2])});
    // Events are stored track by track, so ticks can run backwards between tracks. A stable sort
    // keeps file order at equal ticks, where the last tempo wins.
    std::stable_sort(tempos.begin(), tempos.end(), [](auto& x, auto& y) { return x.first < y.first; });
    // 500000 microseconds a quarter (120 bpm) is the MIDI default until a tempo event comes.
    double s = 0, us = 500000;
    std::int64_t at = 0;
    for (auto& [t, v] : tempos) {
        if (t >= tick) break;
        s += double(t - at) / m.division * us / 1e6;
        at = t, us = v;
    }
    return s + double(tick - at) / m.division * us / 1e6;
}

// A file that cannot be opened gives an empty vector, which readMidi rejects by its size.
std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(MidiWriter, WritesWhatTheScoreHolds) {
    auto s = parseScore("title: T\ncomposer: C\nfile: F\ntempo: 120\nmeter: 3/4\n"
                        "voice A: C4+E4:4 @60 D4:2\nvoice Pedal: P:2.\n", "x");
    ASSERT_TRUE(s.ok()) << s.error().description;
    auto m = readMidi(midiFileBytes(*s));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->format, 1);
    EXPECT_EQ(m->division, kTicksPerQuarter);
    ASSERT_EQ(m->trackEnds.size(), 3u);  // conductor, A, the pedal's controller track
    // Both voices fill one 3/4 bar: a quarter plus a half, and a dotted half.
    for (std::int64_t end : m->trackEnds) EXPECT_EQ(end, 3 * kTicksPerQuarter);
    int ons = 0, offs = 0, down = 0, up = 0;
    for (const Event& e : m->events) {
        if (e.status == 0x90) ++ons;
        if (e.status == 0x80) ++offs;
        if (e.status == 0xb0 && e.a == 64) {
            (e.b ? down : up)++;
            // Controller 64 is the damper pedal: a nonzero value presses it, slightly after the
            // beat, and zero lifts it at the end.
            EXPECT_EQ(e.tick, e.b ? kPedalDelayTicks : 3 * kTicksPerQuarter);
        }
        if (e.status == 0xff && e.a == 0x58) {
            // The denominator is stored as a power of two (2 for 4), followed by 24 clocks a click
            // and 8 thirty-seconds a quarter.
            EXPECT_EQ(e.data, (std::vector<std::uint8_t>{3, 2, 24, 8}));
        }
    }
    EXPECT_EQ(ons, 3);
    EXPECT_EQ(offs, 3);
    EXPECT_EQ(down, 1);
    EXPECT_EQ(up, 1);
    // One quarter at 120 lasts 0.5 s, then a half note at 60 lasts 2 s.
    EXPECT_NEAR(seconds(*m, m->trackEnds[0]), 0.5 + 2.0, 1e-6);
    EXPECT_NEAR(s->durationSeconds(), 2.5, 1e-9);
}

// Every piece of the collection: well formed, in piano range, with tempo changes and pedal, all voices the
// same length, and as long as its note data says.
TEST(MidiWriter, CollectionPiecesAreWellFormed) {
    const struct {
        const char* file;
        double minSeconds, maxSeconds;
    } pieces[] = {
        {"bach-prelude-c-major.score", 100, 170},
        {"petzold-minuet-g-major.score", 50, 110},
        {"mozart-twinkle-theme.score", 40, 90},
    };
    const fs::path dir = fs::path(ZQ_RESOURCES_SOURCE_DIR) / "scores";
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir)) found += entry.path().extension() == ".score";
    // A score added to the folder must also get a row above, or this fails.
    EXPECT_EQ(found, int(std::size(pieces)));
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.file);
        auto s = readScoreFile((dir / piece.file).string());
        ASSERT_TRUE(s.ok()) << s.error().description;
        for (std::int64_t end : s->voiceEnds) EXPECT_EQ(end, s->endTick);
        EXPECT_GT(s->tempos.size(), 1u);
        EXPECT_FALSE(s->pedal.empty());
        auto m = readMidi(midiFileBytes(*s));
        ASSERT_TRUE(m);
        // Notes on minus notes off for each key, over all tracks and channels; anything but zero
        // at the end is a hanging or doubly released note.
        std::map<int, int> sounding;
        for (const Event& e : m->events) {
            if ((e.status & 0xf0) == 0x90) {
                EXPECT_GE(e.a, 21);
                EXPECT_LE(e.a, 108);
                // A note-on with velocity 0 means note-off in MIDI and would upset the count
                // below.
                EXPECT_GT(e.b, 0);
                ++sounding[e.a];
            }
            if ((e.status & 0xf0) == 0x80) --sounding[e.a];
        }
        for (auto& [key, n] : sounding) EXPECT_EQ(n, 0) << key;
        const double secs = seconds(*m, m->trackEnds[0]);
        EXPECT_NEAR(secs, s->durationSeconds(), 1e-3);
        EXPECT_GE(secs, piece.minSeconds);
        EXPECT_LE(secs, piece.maxSeconds);
    }
}

TEST(MidiWriter, StagedMidiFilesParse) {
    const fs::path dir = fs::path(ZQ_STAGED_RESOURCES);
    ASSERT_TRUE(fs::exists(dir / "test1.mid"));
    auto test1 = readMidi(readBytes(dir / "test1.mid"));
    ASSERT_TRUE(test1);
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "MIDI" / "Classical Piano")) {
        if (entry.path().extension() != ".mid") continue;
        ++count;
        EXPECT_TRUE(readMidi(readBytes(entry.path()))) << entry.path();
    }
    // Keeps the loop from passing when it finds few files or none.
    EXPECT_GE(count, 8);
}
