#pragma once
// The preset browser: the factory or user presets of the documents folder as an expandable tree,
// whose rows are the visible entries of the shared file enumerator's tree. It hands a chosen preset
// to its delegate, deletes entries after a confirmation, and passes save, import and export on.

#include <memory>
#include <optional>
#include <string>

#include "extension/controllers/PresetScreens.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"
#include "shared/ui/FileEnumerator.h"

namespace zq {

using cg::CGFloat;
using cg::CGRect;

class FileViewControllerPresets;

// The browser's table, its own data source and delegate. Prototypes "FolderItem", "FolderInfoItem",
// "SoundItem" and "Item"; the parts of a cell are found by their position in its content view.
class FileTableViewPresets : public ui::UITableView, public ui::UITableViewDataSource, public ui::UITableViewDelegate {
public:
    explicit FileTableViewPresets(const CGRect& frame = {}, Style style = Style::plain);

    FileViewControllerPresets* viewController = nullptr;  // the screen showing the table (it owns the table)
    std::string currentFile;                               // the entry last chosen or exported
    std::string mode = "factory";                          // the set shown: "factory" or "user"
    std::optional<fnd::URL> groupDirectory;
    std::string pendingFile;  // the entry waiting for the delete confirmation

    void loadFactorySet();
    void loadUserSet();
    // Removes the entry in `pendingFile` (only inside a preset set) and shows the set again.
    void deleteFile();
    // Export button of a preset row; its tag is the row number.
    void onButtonExport(ui::UIButton& sender);

    // The rows: the visible entries of the shared tree.
    static FileTree& tree() { return FileEnumerator::shared().fileTree; }
    // "<Documents>/Presets/Factory" or ".../User"; none without a documents folder.
    static std::optional<fnd::URL> setFolder(const std::string& set);

    using ui::UITableView::cellForRow;
    using ui::UITableView::numberOfRows;
    using ui::UITableView::numberOfSections;
    int numberOfSections(ui::UITableView&) override { return 1; }
    int numberOfRows(ui::UITableView&, int section) override;
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView&, ui::IndexPath indexPath) override;
    bool canEditRow(ui::UITableView&, ui::IndexPath) override { return true; }
    void commit(ui::UITableView&, ui::UITableViewCellEditingStyle style, ui::IndexPath indexPath) override;
    void didSelectRow(ui::UITableView&, ui::IndexPath indexPath) override;
    bool shouldHighlightRow(ui::UITableView&, ui::IndexPath) override { return true; }
    bool canFocusRow(ui::UITableView&, ui::IndexPath) override { return true; }

private:
    void loadSet(const std::string& set, const char* operation, const char* failure);
    bool isInsidePresetSet(const std::string& path) const;
};

class FileViewControllerPresets : public ui::UIViewController, public PresetBrowserScreen {
public:
    FileViewControllerPresets() = default;

    FileViewControllerPresetsDelegate* delegate = nullptr;  // set by the presenter before the view loads
    bool hasUserFolder = true;
    bool loadUserFolder = false;  // opens on the user set when true
    // Outlets (the table's outlet is named after its class in the layout).
    std::shared_ptr<FileTableViewPresets> fileTableView;
    std::shared_ptr<ui::UIButton> closeButton, buttonFactory, buttonUser, buttonSave, buttonImport;

    void setPresetsDelegate(FileViewControllerPresetsDelegate* d) override { delegate = d; }

    // The layout's scene: buttons along the top, the table below.
    void loadView() override;
    void viewDidLoad() override;
    // The table takes the keyboard: arrows, Return, Delete and Backspace work on its rows.
    void viewDidAppear(bool animated) override;

    void onCloseButton();
    void onButtonFactory();
    void onButtonUser();
    void onButtonSave();
    void onButtonImport();
    // Asks before a delete; "OK" deletes the table's pending entry, "Cancel" forgets it.
    void alertFileDelete();
};

}  // namespace zq
