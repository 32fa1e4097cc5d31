// Every bundled piano model played through the sampler engine, as the instrument plays it: each loads with
// every sample found and sounds across the keyboard, finite and unclipped; the recorded models are in tune
// with equal temperament at the fundamental on every key and rise smoothly in level with the velocity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Analysis.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/Log.h"
#include "tools/make_resources/RecordedPiano.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;
constexpr au::AUAudioFrameCount kSlice = 512;
const fs::path kResources = ZQ_STAGED_RESOURCES;

struct Take {
    std::vector<float> left;
    std::vector<float> mono;  // (left + right) / 2: a stereo recording's microphones hear the unison strings apart
    float peak = 0;
    bool finite = true;
};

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
        for (std::size_t i = 0; i < kSlice; ++i) take.mono.push_back(0.5f * (l[i] + r[i]));
    }
    engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
    engine.reset();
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
    // The tone controls at the middle position, where the instrument's parameters put them.
    for (std::uint8_t controller : {74, 71, 75, 72}) l->engine.sendMIDIEvent(0xB0, controller, 63);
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

    for (std::size_t m = 0; m < presets.size(); ++m) {
        SCOPED_TRACE(presets[m].filename().string());
        auto loaded = load(presets[m].stem().string());
        ASSERT_TRUE(loaded->ok);
        // Every fifth key, offset per model so that the keyboard is covered across them.
        for (int key = 21 + int(m % 5); key <= 108; key += 5) {
            for (int velocity : {1, 64, 127}) {
                Take t = play(loaded->engine, key, velocity, 12 * kSlice);
                EXPECT_TRUE(t.finite) << "key " << key << " velocity " << velocity;
                EXPECT_GT(t.peak, 1e-4f) << "key " << key << " velocity " << velocity;
                EXPECT_LT(t.peak, 1.0f) << "key " << key << " velocity " << velocity;
            }
        }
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

// A velocity sweep 1-127 on keys across the keyboard: the level of the first 0.3 s rises, and no step
// between neighbouring velocities, also where the recorded layers switch, is larger than 1.5 dB; the
// hardest strike is brighter than the softest.
TEST(BundledModels, RecordedModelsRiseSmoothlyInLevelAndBrightnessWithVelocity) {
    double largestStep = 0;
    for (const char* model : {"Base Model 01", "Base Model 02", "Base Model 03"}) {
        SCOPED_TRACE(model);
        auto loaded = load(model);
        ASSERT_TRUE(loaded->ok);
        for (int key : {21, 40, 60, 72, 86, 96, 108}) {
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
                EXPECT_LT(std::fabs(step), 1.5) << "key " << key << " velocity " << v + 1;
                // Rising: over any eight velocities, a switch of recordings included.
                if (v >= 8) {
                    EXPECT_GT(level[v] - level[v - 8], 0.0) << "key " << key << " velocity " << v + 1;
                }
            }
            EXPECT_GT(level.back() - level.front(), 20.0) << "key " << key;
            EXPECT_GT(hardCentroid, softCentroid * 1.1) << "key " << key;
        }
    }
    fnd::Log::writeLine(fmt::format("recorded models: largest level step between neighbouring velocities {:.2f} dB", largestStep));
}
