#include <gtest/gtest.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIWindow.h"

using namespace ui;

namespace {

// A prototype cell with an export button found by position, as storyboard cells are.
class ItemCell : public UITableViewCell {
public:
    ItemCell() {
        auto label = std::make_shared<UILabel>(CGRect{10, 0, 200, 44});
        auto button = std::make_shared<UIButton>(CGRect{220, 6, 80, 32});
        contentView()->addSubview(label);
        contentView()->addSubview(button);
    }
    UILabel& label() { return static_cast<UILabel&>(*contentView()->subviews()[0]); }
    UIButton& button() { return static_cast<UIButton&>(*contentView()->subviews()[1]); }
};

class Items : public UITableViewDataSource, public UITableViewDelegate {
public:
    std::vector<std::string> items;
    std::vector<std::string> log;
    int numberOfRows(UITableView&, int) override { return static_cast<int>(items.size()); }
    std::shared_ptr<UITableViewCell> cellForRow(UITableView& table, IndexPath p) override {
        auto cell = std::static_pointer_cast<ItemCell>(table.dequeueReusableCell("Item", p));
        cell->label().setText(items[p.row]);
        // Only even rows set the tag: odd rows keep whatever a reused cell had.
        if (p.row % 2 == 0) cell->button().tag = p.row;
        return cell;
    }
    bool canEditRow(UITableView&, IndexPath p) override { return p.row != 0; }
    void commit(UITableView& table, UITableViewCellEditingStyle style, IndexPath p) override {
        if (style != UITableViewCellEditingStyle::deleteStyle) return;
        log.push_back("delete " + items[p.row]);
        items.erase(items.begin() + p.row);
        table.deleteRows({p});
    }
    void didSelectRow(UITableView&, IndexPath p) override { log.push_back("select " + std::to_string(p.row)); }
    void didDeselectRow(UITableView&, IndexPath p) override { log.push_back("deselect " + std::to_string(p.row)); }
    bool shouldHighlightRow(UITableView&, IndexPath p) override { return p.row != 3; }
};

// Five rows "a" to "e" in a table that fills a window, laid out.
struct FiveRows {
    Items items;
    std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>(CGRect{0, 0, 320, 400});
    std::shared_ptr<UITableView> table = std::make_shared<UITableView>(CGRect{0, 0, 320, 400});

    FiveRows() {
        items.items = {"a", "b", "c", "d", "e"};
        table->registerClass<ItemCell>("Item");
        table->dataSource = &items;
        table->delegate = &items;
        window->addSubview(table);
        table->reloadData();
        window->layoutIfNeeded();
    }
};

}  // namespace

TEST(UITableView, CellReuseHandsBackTheOldCellWithItsState) {
    Items items;
    for (int i = 0; i < 20; ++i) items.items.push_back("item " + std::to_string(i));
    auto table = std::make_shared<UITableView>(CGRect{0, 0, 320, 44 * 4});
    table->registerClass<ItemCell>("Item");
    table->dataSource = &items;
    table->delegate = &items;
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(0), 20);
    EXPECT_EQ(table->contentSize().height, 44 * 20);
    auto first = table->cellForRow({0, 0});
    ASSERT_TRUE(first);
    EXPECT_EQ(table->cellForRow({0, 10}), nullptr);  // not on screen
    EXPECT_EQ(table->indexPathsForVisibleRows().size(), 4u);
    EXPECT_EQ(static_cast<ItemCell&>(*first).label().text(), "item 0");

    // Scrolling by four rows: the four cells go back to the pool and come out again for rows 4..7.
    std::vector<UITableViewCell*> before;
    for (auto& c : table->visibleCells()) before.push_back(c.get());
    table->setContentOffset({0, 44 * 4});
    table->layoutIfNeeded();
    auto row5 = std::static_pointer_cast<ItemCell>(table->cellForRow({0, 5}));
    ASSERT_TRUE(row5);
    // The pool hands out the last cell returned first: row 4 gets row 3's cell, row 5 row 2's.
    EXPECT_EQ(row5.get(), before[2]);
    EXPECT_EQ(row5->label().text(), "item 5");
    // Row 5 sets no tag: the reused cell still carries the tag row 2 gave it.
    EXPECT_EQ(row5->button().tag, 2);
    EXPECT_EQ(table->reusePoolSize("Item"), 0u);
}

TEST(UITableView, SelectionEditingAndDelete) {
    FiveRows rows;
    Items& items = rows.items;
    auto& window = rows.window;
    auto& table = rows.table;

    // A touch on row 1 (over its label) selects it; row 3 refuses highlighting and is not selected.
    window->sendTouchBegan(1, {20, 44 + 20}, 0);
    window->sendTouchEnded(1, {20, 44 + 20}, 0.05);
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 1}));
    EXPECT_TRUE(table->cellForRow({0, 1})->isSelected());
    table->tapRow({0, 3});
    table->tapRow({0, 2});
    EXPECT_EQ(items.log, (std::vector<std::string>{"select 1", "deselect 1", "select 2"}));
    EXPECT_FALSE(table->cellForRow({0, 1})->isSelected());

    // A drag over the rows scrolls instead of selecting.
    items.log.clear();
    table->setContentSize({320, 1000});
    window->sendTouchBegan(1, {20, 100}, 1);
    window->sendTouchMoved(1, {20, 60}, 1.1);
    window->sendTouchEnded(1, {20, 60}, 1.2);
    EXPECT_TRUE(items.log.empty());

    // Editing: editable rows show a delete button that asks the data source to commit.
    table->reloadData();
    table->setContentOffset({0, 0});
    table->setEditing(true);
    table->layoutIfNeeded();
    EXPECT_TRUE(table->cellForRow({0, 0})->isEditing() == false);  // row 0 cannot be edited
    auto cell = table->cellForRow({0, 2});
    ASSERT_TRUE(cell->isEditing());
    UIButton* del = nullptr;
    for (auto& v : cell->subviews())
        if (auto* b = dynamic_cast<UIButton*>(v.get())) del = b;
    ASSERT_TRUE(del);
    EXPECT_EQ(del->title(), "Delete");
    del->tap();
    EXPECT_EQ(items.log, (std::vector<std::string>{"delete c"}));
    EXPECT_EQ(table->numberOfRows(0), 4);
    table->commitDelete({0, 0});  // not editable: nothing
    EXPECT_EQ(table->numberOfRows(0), 4);

    fnd::LogCapture capture;
    auto unknown = table->dequeueReusableCell("Nope", {0, 0});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(capture.text(), "UITableView: no cell registered for the identifier 'Nope'\n");
}

// A row the data source lets edit offers Delete without editing mode: a drag to the left reveals the
// row's own Delete button, whose tap asks the data source to commit; with the keyboard, the arrows move
// the selection and Delete or Backspace ask for the selected row.
TEST(UITableView, ASwipeRevealsDeleteAndTheDeleteKeyAsksForTheSelectedRow) {
    FiveRows rows;
    Items& items = rows.items;
    auto& window = rows.window;
    auto& table = rows.table;
    double now = 10;
    // A drag with the pointer along a row, in a few steps a tenth of a second apart.
    auto drag = [&](CGFloat y, CGFloat x0, CGFloat x1) {
        window->sendTouchBegan(1, {x0, y}, now);
        for (int i = 1; i <= 4; ++i) window->sendTouchMoved(1, {x0 + (x1 - x0) * i / 4, y}, now += 0.1);
        window->sendTouchEnded(1, {x1, y}, now += 0.1);
        window->layoutIfNeeded();
    };
    auto click = [&](CGPoint p) {
        window->sendTouchBegan(1, p, now += 1);
        window->sendTouchEnded(1, p, now += 0.05);
        window->layoutIfNeeded();
    };
    const CGFloat rowY = 2 * 44 + 22;

    // Swiped to the left: the content slides over and the Delete button shows at the row's right end.
    drag(rowY, 250, 150);
    ASSERT_EQ(table->indexPathForSwipedRow(), (IndexPath{0, 2}));
    auto cell = table->cellForRow({0, 2});
    EXPECT_EQ(cell->swipeOffset(), -UITableView::swipeButtonWidth);
    EXPECT_EQ(cell->contentView()->frame().origin.x, -UITableView::swipeButtonWidth);
    UIButton* del = cell->swipeDeleteButton();
    ASSERT_TRUE(del);
    EXPECT_FALSE(del->isHidden());
    EXPECT_EQ(del->title(), "Delete");
    EXPECT_EQ(del->frame(), (CGRect{320 - UITableView::swipeButtonWidth, 0, UITableView::swipeButtonWidth, 44}));
    EXPECT_TRUE(items.log.empty());  // the swipe chose nothing
    // A tap on another row only closes it.
    click({100, 44 + 22});
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);
    EXPECT_EQ(cell->contentView()->frame().origin.x, 0);
    EXPECT_TRUE(del->isHidden());
    EXPECT_TRUE(items.log.empty());

    // Swiped again and its button clicked: the data source commits that row's delete.
    drag(rowY, 250, 150);
    click({320 - 40, rowY});
    EXPECT_EQ(items.log, (std::vector<std::string>{"delete c"}));
    EXPECT_EQ(table->numberOfRows(0), 4);
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);

    // Not far enough, or back to the right, or on a row that cannot be edited: nothing shows.
    items.log.clear();
    drag(rowY, 250, 220);
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);
    drag(rowY, 250, 150);
    ASSERT_TRUE(table->indexPathForSwipedRow());
    drag(rowY, 150, 250);
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);
    EXPECT_TRUE(items.log.empty());
    drag(22, 250, 150);
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);
    items.log.clear();
    table->selectRow(std::nullopt);

    // The keyboard: Down selects without choosing; Delete on a row that cannot be edited is not taken;
    // Backspace and Delete ask for the selected row; Return chooses it; Escape closes a revealed button.
    ASSERT_TRUE(table->becomeFirstResponder());
    EXPECT_TRUE(window->sendKey(UIKey::down));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 0}));
    EXPECT_FALSE(window->sendKey(UIKey::deleteForward));
    EXPECT_TRUE(window->sendKey(UIKey::down));
    EXPECT_TRUE(window->sendKey(UIKey::backspace));
    EXPECT_EQ(table->indexPathForSelectedRow(), std::nullopt);  // the deleted row's selection goes with it
    EXPECT_TRUE(window->sendKey(UIKey::down));
    EXPECT_TRUE(window->sendKey(UIKey::down));
    EXPECT_TRUE(window->sendKey(UIKey::deleteForward));
    EXPECT_EQ(items.log, (std::vector<std::string>{"delete b", "delete d"}));
    EXPECT_TRUE(window->sendKey(UIKey::up));
    EXPECT_TRUE(window->sendKey(UIKey::up));
    EXPECT_TRUE(window->sendKey(UIKey::returnKey));
    EXPECT_EQ(items.log.back(), "select 0");
    table->revealDeleteButton({0, 1});
    EXPECT_TRUE(window->sendKey(UIKey::escape));
    EXPECT_EQ(table->indexPathForSwipedRow(), std::nullopt);
    EXPECT_EQ(items.items, (std::vector<std::string>{"a", "e"}));
}

TEST(UIAlertController, ActionsTextFieldsAndTheKeyboard) {
    fnd::MainQueue::drain();
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 800, 600});
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();

    std::vector<std::string> log;
    auto makeAlert = [&] {
        auto alert = UIAlertController::create("Save Preset", "Name the preset");
        alert->addTextField([](UITextField& f) { f.setPlaceholder("Preset name"); });
        alert->addAction(UIAlertAction::create("Cancel", UIAlertAction::Style::cancel,
                                               [&](UIAlertAction&) { log.push_back("cancel"); }));
        alert->addAction(UIAlertAction::create("OK", UIAlertAction::Style::defaultStyle, [&, a = alert.get()](UIAlertAction&) {
            log.push_back("ok " + a->textFields()[0]->text());
        }));
        return alert;
    };
    auto alert = makeAlert();
    root->present(alert, true, [&] { log.push_back("shown"); });
    fnd::MainQueue::drain();
    EXPECT_EQ(log, (std::vector<std::string>{"shown"}));
    // The text field has the keyboard; Return runs the default action after the alert has gone.
    window->sendText("Grand");
    EXPECT_EQ(alert->textFields()[0]->text(), "Grand");
    window->sendKey(UIKey::returnKey);
    EXPECT_EQ(log.size(), 1u);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "ok Grand");
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Escape cancels; Tab moves from the field to the buttons, Return then presses the focused one.
    alert = makeAlert();
    root->present(alert, false);
    fnd::MainQueue::drain();
    window->sendKey(UIKey::escape);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "cancel");
    alert = makeAlert();
    root->present(alert, false);
    fnd::MainQueue::drain();
    window->sendKey(UIKey::tab);
    EXPECT_EQ(alert->focused(), alert->button("Cancel"));
    window->sendKey(UIKey::returnKey);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "cancel");

    // A tap on a button; a second alert while one is up is refused.
    alert = makeAlert();
    root->present(alert, false);
    fnd::MainQueue::drain();
    fnd::LogCapture capture;
    root->present(makeAlert(), false);
    EXPECT_TRUE(capture.contains("which is already presenting <Save Preset>"));
    EXPECT_TRUE(alert->triggerAction("OK"));
    EXPECT_FALSE(alert->triggerAction("OK"));  // once only
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "ok ");

    // An alert with one button only (a message and its OK) closes on Escape through it.
    auto told = UIAlertController::create("FILE EXISTS", "Choose another name");
    told->addAction(UIAlertAction::create("OK", UIAlertAction::Style::defaultStyle, [&](UIAlertAction&) { log.push_back("told"); }));
    root->present(told, false);
    fnd::MainQueue::drain();
    EXPECT_TRUE(window->sendKey(UIKey::escape));
    fnd::MainQueue::drain();
    EXPECT_EQ(log.back(), "told");
    EXPECT_EQ(root->presentedViewController(), nullptr);
}
