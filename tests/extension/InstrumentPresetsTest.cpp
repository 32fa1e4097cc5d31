// The unit's state and presets, with the routing replaced by a recorder: full state, factory and
// user presets, their errors and the names they refuse.

#include <gtest/gtest.h>

#include <fstream>

#include "ExtensionFixtures.h"
#include "extension/audiounit/InstrumentPresets.h"
#include "extension/audiounit/ZOVQuintara_Parameters.h"
#include "kernel/ParameterAddresses.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"

namespace zq {
namespace {

// Drives an InstrumentPresets object against a real parameter tree and a scratch folder, with
// hooks that note what it applies. A test writes preset documents to disk or changes the tree,
// calls the presets object, then checks the values handed to setParameter, the calls of
// updateParameters, the tree's values and the captured log. The setParameter hook writes to the
// same tree that the parameterTree hook hands out, so an applied preset shows up in later states.
// Values set on the tree directly bypass the hook and so do not count as applied. Documents that
// carry kOther must be refused before a value is applied.
constexpr au::AudioComponentDescription kInstrument{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0};
// Differs from kInstrument in the subtype alone, so refusing a document that carries it proves the
// subtype takes part in the match.
constexpr au::AudioComponentDescription kOther{au::fourCC("aumu"), au::fourCC("wbrx"), au::fourCC("RKVN"), 0, 0};

class InstrumentPresetsTest : public ::testing::Test {
protected:
    // The body runs once the members below are built, so the scratch folder and the tree exist
    // when the presets object is made. The hooks capture this and read the members at call time,
    // which lets a test change samplerPath afterwards.
    InstrumentPresetsTest() {
        InstrumentPresets::Hooks hooks;
        hooks.parameterTree = [this] { return parameters.parameterTree; };
        hooks.setParameter = [this](std::int64_t index, float value) {
            // Recorded ahead of the tree lookup, so an index without a parameter in the tree would
            // still be counted.
            applied.emplace_back(index, value);
            // The routing ends in the tree's value, as the unit's does.
            if (auto p = parameters.parameterTree->parameterWithAddress(static_cast<au::AUParameterAddress>(index)))
                p->setValue(value);
        };
        hooks.updateParameters = [this] { ++updates; };
        hooks.sampler1PresetPath = [this] { return samplerPath; };
        hooks.logPrefix = [] { return std::string(" : ZOV Quintara Vozer (1)"); };
        hooks.internalName = [] { return std::string(); };
        presets = std::make_unique<InstrumentPresets>(kInstrument, fnd::URL::fileURL(dir.path().string(), true), hooks);
    }

    std::string factory(const std::string& name) const { return dir.file("Presets/Factory/" + name); }
    std::string user(const std::string& name) const { return dir.file("Presets/User/" + name); }

    // A document of `description` with Volume at `volume`.
    void writeDocument(const std::string& path, au::AudioComponentDescription description, float volume) {
        // Makes the parent folder itself, so a test can place documents before the presets object
        // has created its folders.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ZOVPreset preset;
        preset.set(description, 1, "Doc");
        preset.makeFrom(parameters.parameterTree.get());
        // Only the document's copy is changed, after the snapshot of the tree. The tree keeps its
        // own Volume, so a later change there shows that the document was applied.
        preset.patch->groups[0]->params[0]->value = volume;
        preset.patch->saveToFile(fnd::URL::fileURL(path));
    }

    test::ScratchDir dir;
    std::shared_ptr<ZOVQuintaraDSPKernelAdapter> adapter{ZOVQuintaraDSPKernelAdapter::create(std::string())};
    // Built from adapter, which must therefore stay declared above it: members are initialised in
    // declaration order.
    ZOVQuintara_Parameters parameters{adapter};
    // Index and value of each setParameter call, in call order; a whole preset adds 148 entries.
    std::vector<std::pair<std::int64_t, float>> applied;
    // Counts updateParameters calls, which the tests expect when setFullState refuses a document
    // and not when it accepts one.
    int updates = 0;
    std::optional<std::string> samplerPath;
    std::unique_ptr<InstrumentPresets> presets;
    fnd::LogCapture log;
};

// Walks the nested dictionaries down to the first parameter of the first group, which is Volume.
// Each level is dereferenced unchecked, so pass only a complete state.
float volumeOf(const fnd::PlistDictionary& state) {
    return static_cast<float>(*state.at("group 0").dictionary()->at("param 0").dictionary()->at("value").real());
}

TEST_F(InstrumentPresetsTest, FullStateIsStableAndStored) {
    auto first = presets->fullState();
    EXPECT_EQ(*first.at("name").string(), "ZOV Quintara Vozer Preset");
    EXPECT_EQ(*first.at("subtype").integer(), au::fourCC("zqnt"));
    // The count matches the tree's two groups, globals and velocity table, not its 148 parameters.
    EXPECT_EQ(*first.at("count").integer(), 2);
    EXPECT_EQ(presets->fullState(), first);
    // Asking for the state also keeps it: the stored copy equals what was just returned.
    EXPECT_EQ(presets->storedFullState(), first);
}

TEST_F(InstrumentPresetsTest, WritingOwnStateAppliesEveryValueOnce) {
    auto state = presets->fullState();
    presets->setFullState(state);
    // 20 global parameters plus 128 velocity entries make 148, so each one is applied exactly
    // once, the read-only reserved ones included.
    EXPECT_EQ(applied.size(), 148u);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(presets->storedFullState(), state);
}

TEST_F(InstrumentPresetsTest, ForeignOrMissingDocumentAppliesNothing) {
    auto before = presets->fullState();
    ZOVPreset other;
    other.set(kOther, 1, "Other");
    other.makeFrom(parameters.parameterTree.get());
    // Unlike the tree's 0.78, so the Volume check below would notice if this document got through.
    other.patch->groups[0]->params[0]->value = 0.1f;
    presets->setFullState(other.patch->toDictionary());
    presets->setFullState(std::nullopt);
    EXPECT_TRUE(applied.empty());  // checked before anything is applied
    // One refresh for each refused call: first the foreign document, then the missing one.
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(presets->storedFullState(), before);
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.78f);
    const auto text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::fullState() : ERROR: The component description of the patch does not match."),
              std::string::npos);
}

TEST_F(InstrumentPresetsTest, FactoryListingNumbersPresetsByPosition) {
    // The first listing creates the empty factory folder as a side effect. The plain file stream
    // below relies on that, since it makes no folders.
    EXPECT_TRUE(presets->factoryPresets().empty());
    EXPECT_TRUE(std::filesystem::is_directory(factory("")));
    std::ofstream(factory("a notes.txt")) << "x";
    // A folder with the preset extension must be skipped just like the text file, so the extension
    // alone does not qualify an entry.
    std::filesystem::create_directories(factory("folder.aupreset"));
    writeDocument(factory("b.aupreset"), kInstrument, 0.3f);
    writeDocument(factory("c.AUPRESET"), kInstrument, 0.4f);
    auto list = presets->factoryPresets();
    ASSERT_EQ(list.size(), 2u);
    // Numbers count accepted presets only: "a notes.txt" sorts before "b", yet "b" still gets 0.
    EXPECT_EQ(list[0], (au::AUAudioUnitPreset{"b", 0}));
    // The extension is matched whatever its case, and it is cut from the name.
    EXPECT_EQ(list[1], (au::AUAudioUnitPreset{"c", 1}));

    // Each is selectable, the upper-case file included.
    presets->setCurrentPreset(list[1]);
    EXPECT_EQ(presets->currentPreset(), list[1]);
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.4f);
    presets->setCurrentPreset(list[0]);
    EXPECT_EQ(presets->currentPreset(), list[0]);
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.3f);
    // Selecting a preset also refreshes the stored state, which now holds 0.3 and not the 0.4 of
    // the preset chosen before.
    EXPECT_FLOAT_EQ(volumeOf(*presets->storedFullState()), 0.3f);
}

TEST_F(InstrumentPresetsTest, FactorySelectionErrors) {
    writeDocument(factory("b.aupreset"), kInstrument, 0.3f);
    writeDocument(factory("foreign.aupreset"), kOther, 0.2f);
    auto list = presets->factoryPresets();
    ASSERT_EQ(list.size(), 2u);
    // Only numbers 0 and 1 exist here, so 5 is out of range.
    presets->setCurrentPreset(au::AUAudioUnitPreset{"nope", 5});
    presets->setCurrentPreset(list[1]);
    // Removed after the listing, so list[0] is still a valid number and name, and the selection
    // has to notice by itself that the file is gone.
    std::filesystem::remove(factory("b.aupreset"));
    presets->setCurrentPreset(list[0]);
    // None of the three failures may leave its preset as the current one.
    EXPECT_FALSE(presets->currentPreset().has_value());
    EXPECT_TRUE(applied.empty());
    const auto text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The preset number 5 is invalid."), std::string::npos);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The component description of the patch does not match."),
              std::string::npos);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The preset file 'b.aupreset' does not exist."),
              std::string::npos);
    presets->setCurrentPreset(std::nullopt);
    EXPECT_FALSE(presets->currentPreset().has_value());
}

TEST_F(InstrumentPresetsTest, PresetStateErrorsAndNoSideEffect) {
    writeDocument(user("mine.aupreset"), kInstrument, 0.6f);
    writeDocument(user("foreign.aupreset"), kOther, 0.6f);
    std::ofstream(user("broken.aupreset")) << "garbage";
    // A user preset has a negative number and is found by its name, given without the extension.
    auto good = presets->presetState({"mine", -1});
    ASSERT_TRUE(good.ok());
    EXPECT_FLOAT_EQ(volumeOf(*good), 0.6f);
    EXPECT_TRUE(applied.empty());  // a query applies nothing

    // One code covers files that are absent and names that are refused, the other covers files
    // that exist but are foreign or unreadable. "../User/mine" would resolve to the valid
    // mine.aupreset, so its failure comes from the name and not from a missing file.
    const std::pair<const char*, int> failures[] = {
        {"missing", -66742}, {"foreign", -10871}, {"broken", -10871}, {"../User/mine", -66742}, {"..", -66742},
    };
    for (const auto& [name, code] : failures) {
        auto r = presets->presetState({name, -1});
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().code, code) << name;
        EXPECT_EQ(r.error().description, "NSOSStatusErrorDomain");
    }
    EXPECT_TRUE(applied.empty());
}

TEST_F(InstrumentPresetsTest, PresetStateFailsWhenTheFolderCannotBeMade) {
    // A plain file takes the name of the parent folder, so Presets/User cannot be created beneath
    // it.
    std::ofstream(dir.file("Presets")) << "a file in the way";
    auto r = presets->presetState({"mine", -1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -66742);
    EXPECT_NE(test::drainedLog(log).find("ZOVQuintara_AudioUnit::ensureDirectoryExists() : ERROR: Creating required directory '"),
              std::string::npos);
    EXPECT_FALSE(InstrumentPresets::ensureDirectoryExists(fnd::URL::fileURL(dir.file("Presets/User"), true)));
    EXPECT_TRUE(InstrumentPresets::ensureDirectoryExists(fnd::URL::fileURL(dir.file("Presets"))));
}

// Without a documents folder the line says so, not that a folder at the root could not be made.
TEST_F(InstrumentPresetsTest, NoDocumentsFolderIsSaidAsTheCause) {
    // Neither a folder nor a hook is supplied, so the call has to end at the missing folder with
    // no tree to read.
    InstrumentPresets none(kInstrument, fnd::URL(), {});
    none.writeDefaultPresetIfNeeded();
    const std::string text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::ensureDirectoryExists() : ERROR: The presets have no folder: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("'/Presets/"), std::string::npos) << text;
    // Looks at the real root of the file system, so this fails on a machine that already has such
    // an entry.
    EXPECT_FALSE(std::filesystem::exists("/Presets"));
}

TEST_F(InstrumentPresetsTest, UserPresetSelection) {
    writeDocument(user("mine.aupreset"), kInstrument, 0.6f);
    presets->setCurrentPreset(au::AUAudioUnitPreset{"mine", -1});
    EXPECT_EQ(presets->currentPreset(), (au::AUAudioUnitPreset{"mine", -1}));
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.6f);
    EXPECT_EQ(applied.size(), 148u);

    presets->setCurrentPreset(au::AUAudioUnitPreset{"gone", -2});
    // A failed selection keeps the earlier preset as the current one.
    EXPECT_EQ(presets->currentPreset(), (au::AUAudioUnitPreset{"mine", -1}));
    const auto text = test::drainedLog(log);
    const auto missing = text.find("ZOVQuintara_AudioUnit::presetState() : ERROR: The preset file 'gone.aupreset' does not exist.");
    const auto restore = text.find("ZOVQuintara_AudioUnit::currentPreset() : ERROR: Unable to restore set for preset gone.aupreset");
    // Both lines must be found before they are compared: npos is the largest position, so a
    // missing second line would pass the order check.
    ASSERT_NE(missing, std::string::npos);
    ASSERT_NE(restore, std::string::npos);
    EXPECT_LT(missing, restore);
}

TEST_F(InstrumentPresetsTest, SaveAndLoadUserPresets) {
    parameters.parameterTree->parameterWithAddress(kClavorineVolume)->setValue(0.5f);
    // The User folder does not exist yet in this test, so saving has to create it. Here the name
    // includes the extension, unlike in presetState.
    presets->saveUserPreset("x.aupreset");
    parameters.parameterTree->parameterWithAddress(kClavorineVolume)->setValue(0.9f);
    presets->saveUserPreset("x.aupreset");  // replaces
    EXPECT_TRUE(applied.empty());           // saving applies nothing
    ZOVPreset read;
    // Read straight from disk, so the check does not depend on the loading code of the presets
    // object.
    read.patch->loadFromFile(fnd::URL::fileURL(user("x.aupreset")));
    EXPECT_TRUE(read.matches(kInstrument));
    EXPECT_FLOAT_EQ(read.patch->groups[0]->params[0]->value, 0.9f);

    // Moved away from the saved 0.9, so that value can come back only through the load.
    parameters.parameterTree->parameterWithAddress(kClavorineVolume)->setValue(0.1f);
    EXPECT_TRUE(presets->loadUserPreset("x.aupreset"));
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.9f);
    EXPECT_FALSE(presets->loadUserPreset("absent.aupreset"));
    writeDocument(user("f.aupreset"), kOther, 0.2f);
    EXPECT_FALSE(presets->loadUserPreset("f.aupreset"));
    EXPECT_FALSE(presets->loadUserPreset("../Factory/x.aupreset"));

    // Taken literally, this path would land in Presets, one level above the User folder.
    presets->saveUserPreset("../escape.aupreset");
    EXPECT_FALSE(std::filesystem::exists(dir.file("Presets/escape.aupreset")));
}

TEST_F(InstrumentPresetsTest, LoadPresetFileSkipsTheSamplersFileAndChecks) {
    writeDocument(dir.file("doc.aupreset"), kInstrument, 0.42f);
    // The file is now the one the sampler reports as loaded, so loading it again has to be
    // skipped.
    samplerPath = dir.file("doc.aupreset");
    presets->loadPresetFile(fnd::URL::fileURL(dir.file("doc.aupreset")));
    EXPECT_TRUE(applied.empty());
    samplerPath.reset();
    presets->loadPresetFile(fnd::URL::fileURL(dir.file("doc.aupreset")));
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.42f);
    auto text = test::drainedLog(log);
    EXPECT_NE(text.find("ZOVQuintara_AudioUnit::loadPresetFile() :  : Skipping preset loading due to the fact, that is the "
                        "same as the loaded file."),
              std::string::npos);

    // Only the real cause is said: a file that cannot be read is no mismatch; one of another unit is.
    const std::string mismatch =
        "ZOVQuintara_AudioUnit::loadPresetFile() : ERROR: The component description of the loaded preset does not match.";
    std::string nested;
    // Opens 600 dictionaries, closed again below. With the outer one the document is 601 deep but
    // still well formed, so depth and not broken markup is what sets it apart.
    for (int i = 0; i < 600; ++i) nested += "<dict><key>k</key>";
    nested += "<string>x</string>";
    for (int i = 0; i < 600; ++i) nested += "</dict>";
    std::ofstream(dir.file("deep.aupreset")) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>meta</key>"
                                             << nested << "</dict></plist>";
    writeDocument(dir.file("other.aupreset"), kOther, 0.1f);
    struct Case {
        const char* file;
        const char* said;
        // Whether the mismatch line must appear; it is checked both ways, so a file that could not
        // be read must not be reported as a mismatch too.
        bool mismatched;
    };
    const Case cases[] = {
        {"absent.aupreset", " does not exist.", false},
        {"deep.aupreset", "ZOVQuintara_Preset::loadFromFile() : ERROR: Could not read the file '", false},
        {"other.aupreset", "", true},
    };
    for (const auto& c : cases) {
        presets->loadPresetFile(fnd::URL::fileURL(dir.file(c.file)));
        text = test::drainedLog(log);
        EXPECT_NE(text.find(c.said), std::string::npos) << c.file << ": " << text;
        EXPECT_EQ(text.find(mismatch) != std::string::npos, c.mismatched) << c.file << ": " << text;
        // Emptied so that the next case does not find lines left by this one.
        log.clear();
    }
    // Still the value from doc.aupreset: none of the three failing files changed Volume, not even
    // the readable one holding 0.1.
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineVolume)->value(), 0.42f);
}

TEST_F(InstrumentPresetsTest, DefaultPresetIsWrittenUnlessTheUserHasOne) {
    presets->writeDefaultPresetIfNeeded();
    ASSERT_TRUE(std::filesystem::exists(factory("default.aupreset")));
    // Removed so that its absence at the end shows the second call wrote nothing.
    std::filesystem::remove(factory("default.aupreset"));
    // A user file of the same name is enough to hold back the factory one.
    writeDocument(user("default.aupreset"), kInstrument, 0.1f);
    presets->writeDefaultPresetIfNeeded();
    EXPECT_FALSE(std::filesystem::exists(factory("default.aupreset")));
    EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace zq
