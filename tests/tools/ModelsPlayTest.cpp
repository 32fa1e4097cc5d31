// Every bundled piano model played through the sampler engine: each key sounds at three velocities,
// finite and unclipped, and the middle of the keyboard is in tune.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Analysis.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;
constexpr au::AUAudioFrameCount kSlice = 512;

struct Take {
    std::vector<float> left;
    float peak = 0;
    bool finite = true;
};

// Plays one note for `slices` slices and returns the left channel.
Take play(av::SamplerEngine& engine, int key, int velocity, int slices, double& time) {
    Take take;
    std::vector<float> l(kSlice), r(kSlice);
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    engine.sendMIDIEvent(0x90, std::uint8_t(key), std::uint8_t(velocity));
    for (int s = 0; s < slices; ++s) {
        if (s == slices - 4) engine.sendMIDIEvent(0x80, std::uint8_t(key), 0);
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
    }
    engine.reset();
    return take;
}

TEST(BundledModels, EveryModelSoundsAcrossTheKeyboardAndIsInTune) {
    const fs::path resources = ZQ_STAGED_RESOURCES;
    std::vector<fs::path> presets;
    for (const auto& e : fs::directory_iterator(resources / "Presets"))
        if (e.path().extension() == ".aupreset") presets.push_back(e.path());
    std::sort(presets.begin(), presets.end());
    ASSERT_EQ(presets.size(), 24u);

    for (std::size_t m = 0; m < presets.size(); ++m) {
        SCOPED_TRACE(presets[m].filename().string());
        av::SamplerEngine engine;
        ASSERT_TRUE(engine.allocateRenderResources(kRate, kSlice).ok());
        auto loaded = engine.loadInstrumentFile(presets[m].string(), (resources / "Sounds").string());
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        double time = 0;
        // The first model plays every key; the others every fifth, offset per model so that the
        // keyboard is covered across them.
        const int step = m == 0 ? 1 : 5;
        for (int key = 21 + int(m % 5) * (m == 0 ? 0 : 1); key <= 108; key += step) {
            for (int velocity : {30, 80, 120}) {
                Take t = play(engine, key, velocity, 12, time);
                EXPECT_TRUE(t.finite) << "key " << key << " velocity " << velocity;
                EXPECT_GT(t.peak, 1e-3f) << "key " << key << " velocity " << velocity;
                EXPECT_LT(t.peak, 1.0f) << "key " << key << " velocity " << velocity;
            }
        }
        for (int key : {48, 60, 69, 76}) {
            Take t = play(engine, key, 80, 16, time);
            const double target = 440.0 * std::pow(2.0, (key - 69) / 12.0);
            const double f = zq::tools::test::peakFrequency(t.left, 2048, 4096, target, kRate);
            EXPECT_NEAR(zq::tools::test::cents(f, target), 0.0, 15.0) << "key " << key;
        }
    }
}

}  // namespace
