// Loading, sharing, state and the real-time rules of the sampler engine.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <fstream>
#include <thread>

#include "SamplerFixtures.h"
#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/foundation/Log.h"
#include "support/AllocationCounter.h"
#include "support/NestedPropertyLists.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace {
using namespace samplertest;

// Each case must fail with a message that names its cause, and the engine must afterwards report
// the same state and play the same note as before the attempt.
TEST(SamplerLoading, FailedLoadsNameTheProblemAndKeepThePreviousInstrument) {
    TempDir dir;
    const std::string good = writeTone(dir.file("a.aif"), 440, 2.0);
    struct Case {
        const char* name;
        PlistValue preset;
        const char* expected;
    };
    // The reference carries a different id from the one the default zone asks for, so the message
    // has to name the id that was not found, 268435457, not the one that is there.
    PlistDictionary noRef;
    noRef["Sample:268435999"] = good;
    const Case cases[] = {
        {"zone without reference", preset(PlistArray{layer(PlistArray{zone(ZoneSpec{})})}, noRef), "268435457"},
        {"not a dictionary", PlistValue(PlistArray{}), "not a dictionary"},
        {"path of the wrong type", [] {
             // The preset has no layers, so the wrong type must be caught in the references
             // themselves and not when a zone looks its sample up.
             PlistDictionary refs;
             refs["Sample:268435457"] = 5;
             return preset(PlistArray{}, refs);
         }(), "Sample:268435457"},
        // Values of the wrong kind would otherwise read as defaults: a zone without its sample.
        {"number stored as a string", [&] {
             // The valid preset is altered in one place, so nothing else in it can cause the
             // refusal. The message counts layers and zones from 1 although the code indexes them
             // from 0.
             PlistValue p = simplePreset(good, 69);
             auto& layers = *(*p.dictionary())["Instrument"].dictionary()->at("Layers").array();
             (*layers[0].dictionary()->at("Zones").array()->at(0).dictionary())["waveform"] = "268435457";
             return p;
         }(), "\"waveform\" (layer 1, zone 1) holds a string where a number belongs"},
        {"gain curve holding a string", [&] {
             PlistValue p = simplePreset(good, 69);
             auto& layers = *(*p.dictionary())["Instrument"].dictionary()->at("Layers").array();
             (*layers[0].dictionary()->at("Zones").array()->at(0).dictionary())["gain curve"] = PlistArray{1.0, "-6"};
             return p;
         }(), "\"gain curve\" (layer 1, zone 1) holds a string where a number belongs"},
        {"gain curve of odd length", [&] {
             // Three numbers make one pair of seconds and dB and leave a second without its level.
             PlistValue p = simplePreset(good, 69);
             auto& layers = *(*p.dictionary())["Instrument"].dictionary()->at("Layers").array();
             (*layers[0].dictionary()->at("Zones").array()->at(0).dictionary())["gain curve"] = PlistArray{1.0, -6.0, 2.0};
             return p;
         }(), "\"gain curve\" (layer 1, zone 1) holds 3 numbers where pairs of seconds and dB, at most 8, belong"},
        {"top-level number stored as a string", [&] {
             PlistValue p = simplePreset(good, 69);
             (*p.dictionary())["voice count"] = "64";
             return p;
         }(), "\"voice count\" holds a string where a number belongs"},
        {"layer that is no dictionary", preset(PlistArray{PlistValue(5)}, PlistDictionary{}),
         "\"Layers\" (layer 1) holds an integer where a dictionary belongs"},
        // Sizes beyond what any model needs are refused before anything is built.
        {"300 layers", preset(PlistArray(300, layer(PlistArray{})), PlistDictionary{}),
         "the preset has 300 layers; at most 128 can be loaded"},
        {"50,000 zones", preset(PlistArray(2, layer(PlistArray(25000, zone(ZoneSpec{})))), PlistDictionary{}),
         "the preset has 50000 zones; at most 16384 can be loaded"},
        {"20,000 file references", [&] {
             PlistDictionary refs;
             // Every key names the same existing file, so the limit applies to the number of
             // entries and not to distinct files.
             for (int i = 0; i < 20000; ++i) refs["Sample:" + std::to_string(268435457 + i)] = good;
             return preset(PlistArray{}, refs);
         }(), "the preset has 20000 file references; at most 16384 can be loaded"},
        {"2,000 connections", preset(PlistArray{layer(PlistArray{}, PlistDictionary{{"Connections", PlistArray(2000, PlistDictionary{})}})},
                                     PlistDictionary{}),
         "the preset has 2000 connections (layer 1); at most 1024 can be loaded"},
        {"100 envelope stages", preset(PlistArray{layer(PlistArray{}, PlistDictionary{{"Envelopes", PlistArray{PlistDictionary{
                                                                         {"Stages", PlistArray(100, PlistDictionary{})}}}}})},
                                       PlistDictionary{}),
         "the preset has 100 envelope stages (layer 1); at most 64 can be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case keeps one failed load from affecting the next.
        auto engine = makeEngine(simplePreset(good, 69));
        const auto before = engine->fullState();
        auto result = engine->loadInstrument(c.preset);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().description.find(c.expected), std::string::npos) << result.error().description;
        EXPECT_EQ(engine->fullState(), before);
        const auto out = renderEvents(*engine, 9600, {{0, 0x90, 69, 127}});
        // The file is a 440 Hz tone rooted at key 69, so playing key 69 gives 440 Hz if the
        // earlier instrument is still in place. The window starts at frame 2400, clear of the
        // note's start.
        EXPECT_NEAR(spectralPeak(out.left, 2400, 7200, 300, 600), 440, 1.0);
    }
    // At the limit a preset still loads.
    PlistDictionary refs;
    refs["Sample:268435457"] = good;
    // 127 empty layers and one with a zone make 128, the largest number the message above allows.
    PlistArray layers(127, layer(PlistArray{}));
    layers.push_back(layer(PlistArray{zone(ZoneSpec{})}));
    EXPECT_TRUE(makeEngine(simplePreset(good, 69))->loadInstrument(preset(layers, refs)).ok());
}

// A render whose notes gave only silence says why, from what the instrument could load.
TEST(SamplerLoading, ASilentRenderSaysWhatTheInstrumentCouldPlay) {
    TempDir dir;
    const std::string good = writeTone(dir.file("good.aif"), 440, 2.0);
    EXPECT_TRUE(av::checkRenderSounded(0, 0).ok()) << "no notes: nothing to say";
    {
        // Catches the warnings for the two absent samples while this block runs.
        fnd::LogCapture log;
        PlistDictionary refs;
        refs["Sample:268435457"] = dir.file("gone.aif");
        refs["Sample:268435458"] = dir.file("gone-too.wav");
        ZoneSpec high;
        high.waveform = 268435458;
        // With the first zone covering the whole keyboard, the two zones overlap from key 64 up,
        // yet the verdict counts samples and zones, not keys.
        high.minKey = 64;
        auto engine = makeEngine(simplePreset(good, 69));
        // Absent samples do not fail the load. The instrument is accepted with zones that cannot
        // sound, which is the state the verdict below has to explain.
        ASSERT_TRUE(engine->loadInstrument(preset(PlistArray{layer(PlistArray{zone(ZoneSpec{}), zone(high)})}, refs)).ok());
        // The check receives a note count and a peak but no engine, so its explanation has to come
        // from what the latest load recorded. Three notes and a peak of 0 make it fail, while the
        // same notes with a peak of 0.2 pass.
        const auto verdict = av::checkRenderSounded(3, 0);
        ASSERT_FALSE(verdict.ok());
        EXPECT_EQ(verdict.error().description,
                  "rendered only silence for 3 notes: the instrument loaded, but none of its zones can sound: 2 of its 2 "
                  "samples were refused (the lines above name each and why)");
        EXPECT_TRUE(av::checkRenderSounded(3, 0.2).ok());
    }
    // Loading an intact preset replaces what was recorded, so the verdict now blames the notes and
    // not the samples.
    auto engine = makeEngine(simplePreset(good, 69));
    const auto verdict = av::checkRenderSounded(1, 0);
    ASSERT_FALSE(verdict.ok());
    EXPECT_NE(verdict.error().description.find("the instrument has 1 zone that can sound, but none of the notes reached it"),
              std::string::npos)
        << verdict.error().description;
}

// Damaged, overly nested, absent and unsupported files must each be refused with a message that
// fits, while the instrument loaded before them goes on playing. A valid preset file then loads in
// the same engine.
TEST(SamplerLoading, PresetFilesLoadAndBadFilesAreRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "Sounds");
    writeTone(dir.file("Sounds/069.aif"), 440, 2.0);
    writeTone(dir.file("other.aif"), 660, 2.0);
    // The preset names its sample by the bundle placeholder; it is found in Sounds/ beside the file.
    PlistDictionary refs;
    refs["Sample:268435457"] = "/*SOUNDS*/069.aif";
    const PlistValue p = preset(PlistArray{layer(PlistArray{zone(ZoneSpec{})})}, refs);
    ASSERT_TRUE(fnd::PropertyList::writeFile(p, dir.file("piano.aupreset")).ok());
    // The document stops inside an open key, so parsing has to fail.
    std::ofstream(dir.file("broken.aupreset")) << "<?xml version=\"1.0\"?><plist><dict><key>";
    std::ofstream(dir.file("piano.exs")) << "EXS";
    std::ofstream(dir.file("piano.txt")) << "text";
    // Both deep files lie far beyond the 512 levels named in the expected message, one as XML and
    // one in the binary format, so each of the two parsers has to hold the limit.
    std::ofstream(dir.file("deep.aupreset")) << zq::test::nestedXml(200000, "<dict><key>k</key>", "</dict>");
    std::ofstream(dir.file("deep-binary.aupreset")) << zq::test::nestedBinaryArrays(100000);
    // Opening a FIFO for reading normally waits for a writer. Nothing writes to this one, so a
    // loader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo.aupreset").c_str(), 0600), 0);
    struct Case {
        std::string file, expected;
    } cases[] = {
        {dir.file("broken.aupreset"), "broken.aupreset"},
        {dir.file("deep.aupreset"), "property list nested more than 512 levels deep"},
        {dir.file("deep-binary.aupreset"), "property list nested more than 512 levels deep"},
        {dir.file("fifo.aupreset"), "not a regular file (a FIFO)"},
        {dir.file("missing.aupreset"), "missing.aupreset"},
        {dir.file("piano.exs"), "EXS instruments are not supported"},
        {dir.file("piano.txt"), "unknown extension \".txt\""},
    };
    // This tone is 660 Hz at root 69, unlike the 440 Hz of the preset file, so the pitch tells
    // which of the two instruments is playing.
    auto engine = makeEngine(simplePreset(dir.file("other.aif"), 69));
    for (const Case& c : cases) {
        auto result = engine->loadInstrumentFile(c.file);
        ASSERT_FALSE(result.ok()) << c.file;
        EXPECT_NE(result.error().description.find(c.expected), std::string::npos) << result.error().description;
        // The previous instrument keeps playing.
        const auto out = renderEvents(*engine, 9600, {{0, 0x90, 69, 127}, {9000, 0x80, 69, 0}});
        // The window covers frames 2400 to 8400 and ends before the note-off at 9000. That
        // note-off keeps a held voice from running into the next case.
        EXPECT_NEAR(spectralPeak(out.left, 2400, 6000, 300, 800), 660, 1.0);
    }
    ASSERT_TRUE(engine->loadInstrumentFile(dir.file("piano.aupreset")).ok());
    // The note waits until frame 4800 so that the last case's release has died away. The release
    // takes 0.05 s, or 2400 frames, of which 600 passed before that render ended.
    const auto out = renderEvents(*engine, 14400, {{4800, 0x90, 69, 127}});
    EXPECT_NEAR(spectralPeak(out.left, 7200, 7200, 300, 800), 440, 1.0);
    // The state holds the path that was found, not the placeholder the preset was written with.
    EXPECT_EQ(*engine->fullState().dictionary()->at("file-references").dictionary()->at("Sample:268435457").string(),
              dir.file("Sounds/069.aif"));
}

// The search tries more than the path as written. A bare name is found beside the preset, and an
// absolute path that no longer exists is looked up by its file name beside the preset and in the
// sounds folder. An empty result means that nothing was found.
TEST(SamplerLoading, SamplePathsAreFoundBesideThePreset) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "Sounds");
    const std::string inSounds = writeTone(dir.file("Sounds/069.aif"), 440, 0.2);
    const std::string beside = writeTone(dir.file("070.aif"), 440, 0.2);
    av::SampleSearch search{dir.path.string(), (dir.path / "Sounds").string()};
    struct Case {
        std::string written, expected;
    } cases[] = {
        {inSounds, inSounds},
        {"/*SOUNDS*/069.aif", inSounds},
        {"070.aif", beside},
        {"/elsewhere/old/070.aif", beside},
        {"/elsewhere/old/069.aif", inSounds},
        {"/elsewhere/none.aif", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(av::resolveSamplePath(c.written, search), c.expected) << c.written;
    }
}

// The sample cache is shared by the whole process, so two engines with the same preset must not
// double the memory, and the entries must go once nobody holds them.
TEST(SamplerLoading, BothSamplersHoldOneCopyOfTheSamples) {
    TempDir dir;
    PlistDictionary refs;
    refs["Sample:268435457"] = writeTone(dir.file("a.aif"), 440, 1.0);
    refs["Sample:268435458"] = writeTone(dir.file("b.aif"), 660, 1.0);
    const auto p = preset(PlistArray{layer(PlistArray{zone(ZoneSpec{268435457, 69, 0, 69}),
                                                      zone(ZoneSpec{268435458, 81, 70, 127})})},
                          refs);
    auto& cache = av::SampleCache::shared();
    // Other holders in the process may already have samples in the cache, so the checks compare
    // with these starting values and not with zero.
    const std::size_t countBefore = cache.residentCount();
    const std::size_t bytesBefore = cache.residentBytes();
    {
        auto one = makeEngine(p);
        auto two = makeEngine(p);
        EXPECT_EQ(cache.residentCount(), countBefore + 2);
        // Each file is one second of mono at 44100 Hz held as floats, 176400 bytes, so the pair
        // adds 352800 however many engines use it.
        EXPECT_EQ(cache.residentBytes(), bytesBefore + 2 * 44100 * sizeof(float));
        auto a = cache.load(dir.file("a.aif"));
        auto b = cache.load(dir.file("a.aif"));
        ASSERT_TRUE(a.ok() && b.ok());
        // Comparing addresses shows that both loads return the same object and not two equal
        // copies.
        EXPECT_EQ(a.value().get(), b.value().get());
        // Loading the same preset again in one sampler adds nothing either.
        ASSERT_TRUE(one->loadInstrument(p).ok());
        EXPECT_EQ(cache.residentCount(), countBefore + 2);
    }
    // The engines and the two handles went out of scope with the block, so both samples must have
    // left the cache.
    EXPECT_EQ(cache.residentCount(), countBefore);
}

// Finding a sample by its path alone is not enough: when the file behind the path changes, a later
// load has to read the new content.
TEST(SamplerLoading, ChangedFileIsReadAgain) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 1.0);
    // This engine stays alive through the test and goes on holding the old sample, so the old
    // entry cannot simply have expired before the second load.
    auto engine = makeEngine(simplePreset(path, 69));
    std::filesystem::remove(path);
    writeTone(path, 660, 0.5);
    // A file rewritten at once could end up with the same modification time on a file system with
    // coarse timestamps. Moving it two seconds ahead makes the change visible for certain.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
    auto other = makeEngine(simplePreset(path, 69));
    const auto out = renderEvents(*other, 9600, {{0, 0x90, 69, 127}});
    EXPECT_NEAR(spectralPeak(out.left, 2400, 7200, 300, 800), 660, 1.0);
}

// The state has to be complete enough to rebuild the instrument by itself, down to identical
// output samples.
TEST(SamplerLoading, FullStateHasEveryKeyAndLoadsBackToTheSameSound) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 1.0);
    // A relative path is written back absolute.
    PlistDictionary refs;
    refs["Sample:268435457"] = "a.aif";
    ZoneSpec spec;
    spec.loop = true;  // loop points come from the whole sample: written back
    const auto p = preset(PlistArray{layer(PlistArray{zone(spec)})}, refs, 16);
    av::SamplerEngine engine;
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 512).ok());
    // The search folder is given here and not to the copy below, which can find its sample because
    // the state holds the absolute path.
    ASSERT_TRUE(engine.loadInstrument(p, av::SampleSearch{dir.path.string(), {}}).ok());
    const PlistValue state = engine.fullState();
    const PlistDictionary& d = *state.dictionary();
    for (const char* key : {"Instrument", "file-references", "data", "AU version", "name", "type", "subtype",
                            "manufacturer", "version", "voice count", "output", "coarse tune", "fine tune", "pan",
                            "gain"}) {
        EXPECT_TRUE(d.count(key)) << key;
    }
    EXPECT_EQ(*d.at("type").integer(), 1635085685);
    EXPECT_EQ(*d.at("voice count").integer(), 16);
    EXPECT_EQ(*d.at("file-references").dictionary()->at("Sample:268435457").string(), path);
    const auto& z = (*(*d.at("Instrument").dictionary()->at("Layers").array())[0].dictionary()->at("Zones").array())[0];
    // One second at 44100 Hz has 44100 frames, numbered from 0, so the loop end written back is
    // the index of the last frame.
    EXPECT_EQ(*z.dictionary()->at("loop end").integer(), 44099);

    av::SamplerEngine copy;
    ASSERT_TRUE(copy.allocateRenderResources(kRate, 512).ok());
    ASSERT_TRUE(copy.loadInstrument(state).ok());
    // Loading the state and asking for it again must change nothing, otherwise repeated saving
    // would drift.
    EXPECT_EQ(copy.fullState(), state);
    // Key 72 lies three semitones above the root, so the comparison also covers the resampled
    // pitch. The two outputs must match exactly, without a tolerance.
    const auto a = renderEvents(engine, 4800, {{0, 0x90, 72, 90}});
    const auto b = renderEvents(copy, 4800, {{0, 0x90, 72, 90}});
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// The engine keeps the state it built in a compact form; what it gives back is the built state, every
// kind of value exactly as it was, wherever the preset holds it.
TEST(SamplerLoading, FullStateGivesBackTheBuiltStateValueForValue) {
    TempDir dir;
    const std::string path = writeTone(dir.file("a.aif"), 440, 0.2);
    // The explicit length keeps the embedded NUL and the letter after it. Built from the literal
    // alone, the string would end after "a".
    const std::string nul("a\0b", 3);
    PlistDictionary kinds;
    kinds["integers"] = PlistArray{std::int64_t(0), std::int64_t(-1), std::int64_t(300), INT64_MIN, INT64_MAX};
    // The list holds values that a shortened number form could damage: 0.1 has no exact binary
    // form, -0.0 carries a sign, -3.25e-310 is subnormal, and 2.0 must come back as a real and not
    // as an integer.
    kinds["reals"] = PlistArray{0.5, 0.1, -0.0, 1e300, -3.25e-310, 2.0, std::numeric_limits<double>::infinity()};
    kinds["flags"] = PlistArray{true, false};
    // One text occurs twice, and "integers" is also a key of the dictionary, so repeated strings
    // and strings shared between keys and values are covered.
    kinds["texts"] = PlistArray{"", "Flügel ♪ 🎹", nul, "integers", "Flügel ♪ 🎹"};
    kinds["data"] = PlistArray{fnd::PlistData{}, fnd::PlistData{0, 255, 0, 7}};
    kinds["dates"] = PlistArray{fnd::PlistDate{-1.5e9 + 0.25}, fnd::PlistDate{1e10 + 0.123456789}};
    kinds["nested"] = PlistArray{PlistArray{}, PlistDictionary{}, PlistArray{PlistDictionary{{"x", PlistArray{1, 2.5}}}}};
    kinds[""] = "empty key";
    kinds["Schlüssel"] = 1;
    kinds[nul] = nul;
    ZoneSpec spec;
    spec.loop = true;
    PlistValue z = zone(spec);
    (*z.dictionary())["extra"] = kinds;
    PlistDictionary refs;
    refs["Sample:268435457"] = path;
    // The same collection is placed in a zone, a layer, the instrument and the top level, because
    // each is a different place at which the state could lose unknown entries.
    PlistValue p = preset(PlistArray{layer(PlistArray{z, zone(ZoneSpec{})}, kinds)}, refs);
    (*p.dictionary())["extra"] = kinds;
    (*(*p.dictionary())["Instrument"].dictionary())["extra"] = kinds;
    (*p.dictionary())["nan"] = std::numeric_limits<double>::quiet_NaN();

    // Building the instrument separately yields the state before any engine has stored it, which
    // is the reference for what the engine gives back.
    auto built = av::buildInstrument(p, av::SampleSearch{dir.path.string(), {}});
    ASSERT_TRUE(built.ok()) << built.error().description;
    av::SamplerEngine engine;
    EXPECT_FALSE(engine.hasInstrument());
    ASSERT_TRUE(engine.loadInstrument(p, av::SampleSearch{dir.path.string(), {}}).ok());
    EXPECT_TRUE(engine.hasInstrument());
    PlistValue state = engine.fullState();
    PlistValue expected = std::move(built.value().state);
    // NaN equals nothing: checked apart, then left out of the comparison.
    ASSERT_TRUE(state.find("nan") && state.find("nan")->real());
    EXPECT_TRUE(std::isnan(*state.find("nan")->real()));
    // It has to go from both sides, since a NaN left in either would make the comparison fail.
    state.dictionary()->erase("nan");
    expected.dictionary()->erase("nan");
    EXPECT_EQ(state, expected);
    // Equality treats -0.0 and 0.0 as the same, so the sign of the third real needs a check of its
    // own.
    EXPECT_TRUE(std::signbit(*(*state.find("extra")->find("reals")->array())[2].real()));
}

// Without a preset, each file's root key comes from its instrument chunk, the digits of its name
// or its position in the list. The zones are then ordered by root and share out the whole
// keyboard.
TEST(SamplerLoading, AudioFilesBecomeZonesThatTileTheKeyboard) {
    TempDir dir;
    av::SampleFileInfo chunk;
    chunk.rootKey = 48;
    // The files are deliberately not in key order. Their roots are 72, 48 and 62, the last being
    // 60 plus the index 2.
    const std::vector<std::string> files = {
        writeTone(dir.file("piano-072.wav"), 523.25, 0.5),              // digits of the name
        writeTone(dir.file("low.wav"), 130.81, 0.5, 44100, 0.25f, chunk),  // instrument chunk
        writeTone(dir.file("plain.aif"), 440, 0.5),                      // 60 + its index
    };
    av::SamplerEngine engine;
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 512).ok());
    ASSERT_TRUE(engine.loadAudioFiles(files).ok());
    const PlistValue state = engine.fullState();
    const auto& zones = *(*state.dictionary()->at("Instrument").dictionary()->at("Layers").array())[0]
                             .dictionary()->at("Zones").array();
    ASSERT_EQ(zones.size(), 3u);
    struct Expect {
        int root, lo, hi;
    } expected[] = {{48, 0, 55}, {62, 56, 67}, {72, 68, 127}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& z = *zones[i].dictionary();
        EXPECT_EQ(*z.at("root key").integer(), expected[i].root);
        EXPECT_EQ(*z.at("min key").integer(), expected[i].lo);
        EXPECT_EQ(*z.at("max key").integer(), expected[i].hi);
    }
    // Key 62 plays "plain.aif" (440 Hz) at its root.
    const auto out = renderEvents(engine, 9600, {{0, 0x90, 62, 127}});
    EXPECT_NEAR(spectralPeak(out.left, 2400, 7200, 300, 600), 440, 1.0);
    // An absent file fails this kind of load, unlike a preset, where it merely leaves its zones
    // silent.
    EXPECT_FALSE(engine.loadAudioFiles({dir.file("none.wav")}).ok());
}

// Walks through the states of a render call in order: before resources exist, with too many
// frames, without an instrument, and with buffers supplied by the engine.
TEST(SamplerRender, StatusBuffersAndOverwrite) {
    TempDir dir;
    const auto p = simplePreset(writeTone(dir.file("a.aif"), 440, 1.0), 69);
    av::SamplerEngine engine;
    au::AudioTimeStamp ts;
    float l[64], r[64];
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    abl.mBuffers[0] = {1, sizeof l, l};
    abl.mBuffers[1] = {1, sizeof r, r};
    EXPECT_EQ(engine.render(ts, 64, nullptr, &abl), au::kAudioUnitErr_Uninitialized);
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 64).ok());
    EXPECT_EQ(engine.maximumFramesToRender(), 64u);
    // One frame above the maximum of 64 given at allocation is refused, even though the engine is
    // otherwise ready.
    EXPECT_EQ(engine.render(ts, 65, nullptr, &abl), au::kAudioUnitErr_TooManyFramesToProcess);
    // Silence overwrites what the buffers held.
    std::fill(l, l + 64, 0.7f);
    // Resources without an instrument are a valid state: the render succeeds and writes zeros.
    EXPECT_EQ(engine.render(ts, 64, nullptr, &abl), au::noErr);
    EXPECT_EQ(std::count(l, l + 64, 0.0f), 64);
    // Null data: the engine's own buffers.
    ASSERT_TRUE(engine.loadInstrument(p).ok());
    engine.sendMIDIEvent(0x90, 69, 127);
    au::AudioBufferList own;
    own.mNumberBuffers = 2;
    // Both data pointers are null on entry. The engine has to fill them in along with the byte
    // size, 64 frames of 4 bytes each.
    EXPECT_EQ(engine.render(ts, 64, nullptr, &own), au::noErr);
    ASSERT_NE(own.mBuffers[0].mData, nullptr);
    ASSERT_NE(own.mBuffers[1].mData, nullptr);
    EXPECT_EQ(own.mBuffers[0].mDataByteSize, 256u);
    const float* data = static_cast<const float*>(own.mBuffers[0].mData);
    // A quarter period of 440 Hz is about 27 frames at 48000 Hz, so a note without attack time
    // reaches a peak well inside the 64 frames.
    EXPECT_GT(*std::max_element(data, data + 64), 0.01f);
    // Invalid MIDI is refused at the door.
    const std::uint8_t sysex[3] = {0xF0, 1, 2};
    EXPECT_FALSE(engine.scheduleMIDIEvent(0, 0, 3, sysex));
    EXPECT_FALSE(engine.scheduleMIDIEvent(0, 0, 0, sysex));
}

// Drives the render through round robin, voice stealing, controllers, pitch bend, pedal and events
// from a second thread, and counts heap allocations during the render calls alone.
TEST(SamplerRender, NoHeapAllocationDuringRenderAfterWarmUp) {
    TempDir dir;
    PlistDictionary rr;
    rr["zone select"] = presetNumber(av::ZoneSelect::roundRobin);
    PlistDictionary refs;
    refs["Sample:268435457"] = writeTone(dir.file("a.aif"), 440, 1.0);
    // Two layers let each note start two voices, so the 8 voices run out after a few notes and
    // stealing is frequent.
    const auto p = preset(PlistArray{layer(PlistArray{zone(ZoneSpec{})}, rr), layer(PlistArray{zone(ZoneSpec{})}, rr)},
                          refs, 8);
    auto engine = makeEngine(p);
    // The first render may allocate. It covers 512 frames, which is why all later times start at
    // 512.
    renderEvents(*engine, 512, {{0, 0x90, 60, 100}});
    std::vector<Event> events;
    for (int i = 0; i < 40; ++i) {
        events.push_back({i * 100, 0x90, std::uint8_t(40 + i), std::uint8_t(20 + i)});  // steals beyond 8 voices
        // The largest value is 39 * 3 = 117, within the 0 to 127 that a MIDI data byte can hold.
        events.push_back({i * 100 + 50, 0xB0, i % 2 ? controller::kBrightness : controller::kVolume, std::uint8_t(i * 3)});
        events.push_back({i * 100 + 60, 0xE0, 0, std::uint8_t(i)});
        events.push_back({i * 100 + 70, 0x80, std::uint8_t(40 + i), 0});
    }
    events.push_back({4100, 0xB0, controller::kSustainPedal, 127});
    events.push_back({4200, 0xB0, controller::kAllNotesOff, 0});
    // Buffers and event records prepared before counting.
    std::vector<float> l(64), r(64);
    std::vector<au::AURenderEvent> list(events.size());
    std::size_t total = 0;
    // The slice loop is written out because renderEvents creates vectors of its own, while here
    // everything has to exist before the counter starts.
    for (std::int64_t at = 0; at < 4800; at += 64) {
        au::AURenderEvent* head = nullptr;
        au::AURenderEvent** tail = &head;
        std::size_t used = 0;
        for (const Event& e : events) {
            if (e.frame >= at && e.frame < at + 64) {
                au::AURenderEvent& ev = list[used++];
                ev = {};
                ev.MIDI.eventSampleTime = 512 + e.frame;
                ev.MIDI.eventType = au::AURenderEventMIDI;
                ev.MIDI.length = 3;
                ev.MIDI.data[0] = e.b0, ev.MIDI.data[1] = e.b1, ev.MIDI.data[2] = e.b2;
                *tail = &ev;
                tail = &ev.head.next;
            }
        }
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, 256, l.data()};
        abl.mBuffers[1] = {1, 256, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(512 + at);
        // Another thread queues events between the counted slices, out of order and beyond the slice,
        // as the wrapper, the MIDI instrument node and the platform sequencer do.
        std::thread([&] {
            const std::uint8_t on[3] = {0x90, std::uint8_t(30 + (at / 64) % 40), 90};
            // The note-off takes the key that the previous slice switched on: in slice 5 key 35
            // starts and key 34 ends. Adding 39 modulo 40 steps back by one without going
            // negative.
            const std::uint8_t off[3] = {0x80, std::uint8_t(30 + (at / 64 + 39) % 40), 0};
            engine->scheduleMIDIEvent(std::int64_t(512 + at + 40), 0, 3, off);
            engine->scheduleMIDIEvent(au::AUEventSampleTimeImmediate + 7, 0, 3, on);
            // Offset 100 lies beyond this slice of 64 frames, so the event has to wait in the
            // queue and comes due at frame 36 of the next slice.
            engine->scheduleMIDIEvent(std::int64_t(512 + at + 100), 0, 3, on);
        }).join();
        // The counter starts after the thread has been joined, since starting a thread may
        // allocate and must not be charged to the render.
        zq::test::AllocationCounter counter;
        ASSERT_EQ(engine->render(ts, 64, head, &abl), au::noErr);
        total += counter.count();
    }
    EXPECT_EQ(total, 0u);
}

// Loads in quick succession: the first instrument's voice is still fading when the third arrives,
// and must go on fading instead of being cut.
TEST(SamplerLoading, QuickSuccessiveLoadsLetEarlierVoicesFadeOut) {
    // The two tones have the same pitch and level, so the waveform's steepness is known and any
    // larger step between two frames can be put down to the loads.
    TempDir dir;
    const auto a = simplePreset(writeTone(dir.file("a.aif"), 440, 2.0), 69);
    const auto b = simplePreset(writeTone(dir.file("b.aif"), 440, 2.0), 69);
    // The loads land at several phases of the tone, so a cut could not hide near a zero crossing.
    for (int lead = 160; lead < 164; ++lead) {
        av::SamplerEngine engine;
        ASSERT_TRUE(engine.allocateRenderResources(kRate, 64).ok());
        ASSERT_TRUE(engine.loadInstrument(a).ok());
        engine.sendMIDIEvent(0x90, 69, 100);
        std::vector<float> out;
        const auto render = [&](int slices) {  // short slices: the next load comes early in the fade
            for (int i = 0; i < slices; ++i) {
                // The length rendered so far serves as the start time, which keeps the sample time
                // continuous from one call to the next.
                const auto part = renderEvents(engine, 16, {}, 16, double(out.size()));
                out.insert(out.end(), part.left.begin(), part.left.end());
            }
        };
        render(lead);
        float level = 0;
        for (float v : out) level = std::max(level, std::fabs(v));
        // Makes sure that the voice really sounds. With a level of 0 the step check below would
        // prove nothing.
        ASSERT_GT(level, 0.05f);
        ASSERT_TRUE(engine.loadInstrument(b).ok());
        // Just 16 frames pass between the second and the third instrument, so the first voice has
        // hardly begun to fade.
        render(1);
        ASSERT_TRUE(engine.loadInstrument(a).ok());
        render(40);
        // A 440 Hz sine moves by at most level * 2 pi 440 / 48000 a frame; a cut jumps by far more.
        float step = 0;
        for (std::size_t i = 1; i < out.size(); ++i) step = std::max(step, std::fabs(out[i] - out[i - 1]));
        // The bound is 1.5 * 0.0576, or about 0.086 of the level per frame. A voice cut near its
        // peak would jump by nearly the whole level.
        EXPECT_LT(step, 1.5f * level * float(2 * M_PI * 440 / kRate)) << "loads after " << lead << " slices";
    }
}

// One thread loads and sends notes while the test's own thread renders without pause. The test
// watches that the output stays finite and bounded while instruments are exchanged under it.
TEST(SamplerLoadThreads, EngineLoadsWhileAnotherThreadRendersNeverGlitches) {
    TempDir dir;
    // Two instruments with the same level and pitch: a swap may only fade, never jump or blow up.
    const auto a = simplePreset(writeTone(dir.file("a.aif"), 440, 2.0), 69);
    const auto b = simplePreset(writeTone(dir.file("b.wav"), 440, 2.0), 69);
    av::SamplerEngine engine;
    ASSERT_TRUE(engine.allocateRenderResources(kRate, 64).ok());
    ASSERT_TRUE(engine.loadInstrument(a).ok());
    // Two flags and a counter are all the threads share besides the engine. They are atomic
    // because one thread writes them while the other may read.
    std::atomic<bool> stop{false}, finished{false};
    std::atomic<int> loads{0};
    std::thread loader([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            // The engine starts with a and the first turn loads b, so each successful load
            // exchanges the instrument for the other one.
            EXPECT_TRUE(engine.loadInstrument(i % 2 ? a : b).ok());
            if (i % 7 == 0) {
                // Refused loads are mixed in at every seventh turn, so the failing path also runs
                // beside the render.
                EXPECT_FALSE(engine.loadInstrument(PlistValue(PlistArray{})).ok());
            }
            engine.sendMIDIEvent(0x90, std::uint8_t(60 + i % 12), 100);
            loads++;
        }
        finished = true;
    });
    std::vector<float> l(64), r(64);
    float peak = 0;
    bool finite = true;
    std::int64_t t = 0;
    // The render loop ends after two minutes at the latest. The stop flag then lets the loader
    // leave before its next turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, 256, l.data()};
        abl.mBuffers[1] = {1, 256, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(t);
        ASSERT_EQ(engine.render(ts, 64, nullptr, &abl), au::noErr);
        // The extremes are gathered here and judged after the loop, which keeps the render thread
        // from making an assertion for every sample.
        for (float v : l) {
            finite = finite && std::isfinite(v);
            peak = std::max(peak, std::fabs(v));
        }
        t += 64;
    }
    stop = true;
    loader.join();
    EXPECT_TRUE(finite);
    EXPECT_LE(peak, 64 * 0.25f);  // never more than every voice at the samples' own peak
    // Holds if the loader ran all its turns, so a run cut off by the deadline fails here.
    EXPECT_EQ(loads.load(), 200);
}

}  // namespace

namespace {

// The bytes of a file, and a file from bytes.
std::vector<char> fileBytes(const std::string& path) {
    // Binary mode keeps the bytes as they are, without any translation of line ends.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Opening the stream this way discards an existing file's content, so the result holds exactly
// these bytes.
void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// An AIFF sample whose COMM chunk states the given 80-bit sample rate (sign and exponent, then the
// mantissa's top byte; the rest of the mantissa is 0).
std::string aiffWithRate(const std::string& good, const std::string& path, std::uint16_t signExponent, std::uint8_t top) {
    std::vector<char> bytes = fileBytes(good);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t comm = text.find("COMM");
    EXPECT_NE(comm, std::string::npos);
    // The chunk's id and size take 8 bytes. Channel count, frame count and bit depth take 2 + 4 +
    // 2 more, and the 10-byte rate follows.
    char* rate = bytes.data() + comm + 8 + 8;
    // AIFF stores numbers with the high byte first. The exponent is biased by 0x3FFF and the
    // mantissa's top bit counts as 1: 0x4007 with 0xFA is 2^8 * 0xFA / 0x80 = 256 * 1.953125 = 500
    // Hz.
    rate[0] = char(signExponent >> 8);
    rate[1] = char(signExponent & 0xFF);
    rate[2] = char(top);
    std::fill(rate + 3, rate + 10, 0);
    writeBytes(path, bytes);
    return path;
}

}  // namespace

// A FLAC stream header (42 bytes, no audio) claiming `frames` frames of 16-bit stereo at 44.1 kHz.
std::vector<char> flacClaiming(std::uint64_t frames) {
    std::vector<char> b = {'f', 'L', 'a', 'C', char(0x80), 0, 0, 34, 0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    // The format stores channels and bit depth less one, hence 1 for stereo and 15 for 16 bits.
    // The frame count has the lowest 36 bits, so a larger claim would spill into the bit depth.
    const std::uint64_t info = (std::uint64_t(44100) << 44) | (std::uint64_t(1) << 41) | (std::uint64_t(15) << 36) | frames;
    for (int i = 7; i >= 0; --i) b.push_back(char((info >> (8 * i)) & 0xFF));
    // 18 bytes above and the 8 packed ones make 26, so 16 zero bytes fill the header up to 42.
    b.resize(42, 0);  // the stream's MD5 signature
    return b;
}

// A sample that cannot be used must cost no more than its own zones: the load succeeds, one
// warning names the file and the reason, and the zone beside it still plays.
TEST(SamplerLoading, BadSamplesLeaveTheirZonesSilent) {
    TempDir dir;
    const std::string low = writeTone(dir.file("low.aif"), 220, 1.0);
    const std::string good = writeTone(dir.file("good.aif"), 440, 1.0);
    const std::string goodWav = writeTone(dir.file("good.wav"), 440, 1.0);
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const auto bytesAt = [&](const char* name, const std::vector<char>& bytes) {
        writeBytes(dir.file(name), bytes);
        return dir.file(name);
    };
    // Each reason is a piece of the expected warning, with {} standing for the sample's path where
    // the case checks that part too. The files are created while this array is being built.
    const Case cases[] = {
        {"rate 0", aiffWithRate(good, dir.file("zero.aif"), 0x0000, 0x00), "refused sample \"{}\": its sample rate 0 Hz"},
        {"rate NaN", aiffWithRate(good, dir.file("nan.aif"), 0x7FFF, 0xC0), "sample rate nan Hz"},
        {"rate infinite", aiffWithRate(good, dir.file("inf.aif"), 0x7FFF, 0x80), "sample rate inf Hz"},
        {"rate 2 MHz", aiffWithRate(good, dir.file("fast.aif"), 0x4013, 0xF4), "sample rate 1998848 Hz"},
        {"rate 500 Hz", aiffWithRate(good, dir.file("slow.aif"), 0x4007, 0xFA),
         "its sample rate 500 Hz is not between 1000 Hz and 384000 Hz"},
        {"rate 499712 Hz", aiffWithRate(good, dir.file("high.aif"), 0x4011, 0xF4), "sample rate 499712 Hz"},
        {"negative rate", aiffWithRate(good, dir.file("neg.aif"), 0xC00E, 0xAC), "sample rate -44032 Hz"},
        {"cut to 100 bytes", [&] {
             std::vector<char> bytes = fileBytes(good);
             // 100 bytes keep the start of the file but little or none of the sound it declares.
             bytes.resize(100);
             return bytesAt("cut.aif", bytes);
         }(), "the file is cut short"},
        {"cut in its sound", [&] {
             std::vector<char> bytes = fileBytes(good);
             // The header stays intact and still declares the full length, while 3000 bytes are
             // gone from the end, 1000 frames at 3 bytes each.
             bytes.resize(bytes.size() - 3000);
             return bytesAt("short.aif", bytes);
         }(), "the file is cut short"},
        {"WAV cut in its sound", [&] {
             std::vector<char> bytes = fileBytes(goodWav);
             // The expected 132300 bytes are what the header goes on claiming: 44100 mono frames
             // of 3 bytes.
             bytes.resize(bytes.size() / 2);
             return bytesAt("short.wav", bytes);
         }(), "the file is cut short: its \"data\" chunk holds 132300 bytes"},
        {"not audio", bytesAt("noise.aif", std::vector<char>(64, 'x')), "cannot read sample \"{}\": "},
        {"empty", bytesAt("empty.aif", {}), "refused sample \"{}\": the file is empty (0 bytes)"},
        {"65535 channels", [&] {
             std::vector<char> bytes = fileBytes(good);
             const std::size_t comm = std::string(bytes.begin(), bytes.end()).find("COMM");
             // The channel count is the first field after the chunk's 8-byte header. Setting both
             // bytes to 0xFF gives 65535 in either byte order.
             bytes[comm + 8] = bytes[comm + 9] = char(0xFF);
             return bytesAt("wide.aif", bytes);
         }(), "refused sample \"{}\": it declares 65535 channels, more than a sample may have (1024)"},
        {"WAV of 65535 channels", [&] {
             std::vector<char> bytes = fileBytes(goodWav);
             const std::size_t format = std::string(bytes.begin(), bytes.end()).find("fmt ");
             // In WAV a 2-byte format tag comes before the channel count, so it sits at offset 10
             // and not 8.
             bytes[format + 10] = bytes[format + 11] = char(0xFF);
             return bytesAt("wide.wav", bytes);
         }(), "refused sample \"{}\": it declares 65535 channels, more than a sample may have (1024)"},
        {"a link to itself", [&] {
             // The relative target is resolved in the link's own directory, so the link leads back
             // to itself.
             std::filesystem::create_symlink("self.aif", dir.file("self.aif"));
             return dir.file("self.aif");
         }(), "cannot read sample \"{}\": it is a symbolic link that leads round in a loop"},
        {"FLAC named .aif", bytesAt("bomb.aif", flacClaiming(345'000'000)),
         "refused sample \"{}\": its name says AIFF but it holds FLAC"},
        {"FLAC claiming more than a sample may hold", bytesAt("bomb.flac", flacClaiming(345'000'000)),
         "its header claims 345000000 frames, more than a sample may have"},
        {"FLAC without its frames", bytesAt("empty.flac", flacClaiming(40'000'000)), "no audio frames"},
        {"WAV named .aif", [&] { return bytesAt("wave.aif", fileBytes(goodWav)); }(),
         "its name says AIFF but it holds WAV"},
        // What stands where the sample should be, or nothing at all. Never opened, so a FIFO is never waited on.
        {"missing", dir.file("missing.aif"), "cannot read sample \"{}\": it is missing"},
        {"FIFO", [&] {
             ::mkfifo(dir.file("pipe.aif").c_str(), 0600);
             return dir.file("pipe.aif");
         }(), "cannot read sample \"{}\": it is a FIFO, not a regular file"},
        {"folder", [&] {
             std::filesystem::create_directory(dir.file("folder.aif"));
             return dir.file("folder.aif");
         }(), "cannot read sample \"{}\": it is a folder, not a regular file"},
        // Root reads any file: there the case cannot be made.
        {"unreadable", [&] {
             std::filesystem::copy_file(good, dir.file("locked.aif"));
             ::chmod(dir.file("locked.aif").c_str(), 0);
             return dir.file("locked.aif");
         }(), ::geteuid() == 0 ? "" : "cannot read sample \"{}\": Permission denied"},
    };
    // Keys up to 63 play the low sample, keys from 64 the sample under test.
    PlistDictionary refs;
    // The short ids work because the zones below name them as waveforms 1 and 2.
    refs["Sample:1"] = low;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty reason marks a case that cannot be set up for the current user, and it is
        // skipped.
        if (!*c.reason) continue;
        // The low sample's entry stays from case to case and the sample under test alone is
        // replaced.
        refs["Sample:2"] = c.path;
        ZoneSpec lowZone, testZone;
        // Root 57 belongs to the 220 Hz tone, so key 57 plays the file at its own pitch.
        lowZone.waveform = 1, lowZone.root = 57, lowZone.maxKey = 63;
        testZone.waveform = 2, testZone.minKey = 64;
        fnd::LogCapture log;
        const std::size_t residentBefore = av::SampleCache::shared().residentBytes();
        auto engine = makeEngine(preset(PlistArray{layer(PlistArray{zone(lowZone), zone(testZone)})}, refs));
        ASSERT_TRUE(engine);
        // One line names the file and says why; nothing of the bad file is held.
        EXPECT_TRUE(log.contains("AVAudioUnitSampler: WARNING: ")) << log.text();
        // The pattern comes from the table at run time, so fmt has to be told not to check it at
        // compile time. A pattern without {} simply ignores the path.
        EXPECT_TRUE(log.contains(fmt::format(fmt::runtime(c.reason), c.path))) << log.text();
        EXPECT_TRUE(log.contains("\"" + c.path + "\": ")) << log.text();
        EXPECT_TRUE(log.contains("; the zones that play it stay silent")) << log.text();
        const std::string said = log.text();
        std::size_t lines = 0;
        // Counts the prefix that each warning carries, so a sample reported twice, or a second
        // complaint about its zone, would fail the check.
        for (std::size_t at = said.find("AVAudioUnitSampler: "); at != std::string::npos;
             at = said.find("AVAudioUnitSampler: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << said;
        const auto load = av::lastInstrumentLoad();
        // Both samples are counted, including the refused one, and just the low zone is able to
        // sound.
        EXPECT_EQ(load.samples, 2u);
        EXPECT_EQ(load.refusedSamples, 1u);
        EXPECT_EQ(load.soundingZones, 1u);
        // At most the low sample may have been added: 44100 frames of 4 bytes. A bad file kept in
        // memory, even in part, would exceed this.
        EXPECT_LE(av::SampleCache::shared().residentBytes(), residentBefore + 44100 * 4);
        const auto refused = renderEvents(*engine, 4800, {{0, 0x90, 69, 127}});
        // Key 69 reaches the zone under test alone, so every frame has to stay below the threshold
        // of the search.
        EXPECT_EQ(firstNonZero(refused.left), refused.left.size());
        // The neighbouring zone has to sound at its 220 Hz, which shows that the refusal did not
        // reach beyond the bad sample.
        const auto kept = renderEvents(*engine, 9600, {{0, 0x90, 57, 127}});
        EXPECT_NEAR(spectralPeak(kept.left, 2400, 7200, 100, 600), 220, 1.0);
    }
}
