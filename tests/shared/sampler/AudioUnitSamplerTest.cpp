// The platform sampler wrapper: creation and teardown, loading with the model following the
// sampler's state, the failure lines, the scheduled note bytes, and the loaders with a destination.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/TemporaryFolders.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/sampler/SamplerFixtures.h"
#include "platform/avfoundation/sampler/SoundFontFixture.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/sampler/AudioUnitSampler.h"
#include "WrapperFixture.h"

using namespace samplertest;
using zq::AudioUnitSampler;
using namespace zq::test;

namespace {

struct Fixture {
    TempDir dir;
    std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 0.5);
    std::string presetFile;
    Fixture() {
        presetFile = dir.file("p.aupreset");
        // A constructor cannot use ASSERT, which returns from its function, so a failed write is
        // recorded here and the test goes on.
        EXPECT_TRUE(fnd::PropertyList::writeFile(simplePreset(a4, 69), presetFile));
    }
};

// Leaves no posted line behind for the tests that follow.
class AudioUnitSamplerTest : public ::testing::Test {
protected:
    void SetUp() override { fnd::MainQueue::drain(); }
    void TearDown() override { fnd::MainQueue::drain(); }
};

}  // namespace

TEST_F(AudioUnitSamplerTest, CreateNamesAndAttachesASamplerAndDestroyDropsIt) {
    auto s = made();
    ASSERT_NE(s->sampler, nullptr);
    // The public audio unit and the internal sampler are the same object, so destroy() has to drop
    // both handles together.
    EXPECT_EQ(s->avAudioUnit, s->sampler);
    EXPECT_EQ(s->sampler->AUAudioUnit()->contextName(), "Internal Piano Synth 1");
    const auto nodes = s->engine->attachedNodes();
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), s->sampler), nodes.end());
    // This second handle is kept because destroy() nulls the member. Without it the search below
    // would look for a null pointer and pass whether or not the node was detached.
    auto node = s->sampler;
    s->destroy();
    EXPECT_EQ(s->sampler, nullptr);
    EXPECT_EQ(s->avAudioUnit, nullptr);
    const auto after = s->engine->attachedNodes();
    EXPECT_EQ(std::find(after.begin(), after.end(), node), after.end());

    // Capture starts before the wrapper is made without an engine, so the count of two below spans
    // both creation and destroy(). The same line is expected from either path, and destroy() has
    // to cope with a sampler that was never created.
    fnd::LogCapture log;
    auto none = made(false);
    EXPECT_EQ(none->sampler, nullptr);
    none->destroy();
    auto lines = drained(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AudioUnitSampler::ERROR: Engine is nil."), 2);
}

TEST_F(AudioUnitSamplerTest, LoadPresetFillsTheModelFromTheSamplersState) {
    Fixture f;
    auto s = made();
    fnd::LogCapture log;
    s->loadPreset(fnd::URL::fileURL(f.presetFile));
    ASSERT_TRUE(s->currentPresetURL.has_value());
    EXPECT_EQ(s->currentPresetURL->path(), f.presetFile);
    // The model is compared with what the sampler reports after loading, not with the file that
    // was written, because the sampler's own state is the source the model is filled from.
    EXPECT_EQ(s->preset->toDictionary().at("file-references"),
              s->sampler->AUAudioUnit()->fullState()->at("file-references"));
    auto lines = drained(log);
    EXPECT_TRUE(hasLine(lines, "AudioUnitSampler::loadPreset(): Loading *.aupreset file at: " + f.presetFile));
    EXPECT_TRUE(hasLine(lines, "AudioUnitSampler::loadPreset(): This seems to be a native AUPRESET file."));
    // A plain loadPreset() leaves this flag false even when it succeeds. The tests of the default
    // loaders further down expect it to be true, so it does not mean that some preset is loaded.
    EXPECT_FALSE(s->samplerLoaded);
}

TEST_F(AudioUnitSamplerTest, LoadPresetFailures) {
    Fixture f;
    std::ofstream(f.dir.file("x.sf2")) << "x";
    // The upper-case extension here and the mixed-case one below prove that the file type is
    // chosen without regard to case: both files get past the extension check and fail in their
    // readers.
    std::ofstream(f.dir.file("x.EXS")) << "x";
    std::ofstream(f.dir.file("broken.AuPreset")) << "not a property list";
    // Rows: file, the lines logged (each the start of its line), whether the URL is cleared (a failed load
    // after a good one). A missing file is refused before its extension is looked at, whatever it is.
    const std::string loader = "AudioUnitSampler::loadPreset(): ";
    const auto missing = [&](const std::string& path) { return loader + "ERROR: The source file " + path + " does not exist."; };
    // A row lists only the lines that come after the opening "Loading" line, which every row
    // shares and the loop checks by itself.
    struct Row {
        std::string path;
        std::vector<std::string> lines;
        bool clears;
    } rows[] = {
        {f.dir.file("none.aupreset"), {missing(f.dir.file("none.aupreset"))}, false},
        {f.dir.file("none.sf2"), {missing(f.dir.file("none.sf2"))}, false},
        {f.dir.file("x.sf2"), {loader + "ERROR: This seems not to be a valid sampler patch file."}, false},
        {f.dir.file("x.EXS"), {loader + "This seems to be an EXS file.", loader + "ERROR: cannot read the EXS instrument"}, true},
        {f.dir.file("broken.AuPreset"),
         {loader + "This seems to be a native AUPRESET file.", loader + "ERROR: cannot read sampler preset"}, true},
    };
    // Each row gets its own sampler with a good preset already in it. Only then can the checks
    // tell a cleared URL from one that was never set, and a kept model from an empty one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto s = made();
        s->loadPreset(fnd::URL::fileURL(f.presetFile));
        const auto before = s->preset->toDictionary();
        // The successful load may have left posted lines waiting. They are flushed before the
        // capture begins, or they would be counted among the lines of the failing load.
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        s->loadPreset(fnd::URL::fileURL(row.path));
        // The loader's own lines (the EXS reader writes lines of its own at once).
        auto lines = drained(log);
        // rfind(loader, 0) can match only at position 0, so a result other than 0 means the line
        // does not start with the loader's prefix and is dropped.
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(loader, 0) != 0; }),
                    lines.end());
        // The extra one is the "Loading" line. For x.EXS, two listed lines make three expected.
        // This has to be an ASSERT, since the loop below indexes lines by the row's length.
        ASSERT_EQ(lines.size(), row.lines.size() + 1) << log.text();
        EXPECT_EQ(lines[0], loader + "Loading *.aupreset file at: " + row.path);
        // Only the start is compared, so a row may leave out whatever detail a reader adds at the
        // end of its line.
        for (std::size_t i = 0; i < row.lines.size(); ++i) EXPECT_EQ(lines[i + 1].rfind(row.lines[i], 0), 0u) << lines[i + 1];
        // The URL survives when the file is refused for being absent or of the wrong type, and is
        // cleared once a reader has been chosen and fails.
        EXPECT_EQ(s->currentPresetURL.has_value(), !row.clears);
        EXPECT_EQ(s->preset->toDictionary(), before);  // the model keeps the earlier instrument
    }
    // Constructed directly and never given a sampler, this wrapper has an engine but nothing to
    // load into. The preset file itself is good, so the missing sampler is the only reason for the
    // line.
    AudioUnitSampler without(std::make_shared<av::AVAudioEngine>());
    fnd::LogCapture log;
    without.loadPreset(fnd::URL::fileURL(f.presetFile));
    EXPECT_TRUE(hasLine(drained(log), "AudioUnitSampler::loadPreset(): ERROR: The internal sampler is nil."));
}

TEST_F(AudioUnitSamplerTest, NotesAreScheduledWithTheirVelocityAndPlay) {
    Fixture f;
    auto s = made();
    s->loadPreset(fnd::URL::fileURL(f.presetFile));
    auto& engine = s->sampler->samplerUnit().engine();
    // Rendering needs its resources first, so the test stops here if they cannot be allocated.
    ASSERT_TRUE(s->sampler->samplerUnit().allocateRenderResources());
    // Velocity 127 against 20 through the default velocity connection: the louder one is louder.
    auto level = [&](int velocity) {
        // Resetting drops the voice of the previous call. No note-off is sent between the two
        // levels, so the first note would otherwise still sound in the second measurement.
        engine.reset();
        s->noteOn(69, velocity);
        auto out = renderEvents(engine, 6000, {}, 512);
        // The note is scheduled a little ahead and not at once: the first non-zero sample has to
        // fall on frame 1000, 1001 or 1002 of the render.
        EXPECT_EQ(firstNonZero(out.left, 0.0f) >= 1000 && firstNonZero(out.left, 0.0f) < 1003, true);
        // Measuring from frame 2000 leaves out the silence before the onset, which would pull both
        // levels down.
        return rmsDB(out.left, 2000, 6000);
    };
    // The order matters: the declarators run left to right, so the soft note is the one still held
    // when noteOff() follows.
    const double loud = level(127), soft = level(20);
    // Six decibels is about a doubling of amplitude, enough to rule out a velocity that is ignored
    // or nearly so.
    EXPECT_GT(loud - soft, 6.0);
    s->noteOff(69);
    // There is no reset before this render, because it has to continue the held note. The first
    // 8000 frames leave time for the note-off to take effect and the release to fade; only the
    // last 4000 must be silent.
    auto out = renderEvents(engine, 12000, {}, 512);
    EXPECT_LT(rmsDB(out.left, 8000, 12000), -80.0);
    // Setters reach the sampler unchanged.
    s->setGain(-3);
    s->setPan(25);
    s->setTuning(50);
    EXPECT_EQ(s->sampler->masterGain(), -3.0f);
    EXPECT_EQ(s->sampler->stereoPan(), 25.0f);
    EXPECT_EQ(s->sampler->globalTuning(), 50.0f);
    s->destroy();
    s->noteOn(60, 100);  // nothing happens without a sampler
    // These two calls have no expectation after them. Returning without touching the null sampler
    // is the whole check.
    s->setGain(1);
}

TEST_F(AudioUnitSamplerTest, LoadFullStateClearsTheURLAndFollowsTheSampler) {
    Fixture f;
    auto s = made();
    s->loadPreset(fnd::URL::fileURL(f.presetFile));
    // The sampler's own state is handed straight back to it, so the file references must come out
    // unchanged and the dropped URL is the visible difference.
    auto state = s->sampler->AUAudioUnit()->fullState();
    s->loadFullState(state);
    EXPECT_FALSE(s->currentPresetURL.has_value());
    EXPECT_EQ(s->preset->toDictionary().at("file-references"), state->at("file-references"));
}

TEST_F(AudioUnitSamplerTest, LoadersWithADestinationSaveTheStateAndRefill) {
    Fixture f;
    const std::string c4 = writeTone(f.dir.file("060.wav"), 262.0, 0.3);
    auto s = made();
    // Neither deep nor er exists yet, so the save works only if the loader creates the whole chain
    // of folders.
    const std::string out = f.dir.file("deep/er/out.aupreset");
    s->loadAudioFiles({fnd::URL::fileURL(c4), fnd::URL::fileURL(f.a4)}, fnd::URL::fileURL(out));
    ASSERT_TRUE(std::filesystem::exists(out));
    auto saved = fnd::PropertyList::readFile(out);
    ASSERT_TRUE(saved.ok());
    // The file is compared whole with the state the sampler holds now, so a save taken before the
    // load finished would fail here.
    EXPECT_EQ(*saved.value().dictionary(), *s->sampler->AUAudioUnit()->fullState());
    // The destination is where a copy goes. It does not become the current preset.
    EXPECT_FALSE(s->currentPresetURL.has_value());

    fnd::LogCapture log;
    const std::string other = f.dir.file("other.aupreset");
    // The missing file stands between two good ones, which shows that one absent source stops the
    // whole call and no partial instrument is saved.
    s->loadAudioFiles({fnd::URL::fileURL(c4), fnd::URL::fileURL(f.dir.file("gone.wav")), fnd::URL::fileURL(f.a4)},
                      fnd::URL::fileURL(other));
    EXPECT_TRUE(hasLine(drained(log), "AudioUnitSampler::loadAudioFiles(): ERROR: The source file " +
                                          f.dir.file("gone.wav") + " does not exist."));
    EXPECT_FALSE(std::filesystem::exists(other));

    s->loadPreset(fnd::URL::fileURL(f.presetFile), fnd::URL::fileURL(f.dir.file("copy/p.aupreset")));
    EXPECT_TRUE(std::filesystem::exists(f.dir.file("copy/p.aupreset")));
    s->loadPreset(fnd::URL::fileURL(f.presetFile), fnd::URL::fileURL(f.dir.file("copy/p.exs")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("copy/p.exs")));  // a saved state never takes an EXS name
}

TEST_F(AudioUnitSamplerTest, DefaultPresetIsCopiedOnceIntoTheDocuments) {
    Fixture f;
    std::filesystem::create_directories(f.dir.file("res"));
    ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset(f.a4, 60), f.dir.file("res/default.aupreset")));
    // The content is read before the resource is rewritten below, as it is the only record of what
    // the copy has to keep.
    const auto first = fnd::PropertyList::readFile(f.dir.file("res/default.aupreset")).value();
    // The documents root must point into the temporary folder before the default preset is loaded,
    // or the copy would land in the real documents folder.
    zq::test::ScopedEnvironment documents("ZQ_DOCUMENTS_ROOT", f.dir.file("docs").c_str());
    // The resource folder is static and shared by every sampler, so the value set here would reach
    // later tests if it were not reset at the end.
    AudioUnitSampler::setResourceFolder(f.dir.file("res"));
    auto s = made();
    s->loadDefaultPreset();
    const std::string copy = (std::filesystem::path(fnd::Bundle::main().documentsURL().path()) / "Presets/default.aupreset").string();
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_TRUE(s->samplerLoaded);
    // The copy in the documents is named as the current preset, not the resource it was made from.
    EXPECT_EQ(s->currentPresetURL->path(), copy);
    // A changed resource does not replace the existing copy.
    ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset(f.a4, 50), f.dir.file("res/default.aupreset")));
    s->loadDefaultPreset();
    auto again = fnd::PropertyList::readFile(copy);
    ASSERT_TRUE(again.ok());
    // The resource was now built with 50 in place of 60, so a second copy would differ from the
    // content read at the start.
    EXPECT_EQ(again.value(), first);
    AudioUnitSampler::setResourceFolder(std::nullopt);
}

namespace {

// The state file at `path` is what the sampler holds now, and the model describes the same.
void expectSavedAndRefilled(AudioUnitSampler& s, const std::string& path) {
    // An ASSERT in this helper ends only the helper. The calling loop still runs its remaining
    // checks and cases.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    auto saved = fnd::PropertyList::readFile(path);
    ASSERT_TRUE(saved.ok());
    const auto state = s.sampler->AUAudioUnit()->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*saved.value().dictionary(), *state);
    EXPECT_EQ(s.preset->toDictionary().at("file-references"), state->at("file-references"));
}

}  // namespace

// A bank's patch and a single audio file each load, save the state at a destination whose folders
// are made, and refill the model; the preset file of the last plain load stays named. Missing
// sources and a patch the bank does not hold end with their line, nothing saved.
TEST_F(AudioUnitSamplerTest, SoundPatchAndSingleAudioFileLoadersSaveTheStateAndRefill) {
    Fixture f;
    const std::string bank = f.dir.file("tiny.sf2");
    {
        const auto bytes = makeSoundFont();
        // The stream is a temporary that closes at the end of this statement, so the whole bank is
        // on disk before a loader opens it.
        std::ofstream(bank, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto s = made();
    s->loadPreset(fnd::URL::fileURL(f.presetFile));
    // Every case, good or failing, is compared with this copy: these loaders must leave the URL of
    // the earlier preset alone.
    const auto named = s->currentPresetURL;
    ASSERT_TRUE(named.has_value());
    using Load = std::function<void(const std::string& to)>;
    // The destination is passed in when the case runs, because its path is built from the case's
    // own label.
    struct Case {
        const char* what;
        Load load;
        std::string failure;  // empty: succeeds
    };
    const std::string gone = f.dir.file("gone.sf2");
    const Case cases[] = {
        {"patch", [&](const std::string& to) { s->loadSoundPatch(fnd::URL::fileURL(bank), 0, 0, 0, fnd::URL::fileURL(to)); }, ""},
        {"file", [&](const std::string& to) { s->loadAudioFile(fnd::URL::fileURL(f.a4), fnd::URL::fileURL(to)); }, ""},
        {"missing bank",
         [&](const std::string& to) { s->loadSoundPatch(fnd::URL::fileURL(gone), 0, 0, 0, fnd::URL::fileURL(to)); },
         "AudioUnitSampler::loadSoundPatch(): ERROR: The source file " + gone + " does not exist."},
        {"missing program",
         [&](const std::string& to) { s->loadSoundPatch(fnd::URL::fileURL(bank), 0, 0, 7, fnd::URL::fileURL(to)); },
         "AudioUnitSampler::loadSoundPatch(): ERROR: "},
        {"missing file",
         [&](const std::string& to) { s->loadAudioFile(fnd::URL::fileURL(gone), fnd::URL::fileURL(to)); },
         "AudioUnitSampler::loadAudioFile(): ERROR: The source file " + gone + " does not exist."},
    };
    // One sampler serves all cases in order, so the failing ones run on a sampler that still holds
    // the audio file loaded just before them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the label "patch" this gives patch/two/out.aupreset, two folders that do not exist
        // yet and that no other case uses.
        const std::string to = f.dir.file(std::string(c.what) + "/two/out.aupreset");
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        c.load(to);
        const auto lines = drained(log);
        if (c.failure.empty()) {
            expectSavedAndRefilled(*s, to);
        } else {
            // Part of a line is enough here, since the missing program is listed with only the
            // prefix of its error.
            EXPECT_TRUE(hasText(lines, c.failure)) << log.text();
            EXPECT_FALSE(std::filesystem::exists(to));
        }
        // The destination is logged in the failing cases too, so this line does not show that
        // anything was saved.
        EXPECT_TRUE(hasLine(lines, "destination: " + to));
        EXPECT_EQ(s->currentPresetURL, named);
    }
}

// The minimal preset among the resources loads as the default does and names itself; without it the
// one line says where it was looked for. Every line carries the default loader's prefix.
TEST_F(AudioUnitSamplerTest, MinimalDefaultPresetLoadsFromTheResources) {
    Fixture f;
    const std::string res = f.dir.file("res");
    std::filesystem::create_directories(res);
    // The folder is still empty at this point, which makes the first load fail. The same sampler
    // then loads once the file has been written.
    AudioUnitSampler::setResourceFolder(res);
    auto s = made();
    fnd::MainQueue::drain();
    {
        fnd::LogCapture log;
        s->loadMinimalDefaultPreset();
        const auto lines = drained(log);
        // The whole line is compared, so the two spaces after "aupreset" are part of the expected
        // text.
        EXPECT_TRUE(hasLine(lines, "AudioUnitSampler::loadDefaultPreset(): ERROR: Could not find aupreset  " + res +
                                       "/minimal.aupreset in resources."))
            << log.text();
        EXPECT_FALSE(s->samplerLoaded);
        EXPECT_FALSE(s->currentPresetURL.has_value());
    }
    ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset(f.a4, 57), res + "/minimal.aupreset"));
    fnd::LogCapture log;
    s->loadMinimalDefaultPreset();
    const auto lines = drained(log);
    // Without this check an empty log would let the loop below pass without comparing anything.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.rfind("AudioUnitSampler::loadDefaultPreset()", 0), 0u) << line;
    EXPECT_TRUE(s->samplerLoaded);
    ASSERT_TRUE(s->currentPresetURL.has_value());
    // Unlike the default preset, this one is used in place: the URL is the resource itself and not
    // a copy in the documents.
    EXPECT_EQ(s->currentPresetURL->path(), res + "/minimal.aupreset");
    const auto state = s->sampler->AUAudioUnit()->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(s->preset->toDictionary().at("file-references"), state->at("file-references"));
    AudioUnitSampler::setResourceFolder(std::nullopt);
}
