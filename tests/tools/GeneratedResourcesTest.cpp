#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/foundation/Log.h"
#include "tests/tools/Analysis.h"
#include "tools/make_resources/ImpulseResponse.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/ResourceGenerator.h"
#include "tools/make_resources/SampleFile.h"
#include "tools/make_resources/ToneModel.h"

using namespace zq::tools;
using namespace zq::tools::test;
namespace fs = std::filesystem;

namespace {
const fs::path kStaged(ZQ_STAGED_RESOURCES);

std::vector<char> bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(GeneratedResources, StagedBundleHoldsEverythingAndStaysSmall) {
    ASSERT_TRUE(fs::is_directory(kStaged)) << kStaged;
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(kStaged))
        if (e.is_regular_file()) total += e.file_size();
    EXPECT_LT(total, 80u * 1000 * 1000);
    EXPECT_TRUE(fs::is_regular_file(kStaged / "Sounds" / "IRs" / "Default.aif"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "test1.mid"));
    int samples = 0;
    for (const auto& e : fs::directory_iterator(kStaged / "Sounds" / "Piano")) samples += e.path().extension() == ".aif";
    EXPECT_EQ(samples, samplePoolSize());
#ifdef ZQ_HAVE_PLIST_WRITER
    EXPECT_TRUE(fs::is_regular_file(kStaged / "default.aupreset"));
    EXPECT_TRUE(fs::is_regular_file(kStaged / "minimal.aupreset"));
    for (const ModelEntry& m : modelTable()) EXPECT_TRUE(fs::is_regular_file(kStaged / "Presets" / (m.name + ".aupreset"))) << m.name;
#endif
}

// A second run into another folder gives the same bytes in every file.
TEST(GeneratedResources, GeneratorIsDeterministic) {
    const fs::path out = fs::temp_directory_path() / ("zq_resources_" + std::to_string(::getpid()));
    const std::string cmd = std::string("'") + ZQ_MAKE_RESOURCES + "' --source '" + ZQ_RESOURCES_SOURCE_DIR + "' --out '" +
                            out.string() + "' --threads 2 > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fnd::Log::writeLine("generator run with 2 threads: " + std::to_string(secs) + " s");
    std::set<fs::path> made, staged;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) made.insert(fs::relative(e.path(), out));
    for (const auto& e : fs::recursive_directory_iterator(kStaged))
        if (e.is_regular_file()) staged.insert(fs::relative(e.path(), kStaged));
    EXPECT_EQ(made, staged);
    for (const fs::path& rel : made) EXPECT_TRUE(bytesOf(out / rel) == bytesOf(kStaged / rel)) << rel;
    fs::remove_all(out);
}

// Every sample: 16-bit mono AIFF with its root key, ranges and loop; a subset is measured for pitch.
TEST(GeneratedResources, SamplesCarryRootKeyAndLoopAndSoundAtTheirPitch) {
    for (int set = 0; set < int(baseTimbres().size()); ++set) {
        for (int key : sampleRootKeys()) {
            for (int layer = 0; layer < int(velocityLayers().size()); ++layer) {
                for (int rr = 0; rr < kRoundRobins; ++rr) {
                    const std::string name = sampleFileName(set, key, layer, rr);
                    auto s = readSampleFile((kStaged / "Sounds" / "Piano" / name).string());
                    ASSERT_TRUE(s.ok()) << name;
                    ASSERT_EQ(s->channels, 1);
                    ASSERT_EQ(s->sampleRate, kSampleRate);
                    ASSERT_TRUE(s->instrument && s->instrument->loop) << name;
                    EXPECT_EQ(s->instrument->rootKey, key);
                    EXPECT_EQ(s->instrument->minVelocity, velocityLayers()[std::size_t(layer)].minVelocity);
                    const LoopPoints loop = loopPoints(key);
                    EXPECT_EQ(s->instrument->loop->start, loop.start);
                    EXPECT_EQ(s->instrument->loop->end, loop.end);
                    ASSERT_EQ(s->frameCount(), loop.end + 1);
                    EXPECT_EQ(s->frames[std::size_t(loop.end)], s->frames[std::size_t(loop.start)]);
                    if (layer != 1 || rr != 0) continue;
                    const double f = peakFrequency(s->frames, std::size_t(loop.start), std::size_t(loop.end - loop.start),
                                                   fundamentalHz(key), kSampleRate);
                    const double et = 440.0 * std::pow(2.0, (key - 69) / 12.0);
                    EXPECT_NEAR(cents(f, fundamentalHz(key)), 0.0, 3.0) << name;
                    EXPECT_LE(std::fabs(cents(f, et)), std::fabs(stretchCents(key)) + 3.0) << name;
                }
            }
        }
    }
}

TEST(GeneratedResources, ImpulseResponseIsAStereoDecayingRoom) {
    auto ir = readSampleFile((kStaged / "Sounds" / "IRs" / "Default.aif").string());
    ASSERT_TRUE(ir.ok());
    ASSERT_EQ(ir->channels, 2);
    EXPECT_EQ(ir->sampleRate, kImpulseSampleRate);
    EXPECT_EQ(ir->frameCount(), std::int64_t(kImpulseSeconds * kImpulseSampleRate));
    std::vector<float> left, right;
    for (std::size_t i = 0; i + 1 < ir->frames.size(); i += 2) left.push_back(ir->frames[i]), right.push_back(ir->frames[i + 1]);
    const std::size_t sr = std::size_t(kImpulseSampleRate);
    EXPECT_GT(std::fabs(left[0]), 0.5f);  // the direct sound leads
    for (const auto* ch : {&left, &right}) {
        const double early = rms(*ch, sr / 50, sr / 10), late = rms(*ch, sr, sr / 10), end = rms(*ch, sr * 19 / 10, sr / 20);
        EXPECT_LT(late, early * 0.2);   // decays
        EXPECT_GT(late, early * 1e-3);  // but is still a tail, not silence, a second later
        EXPECT_LT(end, early * 1e-2);
    }
    double corr = 0, l2 = 0, r2 = 0;
    for (std::size_t i = sr / 10; i < sr; ++i) corr += double(left[i]) * right[i], l2 += double(left[i]) * left[i], r2 += double(right[i]) * right[i];
    EXPECT_LT(std::fabs(corr) / std::sqrt(l2 * r2), 0.3);  // diffuse: the channels are decorrelated
}
