#pragma once
// Tables: rows in sections, cells made from registered prototypes and reused (a reused cell keeps
// the state its last row gave it), a data source and a delegate, selection, editing with delete.
// A row the data source lets edit also offers Delete by itself: a drag to the left slides the row
// over and reveals its Delete button; with the keyboard, the arrows move the selection and Delete
// or Backspace asks for the selected row's delete.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"

namespace ui {

class UITableView;
class UIButton;
class UIPanGestureRecognizer;

struct IndexPath {
    int section = 0;
    int row = 0;
    friend bool operator==(const IndexPath&, const IndexPath&) = default;
    friend bool operator<(const IndexPath& a, const IndexPath& b) {
        return a.section != b.section ? a.section < b.section : a.row < b.row;
    }
};

class UITableViewCell : public UIView {
public:
    enum class Style { defaultStyle, subtitle, value1 };
    enum class AccessoryType { none, disclosureIndicator, checkmark };
    enum class SelectionStyle { none, defaultStyle };

    explicit UITableViewCell(Style style = Style::defaultStyle, std::string reuseIdentifier = "");

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    void setReuseIdentifier(std::string id) { reuseIdentifier_ = std::move(id); }
    // Holds the cell's parts; prototypes add their own subviews here (found by position).
    const std::shared_ptr<UIView>& contentView() const { return contentView_; }
    // Made on first use and added to the content view.
    UILabel& textLabel();
    UILabel& detailTextLabel();
    AccessoryType accessoryType = AccessoryType::none;
    SelectionStyle selectionStyle = SelectionStyle::defaultStyle;

    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated = false);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted, bool animated = false);
    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);
    // How far a swipe has slid the row's content to the left (zero or negative, in points); the
    // row's own Delete button shows in the room it leaves at the right.
    CGFloat swipeOffset() const { return swipeOffset_; }
    // The Delete button a swipe reveals (null until the row was first swiped).
    UIButton* swipeDeleteButton() const { return swipeButton_.get(); }
    // Called when the cell is handed out again; the default resets only selection and highlight, so
    // the contents keep what the last row put there.
    virtual void prepareForReuse();

    UITableView* tableView() const;
    void layoutSubviews() override;
    void draw(const CGRect& rect) override;
    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;

private:
    friend class UITableView;
    Style style_;
    std::string reuseIdentifier_;
    std::shared_ptr<UIView> contentView_;
    std::shared_ptr<UILabel> textLabel_, detailTextLabel_;
    std::shared_ptr<UIButton> deleteButton_, swipeButton_;
    CGFloat swipeOffset_ = 0;
    bool selected_ = false, highlighted_ = false, editing_ = false;
    IndexPath indexPath_;
};

enum class UITableViewCellEditingStyle { none, deleteStyle, insert };

class UITableViewDataSource {
public:
    virtual ~UITableViewDataSource() = default;
    virtual int numberOfSections(UITableView&) { return 1; }
    virtual int numberOfRows(UITableView&, int section) = 0;
    virtual std::shared_ptr<UITableViewCell> cellForRow(UITableView&, IndexPath indexPath) = 0;
    virtual std::string titleForHeader(UITableView&, int /*section*/) { return {}; }
    virtual bool canEditRow(UITableView&, IndexPath) { return false; }
    virtual void commit(UITableView&, UITableViewCellEditingStyle, IndexPath) {}
};

class UITableViewDelegate {
public:
    virtual ~UITableViewDelegate() = default;
    virtual void didSelectRow(UITableView&, IndexPath) {}
    virtual void didDeselectRow(UITableView&, IndexPath) {}
    virtual bool shouldHighlightRow(UITableView&, IndexPath) { return true; }
    virtual bool canFocusRow(UITableView&, IndexPath) { return true; }
    virtual CGFloat heightForRow(UITableView& table, IndexPath);
    virtual UITableViewCellEditingStyle editingStyleForRow(UITableView&, IndexPath) {
        return UITableViewCellEditingStyle::deleteStyle;
    }
    virtual void willDisplay(UITableView&, UITableViewCell&, IndexPath) {}
};

class UITableView : public UIScrollView {
public:
    enum class Style { plain, grouped };
    using CellFactory = std::function<std::shared_ptr<UITableViewCell>()>;

    explicit UITableView(const CGRect& frame = {}, Style style = Style::plain);
    ~UITableView() override;

    // Non-owning; they must outlive the table or be cleared (a controller is often both).
    UITableViewDataSource* dataSource = nullptr;
    UITableViewDelegate* delegate = nullptr;
    CGFloat rowHeight = 44;
    CGFloat sectionHeaderHeight = 28;
    bool allowsSelection = true;

    // Prototypes: a factory per reuse identifier.
    void registerCell(const std::string& identifier, CellFactory factory);
    template <typename T>
    void registerClass(const std::string& identifier) {
        registerCell(identifier, [identifier] {
            auto c = std::make_shared<T>();
            c->setReuseIdentifier(identifier);
            return c;
        });
    }
    // A cell for this identifier: a reused one (with its old state) or a new one from the prototype.
    // An unregistered identifier logs and gives a default-style cell.
    std::shared_ptr<UITableViewCell> dequeueReusableCell(const std::string& identifier, IndexPath indexPath);
    // A reused cell, or null when the pool has none (no prototype is used).
    std::shared_ptr<UITableViewCell> dequeueReusableCell(const std::string& identifier);
    std::size_t reusePoolSize(const std::string& identifier) const;

    // Asks the data source again; the cells on screen go back to the pool.
    void reloadData();
    int numberOfSections() const { return static_cast<int>(rows_.size()); }
    int numberOfRows(int section) const;
    // The visible cell of a row (laying out the visible rows first), or null when it is not visible.
    std::shared_ptr<UITableViewCell> cellForRow(IndexPath indexPath);
    std::vector<IndexPath> indexPathsForVisibleRows();
    std::vector<std::shared_ptr<UITableViewCell>> visibleCells();
    std::optional<IndexPath> indexPath(const UITableViewCell& cell) const;
    std::optional<IndexPath> indexPathForRow(CGPoint point) const;
    CGRect rectForRow(IndexPath indexPath) const;
    void scrollToRow(IndexPath indexPath);

    // Selection.
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRow(std::optional<IndexPath> indexPath, bool animated = false);
    void deselectRow(IndexPath indexPath, bool animated = false);
    // What a tap on the row does: highlight check, selection, delegate call.
    void tapRow(IndexPath indexPath);

    // Editing: editable rows show a delete button; pressing it asks the data source to commit.
    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);
    // The delete button's action path (the data source decides what happens); a revealed Delete
    // button closes first.
    void commitDelete(IndexPath indexPath);
    // Whether the row offers delete: the data source lets it edit with the delete style.
    bool canDeleteRow(IndexPath indexPath);

    // Swipe to delete: the row whose Delete button a swipe revealed (or is revealing), and the
    // button's width. A tap elsewhere, Escape, another swipe or a reload closes it again.
    static constexpr CGFloat swipeButtonWidth = 88;
    std::optional<IndexPath> indexPathForSwipedRow() const { return swiped_; }
    void revealDeleteButton(IndexPath indexPath);
    void hideDeleteButton();
    const std::shared_ptr<UIPanGestureRecognizer>& swipeGestureRecognizer() const { return swipe_; }

    // The keyboard: Up and Down move the selection (without choosing), Return chooses the selected
    // row as a tap does, Delete and Backspace ask for its delete, Escape closes a revealed button.
    bool canBecomeFirstResponder() const override { return true; }
    bool keyPressed(UIKey key) override;
    bool gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) override;
    void deleteRows(const std::vector<IndexPath>& indexPaths);
    void insertRows(const std::vector<IndexPath>& indexPaths);

    void layoutSubviews() override;
    void draw(const CGRect& rect) override;

private:
    void loadCounts();
    void enqueue(const std::shared_ptr<UITableViewCell>& cell);
    void layoutVisibleRows();
    CGFloat heightOf(IndexPath p);
    CGFloat sectionTop(int section) const;
    void setSwipeOffset(IndexPath indexPath, CGFloat offset);
    void swiped(UIPanGestureRecognizer& swipe);
    void moveSelection(int by);

    std::map<std::string, CellFactory> prototypes_;
    std::map<std::string, std::vector<std::shared_ptr<UITableViewCell>>> pool_;
    std::map<IndexPath, std::shared_ptr<UITableViewCell>> visible_;
    std::vector<int> rows_;
    std::vector<std::vector<CGFloat>> heights_;
    std::vector<std::string> headers_;
    std::optional<IndexPath> selected_;
    std::shared_ptr<UIPanGestureRecognizer> swipe_;
    std::optional<IndexPath> swiped_;
    CGFloat swipeOffset_ = 0, swipeStart_ = 0;
    bool editing_ = false;
    bool loaded_ = false;
    Style style_;
};

}  // namespace ui
