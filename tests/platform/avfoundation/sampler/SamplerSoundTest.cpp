// What the sampler engine plays, measured on rendered audio.

#include "SamplerFixtures.h"

namespace {
using namespace samplertest;

struct PitchCase {
    int note;
    int bend;        // 14-bit pitch bend
    float tuning;    // global tuning, cents
    double expectedHz;
    int rangeSemitones = -1;  // sent as registered parameter 0 before the note; -1 none
    int rangeCents = 0;
    double presetRange = 0;   // cents: the layer's own bend connection without the range control; 0 the default
};

class SamplerPitch : public ::testing::TestWithParam<PitchCase> {};

// The pitch wheel spans 2 semitones either way until registered parameter 0 sets another range (as
// General MIDI players have it); a layer whose bend connection has no range control keeps its own span.
TEST_P(SamplerPitch, SpectralPeakFollowsNoteBendAndTuning) {
    const PitchCase c = GetParam();
    TempDir dir;
    PlistDictionary extra;
    if (c.presetRange > 0) extra["Filters"] = PlistDictionary{{"enabled", false}};  // no brightness connection opens it
    if (c.presetRange > 0)
        extra["Connections"] = PlistArray{PlistDictionary{{"source", std::int64_t(av::conn::kSourcePitchBend)},
                                                          {"destination", std::int64_t(av::conn::kDestPitch)},
                                                          {"transform", 1}, {"min value", -c.presetRange},
                                                          {"max value", c.presetRange}}};
    // Sample at 44.1 kHz played at 48 kHz: the sample rate is converted in the same step.
    auto engine = makeEngine(simplePreset(writeTone(dir.file("069.aif"), 440, 2.0), 69, extra));
    engine->setGlobalTuning(c.tuning);
    std::vector<Event> events;
    if (c.rangeSemitones >= 0)
        for (auto [cc, value] : std::vector<std::pair<int, int>>{{101, 0}, {100, 0}, {6, c.rangeSemitones}, {38, c.rangeCents}, {101, 127}, {100, 127}})
            events.push_back({0, 0xB0, std::uint8_t(cc), std::uint8_t(value)});
    events.push_back({0, 0xE0, std::uint8_t(c.bend & 0x7F), std::uint8_t(c.bend >> 7)});
    events.push_back({0, 0x90, std::uint8_t(c.note), 127});
    const auto out = renderEvents(*engine, 36000, events);
    EXPECT_NEAR(spectralPeak(out.left, 4800, 24000, c.expectedHz * 0.8, c.expectedHz * 1.25), c.expectedHz, 1.0);
    EXPECT_GT(rmsDB(out.left, 4800, 28800), -20.0);
}

INSTANTIATE_TEST_SUITE_P(Notes, SamplerPitch,
                         ::testing::Values(PitchCase{69, 8192, 0, 440}, PitchCase{81, 8192, 0, 880},
                                           PitchCase{57, 8192, 0, 220}, PitchCase{69, 16383, 0, 493.87},
                                           PitchCase{69, 0, 0, 392.00}, PitchCase{69, 8192, 1200, 880},
                                           PitchCase{69, 8192, -700, 293.66},
                                           PitchCase{69, 16383, 0, 879.9, 12}, PitchCase{69, 0, 0, 220, 12},
                                           PitchCase{69, 8192, 0, 440, 12}, PitchCase{69, 0, 0, 427.47, 0, 50},
                                           PitchCase{69, 16383, 0, 659.2, -1, 0, 700},
                                           PitchCase{69, 16383, 0, 659.2, 12, 0, 700}));

TEST(SamplerLevel, VelocityFollowsTheSquareLawOfTheVelocityConnection) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 1.0), 69);
    auto loud = makeEngine(p);
    auto soft = makeEngine(p);
    const auto a = renderEvents(*loud, 9600, {{0, 0x90, 69, 127}});
    const auto b = renderEvents(*soft, 9600, {{0, 0x90, 69, 32}});
    // 40 log10(32 / 127) = -23.97 dB
    EXPECT_NEAR(rmsDB(b.left, 2400, 9600) - rmsDB(a.left, 2400, 9600), -23.97, 0.3);
    // A full-scale-velocity note plays the sample at its own level (0.25 peak -> -15.05 dB RMS).
    EXPECT_NEAR(rmsDB(a.left, 2400, 9600), -15.05, 0.3);
}

TEST(SamplerLevel, VolumeAndPanControllersOnAnyChannel) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 1.0), 69);
    struct Case {
        std::uint8_t cc, value;
        double leftDB, rightDB;  // relative to an untouched note
    } cases[] = {{controller::kVolume, 0, -96, -96},
                 {controller::kExpression, 0, -96, -96},
                 {controller::kPan, 0, 0, -200},
                 {controller::kPan, 127, -200, 0},
                 {controller::kPan, 64, 0, 0}};
    auto plain = makeEngine(p);
    const auto ref = renderEvents(*plain, 9600, {{0, 0x90, 69, 127}});
    const double refDB = rmsDB(ref.left, 2400, 9600);
    for (const Case& c : cases) {
        auto engine = makeEngine(p);
        // Controllers sent on channel 0 act on notes of channel 5.
        const auto out = renderEvents(*engine, 9600, {{0, 0xB0, c.cc, c.value}, {0, 0x95, 69, 127}});
        const double l = rmsDB(out.left, 2400, 9600) - refDB, r = rmsDB(out.right, 2400, 9600) - refDB;
        SCOPED_TRACE(testing::Message() << "CC" << int(c.cc) << "=" << int(c.value));
        if (c.leftDB < -150) EXPECT_LT(l, -100); else EXPECT_NEAR(l, c.leftDB, 1.0);
        if (c.rightDB < -150) EXPECT_LT(r, -100); else EXPECT_NEAR(r, c.rightDB, 1.0);
    }
}

TEST(SamplerLevel, MasterGainAndStereoPan) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 1.0), 69);
    auto plain = makeEngine(p);
    const double ref = rmsDB(renderEvents(*plain, 9600, {{0, 0x90, 69, 127}}).left, 2400, 9600);
    auto engine = makeEngine(p);
    engine->setMasterGain(-12);
    engine->setStereoPan(100);
    const auto out = renderEvents(*engine, 9600, {{0, 0x90, 69, 127}});
    EXPECT_NEAR(rmsDB(out.right, 2400, 9600) - ref, -12, 0.3);
    EXPECT_LT(rmsDB(out.left, 2400, 9600), -150);
}

// A DC sample with an instant attack shows the exact frame a note starts on.
struct OnsetCase {
    const char* name;
    std::int64_t eventTime;  // as written in the render list; slice starts at sample time 1000
    std::size_t expectedFrame;
};

TEST(SamplerTime, RenderListEventsStartOnTheirFrame) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("dc.aif"), 0, 1.0, 48000, 0.5f), 60);
    const OnsetCase cases[] = {
        {"absolute t+37", 1037, 37},
        {"immediate+5", au::AUEventSampleTimeImmediate + 5, 5},
        {"before the slice", 900, 0},
        {"after the slice", 5000, 63},
        {"immediate past the slice", au::AUEventSampleTimeImmediate + 500, 63},
        {"immediate at the window's end", au::AUEventSampleTimeImmediate + au::AUEventSampleTimeImmediateWindow, 63},
        {"beyond the window: an absolute time long past", au::AUEventSampleTimeImmediate + 4097, 0},
    };
    for (const OnsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine(p);
        au::AURenderEvent ev{};
        ev.MIDI.eventSampleTime = c.eventTime;
        ev.MIDI.eventType = au::AURenderEventMIDI;
        ev.MIDI.length = 3;
        ev.MIDI.data[0] = 0x90, ev.MIDI.data[1] = 60, ev.MIDI.data[2] = 127;
        std::vector<float> l(64), r(64);
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, 256, l.data()};
        abl.mBuffers[1] = {1, 256, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = 1000;
        ASSERT_EQ(engine->render(ts, 64, &ev, &abl), au::noErr);
        EXPECT_EQ(firstNonZero(l), c.expectedFrame);
    }
}

TEST(SamplerTime, QueuedEventsWaitForTheirFrame) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("dc.aif"), 0, 1.0, 48000, 0.5f), 60);
    {  // sendMIDIEvent: frame 0 of the next slice
        auto engine = makeEngine(p);
        renderEvents(*engine, 512, {}, 512);
        engine->sendMIDIEvent(0x90, 60, 100);
        const auto out = renderEvents(*engine, 512, {}, 512, 512);
        EXPECT_EQ(firstNonZero(out.left), 0u);
    }
    {  // immediate + 1000 with 512-frame slices: frame 1000 of the stream
        auto engine = makeEngine(p);
        const std::uint8_t on[3] = {0x90, 60, 100};
        ASSERT_TRUE(engine->scheduleMIDIEvent(au::AUEventSampleTimeImmediate + 1000, 0, 3, on));
        const auto out = renderEvents(*engine, 2048, {}, 512);
        EXPECT_EQ(firstNonZero(out.left), 1000u);
    }
    {  // an absolute time ahead of the stream
        auto engine = makeEngine(p);
        const std::uint8_t on[3] = {0x90, 60, 100};
        ASSERT_TRUE(engine->scheduleMIDIEvent(700, 0, 3, on));
        const auto out = renderEvents(*engine, 2048, {}, 256);
        EXPECT_EQ(firstNonZero(out.left), 700u);
    }
}

TEST(SamplerTime, NoteOffReleasesBelowMinus80AndSustainPedalHolds) {
    TempDir dir;
    PlistDictionary extra;
    extra["Envelopes"] = envelope(0.0, 0.0, 0.0, 0.2);  // 200 ms release
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 3.0), 69, extra);
    {
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}, {9600, 0x80, 69, 0}});
        EXPECT_GT(rmsDB(out.left, 4800, 9600), -20);
        // Half way through the release the level is about half the range down (linear in dB).
        EXPECT_NEAR(rmsDB(out.left, 9600 + 4700, 9600 + 4900) - rmsDB(out.left, 4800, 9600), -48, 6);
        EXPECT_LT(rmsDB(out.left, 9600 + 9700, 48000), -80);
        EXPECT_EQ(engine->activeVoiceCount(), 0);
    }
    {
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 72000,
                                      {{0, 0xB0, controller::kSustainPedal, 127}, {0, 0x90, 69, 127},
                                       {9600, 0x80, 69, 0}, {48000, 0xB0, controller::kSustainPedal, 0}});
        EXPECT_GT(rmsDB(out.left, 38400, 48000), -20) << "held by the pedal";
        EXPECT_LT(rmsDB(out.left, 48000 + 9700, 72000), -80) << "released with the pedal";
    }
}

// A note-off on the frame of its note-on: the note sounds its attack and is released, however the
// pair arrives. Queued events of one frame keep their order even after earlier events left the queue.
TEST(SamplerTime, ZeroLengthNotesSoundTheirAttackAndAreReleased) {
    TempDir dir;
    PlistDictionary extra;
    extra["Envelopes"] = envelope(0.01, 0.0, 0.0, 0.05);  // 10 ms attack, 50 ms release
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 3.0), 69, extra);
    const std::uint8_t cc[3] = {0xB0, controller::kModWheel, 0}, on[3] = {0x90, 69, 127}, off[3] = {0x80, 69, 0};
    enum class Way { renderList, queued, queuedBehindAnEarlierEvent };
    for (Way way : {Way::renderList, Way::queued, Way::queuedBehindAnEarlierEvent}) {
        SCOPED_TRACE(int(way));
        auto engine = makeEngine(p);
        std::vector<Event> list;
        if (way == Way::renderList) {
            list = {{4800, 0x90, 69, 127}, {4800, 0x80, 69, 0}};
        } else {
            if (way == Way::queuedBehindAnEarlierEvent) {
                ASSERT_TRUE(engine->scheduleMIDIEvent(100, 0, 3, cc));
            }
            ASSERT_TRUE(engine->scheduleMIDIEvent(4800, 0, 3, on));
            ASSERT_TRUE(engine->scheduleMIDIEvent(4800, 0, 3, off));
        }
        const auto out = renderEvents(*engine, 24000, list, 512);
        EXPECT_GT(rmsDB(out.left, 4800 + 400, 4800 + 600), -25) << "the attack sounds";
        EXPECT_LT(rmsDB(out.left, 4800 + 480 + 2500, 24000), -80) << "and is released";
        EXPECT_EQ(engine->activeVoiceCount(), 0);
    }
}

// Control-rate work (envelope, controllers, bend, filter, gain ramps) steps on a grid of sample times,
// so the host's slice size changes nothing, not even in the last bit.
TEST(SamplerTime, OutputDoesNotDependOnTheSliceSize) {
    TempDir dir;
    PlistDictionary extra;
    extra["Envelopes"] = envelope(0.02, 0.3, -12.0, 0.1);
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 3.0), 69, extra, 4);
    std::vector<Event> events;
    for (int i = 0; i < 30; ++i) {
        const auto key = std::uint8_t(55 + (i * 5) % 24);
        events.push_back({1000 + i * 1517, 0x90, key, std::uint8_t(40 + i * 3)});  // steals beyond 4 voices
        events.push_back({1000 + i * 1517 + 3001, 0x80, key, 0});
        events.push_back({1333 + i * 1517, 0xB0, controller::kBrightness, std::uint8_t(60 + i * 2)});
        events.push_back({1400 + i * 1517, 0xE0, 0, std::uint8_t(50 + i)});
    }
    events.push_back({20011, 0xB0, controller::kSustainPedal, 127});
    events.push_back({31007, 0xB0, controller::kSustainPedal, 0});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
    auto engine = makeEngine(p, 4096);
    const auto reference = renderEvents(*engine, 52000, events, 512);
    EXPECT_GT(rmsDB(reference.left, 1000, 50000), -40);
    for (au::AUAudioFrameCount slice : {16u, 64u, 100u, 4096u}) {
        auto other = makeEngine(p, 4096);
        const auto out = renderEvents(*other, 52000, events, slice);
        EXPECT_EQ(out.left, reference.left) << slice;
        EXPECT_EQ(out.right, reference.right) << slice;
    }
}

TEST(SamplerEnvelope, AttackDecaySustainLevel) {
    TempDir dir;
    PlistDictionary extra;
    extra["Envelopes"] = envelope(0.1, 0.1, -20.0, 0.1);
    auto engine = makeEngine(simplePreset(writeTone(dir.file("a.aif"), 440, 2.0), 69, extra));
    const auto out = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}});
    const double top = rmsDB(out.left, 4700, 4900);      // end of the attack
    EXPECT_NEAR(top, -15.05, 1.0);
    EXPECT_LT(rmsDB(out.left, 0, 480), top - 60);         // start of the attack
    EXPECT_NEAR(rmsDB(out.left, 19200, 28800) - top, -20, 0.5);  // sustain level
}

TEST(SamplerEnvelope, AttackControllerLengthensTheAttack) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 2.0), 69);
    auto engine = makeEngine(p);
    // CC73 127 adds 10 s of attack: 100 ms in, the note is still far below full level.
    const auto out = renderEvents(*engine, 9600, {{0, 0xB0, controller::kAttack, 127}, {0, 0x90, 69, 127}});
    EXPECT_LT(rmsDB(out.left, 4700, 4900), -15.05 - 40);
}

// Two zones of one layer over one tone: keys up to 69 as they are, keys from 70 (rooted there) with
// `keys` added to the zone.
PlistArray plainAndChangedZones(const PlistDictionary& keys) {
    ZoneSpec plain, changed;
    plain.maxKey = 69, changed.minKey = 70, changed.root = 70;
    PlistDictionary z = *zone(changed).dictionary();
    for (const auto& [key, value] : keys) z[key] = value;
    return PlistArray{zone(plain), z};
}

// Two zones of one layer: the second holds three times and fades half as fast as the layer's envelope
// (0.1 s hold, 0.1 s to -40 dB, linear in dB). The decay controller shortens the hold through its
// connection, at its low end to nothing.
TEST(SamplerEnvelope, ZonesScaleTheHoldAndDecayAndAControllerMovesTheHold) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 2.0);
    PlistDictionary extra;
    extra["Envelopes"] = envelope(0.0, 0.1, -40.0, 0.05, EnvelopeCurve::linear, 0.1);
    extra["Filters"] = PlistDictionary{{"enabled", false}};
    extra["Connections"] = PlistArray{
        PlistDictionary{{"source", std::int64_t(av::conn::kSourceEnvelope1)}, {"destination", std::int64_t(av::conn::kDestGain)},
                        {"transform", 1}, {"inverse", true}, {"scale", -96.0}},
        PlistDictionary{{"source", std::int64_t(controller::kDecay)}, {"destination", std::int64_t(av::conn::kDestHold)},
                        {"transform", 1}, {"min value", -0.1}, {"max value", 0.1}}};
    PlistDictionary refs;
    refs["Sample:268435457"] = path;
    const auto p = preset(PlistArray{layer(plainAndChangedZones({{"hold scale", 3.0}, {"decay scale", 2.0}}), extra)}, refs);
    struct Case {
        const char* name;
        int key, cc75;
        double at, fallDB;  // seconds after the note-on, dB below the note's first 5 ms
    } cases[] = {
        {"layer's own: in the hold", 69, 64, 0.08, 0},
        {"layer's own: half-way through the decay", 69, 64, 0.15, -20},
        {"scaled: still in the hold", 70, 64, 0.28, 0},
        {"scaled: half-way through the decay", 70, 64, 0.40, -20},
        {"low end: no hold", 70, 0, 0.10, -20},
        {"high end: twice the hold", 70, 127, 0.58, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 48000, {{0, 0xB0, controller::kDecay, std::uint8_t(c.cc75)}, {0, 0x90, std::uint8_t(c.key), 127}});
        const std::size_t at = std::size_t(c.at * 48000);
        EXPECT_NEAR(rmsDB(out.left, at - 240, at + 240) - rmsDB(out.left, 0, 240), c.fallDB, 1.0);
    }
}

// A zone's release scale multiplies the layer's release (0.2 s for 96 dB, linear in dB) and releases at
// the pace of a full fall whatever level the key-up finds (as a SoundFont player does); a zone without
// one releases over the layer's time from wherever it is, so from -48 dB at half the pace. Keys up to 69
// plain, from 70 with "release scale" 2; the key-up after 0.3 s, at full level (no decay) or at the
// sustain level of -48 dB (reached after 0.05 s). Time from the key-up to 20 dB below its level.
TEST(SamplerEnvelope, AZonesReleaseScaleSetsItsReleaseAtTheFullFallsPace) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 2.0);
    PlistDictionary refs;
    refs["Sample:268435457"] = path;
    struct Case {
        const char* name;
        int key;
        double sustainDB, toMinus20;  // seconds
    } cases[] = {
        {"plain, from the top", 69, 0.0, 0.2 * 20 / 96},
        {"scaled, from the top", 70, 0.0, 0.4 * 20 / 96},
        {"plain, from -48 dB: half the pace", 69, -48.0, 0.4 * 20 / 96},
        {"scaled, from -48 dB: the same pace", 70, -48.0, 0.4 * 20 / 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlistDictionary extra;
        extra["Envelopes"] = envelope(0.0, 0.05, c.sustainDB, 0.2, EnvelopeCurve::linear);
        extra["Filters"] = PlistDictionary{{"enabled", false}};
        extra["Connections"] = PlistArray{PlistDictionary{{"source", std::int64_t(av::conn::kSourceEnvelope1)},
                                                          {"destination", std::int64_t(av::conn::kDestGain)},
                                                          {"transform", 1}, {"inverse", true}, {"scale", -96.0}}};
        auto engine = makeEngine(preset(PlistArray{layer(plainAndChangedZones({{"release scale", 2.0}}), extra)}, refs));
        const std::int64_t up = 14400;
        const auto out = renderEvents(*engine, 48000, {{0, 0x90, std::uint8_t(c.key), 127}, {up, 0x80, std::uint8_t(c.key), 0}});
        const double before = rmsDB(out.left, std::size_t(up - 2400), std::size_t(up));
        double seconds = -1;
        for (std::size_t at = std::size_t(up); at + 120 < out.left.size() && seconds < 0; at += 24)
            if (rmsDB(out.left, at - 120, at + 120) <= before - 20) seconds = double(at - std::size_t(up)) / 48000;
        EXPECT_NEAR(seconds, c.toMinus20, 0.004);
    }
}

// A zone's gain curve, linear in dB between its points over the note's time and held after the last; a
// zone without one plays at the layer's level. A steady tone, so the level is the curve's alone.
TEST(SamplerEnvelope, AZonesGainCurveShapesItsNoteOverTime) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 3.0);
    PlistDictionary refs;
    refs["Sample:268435457"] = path;
    const auto p = preset(PlistArray{layer(plainAndChangedZones({{"gain curve", PlistArray{0.2, 0.0, 0.6, -20.0, 1.0, -8.0}}}))}, refs);
    struct Case {
        int key;
        double at, db;  // seconds after the note-on, dB against its first 50 ms
    } cases[] = {{70, 0.15, 0}, {70, 0.4, -10}, {70, 0.6, -20}, {70, 0.8, -14}, {70, 1.5, -8}, {69, 1.5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " at " << c.at << " s");
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 96000, {{0, 0x90, std::uint8_t(c.key), 127}});
        const std::size_t at = std::size_t(c.at * 48000);
        EXPECT_NEAR(rmsDB(out.left, at - 240, at + 240) - rmsDB(out.left, 240, 2400), c.db, 0.5);
    }
    expectCleanSignal(renderEvents(*makeEngine(p), 96000, {{0, 0x90, 70, 127}}).left);
}

TEST(SamplerVoices, ThirdNoteStealsTheOldestWithoutClicks) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 3.0), 69, {}, 2);
    auto engine = makeEngine(p);
    // 440, 554.37 and 659.26 Hz
    const auto out = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}, {4800, 0x90, 73, 127}, {9600, 0x90, 76, 127}});
    expectCleanSignal(out.left);
    expectCleanSignal(out.right);
    const std::size_t before = 4800 + 2400, after = 9600 + 2400;
    EXPECT_GT(magnitudeAt(out.left, before, 2400, 440), 0.02);
    EXPECT_LT(magnitudeAt(out.left, after, 9600, 440), 1e-4);
    EXPECT_GT(magnitudeAt(out.left, after, 9600, 554.37), 0.02);
    EXPECT_GT(magnitudeAt(out.left, after, 9600, 659.26), 0.02);
    EXPECT_EQ(engine->activeVoiceCount(), 2);
    // The stolen voice fades: no step larger than the sines themselves make.
    float maxStep = 0;
    for (std::size_t i = 9600; i < 9600 + 480; ++i) maxStep = std::max(maxStep, std::fabs(out.left[i + 1] - out.left[i]));
    EXPECT_LT(maxStep, 0.08f);
}

TEST(SamplerVoices, SelfExclusiveAndKeyGroupsCutThePreviousVoice) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 3.0);
    {  // the same key again
        auto engine = makeEngine(simplePreset(path, 69));
        renderEvents(*engine, 4800, {{0, 0x90, 69, 127}, {2400, 0x90, 69, 127}});
        EXPECT_EQ(engine->activeVoiceCount(), 1);
    }
    {  // two keys of one key group
        ZoneSpec spec;
        spec.keyGroup = 3;
        auto engine = makeEngine(simplePreset(path, 69, {}, 64, spec));
        const auto out = renderEvents(*engine, 14400, {{0, 0x90, 69, 127}, {2400, 0x90, 76, 127}});
        EXPECT_EQ(engine->activeVoiceCount(), 1);
        EXPECT_LT(magnitudeAt(out.left, 4800, 9600, 440), 1e-4);
    }
    {  // different keys without a group keep both
        auto engine = makeEngine(simplePreset(path, 69));
        renderEvents(*engine, 4800, {{0, 0x90, 69, 127}, {2400, 0x90, 76, 127}});
        EXPECT_EQ(engine->activeVoiceCount(), 2);
    }
}

TEST(SamplerVoices, AllNotesOffAllSoundOffAndReset) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 3.0), 69);
    for (std::uint8_t cc : {controller::kAllSoundOff, controller::kAllNotesOff}) {
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 14400,
                                      {{0, 0xB0, controller::kSustainPedal, 127}, {0, 0x90, 69, 127}, {0, 0x91, 72, 127},
                                       {4800, 0xB0, cc, 0}});
        EXPECT_LT(rmsDB(out.left, 9600, 14400), -80) << "CC" << int(cc);
    }
    auto engine = makeEngine(p);
    renderEvents(*engine, 4800, {{0, 0x90, 69, 127}});
    engine->reset();
    EXPECT_LT(rmsDB(renderEvents(*engine, 4800, {}).left, 0, 4800), -200);
    // The instrument stays loaded.
    EXPECT_GT(rmsDB(renderEvents(*engine, 4800, {{0, 0x90, 69, 127}}).left, 2400, 4800), -20);
    // The controllers return to a new unit's: volume 0 silences a note until the reset.
    renderEvents(*engine, 4800, {{0, 0xB0, controller::kVolume, 0}, {0, 0x80, 69, 0}});
    EXPECT_LT(rmsDB(renderEvents(*engine, 4800, {{0, 0x90, 69, 127}}).left, 2400, 4800), -80);
    engine->reset();
    EXPECT_GT(rmsDB(renderEvents(*engine, 4800, {{0, 0x90, 69, 127}}).left, 2400, 4800), -20);
}

TEST(SamplerZones, VelocityLayersAndKeyRanges) {
    TempDir dir;
    PlistDictionary refs;
    refs["Sample:268435457"] = writeTone(dir.file("soft.aif"), 440, 1.0);
    refs["Sample:268435458"] = writeTone(dir.file("loud.aif"), 660, 1.0);
    refs["Sample:268435459"] = writeTone(dir.file("high.aif"), 1000, 1.0);
    ZoneSpec soft{268435457, 69, 0, 79, 1, 63};
    ZoneSpec loud{268435458, 69, 0, 79, 64, 127};
    ZoneSpec high{268435459, 90, 80, 127};
    const auto p = preset(PlistArray{layer(PlistArray{zone(soft), zone(loud), zone(high)})}, refs);
    struct Case {
        std::uint8_t note, velocity;
        double hz;
    } cases[] = {{69, 40, 440}, {69, 100, 660}, {90, 100, 1000}, {79, 63, 440 * std::pow(2.0, 10 / 12.0)}};
    for (const Case& c : cases) {
        auto engine = makeEngine(p);
        const auto out = renderEvents(*engine, 19200, {{0, 0x90, c.note, c.velocity}});
        EXPECT_NEAR(spectralPeak(out.left, 2400, 14400, 300, 1500), c.hz, 1.0)
            << int(c.note) << "/" << int(c.velocity);
    }
}

TEST(SamplerZones, RoundRobinLayersAlternatePerNoteOn) {
    TempDir dir;
    PlistDictionary refs;
    refs["Sample:268435457"] = writeTone(dir.file("a.aif"), 440, 1.0);
    refs["Sample:268435458"] = writeTone(dir.file("b.aif"), 660, 1.0);
    PlistDictionary rr;
    rr["zone select"] = presetNumber(av::ZoneSelect::roundRobin);
    const auto p = preset(PlistArray{layer(PlistArray{zone(ZoneSpec{268435457})}, rr),
                                     layer(PlistArray{zone(ZoneSpec{268435458})}, rr)},
                          refs);
    auto engine = makeEngine(p);
    const double expected[] = {440, 660, 440, 660};
    for (double hz : expected) {
        const auto out = renderEvents(*engine, 14400, {{0, 0x90, 69, 127}, {9600, 0x80, 69, 0}});
        EXPECT_NEAR(spectralPeak(out.left, 0, 9600, 300, 800), hz, 1.0);
        EXPECT_EQ(engine->activeVoiceCount(), 0);
    }
}

struct LoopCase {
    LoopMode mode;
    bool pointsInPreset;  // else taken from the file's instrument chunk
    std::int64_t start, end;
};

class SamplerLoops : public ::testing::TestWithParam<LoopCase> {};

TEST_P(SamplerLoops, LoopedSampleSustainsPastItsEnd) {
    const LoopCase c = GetParam();
    TempDir dir;
    // 480 Hz at 48 kHz: 100 frames per period. A loop of whole periods is seamless forward; an
    // alternating loop turns smoothly at two peaks.
    av::SampleFileInfo info;
    if (!c.pointsInPreset) info.loop = true, info.loopStart = c.start, info.loopEnd = c.end;
    const std::string path = writeTone(dir.file("loop.wav"), 480, 0.1, 48000, 0.25f, info);
    ZoneSpec spec;
    spec.loop = true;
    spec.loopMode = c.mode;
    if (c.pointsInPreset) spec.loopStart = c.start, spec.loopEnd = c.end;
    auto engine = makeEngine(simplePreset(path, 69, {}, 64, spec));
    const auto out = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}});  // 1 s from a 0.1 s sample
    expectCleanSignal(out.left);
    EXPECT_NEAR(rmsDB(out.left, 36000, 48000), -15.05, 0.5);
    EXPECT_NEAR(spectralPeak(out.left, 24000, 24000, 400, 560), 480, 1.0);
    EXPECT_EQ(engine->activeVoiceCount(), 1);
    const auto state = engine->fullState();
    const auto& z = (*(*state.dictionary()->at("Instrument").dictionary()->at("Layers").array())[0]
                          .dictionary()->at("Zones").array())[0];
    EXPECT_EQ(*z.dictionary()->at("loop start").integer(), c.start);
    EXPECT_EQ(*z.dictionary()->at("loop end").integer(), c.end);
}

INSTANTIATE_TEST_SUITE_P(Modes, SamplerLoops,
                         ::testing::Values(LoopCase{LoopMode::forward, true, 1000, 1999},
                                           LoopCase{LoopMode::alternating, true, 1025, 1925},
                                           LoopCase{LoopMode::backward, true, 1000, 1999},
                                           LoopCase{LoopMode::forward, false, 1000, 1999}));

TEST(SamplerLoops, UnloopedSampleEndsItsVoice) {
    TempDir dir;
    auto engine = makeEngine(simplePreset(writeTone(dir.file("a.aif"), 440, 0.1), 69));
    const auto out = renderEvents(*engine, 19200, {{0, 0x90, 69, 127}});
    EXPECT_LT(rmsDB(out.left, 9600, 19200), -200);
    EXPECT_EQ(engine->activeVoiceCount(), 0);
}

TEST(SamplerFilter, BrightnessCutsHighsAndResonanceBoostsTheCutoff) {
    TempDir dir;
    const std::string high = writeTone(dir.file("5k.aif"), 5000, 1.0);
    {
        auto open = makeEngine(simplePreset(high, 69));
        auto dull = makeEngine(simplePreset(high, 69));
        const auto a = renderEvents(*open, 9600, {{0, 0x90, 69, 127}});
        const auto b = renderEvents(*dull, 9600, {{0, 0xB0, controller::kBrightness, 64}, {0, 0x90, 69, 127}});
        // cutoff ~340 Hz
        EXPECT_LT(rmsDB(b.left, 2400, 9600) - rmsDB(a.left, 2400, 9600), -35);
    }
    // Cutoff at 440 Hz (6900 cents) from the layer, no brightness; a 440 Hz tone at the cutoff.
    PlistDictionary filter;
    filter["ID"] = 0;
    filter["enabled"] = true;
    filter["type"] = presetNumber(av::FilterType::resonantLowPass);
    filter["cutoff"] = 6900.0;
    filter["resonance"] = -3.0;
    PlistDictionary extra;
    extra["Filters"] = filter;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 1.0), 69, extra);
    auto flat = makeEngine(p);
    auto peaked = makeEngine(p);
    const auto a = renderEvents(*flat, 19200, {{0, 0xB0, controller::kBrightness, 0}, {0, 0x90, 69, 127}});
    const auto b = renderEvents(*peaked, 19200,
                                {{0, 0xB0, controller::kBrightness, 0}, {0, 0xB0, controller::kResonance, 64},
                                 {0, 0x90, 69, 127}});
    EXPECT_NEAR(rmsDB(a.left, 9600, 19200), -15.05 - 3, 0.5);
    EXPECT_NEAR(rmsDB(b.left, 9600, 19200) - rmsDB(a.left, 9600, 19200), 40 * 64 / 127.0, 1.0);
    // A disabled filter passes the tone untouched.
    filter["enabled"] = false;
    extra["Filters"] = filter;
    auto bypass = makeEngine(simplePreset(dir.file("a.aif"), 69, extra));
    const auto c = renderEvents(*bypass, 19200, {{0, 0xB0, controller::kBrightness, 0}, {0, 0x90, 69, 127}});
    EXPECT_NEAR(rmsDB(c.left, 9600, 19200), -15.05, 0.2);
}

}  // namespace
