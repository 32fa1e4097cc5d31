// EXS instruments in the sampler wrapper: a package is prepared into a self-contained copy, the copy
// is what plays (each zone at its own pitch), the source is never touched, and every refusal leaves
// the sampler with what it had.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "EXSFixture.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/sampler/SamplerFixtures.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/sampler/AudioUnitSampler.h"
#include "WrapperFixture.h"
#include "shared/sampler/EXSInstrument.h"

using namespace samplertest;
using zq::AudioUnitSampler;
using namespace zq::test;
using zq::test::EXSFixture;

namespace {

using Zone = EXSFixture::ZoneBytes;

std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two velocity layers on the low keys (440 Hz below velocity 100, 330 Hz from 100), and a 659.26 Hz
// sample an octave up by coarse tune on the high keys.
std::vector<Zone> standardZones() {
    Zone soft;
    soft.root = 69, soft.maxKey = 74, soft.velocityRange = true, soft.minVel = 1, soft.maxVel = 99, soft.sample = 0;
    Zone hard = soft;
    hard.minVel = 100, hard.maxVel = 127, hard.sample = 2;
    Zone high;
    high.root = 76, high.minKey = 75, high.maxKey = 127, high.coarse = 12, high.sample = 1;
    return {soft, high, hard};
}

// An EXS package: src/piano.exs, whose samples are named by an old volume path that does not exist
// here, with the samples in src/Sounds/.
struct Package {
    TempDir dir;
    fs::path src = dir.path / "src";
    std::string exs = (src / "piano.exs").string();
    std::vector<std::uint8_t> bytes;

    explicit Package(const std::vector<Zone>& zones = standardZones()) {
        fs::create_directories(src / "Sounds");
        writeTone((src / "Sounds" / "a4.wav").string(), 440.0, 1.0);
        writeTone((src / "Sounds" / "e5.wav").string(), 659.255, 1.0);
        writeTone((src / "Sounds" / "e4.wav").string(), 330.0, 1.0);
        EXSFixture f;
        f.chunk(0x101, 88, "Piano");
        for (std::size_t i = 0; i < zones.size(); ++i) f.zone(0x1000101, "Zone " + std::to_string(i), zones[i]);
        f.chunk(0x2000101, 120, "G");
        for (const char* name : {"a4", "e5", "e4"})
            f.sample(0x3000101, name, "Macintosh HD:Samples:Piano", std::string(name) + ".wav");
        f.chunk(0x4000101, 304, "P");
        f.save(exs);
        bytes = f.bytes;
    }
    std::string out(const std::string& name) const { return (dir.path / "out" / name).string(); }
    std::vector<std::string> sourceSounds() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(src / "Sounds")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The strongest frequency near `expected` when `note` is played at `velocity`.
double playedPitch(av::SamplerEngine& engine, int note, int velocity, double expected) {
    engine.reset();
    const auto out = renderEvents(engine, 12000, {{0, 0x90, std::uint8_t(note), std::uint8_t(velocity)}}, 512);
    return spectralPeak(out.left, 1024, 8192, expected * 0.85, expected * 1.15);
}

class EXSLoad : public ::testing::Test {
protected:
    void SetUp() override { fnd::MainQueue::drain(); }
    void TearDown() override { fnd::MainQueue::drain(); }
};

}  // namespace

TEST_F(EXSLoad, ConvertedCopyIsLoadedSavedAndPlaysEachZoneAtItsPitch) {
    Package p;
    auto s = made();
    fnd::LogCapture log;
    s->loadPreset(fnd::URL::fileURL(p.exs), fnd::URL::fileURL(p.out("piano.aupreset")));
    const auto lines = drained(log);
    EXPECT_TRUE(hasLine(lines, "AudioUnitSampler::loadPreset(): This seems to be an EXS file, which must be prepared."));
    EXPECT_TRUE(hasLine(lines, "EXSConverter: The file was successfully rewritten."));

    // The package beside the destination: copied samples, the converted instrument, the saved state.
    for (const char* name : {"Sounds/a4.wav", "Sounds/e5.wav", "Sounds/e4.wav", "piano.exs", "piano.aupreset"})
        EXPECT_TRUE(fs::exists(p.out(name))) << name;
    // The source is untouched.
    EXPECT_EQ(readAll(p.exs), p.bytes);
    EXPECT_EQ(p.sourceSounds(), (std::vector<std::string>{"a4.wav", "e4.wav", "e5.wav"}));

    // The sampler holds the converted copy: its samples are the copies.
    const auto state = s->sampler->AUAudioUnit()->fullState();
    ASSERT_TRUE(state.has_value());
    const auto& refs = *state->at("file-references").dictionary();
    ASSERT_EQ(refs.size(), 3u);
    const fs::path copies = fs::weakly_canonical(p.out("Sounds"));
    for (const auto& [key, path] : refs) EXPECT_EQ(fs::path(*path.string()).parent_path(), copies) << key;
    // The converted instrument names the copies too, and the saved state is the sampler's.
    auto converted = zq::EXSInstrument::create();
    converted->loadAndAnalyze(p.out("piano.exs"));
    ASSERT_EQ(converted->samples().size(), 3u);
    for (const auto& sample : converted->samples()) EXPECT_EQ(fs::path(sample->path()), fs::path(p.out("Sounds")));
    converted->reset();
    auto saved = fnd::PropertyList::readFile(p.out("piano.aupreset"));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved.value().dictionary(), *state);
    EXPECT_EQ(s->preset->toDictionary().at("file-references"), state->at("file-references"));
    EXPECT_FALSE(s->currentPresetURL.has_value());

    auto& engine = s->sampler->samplerUnit().engine();
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 512).ok());
    struct Row {
        int note, velocity;
        double hz;
    } rows[] = {
        {69, 64, 440.0},     // soft layer at its root
        {57, 64, 220.0},     // an octave below it
        {69, 127, 330.0},    // hard layer, another sample
        {76, 100, 1318.51},  // high zone: its sample an octave up by coarse tune
        {88, 100, 2637.02},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "note " << r.note << " velocity " << r.velocity);
        EXPECT_NEAR(playedPitch(engine, r.note, r.velocity, r.hz), r.hz, 1.0);
    }
}

// Every file under `folder`, relative, sorted, with its size.
std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        files.push_back(fs::relative(e.path(), folder).generic_string() +
                        (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
    std::sort(files.begin(), files.end());
    return files;
}

// Velocity layers whose samples share one file name in two subfolders of Sounds/ ("Soft/a.wav" at
// 440 Hz, "Loud/a.wav" at 330 Hz), and a sample at the top for the high keys.
TEST_F(EXSLoad, SamplesInSubfoldersKeepTheirOwnFilesAfterConversion) {
    TempDir dir;
    const fs::path src = dir.path / "src";
    fs::create_directories(src / "Sounds/Soft");
    fs::create_directories(src / "Sounds/Loud");
    writeTone((src / "Sounds/Soft/a.wav").string(), 440.0, 1.0);
    writeTone((src / "Sounds/Loud/a.wav").string(), 330.0, 1.0);
    writeTone((src / "Sounds/e5.wav").string(), 659.255, 1.0);
    const std::vector<Zone> zones = standardZones();  // soft: sample 0, high keys: 1, hard: 2
    EXSFixture f;
    f.chunk(0x101, 88, "Piano");
    for (std::size_t i = 0; i < zones.size(); ++i) f.zone(0x1000101, "Zone " + std::to_string(i), zones[i]);
    f.sample(0x3000101, "soft", "Macintosh HD:Samples:Piano:Soft", "a.wav");
    f.sample(0x3000101, "e5", "Macintosh HD:Samples:Piano", "e5.wav");
    f.sample(0x3000101, "loud", "Macintosh HD:Samples:Piano:Loud", "a.wav");
    const std::string exs = (src / "piano.exs").string();
    f.save(exs);
    const auto sourceTree = treeOf(src);

    auto s = made();
    fnd::LogCapture log;
    const fs::path out = dir.path / "out";
    s->loadPreset(fnd::URL::fileURL(exs), fnd::URL::fileURL((out / "piano.aupreset").string()));
    ASSERT_TRUE(hasLine(drained(log), "EXSConverter: The file was successfully rewritten."));
    EXPECT_EQ(treeOf(src), sourceTree);
    EXPECT_EQ(readAll(exs), f.bytes);

    // The converted instrument names each sample's own subfolder of the copy; the top one the copy.
    auto converted = zq::EXSInstrument::create();
    converted->loadAndAnalyze((out / "piano.exs").string());
    ASSERT_EQ(converted->samples().size(), 3u);
    EXPECT_EQ(converted->samples()[0]->path(), (out / "Sounds/Soft").string());
    EXPECT_EQ(converted->samples()[1]->path(), (out / "Sounds").string());
    EXPECT_EQ(converted->samples()[2]->path(), (out / "Sounds/Loud").string());
    converted->reset();

    // The sampler holds three distinct copies.
    const auto state = s->sampler->AUAudioUnit()->fullState();
    ASSERT_TRUE(state.has_value());
    std::vector<std::string> files;
    for (const auto& [key, path] : *state->at("file-references").dictionary()) files.push_back(*path.string());
    std::sort(files.begin(), files.end());
    const fs::path copies = fs::weakly_canonical(out / "Sounds");
    EXPECT_EQ(files, (std::vector<std::string>{(copies / "Loud/a.wav").string(), (copies / "Soft/a.wav").string(),
                                               (copies / "e5.wav").string()}));

    auto& engine = s->sampler->samplerUnit().engine();
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 512).ok());
    EXPECT_NEAR(playedPitch(engine, 69, 64, 440.0), 440.0, 1.0);     // soft layer: Soft/a.wav
    EXPECT_NEAR(playedPitch(engine, 69, 127, 330.0), 330.0, 1.0);    // hard layer: Loud/a.wav
    EXPECT_NEAR(playedPitch(engine, 76, 100, 1318.51), 1318.51, 1.0);  // top sample

    // The package plays the same in place, before conversion.
    auto inPlace = made();
    inPlace->loadPreset(fnd::URL::fileURL(exs));
    ASSERT_TRUE(inPlace->currentPresetURL.has_value());
    auto& e2 = inPlace->sampler->samplerUnit().engine();
    ASSERT_TRUE(e2.allocateRenderResources(kRate, 512).ok());
    EXPECT_NEAR(playedPitch(e2, 69, 64, 440.0), 440.0, 1.0);
    EXPECT_NEAR(playedPitch(e2, 69, 127, 330.0), 330.0, 1.0);
    EXPECT_EQ(treeOf(src), sourceTree);
}

TEST_F(EXSLoad, LoadPresetPlaysAnEXSPackageInPlace) {
    Package p;
    auto s = made();
    s->loadPreset(fnd::URL::fileURL(p.exs));
    ASSERT_TRUE(s->currentPresetURL.has_value());
    EXPECT_EQ(s->currentPresetURL->path(), p.exs);
    // The written volume path does not exist here: the samples are found in the package's Sounds/.
    const auto state = s->sampler->AUAudioUnit()->fullState();
    for (const auto& [key, path] : *state->at("file-references").dictionary())
        EXPECT_EQ(fs::path(*path.string()).parent_path(), fs::weakly_canonical(p.src / "Sounds")) << key;
    EXPECT_EQ(s->preset->toDictionary().at("file-references"), state->at("file-references"));
    EXPECT_EQ(readAll(p.exs), p.bytes);
    auto& engine = s->sampler->samplerUnit().engine();
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 512).ok());
    EXPECT_NEAR(playedPitch(engine, 69, 64, 440.0), 440.0, 1.0);
    EXPECT_NEAR(playedPitch(engine, 76, 100, 1318.51), 1318.51, 1.0);
}

TEST_F(EXSLoad, RefusalsLeaveTheSourceTheSamplerAndOtherFilesAlone) {
    struct Row {
        const char* name;
        std::string to;  // relative to the package's temporary folder
        std::function<void(Package&)> setup;
        std::string expected;  // text of a line that must appear
        bool prepared;         // the refusal comes from the preparation
    };
    const Row rows[] = {
        {"destination beside the source", "src/piano.aupreset", {}, "is the source sound folder or lies inside it", true},
        {"destination inside the source samples", "src/Sounds/out/piano.aupreset", {},
         "is the source sound folder or lies inside it", true},
        {"destination in the source samples folder", "src/Sounds/piano.aupreset", {},
         "is the source sound folder or lies inside it", true},
        {"destination samples folder holds files", "out/piano.aupreset",
         [](Package& p) {
             fs::create_directories(p.out("Sounds"));
             std::ofstream(p.out("Sounds/keep.txt")) << "mine";
         },
         "already holds files, which are not replaced", true},
        {"package without Sounds", "out/piano.aupreset",
         [](Package& p) {
             for (const char* n : {"a4.wav", "e5.wav", "e4.wav"}) fs::rename(p.src / "Sounds" / n, p.src / n);
             fs::remove(p.src / "Sounds");
         },
         "AudioUnitSampler::prepareEXS(): ERROR: The source sound folder is not present in the given EXS package.", true},
        {"converted instrument cannot be written", "out/piano.aupreset",
         [](Package& p) { fs::create_directories(p.out("piano.exs")); }, "EXSConverter: The file could not be converted.",
         true},
        {"not an EXS file", "out/piano.aupreset",
         [](Package& p) {
             std::ofstream(p.exs, std::ios::binary) << "not an instrument at all, only words";
             p.bytes = readAll(p.exs);
         },
         "EXSConverter: The file could not be converted.", true},
        {"zones name no sample", "out/piano.aupreset",
         [](Package& p) {
             Zone z;
             z.sample = 7;
             Package other({z});
             fs::copy_file(other.exs, p.exs, fs::copy_options::overwrite_existing);
             p.bytes = readAll(p.exs);
         },
         "has no zone that plays a sample", true},
        {"destination with the EXS extension", "out/piano.exs", {}, "is an EXS file.", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Package p;
        if (row.setup) row.setup(p);
        const auto sourceSounds = fs::exists(p.src / "Sounds") ? p.sourceSounds() : std::vector<std::string>{};
        auto s = made();
        const std::string earlier = p.dir.file("earlier.aupreset");
        ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset(writeTone(p.dir.file("b.wav"), 500.0, 0.5), 60), earlier));
        s->loadPreset(fnd::URL::fileURL(earlier));
        const auto before = s->sampler->AUAudioUnit()->fullState();
        const auto model = s->preset->toDictionary();
        const std::string to = (p.dir.path / row.to).string();
        fnd::LogCapture log;
        s->loadPreset(fnd::URL::fileURL(p.exs), fnd::URL::fileURL(to));
        const auto lines = drained(log);
        EXPECT_TRUE(hasText(lines, row.expected));
        EXPECT_EQ(hasLine(lines, "AudioUnitSampler::loadPreset(): ERROR: The EXS instrument could not be prepared; "
                                 "nothing was loaded."),
                  row.prepared);
        EXPECT_FALSE(hasLine(lines, "EXSConverter: The file was successfully rewritten."));
        EXPECT_EQ(s->sampler->AUAudioUnit()->fullState(), before);
        EXPECT_EQ(s->preset->toDictionary(), model);
        EXPECT_EQ(readAll(p.exs), p.bytes);
        if (!sourceSounds.empty()) {
            EXPECT_EQ(p.sourceSounds(), sourceSounds);
        }
        EXPECT_FALSE(fs::is_regular_file(to));
        if (fs::exists(p.out("Sounds/keep.txt"))) {
            EXPECT_EQ(readAll(p.out("Sounds/keep.txt")).size(), 4u);
        }
    }
}

TEST_F(EXSLoad, AnalyzePresetWalksTheEXSFile) {
    Package p;
    auto s = made();
    fnd::LogCapture log;
    s->analyzePreset(p.exs);
    const auto lines = drained(log);
    EXPECT_TRUE(hasLine(lines, "AudioUnitSampler::analyzePreset(): This seems to be an EXS file. We wil try to analyze..."));
    EXPECT_TRUE(hasLine(lines, "EXSConverter: Analysis finished."));
    EXPECT_TRUE(hasLine(lines, "/Macintosh HD/Samples/Piano/a4.wav"));
}

// The wrapper loads a preset file and an EXS package in turn while another thread renders the unit:
// both play the same 440 Hz note at the same level, so the output may only fade between them.
TEST(SamplerLoadThreads, WrapperLoadsPresetsAndEXSWhileTheUnitRenders) {
    Package p;
    const std::string presetFile = p.dir.file("a.aupreset");
    ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset((p.src / "Sounds" / "a4.wav").string(), 69), presetFile));
    auto s = made();
    s->loadPreset(fnd::URL::fileURL(presetFile));
    auto& unit = s->sampler->samplerUnit();
    ASSERT_TRUE(unit.engine().allocateRenderResources(kRate, 64).ok());
    auto block = unit.internalRenderBlock();
    std::atomic<bool> finished{false}, rendering{true};
    std::atomic<int> slices{0};
    std::thread loader([&] {
        for (int i = 0; i < 40; ++i) {
            s->loadPreset(fnd::URL::fileURL(i % 2 ? presetFile : p.exs));
            s->sendMIDI(0x90, 69, 64);
            // Let the previous note fade (four slices) before the next, however long the renderer takes
            // for them: notes bunched into one slice would start in phase and stack up, which is not what
            // this test looks at.
            const int seen = slices.load();
            while (slices.load() < seen + 4 && rendering.load()) std::this_thread::yield();
        }
        finished = true;
    });
    std::vector<float> l(64), r(64);
    float peak = 0, step = 0, last = 0;
    bool finite = true;
    std::int64_t t = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, 256, l.data()};
        abl.mBuffers[1] = {1, 256, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(t);
        ASSERT_EQ(block(nullptr, &ts, 64, 0, &abl, nullptr, {}), au::noErr);
        for (float v : l) {
            finite = finite && std::isfinite(v);
            peak = std::max(peak, std::fabs(v));
            step = std::max(step, std::fabs(v - last));
            last = v;
        }
        t += 64;
        ++slices;
    }
    rendering = false;
    loader.join();
    fnd::MainQueue::drain();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(finite);
    // A few voices of one sine at velocity 64 (0.25 peak, -11.9 dB: 0.064), each moving by at most
    // 0.0037 a frame at 440 Hz; a voice cut off instead of faded would jump by up to 0.064.
    EXPECT_LE(peak, 0.5f);
    EXPECT_LT(step, 0.03f);
    EXPECT_EQ(s->currentPresetURL->path(), presetFile);
}

// The byte order of an EXS file belongs to the thread that reads it: a little-endian and a
// big-endian instrument read at the same time on two threads each come out as written.
TEST(EXSLoadThreads, LittleAndBigEndianInstrumentsLoadTogether) {
    TempDir dir;
    auto build = [&](bool big) {
        EXSFixture f(big);
        // A big-endian file's header word reads as version 0 (endian) in the little-endian first read.
        f.chunk(big ? 0x10000 : 0x101, 88, "Piano");
        Zone z;
        z.root = big ? 62 : 61;
        z.loop = true;
        z.loopStart = big ? 1200 : 1100;
        z.loopEnd = big ? 70000 : 60000;
        z.sample = 1;
        f.zone(big ? 0x10001 : 0x1000101, "Z", z);
        f.sample(big ? 0x10003 : 0x3000101, "first", "/nowhere", "first.wav");
        f.sample(big ? 0x10003 : 0x3000101, "second", "/nowhere", big ? "big.wav" : "little.wav");
        const std::string path = dir.file(big ? "big.exs" : "little.exs");
        f.save(path);
        return path;
    };
    const std::string files[2] = {build(false), build(true)};
    fnd::LogCapture log;  // keeps the readers' lines off the console
    std::atomic<int> wrong{0};
    auto reader = [&](int which) {
        const bool big = which == 1;
        for (int i = 0; i < 100; ++i) {
            auto exs = zq::EXSInstrument::create();
            exs->reset();
            bool ok = exs->load(files[which]) && zq::exsBigEndian == (big ? 1 : 0);
            exs->parse();
            auto preset = exs->samplerPreset();
            ok = ok && preset.ok();
            if (ok) {
                const auto& zones = *preset.value().at("Instrument").dictionary()->at("Layers").array()->at(0)
                                         .dictionary()->at("Zones").array();
                const auto& zone = *zones.at(0).dictionary();
                ok = zones.size() == 1 && *zone.at("root key").integer() == (big ? 62 : 61) &&
                     *zone.at("loop start").integer() == (big ? 1200 : 1100) &&
                     *zone.at("loop end").integer() == (big ? 70000 : 60000) &&
                     *zone.at("waveform").integer() == 268435458 &&
                     *preset.value().at("file-references").dictionary()->at("Sample:268435458").string() ==
                         (big ? "/nowhere/big.wav" : "/nowhere/little.wav");
            }
            exs->reset();
            if (!ok) ++wrong;
        }
    };
    std::thread little(reader, 0), bigReader(reader, 1);
    little.join();
    bigReader.join();
    EXPECT_EQ(wrong.load(), 0);
}
