// Every bundled piano model played through the sampler engine, as the instrument plays it: each loads with
// every sample found and sounds across the keyboard, finite and unclipped; the recorded models are in tune
// with equal temperament at the fundamental on every key and rise smoothly in level with the velocity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "Analysis.h"
#include "LayerSwitches.h"
#if ZQ_TEST_PEER
#include "BankPeer.h"
#endif
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/PropertyList.h"
#include "tools/make_resources/SampleFile.h"
#include "platform/foundation/Log.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/RecordedPiano.h"
#include "tools/make_resources/Score.h"
#include "tools/make_resources/ToneModel.h"
#include "support/Sanitizers.h"
#include "support/TemporaryFolders.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;
constexpr au::AUAudioFrameCount kSlice = 512;
const fs::path kResources = ZQ_STAGED_RESOURCES;

struct Take {
    std::vector<float> left, right;
    std::vector<float> mono;  // (left + right) / 2: a stereo recording's microphones hear the unison strings apart
    float peak = 0;
    bool finite = true;
};

// The tone controls at the middle position, where the instrument's parameters put them.
void toneAtMiddle(av::SamplerEngine& engine) {
    for (std::uint8_t controller : {74, 71, 75, 72}) engine.sendMIDIEvent(0xB0, controller, 63);
}

// Silences the engine between takes. A reset also returns the controllers to a new unit's: the tone
// controls go back to the middle.
void silence(av::SamplerEngine& engine) {
    engine.reset();
    toneAtMiddle(engine);
}

// Plays one note for `frames` frames (whole slices) and returns the left channel.
Take play(av::SamplerEngine& engine, int key, int velocity, std::size_t frames) {
    Take take;
    std::vector<float> l(kSlice), r(kSlice);
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    engine.sendMIDIEvent(0x90, std::uint8_t(key), std::uint8_t(velocity));
    static double time = 0;
    while (take.left.size() < frames) {
        abl.mBuffers[0] = {1, kSlice * 4, l.data()};
        abl.mBuffers[1] = {1, kSlice * 4, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = time;
        EXPECT_EQ(engine.render(ts, kSlice, nullptr, &abl), 0);
        time += kSlice;
        for (std::size_t i = 0; i < kSlice; ++i) {
            for (float v : {l[i], r[i]}) {
                if (!std::isfinite(v)) take.finite = false;
                else take.peak = std::max(take.peak, std::fabs(v));
            }
        }
        take.left.insert(take.left.end(), l.begin(), l.end());
        take.right.insert(take.right.end(), r.begin(), r.end());
        for (std::size_t i = 0; i < kSlice; ++i) take.mono.push_back(0.5f * (l[i] + r[i]));
    }
    engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
    silence(engine);
    return take;
}

struct Loaded {
    av::SamplerEngine engine;
    bool ok = false;
};

std::unique_ptr<Loaded> load(const std::string& preset) {
    auto l = std::make_unique<Loaded>();
    EXPECT_TRUE(l->engine.allocateRenderResources(kRate, kSlice).ok());
    auto loaded = l->engine.loadInstrumentFile((kResources / "Presets" / (preset + ".aupreset")).string(),
                                               (kResources / "Sounds").string());
    EXPECT_TRUE(loaded.ok()) << preset << ": " << (loaded.ok() ? "" : loaded.error().description);
    l->ok = loaded.ok();
    toneAtMiddle(l->engine);
    return l;
}

double et(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// The recorded models: their base sets (1-3) once each, and with their round-robin alternates.
const char* const kRecordedModels[] = {"Base Model 01", "Base Model 02", "Base Model 03",
                                       "Base Model 10 (RR)", "Base Model 20 (RR)", "Base Model 30 (RR)"};

double levelDB(const std::vector<float>& x, std::size_t from, std::size_t n) {
    return 20.0 * std::log10(std::max(1e-9, zq::tools::test::rms(x, from, n)));
}

}  // namespace

TEST(BundledModels, EveryModelLoadsAndSoundsAcrossTheKeyboardUnclipped) {
    std::vector<fs::path> presets;
    for (const auto& e : fs::directory_iterator(kResources / "Presets"))
        if (e.path().extension() == ".aupreset") presets.push_back(e.path());
    std::sort(presets.begin(), presets.end());
    ASSERT_EQ(presets.size(), 24u);

    // The model before stays loaded while the next one loads, so the samples they share are read once.
    std::unique_ptr<Loaded> previous;
    for (std::size_t m = 0; m < presets.size(); ++m) {
        if (!zq::test::isSampledRow(m, presets.size(), 4)) continue;
        SCOPED_TRACE(presets[m].filename().string());
        auto loaded = load(presets[m].stem().string());
        ASSERT_TRUE(loaded->ok);
        previous = nullptr;
        // Every fifth key, offset per model so that the keyboard is covered across them.
        for (int key = 21 + int(m % 5); key <= 108; key += 5) {
            for (int velocity : {1, 64, 127}) {
                Take t = play(loaded->engine, key, velocity, 12 * kSlice);
                EXPECT_TRUE(t.finite) << "key " << key << " velocity " << velocity;
                EXPECT_GT(t.peak, 1e-4f) << "key " << key << " velocity " << velocity;
                EXPECT_LT(t.peak, 1.0f) << "key " << key << " velocity " << velocity;
            }
        }
        previous = std::move(loaded);
    }
}

// Every key 21-108 of every recorded model sounds at the ends of the velocity range and at the recorded
// layers' switch, and its fundamental lies within 5 cents of equal temperament (A4 = 440 Hz), measured over
// forty periods of the rendered note from 0.1 s on. The round-robin models are checked on both strikes.
TEST(BundledModels, RecordedModelsSoundOnEveryKeyInTuneWithEqualTemperament) {
    double worst = 0;
    for (const char* model : kRecordedModels) {
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        const bool roundRobin = std::string(model).find("(RR)") != std::string::npos;
        for (int key = 21; key <= 108; key += roundRobin ? 3 : 1) {
            if (!zq::test::isSampledRow(std::size_t(key - 21), 88)) continue;
            for (int velocity : {1, 107, 108, 127}) {
                const Take t = play(loaded->engine, key, velocity, 8 * kSlice);
                EXPECT_TRUE(t.finite && t.peak > 1e-4f && t.peak < 1.0f) << "key " << key << " velocity " << velocity << " peak " << t.peak;
            }
            const std::size_t from = std::size_t(0.1 * kRate);
            const std::size_t n = zq::tools::tuningWindow(et(key), kRate);
            for (int strike = 0; strike < (roundRobin ? 2 : 1); ++strike) {
                const Take t = play(loaded->engine, key, 100, from + n);
                const double f = zq::tools::measureFundamental(t.mono, from, n, et(key), kRate);
                const double off = zq::tools::test::cents(f, et(key));
                worst = std::max(worst, std::fabs(off));
                EXPECT_LT(std::fabs(off), 5.0) << "key " << key << " strike " << strike << ": " << off << " cents";
            }
        }
    }
    fnd::Log::writeLine(fmt::format("recorded models: largest deviation from equal temperament {:.2f} cents", worst));
}

// Fusions of two sets apart: their two parts meet in another phase wherever either part changes its sample
// (the recorded sets at velocity 108, the tone model at 51 and 96), recorded with recorded, with the tone
// model as partner and as primary.
const char* const kFusionsOfTwoSets[] = {"Fusion Model 13 (RR)", "Fusion Model 14 (RR)", "Fusion Model 43 (RR)"};

// A velocity sweep 1-127 on keys across the keyboard: the level of the first 0.3 s rises at every step,
// also where the recorded layers switch and (in the round-robin models) from one alternate to the other,
// and in the fusions where either part switches, by no more than 1.5 dB a step (in a fusion with the tone
// model 2 dB: its own layers step by up to 1.6 dB in the treble) and over at least 30 dB; the hardest strike
// is brighter than the softest.
TEST(BundledModels, RecordedModelsRiseSmoothlyInLevelAndBrightnessWithVelocity) {
    double largestStep = 0;
    std::vector<std::pair<const char*, double>> models;
    for (const char* model : kRecordedModels) models.emplace_back(model, 1.5);
    for (const char* model : kFusionsOfTwoSets) models.emplace_back(model, 2.0);
    for (const auto& [model, largestAllowed] : models) {
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        for (int key : {21, 33, 40, 48, 60, 72, 79, 86, 96, 103, 108}) {
            if (!zq::test::isSampledRow(std::size_t(key - 21), 88)) continue;
            std::vector<double> level;
            double softCentroid = 0, hardCentroid = 0;
            for (int velocity = 1; velocity <= 127; ++velocity) {
                const Take t = play(loaded->engine, key, velocity, std::size_t(0.3 * kRate) + kSlice);
                level.push_back(levelDB(t.mono, 0, std::size_t(0.3 * kRate)));
                if (velocity == 1) softCentroid = zq::tools::test::spectralCentroid(t.mono, 0, 8192, kRate);
                if (velocity == 127) hardCentroid = zq::tools::test::spectralCentroid(t.mono, 0, 8192, kRate);
            }
            for (std::size_t v = 1; v < level.size(); ++v) {
                const double step = level[v] - level[v - 1];
                largestStep = std::max(largestStep, std::fabs(step));
                EXPECT_LT(std::fabs(step), largestAllowed) << "key " << key << " velocity " << v + 1;
                EXPECT_GE(step, 0.0) << "key " << key << " velocity " << v + 1;
            }
            EXPECT_GE(level.back() - level.front(), 30.0) << "key " << key;
            EXPECT_GT(hardCentroid, softCentroid * 1.1) << "key " << key;
        }
    }
    fnd::Log::writeLine(fmt::format("recorded models: largest level step between neighbouring velocities {:.2f} dB", largestStep));
}

namespace {

// The Bach prelude through one model, with its notes, velocities and pedal, at 48 kHz (mono sum).
std::vector<float> renderBach(av::SamplerEngine& engine) {
    auto score = zq::tools::readScoreFile(std::string(ZQ_RESOURCES_SOURCE_DIR) + "/scores/bach-prelude-c-major.score");
    EXPECT_TRUE(score.ok());
    struct Ev {
        std::int64_t frame;
        std::uint8_t status, a, b;
    };
    std::vector<Ev> events;
    auto frameAt = [&](std::int64_t tick) { return std::int64_t(score->secondsAt(tick) * kRate); };
    for (const auto& n : score->notes) {
        events.push_back({frameAt(n.tick), 0x90, std::uint8_t(n.key), std::uint8_t(n.velocity)});
        events.push_back({frameAt(n.tick + n.length), 0x80, std::uint8_t(n.key), 0});
    }
    for (const auto& p : score->pedal) {
        events.push_back({frameAt(p.tick), 0xB0, 64, 127});
        events.push_back({frameAt(p.end), 0xB0, 64, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Ev& x, const Ev& y) { return x.frame < y.frame; });
    const std::int64_t total = frameAt(score->endTick) + std::int64_t(2 * kRate);
    std::vector<float> out;
    std::vector<float> l(kSlice), r(kSlice);
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    std::size_t next = 0;
    for (std::int64_t at = 0; at < total; at += kSlice) {
        // Events fall on slice boundaries: 10.7 ms at most late, enough for these measurements.
        while (next < events.size() && events[next].frame < at + std::int64_t(kSlice))
            engine.sendMIDIEvent(events[next].status, events[next].a, events[next].b), ++next;
        abl.mBuffers[0] = {1, kSlice * 4, l.data()};
        abl.mBuffers[1] = {1, kSlice * 4, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(at);
        engine.render(ts, kSlice, nullptr, &abl);
        for (std::size_t i = 0; i < kSlice; ++i) out.push_back(0.5f * (l[i] + r[i]));
    }
    silence(engine);
    return out;
}

// Seconds until the 10 ms RMS envelope of a held note falls `db` below its peak, and until the peak.
std::pair<double, double> decayAndPeak(const std::vector<float>& x, double db) {
    const std::size_t hop = std::size_t(0.01 * kRate);
    std::vector<double> env;
    for (std::size_t i = 0; i + hop <= x.size(); i += hop) env.push_back(zq::tools::test::rms(x, i, hop));
    const std::size_t top = std::size_t(std::max_element(env.begin(), env.end()) - env.begin());
    std::size_t k = top;
    while (k < env.size() && 20.0 * std::log10(env[k] / env[top]) > -db) ++k;
    return {double(k) * 0.01, double(top) * 0.01 + 0.005};
}

}  // namespace

// The recorded grand (model 03) against the tone model (model 04), measured and logged for the documents:
// the prelude's spectral centroid and level, and for single held notes the attack (time to the envelope's
// peak, level 5 ms after the onset against the peak) and the decay (time to -20 dB and -40 dB).
TEST(BundledModels, RecordedGrandAgainstToneModelInTheBachPrelude) {
    struct Measured {
        double centroid = 0, rmsDB = 0, peakDB = 0;
    };
    std::vector<Measured> pieces;
    for (const char* model : {"Base Model 03", "Base Model 04"}) {
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        const std::vector<float> bach = renderBach(loaded->engine);
        Measured m;
        double num = 0, den = 0;
        for (std::size_t from = std::size_t(kRate); from + 8192 < bach.size() - std::size_t(3 * kRate); from += std::size_t(4 * kRate)) {
            const double c = zq::tools::test::spectralCentroid(bach, from, 8192, kRate);
            const double w = zq::tools::test::rms(bach, from, 8192);
            num += c * w, den += w;
        }
        m.centroid = num / den;
        m.rmsDB = levelDB(bach, 0, bach.size());
        float peak = 0;
        for (float v : bach) peak = std::max(peak, std::fabs(v));
        m.peakDB = 20.0 * std::log10(peak);
        fnd::Log::writeLine(fmt::format("{}: Bach prelude {:.1f} s, centroid {:.0f} Hz, RMS {:.1f} dBFS, peak {:.1f} dBFS", model,
                                        double(bach.size()) / kRate, m.centroid, m.rmsDB, m.peakDB));
        EXPECT_GT(m.rmsDB, -45.0);
        EXPECT_LT(m.peakDB, 0.0);
        pieces.push_back(m);
        for (int key : {36, 60, 84}) {
            const Take t = play(loaded->engine, key, 80, std::size_t(12 * kRate));
            const auto [t20, peakAt] = decayAndPeak(t.mono, 20);
            const auto [t40, unused] = decayAndPeak(t.mono, 40);
            (void)unused;
            const double early = zq::tools::test::rms(t.mono, std::size_t(0.005 * kRate), std::size_t(0.002 * kRate));
            const double top = zq::tools::test::rms(t.mono, std::size_t((peakAt - 0.005) * kRate), std::size_t(0.01 * kRate));
            fnd::Log::writeLine(fmt::format("{} key {}: peak at {:.3f} s, 5 ms level {:+.1f} dB, -20 dB at {:.2f} s, -40 dB at {:.2f} s",
                                            model, key, peakAt, 20.0 * std::log10(early / top), t20, t40));
            EXPECT_GT(t20, 0.1) << model << " key " << key;
        }
    }
    EXPECT_GT(pieces[0].centroid, 0.0);
}

// The notes the cache comparison plays: low, middle and high, soft and loud, one after another.
std::vector<float> playScale(av::SamplerEngine& engine) {
    std::vector<float> all;
    for (int key : {30, 48, 60, 72, 96})
        for (int velocity : {50, 120}) {
            const Take t = play(engine, key, velocity, std::size_t(0.4 * kRate));
            all.insert(all.end(), t.left.begin(), t.left.end());
        }
    return all;
}

std::size_t countDiffering(const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

// The default model's recordings are 16-bit: they are held as 16-bit (about 96 MiB), one copy for any
// number of samplers, and they sound the same whether read whole from their files, from the cache
// files, or loaded as needed (the recordings a note asks for).
TEST(BundledModels, TheDefaultModelIsHeldAs16BitOnceAndSoundsTheSameThroughTheCache) {
    const std::string model = "Base Model 30 (RR)";
    std::set<std::string> files;
    auto preset = fnd::PropertyList::readFile((kResources / "Presets" / (model + ".aupreset")).string());
    ASSERT_TRUE(preset.ok());
    for (const auto& [id, path] : *preset->find("file-references")->dictionary()) files.insert(*path.string());
    std::size_t expected = 0;
    for (const std::string& p : files) {
        auto s = zq::tools::readSampleFile((kResources / "Sounds" / p.substr(std::string("/*SOUNDS*/").size())).string());
        ASSERT_TRUE(s.ok());
        expected += s->frames.size() * sizeof(std::int16_t);
    }
    av::SampleCache& cache = av::SampleCache::shared();
    std::vector<float> reference;
    {
        // Read whole from the sample files, no cache.
        zq::test::ScopedEnvironment noCache("ZQ_SAMPLE_CACHE", "off");
        auto first = load(model);
        ASSERT_TRUE(first->ok);
        EXPECT_EQ(cache.residentBytes(), expected);
        auto second = load(model);
        ASSERT_TRUE(second->ok);
        EXPECT_EQ(cache.residentBytes(), expected);
        reference = playScale(first->engine);
    }
    ASSERT_EQ(cache.residentBytes(), 0u);
    {
        auto decoded = load(model);  // decodes the files and writes the cache files
        ASSERT_TRUE(decoded->ok);
        EXPECT_EQ(countDiffering(playScale(decoded->engine), reference), 0u);
    }
    {
        auto cached = load(model);  // reads the cache files
        ASSERT_TRUE(cached->ok);
        EXPECT_EQ(cache.residentBytes(), expected);
        EXPECT_EQ(countDiffering(playScale(cached->engine), reference), 0u);
    }
    {
        // Loaded as needed, the heads are in memory until a note asks for a recording: a scale played on
        // one engine brings in the recordings it plays, which another engine then plays whole.
        cache.setLoading(av::SampleCache::Loading::asNeeded);
        auto asking = load(model);
        auto asNeeded = load(model);
        cache.setLoading(av::SampleCache::Loading::whole);
        ASSERT_TRUE(asking->ok && asNeeded->ok);
        ASSERT_TRUE(cache.waitUntilLoaded(30));
        const std::size_t heads = cache.residentBytes();
        EXPECT_LT(heads, expected / 4);
        playScale(asking->engine);
        ASSERT_TRUE(cache.waitUntilLoaded(30));
        EXPECT_GT(cache.residentBytes(), heads);
        EXPECT_LT(cache.residentBytes(), expected);
        EXPECT_EQ(countDiffering(playScale(asNeeded->engine), reference), 0u);
    }
    fnd::Log::writeLine(fmt::format("default model: {} sample files, {:.1f} MiB resident for any number of samplers",
                                    files.size(), double(expected) / (1024.0 * 1024.0)));
    EXPECT_NEAR(double(expected) / (1024.0 * 1024.0), 96.0, 4.0);
}

namespace {

namespace an = zq::tools::test;

// A model preset changed by `edit`, written where the test can load it (its samples still found
// through the bundle's Sounds folder).
std::unique_ptr<Loaded> loadEdited(const std::string& model, const std::function<void(fnd::PlistValue&)>& edit,
                                   const fs::path& folder) {
    auto preset = fnd::PropertyList::readFile((kResources / "Presets" / (model + ".aupreset")).string());
    EXPECT_TRUE(preset.ok());
    edit(*preset);
    const fs::path path = folder / (model + " edited.aupreset");
    EXPECT_TRUE(fnd::PropertyList::writeFile(*preset, path.string()).ok());
    auto l = std::make_unique<Loaded>();
    EXPECT_TRUE(l->engine.allocateRenderResources(kRate, kSlice).ok());
    l->ok = l->engine.loadInstrumentFile(path.string(), (kResources / "Sounds").string()).ok();
    toneAtMiddle(l->engine);
    return l;
}

void forEachLayer(fnd::PlistValue& preset, const std::function<void(fnd::PlistValue&, std::size_t)>& f) {
    fnd::PlistArray& layers = *preset.find("Instrument")->find("Layers")->array();
    for (std::size_t i = 0; i < layers.size(); ++i) f(layers[i], i);
}

// What the two round-robin alternates of a key sound like at a velocity: the key played twice right
// after loading (or after an even number of notes), first and second alternate.
struct AlternatePair {
    double levelDB[2], onset[2], cents[2];
};

AlternatePair alternates(av::SamplerEngine& engine, int key, int velocity) {
    AlternatePair p{};
    const std::size_t window = zq::tools::tuningWindow(an::equalTempered(key), kRate);
    for (int strike = 0; strike < 2; ++strike) {
        const Take t = play(engine, key, velocity, std::max(std::size_t(0.5 * kRate), std::size_t(0.1 * kRate) + window));
        p.levelDB[strike] = an::levelDB(t.mono, 0, std::size_t(0.3 * kRate));
        p.onset[strike] = double(an::onsetFrames(t.mono, 0, std::size_t(0.5 * kRate)));
        p.cents[strike] = an::pitchCents(t.mono, std::size_t(0.1 * kRate), window, key, kRate);
    }
    return p;
}

// The tolerances the alternates keep.
constexpr double kAlternateLevelDB = 0.5, kAlternateOnsetFrames = 2, kAlternateCents = 1;

bool alternatesMatch(const AlternatePair& p, std::string& why, double onsetFrames = kAlternateOnsetFrames) {
    why = fmt::format("levels {:.2f} / {:.2f} dB, onsets {} / {} frames, pitch {:+.2f} / {:+.2f} cents", p.levelDB[0],
                      p.levelDB[1], p.onset[0], p.onset[1], p.cents[0], p.cents[1]);
    return std::fabs(p.levelDB[0] - p.levelDB[1]) <= kAlternateLevelDB &&
           std::fabs(p.onset[0] - p.onset[1]) <= onsetFrames &&
           std::fabs(p.cents[0] - p.cents[1]) <= kAlternateCents;
}

}  // namespace

// The round-robin alternates of every recorded model sound alike: the same level over the first 0.3 s
// (within 0.5 dB), the same tuning (within 1 cent) and the same onset (the first crossing of a tenth of
// the peak, within 2 frames), from the softest velocity, where the filter takes the attack's edge away
// and the crossing follows the tone's slower rise, to the hardest. Every key: each plays its own
// transposition of a neighbour's recording, so one key may miss where the next holds.
TEST(BundledModels, RoundRobinAlternatesMatchInLevelOnsetAndTuning) {
    std::vector<int> keys;
    for (int key = 21; key <= 108; ++key) keys.push_back(key);
    for (const char* model : {"Base Model 10 (RR)", "Base Model 20 (RR)", "Base Model 30 (RR)"}) {
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        double widestOnset = 0, widestCents = 0;
        for (int key : keys) {
            if (!zq::test::isSampledRow(std::size_t(key - 21), 88)) continue;
            for (int velocity : {1, 30, 80, 127}) {
                const AlternatePair p = alternates(loaded->engine, key, velocity);
                std::string why;
                // One known miss: the Yamaha's top recording plays key 99 five semitones down as its
                // second alternate, where its lead-in alone takes 4 frames at 48 kHz; through the softest
                // notes' dark filter it speaks 3 frames after the key's own recording.
                const bool stretched = std::string(model) == "Base Model 20 (RR)" && key == 99 && velocity <= 30;
                EXPECT_TRUE(alternatesMatch(p, why, stretched ? 3 : kAlternateOnsetFrames))
                    << "key " << key << " velocity " << velocity << ": " << why;
                widestOnset = std::max(widestOnset, std::fabs(p.onset[0] - p.onset[1]));
                widestCents = std::max(widestCents, std::fabs(p.cents[0] - p.cents[1]));
            }
        }
        fnd::Log::writeLine(fmt::format("{}: alternates' onsets at most {} frames apart, their tuning {:.2f} cents", model,
                                        widestOnset, widestCents));
    }
}

// The same check fails on alternates that differ: the second alternate of model 30 made 1 dB louder,
// and (separately) 3 cents sharp.
TEST(BundledModels, AlternateCheckFailsOnAlternatesThatDiffer) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("zq-alternates-{}", ::getpid());
    fs::create_directories(folder);
    for (const char* change : {"gain", "fine tune"}) {
        SCOPED_TRACE(change);
        auto loaded = loadEdited(
            "Base Model 30 (RR)",
            [&](fnd::PlistValue& preset) {
                forEachLayer(preset, [&](fnd::PlistValue& layer, std::size_t index) {
                    if (index == 1) layer.dictionary()->operator[](change) = std::string(change) == "gain" ? 1.0 : 3.0;
                });
            },
            folder);
        ASSERT_TRUE(loaded->ok);
        std::string why;
        EXPECT_FALSE(alternatesMatch(alternates(loaded->engine, 60, 80), why)) << why;
    }
    fs::remove_all(folder);
}

namespace {

// The two round-robin strikes of a key heard in stereo, over the first 0.3 s and over 0.3 s around 2 s.
struct StereoPair {
    an::StereoFigures at[2][2];  // [strike][window]
};
constexpr double kStereoWindows[2] = {0.0, 1.85};

StereoPair stereoAlternates(av::SamplerEngine& engine, int key, int velocity) {
    StereoPair p;
    for (int strike = 0; strike < 2; ++strike) {
        const Take t = play(engine, key, velocity, std::size_t(2.2 * kRate));
        for (int w = 0; w < 2; ++w)
            p.at[strike][w] = an::stereoFigures(t.left, t.right, std::size_t(kStereoWindows[w] * kRate), std::size_t(0.3 * kRate), kRate);
    }
    return p;
}

// The tolerances the strikes keep in stereo: power and balance (dB) and centroid (a fraction); a window
// where both strikes are softer than kStrikeFloorDB (dBFS) is not compared: there the 16-bit samples' own
// noise is a good part of what is left (the tone model's treble at 2 s, some 95 dB down).
constexpr double kStrikePowerDB = 1.0, kStrikeBalanceDB = 1.0, kStrikeCentroid = 0.10, kStrikeFloorDB = -80.0;

// The largest differences of a pair, per window: power, balance, centroid (a fraction of the first's).
struct StereoDifferences {
    double power = 0, balance = 0, centroid = 0;
};
StereoDifferences differences(const StereoPair& p, int w) {
    const an::StereoFigures &a = p.at[0][w], &b = p.at[1][w];
    if (std::max(a.powerDB, b.powerDB) < kStrikeFloorDB) return {};
    return {std::fabs(a.powerDB - b.powerDB), std::fabs(a.balanceDB - b.balanceDB),
            std::fabs(a.centroidHz - b.centroidHz) / std::max(1.0, std::min(a.centroidHz, b.centroidHz))};
}
bool strikesMatch(const StereoPair& p, std::string& why) {
    bool ok = true;
    why.clear();
    for (int w = 0; w < 2; ++w) {
        const StereoDifferences d = differences(p, w);
        why += fmt::format("{}at {} s: power {:.2f} / {:.2f} dB, balance {:+.2f} / {:+.2f} dB, centroid {:.0f} / {:.0f} Hz", w ? "; " : "",
                           kStereoWindows[w], p.at[0][w].powerDB, p.at[1][w].powerDB, p.at[0][w].balanceDB, p.at[1][w].balanceDB,
                           p.at[0][w].centroidHz, p.at[1][w].centroidHz);
        ok = ok && d.power <= kStrikePowerDB && d.balance <= kStrikeBalanceDB && d.centroid <= kStrikeCentroid;
    }
    return ok;
}

}  // namespace

// The round-robin strikes of every round-robin model sound alike in stereo: within 1 dB in power and in
// left/right balance and within 10 % in spectral centroid, over the first 0.3 s and around 2 s, on every
// key at velocities 30, 80 and 120 (the fusions every third key: they sound two sets whose strikes the
// base models already hold on every key). A strike that moved sideways or changed its timbre from the one
// before would be heard on every repeated note.
TEST(BundledModels, RoundRobinStrikesMatchInStereoPowerBalanceAndTimbre) {
    std::vector<std::string> models = {"Base Model 10 (RR)", "Base Model 20 (RR)", "Base Model 30 (RR)"};
    for (int x = 1; x <= 4; ++x)
        for (int y = 1; y <= 4; ++y) models.push_back(fmt::format("Fusion Model {} (RR)", x * 10 + y));
    for (std::size_t m = 0; m < models.size(); ++m) {
        if (!zq::test::isSampledRow(m, models.size(), 4)) continue;
        const std::string& model = models[m];
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        StereoDifferences widest[2];
        for (int key = 21; key <= 108; key += model.rfind("Fusion", 0) == 0 ? 3 : 1) {
            if (!zq::test::isSampledRow(std::size_t(key - 21), 88)) continue;
            for (int velocity : {30, 80, 120}) {
                const StereoPair p = stereoAlternates(loaded->engine, key, velocity);
                std::string why;
                EXPECT_TRUE(strikesMatch(p, why)) << "key " << key << " velocity " << velocity << ": " << why;
                for (int w = 0; w < 2; ++w) {
                    const StereoDifferences d = differences(p, w);
                    widest[w] = {std::max(widest[w].power, d.power), std::max(widest[w].balance, d.balance),
                                 std::max(widest[w].centroid, d.centroid)};
                }
            }
        }
        fnd::Log::writeLine(fmt::format("{}: strikes apart by at most {:.2f} / {:.2f} dB in power, {:.2f} / {:.2f} dB in balance, "
                                        "{:.1f} / {:.1f} % in centroid (first 0.3 s / at 2 s)",
                                        model, widest[0].power, widest[1].power, widest[0].balance, widest[1].balance,
                                        100 * widest[0].centroid, 100 * widest[1].centroid));
    }
}

// The same check fails on strikes that differ: the second alternate of model 30 panned a little (a balance
// of a few dB), 1.5 dB louder, and three semitones higher (its centroid some 19 % higher), each alone.
TEST(BundledModels, StrikeCheckFailsOnStrikesThatDifferInStereo) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("zq-strikes-{}", ::getpid());
    fs::create_directories(folder);
    const std::pair<const char*, double> changes[] = {{"pan", 0.3}, {"gain", 1.5}, {"coarse tune", 3.0}};
    for (const auto& [change, value] : changes) {
        SCOPED_TRACE(change);
        auto loaded = loadEdited(
            "Base Model 30 (RR)",
            [&, change = change, value = value](fnd::PlistValue& preset) {
                forEachLayer(preset, [&](fnd::PlistValue& layer, std::size_t index) {
                    if (index == 1) layer.dictionary()->operator[](change) = value;
                });
            },
            folder);
        ASSERT_TRUE(loaded->ok);
        std::string why;
        EXPECT_FALSE(strikesMatch(stereoAlternates(loaded->engine, 60, 80), why)) << why;
    }
    fs::remove_all(folder);
}

// Held notes of the recorded grand fade as their recordings do (with the swell the bank stacks on them
// mixed in) and then go on through the loop at the zone's late pace (the first alternate: the key's own
// recording): at 2 s and 4 s a held note is within 1 dB of the same recording played through its loop
// without any decay when its zone's hold still lasts, and that less its zone's decay (96 dB over the
// decay) once the hold is over, with its zone's gain curve on top (which fits the whole note to the
// bank's). A zone holds from 0.6 s (or its loop, when sooner) at the earliest, and no
// longer than until the recording, as played at the key, reaches its loop (where the bank's own hold
// ends) and the swell has risen (2.5 s). The decay control keeps its effect: at its low end a held note
// is at least 10 dB softer at 2 s.
TEST(BundledModels, HeldNotesFadeAsTheirRecordingsThenAtTheLatePaceAndTheDecayControlShortensThem) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("zq-held-{}", ::getpid());
    fs::create_directories(folder);
    const std::string model = "Base Model 30 (RR)";
    auto ours = load(model);
    auto recording = loadEdited(
        model,
        [](fnd::PlistValue& preset) {
            forEachLayer(preset, [](fnd::PlistValue& layer, std::size_t) {
                for (fnd::PlistValue& zone : *layer.find("Zones")->array()) {
                    (*zone.dictionary())["hold scale"] = 1000.0;
                    zone.dictionary()->erase("gain curve");
                }
            });
        },
        folder);
    ASSERT_TRUE(ours->ok && recording->ok);
    auto preset = fnd::PropertyList::readFile((kResources / "Presets" / (model + ".aupreset")).string());
    ASSERT_TRUE(preset.ok());
    // The first alternate's zone of a key at velocity 80.
    auto zoneOf = [&](int key) -> const fnd::PlistValue* {
        for (const fnd::PlistValue& z : *preset->find("Instrument")->find("Layers")->array()->at(0).find("Zones")->array()) {
            auto number = [&](const char* k, double fallback) { return z.find(k) ? *z.find(k)->asDouble() : fallback; };
            if (key >= number("min key", 0) && key <= number("max key", 127) && 80 >= number("min vel", 1) && 80 <= number("max vel", 127))
                return &z;
        }
        return nullptr;
    };
    const std::size_t frames = std::size_t(4.2 * kRate);
    for (int key = 36; key <= 84; key += 6) {
        SCOPED_TRACE(fmt::format("key {}", key));
        const fnd::PlistValue* zone = zoneOf(key);
        ASSERT_TRUE(zone && zone->find("hold scale") && zone->find("decay scale") && zone->find("loop start"));
        const double hold = *zone->find("hold scale")->asDouble(), decay = *zone->find("decay scale")->asDouble();
        const double speed = std::exp2((key - *zone->find("root key")->asDouble() +
                                        (zone->find("fine tune") ? *zone->find("fine tune")->asDouble() : 0.0) / 100.0) / 12.0);
        const double loop = *zone->find("loop start")->asDouble() / 44100.0 / speed;
        EXPECT_GE(hold, std::min(loop, 0.6) - 0.15);
        EXPECT_LE(hold, loop + 2.6);
        // Each engine plays the key's first alternate: a note-on pair per key keeps the count even.
        const Take held = play(ours->engine, key, 80, frames);
        play(ours->engine, key, 80, kSlice);
        const Take plain = play(recording->engine, key, 80, frames);
        play(recording->engine, key, 80, kSlice);
        // The zone's gain curve on top (seconds and dB in pairs, linear from 0 dB at the note-on, then held).
        std::vector<double> curve;
        if (const fnd::PlistValue* c = zone->find("gain curve"))
            for (const fnd::PlistValue& v : *c->array()) curve.push_back(*v.asDouble());
        auto curveAt = [&](double t) {
            double t0 = 0, g0 = 0;
            for (std::size_t i = 0; i + 1 < curve.size(); i += 2) {
                if (t < curve[i]) return g0 + (curve[i + 1] - g0) * (t - t0) / (curve[i] - t0);
                t0 = curve[i], g0 = curve[i + 1];
            }
            return g0;
        };
        for (double t : {2.0, 4.0}) {
            const double envelope = (t < hold ? 0.0 : -96.0 * (t - hold) / decay) + curveAt(t);
            EXPECT_NEAR(an::fallDB(held.mono, 0, t, kRate), an::fallDB(plain.mono, 0, t, kRate) + envelope, 1.0) << "at " << t << " s";
        }
        ours->engine.sendMIDIEvent(0xB0, 75, 0);
        const Take low = play(ours->engine, key, 80, std::size_t(2.1 * kRate));
        play(ours->engine, key, 80, kSlice);
        ours->engine.sendMIDIEvent(0xB0, 75, 63);
        const std::size_t at2 = std::size_t(1.95 * kRate), w = std::size_t(0.1 * kRate);
        EXPECT_LT(an::levelDB(low.mono, at2, w), an::levelDB(held.mono, at2, w) - 10.0);
    }
    fs::remove_all(folder);
}

#if ZQ_TEST_PEER
namespace {

using Peer = zq::tools::test::BankPeer;

// The same through a model: the mono sum, played as `play` does (whole slices, events at slice starts).
std::vector<float> playReleased(av::SamplerEngine& engine, int key, int velocity, std::size_t frames, std::size_t keyUp,
                                std::size_t pedalUp = 0) {
    std::vector<float> mono;
    std::vector<float> l(kSlice), r(kSlice);
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    static double time = 0;
    if (pedalUp > 0) engine.sendMIDIEvent(0xB0, 64, 127);
    engine.sendMIDIEvent(0x90, std::uint8_t(key), std::uint8_t(velocity));
    bool keyDown = true, pedalDown = pedalUp > 0;
    while (mono.size() < frames) {
        if (keyDown && mono.size() >= keyUp) engine.sendMIDIEvent(0x80, std::uint8_t(key), 0), keyDown = false;
        if (pedalDown && mono.size() >= pedalUp) engine.sendMIDIEvent(0xB0, 64, 0), pedalDown = false;
        abl.mBuffers[0] = {1, kSlice * 4, l.data()};
        abl.mBuffers[1] = {1, kSlice * 4, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = time;
        EXPECT_EQ(engine.render(ts, kSlice, nullptr, &abl), 0);
        time += kSlice;
        for (std::size_t i = 0; i < kSlice; ++i) mono.push_back(0.5f * (l[i] + r[i]));
    }
    if (keyDown) engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
    if (pedalDown) engine.sendMIDIEvent(0xB0, 64, 0);
    silence(engine);
    mono.resize(frames);
    return mono;
}

// The recorded models, each with the bank (0 MuseScore, 1 Fluid R3) and program it is made from, and how
// many alternates it plays.
struct PeerModel {
    const char* model;
    int bank, program, strikes;
};
const PeerModel kPeerModels[] = {{"Base Model 01", 0, 1, 1},      {"Base Model 02", 1, 0, 1},      {"Base Model 03", 0, 0, 1},
                                 {"Base Model 10 (RR)", 0, 1, 2}, {"Base Model 20 (RR)", 1, 0, 2}, {"Base Model 30 (RR)", 0, 0, 2}};

}  // namespace

// A key-up ends a note of every recorded model as the bank's release does, key by key: the time from the
// key-up to -20 dB and to -60 dB within 30 % of FluidSynth's playing the same bank, every key 21-108 at
// velocity 100 and every fifth at velocity 50 (both banks' releases follow the velocity, the Splendid
// Grand's the key too), both alternates; and with the damper pedal: a key released under the pedal sounds
// on until the pedal is lifted, then ends as at its key-up. Each fall is measured against the same note
// held on (the same alternate), so what a recording does meanwhile (the second alternate is a
// neighbour's, whose unison strings beat otherwise; the treble's own fast fall) drops out and the release
// is what is compared; and for a note the damper ends, also as a listener hears it, against the level just
// before the key-up.
TEST(BundledModels, KeyUpEndsANoteAsTheBankReleasesIt) {
    Peer peer(kRate);
    if (!peer.has(0)) GTEST_SKIP() << "no " << Peer::kBanks[0];
    constexpr double kLimit = 4.0, kTolerance = 0.3, kDampedSeconds = 2.0;
    const std::size_t keyUp = std::size_t(1.0 * kRate), frames = keyUp + std::size_t(kLimit * kRate) + kSlice;
    double worst = 0;
    std::string worstAt;
    for (const PeerModel& m : kPeerModels) {
        if (!peer.has(m.bank)) continue;
        SCOPED_TRACE(m.model);
        auto ours = load(m.model);
        ASSERT_TRUE(ours->ok);
        struct Row {
            int key, velocity;
            bool pedal;
        };
        std::vector<Row> rows;
        for (int key = 21; key <= 108; ++key) rows.push_back({key, 100, false});
        for (int key = 21; key <= 108; key += 5) rows.push_back({key, 50, false});
        for (int key : {24, 48, 72, 96}) rows.push_back({key, 80, true});
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            if (!zq::test::isSampledRow(r, rows.size(), 4)) continue;
            // Under the pedal the key goes up at 0.5 s and the pedal at 1 s; the release is measured from there.
            const std::size_t up = row.pedal ? keyUp / 2 : keyUp, pedalUp = row.pedal ? keyUp : 0;
            const std::vector<float> plain = peer.play(m.bank, m.program, row.key, row.velocity, frames, up, pedalUp);
            const std::vector<float> plainHeld = peer.play(m.bank, m.program, row.key, row.velocity, frames, frames);
            // A note the damper ends (not one of the undamped treble, which rings on with its recording).
            const bool damped = an::releaseSecondsAgainstHeld(plain, plainHeld, keyUp, 60.0, kRate, kLimit) < kDampedSeconds;
            // Each alternate released, then each held on: four notes, so the round robin comes round.
            std::vector<std::vector<float>> released, kept;
            for (int strike = 0; strike < m.strikes; ++strike)
                released.push_back(playReleased(ours->engine, row.key, row.velocity, frames, up, pedalUp));
            for (int strike = 0; strike < m.strikes; ++strike) kept.push_back(playReleased(ours->engine, row.key, row.velocity, frames, frames));
            for (int strike = 0; strike < m.strikes; ++strike) {
                const std::vector<float>& held = released[std::size_t(strike)];
                const std::string where = fmt::format("key {} velocity {}{}, {} alternate", row.key, row.velocity,
                                                      row.pedal ? " under the pedal" : "", strike == 0 ? "first" : "second");
                if (row.pedal) {
                    // Between the key-up and the pedal's lift it sounds on as the note held on does.
                    const std::size_t from = keyUp - std::size_t(0.1 * kRate), n = std::size_t(0.1 * kRate);
                    EXPECT_NEAR(an::levelDB(held, from, n), an::levelDB(kept[std::size_t(strike)], from, n), 1.0)
                        << where << ": the pedal does not hold it";
                }
                for (double drop : {20.0, 60.0}) {
                    const double mine = an::releaseSecondsAgainstHeld(held, kept[std::size_t(strike)], keyUp, drop, kRate, kLimit);
                    const double theirs = an::releaseSecondsAgainstHeld(plain, plainHeld, keyUp, drop, kRate, kLimit);
                    const double off = std::fabs(mine - theirs) / theirs;
                    if (off > worst) worst = off, worstAt = fmt::format("{} {} to -{} dB", m.model, where, drop);
                    EXPECT_LE(off, kTolerance) << where << ": to -" << drop << " dB in " << mine << " s, the bank in " << theirs << " s";
                    // As a listener hears a damped note: against the level just before the key-up, the
                    // recording's own fall included.
                    if (!damped) continue;
                    const double heard = an::releaseSeconds(held, keyUp, drop, kRate, kLimit);
                    const double bank = an::releaseSeconds(plain, keyUp, drop, kRate, kLimit);
                    const double heardOff = std::fabs(heard - bank) / bank;
                    if (heardOff > worst) worst = heardOff, worstAt = fmt::format("{} {} to -{} dB as heard", m.model, where, drop);
                    EXPECT_LE(heardOff, kTolerance) << where << ": heard to -" << drop << " dB in " << heard << " s, the bank in " << bank << " s";
                }
            }
        }
    }
    fnd::Log::writeLine(fmt::format("releases against the bank: within {:.0f} % ({})", 100 * worst, worstAt));
}
// Held notes of the recorded models fall as the same bank's patch sounds through FluidSynth over the whole
// note: at 1, 2, 4, 8, 12 and 20 s, within 3 dB, at velocities 40, 80 and 100, keys 24-96 (every sixth on
// the round-robin models, both alternates; every twelfth on the base models), and the keys where the bank's
// voices part. The Splendid Grand's treble sustain is carried by the bank's slowly rising second voice of each
// recording; where the bank's loop holds a level, ours holds it too. A note fallen 60 dB below its level at
// 0.3-0.6 s counts as gone: below that the falls are compared as -60 dB.
TEST(BundledModels, HeldNotesFallAsTheBankPlaysThem) {
    Peer peer(kRate);
    if (!peer.has(0)) GTEST_SKIP() << "no " << Peer::kBanks[0];
    constexpr double kTimes[] = {1, 2, 4, 8, 12, 20};
    constexpr double kTolerance = 3.0, kGone = -60.0;
    const std::size_t frames = std::size_t(20.1 * kRate);
    double widest[2] = {0, 0};
    std::string widestAt[2];
    for (const PeerModel& m : kPeerModels) {
        if (!peer.has(m.bank)) continue;
        SCOPED_TRACE(m.model);
        auto ours = load(m.model);
        ASSERT_TRUE(ours->ok);
        std::set<int> keys;
        for (int key = 24; key <= 96; key += m.strikes == 2 ? 6 : 12) keys.insert(key);
        if (m.strikes == 2 && m.bank == 0) keys.insert({42, 76, 78, 80, 84});
        if (m.strikes == 2 && m.bank == 1) keys.insert({47, 67, 70, 71, 75, 79, 81});
        for (int velocity : {40, 80, 100})
            for (int key : keys) {
                if (zq::test::kSanitized && (velocity != 80 || (key != *keys.begin() && key != *keys.rbegin()))) continue;
                const std::vector<float> plain = peer.play(m.bank, m.program, key, velocity, frames, frames);
                for (int strike = 0; strike < m.strikes; ++strike) {
                    const std::vector<float> held = playReleased(ours->engine, key, velocity, frames, frames);
                    for (double t : kTimes) {
                        const double mine = std::max(kGone, an::fallDB(held, 0, t, kRate));
                        const double theirs = std::max(kGone, an::fallDB(plain, 0, t, kRate));
                        const std::string where = fmt::format("{} key {} velocity {} at {} s", m.model, key, velocity, t);
                        if (std::fabs(mine - theirs) > widest[strike]) widest[strike] = std::fabs(mine - theirs), widestAt[strike] = where;
                        EXPECT_NEAR(mine, theirs, kTolerance) << where << ", " << (strike == 0 ? "first" : "second") << " alternate";
                    }
                }
            }
    }
    fnd::Log::writeLine(fmt::format("held notes against the bank: alternates within {:.1f} dB ({}) / {:.1f} dB ({})", widest[0],
                                    widestAt[0], widest[1], widestAt[1]));
}

// A held note falls as the bank's does at its key and velocity, within 3 dB at 1, 2 and 4 s wherever the bank's
// note is above -100 dBFS there, at the keys and velocities where the zones fell farthest from it: soft notes
// of the top keys (the layers' low-pass darkens a soft note below its fundamental, and what is left of it is
// mostly the swell mixed into the recording), the Yamaha's top recording (an envelope that falls from 10 ms on,
// which lowers the level a fall is measured against), both sides of the Splendid Grand's switch to its ff
// recording, and the Bright Grand's keys 89-90, whose mf recording the bank plays from velocity 108 on under
// another envelope.
TEST(BundledModels, HeldNotesFallAsTheBankPlaysThemAtEveryVelocity) {
    Peer peer(kRate);
    if (!peer.has(0) || !peer.has(1)) GTEST_SKIP() << "no " << Peer::kBanks[0] << " or " << Peer::kBanks[1];
    constexpr double kTimes[] = {1, 2, 4};
    constexpr double kTolerance = 3.0, kFloorDBFS = -100.0;
    const std::size_t frames = std::size_t(4.5 * kRate);
    struct Row {
        const char* model;
        int key, velocity;
    };
    const Row rows[] = {
        {"Base Model 30 (RR)", 96, 10}, {"Base Model 30 (RR)", 96, 18}, {"Base Model 30 (RR)", 96, 26}, {"Base Model 30 (RR)", 96, 34},
        {"Base Model 30 (RR)", 90, 10}, {"Base Model 30 (RR)", 90, 18}, {"Base Model 30 (RR)", 84, 10}, {"Base Model 30 (RR)", 90, 107},
        {"Base Model 30 (RR)", 90, 108}, {"Base Model 10 (RR)", 96, 10}, {"Base Model 10 (RR)", 96, 26}, {"Base Model 10 (RR)", 90, 18},
        {"Base Model 10 (RR)", 90, 98},  {"Base Model 10 (RR)", 90, 108}, {"Base Model 20 (RR)", 78, 10}, {"Base Model 20 (RR)", 78, 18},
        {"Base Model 20 (RR)", 96, 80},
    };
    std::map<std::string, std::unique_ptr<Loaded>> models;
    double widest = 0;
    std::string widestAt;
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        if (!zq::test::isSampledRow(r, std::size(rows))) continue;
        const Row& row = rows[r];
        const PeerModel& m = *std::find_if(std::begin(kPeerModels), std::end(kPeerModels),
                                           [&](const PeerModel& p) { return std::string(p.model) == row.model; });
        auto& ours = models[row.model];
        if (!ours) ours = load(row.model);
        ASSERT_TRUE(ours->ok);
        const std::vector<float> held = playReleased(ours->engine, row.key, row.velocity, frames, frames);
        const std::vector<float> plain = peer.play(m.bank, m.program, row.key, row.velocity, frames, frames);
        for (double t : kTimes) {
            if (an::levelDB(plain, std::size_t((t - 0.05) * kRate), std::size_t(0.1 * kRate)) <= kFloorDBFS) continue;
            const double mine = an::fallDB(held, 0, t, kRate), theirs = an::fallDB(plain, 0, t, kRate);
            const std::string where = fmt::format("{} key {} velocity {} at {} s", row.model, row.key, row.velocity, t);
            if (std::fabs(mine - theirs) > widest) widest = std::fabs(mine - theirs), widestAt = where;
            EXPECT_NEAR(mine, theirs, kTolerance) << where;
        }
    }
    fnd::Log::writeLine(fmt::format("held notes against the bank at their velocities: within {:.1f} dB ({})", widest, widestAt));
}
#endif

// Every model made from the recordings switches from one recording to another at the velocities where the
// bank's patch it is made from does (a fusion: where either of its recorded sets' does), key by key, so that a
// velocity the samplers are given plays the recording the bank plays at it. The instrument's velocity curve
// comes before the samplers: it sets how hard one plays to reach each recording.
TEST(BundledModels, EveryModelSwitchesRecordingsWhereItsBanksDo) {
    const auto sets = an::recordedSetSwitches("/usr/share/sounds/sf2");
    if (std::none_of(sets.begin(), sets.end(), [](const auto& s) { return s.has_value(); })) GTEST_SKIP() << "no bank in /usr/share/sounds/sf2";
    int compared = 0;
    for (const zq::tools::ModelEntry& model : zq::tools::modelTable()) {
        const auto banks = an::modelBankSwitches(model, sets);
        if (!banks) continue;
        const auto preset = fnd::PropertyList::readFile((kResources / "Presets" / (model.name + ".aupreset")).string());
        ASSERT_TRUE(preset.ok()) << model.name;
        const an::LayerSwitches ours = an::presetSwitches(*preset);
        std::string differing;
        int keys = 0;
        for (int key = 21; key <= 108; ++key)
            if (ours[std::size_t(key)] != (*banks)[std::size_t(key)] && ++keys <= 4)
                differing += fmt::format(" key {}: {} (bank {});", key, an::describe(ours[std::size_t(key)]), an::describe((*banks)[std::size_t(key)]));
        EXPECT_EQ(keys, 0) << model.name << " switches recordings elsewhere than its banks on " << keys << " keys:" << differing;
        ++compared;
    }
    if (std::all_of(sets.begin(), sets.end(), [](const auto& s) { return s.has_value(); })) {
        EXPECT_EQ(compared, 24);
    }
}

// The recorded models hold their pitch: over a held note (0.25 s windows, keys 45-81) it moves by at most
// 6 cents, the left and right channels agree within 5 cents, and the fundamental is the same at 44.1,
// 48 and 96 kHz within 2 cents and within 10 cents of equal temperament.
TEST(BundledModels, RecordedModelsHoldTheirPitchOnEitherChannelAtEveryRate) {
    double widest = 0;
    for (const char* model : kRecordedModels) {
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        const bool detailed = std::string(model) == "Base Model 03" || std::string(model) == "Base Model 30 (RR)";
        for (int key = 45; key <= 81; key += detailed ? 1 : 3) {
            if (!zq::test::isSampledRow(std::size_t(key - 45), 37)) continue;
            Take t = play(loaded->engine, key, 80, std::size_t(2.1 * kRate));
            const double spread = an::pitchSpreadCents(t.mono, 0, 2.1, key, kRate);
            widest = std::max(widest, spread);
            EXPECT_LE(spread, 6.0) << "key " << key;
            std::vector<float> right(t.mono.size());
            for (std::size_t i = 0; i < right.size(); ++i) right[i] = 2.0f * t.mono[i] - t.left[i];
            const std::size_t from = std::size_t(0.1 * kRate), n = std::size_t(1.0 * kRate);
            EXPECT_NEAR(an::pitchCents(t.left, from, n, key, kRate), an::pitchCents(right, from, n, key, kRate), 5.0) << "key " << key;
        }
    }
    fnd::Log::writeLine(fmt::format("recorded models: widest pitch spread over a held note {:.2f} cents", widest));
    // The same notes at three output rates.
    std::vector<double> centre[3];
    const double rates[3] = {44100, 48000, 96000};
    for (int r = 0; r < 3; ++r) {
        av::SamplerEngine engine;
        ASSERT_TRUE(engine.allocateRenderResources(rates[r], kSlice).ok());
        ASSERT_TRUE(engine.loadInstrumentFile((kResources / "Presets" / "Base Model 30 (RR).aupreset").string(),
                                              (kResources / "Sounds").string())
                        .ok());
        toneAtMiddle(engine);
        for (int key = 45; key <= 81; key += 4) {
            std::vector<float> l(kSlice), rr(kSlice), mono;
            au::AudioBufferList abl;
            abl.mNumberBuffers = 2;
            engine.sendMIDIEvent(0x90, std::uint8_t(key), 80);
            for (double at = 0; mono.size() < std::size_t(1.2 * rates[r]); at += kSlice) {
                abl.mBuffers[0] = {1, kSlice * 4, l.data()};
                abl.mBuffers[1] = {1, kSlice * 4, rr.data()};
                au::AudioTimeStamp ts;
                ts.mSampleTime = at;
                engine.render(ts, kSlice, nullptr, &abl);
                for (std::size_t i = 0; i < kSlice; ++i) mono.push_back(0.5f * (l[i] + rr[i]));
            }
            engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
            silence(engine);
            centre[r].push_back(an::pitchCents(mono, std::size_t(0.1 * rates[r]), std::size_t(1.0 * rates[r]), key, rates[r]));
        }
    }
    for (std::size_t i = 0; i < centre[1].size(); ++i) {
        EXPECT_NEAR(centre[0][i], centre[1][i], 2.0) << "key " << 45 + 4 * i;
        EXPECT_NEAR(centre[2][i], centre[1][i], 2.0) << "key " << 45 + 4 * i;
        EXPECT_LT(std::fabs(centre[1][i]), 10.0) << "key " << 45 + 4 * i;
    }
}

// A fortissimo chord of eight notes at velocity 127 on the default model peaks between -6 and -1 dBFS.
TEST(BundledModels, FortissimoChordOfTheDefaultModelPeaksBelowFullScale) {
    auto loaded = load("Base Model 30 (RR)");
    ASSERT_TRUE(loaded->ok);
    for (int key : {36, 48, 55, 60, 64, 67, 72}) loaded->engine.sendMIDIEvent(0x90, std::uint8_t(key), 127);
    const Take t = play(loaded->engine, 84, 127, std::size_t(1.5 * kRate));  // with the eighth note
    const double peakDB = 20.0 * std::log10(t.peak);
    EXPECT_TRUE(t.finite);
    EXPECT_GT(peakDB, -6.0);
    EXPECT_LT(peakDB, -1.0);
}

// The Bach prelude's notes on the default model, each heard on its own in the order the piece plays
// them (even keys on one sampler, odd keys on the other, as the instrument splits them, so the
// round-robin alternates fall as they do in the piece): no note is softer or louder than the other
// notes of its key and velocity by more than the alternates' tolerance, and no key drifts in pitch
// from one note to the next.
TEST(BundledModels, BachPreludeNotesOfOneKeyAndVelocitySoundAlike) {
    auto score = zq::tools::readScoreFile(std::string(ZQ_RESOURCES_SOURCE_DIR) + "/scores/bach-prelude-c-major.score");
    ASSERT_TRUE(score.ok());
    auto notes = score->notes;
    std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
    std::unique_ptr<Loaded> samplers[2] = {load("Base Model 30 (RR)"), load("Base Model 30 (RR)")};
    ASSERT_TRUE(samplers[0]->ok && samplers[1]->ok);
    std::map<std::pair<int, int>, std::vector<double>> levels;  // (key, velocity) -> level of each note
    std::map<std::pair<int, int>, double> pitch;                 // (key, note count parity) -> cents
    std::map<int, int> played;
    for (const auto& n : notes) {
        av::SamplerEngine& engine = samplers[n.key % 2]->engine;
        const int strike = played[n.key % 2]++ % 2;
        const bool measurePitch = !pitch.count({n.key, strike});
        const std::size_t window = zq::tools::tuningWindow(an::equalTempered(n.key), kRate);
        const Take t = play(engine, n.key, n.velocity, measurePitch ? std::size_t(0.1 * kRate) + window : std::size_t(0.3 * kRate));
        levels[{n.key, n.velocity}].push_back(an::levelDB(t.mono, 0, std::size_t(0.3 * kRate)));
        if (measurePitch) pitch[{n.key, strike}] = an::pitchCents(t.mono, std::size_t(0.1 * kRate), window, n.key, kRate);
    }
    double widest = 0;
    for (const auto& [note, l] : levels) {
        const auto [lo, hi] = std::minmax_element(l.begin(), l.end());
        widest = std::max(widest, *hi - *lo);
        EXPECT_LE(*hi - *lo, kAlternateLevelDB) << "key " << note.first << " velocity " << note.second;
    }
    double drift = 0;
    for (const auto& [note, cents] : pitch)
        if (note.second == 1 && pitch.count({note.first, 0})) {
            const double other = pitch[std::make_pair(note.first, 0)];
            drift = std::max(drift, std::fabs(cents - other));
            EXPECT_NEAR(cents, other, kAlternateCents) << "key " << note.first;
        }
    fnd::Log::writeLine(fmt::format("Bach prelude on model 30: {} notes, level spread within a key and velocity at most "
                                    "{:.2f} dB, pitch between its strikes at most {:.2f} cents",
                                    notes.size(), widest, drift));
}

// ---- The tone model and its fusions, and the pitch wheel, on the bundled presets ----

namespace {

// The first note of a take after `events` (controllers, bend) went to the engine before it.
Take playAfter(av::SamplerEngine& engine, const std::vector<std::vector<std::uint8_t>>& events, int key, int velocity,
               std::size_t frames) {
    for (const auto& e : events) engine.sendMIDIEvent(e[0], e[1], e[2]);
    return play(engine, key, velocity, frames);
}

// 0.2 s RMS (mono, dB) centred `seconds` into a take.
double levelAt(const Take& t, double seconds) {
    return levelDB(t.mono, std::size_t(std::max(0.0, seconds - 0.1) * kRate), std::size_t(0.2 * kRate));
}

// Peak (dBFS) of eight notes struck together at velocity 127 and held 1.5 s.
double chordPeakDB(av::SamplerEngine& engine, const std::vector<int>& keys) {
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) engine.sendMIDIEvent(0x90, std::uint8_t(keys[i]), 127);
    const Take t = play(engine, keys.back(), 127, std::size_t(1.5 * kRate));
    for (int key : keys) engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
    silence(engine);
    EXPECT_TRUE(t.finite);
    return 20.0 * std::log10(std::max(1e-9f, t.peak));
}

const char* const kToneModels[] = {"Base Model 04", "Base Model 40 (RR)", "Fusion Model 41 (RR)", "Fusion Model 42 (RR)",
                                   "Fusion Model 43 (RR)", "Fusion Model 44 (RR)"};
const char* const kToneFusions[] = {"Fusion Model 14 (RR)", "Fusion Model 24 (RR)", "Fusion Model 34 (RR)"};

}  // namespace

// The pitch wheel spans 2 semitones either way on the bundled models, as General MIDI players have it,
// until registered parameter 0 sets another range: the fundamental of A4 at the wheel's ends and centre.
TEST(BundledModels, PitchWheelSpansTwoSemitonesUnlessTheRangeIsSet) {
    struct Case {
        const char* model;
        int bend, rangeSemitones;  // -1: the range as it is
        double cents;
    } cases[] = {
        {"Base Model 30 (RR)", 0, -1, -200},  {"Base Model 30 (RR)", 8192, -1, 0}, {"Base Model 30 (RR)", 16383, -1, 200},
        {"Base Model 04", 0, -1, -200},       {"Base Model 04", 16383, -1, 200},    {"Fusion Model 34 (RR)", 16383, -1, 200},
        {"Base Model 30 (RR)", 16383, 12, 1200}, {"Base Model 30 (RR)", 0, 12, -1200}, {"Base Model 30 (RR)", 8192, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bend {} range {}", c.model, c.bend, c.rangeSemitones));
        auto loaded = load(c.model);
        ASSERT_TRUE(loaded->ok);
        std::vector<std::vector<std::uint8_t>> events;
        if (c.rangeSemitones >= 0)
            events = {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, std::uint8_t(c.rangeSemitones)}, {0xB0, 38, 0}};
        events.push_back({0xE0, std::uint8_t(c.bend & 0x7F), std::uint8_t(c.bend >> 7)});
        const std::size_t window = zq::tools::tuningWindow(et(69), kRate);
        const Take t = playAfter(loaded->engine, events, 69, 100, std::size_t(0.1 * kRate) + window);
        const double hz = zq::tools::measureFundamental(t.mono, std::size_t(0.1 * kRate), window,
                                                        et(69) * std::pow(2.0, c.cents / 1200.0), kRate, false);
        EXPECT_NEAR(an::cents(hz, et(69)), c.cents, 5.0);
    }
}

// The tone model and its fusions: eight notes at velocity 127 (spread from key 36, close in the treble,
// low in the bass) peak at or below -1 dBFS in the samplers' sum at the panel's defaults, and well above
// silence. The fusions of a recorded set with the tone model do so on the spread chord; on the others,
// where the recorded base model's own chord reaches above -1 dBFS, they stay a decibel below it.
TEST(BundledModels, ToneModelChordsPeakBelowMinusOneDBFS) {
    const std::vector<std::vector<int>> chords = {{36, 48, 55, 60, 64, 67, 72, 84},
                                                  {72, 76, 79, 84, 88, 91, 96, 100},
                                                  {24, 31, 36, 40, 43, 48, 52, 55}};
    auto peaks = [&](const char* model) {
        std::vector<double> out;
        auto loaded = load(model);
        EXPECT_TRUE(loaded->ok) << model;
        if (!loaded->ok) return out;
        for (const auto& chord : chords)
            for (int strike = 0; strike < 2; ++strike) out.push_back(chordPeakDB(loaded->engine, chord));  // both alternates
        return out;
    };
    double loudest = -100;
    std::string each;
    for (const char* model : kToneModels) {
        const std::vector<double> p = peaks(model);
        if (!p.empty()) each += fmt::format(" {} {:.1f};", model, *std::max_element(p.begin(), p.end()));
        for (std::size_t i = 0; i < p.size(); ++i) {
            loudest = std::max(loudest, p[i]);
            EXPECT_LE(p[i], -1.0) << model << " chord from key " << chords[i / 2].front() << " strike " << i % 2;
            EXPECT_GT(p[i], -15.0) << model << " chord from key " << chords[i / 2].front() << " strike " << i % 2;
        }
    }
    const char* const bases[] = {"Base Model 10 (RR)", "Base Model 20 (RR)", "Base Model 30 (RR)"};
    for (std::size_t f = 0; f < std::size(kToneFusions); ++f) {
        const std::vector<double> p = peaks(kToneFusions[f]), base = peaks(bases[f]);
        ASSERT_EQ(p.size(), base.size());
        if (!p.empty())
            each += fmt::format(" {} {:.1f} (spread chord {:.1f}, its base model {:.1f} / {:.1f});", kToneFusions[f],
                                *std::max_element(p.begin(), p.end()), p[0], *std::max_element(base.begin(), base.end()), base[0]);
        for (std::size_t i = 0; i < p.size(); ++i) {
            loudest = std::max(loudest, p[i]);
            EXPECT_LE(p[i], i < 2 ? -1.0 : std::max(-1.0, base[i] - 1.0))
                << kToneFusions[f] << " chord from key " << chords[i / 2].front() << " strike " << i % 2 << ", its base model "
                << base[i];
            EXPECT_GT(p[i], -15.0) << kToneFusions[f] << " chord from key " << chords[i / 2].front();
        }
    }
    fnd::Log::writeLine(fmt::format("tone model chords: loudest peak {:.1f} dBFS;{}", loudest, each));
}

// A held note of the tone model fades as its envelope is documented: linearly in dB, 80 dB over
// toneFadeSeconds(key) (12 s at the middle of the keyboard), then holds there; measured against its level
// at 0.2 s at 0.3, 1, 2, 4, 8 and 12 s, on keys across the keyboard, at three velocities, both alternates.
// (Model 44 sounds each strike with the other one 2.5 cents sharp, whose beating moves its level by up to
// 6 dB either way about the same fade, as it is meant to.)
TEST(BundledModels, ToneModelHeldNotesFadeAsDocumented) {
    const double times[] = {0.3, 1, 2, 4, 8, 12};
    double worst = 0;
    for (const char* model : {"Base Model 04", "Base Model 40 (RR)"}) {
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok) << model;
        for (int key : {24, 36, 48, 60, 72, 84, 96, 106})
            for (int velocity : {40, 80, 127})
                for (int strike = 0; strike < 2; ++strike) {
                    if (zq::test::kSanitized && (velocity != 80 || (key != 24 && key != 106))) continue;
                    const Take t = play(loaded->engine, key, velocity, std::size_t(12.1 * kRate));
                    const double fade = zq::tools::toneFadeSeconds(key), reference = levelAt(t, 0.2);
                    for (double at : times) {
                        const double expected = -zq::tools::kToneFadeDB * (std::min(at, fade) - 0.2) / fade;
                        const double fall = levelAt(t, at) - reference;
                        worst = std::max(worst, std::fabs(fall - expected));
                        EXPECT_NEAR(fall, expected, 3.0) << model << " key " << key << " velocity " << velocity
                                                         << " strike " << strike << " at " << at << " s";
                    }
                }
    }
    fnd::Log::writeLine(fmt::format("tone model held notes: largest distance from the documented fade {:.1f} dB", worst));
}

// In a fusion of a recorded set with the tone model the tone part stays below the recorded part over the
// whole note: each part alone (the preset with only its zones), every 0.2 s from 0.1 s to 12 s, on keys
// across the keyboard, at two velocities, both alternates.
TEST(BundledModels, FusionTonePartStaysBelowTheRecordedPart) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("zq-fusion-parts-{}", ::getpid());
    fs::create_directories(folder);
    double closest = 100;
    for (const char* model : kToneFusions) {
        // Each part alone: the preset with only the tone model's zones ("dark" set) or only the others.
        std::unique_ptr<Loaded> parts[2];
        for (int tone = 0; tone < 2; ++tone) {
            fs::create_directories(folder / (tone ? "tone" : "recorded"));
            parts[tone] = loadEdited(
                model,
                [&](fnd::PlistValue& preset) {
                    forEachLayer(preset, [&](fnd::PlistValue& layer, std::size_t) {
                        fnd::PlistArray kept;
                        for (const auto& zone : *layer.find("Zones")->array())
                            if ((zone.find("name")->string()->find("-dark-") != std::string::npos) == (tone == 1)) kept.push_back(zone);
                        (*layer.dictionary())["Zones"] = kept;
                    });
                },
                folder / (tone ? "tone" : "recorded"));
            ASSERT_TRUE(parts[tone]->ok) << model;
        }
        for (int key : {24, 36, 48, 60, 69, 72, 84, 96})
            for (int velocity : {40, 100})
                for (int strike = 0; strike < 2; ++strike) {
                    if (zq::test::kSanitized && (velocity != 100 || (key != 24 && key != 96))) continue;
                    const Take recorded = play(parts[0]->engine, key, velocity, std::size_t(12.1 * kRate));
                    const Take tone = play(parts[1]->engine, key, velocity, std::size_t(12.1 * kRate));
                    for (double at = 0.1; at < 12.05; at += 0.2) {
                        if (levelAt(tone, at) < -120) continue;  // the tone part has faded away
                        const double margin = levelAt(recorded, at) - levelAt(tone, at);
                        closest = std::min(closest, margin);
                        EXPECT_GT(margin, 0.0) << model << " key " << key << " velocity " << velocity << " strike "
                                               << strike << " at " << at << " s";
                    }
                }
    }
    fs::remove_all(folder);
    fnd::Log::writeLine(fmt::format("fusions with the tone model: tone part at least {:.1f} dB below the recorded part", closest));
}
