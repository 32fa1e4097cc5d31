// The sampler-preset tree editor: rows of the preset's nodes, opening and closing by selection, the
// value field's strict parsing, and what Update, Cancel, Edit and Close hand back.

#include <gtest/gtest.h>

#include <cmath>

#include "extension/controllers/HierarchyViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIWindow.h"

namespace zq {
namespace {

// Turns each callback into a short string in `calls`, in order of arrival, so a test can compare
// which callbacks came, how often and in what order. `updated` keeps the pointer handed over by an
// update, which lets a test check that it is the same object and not only an equal one.
struct RecordingDelegate : HierarchyViewControllerDelegate {
    std::vector<std::string> calls;
    std::shared_ptr<AU_Preset> updated;
    void onHierarchyElement(const std::string& path) override { calls.push_back("element " + path); }
    void onHierarchyUpdate(const std::shared_ptr<AU_Preset>& preset) override {
        calls.push_back("update");
        updated = preset;
    }
    void onHierarchyCancel() override { calls.push_back("cancel"); }
    void onHierarchyEdit() override { calls.push_back("edit"); }
};

// Presents the editor over `root` in a visible window. The preset, the delegate and the window
// last for one test, while the editor can be replaced by calling open() again.
class PresetEditor : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue is shared by the whole process, so blocks posted before this test would
        // otherwise run in the middle of it.
        fnd::MainQueue::drain();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        open();
    }
    void TearDown() override { fnd::MainQueue::drain(); }
    // Builds a new editor on the same preset and delegate, so edits accepted by an earlier editor
    // are still in the tree. `view` has to be fetched again here, because it points into the
    // editor that has just been replaced.
    void open() {
        editor = std::make_shared<HierarchyViewController>();
        editor->setHierarchyDelegate(&delegate);
        editor->setPreset(preset);
        root->present(editor, false);
        fnd::MainQueue::drain();
        view = editor->hierarchyView.get();
    }
    // Finds a node by identity, not by name. The result holds only until a branch above it opens
    // or closes, since that moves the rows below; -1 means the node has no row at the moment.
    int rowOf(const std::shared_ptr<AU_Base>& node) const {
        const auto& items = view->expandedList.items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].object == node) return int(i);
        return -1;
    }
    // Lays out and scrolls first, because a table hands out cells only for rows on screen. A
    // missing cell is reported as a failure, and an empty one is returned so that the caller has
    // something to dereference.
    std::shared_ptr<ui::UITableViewCell> cell(int row) {
        view->layoutIfNeeded();
        view->scrollToRow({0, row});
        auto c = view->cellForRow({0, row});
        EXPECT_TRUE(c) << row;
        return c ? c : std::make_shared<ui::UITableViewCell>();
    }
    // Takes the subviews by position: 0 is the caption, 1 the value. at() throws if the cell has
    // fewer subviews, and a subview that is not a label gives null, so `i` must name a label.
    ui::UILabel* label(int row, std::size_t i) {
        return dynamic_cast<ui::UILabel*>(cell(row)->contentView()->subviews().at(i).get());
    }
    // Drains the queue after the tap, so that work the tap posted is done before the caller looks
    // at rows or field.
    void select(int row) {
        view->tapRow({0, row});
        fnd::MainQueue::drain();
    }
    // Types `text` into the field for the node and ends editing; returns what the field shows then.
    std::string enter(const std::shared_ptr<AU_Base>& node, const std::string& text) {
        // Sets the current node directly instead of tapping a row, so a node that is not listed
        // can be tested too.
        view->setCurrentObject(node);
        editor->textField->setText(text);
        editor->textField->sendActions(ui::UIControl::editingDidEnd);
        return editor->textField->text();
    }
    bool shown() const { return root->presentedViewController() == editor; }

    std::shared_ptr<AU_Preset> preset = AU_Preset::create();
    // Declared before the window, root and editor and therefore destroyed after them: the editor
    // is given only its address.
    RecordingDelegate delegate;
    std::shared_ptr<ui::UIWindow> window = std::make_shared<ui::UIWindow>(cg::CGRect{0, 0, 800, 600});
    std::shared_ptr<ui::UIViewController> root = std::make_shared<ui::UIViewController>();
    std::shared_ptr<HierarchyViewController> editor;
    // Borrowed from `editor`; null until open() has run.
    HierarchyView* view = nullptr;
};

TEST(ValueText, ParsesStrictly) {
    // One text and what the three parsers make of it, where nullopt means refused. "+1" passes all
    // three, as 1, true and 1.0, while "2" is an integer and a real but no boolean.
    struct Case {
        const char* text;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
        std::optional<float> real;
    };
    const auto none = std::nullopt;
    for (const Case& c : std::vector<Case>{
             {"-7", -7, none, -7.0f},
             {"+1", 1, true, 1.0f},
             {"0", 0, false, 0.0f},
             {"2", 2, none, 2.0f},
             {"1.5", none, none, 1.5f},
             {"true", none, none, none},
             {"", none, none, none},
             {" 1", none, none, none},
             {"1 ", none, none, none},
             {"\t2", none, none, none},
             {"+", none, none, none},
             {"-", none, none, none},
             {"1e3", none, none, 1000.0f},
             {"0x10", none, none, 16.0f},
             {"9223372036854775807", INT64_MAX, none, 9223372036854775807.0f},
             {"-9223372036854775808", INT64_MIN, none, -9223372036854775808.0f},
             {"9223372036854775808", none, none, 9223372036854775808.0f},
             {"1,5", none, none, none},
             {"12a", none, none, none},
         }) {
        // The text is printed in quotes so that blanks and the empty string can be seen in a
        // failure. The two texts around INT64_MAX differ only as integers: one more than the
        // maximum is refused, yet as a float both round to 2^63.
        EXPECT_EQ(parseIntegerText(c.text), c.integer) << '"' << c.text << '"';
        EXPECT_EQ(parseBooleanText(c.text), c.boolean) << '"' << c.text << '"';
        EXPECT_EQ(parseRealText(c.text), c.real) << '"' << c.text << '"';
    }
    // Values a sampler cannot use are refused too.
    for (const char* text : {"inf", "-INFINITY", "nan", "1e39"}) EXPECT_FALSE(parseRealText(text)) << text;
    // Very small values are accepted: this one rounds to the smallest subnormal float, about
    // 1.4e-45. 1e39 above is refused because it lies beyond the largest float, about 3.4e38.
    EXPECT_EQ(parseRealText("1e-45"), 1e-45f);
}

TEST_F(PresetEditor, RowsOpenAndCloseBySelectionAndShowValues) {
    const auto count = view->expandedList.items.size();
    // With nothing opened there is one row per child of the preset; the preset itself has none.
    ASSERT_EQ(count, preset->children().size());
    for (const auto& item : view->expandedList.items) EXPECT_EQ(item.indent, 0);

    // A named scalar: a dimmed caption without indentation, its value on the right.
    const int gain = rowOf(preset->gain);
    // Stops here on -1, which would otherwise be used as a row number below.
    ASSERT_GE(gain, 0);
    EXPECT_EQ(label(gain, 0)->text(), "gain");
    EXPECT_FALSE(label(gain, 0)->isEnabled());
    EXPECT_EQ(label(gain, 1)->text(), fnd::shortest(preset->gain->value));

    // A branch opens right below itself with four more blanks, and closes again.
    const int instrument = rowOf(preset->Instrument);
    ASSERT_GE(instrument, 0);
    // Captures from before the first tap, so the log checks further down cover all three
    // selections.
    fnd::LogCapture log;
    select(instrument);
    const auto children = preset->Instrument->children().size();
    ASSERT_GT(children, 0u);
    EXPECT_EQ(view->numberOfRows(0), int(count + children));
    // Indent 1 becomes four leading blanks in the caption; the top rows have indent 0.
    EXPECT_EQ(view->expandedList.items[std::size_t(instrument) + 1].indent, 1);
    EXPECT_EQ(label(instrument + 1, 0)->text().substr(0, 4), "    ");
    EXPECT_EQ(editor->textField->text(), "[object]");
    // Closing the branch also makes the row number in `gain` valid again, which was looked up
    // before the branch opened.
    select(instrument);
    EXPECT_EQ(view->numberOfRows(0), int(count));

    // A leaf shows its value in the field and leaves the rows as they were.
    select(gain);
    EXPECT_EQ(view->numberOfRows(0), int(count));
    EXPECT_EQ(editor->textField->text(), fnd::shortest(preset->gain->value));
    // The closing newline is part of the match, so that "row: 1" cannot be found inside "row: 12".
    EXPECT_TRUE(log.contains("new count: " + std::to_string(count) + "\n"));
    EXPECT_TRUE(log.contains("row: " + std::to_string(gain) + "\n"));

    // Unnamed nodes show their type in an enabled label; described nodes only their description.
    preset->gain->_name = "";
    preset->pan->_description = "Stereo position";
    // Cells keep the captions they were filled with, so the changed name and description show only
    // after a reload.
    view->reloadData();
    EXPECT_EQ(label(gain, 0)->text(), "< Real >");
    EXPECT_TRUE(label(gain, 0)->isEnabled());
    const auto pan = cell(rowOf(preset->pan));
    EXPECT_EQ(pan->reuseIdentifier(), "Description");
    EXPECT_EQ(label(rowOf(preset->pan), 0)->text(), "Stereo position");
}

TEST_F(PresetEditor, TheFieldStoresOnlyValuesThatFitTheNode) {
    struct Case {
        std::shared_ptr<AU_Base> node;
        const char* text;
        const char* shown;  // the field afterwards
    };
    // The cases below run in order on these same nodes, so a later accepted text overwrites an
    // earlier one.
    auto integer = preset->voice_count;
    auto real = preset->gain;
    auto text = preset->name;
    // Belongs to no preset and has no row; enter() reaches it by making it the current node.
    auto boolean = std::make_shared<AU_Boolean>(false);
    for (const Case& c : std::vector<Case>{
             {integer, "1.5", "invalid value (only numbers allowed)"},
             {integer, "-7", "-7"},
             {integer, "", "invalid value (only numbers allowed)"},
             {real, " 0.5", "invalid value (only numbers allowed)"},
             {real, "0.5 ", "invalid value (only numbers allowed)"},
             {real, "0.25", "0.25"},
             {boolean, "true", "invalid value (use 0 or 1)"},
             {boolean, "2", "invalid value (use 0 or 1)"},
             {boolean, "+1", "+1"},
             {text, "", ""},
             {text, "Grand", "Grand"},
             {preset->Instrument, "3", "[object] - not editable"},
         })
        EXPECT_EQ(enter(c.node, c.text), c.shown) << c.text;
    // The empty text came after "-7" and was refused, so the last accepted number is still stored:
    // a refusal replaces what the field shows, not the value.
    EXPECT_EQ(integer->value, -7);
    EXPECT_EQ(real->value, 0.25f);
    // "+1" was stored as true, while the field kept the text as typed.
    EXPECT_TRUE(boolean->value);
    EXPECT_EQ(text->value, "Grand");
    EXPECT_EQ(enter(boolean, "0"), "0");
    EXPECT_FALSE(boolean->value);
}

TEST_F(PresetEditor, UpdateHandsTheEditedTreeBackCancelEditAndCloseHandNothing) {
    enter(preset->voice_count, "12");
    editor->buttonCancel->tap();
    EXPECT_TRUE(delegate.calls.empty());  // after the dismissal only
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"cancel"}));
    EXPECT_FALSE(shown());
    EXPECT_EQ(preset->voice_count->value, 12);  // accepted edits stay in the handed-over tree

    // Closing calls no delegate method; this is checked below, where `calls` has grown by "edit"
    // alone.
    open();
    editor->closeButton->tap();
    fnd::MainQueue::drain();
    EXPECT_FALSE(shown());
    open();
    editor->buttonEdit->tap();
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"cancel", "edit"}));
    EXPECT_FALSE(delegate.updated);

    open();
    enter(preset->gain, "0.5");
    editor->buttonUpdate->tap();
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate.calls.back(), "update");
    // The same object comes back, not a copy, with the new gain already in it.
    EXPECT_EQ(delegate.updated, preset);
    EXPECT_EQ(delegate.updated->gain->value, 0.5f);

    // Without a delegate or a preset, Update stays.
    fnd::LogCapture log;
    open();
    // Takes away the delegate first and restores it before the preset goes, so that each tap meets
    // just one of the two errors.
    editor->delegate = nullptr;
    editor->buttonUpdate->tap();
    editor->delegate = &delegate;
    // Drops only the view's reference; the fixture still holds the preset.
    view->auPreset.reset();
    editor->buttonUpdate->tap();
    fnd::MainQueue::drain();
    EXPECT_TRUE(shown());
    EXPECT_TRUE(log.contains("HierarchyViewController::onButtonUpdate() : ERROR: Delegate is nil.\n"));
    EXPECT_TRUE(log.contains("HierarchyViewController::onButtonUpdate() : ERROR: Preset is nil.\n"));
    // Still cancel, edit and update from above: neither of the two failed taps added a call.
    EXPECT_EQ(delegate.calls.size(), 3u);
}

TEST(PresetEditorWithoutPreset, ShowsNoRows) {
    HierarchyViewController editor;
    // Loads the view without a window and without setPreset(), so no data source is attached and
    // building the row list must cope with having no tree.
    editor.loadViewIfNeeded();
    EXPECT_EQ(editor.hierarchyView->dataSource, nullptr);
    EXPECT_EQ(editor.hierarchyView->updateExpandedList(), 0u);
}

}  // namespace
}  // namespace zq
