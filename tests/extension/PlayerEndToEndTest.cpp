// The instrument's own MIDI-file player, driven through the plug-in's "player" message channel as a
// host or the instrument's view drives it: file events land at their frames against the render
// time, both samplers sound, the file's tempo and the rate change the length, stop silences, and
// the render calls allocate nothing while the player plays.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "ExtensionFixtures.h"
#include "InstrumentHarness.h"
#include "platform/audiotoolbox/AudioComponent.h"

namespace zq {
namespace {

using test::Harness;
using test::Scheduled;
using test::kInstrument;

struct Note {
    int tick;    // 480 a beat
    int length;  // ticks
    std::uint8_t channel, key, velocity;
};

void putVariable(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t bytes[5];
    int n = 0;
    bytes[n++] = v & 0x7F;
    while (v >>= 7) bytes[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    while (n) out.push_back(bytes[--n]);
}

std::vector<std::uint8_t> chunk(const char* id, std::vector<std::pair<int, std::vector<std::uint8_t>>> events) {
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> body;
    int last = 0;
    for (const auto& [tick, bytes] : events) {
        putVariable(body, static_cast<std::uint32_t>(tick - last));
        body.insert(body.end(), bytes.begin(), bytes.end());
        last = tick;
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> out(id, id + 4);
    const auto n = static_cast<std::uint32_t>(body.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A format-1 standard MIDI file: a tempo track (with a tempo record when `bpm` is given) and one
// track of notes.
std::string writeSmf(const std::filesystem::path& path, std::optional<double> bpm, const std::vector<Note>& notes) {
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xE0};
    std::vector<std::pair<int, std::vector<std::uint8_t>>> tempo, track;
    if (bpm) {
        const auto us = static_cast<std::uint32_t>(std::lround(60e6 / *bpm));
        tempo.push_back({0, {0xFF, 0x51, 0x03, std::uint8_t(us >> 16), std::uint8_t(us >> 8), std::uint8_t(us)}});
    }
    for (const Note& n : notes) {
        track.push_back({n.tick, {std::uint8_t(0x90 | n.channel), n.key, n.velocity}});
        track.push_back({n.tick + n.length, {std::uint8_t(0x80 | n.channel), n.key, 0}});
    }
    for (const auto& c : {chunk("MTrk", tempo), chunk("MTrk", track)}) file.insert(file.end(), c.begin(), c.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return path.string();
}

class PlayerEndToEndTest : public test::InstrumentInstanceTest {
protected:
    static fnd::PlistDictionary call(au::AUAudioUnit& unit, const std::string& operation,
                                     fnd::PlistDictionary message = {}) {
        auto channel = unit.messageChannelFor("player");
        EXPECT_TRUE(channel);
        if (!channel) return {};
        message["operation"] = operation;
        auto reply = channel->callAudioUnit(message);
        EXPECT_EQ(reply.count("error"), 0u) << operation;
        return reply;
    }

    // Absolute frames of the note-ons the unit sent to its MIDI output.
    static std::vector<std::int64_t> noteOns(const Harness& host, std::uint8_t key) {
        std::vector<std::int64_t> at;
        for (const auto& o : host.out)
            if (o.bytes.size() == 3 && (o.bytes[0] & 0xF0) == 0x90 && o.bytes[1] == key && o.bytes[2] > 0)
                at.push_back(o.absolute());
        return at;
    }

};

// Key 60 on beat 1, key 61 on beat 3 (24000 and 72000 frames at 120 beats a minute and 48 kHz).
const std::vector<Note> kTwoNotes = {{480, 120, 0, 60, 100}, {1440, 240, 0, 61, 100}};

TEST_F(PlayerEndToEndTest, FileEventsLandAtTheirFramesAndBothSamplersSound) {
    for (const std::uint32_t slice : {64u, 512u}) {
        SCOPED_TRACE(slice);
        auto unit = instantiate();
        ASSERT_TRUE(unit);
        Harness host(unit, 48000, slice);
        ASSERT_TRUE(host.allocated);
        host.render(1536);
        const auto file = writeSmf(docs.path() / "two.mid", 120.0, kTwoNotes);
        auto loaded = call(*unit, "loadMIDIFile", {{"path", file}});
        EXPECT_EQ(*loaded["currentFile"].string(), file);
        EXPECT_FALSE(*loaded["playing"].boolean());  // loading does not start
        EXPECT_TRUE(*call(*unit, "startSequencer")["playing"].boolean());
        const std::int64_t start = host.position();
        host.out.clear();
        host.render(48000 * 2 + 24000);

        EXPECT_EQ(noteOns(host, 60), (std::vector<std::int64_t>{start + 24000}));
        EXPECT_EQ(noteOns(host, 61), (std::vector<std::int64_t>{start + 72000}));
        for (const auto& o : host.out) EXPECT_EQ(o.cable, 0);

        // Silent up to the first onset, sounding from it (the sampler's attack allowed for).
        EXPECT_LT(test::peak(host.left, 0, std::size_t(start + 24000)), 1e-7f);
        const auto onset = test::firstAbove(host.left, 1e-4f);
        EXPECT_GE(onset, start + 24000);
        EXPECT_LT(onset, start + 24000 + 256);
        // Sampler 1 plays the even key, sampler 2 the odd one.
        const auto even = std::size_t(start + 24000 + 1200), odd = std::size_t(start + 72000 + 1200);
        EXPECT_NEAR(test::dominantFrequency(host.left, even, 4096, 48000, 261.63), 261.63, 2.0);
        EXPECT_NEAR(test::dominantFrequency(host.left, odd, 8192, 48000, 277.18), 277.18, 2.0);
        EXPECT_GT(test::rms(host.left, odd, odd + 8192), 1e-3);
        // The file ended: the player stopped by itself.
        EXPECT_FALSE(*call(*unit, "status")["playing"].boolean());
    }
}

// A bundled piece through the player: the messages that reach the unit's output, frame by frame,
// are the ones the player sent before its lists were made compact (a digest recorded then).
TEST_F(PlayerEndToEndTest, ABundledPiecePlaysTheSameMessagesAsBefore) {
    auto unit = instantiate();
    ASSERT_TRUE(unit);
    Harness host(unit, 48000, 512);
    ASSERT_TRUE(host.allocated);
    host.render(1024);
    const std::string piece = test::stagedResources() + "/MIDI/Classical Piano/Petzold - Minuet in G major BWV Anh 114.mid";
    call(*unit, "loadMIDIFile", {{"path", piece}});
    ASSERT_TRUE(*call(*unit, "startSequencer")["playing"].boolean());
    const std::int64_t start = host.position();
    host.out.clear();
    host.render(48000 * 30);
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over frame and bytes
    auto mix = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) digest = (digest ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
    };
    std::size_t notes = 0;
    for (const auto& o : host.out) {
        mix(std::uint64_t(o.absolute() - start));
        for (auto b : o.bytes) mix(b);
        if (o.bytes.size() == 3 && (o.bytes[0] & 0xF0) == 0x90 && o.bytes[2] > 0) ++notes;
    }
    EXPECT_GT(notes, 100u);
    EXPECT_EQ(host.out.size(), 494u);
    EXPECT_EQ(digest, 3931532573514176814ull);
}

// A crowded moment of the file (600 notes on one tick, far more than one slice's list holds) loses
// none of them: what does not fit a slice follows in the next ones, and the note after it comes on time.
TEST_F(PlayerEndToEndTest, ACrowdedMomentLosesNoNotes) {
    auto unit = instantiate();
    ASSERT_TRUE(unit);
    Harness host(unit, 48000, 512);
    host.render(1024);
    std::vector<Note> notes;
    for (std::uint8_t ch = 0; ch < 5; ++ch)
        for (std::uint8_t key = 0; key < 120; ++key) notes.push_back({480, 240, ch, key, 90});
    notes.push_back({1440, 240, 0, 121, 90});
    call(*unit, "loadMIDIFile", {{"path", writeSmf(docs.path() / "crowded.mid", 120.0, notes)}});
    ASSERT_TRUE(*call(*unit, "startSequencer")["playing"].boolean());
    const std::int64_t start = host.position();
    host.out.clear();
    host.render(48000 * 2);
    std::size_t ons = 0, offs = 0;
    std::int64_t latest = 0;
    for (const auto& o : host.out) {
        if (o.bytes.size() != 3 || o.bytes[1] == 121) continue;
        const std::uint8_t kind = o.bytes[0] & 0xF0;
        if (kind == 0x90 && o.bytes[2] > 0) {
            ++ons;
            EXPECT_GE(o.absolute(), start + 24000);
            latest = std::max(latest, o.absolute() - (start + 24000));
        } else if (kind == 0x80 || kind == 0x90) {
            ++offs;
        }
    }
    EXPECT_EQ(ons, 600u);
    EXPECT_EQ(offs, 600u);
    EXPECT_LT(latest, 512 * 4);  // spread over a few slices
    EXPECT_EQ(noteOns(host, 121), (std::vector<std::int64_t>{start + 72000}));
}

TEST_F(PlayerEndToEndTest, FileTempoAndRateChangeTheLength) {
    struct Case {
        std::optional<double> bpm;
        double rate;
        double speed;  // of the file's beats against 120 a minute
    };
    for (const Case c : {Case{std::nullopt, 1.0, 1.0}, Case{96.0, 1.0, 0.8}, Case{150.0, 1.0, 1.25},
                         Case{120.0, 2.0, 2.0}, Case{96.0, 0.5, 0.4}}) {
        SCOPED_TRACE(c.bpm.value_or(0) * 1000 + c.rate);
        auto unit = instantiate();
        Harness host(unit, 48000, 256);
        host.render(1024);
        const auto file = writeSmf(docs.path() / "tempo.mid", c.bpm, kTwoNotes);
        call(*unit, "loadMIDIFile", {{"path", file}});
        call(*unit, "setRate", {{"value", c.rate}});
        call(*unit, "startSequencer");
        // The tempo record carries tempo x 500000 without its low byte.
        EXPECT_NEAR(*call(*unit, "status")["tempoFactor"].real(), c.speed / c.rate, 1e-5);
        const std::int64_t start = host.position();
        host.render(std::int64_t(72000 / c.speed) + 4096);
        const auto first = noteOns(host, 60), second = noteOns(host, 61);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NEAR(double(first[0] - start), 24000 / c.speed, 1.0);
        EXPECT_NEAR(double(second[0] - start), 72000 / c.speed, 1.0);
    }
}

TEST_F(PlayerEndToEndTest, StopSilencesThePlayer) {
    auto unit = instantiate();
    Harness host(unit);
    host.render(1024);
    // Two long chords, the second due after the stop.
    const std::vector<Note> notes = {{0, 3840, 0, 60, 110}, {0, 3840, 1, 67, 110}, {2880, 960, 0, 72, 110}};
    call(*unit, "loadMIDIFile", {{"path", writeSmf(docs.path() / "long.mid", 120.0, notes)}});
    call(*unit, "startSequencer");
    host.render(48000);
    // The level while the notes sound, over their first half second: a recorded piano has faded by tens of
    // dB a second later, which is its sound, not a tail.
    const double held = test::rms(host.left, 0, 24000);
    ASSERT_GT(held, 1e-3);
    EXPECT_FALSE(*call(*unit, "stopSequencer")["playing"].boolean());
    const auto stopped = std::size_t(host.position());
    host.out.clear();
    host.render(48000 * 8);
    EXPECT_TRUE(noteOns(host, 72).empty());
    // The held notes are released at once (no sustain) and fade out within the declared tail.
    EXPECT_LT(test::rms(host.left, stopped + 24000, stopped + 48000), held * 0.5);
    double previous = held;
    for (std::size_t second = 1; second < 8; ++second) {
        const double now = test::rms(host.left, stopped + second * 48000, stopped + (second + 1) * 48000);
        EXPECT_LT(now, previous) << second;
        previous = now;
    }
    EXPECT_LT(previous, held * 1e-3);
}

// A knob turned while the file plays (a host parameter event, routed as controller 11) does not end
// the file's sounding note; the monitor sees the player's notes and the controller.
TEST_F(PlayerEndToEndTest, KnobsLeaveTheFileNotesSoundingAndTheMonitorSeesThem) {
    auto unit = instantiate();
    Harness host(unit);
    host.render(1024);
    const std::vector<Note> notes = {{0, 960, 0, 60, 100}};  // two beats, one second
    call(*unit, "loadMIDIFile", {{"path", writeSmf(docs.path() / "held.mid", 120.0, notes)}});
    call(*unit, "getMonitorEvents");
    call(*unit, "startSequencer");
    const std::int64_t start = host.position();
    host.render(24000, {}, test::pumpMain);
    unit->scheduleParameterBlock()(0, 0, 1, 0.9f);  // Expression
    host.render(48000, {}, test::pumpMain);
    std::vector<std::int64_t> ends;
    bool expression = false;
    for (const auto& o : host.out) {
        const std::uint8_t kind = o.bytes[0] & 0xF0;
        if (o.bytes.size() == 3 && o.bytes[1] == 60 && (kind == 0x80 || (kind == 0x90 && o.bytes[2] == 0)))
            ends.push_back(o.absolute());
        expression = expression || (o.bytes == std::vector<std::uint8_t>{0xB0, 11, 114});
    }
    EXPECT_TRUE(expression);
    EXPECT_EQ(ends, (std::vector<std::int64_t>{start + 48000}));
    EXPECT_GT(test::rms(host.left, std::size_t(start + 40000), std::size_t(start + 47000)), 1e-3);

    std::vector<std::vector<std::int64_t>> monitored;
    auto reply = call(*unit, "getMonitorEvents");
    ASSERT_TRUE(reply["monitorEvents"].array());
    for (const auto& e : *reply["monitorEvents"].array()) {
        std::vector<std::int64_t> bytes;
        for (const auto& b : *e.array()) bytes.push_back(*b.integer());
        monitored.push_back(bytes);
    }
    const auto has = [&](std::vector<std::int64_t> bytes) {
        return std::find(monitored.begin(), monitored.end(), bytes) != monitored.end();
    };
    EXPECT_TRUE(has({0x90, 60, 112}));  // the velocity as the curve maps it
    EXPECT_TRUE(has({0xB0, 11, 114}));
}

TEST_F(PlayerEndToEndTest, RenderCallsAllocateNothingWhileThePlayerPlays) {
    auto unit = instantiate();
    Harness host(unit, 48000, 64);
    // Warm-up: every key once through the host's MIDI.
    std::vector<Scheduled> warm;
    for (int k = 21; k <= 108; ++k) {
        warm.push_back({(k - 21) * 128, {0x90, std::uint8_t(k), 90}});
        warm.push_back({(k - 21) * 128 + 64, {0x80, std::uint8_t(k), 0}});
    }
    host.render(88 * 128 + 4800, warm);
    // Eight notes a beat on sixteen channels, eight seconds.
    std::vector<Note> dense;
    for (int i = 0; i < 16 * 8 * 16; ++i)
        dense.push_back({i * 60 / 16 + (i % 16), 200 + (i * 37) % 700, std::uint8_t(i % 16),
                         std::uint8_t(30 + (i * 11) % 70), std::uint8_t(40 + (i * 13) % 80)});
    call(*unit, "loadMIDIFile", {{"path", writeSmf(docs.path() / "dense.mid", 120.0, dense)}});
    call(*unit, "startSequencer");
    host.render(4800);  // the player's first slices take the file over
    host.out.clear();
    host.countAllocations = true;
    host.render(48000 * 7, {}, [&] {
        if (host.position() % 4800 == 0) call(*unit, "status");
    });
    EXPECT_EQ(host.allocations, 0u);
    EXPECT_GT(host.countedNoteOns, 1000u);
    EXPECT_GT(host.countedOut, 2000u);
}

}  // namespace
}  // namespace zq
