#pragma once
// The sampler-preset tree editor: the preset's nodes as indented rows that open and close by
// selection, and one text field that shows and edits the value of the selected scalar node. Edits
// change the handed-over tree in place; Update hands it back to the delegate.

#include <memory>
#include <optional>
#include <string>

#include "extension/controllers/PresetScreens.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"
#include "shared/sampler/AU_Base.h"
#include "shared/sampler/AU_Preset.h"

namespace zq {

class HierarchyViewController;

// A value text as the field accepts it: the parsed value, or none when the text is refused.
std::optional<std::int64_t> parseIntegerText(const std::string& text);  // [+-]digits, 64-bit range
std::optional<float> parseRealText(const std::string& text);             // the C library's float form, whole text, finite
std::optional<bool> parseBooleanText(const std::string& text);           // an integer 0 or 1
// The value of a scalar node as rows and the field show it; "[object]" for other nodes.
std::string valueText(const AU_Base& node);

// The editor's table, its own data source and delegate, with the prototypes "Description" and "Item".
class HierarchyView : public ui::UITableView, public ui::UITableViewDataSource, public ui::UITableViewDelegate {
public:
    explicit HierarchyView(const cg::CGRect& frame = {}, Style style = Style::plain);

    HierarchyViewController* viewController = nullptr;  // the screen owning the table
    std::shared_ptr<AU_Base> currentObject;              // the node selected last
    std::shared_ptr<AU_Preset> auPreset;                 // the root of the rows
    ExpandedList expandedList;                           // the rows

    using ui::UITableView::cellForRow;
    using ui::UITableView::numberOfRows;
    using ui::UITableView::numberOfSections;
    int numberOfSections(ui::UITableView&) override { return 1; }
    int numberOfRows(ui::UITableView&, int section) override;
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView&, ui::IndexPath indexPath) override;
    void didSelectRow(ui::UITableView&, ui::IndexPath indexPath) override;
    bool shouldHighlightRow(ui::UITableView&, ui::IndexPath) override { return true; }
    bool canFocusRow(ui::UITableView&, ui::IndexPath) override { return true; }

    // Makes `node` current and shows its value in the screen's text field.
    void setCurrentObject(const std::shared_ptr<AU_Base>& node);
    // Opens the root and lists its visible nodes; returns the row count (0 without a preset).
    std::size_t updateExpandedList();
};

class HierarchyViewController : public ui::UIViewController, public PresetEditorScreen {
public:
    HierarchyViewControllerDelegate* delegate = nullptr;
    std::shared_ptr<AU_Preset> auPreset;  // set by the presenter before the view loads
    std::shared_ptr<HierarchyView> hierarchyView;
    std::shared_ptr<ui::UIButton> closeButton, buttonUpdate, buttonCancel, buttonEdit;
    std::shared_ptr<ui::UITextField> textField;

    void setHierarchyDelegate(HierarchyViewControllerDelegate* d) override { delegate = d; }
    void setPreset(std::shared_ptr<AU_Preset> preset) override { auPreset = std::move(preset); }

    // The layout's scene: buttons and the value field along the top, the rows below.
    void loadView() override;
    void viewDidLoad() override;

    void onCloseButton();
    void onButtonUpdate();
    void onButtonCancel();
    void onButtonEdit();
    // Checks the field's text against the selected node's type and stores it when it fits.
    void onTextFieldChanged();
};

}  // namespace zq
