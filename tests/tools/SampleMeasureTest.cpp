// The swell mixed into a recording and the fall of a note of two voices, on a steady sine whose answers
// are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tools/make_resources/RecordedPiano.h"

namespace {

using namespace zq::tools;

constexpr int kRate = 44000;  // 220 Hz is then 200 frames a cycle, so the loop holds whole cycles
constexpr std::int64_t kLoopStart = kRate, kLoopEnd = kRate + 200 * 100 - 1;

// A mono sine of 220 Hz at half scale for 3 s, looped from 1 s over 100 cycles.
SampleData steadySine() {
    SampleData d;
    d.sampleRate = kRate;
    d.channels = 1;
    for (int i = 0; i < 3 * kRate; ++i) d.frames.push_back(float(0.5 * std::sin(2.0 * M_PI * 220.0 * i / kRate)));
    SampleInstrument inst;
    inst.loop = SampleLoop{kLoopStart, kLoopEnd};
    d.instrument = inst;
    return d;
}

}  // namespace

// The swell adds to the recording from the strike's end (50 ms) on, rising to its full level at its
// attack's end, or holding what it has reached where the loop starts sooner; low-passed without moving
// the partials' phase, so the mix stays a scaled copy of the recording.
TEST(SampleMeasure, SwellRisesAfterTheStrikeAndKeepsThePhase) {
    struct Row {
        const char* label;
        double cutoffHz;
        double held;  // the swell's gain at the full level in the passband: 1, or the low-pass's squared at 220 Hz
    } rows[] = {{"unfiltered", 0, 1.0}, {"low-passed at 1 kHz", 1000, 1.0 / (1.0 + std::pow(220.0 / 1000.0, 4))}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const SampleData plain = steadySine();
        SampleData mixed = plain;
        RecordedSwell swell;
        swell.gainDB = 0, swell.cutoffHz = row.cutoffHz, swell.attackSeconds = 2.0;
        const SampleData sound = mixSwell(mixed, swell);
        ASSERT_EQ(sound.frames.size(), plain.frames.size());
        // The rise the mix should have at frame i.
        auto rise = [](std::int64_t i) {
            const double from = 0.05 * kRate, full = 2.0 * kRate;
            return std::clamp((double(std::min(i, kLoopStart)) - from) / (full - from), 0.0, 1.0);
        };
        double worst = 0;
        for (std::int64_t i = 0; i <= kLoopEnd; ++i) {
            const double expected = plain.frames[std::size_t(i)] * (1.0 + row.held * rise(i));
            worst = std::max(worst, std::fabs(mixed.frames[std::size_t(i)] - expected));
        }
        EXPECT_LT(worst, 2e-3);  // a scaled copy, no phase moved; through the loop at the level of its start
        for (std::int64_t i = 0; i < std::int64_t(0.05 * kRate); ++i)
            ASSERT_EQ(mixed.frames[std::size_t(i)], plain.frames[std::size_t(i)]) << "frame " << i;
    }
}

// A note of two steady voices: the recording's own, held for 1 s and then falling 10 dB a second, and the
// swell, rising linearly over 2 s and then held. At 2 s the recording's voice is 10 dB down (0.316) and
// the swell at its full level (1); from 0.3 s to 0.6 s the sum averages about 1 + 0.45 / 2.
TEST(SampleMeasure, StackedFallAddsTheRisingVoice) {
    const SampleData sine = steadySine();
    RecordedSwell swell;
    swell.attackSeconds = 2.0, swell.holdSeconds = 100, swell.decaySeconds = 1000;
    auto reference = [] {
        double sum = 0;
        const int n = 1000;
        for (int i = 0; i < n; ++i) {
            const double t = 0.3 + 0.3 * (i + 0.5) / n;
            sum += (1 + t / 2) * (1 + t / 2);
        }
        return std::sqrt(sum / n);
    }();
    const double heldFall = stackedFallAsPlayed(sine, sine, swell, 0, 1e9, 100, 1000, 2.0);
    EXPECT_NEAR(heldFall, 20.0 * std::log10(2.0 / reference), 0.1);
    const double fadingFall = stackedFallAsPlayed(sine, sine, swell, 0, 1e9, 1.0, 9.6, 2.0);
    EXPECT_NEAR(fadingFall, 20.0 * std::log10((1.0 + std::pow(10.0, -0.5)) / reference), 0.1);
}

// The falls of a note of two voices heard for several swells at once, as a SoundFont player sounds them:
// the recording's own voice through its low-pass, the swell (the recording itself) through its own at its
// gain, each filtered once and levelled by 1/sqrt(Q). A sine at a cutoff (Q 1/sqrt(2)) keeps 0.707 of its
// amplitude and lags a quarter period, so it adds to the other voice's sine in power, not in amplitude; a
// swell far down leaves the held recording alone.
TEST(SampleMeasure, StackedFallsHearEachVoiceThroughItsLowPass) {
    const SampleData sine = steadySine();
    auto swellOf = [](double gainDB, double cutoffHz, double voiceCutoffHz = 0, double q = M_SQRT1_2, double voiceHold = -1) {
        RecordedSwell w;
        w.gainDB = gainDB, w.cutoffHz = cutoffHz, w.q = q, w.attackSeconds = 2.0, w.holdSeconds = 100, w.decaySeconds = 1000;
        w.voiceCutoffHz = voiceCutoffHz;
        // The recording's own voice under an envelope of its own: held, then 10 dB a second.
        if (voiceHold >= 0) w.voiceHoldSeconds = voiceHold, w.voiceDecaySeconds = 9.6;
        return w;
    };
    // The held recording (1, under its own envelope when it has one) and a swell heard at g against it, `lag`
    // radians behind, rising over 2 s: at t against 0.3-0.6 s.
    auto expected = [](double g, double lag, double t, double voiceHold = 1e9) {
        auto power = [&](double at) {
            const double s = g * std::min(1.0, at / 2), v = std::pow(10.0, -10.0 * std::max(0.0, at - voiceHold) / 20.0);
            return v * v + s * s + 2 * v * s * std::cos(lag);
        };
        double sum = 0;
        const int n = 1000;
        for (int i = 0; i < n; ++i) sum += power(0.3 + 0.3 * (i + 0.5) / n);
        return 10.0 * std::log10(power(t) / (sum / n));
    };
    struct Row {
        const char* label;
        RecordedSwell swell;
        double heardGain, lag, voiceHold = 1e9;
    } rows[] = {{"unfiltered at 0 dB", swellOf(0, 0), 1.0, 0},
                {"3.01 dB up, low-passed at the sine", swellOf(20.0 * std::log10(M_SQRT2), 220), 1.0, M_PI / 2},
                {"the recording's voice low-passed at the sine", swellOf(0, 0, 220), M_SQRT2, -M_PI / 2},
                {"far down", swellOf(-240, 0), 0.0, 0},
                {"unfiltered at -6.02 dB", swellOf(-20.0 * std::log10(2.0), 0), 0.5, 0},
                {"at Q 2: levelled by 1/sqrt(Q)", swellOf(0, 0, 0, 2.0), std::sqrt(M_SQRT1_2 / 2.0), 0},
                {"the recording's voice falling from 0.5 s under its own envelope", swellOf(-240, 0, 0, M_SQRT1_2, 0.5), 0.0, 0, 0.5},
                {"the same beside a swell at 0 dB", swellOf(0, 0, 0, M_SQRT1_2, 0.5), 1.0, 0, 0.5}};
    std::vector<RecordedSwell> swells;
    for (const Row& row : rows) swells.push_back(row.swell);
    const auto falls = stackedFallsAsPlayed(sine, swells, 0, 100, 1000, {1.0, 2.0});
    ASSERT_EQ(falls.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].label);
        ASSERT_EQ(falls[i].size(), 2u);
        EXPECT_NEAR(falls[i][0], expected(rows[i].heardGain, rows[i].lag, 1.0, rows[i].voiceHold), 0.1);
        EXPECT_NEAR(falls[i][1], expected(rows[i].heardGain, rows[i].lag, 2.0, rows[i].voiceHold), 0.1);
    }
    // The one unfiltered swell as the single hearing hears it.
    EXPECT_NEAR(falls[0][1], stackedFallAsPlayed(sine, sine, rows[0].swell, 0, 1e9, 100, 1000, 2.0), 0.01);
}

namespace {

double equalTempered(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

}  // namespace

// A partial of two unison strings a few cents apart, resolved by the window into two crests with a notch
// between them: as their heights trade places, the measured pitch moves smoothly between them, through
// their middle where they are alike, and does not jump from one crest to the other.
TEST(SampleMeasure, TuningCentreMovesSmoothlyAsTwoUnisonCrestsTradeHeight) {
    constexpr double rate = 48000, apartCents = 4;
    const double f = equalTempered(95), g = f * std::pow(2.0, apartCents / 1200.0);
    const std::size_t from = std::size_t(0.1 * rate), n = tuningWindow(f, rate);
    double previous = 0;
    for (int step = 0; step <= 20; ++step) {
        const double ratio = 0.9 + 0.01 * step;  // the upper string's level against the lower's
        std::vector<float> x(from + n);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = float(0.4 * std::sin(2.0 * M_PI * f * double(i) / rate) + 0.4 * ratio * std::sin(2.0 * M_PI * g * double(i) / rate));
        const double cents = 1200.0 * std::log2(measureFundamental(x, from, n, f, rate) / f);
        SCOPED_TRACE(testing::Message() << "ratio " << ratio << ": " << cents << " cents");
        EXPECT_GT(cents, 0.0);
        EXPECT_LT(cents, apartCents);
        if (step > 0) {
            EXPECT_LT(std::fabs(cents - previous), 0.3);
        }
        if (step == 10) {
            EXPECT_NEAR(cents, apartCents / 2, 0.2);
        }
        previous = cents;
    }
}

// The tuning is heard as a held voice sounds the recording (a 32 kHz one here, at 48 kHz): through its
// loop, not what the recording holds past the loop's end, and under the zone's envelope, which weighs a
// gliding pitch's early part. Each answer is the one of the same tone made directly at 48 kHz.
TEST(SampleMeasure, TuningHearsTheLoopAndTheEnvelopeAsAVoicePlaysThem) {
    constexpr int sampleRate = 32000;
    constexpr double outputRate = 48000, base = 400;  // 80 frames a cycle at 32 kHz
    // The tone's pitch (cents from `base`) `t` seconds into the recording and its phase (cycles).
    struct Tone {
        const char* label;
        double semitones;
        bool looped;              // loop from 0.2 s over 100 cycles, then 30 cents sharp past its end
        double glideCents;        // from +glide to -glide over the first second, then held
        double hold, decay;       // the zone's envelope
    };
    const Tone tones[] = {
        {"through the loop, played 5 semitones up", 5, true, 0, 1e9, 1},
        {"a gliding pitch under a falling envelope", 0, false, 10, 0.1, 1.0},
        {"the same gliding pitch held", 0, false, 10, 1e9, 1},
    };
    constexpr std::int64_t loopStart = sampleRate / 5, loopEnd = loopStart + 100 * 80 - 1;
    auto cyclesAt = [](const Tone& tone, double t) {  // the recording's phase in cycles at t (its own time)
        if (tone.glideCents == 0) return base * t;
        // The frequency falls exponentially over the first second: its integral in closed form.
        const double k = 2.0 * tone.glideCents * std::log(2.0) / 1200.0, top = base * std::pow(2.0, tone.glideCents / 1200.0);
        return top * (1.0 - std::exp(-k * std::min(t, 1.0))) / k + base * std::pow(2.0, -tone.glideCents / 1200.0) * std::max(0.0, t - 1.0);
    };
    double glidingTunes[2] = {0, 0};
    for (const Tone& tone : tones) {
        SCOPED_TRACE(tone.label);
        SampleData d;
        d.sampleRate = sampleRate;
        d.channels = 1;
        d.instrument = SampleInstrument{};
        double phase = 0;
        for (int i = 0; i < 2 * sampleRate; ++i) {
            const double t = double(i) / sampleRate;
            const double cents = tone.glideCents - 2.0 * tone.glideCents * std::min(t, 1.0) + (tone.looped && i > loopEnd ? 30 : 0);
            d.frames.push_back(float(0.5 * std::sin(2.0 * M_PI * phase)));
            phase += base * std::pow(2.0, cents / 1200.0) / sampleRate;
        }
        if (tone.looped) d.instrument->loop = SampleLoop{loopStart, loopEnd};
        const int key = 67 + int(tone.semitones);  // G4 (392 Hz) where the tone is not transposed
        const double tune = tuneAsPlayed(d, tone.semitones, key, 1e9, outputRate, tone.hold, tone.decay);
        // The same voice made directly: the recording read 2^(semitones / 12) times as fast, through the
        // loop's whole cycles (the same phase as the tone going on), under the envelope.
        const double speed = std::exp2(tone.semitones / 12.0);
        const std::size_t from = std::size_t(0.1 * outputRate), n = tuningWindow(equalTempered(key), outputRate);
        std::vector<float> voice(from + n);
        for (std::size_t i = 0; i < voice.size(); ++i) {
            const double t = double(i) / outputRate;
            const double envelope = t > tone.hold ? std::pow(10.0, -96.0 * (t - tone.hold) / tone.decay / 20.0) : 1.0;
            voice[i] = float(0.5 * envelope * std::sin(2.0 * M_PI * cyclesAt(tone, t * speed)));
        }
        const double expected = 1200.0 * std::log2(equalTempered(key) / measureFundamental(voice, from, n, equalTempered(key), outputRate));
        EXPECT_NEAR(tune, expected, 0.05);
        if (tone.looped) {
            EXPECT_NEAR(tune, 1200.0 * std::log2(equalTempered(key) / (base * speed)), 0.05);
        } else {
            glidingTunes[tone.hold < 1e9 ? 0 : 1] = tune;
        }
    }
    // The envelope leaves mostly the early, sharper part to be heard.
    EXPECT_LT(glidingTunes[0], glidingTunes[1] - 1.0);
}

// Two strikes of one key: the same partials (inharmonic, each decaying), the harder one twice as loud with
// more of its upper partials, started `harderLate` frames after the softer one (negative: the softer one
// late). The cut found from the harder one's start is that delay, or where the softer one lags, a period
// (235 frames) less that lag, where the partials line up again; the two are most alike there.
TEST(SampleMeasure, TheHarderStrikeIsCutWhereTheTwoAreMostAlike) {
    auto strike = [](double loudness, double brightness, std::int64_t late, int channels) {
        SampleData d;
        d.sampleRate = kRate;
        d.channels = channels;
        for (std::int64_t i = 0; i < kRate / 2; ++i) {
            const double t = double(i - std::max<std::int64_t>(0, late)) / kRate;
            double v = 0;
            for (int n = 1; t >= 0 && n <= 8; ++n)
                v += std::pow(brightness, n - 1) / n * std::exp(-t * (2.0 + n)) * std::sin(2.0 * M_PI * 187.0 * n * (1 + 2e-4 * n * n) * t + n);
            for (int ch = 0; ch < channels; ++ch) d.frames.push_back(float(0.1 * loudness * v * (ch == 0 ? 1.0 : 0.8)));
        }
        return d;
    };
    const struct {
        std::int64_t harderLate;
        int channels;
        std::int64_t cut;
    } cases[] = {{0, 1, 0}, {37, 1, 37}, {100, 2, 100}, {-52, 2, 235 - 52}, {-13, 1, 235 - 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "harder " << c.harderLate << " frames late");
        double alike = 0;
        const std::int64_t cut = alignmentCut(strike(1.0, 0.6, -c.harderLate, c.channels), strike(2.0, 0.75, c.harderLate, c.channels), 0.3,
                                              264, &alike);
        EXPECT_NEAR(double(cut), double(c.cut), 2.0);
        EXPECT_GT(alike, 0.9);
    }
}

// Two sounds together against their two powers, as a stage hears them in stereo: a sine held apart in its
// two channels (left and right opposed) is silent in the middle, so dry it adds nothing to a sine in the
// middle; a stage that hears one side alone, or turns one side over, brings it to the middle. The amounts
// without the stage come out beside.
TEST(SampleMeasure, APairIsMeasuredAsTheStageHearsEachChannel) {
    auto sine = [](double rightSign) {
        SampleData d = steadySine();
        d.channels = 2;
        std::vector<float> stereo;
        for (float v : d.frames) stereo.push_back(v), stereo.push_back(float(rightSign * v));
        d.frames = std::move(stereo);
        return d;
    };
    const SampleData apart = sine(-1.0), middle = sine(1.0);
    const auto flat = [](double) { return 0.0; };
    using Stage = std::function<void(std::vector<float>&, std::vector<float>&)>;
    const Stage none, leftAlone = [](std::vector<float>&, std::vector<float>& r) { std::fill(r.begin(), r.end(), 0.0f); },
                      rightTurned = [](std::vector<float>&, std::vector<float>& r) {
                          for (float& v : r) v = -v;
                      };
    const struct {
        const char* label;
        const SampleData& a;
        Stage heard;
        double shortfallDB, dryDB;
    } cases[] = {
        {"the middle twice, dry", middle, none, -3.01, -3.01},  // in phase: twice the two powers
        {"apart with the middle, dry", apart, none, 0.0, 0.0},
        {"apart with the middle, one side heard", apart, leftAlone, -3.01, 0.0},
        {"apart with the middle, one side turned", apart, rightTurned, 0.0, 0.0},  // now the middle one is apart
        {"the middle twice, one side heard", middle, leftAlone, -3.01, -3.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> dry;
        const std::vector<double> got =
            pairShortfallsDB({&c.a, 0.0, flat}, {&middle, 0.0, flat}, {1e9, 2000.0}, 0.3, double(kRate), c.heard, &dry);
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(dry.size(), 2u);
        for (double db : got) EXPECT_NEAR(db, c.shortfallDB, 0.05);
        for (double db : dry) EXPECT_NEAR(db, c.dryDB, 0.05);
    }
}
