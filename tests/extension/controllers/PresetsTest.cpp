// Preset actions: free user-preset names, the save dialog with its refusals and its real outcome,
// picking a preset in the browser, and the sampler-preset editor's copy, update and cancel.

#include <gtest/gtest.h>

#include <iterator>

#include "ControllerFixtures.h"
#include "extension/InstrumentHarness.h"
#include "platform/uikit/UITextField.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Takes the place of the real editor screen and just keeps what it is given. The test plays the
// user: it changes `preset` and then calls the delegate itself.
struct Editor : ui::UIViewController, PresetEditorScreen {
    void setHierarchyDelegate(HierarchyViewControllerDelegate* d) override { delegate = d; }
    void setPreset(std::shared_ptr<AU_Preset> p) override { preset = std::move(p); }
    HierarchyViewControllerDelegate* delegate = nullptr;
    std::shared_ptr<AU_Preset> preset;
};

// Runs a controller bound to a real audio unit. Prompts, refusals and the editor are all found as
// the controller presented by `host`, and saved files are looked up below `docs`.
class PresetsTest : public test::ControllerTest {
protected:
    void SetUp() override {
        vc = makeController();
        unit = bind(vc);
        ASSERT_TRUE(unit);
        // The factory is static and outlives the fixture, so TearDown has to clear it; otherwise
        // later tests would get this editor too.
        AudioUnitViewController::setPresetEditorFactory([] { return std::make_shared<Editor>(); });
    }
    void TearDown() override { AudioUnitViewController::setPresetEditorFactory({}); }

    fs::path user() const { return docs.path() / "Presets" / "User"; }
    // Null when nothing, or something other than an alert, is presented. The name prompt and the
    // refusals are both alerts, so callers tell them apart by title.
    std::shared_ptr<ui::UIAlertController> alert() const {
        return std::dynamic_pointer_cast<ui::UIAlertController>(host->presentedViewController());
    }
    // Answers the name prompt with `text` and OK.
    void answer(const std::string& text) {
        auto prompt = alert();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(prompt);
        ASSERT_EQ(prompt->title, "File name");
        // Replaces the offered name, so an empty `text` stands for a user who clears the field.
        prompt->textFields().front()->setText(text);
        ASSERT_TRUE(prompt->triggerAction("OK"));
        fnd::MainQueue::drain();
    }
    // Does nothing but drain when no alert is up.
    void dismissAlert() {
        if (auto a = alert()) a->triggerAction("OK");
        fnd::MainQueue::drain();
    }
    // Goes through the button as a user would. The result is null if anything other than the
    // test's editor was presented.
    std::shared_ptr<Editor> openEditor() {
        vc->buttonTest->sendActions(ui::UIControl::touchUpInside);
        return std::dynamic_pointer_cast<Editor>(host->presentedViewController());
    }
    // Reads the gain out of the sampler's own state, so it tells what the sampler holds and not
    // what a preset object says. 999 stands for a missing or non-numeric entry and equals none of
    // the gains the tests set.
    static double gainOf(InstrumentSampler& sampler) {
        const auto state = sampler.fullState();
        const auto* dict = state.dictionary();
        if (!dict || !dict->count("gain")) return 999;
        return dict->at("gain").asDouble().value_or(999);
    }

    std::shared_ptr<AudioUnitViewController> vc;
    std::shared_ptr<ZOVQuintara_AudioUnit> unit;
};

TEST_F(PresetsTest, FreeNames) {
    EXPECT_EQ(vc->testForPresetName("New Preset"), "New Preset");
    // An ofstream creates no folders, so the folder has to exist before the files are placed.
    fs::create_directories(user());
    std::ofstream(user() / "New Preset.aupreset") << "x";
    std::ofstream(user() / "New Preset (1).aupreset") << "x";
    std::ofstream(user() / "New Preset (3).aupreset") << "x";
    // The plain name, (1) and (3) are taken, so the gap at 2 is used instead of counting on to 4.
    EXPECT_EQ(vc->testForPresetName("New Preset"), "New Preset (2)");
    EXPECT_EQ(vc->testForPresetName("Other"), "Other");
}

TEST_F(PresetsTest, SaveDialog) {
    // The longest name a file can take with the extension (255 bytes): its temporary file too.
    const std::string longest(255 - 9, 'n');
    // 246 letters plus the 9 bytes of ".aupreset" make exactly 255.
    const std::string longestFile = longest + ".aupreset";
    struct Case {
        const char* typed;
        const char* caption;  // of the alert that refuses, or "" when saved
        const char* file;     // written in Presets/User
    };
    const Case cases[] = {
        {"", "", "New Preset.aupreset"},  // an emptied field takes the offered name
        {"", "", "New Preset (1).aupreset"},
        {"Mine", "", "Mine.aupreset"},
        {"Mine", "FILE EXISTS", nullptr},
        {"x/New Preset", "INVALID NAME", nullptr},
        {"../escape", "INVALID NAME", nullptr},
        {".hidden", "INVALID NAME", nullptr},
        {longest.c_str(), "", longestFile.c_str()},
    };
    // The order matters, because the cases share one folder: the first empty name takes "New
    // Preset", which leaves "New Preset (1)" for the second, and "Mine" is refused only because
    // the case before it saved that file.
    for (const auto& c : cases) {
        // The folder may not exist before the first save, and iterating over a missing folder
        // throws, hence the 0.
        const auto before = fs::exists(user()) ? std::distance(fs::directory_iterator(user()), fs::directory_iterator{}) : 0;
        // Cleared so that a banner left by the previous case cannot pass for this one's.
        vc->infoMessage->setText("");
        vc->onPresetFileSave();
        answer(c.typed);
        if (*c.caption) {
            auto refusal = alert();
            ASSERT_TRUE(refusal) << c.typed;
            EXPECT_EQ(refusal->title, c.caption) << c.typed;
            EXPECT_EQ(vc->infoMessage->text(), "") << c.typed << ": no banner";
            dismissAlert();
            // Compares the number of entries, so a file written under any new name would show up
            // as well.
            EXPECT_EQ(std::distance(fs::directory_iterator(user()), fs::directory_iterator{}), before) << c.typed;
            // The prompt comes back with the name as typed, to be changed; Cancel leaves it.
            auto prompt = alert();
            ASSERT_TRUE(prompt) << c.typed;
            EXPECT_EQ(prompt->title, "File name") << c.typed;
            ASSERT_EQ(prompt->textFields().size(), 1u);
            EXPECT_EQ(prompt->textFields().front()->text(), c.typed);
            // Ends the round of prompts, so that the next case starts with nothing presented.
            ASSERT_TRUE(prompt->triggerAction("Cancel"));
            fnd::MainQueue::drain();
            EXPECT_FALSE(alert()) << c.typed;
        } else {
            EXPECT_TRUE(fs::is_regular_file(user() / c.file)) << c.typed;
            EXPECT_EQ(vc->infoMessage->text(), "The current preset will be saved in the 'Presets/User' folder and can be managed there.");
        }
    }
    EXPECT_FALSE(fs::exists(docs.path() / "escape.aupreset"));
    EXPECT_FALSE(fs::exists(docs.path() / "Presets" / "New Preset.aupreset"));

    // A taken name changed in the prompt that comes back is saved under the new name; the taken file stays.
    const auto mine = fs::last_write_time(user() / "Mine.aupreset");
    vc->onPresetFileSave();
    answer("Mine");
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, "FILE EXISTS");
    dismissAlert();
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->textFields().front()->text(), "Mine");
    // Appends to the text in the field, "Mine" plus " 2", as a user correcting the name would.
    answer(alert()->textFields().front()->text() + " 2");
    EXPECT_TRUE(fs::is_regular_file(user() / "Mine 2.aupreset"));
    // An unchanged write time shows that the taken file was not even rewritten with the same
    // content.
    EXPECT_EQ(fs::last_write_time(user() / "Mine.aupreset"), mine);
    EXPECT_FALSE(alert());

    // Cancel writes nothing.
    vc->onPresetFileSave();
    ASSERT_TRUE(alert()->triggerAction("Cancel"));
    fnd::MainQueue::drain();
    // This is the name the prompt would have offered, as the first two cases took "New Preset" and
    // "New Preset (1)".
    EXPECT_FALSE(fs::exists(user() / "New Preset (2).aupreset"));
}

TEST_F(PresetsTest, AFailedWriteSaysWhy) {
    fnd::LogCapture log;
    // With the 9 bytes of the extension this gives the 309 bytes quoted in the expected message.
    const std::string tooLong(300, 'x');
    struct Case {
        std::string typed;
        bool blockFolder;    // a file where the user-preset folder should be
        std::string banner;  // the reason after "The preset could not be saved: "
        std::string logged;
    };
    const Case cases[] = {
        {tooLong, false,
         "the name is longer than the file system takes: 309 bytes with its extension, at most 255.",
         "ZOVQuintara_AudioUnit::saveUserPreset() : ERROR: Could not save the preset: the name is longer than the file "
         "system takes: 309 bytes with its extension, at most 255."},
        {"Blocked", true, "is not a folder.", "ZOVQuintara_Preset::saveToFile() : ERROR: Could not save the file '"},
    };
    for (const auto& c : cases) {
        // Removes whatever the previous case left, be it a folder or a file, and then makes only
        // the parent, so that the user folder itself is missing.
        fs::remove_all(user());
        fs::create_directories(user().parent_path());
        // A regular file now holds the folder's name, so the folder can be neither used nor
        // created.
        if (c.blockFolder) std::ofstream(user()) << "not a folder";
        vc->onPresetFileSave();
        answer(c.typed);
        const std::string text = vc->infoMessage->text();
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(text.rfind("The preset could not be saved: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.banner), std::string::npos) << text;
        EXPECT_NE(test::drainedLog(log).find(c.logged), std::string::npos) << c.banner;
        // In the blocked case the path is a file on purpose. Otherwise the folder may be missing
        // or empty, and existence is tested first because is_empty throws on a missing path.
        if (!c.blockFolder) {
            EXPECT_TRUE(!fs::exists(user()) || fs::is_empty(user())) << "nothing written";
        }
    }
}

TEST_F(PresetsTest, PickingAPresetInTheBrowserLoadsIt) {
    vc->setParameter(0, 0.2f);
    vc->onPresetFileSave();
    answer("Quiet");
    // Moves the parameter away from the saved 0.2, so that only loading the file can bring that
    // value back.
    vc->setParameter(0, 0.9f);
    vc->onPresetFileSelect(0, (user() / "Quiet.aupreset").string());
    fnd::MainQueue::drain();
    EXPECT_FLOAT_EQ(unit->parameterTree()->parameterWithAddress(0)->value(), 0.2f);
}

TEST_F(PresetsTest, TheEditorWorksOnACopyAndItsUpdateReachesBothHalvesOfTheKeyboard) {
    // Plays one key for 11000 of 12000 frames and returns the RMS of the left channel. 0x90 and
    // 0x80 are MIDI note on and note off, here with velocity 100 for the attack. Each call renders
    // through a new harness.
    auto level = [&](std::uint8_t key) {
        test::Harness render(unit);
        render.render(12000, {{0, {0x90, key, 100}}, {11000, {0x80, key, 0}}});
        return test::rms(render.left, 0, 12000);
    };
    // One even and one odd key, because the two samplers share the keyboard that way; a single key
    // would miss an update that reached just one of them.
    const double even = level(60), odd = level(61);
    // The levels measured after the update are compared with half of these, which means something
    // only if the keys sound to begin with.
    ASSERT_GT(even, 1e-4);
    ASSERT_GT(odd, 1e-4);

    auto editor = openEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->delegate, static_cast<HierarchyViewControllerDelegate*>(vc.get()));
    ASSERT_TRUE(editor->preset);
    EXPECT_NE(editor->preset, unit->getPreset()) << "the editor works on a copy";
    editor->preset->gain->value = -24;
    EXPECT_NE(gainOf(*unit->getSampler1()), -24) << "edits stay in the copy until the update";

    // Reports from the completion of the dismissal, so the controller hears of the update once the
    // editor is gone. The lambda holds `editor` by reference, so the variable must stay as it is
    // until the queue is drained.
    editor->dismiss(true, [&] { editor->delegate->onHierarchyUpdate(editor->preset); });
    fnd::MainQueue::drain();
    EXPECT_EQ(vc->infoMessage->text(), "The preset was saved to documents.");
    EXPECT_TRUE(fs::is_regular_file(docs.path() / "Edited.aupreset"));
    EXPECT_DOUBLE_EQ(gainOf(*unit->getSampler1()), -24);
    EXPECT_DOUBLE_EQ(gainOf(*unit->getSampler2()), -24);
    // Asks only for less than half the earlier level, which leaves room for small differences
    // between renders.
    EXPECT_LT(level(60), even * 0.5) << "an even key plays the edited preset";
    EXPECT_LT(level(61), odd * 0.5) << "an odd key too";

    // Cancel drops the edits.
    editor = openEditor();
    ASSERT_TRUE(editor);
    editor->preset->gain->value = 0;
    editor->dismiss(true, [&] { editor->delegate->onHierarchyCancel(); });
    fnd::MainQueue::drain();
    EXPECT_FALSE(vc->editingPreset);
    // The gain is still -24 from the update: cancelling neither applies the 0 nor goes back to the
    // state before that update.
    EXPECT_DOUBLE_EQ(gainOf(*unit->getSampler1()), -24);
    EXPECT_DOUBLE_EQ(gainOf(*unit->getSampler2()), -24);
}

TEST_F(PresetsTest, UpdateOutcomesWithAndWithoutAPresetFileBehindTheSampler) {
    // The edited file cannot be written: the banner says so.
    fs::create_directories(docs.path() / "Edited.aupreset" / "inside");
    // A folder with something in it now sits at the path of the edited file, so no file can be put
    // there.
    auto editor = openEditor();
    ASSERT_TRUE(editor);
    // Called directly while the editor is still presented, which is why the test dismisses it by
    // hand afterwards.
    vc->onHierarchyUpdate(editor->preset);
    EXPECT_EQ(vc->infoMessage->text(), "The preset could not be saved.");
    host->dismiss(false);
    fnd::MainQueue::drain();

    // No preset file behind the first sampler: the edited sampler state is saved under a typed name.
    const auto current = unit->getSampler1()->currentPresetURL();
    ASSERT_TRUE(current);
    // The sampler keeps its URL, but the file it names is gone; the editor opened next therefore
    // starts from this situation.
    fs::remove(current->path());
    editor = openEditor();
    ASSERT_TRUE(editor);
    editor->preset->gain->value = -12;
    // Frees `host` so that the name prompt can be presented; `editor` still holds the preset that
    // is handed over in the loop.
    host->dismiss(false);
    fnd::MainQueue::drain();
    // A name refused (one taken in the documents folder, one that leaves it) writes nothing, keeps the file
    // there as it was, and brings the prompt back with the name as typed.
    const std::string mine = "a preset of the user's own";
    std::ofstream(docs.path() / "Taken.aupreset") << mine;
    struct Case {
        const char* typed;
        const char* caption;  // of the alert that refuses, or "" when saved
    };
    const Case cases[] = {{"Taken", "FILE EXISTS"}, {"../escape", "INVALID NAME"}, {"", ""}};
    // The same edited preset is handed over for all three names, so the last case also shows that
    // the two refusals before it did not use it up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        vc->infoMessage->setText("");
        vc->onHierarchyUpdate(editor->preset);
        auto prompt = alert();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->textFields().front()->text(), "Edit");
        answer(c.typed);
        if (*c.caption) {
            std::ifstream taken(docs.path() / "Taken.aupreset");
            // The extra parentheses around the first iterator keep this from being read as a
            // function declaration.
            const std::string kept((std::istreambuf_iterator<char>(taken)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(kept == mine) << "the file there was replaced";
            // Here the name is taken relative to the documents folder, so "../escape" would land
            // in its parent.
            EXPECT_FALSE(fs::exists(docs.path().parent_path() / "escape.aupreset"));
            // A refused name must not fall back to the offered "Edit" either.
            EXPECT_FALSE(fs::exists(docs.path() / "Edit.aupreset"));
            auto refusal = alert();
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->title, c.caption);
            EXPECT_EQ(vc->infoMessage->text(), "") << "no banner";
            dismissAlert();
            prompt = alert();
            ASSERT_TRUE(prompt);
            EXPECT_EQ(prompt->title, "File name");
            EXPECT_EQ(prompt->textFields().front()->text(), c.typed);
            ASSERT_TRUE(prompt->triggerAction("Cancel"));
            fnd::MainQueue::drain();
            EXPECT_FALSE(alert());
            // The checks below the branch apply only to the saved case, the empty text that takes
            // the offered "Edit".
            continue;
        }
        EXPECT_TRUE(fs::is_regular_file(docs.path() / "Edit.aupreset"));
        // The extension must be added just once to the offered name.
        EXPECT_FALSE(fs::exists(docs.path() / "Edit.aupreset.aupreset"));
        EXPECT_FALSE(fs::exists(user() / "Edit.aupreset")) << "not the instrument's preset";
        // The file was removed behind the first sampler, so this makes sure that the edited gain
        // arrives at the second one as well.
        EXPECT_DOUBLE_EQ(gainOf(*unit->getSampler2()), -12);
        EXPECT_EQ(vc->infoMessage->text(), "The preset was saved to documents.");
    }
}

}  // namespace
}  // namespace zq
