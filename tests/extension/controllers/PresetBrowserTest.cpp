// The preset browser over preset folders the tests build: row kinds and placement, folder toggles,
// choosing, deleting after a confirmation (only inside the preset folders, never through a link),
// and export after the table reused its cells for other rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "extension/audiounit/InstrumentPresets.h"
#include "extension/audiounit/ZOVQuintara_Parameters.h"
#include "extension/controllers/FileViewControllerPresets.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIWindow.h"
#include "shared/midi/Globals.h"
#include "tests/shared/ui/FileTreeFixtures.h"

namespace zq {
namespace {

using zqtest::TempFolder;

// Runs the preset browser over a temporary documents folder and checks its rows, its questions
// before deleting and what it reports to its delegate. The fixture points the shared file manager
// at that folder and presents the browser from a root controller in a window; the delegate here
// records the reports as text, in order. The browser does much of its work on the main queue, so
// the tests drain it after an action before they look at the result. Files are made before the
// browser is opened, since the rows are built from the folder then.
struct RecordingDelegate : FileViewControllerPresetsDelegate {
    std::vector<std::string> calls;
    void onPresetFileSelect(std::int64_t index, const std::string& path) override {
        calls.push_back("select " + std::to_string(index) + " " + path);
    }
    void onPresetFileSave() override { calls.push_back("save"); }
    void onPresetFileImport() override { calls.push_back("import"); }
    void onPresetFileExport(const std::string& file) override { calls.push_back("export " + file); }
};

// Holds the window, the root controller and the temporary folder of one test. Rows are addressed
// by their number in the open list, so the numbers shift whenever a folder opens or closes or an
// entry is deleted.
class PresetBrowser : public ::testing::Test {
protected:
    // Work left on the main queue is run first, so that it cannot act on this test's window or
    // folder.
    void SetUp() override {
        fnd::MainQueue::drain();
        useDocuments(std::vector<fnd::URL>{fnd::URL::fileURL(docs.path, true)});
        factory = docs.path + "/Presets/Factory";
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // The file manager is shared by the whole process, so the override has to be taken back, or
    // later tests would look into a folder that is gone.
    void TearDown() override {
        fnd::MainQueue::drain();
        useDocuments(std::nullopt);
    }
    // What the file manager gives as the documents folders (none: the bundle's own folder).
    static void useDocuments(std::optional<std::vector<fnd::URL>> urls) {
        // Three inputs differ here: no value restores the bundle's own folder, a list with a URL
        // replaces it, and an empty list means that there is no documents folder.
        fnd::FileManager::defaultManager().overrideURLs(fnd::SearchPathDirectory::documentDirectory, std::move(urls));
    }
    // The set and the delegate are given before the browser is presented, because loading its view
    // already fills the table. Calling it again replaces the browser.
    void open(bool user = false) {
        browser = std::make_shared<FileViewControllerPresets>();
        browser->loadUserFolder = user;
        browser->setPresetsDelegate(&delegate);
        root->present(browser, false);
        fnd::MainQueue::drain();
        // A plain pointer into the browser, which owns the table; it has to be fetched anew with
        // each browser.
        table = browser->fileTableView.get();
    }
    // Tells whether the browser is still the root's presented controller, which is how the tests
    // see that it closed itself.
    bool shown() const { return root->presentedViewController() == browser; }
    std::shared_ptr<ui::UITableViewCell> cell(int row) { return table->cellForRow({0, row}); }
    template <typename T>
    T* part(int row, std::size_t i) {
        // Finds a part of a row by its place in the cell: 0 the reference view, 1 the icon, 2 the
        // name, 3 the size, 4 the export button. The result is null if the view there has another
        // type.
        return dynamic_cast<T*>(cell(row)->contentView()->subviews().at(i).get());
    }
    // Gives one text per row, made of the cell's reuse identifier and its label, so that kind,
    // name and order are compared together.
    std::vector<std::string> rowTexts() {
        std::vector<std::string> out;
        for (int r = 0; r < table->numberOfRows(0); ++r) {
            auto c = cell(r);
            // An info row has its label as the first subview; the other kinds have the name label
            // at place 2.
            auto* l = dynamic_cast<ui::UILabel*>(c->contentView()->subviews().at(c->reuseIdentifier() == "FolderInfoItem" ? 0 : 2).get());
            out.push_back(c->reuseIdentifier() + ": " + l->text());
        }
        return out;
    }
    // Taps a row and runs what the tap queued, so the list or the delegate is up to date on
    // return.
    void select(int row) {
        table->tapRow({0, row});
        fnd::MainQueue::drain();
    }

    TempFolder docs;
    std::string factory;
    RecordingDelegate delegate;
    std::shared_ptr<ui::UIWindow> window = std::make_shared<ui::UIWindow>(CGRect{0, 0, 800, 600});
    std::shared_ptr<ui::UIViewController> root = std::make_shared<ui::UIViewController>();
    std::shared_ptr<FileViewControllerPresets> browser;
    FileTableViewPresets* table = nullptr;
};

TEST_F(PresetBrowser, RowsShowEachKindOfEntryAndFoldersOpenInPlace) {
    // Ten characters of content, which the size label must show as "10 bytes".
    docs.make("Presets/Factory/Piano.aupreset", "0123456789");
    docs.make("Presets/Factory/bright.FullState");
    docs.make("Presets/Factory/Info.txt");
    docs.make("Presets/Factory/notes.pdf");
    docs.make("Presets/Factory/sub/info.txt", "Warm pianos");
    docs.make("Presets/Factory/sub/deep.AUPRESET");
    docs.make("Presets/Factory/sub/inner/x.aupresetx");
    docs.make("Presets/Factory/sub/.DS_Store");
    open();
    EXPECT_EQ(table->mode, "factory");
    // Names are ordered with capitals before small letters, so Info.txt and Piano come before
    // bright, and the folder takes its place by name.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"Item: Unsupported File ( 'Info.txt' )", "SoundItem: Piano.aupreset",
                                                    "SoundItem: bright.FullState",
                                                    "Item: Unsupported File ( 'notes.pdf' )", "FolderItem: sub"}));
    EXPECT_EQ(part<ui::UILabel>(1, 3)->text(), "10 bytes");

    fnd::LogCapture log;
    select(4);
    fnd::MainQueue::drain();
    // Five rows and the three entries of sub make eight. The .DS_Store file is not counted;
    // opening the folder even deletes it from the disk.
    EXPECT_TRUE(log.contains("new count: 8\n"));
    EXPECT_TRUE(shown());
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"Item: Unsupported File ( 'Info.txt' )", "SoundItem: Piano.aupreset",
                                                    "SoundItem: bright.FullState",
                                                    "Item: Unsupported File ( 'notes.pdf' )", "FolderItem: sub",
                                                    "SoundItem: deep.AUPRESET", "FolderInfoItem: Info: Warm pianos",
                                                    "FolderItem: inner"}));
    EXPECT_FALSE(std::filesystem::exists(factory + "/sub/.DS_Store"));
    // Placement follows the reference view: 20 points per level for the icon, 54 + 20 for labels.
    select(7);
    ASSERT_EQ(table->numberOfRows(0), 9);
    const auto ref = part<ui::UIImageView>(8, 0)->frame();
    // The file lies two levels down: 2 x 20 = 40 points for the icon, and 54 + 40 = 94 for the
    // labels.
    EXPECT_EQ(part<ui::UIImageView>(8, 1)->frame().origin.x, ref.origin.x + 40);
    EXPECT_EQ(part<ui::UILabel>(8, 2)->frame().origin.x, ref.origin.x + 94);
    EXPECT_EQ(part<ui::UILabel>(8, 3)->frame().origin.x, ref.origin.x + 94);
    // The extension has to match as a whole; beginning like a supported one is not enough.
    EXPECT_EQ(part<ui::UILabel>(8, 2)->text(), "Unsupported File ( 'x.aupresetx' )");
    // Closing the folder takes its whole subtree out of the rows.
    select(4);
    // Of nine rows four go: the three of sub and the one inside inner, although inner itself was
    // not closed.
    EXPECT_EQ(table->numberOfRows(0), 5);
    // Cells are reused, so a row at the top level must be set back to an indent of 0 even if its
    // cell showed a deeper row before.
    EXPECT_EQ(part<ui::UIImageView>(1, 1)->frame().origin.x, ref.origin.x);
}

TEST_F(PresetBrowser, ChoosingAPresetHandsItOverAndClosesOtherFilesKeepItOpen) {
    docs.make("Presets/Factory/a.pdf");
    docs.make("Presets/Factory/b.aupreset");
    docs.make("Presets/Factory/c.fullstate");
    open();
    fnd::LogCapture log;
    // An unsupported file is refused with a warning: nothing is reported and the browser stays
    // open for another choice.
    select(0);
    EXPECT_TRUE(log.contains("FileTableViewPresets::didSelectRowAt : WARNING: The file format is not supported."));
    EXPECT_TRUE(shown());
    EXPECT_TRUE(delegate.calls.empty());
    select(2);
    // The report carries the row number and the full path, and the browser has closed by the time
    // the queue is drained.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"select 2 " + factory + "/c.fullstate"}));
    EXPECT_FALSE(shown());

    open();
    // Removed after the rows were built, so row 1 names a file that no longer exists. The
    // existence check is made at the moment of choosing.
    std::filesystem::remove(factory + "/b.aupreset");
    select(1);
    EXPECT_TRUE(log.contains("FileTableViewPresets::didSelectRowAt : ERROR: The file '" + factory +
                             "/b.aupreset' does not exist."));
    EXPECT_TRUE(shown());
    EXPECT_EQ(table->currentFile, factory + "/b.aupreset");

    // The set buttons switch sets in place; save and import close first, then report.
    browser->buttonUser->tap();
    EXPECT_EQ(table->mode, "user");
    // The test made no User folder; switching to that set creates it, and an empty list is shown.
    EXPECT_TRUE(std::filesystem::is_directory(docs.path + "/Presets/User"));
    EXPECT_EQ(table->numberOfRows(0), 0);
    browser->buttonSave->tap();
    // Still the one selection from before: saving is reported after the browser has closed, so
    // nothing may arrive until the queue is drained.
    EXPECT_EQ(delegate.calls.size(), 1u);
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate.calls.back(), "save");
    EXPECT_FALSE(shown());
}

TEST_F(PresetBrowser, DeleteAsksFirstAndRemovesOnlyThatEntryInsideThePresetFolders) {
    TempFolder outside;
    outside.make("target.aupreset");
    docs.make("Presets/User/keep.aupreset");
    docs.make("Presets/User/old.aupreset");
    docs.make("Presets/User/pack/p.aupreset");
    // The link points to a folder outside the documents, so a delete that followed it would remove
    // the target's files.
    std::filesystem::create_directory_symlink(outside.path, docs.path + "/Presets/User/shortcut");
    open(true);
    ASSERT_EQ(table->numberOfRows(0), 4);  // keep, old, pack, shortcut

    // Asks to delete a row and answers the alert with the named button. commitDelete removes
    // nothing itself; it keeps the path in pendingFile until the answer comes.
    auto answer = [&](int row, const std::string& button) {
        table->commitDelete({0, row});
        fnd::MainQueue::drain();
        auto* alert = dynamic_cast<ui::UIAlertController*>(root->topPresentedController());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title, "Delete Files");
        EXPECT_EQ(alert->message(), "Do You really want to delete the file (or folder)? \nThis cannot be undone!");
        EXPECT_TRUE(alert->triggerAction(button));
        fnd::MainQueue::drain();
    };
    answer(1, "Cancel");
    EXPECT_TRUE(std::filesystem::exists(docs.path + "/Presets/User/old.aupreset"));
    // Cancelling must also forget the path, so that a later confirmation cannot apply to it.
    EXPECT_EQ(table->pendingFile, "");
    answer(1, "OK");
    EXPECT_FALSE(std::filesystem::exists(docs.path + "/Presets/User/old.aupreset"));
    EXPECT_TRUE(std::filesystem::exists(docs.path + "/Presets/User/keep.aupreset"));
    EXPECT_EQ(table->mode, "user");
    // The remaining rows are keep, pack and shortcut, so pack is now row 1 and shortcut row 2.
    ASSERT_EQ(table->numberOfRows(0), 3);  // shown again
    // A link is removed itself; what it points to stays. A folder goes with its content.
    answer(2, "OK");
    EXPECT_TRUE(std::filesystem::exists(outside.path + "/target.aupreset"));
    // symlink_status looks at the link itself; a plain exists would follow it and answer for the
    // target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(docs.path + "/Presets/User/shortcut")));
    answer(1, "OK");
    EXPECT_FALSE(std::filesystem::exists(docs.path + "/Presets/User/pack"));
    EXPECT_TRUE(shown());

    // A path outside the preset folders, or a set folder itself, is never removed.
    fnd::LogCapture log;
    // The last two begin with the path of the User folder but resolve to Presets and to Presets/x,
    // both outside that set. Comparing the start of the text alone would let them through.
    for (const std::string& path : {outside.path + "/target.aupreset", docs.path + "/Presets/User",
                                    docs.path + "/Presets/User/../../Presets", docs.path + "/Presets/User/../x"}) {
        // Set directly, without the alert, so that the check inside deleteFile is what is tested.
        table->pendingFile = path;
        table->deleteFile();
        EXPECT_EQ(table->pendingFile, "");
    }
    EXPECT_TRUE(std::filesystem::exists(outside.path + "/target.aupreset"));
    EXPECT_TRUE(std::filesystem::exists(docs.path + "/Presets/User/keep.aupreset"));
    // This path lies inside the User set and is allowed, but nothing is there: the error is
    // logged.
    table->pendingFile = docs.path + "/Presets/User/gone.aupreset";
    table->deleteFile();
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("FileTableViewPresets::deleteFile() : ERROR: The file for deletion (" + docs.path +
                             "/Presets/User/gone.aupreset) does not exist."));
}

// In the window: a row dragged to the left shows its Delete button, whose click asks first; the Delete and
// Backspace keys ask for the row the arrows selected, and the alert's keys answer. Only "OK" deletes.
TEST_F(PresetBrowser, ASwipedRowsDeleteButtonAndTheDeleteKeyAskBeforeTheyDelete) {
    const std::string user = docs.path + "/Presets/User";
    docs.make("Presets/User/a.aupreset");
    docs.make("Presets/User/b.aupreset");
    docs.make("Presets/User/pack/p.aupreset");
    open(true);
    ASSERT_EQ(table->numberOfRows(0), 3);  // a, b, pack
    // Touch times have to increase. Each use adds to this clock, so that the separate gestures are
    // a second apart.
    double now = 10;
    // Gives a point in the window's coordinates, which the touches need, at x points from the
    // row's left edge and in the middle of its height.
    auto at = [&](int row, CGFloat x) {
        const CGRect r = table->convert(table->rectForRow({0, row}), nullptr);
        return cg::CGPoint{r.minX() + x, r.midY()};
    };
    // Drags from 100 to 220 points before the right edge, in four steps of 30, then clicks 40
    // points before that edge, where the button has appeared.
    auto swipeAndClickDelete = [&](int row) {
        const CGFloat width = table->bounds().width();
        window->sendTouchBegan(1, at(row, width - 100), now += 1);
        for (int i = 1; i <= 4; ++i) window->sendTouchMoved(1, at(row, width - 100 - 30 * i), now += 0.1);
        window->sendTouchEnded(1, at(row, width - 220), now += 0.1);
        // The button gets its place during layout, so this has to happen before it can be hit.
        window->layoutIfNeeded();
        ASSERT_EQ(table->indexPathForSwipedRow(), (ui::IndexPath{0, row}));
        window->sendTouchBegan(1, at(row, width - 40), now += 1);
        window->sendTouchEnded(1, at(row, width - 40), now += 0.05);
        fnd::MainQueue::drain();
    };
    // Returns the alert on top, or null if there is none. The controller that presents it owns it,
    // so the pointer is used before the alert is answered.
    auto confirmation = [&]() -> ui::UIAlertController* {
        fnd::MainQueue::drain();
        auto* alert = dynamic_cast<ui::UIAlertController*>(root->topPresentedController());
        if (alert) {
            EXPECT_EQ(alert->title, "Delete Files");
        }
        return alert;
    };
    auto answer = [&](ui::UIAlertController* alert, const std::string& button) {
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->triggerAction(button));
        fnd::MainQueue::drain();
    };

    swipeAndClickDelete(1);
    auto* alert = confirmation();
    // The path is that of the swiped row, taken before the user has answered.
    EXPECT_EQ(table->pendingFile, user + "/b.aupreset");
    answer(alert, "Cancel");
    EXPECT_TRUE(std::filesystem::exists(user + "/b.aupreset"));
    EXPECT_EQ(table->pendingFile, "");
    swipeAndClickDelete(2);
    answer(confirmation(), "OK");
    EXPECT_FALSE(std::filesystem::exists(user + "/pack"));
    // The folder went together with its content, leaving a and b.
    ASSERT_EQ(table->numberOfRows(0), 2);

    // The keyboard alone: Down selects the first row, Delete asks, Escape cancels; Backspace asks, Return
    // confirms. The rows keep the keyboard after each answer.
    EXPECT_TRUE(window->sendKey(ui::UIKey::down));
    EXPECT_TRUE(window->sendKey(ui::UIKey::deleteForward));
    ASSERT_NE(confirmation(), nullptr);
    EXPECT_TRUE(window->sendKey(ui::UIKey::escape));
    fnd::MainQueue::drain();
    EXPECT_TRUE(std::filesystem::exists(user + "/a.aupreset"));
    // Down is not sent again: the row selected before the cancelled question is still the one that
    // Backspace asks about.
    EXPECT_TRUE(window->sendKey(ui::UIKey::backspace));
    ASSERT_NE(confirmation(), nullptr);
    EXPECT_TRUE(window->sendKey(ui::UIKey::returnKey));
    fnd::MainQueue::drain();
    EXPECT_FALSE(std::filesystem::exists(user + "/a.aupreset"));
    EXPECT_TRUE(std::filesystem::exists(user + "/b.aupreset"));
    EXPECT_EQ(table->numberOfRows(0), 1);
    EXPECT_TRUE(shown());
    // Moving through the rows with the arrows and confirming the alert with Return must not count
    // as choosing a preset.
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(PresetBrowser, ExportHandsTheRowsOwnFileAfterCellsWereReused) {
    docs.make("Presets/Factory/A.fullstate");
    docs.make("Presets/Factory/b.aupreset");
    docs.make("Presets/Factory/c/x.aupreset");
    open();
    // Lay out the closed rows, then open the folder: the full-state row now gets the cell that
    // showed b.aupreset, with that row's button.
    for (int r = 0; r < 3; ++r) cell(r);
    // Opening c adds x.aupreset below it as row 3 and lays the rows out again with the cells
    // already made.
    select(2);
    ASSERT_EQ(table->numberOfRows(0), 4);  // A, b, c, c/x
    struct Case {
        int row;
        std::string exported;  // empty: nothing handed over, the browser stays
    };
    for (const Case& c : {Case{0, ""}, Case{1, factory + "/b.aupreset"}, Case{3, factory + "/c/x.aupreset"}}) {
        // A successful export closes the browser, so it is opened again. After the refused export
        // it is still open, and tapping row 2 then would close the folder and remove row 3.
        if (!shown()) {
            open();  // a new walk: the folder is closed again
            select(2);
        }
        delegate.calls.clear();
        auto* button = part<ui::UIButton>(c.row, 4);
        // The button finds its file by this tag, so a reused cell must be given the number of the
        // row it now shows; the old tag would export another row's file.
        EXPECT_EQ(button->tag, c.row);
        button->tap();
        fnd::MainQueue::drain();
        // A full-state row has the button too, but tapping it reports nothing and leaves the
        // browser open.
        if (c.exported.empty()) {
            EXPECT_TRUE(delegate.calls.empty()) << c.row;
            EXPECT_TRUE(shown());
        } else {
            EXPECT_EQ(delegate.calls, (std::vector<std::string>{"export " + c.exported})) << c.row;
            EXPECT_FALSE(shown());
        }
    }
    // A tag that is no row of the list does nothing.
    open();
    ui::UIButton stray;
    // The list has far fewer rows, so the tag must be checked against their number before it is
    // used as an index.
    stray.tag = 99;
    table->onButtonExport(stray);
    fnd::MainQueue::drain();
    EXPECT_TRUE(shown());
}

// The chosen file reaches the unit's preset loader, as the instrument's view controller passes it on.
TEST_F(PresetBrowser, ChoosingAFactoryPresetLoadsItIntoTheUnit) {
    // The same description is written into the presets and given to the loader, so that the files
    // belong to the instrument that loads them.
    constexpr au::AudioComponentDescription kInstrument{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0};
    std::shared_ptr<ZOVQuintaraDSPKernelAdapter> adapter{ZOVQuintaraDSPKernelAdapter::create(std::string())};
    ZOVQuintara_Parameters parameters{adapter};
    // The hooks refer to the parameters above by reference, so those have to live as long as the
    // loader.
    InstrumentPresets::Hooks hooks;
    hooks.parameterTree = [&] { return parameters.parameterTree; };
    hooks.setParameter = [&](std::int64_t index, float value) {
        // An index without a parameter is ignored.
        if (auto p = parameters.parameterTree->parameterWithAddress(au::AUParameterAddress(index))) p->setValue(value);
    };
    // The remaining hooks answer with nothing, as this test needs only the parameter values.
    hooks.updateParameters = [] {};
    hooks.sampler1PresetPath = [] { return std::optional<std::string>(); };
    hooks.logPrefix = [] { return std::string(); };
    hooks.internalName = [] { return std::string(); };
    InstrumentPresets unit(kInstrument, fnd::URL::fileURL(docs.path, true), hooks);
    for (const auto& [name, volume] : {std::pair<std::string, float>{"Soft.aupreset", 0.25f}, {"Loud.aupreset", 0.75f}}) {
        ZOVPreset preset;
        preset.set(kInstrument, 1, name);
        preset.makeFrom(parameters.parameterTree.get());
        // The first parameter of the first group is the one read at address 0 below. The two files
        // differ in it, so the value shows which was loaded.
        preset.patch->groups[0]->params[0]->value = volume;
        std::filesystem::create_directories(factory);
        preset.patch->saveToFile(fnd::URL::fileURL(factory + "/" + name));
    }
    // Passes the chosen path to the loader in place of recording it.
    struct Loader : RecordingDelegate {
        InstrumentPresets* unit = nullptr;
        void onPresetFileSelect(std::int64_t, const std::string& path) override {
            unit->loadPresetFile(fnd::URL::fileURL(path));
        }
    } loader;
    loader.unit = &unit;
    // Opened by hand because open() would set the fixture's recording delegate.
    browser = std::make_shared<FileViewControllerPresets>();
    browser->setPresetsDelegate(&loader);
    root->present(browser, false);
    fnd::MainQueue::drain();
    table = browser->fileTableView.get();
    ASSERT_EQ(table->numberOfRows(0), 2);  // Loud, Soft
    // Loud comes before Soft by name, so row 1 is Soft and address 0 must become 0.25.
    select(1);
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(0)->value(), 0.25f);
    EXPECT_FALSE(shown());
}

TEST_F(PresetBrowser, WithoutADocumentsFolderTheRowsStay) {
    docs.make("Presets/Factory/b.aupreset");
    open();
    // The folder disappears while the browser is open. The switch to the user set must fail before
    // it changes mode or rows.
    useDocuments(std::vector<fnd::URL>{});
    fnd::LogCapture log;
    table->loadUserSet();
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("FileTableViewPresets::loadUserSet() : ERROR: Documents directory is nil."));
    EXPECT_EQ(table->mode, "factory");
    EXPECT_EQ(table->numberOfRows(0), 1);
}

// With nothing put in its place, the browser lists the bundle's own documents folder (ZQ_DOCUMENTS_ROOT/<bundle
// identifier>/Documents), the folder the instrument saves its presets into: a saved preset is listed under User,
// a factory preset under Factory.
TEST_F(PresetBrowser, ListsTheFolderTheInstrumentSavesInto) {
    useDocuments(std::nullopt);
    const char* before = std::getenv("ZQ_DOCUMENTS_ROOT");
    // Copied at once, because setting the variable may make the pointer from getenv invalid.
    const std::string previous = before ? before : "";
    setenv("ZQ_DOCUMENTS_ROOT", docs.path.c_str(), 1);
    // Puts the variable back in its destructor, so this also happens when an assertion ends the
    // test early. Without an earlier value the variable is removed.
    struct Restore {
        std::string value;
        ~Restore() { value.empty() ? unsetenv("ZQ_DOCUMENTS_ROOT") : setenv("ZQ_DOCUMENTS_ROOT", value.c_str(), 1); }
    } restore{previous};
    const std::string documents = docs.path + "/" + fnd::Bundle::main().bundleIdentifier() + "/Documents";
    // Ties the two sides together: the folder the unit uses by default is the one in which the
    // test now places files for the browser.
    EXPECT_EQ(ZOVQuintara_AudioUnit::defaultLocations().documents.path(), documents);
    docs.make(fnd::Bundle::main().bundleIdentifier() + "/Documents/Presets/User/Mine.aupreset");
    docs.make(fnd::Bundle::main().bundleIdentifier() + "/Documents/Presets/Factory/Concert.aupreset");
    fnd::LogCapture log;
    open(true);
    EXPECT_EQ(table->mode, "user");
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"SoundItem: Mine.aupreset"}));
    // Switches the set in the open browser; the list must be replaced, not extended by the factory
    // preset.
    table->loadFactorySet();
    fnd::MainQueue::drain();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"SoundItem: Concert.aupreset"}));
    select(0);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"select 0 " + documents + "/Presets/Factory/Concert.aupreset"}));
    EXPECT_FALSE(log.contains("Documents directory is nil")) << log.text();
}

}  // namespace
}  // namespace zq
