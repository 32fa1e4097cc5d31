/*
 * Shows the rows of a data source in a scrolling view, with cells only for the rows in sight.
 * loadCounts caches row counts, heights and header titles; layoutVisibleRows compares the rects
 * derived from them with the bounds, returns cells that left to a pool and asks the data source
 * for new ones. Selection, editing and the swiped row are held by the table as index paths and
 * handed to cells during layout, so they outlast any one cell. Touches on a cell come back through
 * tapRow, and the Delete buttons through commitDelete. After the data changes, the cached counts
 * hold until reloadData runs.
 */
#include "platform/uikit/UITableView.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIGestureRecognizer.h"

namespace ui {

// Cells.

UITableViewCell::UITableViewCell(Style style, std::string reuseIdentifier)
    : UIView(CGRect{0, 0, 320, Theme::rowHeight}), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    // Labels go into this inner view rather than the cell, so layoutSubviews can slide or narrow
    // them together while the Delete buttons stay outside it.
    contentView_ = std::make_shared<UIView>(bounds());
    addSubview(contentView_);
}

UILabel& UITableViewCell::textLabel() {
    // The label is made on first use, so even a call that only reads it adds a label to the cell.
    // Layout is asked for because the new label has no frame yet.
    if (!textLabel_) {
        textLabel_ = std::make_shared<UILabel>();
        contentView_->addSubview(textLabel_);
        setNeedsLayout();
    }
    return *textLabel_;
}

UILabel& UITableViewCell::detailTextLabel() {
    if (!detailTextLabel_) {
        detailTextLabel_ = std::make_shared<UILabel>();
        detailTextLabel_->setTextColor(Theme::secondaryText());
        detailTextLabel_->setFont(Theme::smallFont());
        if (style_ == Style::value1) detailTextLabel_->setTextAlignment(NSTextAlignment::right);
        contentView_->addSubview(detailTextLabel_);
        setNeedsLayout();
    }
    return *detailTextLabel_;
}

void UITableViewCell::setSelected(bool selected, bool) {
    if (selected_ == selected) return;
    selected_ = selected;
    setNeedsDisplay();
}

void UITableViewCell::setHighlighted(bool highlighted, bool) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    setNeedsDisplay();
}

void UITableViewCell::setEditing(bool editing, bool) {
    if (editing_ == editing) return;
    editing_ = editing;
    setNeedsLayout();
}

// Clears only the state tied to the old row. Label texts, accessoryType and any Delete buttons
// stay on the cell, so a data source that reuses cells has to set the contents for the new row
// again.
void UITableViewCell::prepareForReuse() {
    selected_ = false;
    highlighted_ = false;
    swipeOffset_ = 0;
    setNeedsLayout();
}

UITableView* UITableViewCell::tableView() const {
    // Found by walking up on each call, so the cell stores no pointer to its table. A cell in the
    // reuse pool has no superview and gets null.
    for (UIView* v = superview(); v; v = v->superview())
        if (auto* t = dynamic_cast<UITableView*>(v)) return t;
    return nullptr;
}

void UITableViewCell::layoutSubviews() {
    const CGRect b = bounds();
    CGFloat right = b.maxX();
    if (deleteButton_) {
        deleteButton_->setHidden(!editing_);
        if (editing_) {
            // In a cell 320 wide the button covers 234 to 314 and the content ends at 230, which
            // leaves a gap of 4 between them.
            deleteButton_->setFrame({b.maxX() - 86, b.minY() + 6, 80, b.height() - 12});
            right -= 90;
        }
    }
    // Room for the mark that draw puts at the right edge; draw leaves the mark out while editing,
    // so no room is taken then.
    if (accessoryType != AccessoryType::none && !editing_) right -= 28;
    // A swiped row: the content slides left and the Delete button follows it in from the right edge;
    // the cell clips what slid out.
    const bool swiped = swipeOffset_ < 0 && !editing_;
    if (swipeButton_) {
        swipeButton_->setHidden(!swiped);
        // With a width of 320 and an offset of -40 the button starts at 280 and shows its first
        // 40, while the content starts at -40.
        swipeButton_->setFrame({b.maxX() + swipeOffset_, b.minY(), UITableView::swipeButtonWidth, b.height()});
    }
    clipsToBounds = swiped;
    const CGFloat shift = swiped ? swipeOffset_ : 0;
    contentView_->setFrame({b.minX() + shift, b.minY(), right - b.minX(), b.height()});
    const CGRect c = contentView_->bounds();
    const CGFloat pad = Theme::padding;
    // The two-line layout needs both labels; a subtitle cell with only a text label falls to the
    // other branch and centres on the full height.
    if (style_ == Style::subtitle && textLabel_ && detailTextLabel_) {
        textLabel_->setFrame({pad, 4, c.width() - 2 * pad, c.height() / 2});
        detailTextLabel_->setFrame({pad, c.height() / 2, c.width() - 2 * pad, c.height() / 2 - 4});
    } else {
        if (textLabel_) textLabel_->setFrame({pad, 0, c.width() - 2 * pad, c.height()});
        if (detailTextLabel_) detailTextLabel_->setFrame({c.width() / 2, 0, c.width() / 2 - pad, c.height()});
    }
}

void UITableViewCell::draw(const CGRect&) {
    auto* ctx = UIGraphicsGetCurrentContext();
    const CGRect b = bounds();
    // A pressed cell that is also selected gets the pressed colour, so the touch stays visible on
    // the selected row.
    if ((selected_ || highlighted_) && selectionStyle != SelectionStyle::none) {
        ctx->setFillColor(highlighted_ ? Theme::pressed() : Theme::accent().withAlphaComponent(0.35));
        ctx->fill(b);
    }
    if (!editing_ && accessoryType != AccessoryType::none) {
        UIBezierPath mark;
        // The check mark, the wider of the two, spans 27 to 13 from the right edge, inside the 28
        // that layoutSubviews keeps free.
        const CGFloat x = b.maxX() - 20, y = b.midY();
        if (accessoryType == AccessoryType::disclosureIndicator) {
            mark.move({x - 3, y - 6});
            mark.addLine({x + 3, y});
            mark.addLine({x - 3, y + 6});
        } else {
            mark.move({x - 7, y});
            mark.addLine({x - 2, y + 5});
            mark.addLine({x + 7, y - 6});
        }
        mark.lineWidth = 2;
        mark.lineCapStyle = cg::CGLineCap::round;
        mark.lineJoinStyle = cg::CGLineJoin::round;
        ctx->setStrokeColor(accessoryType == AccessoryType::checkmark ? Theme::accent() : Theme::secondaryText());
        ctx->strokePath(mark, mark.strokeStyle());
    }
    // Drawn last so the selection fill does not cover the line.
    ctx->setFillColor(Theme::separator());
    ctx->fill(CGRect{b.minX() + Theme::padding, b.maxY() - 0.5, b.width() - Theme::padding, 0.5});
}

// The highlight doubles as the record that this touch may become a tap: touchesEnded acts only if
// it was set. Rows that refuse it here, and cells in editing, therefore never reach tapRow by
// touch.
void UITableViewCell::touchesBegan(const TouchSet&, const UIEvent*) {
    auto* table = tableView();
    if (!table || !table->allowsSelection) return;
    const bool allow = !table->delegate || table->delegate->shouldHighlightRow(*table, indexPath_);
    if (allow && !editing_) setHighlighted(true);
}

void UITableViewCell::touchesEnded(const TouchSet& touches, const UIEvent*) {
    // Saved first, because the next line clears it. The highlight goes before tapRow, whose
    // delegate calls may reload the table and put this cell in the pool.
    const bool was = highlighted_;
    setHighlighted(false);
    auto* table = tableView();
    if (!table || !was || touches.empty() || !bounds().contains(touches.front()->location(this))) return;
    table->tapRow(indexPath_);
}

// Dropping the highlight also drops the tap, since touchesEnded finds nothing to act on.
void UITableViewCell::touchesCancelled(const TouchSet&, const UIEvent*) { setHighlighted(false); }

// The table.

CGFloat UITableViewDelegate::heightForRow(UITableView& table, IndexPath) { return table.rowHeight; }

UITableView::UITableView(const CGRect& frame, Style style) : UIScrollView(frame), style_(style) {
    setBackgroundColor(Theme::surface());
    swipe_ = std::make_shared<UIPanGestureRecognizer>();
    // The cast holds because this handler is attached to a pan recogniser only. It captures the
    // table as a plain pointer, so it must not run once the table is gone.
    swipe_->addTarget([this](UIGestureRecognizer& g) { swiped(static_cast<UIPanGestureRecognizer&>(g)); });
    addGestureRecognizer(swipe_);
}

UITableView::~UITableView() = default;

void UITableView::registerCell(const std::string& identifier, CellFactory factory) {
    prototypes_[identifier] = std::move(factory);
}

std::shared_ptr<UITableViewCell> UITableView::dequeueReusableCell(const std::string& identifier) {
    auto it = pool_.find(identifier);
    // Null tells the caller to make a cell itself; the overload that takes an index path does so
    // and always returns one.
    if (it == pool_.end() || it->second.empty()) return nullptr;
    auto cell = it->second.back();
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

std::shared_ptr<UITableViewCell> UITableView::dequeueReusableCell(const std::string& identifier, IndexPath indexPath) {
    auto cell = dequeueReusableCell(identifier);
    // Tried in order: a pooled cell, the registered factory, then a plain cell with a log line, so
    // a missing registration shows as an empty row.
    if (!cell) {
        auto it = prototypes_.find(identifier);
        if (it != prototypes_.end() && it->second) cell = it->second();
        if (!cell) {
            fnd::Log::writeLine(fmt::format("UITableView: no cell registered for the identifier '{}'", identifier));
            cell = std::make_shared<UITableViewCell>(UITableViewCell::Style::defaultStyle, identifier);
        }
        // enqueue drops cells without an identifier, so a factory that set none would otherwise
        // have its cells built anew each time.
        if (cell->reuseIdentifier().empty()) cell->setReuseIdentifier(identifier);
    }
    // Set already here, so the data source can read the cell's path while it fills the cell.
    cell->indexPath_ = indexPath;
    return cell;
}

std::size_t UITableView::reusePoolSize(const std::string& identifier) const {
    auto it = pool_.find(identifier);
    return it == pool_.end() ? 0 : it->second.size();
}

void UITableView::enqueue(const std::shared_ptr<UITableViewCell>& cell) {
    // Taken out of the view tree before pooling. A cell with an empty identifier is not pooled, as
    // no dequeue could ask for it by name.
    cell->removeFromSuperview();
    if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

// Fills rows_, heights_ and headers_ side by side, one entry per section; the geometry methods
// index all three with the same section number, so they must keep equal lengths.
void UITableView::loadCounts() {
    rows_.clear();
    heights_.clear();
    headers_.clear();
    // Set even without a data source: the table then counts as loaded with no sections, and layout
    // does not ask again until reloadData.
    loaded_ = true;
    if (!dataSource) return;
    // Negative counts are taken as zero; a negative row count would otherwise turn into a huge
    // vector size below.
    const int sections = std::max(0, dataSource->numberOfSections(*this));
    for (int s = 0; s < sections; ++s) {
        const int n = std::max(0, dataSource->numberOfRows(*this, s));
        rows_.push_back(n);
        headers_.push_back(dataSource->titleForHeader(*this, s));
        std::vector<CGFloat> hs(static_cast<std::size_t>(n));
        for (int r = 0; r < n; ++r) hs[r] = delegate ? delegate->heightForRow(*this, {s, r}) : rowHeight;
        heights_.push_back(std::move(hs));
    }
    // With headers 30 high and rows 40, a titled section of two rows and an untitled one of a
    // single row give 30 + 80 + 40 = 150.
    CGFloat total = 0;
    for (int s = 0; s < sections; ++s) {
        if (!headers_[s].empty()) total += sectionHeaderHeight;
        for (CGFloat h : heights_[s]) total += h;
    }
    setContentSize({bounds().width(), total});
}

void UITableView::reloadData() {
    // Reset directly instead of through hideDeleteButton, which would lay out rows at once from
    // the old counts and could ask the data source for rows it no longer has.
    swiped_.reset();
    swipeOffset_ = 0;
    // Cells go to the pool before the new counts are read, because their index paths may mean
    // other rows afterwards. The next layout can take them out again.
    for (auto& [path, cell] : visible_) enqueue(cell);
    visible_.clear();
    loadCounts();
    // The selection is kept by position and dropped only when that position no longer exists.
    if (selected_ && (selected_->section >= numberOfSections() || selected_->row >= numberOfRows(selected_->section)))
        selected_.reset();
    setNeedsLayout();
    setNeedsDisplay();
}

int UITableView::numberOfRows(int section) const {
    return section >= 0 && section < static_cast<int>(rows_.size()) ? rows_[section] : 0;
}

CGFloat UITableView::sectionTop(int section) const {
    // Adds up all earlier sections and excludes this section's own header. With headers of 30 and
    // rows of 40, a titled section of two rows puts the next one at 110.
    CGFloat y = 0;
    for (int s = 0; s < section && s < static_cast<int>(rows_.size()); ++s) {
        if (!headers_[s].empty()) y += sectionHeaderHeight;
        for (CGFloat h : heights_[s]) y += h;
    }
    return y;
}

CGRect UITableView::rectForRow(IndexPath p) const {
    // A path outside the cached counts gives an empty rect; layoutVisibleRows relies on its zero
    // height to recycle cells whose rows are gone.
    if (p.section < 0 || p.section >= numberOfSections() || p.row < 0 || p.row >= numberOfRows(p.section))
        return CGRect::zero();
    CGFloat y = sectionTop(p.section) + (headers_[p.section].empty() ? 0 : sectionHeaderHeight);
    for (int r = 0; r < p.row; ++r) y += heights_[p.section][r];
    return {0, y, bounds().width(), heights_[p.section][p.row]};
}

std::optional<IndexPath> UITableView::indexPathForRow(CGPoint point) const {
    // Tries each row's rect in turn, so a point on a header or below the last row gives no path.
    for (int s = 0; s < numberOfSections(); ++s)
        for (int r = 0; r < numberOfRows(s); ++r)
            if (rectForRow({s, r}).contains(point)) return IndexPath{s, r};
    return std::nullopt;
}

// Brings the cells in line with the scroll position and the table's state. Besides layoutSubviews,
// methods that need the result at once call it directly, so it has to give the same outcome when
// run again with nothing changed.
void UITableView::layoutVisibleRows() {
    if (!loaded_) loadCounts();
    const CGRect visibleRect = bounds();
    std::map<IndexPath, std::shared_ptr<UITableViewCell>> still;
    // Cells that left the view are pooled before any new ones are requested, so the data source
    // can reuse them in this same pass.
    for (auto& [path, cell] : visible_) {
        const CGRect r = rectForRow(path);
        if (r.height() > 0 && r.intersects(visibleRect)) still[path] = cell;
        else enqueue(cell);
    }
    visible_ = std::move(still);
    for (int s = 0; s < numberOfSections(); ++s) {
        for (int r = 0; r < numberOfRows(s); ++r) {
            const IndexPath p{s, r};
            const CGRect rect = rectForRow(p);
            if (rect.maxY() <= visibleRect.minY()) continue;
            // Rows run downwards, so the rest of this section lies below the view too. Only the
            // inner loop ends; later sections stop at their first row in the same way.
            if (rect.minY() >= visibleRect.maxY()) break;
            auto& cell = visible_[p];
            if (!cell) {
                cell = dataSource ? dataSource->cellForRow(*this, p) : nullptr;
                if (!cell) {
                    // Indexing the map has already added an empty entry. It must go, as other
                    // methods use the cells in visible_ without a null check; the reference is
                    // dead after the erase.
                    visible_.erase(p);
                    continue;
                }
                // Path and selection are in place before willDisplay, so the delegate sees the
                // cell in its final state and can still adjust it.
                cell->indexPath_ = p;
                cell->selected_ = selected_ && *selected_ == p;
                if (delegate) delegate->willDisplay(*this, *cell, p);
            }
            cell->indexPath_ = p;
            const bool editable = editing_ && dataSource && dataSource->canEditRow(*this, p) &&
                                  (!delegate || delegate->editingStyleForRow(*this, p) ==
                                                    UITableViewCellEditingStyle::deleteStyle);
            if (editable && !cell->deleteButton_) {
                auto del = std::make_shared<UIButton>(CGRect{0, 0, 80, 32});
                del->setTitle("Delete");
                del->role = UIButton::Role::destructive;
                // The button belongs to the cell, so it keeps a plain pointer; a shared one would
                // form a cycle. The path is read when the button is pressed, because a reused cell
                // keeps its button but stands for another row.
                UITableViewCell* raw = cell.get();
                del->addTarget(this, [this, raw](UIControl&, const UIEvent*) { commitDelete(raw->indexPath_); },
                               UIControl::touchUpInside);
                cell->deleteButton_ = del;
                cell->addSubview(del);
            }
            // Passed on for each visible cell in every pass, since a cell from the pool may still
            // carry the editing state of its former row.
            cell->setEditing(editable);
            // Only the swiped row gets an offset; all others get 0, which is how a row closes once
            // swiped_ is reset.
            const CGFloat offset = swiped_ && *swiped_ == p ? swipeOffset_ : 0;
            if (offset < 0 && !cell->swipeButton_) {
                auto del = std::make_shared<UIButton>(CGRect{0, 0, swipeButtonWidth, rect.height()},
                                                      UIButton::ButtonType::custom);
                del->setTitle("Delete");
                del->titleFont = Theme::boldFont();
                del->setTitleColor(UIColor::white(1.0));
                del->setBackgroundColor(Theme::destructive());
                UITableViewCell* raw = cell.get();
                del->addTarget(this, [this, raw](UIControl&, const UIEvent*) { commitDelete(raw->indexPath_); },
                               UIControl::touchUpInside);
                cell->swipeButton_ = del;
                cell->addSubview(del);
            }
            if (cell->swipeOffset_ != offset) {
                cell->swipeOffset_ = offset;
                cell->setNeedsLayout();
                cell->setNeedsDisplay();
            }
            cell->setFrame(rect);
            // Index 0 puts the cell beneath the table's other subviews. Cells already in place are
            // left alone, which keeps their order.
            if (cell->superview() != this) insertSubview(cell, 0);
            cell->layoutIfNeeded();
        }
    }
}

void UITableView::layoutSubviews() {
    UIScrollView::layoutSubviews();
    layoutVisibleRows();
}

std::shared_ptr<UITableViewCell> UITableView::cellForRow(IndexPath indexPath) {
    // Lays out first, so the answer fits the current scroll position and not the last drawn one.
    // Rows out of sight give null.
    layoutVisibleRows();
    auto it = visible_.find(indexPath);
    return it == visible_.end() ? nullptr : it->second;
}

std::vector<IndexPath> UITableView::indexPathsForVisibleRows() {
    layoutVisibleRows();
    std::vector<IndexPath> out;
    for (auto& [p, c] : visible_) out.push_back(p);
    return out;
}

std::vector<std::shared_ptr<UITableViewCell>> UITableView::visibleCells() {
    layoutVisibleRows();
    std::vector<std::shared_ptr<UITableViewCell>> out;
    for (auto& [p, c] : visible_) out.push_back(c);
    return out;
}

std::optional<IndexPath> UITableView::indexPath(const UITableViewCell& cell) const {
    for (auto& [p, c] : visible_)
        if (c.get() == &cell) return p;
    return std::nullopt;
}

void UITableView::scrollToRow(IndexPath indexPath) {
    const CGRect r = rectForRow(indexPath);
    const CGRect b = bounds();
    CGFloat y = b.minY();
    // Moves as little as possible, and not at all for a row fully in view. With bounds from 100 to
    // 400, a row from 380 to 420 gives an offset of 120.
    if (r.minY() < b.minY()) y = r.minY();
    else if (r.maxY() > b.maxY()) y = r.maxY() - b.height();
    setContentOffset({b.minX(), std::clamp(y, 0.0, maximumContentOffset().y)});
}

// Changes the selection without telling the delegate; tapRow adds those calls. A selected row that
// is out of sight gets its mark in layoutVisibleRows when its cell is made.
void UITableView::selectRow(std::optional<IndexPath> indexPath, bool) {
    if (selected_)
        if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelected(false);
    selected_ = indexPath;
    if (selected_)
        if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelected(true);
}

void UITableView::deselectRow(IndexPath indexPath, bool animated) {
    if (selected_ && *selected_ == indexPath) selectRow(std::nullopt, animated);
}

void UITableView::tapRow(IndexPath p) {
    // With a Delete button revealed, a tap closes it and chooses nothing.
    if (swiped_) {
        hideDeleteButton();
        return;
    }
    if (!allowsSelection || editing_) return;
    // The path may be out of date by now, for instance if the data was reloaded between touch down
    // and release.
    if (p.section >= numberOfSections() || p.row >= numberOfRows(p.section)) return;
    // Asked again here because the return key reaches this method without going through the cell's
    // touch handling.
    if (delegate && !delegate->shouldHighlightRow(*this, p)) return;
    if (selected_ && *selected_ != p) {
        // Copied before selectRow overwrites it. The delegate hears of the old row first and then
        // the new one, both after the change; tapping the selected row again repeats only
        // didSelectRow.
        const IndexPath old = *selected_;
        selectRow(p);
        if (delegate) delegate->didDeselectRow(*this, old);
    } else {
        selectRow(p);
    }
    if (delegate) delegate->didSelectRow(*this, p);
}

void UITableView::setEditing(bool editing, bool) {
    if (editing_ == editing) return;
    // Closed before the mode changes, so a row does not carry an open swipe into editing, where it
    // shows the other Delete button.
    if (editing) hideDeleteButton();
    editing_ = editing;
    layoutVisibleRows();
    setNeedsDisplay();
}

// The path comes by value, which matters because closing the swipe lays out rows and may reassign
// the cell it was read from. The table removes nothing itself: commit leaves that to the data
// source, and the cached counts stay until a reload.
void UITableView::commitDelete(IndexPath p) {
    hideDeleteButton();
    if (!dataSource || !dataSource->canEditRow(*this, p)) return;
    dataSource->commit(*this, UITableViewCellEditingStyle::deleteStyle, p);
}

// Applies the same test as layoutVisibleRows does in editing: the row may be edited and its style
// is delete. It loads the counts first, as it can be called before any layout.
bool UITableView::canDeleteRow(IndexPath p) {
    if (!loaded_) loadCounts();
    if (p.section < 0 || p.section >= numberOfSections() || p.row < 0 || p.row >= numberOfRows(p.section)) return false;
    return dataSource && dataSource->canEditRow(*this, p) &&
           (!delegate || delegate->editingStyleForRow(*this, p) == UITableViewCellEditingStyle::deleteStyle);
}

void UITableView::setSwipeOffset(IndexPath p, CGFloat offset) {
    // Only one row is open at a time; moving to another closes the first.
    if (swiped_ && *swiped_ != p) hideDeleteButton();
    swiped_ = p;
    // The clamp stops the row at fully open on the left and at its resting place on the right.
    swipeOffset_ = std::clamp(offset, -swipeButtonWidth, 0.0);
    setNeedsLayout();
    // Laid out at once so the row keeps up with the finger.
    layoutVisibleRows();
}

void UITableView::revealDeleteButton(IndexPath p) {
    if (editing_ || !canDeleteRow(p)) return;
    setSwipeOffset(p, -swipeButtonWidth);
}

void UITableView::hideDeleteButton() {
    if (!swiped_) return;
    swiped_.reset();
    swipeOffset_ = 0;
    setNeedsLayout();
    layoutVisibleRows();
}

bool UITableView::gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) {
    const auto* pan = dynamic_cast<const UIPanGestureRecognizer*>(&recognizer);
    if (!pan || (pan != swipe_.get() && pan != panGestureRecognizer().get())) return UIScrollView::gestureRecognizerShouldBegin(recognizer);
    // A touch dragged more sideways than up or down is a swipe on a row, never a scroll (the rows
    // are as wide as the table); any other drag scrolls. The wheel and the presenter's two-finger
    // drags (no touch) only scroll.
    const bool touch = pan->numberOfTouches() == 1;
    const CGPoint t = pan->translation(this);
    const bool sideways = touch && std::abs(t.x) > std::abs(t.y);
    // For the scroll view's own pan: a sideways touch is refused, so the two pans do not both
    // claim one drag. Equal movement on both axes counts as a scroll.
    if (pan != swipe_.get()) return !sideways && UIScrollView::gestureRecognizerShouldBegin(recognizer);
    if (!sideways || editing_) return false;
    const CGPoint at = pan->location(this);
    // Location minus translation is where the touch went down: at (180, 205) after moving (-30,
    // 10) it began at (210, 195). That row counts, even if the finger has since drifted onto its
    // neighbour.
    const auto row = indexPathForRow({at.x - t.x, at.y - t.y});
    // A row that offers delete, or the row whose button shows (a drag back to the right closes it).
    return row && ((swiped_ && *swiped_ == *row) || canDeleteRow(*row));
}

void UITableView::swiped(UIPanGestureRecognizer& swipe) {
    using State = UIGestureRecognizer::State;
    const CGPoint t = swipe.translation(this);
    if (swipe.state() == State::began) {
        const CGPoint at = swipe.location(this);
        const auto row = indexPathForRow({at.x - t.x, at.y - t.y});
        if (!row) return;
        // A row that is already open continues from its present offset, so it does not jump shut
        // when the next drag starts.
        swipeStart_ = swiped_ && *swiped_ == *row ? swipeOffset_ : 0;
        setSwipeOffset(*row, swipeStart_ + t.x);
        return;
    }
    if (!swiped_) return;
    if (swipe.state() == State::changed) {
        setSwipeOffset(*swiped_, swipeStart_ + t.x);
    } else if (swipe.state() == State::ended) {
        // Past half the button, or flicked to the left: it stays open; otherwise it closes.
        const bool open = swipeOffset_ < -swipeButtonWidth / 2 || swipe.velocity(this).x < -500;
        if (open) setSwipeOffset(*swiped_, -swipeButtonWidth);
        else hideDeleteButton();
    } else if (swipe.state() == State::cancelled) {
        // A cancelled drag goes back to how the row stood before it: open if it began open,
        // otherwise closed.
        if (swipeStart_ < 0) setSwipeOffset(*swiped_, swipeStart_);
        else hideDeleteButton();
    }
}

void UITableView::moveSelection(int by) {
    if (!loaded_) loadCounts();
    std::vector<IndexPath> rows;
    for (int s = 0; s < numberOfSections(); ++s)
        for (int r = 0; r < numberOfRows(s); ++r) rows.push_back({s, r});
    if (rows.empty()) return;
    // With nothing selected the start lies just outside the list, so with five rows a step down
    // picks row 0 and a step up starts at 5 and picks row 4. At either end the clamp holds the
    // selection in place.
    int at = by > 0 ? -1 : int(rows.size());
    if (selected_)
        if (auto it = std::find(rows.begin(), rows.end(), *selected_); it != rows.end()) at = int(it - rows.begin());
    const IndexPath next = rows[std::size_t(std::clamp(at + by, 0, int(rows.size()) - 1))];
    // Uses selectRow, so moving with the arrows does not call the delegate; the return key does,
    // through tapRow.
    selectRow(next);
    scrollToRow(next);
    setNeedsDisplay();
}

bool UITableView::keyPressed(UIKey key) {
    switch (key) {
        case UIKey::down:
        case UIKey::up:
            hideDeleteButton();
            moveSelection(key == UIKey::down ? 1 : -1);
            return true;
        case UIKey::returnKey:
            // Here and in the cases below, break hands an unused key to the scroll view, while
            // true means the table has dealt with it.
            if (!selected_) break;
            tapRow(*selected_);
            return true;
        case UIKey::deleteForward:
        case UIKey::backspace:
            if (!selected_ || editing_ || !canDeleteRow(*selected_)) break;
            commitDelete(*selected_);
            return true;
        case UIKey::escape:
            if (!swiped_) break;
            hideDeleteButton();
            return true;
        default: break;
    }
    return UIScrollView::keyPressed(key);
}

// Rebuilds everything from the data source, which must already have dropped the rows. The paths
// serve only to clear a selection that was deleted, so it does not pass to the row that moves into
// its place.
void UITableView::deleteRows(const std::vector<IndexPath>& indexPaths) {
    if (selected_)
        for (const auto& p : indexPaths)
            if (*selected_ == p) selected_.reset();
    reloadData();
}

// The paths are not used: the new rows appear because the reload counts them, so the data source
// must hold them before this call.
void UITableView::insertRows(const std::vector<IndexPath>&) { reloadData(); }

void UITableView::draw(const CGRect& rect) {
    auto* ctx = UIGraphicsGetCurrentContext();
    TextAttributes a;
    a.font = Theme::smallFont();
    a.foregroundColor = Theme::secondaryText();
    for (int s = 0; s < numberOfSections(); ++s) {
        if (headers_[s].empty()) continue;
        // Headers are painted by the table itself and are not subviews, so they need no recycling;
        // those out of sight are skipped.
        const CGRect h{0, sectionTop(s), bounds().width(), sectionHeaderHeight};
        if (!h.intersects(bounds())) continue;
        ctx->setFillColor(Theme::background());
        ctx->fill(h);
        const CGFloat lh = a.font.lineHeight();
        ctx->drawText(headers_[s], {Theme::padding, h.minY() + (h.height() - lh) / 2, 0, lh}, a);
    }
    UIScrollView::draw(rect);
}

}  // namespace ui
