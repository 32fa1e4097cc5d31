/*
 * Shows a preset tree as indented table rows and writes text-field edits back into its nodes. The
 * table draws from expandedList, a flat list that updateExpandedList() rebuilds from the root
 * according to each node's _expanded flag. Selecting a row flips that flag, makes the node current
 * and puts its value in the field. When editing of the field ends, the text goes through the
 * parser for the node's type and is stored only if accepted. The screen must have its preset
 * before viewDidLoad(), which connects table, screen and tree. Update, Cancel and Edit report to
 * the delegate after the screen is dismissed.
 */
#include "extension/controllers/HierarchyViewController.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <typeinfo>

#include <locale.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UILabel.h"
#include "shared/midi/Globals.h"

namespace zq {
namespace {

using cg::CGFloat;
using cg::CGRect;

// The characters strtof skips before a number in the C locale; parseRealText() refuses a text that
// starts with one of them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::shared_ptr<ui::UILabel> label(const CGRect& frame, CGFloat size, cg::UIColor color) {
    auto l = std::make_shared<ui::UILabel>(frame);
    l->setFont(cg::UIFont::systemFont(size));
    l->setTextColor(color);
    return l;
}

// Gives null when the cell has no view at that position or the view is of another type, so callers
// test the result before using it.
template <typename T>
T* part(ui::UITableViewCell& cell, std::size_t position) {
    const auto& views = cell.contentView()->subviews();
    return position < views.size() ? dynamic_cast<T*>(views[position].get()) : nullptr;
}

// Serves the log line in didSelectRow(): the node's own type text wins, and the C++ type name
// stands in when that is empty.
std::string typeName(const AU_Base& node) {
    if (!node._type.empty()) return node._type;
    const char* n = typeid(node).name();
    while (*n >= '0' && *n <= '9') ++n;
    return n;
}

}  // namespace

std::optional<std::int64_t> parseIntegerText(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    // At most one sign is taken, so "+-5" fails in the digit loop. A sign with no digit after it,
    // like an empty text, is refused by the next check.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive side.
    std::int64_t value = 0;
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. The division rounds towards
        // zero, which gives the exact limit: for a last digit of 8 it is -922337203685477580, so
        // "-9223372036854775808" still fits, while a last digit of 9 moves the limit to
        // -922337203685477579 and the text is refused.
        if (value < (low + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" without a minus
        // ends here, and the negation below cannot overflow.
        if (value == low) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<float> parseRealText(const std::string& text) {
    // strtof would skip leading blanks silently; refusing them here keeps the rule that the whole
    // text must be the number.
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    // Created once and kept for the life of the process. The C locale makes the decimal separator
    // a point whatever the user's language settings are.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char* end = nullptr;
    const float value = ::strtof_l(text.c_str(), &end, c);
    // Parsing has to stop exactly at the end: "1.5x" and "1.5 " both leave characters over and are
    // refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    // Infinity, not-a-number and overflowing texts would reach the sampler as such values.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Builds on parseIntegerText(), so "+1" and "01" also count as true and "-0" as false, while "2"
// is refused.
std::optional<bool> parseBooleanText(const std::string& text) {
    const auto v = parseIntegerText(text);
    if (!v || (*v != 0 && *v != 1)) return std::nullopt;
    return *v == 1;
}

// Tries the scalar types one after another. A node that is none of them gets the marker text,
// which cellForRow() shows as "[]".
std::string valueText(const AU_Base& node) {
    if (auto* r = dynamic_cast<const AU_Real*>(&node)) return fnd::shortest(r->value);
    if (auto* b = dynamic_cast<const AU_Boolean*>(&node)) return b->value ? "true" : "false";
    if (auto* i = dynamic_cast<const AU_Integer*>(&node)) return std::to_string(i->value);
    if (auto* s = dynamic_cast<const AU_String*>(&node)) return s->value;
    return "[object]";
}

// Table --------------------------------------------------------------------------------------

HierarchyView::HierarchyView(const CGRect& frame, Style style) : ui::UITableView(frame, style) {
    rowHeight = 32;
    registerCell("Description", [] {
        auto cell = std::make_shared<ui::UITableViewCell>(ui::UITableViewCell::Style::defaultStyle, "Description");
        cell->contentView()->addSubview(label({12, 4, 700, 24}, ui::Theme::smallFontSize, ui::Theme::secondaryText()));
        return cell;
    });
    // cellForRow() finds the labels by position, so the order of the addSubview calls matters:
    // caption at 0, value at 1.
    registerCell("Item", [] {
        auto cell = std::make_shared<ui::UITableViewCell>(ui::UITableViewCell::Style::defaultStyle, "Item");
        cell->contentView()->addSubview(label({12, 4, 400, 24}, ui::Theme::fontSize, ui::Theme::text()));
        auto value = label({420, 4, 280, 24}, ui::Theme::fontSize, ui::Theme::accent());
        value->setTextAlignment(cg::NSTextAlignment::right);
        cell->contentView()->addSubview(value);
        return cell;
    });
}

// Follows expandedList, so after a rebuild the table needs reloadData() to keep its row count in
// step with the list.
int HierarchyView::numberOfRows(ui::UITableView&, int) { return int(expandedList.items.size()); }

std::shared_ptr<ui::UITableViewCell> HierarchyView::cellForRow(ui::UITableView&, ui::IndexPath indexPath) {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= expandedList.items.size()) {
        safeprint("ERROR: Index exceeds bounds.");
        return std::make_shared<ui::UITableViewCell>();
    }
    const auto& item = expandedList.items[std::size_t(indexPath.row)];
    // Four spaces per level, so indent 2 gives eight. A negative indent is raised to 0 first,
    // because converted to an unsigned size it would ask for an enormous string.
    const std::string prefix(std::size_t(std::max<std::int64_t>(item.indent, 0)) * 4, ' ');
    const AU_Base& node = *item.object;
    // A description takes the whole row: such a node shows neither its name nor its value.
    if (!node._description.empty()) {
        auto cell = dequeueReusableCell("Description", indexPath);
        if (auto* l = part<ui::UILabel>(*cell, 0)) l->setText(prefix + node._description);
        return cell;
    }
    auto cell = dequeueReusableCell("Item", indexPath);
    // Cells are reused, so both branches set the text and the enabled state; setting only one
    // would leave the look of the row shown before. A node without a name shows its type in angle
    // brackets.
    if (auto* caption = part<ui::UILabel>(*cell, 0)) {
        if (!node._name.empty()) {
            caption->setText(prefix + node._name);
            caption->setEnabled(false);
        } else {
            caption->setText(prefix + "< " + node._type + " >");
            caption->setEnabled(true);
        }
    }
    if (auto* value = part<ui::UILabel>(*cell, 1)) {
        const std::string text = valueText(node);
        value->setText(text == "[object]" ? "[]" : text);
    }
    return cell;
}

void HierarchyView::didSelectRow(ui::UITableView&, ui::IndexPath indexPath) {
    fnd::Log::writeLine("row: " + std::to_string(indexPath.row));
    fnd::Log::writeLine("count: " + std::to_string(expandedList.items.size()));
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= expandedList.items.size()) {
        safeprint("ERROR: Index exceeds bounds.");
        return;
    }
    // Copied rather than referenced, because updateExpandedList() below clears the list and a
    // reference into it would dangle.
    const auto item = expandedList.items[std::size_t(indexPath.row)];
    safeprint("ExpandedListItem(object: " + typeName(*item.object) + " '" + item.object->_name +
              "', indent: " + std::to_string(item.indent) + ")");
    // The order matters: the flag must change before the list is rebuilt from it, and the list
    // must be rebuilt before reloadData() asks for rows.
    item.object->_expanded = !item.object->_expanded;
    setCurrentObject(item.object);
    const auto n = updateExpandedList();
    safeprint("new count: " + std::to_string(n));
    reloadData();
}

// A null node clears the selection but leaves the field's text as it is. The field is reached
// through viewController, which viewDidLoad() sets.
void HierarchyView::setCurrentObject(const std::shared_ptr<AU_Base>& node) {
    currentObject = node;
    if (viewController && viewController->textField && node) viewController->textField->setText(valueText(*node));
}

std::size_t HierarchyView::updateExpandedList() {
    if (!auPreset) return 0;
    // Forced open on each rebuild, so selecting the root cannot leave it closed and hide the whole
    // tree.
    auPreset->_expanded = true;
    expandedList.items.clear();
    auPreset->makeExpandedList(expandedList, 0);
    return expandedList.items.size();
}

// Screen -------------------------------------------------------------------------------------

void HierarchyViewController::loadView() {
    const CGRect bounds{0, 0, 720, 520};
    auto root = std::make_shared<ui::UIView>(bounds);
    root->setBackgroundColor(ui::Theme::background());
    // Buttons are 84 wide and start 92 apart, which leaves gaps of 8. Close starts at 720 - 96 =
    // 624 and ends at 708, matching the left margin of 12.
    auto make = [&](const std::string& title, CGFloat x) {
        auto b = ui::UIButton::button(ui::UIButton::ButtonType::system, title);
        b->setFrame({x, 10, 84, ui::Theme::controlHeight});
        root->addSubview(b);
        return b;
    };
    buttonUpdate = make("Update", 12);
    buttonCancel = make("Cancel", 104);
    buttonEdit = make("Edit", 196);
    closeButton = make("Close", bounds.size.width - 96);
    textField = std::make_shared<ui::UITextField>(CGRect{12, 52, bounds.size.width - 24, 34});
    textField->setPlaceholder("value of the selected row");
    root->addSubview(textField);
    hierarchyView = std::make_shared<HierarchyView>(CGRect{0, 96, bounds.size.width, bounds.size.height - 96});
    root->addSubview(hierarchyView);

    // The stored handler outlives this function, so it captures the screen pointer and the member
    // pointer by value.
    auto wire = [this](const std::shared_ptr<ui::UIButton>& b, void (HierarchyViewController::*action)()) {
        b->addTarget(this, [this, action](ui::UIControl&, const ui::UIEvent*) { (this->*action)(); },
                     ui::UIControl::touchUpInside);
    };
    wire(closeButton, &HierarchyViewController::onCloseButton);
    wire(buttonUpdate, &HierarchyViewController::onButtonUpdate);
    wire(buttonCancel, &HierarchyViewController::onButtonCancel);
    wire(buttonEdit, &HierarchyViewController::onButtonEdit);
    // Fires when editing ends, not at each keystroke, so half-typed numbers such as "-" are not
    // checked.
    textField->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onTextFieldChanged(); },
                         ui::UIControl::editingDidEnd);
    preferredContentSize = bounds.size;
    setView(root);
}

void HierarchyViewController::viewDidLoad() {
    ui::UIViewController::viewDidLoad();
    // Without a preset the table gets no data source and so has no rows.
    if (!auPreset || !hierarchyView) return;
    hierarchyView->viewController = this;
    hierarchyView->delegate = hierarchyView.get();
    hierarchyView->dataSource = hierarchyView.get();
    hierarchyView->auPreset = auPreset;
    hierarchyView->updateExpandedList();
}

// Tells the delegate nothing, unlike the other three buttons. Edits already accepted stay in the
// tree, since they were written straight into its nodes.
void HierarchyViewController::onCloseButton() { dismiss(true); }

void HierarchyViewController::onButtonUpdate() {
    if (!delegate) {
        debugprint("HierarchyViewController::onButtonUpdate() : ERROR: Delegate is nil.");
        return;
    }
    // Both checks come before the dismissal, so the screen stays open when there is nobody to
    // report to or nothing to hand over.
    if (!hierarchyView || !hierarchyView->auPreset) {
        debugprint("HierarchyViewController::onButtonUpdate() : ERROR: Preset is nil.");
        return;
    }
    auto preset = hierarchyView->auPreset;
    // The captured shared pointer keeps the tree alive until the completion runs, and the delegate
    // is tested again because it may have been cleared by then.
    dismiss(true, [this, preset] {
        if (delegate) delegate->onHierarchyUpdate(preset);
    });
}

void HierarchyViewController::onButtonCancel() {
    dismiss(true, [this] {
        if (delegate) delegate->onHierarchyCancel();
    });
}

void HierarchyViewController::onButtonEdit() {
    dismiss(true, [this] {
        if (delegate) delegate->onHierarchyEdit();
    });
}

void HierarchyViewController::onTextFieldChanged() {
    if (!hierarchyView || !hierarchyView->currentObject || !textField) return;
    AU_Base& node = *hierarchyView->currentObject;
    const std::string text = textField->text();
    const bool scalar = dynamic_cast<AU_Real*>(&node) || dynamic_cast<AU_Boolean*>(&node) ||
                        dynamic_cast<AU_Integer*>(&node) || dynamic_cast<AU_String*>(&node);
    // Nodes without a single value are turned away before any parsing; the message replaces what
    // was typed.
    if (!scalar) {
        textField->setText("[object] - not editable");
        return;
    }
    // Stays empty when a value was stored. On refusal the node keeps its old value and only the
    // field changes: "12a" for an integer node is replaced by the message. A string node takes any
    // text, the empty one included.
    std::optional<std::string> refusal;
    if (auto* r = dynamic_cast<AU_Real*>(&node)) {
        if (auto v = parseRealText(text)) r->value = *v;
        else refusal = "invalid value (only numbers allowed)";
    } else if (auto* b = dynamic_cast<AU_Boolean*>(&node)) {
        if (auto v = parseBooleanText(text)) b->value = *v;
        else refusal = "invalid value (use 0 or 1)";
    } else if (auto* i = dynamic_cast<AU_Integer*>(&node)) {
        if (auto v = parseIntegerText(text)) i->value = *v;
        else refusal = "invalid value (only numbers allowed)";
    } else if (auto* s = dynamic_cast<AU_String*>(&node)) {
        s->value = text;
    }
    if (refusal) textField->setText(*refusal);
    if (!refusal || text.empty()) hierarchyView->updateExpandedList();
}

}  // namespace zq
