// SoundFont patches read into zones, refused when broken, and played by the sampler unit.

#include <array>
#include <cmath>
#include <fstream>

#include "platform/avfoundation/AVAudioUnitSampler.h"
#include "platform/avfoundation/sampler/SamplerFixtures.h"
#include "platform/avfoundation/sampler/SoundFontFixture.h"
#include "platform/avfoundation/sampler/SoundFontReader.h"

using namespace samplertest;

namespace {

std::string writeBank(const TempDir& dir, const std::vector<std::uint8_t>& bytes, const std::string& name = "bank.sf2") {
    std::ofstream out(dir.file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return dir.file(name);
}

}  // namespace

TEST(SoundFontReader, PresetAndInstrumentZonesCombine) {
    const auto bytes = makeSoundFont();
    auto patch = av::readSoundFontPatch(bytes.data(), bytes.size(), 0, 0);
    ASSERT_TRUE(patch.ok()) << patch.error().description;
    const auto& p = patch.value();
    EXPECT_EQ(p.bankName, "Test Bank");
    EXPECT_EQ(p.presetName, "Sine");
    ASSERT_EQ(p.zones.size(), 1u);
    const auto& z = p.zones[0];
    EXPECT_EQ(z.minKey, 0);
    EXPECT_EQ(z.maxKey, 100);  // the preset zone's range narrows the instrument's
    EXPECT_EQ(z.rootKey, 69);
    EXPECT_FLOAT_EQ(z.attenuationDB, 6.0f);  // from the instrument's global zone
    EXPECT_NEAR(z.decay, 4.0, 1e-9);         // the instrument's 2 s, doubled by the preset zone's offset
    EXPECT_TRUE(z.loop);
    EXPECT_EQ(z.loopStart, 1000);
    EXPECT_EQ(z.loopEnd, 19999);
    ASSERT_EQ(p.samples.size(), 1u);
    EXPECT_EQ(p.samples[0].end, 22050u);
    EXPECT_EQ(av::soundFontBank(0x78, 0), 128);
    EXPECT_EQ(av::soundFontBank(0x79, 3), 3);
}

// What a zone's modulators add for a note at rest: the format's velocity defaults unless the instrument
// zone replaces them, the preset zone's added, sources other than the key and velocity left out.
TEST(SoundFontReader, ModulatorsAddForTheKeyAndVelocity) {
    const std::array<int, 5> keyToAttenuation{0x0203, 48, 100, 0, 0};  // key, bipolar: -100 ... +100 cB
    const std::array<int, 5> noVelocityAttenuation{0x0502, 48, 0, 0, 0};
    const std::array<int, 5> wheelToCutoff{0x0080 | 1, 8, 500, 0, 0};  // a controller: not read at rest
    // A hundred alike but for their transform: a zone reads 64 of them, each adding 1 cB at key 96.
    std::vector<std::array<int, 5>> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back({0x0203, 48, 2, 0, 100 + i});
    struct Row {
        const char* label;
        std::vector<std::array<int, 5>> preset, instrument;
        int presetIndex;
        std::uint16_t destination;
        int key, velocity;
        double expected;
    } rows[] = {
        {"velocity default, soft", {}, {}, 0, 48, 60, 32, 960 * -(40.0 / 96.0) * std::log10(1.0 - 0.75)},
        {"velocity default, full", {}, {}, 0, 48, 60, 127, 960 * -(40.0 / 96.0) * std::log10(1.0 - 1.0 / 128.0)},
        {"cutoff default above the middle", {}, {}, 0, 8, 60, 96, -2400 * 0.25},
        {"cutoff default below it", {}, {}, 0, 8, 60, 32, 0},
        {"key to attenuation, high key", {keyToAttenuation}, {noVelocityAttenuation}, 0, 48, 96, 100, 50},
        {"key to attenuation, low key", {keyToAttenuation}, {noVelocityAttenuation}, 0, 48, 32, 100, -50},
        {"a controller's", {wheelToCutoff}, {}, 0, 8, 60, 32, 0},
        {"modulators past the table", {keyToAttenuation}, {noVelocityAttenuation}, 40, 48, 96, 100, 0},
        {"more than a zone reads", hundred, {noVelocityAttenuation}, 0, 48, 96, 100, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SoundFontSpec spec;
        spec.presetModulators = row.preset, spec.instrumentModulators = row.instrument, spec.presetModulatorIndex = row.presetIndex;
        const auto bytes = makeSoundFont(spec);
        auto patch = av::readSoundFontPatch(bytes.data(), bytes.size(), 0, 0);
        ASSERT_TRUE(patch.ok()) << patch.error().description;
        EXPECT_NEAR(av::soundFontModulation(patch->zones.at(0), row.destination, row.key, row.velocity), row.expected, 1e-6);
    }
}

TEST(SoundFontReader, BrokenBanksGiveErrors) {
    const auto good = makeSoundFont();
    SoundFontSpec badSample;
    badSample.sampleID = 7;
    // Rows: bytes, bank, program -> a word of the error.
    struct Row {
        std::string label;
        std::vector<std::uint8_t> bytes;
        int bank, program;
        const char* word;
    } rows[] = {
        {"other preset", good, 0, 5, "no preset 5"},
        {"percussion bank", good, 128, 0, "no preset 0 in bank 128"},
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)), 0, 0, "SoundFont"},
        {"sample index", makeSoundFont(badSample), 0, 0, "sample index"},
        {"not RIFF", std::vector<std::uint8_t>{'R', 'I', 'F', 'X'}, 0, 0, "RIFF"},
        {"empty", {}, 0, 0, "RIFF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto patch = av::readSoundFontPatch(row.bytes.data(), row.bytes.size(), row.bank, row.program);
        ASSERT_FALSE(patch.ok());
        EXPECT_NE(patch.error().description.find(row.word), std::string::npos) << patch.error().description;
    }
}

TEST(SoundFontReader, TheSamplerPlaysAPatchAtItsPitch) {
    TempDir dir;
    const std::string bank = writeBank(dir, makeSoundFont());
    auto engine = std::make_unique<av::SamplerEngine>();
    ASSERT_TRUE(engine->allocateRenderResources(kRate, 512));
    av::AVAudioUnitSampler sampler;
    sampler.samplerUnit().setSoundBankCacheFolder(dir.file("cache"));
    auto loaded = sampler.loadSoundBankInstrument(fnd::URL::fileURL(bank), 0, 0x79, 0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    const auto state = sampler.samplerUnit().fullState();
    const auto& refs = *state->at("file-references").dictionary();
    EXPECT_EQ(*refs.at("Bank:1").string(), bank);
    ASSERT_TRUE(refs.count("Sample:268435457"));
    EXPECT_EQ(refs.at("Sample:268435457").string()->rfind(dir.file("cache"), 0), 0u);

    // The same preset in a plain engine: note 81 sounds an octave above the sample, past the loop end.
    ASSERT_TRUE(engine->loadInstrument(PlistValue(*state)).ok());
    auto out = renderEvents(*engine, 48000, {{0, 0x90, 81, 100}});
    EXPECT_NEAR(spectralPeak(out.left, 24000, 16384, 600, 1200), 880.0, 1.0);
    EXPECT_GT(rmsDB(out.left, 24000, 40000), -50.0);  // still sounding: the loop holds it
    expectCleanSignal(out.left);

    auto missing = sampler.loadSoundBankInstrument(fnd::URL::fileURL(dir.file("none.sf2")), 0, 0x79, 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("none.sf2"), std::string::npos);
}
