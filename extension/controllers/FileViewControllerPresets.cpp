/*
 * Shows the factory or user preset folder as an indented table with collapsible folders, and
 * reports selecting, saving, importing and exporting to a delegate. The screen builds the buttons
 * and the table, connects the two and loads a set: the folder is enumerated, the tree is flattened
 * into filelist and the rows are reloaded. Row numbers are indexes into filelist, so each rebuild
 * of that list has to be followed by a reload. Deleting takes two steps: the table remembers the
 * path in pendingFile, and the answer to the screen's alert either removes the file or forgets the
 * path.
 */
#include "extension/controllers/FileViewControllerPresets.h"

#include <algorithm>
#include <filesystem>

#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "shared/midi/Globals.h"

namespace zq {
namespace {

constexpr CGFloat kRowHeight = 48;
// Shift for each level of depth: an entry with _indent 2 moves 40 to the right.
constexpr CGFloat kIndentStep = 20;
// Distance from the icon's left edge to the label's, so an unindented label starts at 12 + 54 =
// 66.
constexpr CGFloat kLabelOffset = 54;
// Centred in the row: 8 above, 32 for the icon and 8 below make the row height of 48.
const CGRect kReferenceFrame{12, 8, 32, 32};

// The lambda takes unsigned char because toupper() is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}
// The length test comes first, otherwise the subtraction would wrap around for a short string. For
// "LEAD.AUPRESET" and "AUPRESET" the comparison starts at 13 - 8 = 5.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
std::string fullPath(const File& f) { return f.rootpath + "/" + f.subpath(); }

// Icons of the prototypes: a folder, a sound file, a plain file and the export arrow.
std::shared_ptr<cg::UIImage> icon(char kind) {
    // Each kind is drawn once and then shared by the cells. The reference into the map stays
    // valid, and assigning through it fills the cache entry.
    static std::map<char, std::shared_ptr<cg::UIImage>> cache;
    auto& image = cache[kind];
    if (image) return image;
    image = cg::UIImage::render({32, 32}, 2, [kind](cg::CGContext& c) {
        if (kind == 'd') {
            c.setFillColor({0.93, 0.72, 0.30, 1});
            c.fill({2, 6, 12, 5});
            c.fill({2, 9, 28, 19});
        } else if (kind == 'e') {
            c.setStrokeColor(ui::Theme::accent());
            c.setLineWidth(2.5);
            c.strokeLine({16, 24}, {16, 6});
            c.strokeLine({9, 13}, {16, 6});
            c.strokeLine({23, 13}, {16, 6});
            c.strokeLine({7, 27}, {25, 27});
        } else {
            // Sound and plain files share the page shape; the colour and the drawing on it differ.
            // Any kind other than 'd', 'e' and 's' ends up as the plain page.
            c.setFillColor(kind == 's' ? ui::Theme::accent() : cg::UIColor::white(0.55));
            c.fill({6, 2, 20, 28});
            c.setFillColor(cg::UIColor::white(0.95));
            if (kind == 's') {
                c.fillEllipse({10, 17, 8, 7});
                c.fill({16, 7, 2, 14});
            } else {
                for (CGFloat y : {9.0, 14.0, 19.0}) c.fill({10, y, 12, 2});
            }
        }
    });
    return image;
}

std::shared_ptr<ui::UILabel> label(const CGRect& frame, CGFloat size, cg::UIColor color) {
    auto l = std::make_shared<ui::UILabel>(frame);
    l->setFont(cg::UIFont::systemFont(size));
    l->setTextColor(color);
    return l;
}

// Prototype with the reference image view, the icon, the name label and the detail label.
std::shared_ptr<ui::UITableViewCell> rowPrototype(const std::string& id, char kind, bool sound) {
    auto cell = std::make_shared<ui::UITableViewCell>(ui::UITableViewCell::Style::defaultStyle, id);
    auto& content = *cell->contentView();
    content.addSubview(std::make_shared<ui::UIImageView>(kReferenceFrame));  // never moved, never drawn
    auto image = std::make_shared<ui::UIImageView>(kReferenceFrame);
    image->setImage(icon(kind));
    content.addSubview(image);
    const CGFloat x = kReferenceFrame.origin.x + kLabelOffset;
    // A sound row has a single line of text, so its name sits lower and is narrower: 66 + 330 =
    // 396 ends just before the size label at 400.
    content.addSubview(label({x, sound ? 13.0 : 5.0, sound ? 330.0 : 420.0, 22}, ui::Theme::fontSize, ui::Theme::text()));
    if (sound) {
        // The size stays where the prototype puts it, beside the export button, whatever the depth.
        auto size = label({400, 15, 110, 18}, ui::Theme::smallFontSize, ui::Theme::secondaryText());
        size->setTextAlignment(cg::NSTextAlignment::right);
        content.addSubview(size);
        auto button = std::make_shared<ui::UIButton>(CGRect{520, 8, 64, 32}, ui::UIButton::ButtonType::custom);
        button->setImage(icon('e'));
        content.addSubview(button);
    } else {
        content.addSubview(label({x, 26, 420, 17}, ui::Theme::smallFontSize, ui::Theme::secondaryText()));
    }
    return cell;
}

// Gives null when the position does not exist or holds another type of view, so callers test the
// result before use.
template <typename T>
T* part(ui::UITableViewCell& cell, std::size_t position) {
    const auto& views = cell.contentView()->subviews();
    return position < views.size() ? dynamic_cast<T*>(views[position].get()) : nullptr;
}

}  // namespace

// Table --------------------------------------------------------------------------------------

FileTableViewPresets::FileTableViewPresets(const CGRect& frame, Style style) : ui::UITableView(frame, style) {
    rowHeight = kRowHeight;
    // These identifiers are the ones cellForRow() chooses from. A new kind of row needs both a
    // registration here and a branch there.
    registerCell("FolderItem", [] { return rowPrototype("FolderItem", 'd', false); });
    registerCell("SoundItem", [] { return rowPrototype("SoundItem", 's', true); });
    registerCell("Item", [] { return rowPrototype("Item", 'f', false); });
    // The info row has neither icon nor reference view; its text label is at position 0.
    registerCell("FolderInfoItem", [] {
        auto cell = std::make_shared<ui::UITableViewCell>(ui::UITableViewCell::Style::defaultStyle, "FolderInfoItem");
        auto text = label({66, 4, 500, 40}, ui::Theme::smallFontSize, ui::Theme::secondaryText());
        // Zero removes the line limit, so the text can wrap within the label's height of 40.
        text->setNumberOfLines(0);
        cell->contentView()->addSubview(text);
        return cell;
    });
}

// Only "user" selects the user folder; any other value gives the factory folder. The result is
// empty when there is no documents folder.
std::optional<fnd::URL> FileTableViewPresets::setFolder(const std::string& set) {
    // The first documents folder the file manager knows for this module (the instrument's bundle).
    const auto documents =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    if (documents.empty() || documents.front().isEmpty()) return std::nullopt;
    return documents.front().appendingPathComponent(set == "user" ? "Presets/User" : "Presets/Factory", true);
}

// Common path of both loaders. The two text arguments serve only the log. An early return leaves
// mode and the rows as they were, so the table goes on showing the previous set.
void FileTableViewPresets::loadSet(const std::string& set, const char* operation, const char* failure) {
    const auto folder = setFolder(set);
    if (!folder) {
        const std::string why = fnd::Bundle::documentsProblem();
        debugprint(std::string("FileTableViewPresets::") + operation + " : ERROR: Documents directory is nil" +
                   (why.empty() ? std::string(".") : ": " + why + "."));
        return;
    }
    if (!ensureDirectoryExists(*folder)) {
        debugprint(std::string("FileTableViewPresets::") + operation + " : " + failure);
        return;
    }
    mode = set;
    // The order matters: enumeration supplies the tree, makeExpandedList() turns it into the
    // visible rows, and the reload then asks for their count.
    FileEnumerator::shared().enumerate(folder->path());
    tree().makeExpandedList();
    reloadData();
}

void FileTableViewPresets::loadFactorySet() {
    loadSet("factory", "loadFactorySet()", "ERROR: The factory preset directory could not be created.");
}

void FileTableViewPresets::loadUserSet() {
    loadSet("user", "loadUserSet()", "ERROR: The user preset directory could not be created.");
}

// Guards deletion with two tests, one on the path as text and one on the real folders. Both sets
// are tried, whichever is on display.
bool FileTableViewPresets::isInsidePresetSet(const std::string& path) const {
    namespace fs = std::filesystem;
    const fs::path target = fs::path(path).lexically_normal();
    for (const char* set : {"factory", "user"}) {
        const auto folder = setFolder(set);
        if (!folder) continue;
        const fs::path base = fs::path(folder->path()).lexically_normal();
        const auto rel = target.lexically_relative(base);
        // Under Presets/User, "Presets/User/a/b.aupreset" gives "a/b.aupreset" and goes on, while
        // "Presets/User/../x" normalises to "Presets/x", gives "../x" and is rejected. A result of
        // "." is the set's folder itself, which must not be deleted.
        if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
        // The folders on the way must be the set's own, not links leading elsewhere.
        std::error_code ec;
        const auto realBase = fs::weakly_canonical(base, ec);
        // The parent is resolved rather than the target, so a link inside the set is judged by
        // where it lies and not by where it points.
        const auto realParent = fs::weakly_canonical(target.parent_path(), ec);
        if (ec) continue;
        const auto realRel = realParent.lexically_relative(realBase);
        // Here "." is accepted: it means the item lies directly in the set's folder.
        if (!realRel.empty() && *realRel.begin() != "..") return true;
    }
    return false;
}

// Runs after the alert's OK. The path is taken from pendingFile, which is cleared on every way
// out, so one confirmation covers one deletion at most.
void FileTableViewPresets::deleteFile() {
    const std::string path = pendingFile;
    debugprint("FileTableViewPresets::deleteFile() : The file '" + path + "' is asked to be removed.");
    auto& fm = fnd::FileManager::defaultManager();
    std::error_code ec;
    // symlink_status() does not follow links, so a link whose target is gone still counts as
    // existing and can be removed.
    if (path.empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        debugprint("FileTableViewPresets::deleteFile() : ERROR: The file for deletion (" + path + ") does not exist.");
        pendingFile.clear();
        return;
    }
    if (!isInsidePresetSet(path)) {
        debugprint("FileTableViewPresets::deleteFile() : ERROR: The file '" + path + "' is not inside a preset folder.");
        pendingFile.clear();
        return;
    }
    const auto removed = fm.removeItem(fnd::URL::fileURL(path));  // a link goes, never what it points to
    pendingFile.clear();
    if (!removed) {
        debugprint("FileTableViewPresets::deleteFile() : ERROR: " + removed.error().description);
        return;
    }
    debugprint("FileTableViewPresets::deleteFile() : The file was removed.");
    // The set is enumerated afresh so that the removed item leaves filelist as well as the table.
    if (mode == "user") loadUserSet();
    else loadFactorySet();
}

// The button's tag is the row number set by cellForRow(). It is checked against the present list
// before it is used as an index.
void FileTableViewPresets::onButtonExport(ui::UIButton& sender) {
    debugprint(std::to_string(sender.tag));
    const auto& rows = tree().filelist;
    if (sender.tag < 0 || std::size_t(sender.tag) >= rows.size()) {
        debugprint("FileTableViewPresets::onButtonExport() : Error: The row exceeds the count of items.");
        return;
    }
    currentFile = fullPath(*rows[std::size_t(sender.tag)]);
    // FULLSTATE rows share the sound prototype and therefore the button, but a tap on theirs ends
    // here.
    if (!endsWith(upper(currentFile), "AUPRESET")) return;
    if (!viewController) return;
    // Path and screen are copied into locals so that the completion does not reach back into the
    // table. The delegate is told once the browser has been dismissed.
    const std::string file = currentFile;
    auto* screen = viewController;
    screen->dismiss(true, [screen, file] {
        if (screen->delegate) screen->delegate->onPresetFileExport(file);
    });
}

int FileTableViewPresets::numberOfRows(ui::UITableView&, int) { return int(tree().filelist.size()); }

std::shared_ptr<ui::UITableViewCell> FileTableViewPresets::cellForRow(ui::UITableView&, ui::IndexPath indexPath) {
    const auto& rows = tree().filelist;
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= rows.size()) {
        debugprint("FileTableViewPresets::cellForRowAt : Error: The row exceeds the count of items.");
        // The table view needs a cell in any case, so a row out of range gets a blank one.
        return std::make_shared<ui::UITableViewCell>();
    }
    const File& entry = *rows[std::size_t(indexPath.row)];
    // With _indent 2 the indent is 40, which puts the icon at 12 + 40 = 52 and the label at 12 +
    // 54 + 40 = 106.
    const CGFloat indent = CGFloat(entry._indent) * kIndentStep;
    const std::string name = entry.getFileName();
    const std::string upperName = upper(name);

    std::string id = "Item";
    // The directory test comes first, so a folder named "x.aupreset" stays a folder. "info.txt"
    // has to match exactly, while the preset endings are compared in upper case and match any
    // spelling.
    if (entry.isDirectory) id = "FolderItem";
    else if (name == "info.txt") id = "FolderInfoItem";
    else if (endsWith(upperName, "AUPRESET") || endsWith(upperName, "FULLSTATE")) id = "SoundItem";
    auto cell = dequeueReusableCell(id, indexPath);

    // The positions are computed from this unmoved view because cells are reused: adding the
    // indent to the icon's own frame would push it further with each reuse. In an info row
    // position 0 is a label, so the pointer is null.
    auto* reference = part<ui::UIImageView>(*cell, 0);
    auto placeIcon = [&] {
        if (auto* icon = part<ui::UIImageView>(*cell, 1); icon && reference) {
            CGRect f = reference->frame();
            f.origin.x += indent;
            icon->setFrame(f);
        }
    };
    auto placeLabel = [&](ui::UILabel* l) {
        if (!l || !reference) return;
        CGRect f = l->frame();
        f.origin.x = reference->frame().origin.x + kLabelOffset + indent;
        l->setFrame(f);
    };
    const std::string size = std::to_string(entry.getFileSize()) + " bytes";

    if (id == "FolderItem") {
        placeIcon();
        if (auto* l = part<ui::UILabel>(*cell, 2)) {
            // A folder entry with an empty name takes its title from the set on display.
            if (!name.empty()) l->setText(name);
            else if (mode == "factory") l->setText("Factory Files");
            else if (mode == "user") l->setText("User Files");
            placeLabel(l);
        }
        if (auto* l = part<ui::UILabel>(*cell, 3)) {
            l->setText(size);
            placeLabel(l);
        }
    } else if (id == "FolderInfoItem") {
        if (auto* l = part<ui::UILabel>(*cell, 0)) {
            // Cleared before reading, so a reused cell does not show an earlier text when the file
            // cannot be read.
            l->setText("");
            const auto text = fnd::FileManager::defaultManager().contents(fnd::URL::fileURL(fullPath(entry)));
            if (text) l->setText("Info: " + std::string(text->begin(), text->end()));
            else
                debugprint("FileTableViewPresets::cellForRowAt : ERROR: Could not load folder description: " +
                           text.error().description);
        }
    } else if (id == "SoundItem") {
        placeIcon();
        if (auto* l = part<ui::UILabel>(*cell, 2)) {
            l->setText(name);
            placeLabel(l);
        }
        if (auto* l = part<ui::UILabel>(*cell, 3)) l->setText(size);
        // Every sound row sets its tag, so a reused cell never carries another row's number.
        if (auto* b = part<ui::UIButton>(*cell, 4)) {
            b->tag = indexPath.row;
            // A reused cell still has the handler from its previous row. Without the removal one
            // tap would run the export several times.
            b->removeTarget(this);
            b->addTarget(this, [this](ui::UIControl& sender, const ui::UIEvent*) {
                onButtonExport(static_cast<ui::UIButton&>(sender));
            }, ui::UIControl::touchUpInside);
        }
    } else {
        placeIcon();
        if (auto* l = part<ui::UILabel>(*cell, 2)) {
            l->setText("Unsupported File ( '" + name + "' )");
            placeLabel(l);
        }
        if (auto* l = part<ui::UILabel>(*cell, 3)) {
            l->setText("This file type is not supported.");
            placeLabel(l);
        }
    }
    return cell;
}

// Nothing is removed here: the method notes the path and lets the alert decide. The path is kept
// rather than the row number, which could mean another entry after a reload.
void FileTableViewPresets::commit(ui::UITableView&, ui::UITableViewCellEditingStyle style, ui::IndexPath indexPath) {
    if (style != ui::UITableViewCellEditingStyle::deleteStyle) return;
    const auto& rows = tree().filelist;
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= rows.size()) return;
    const std::string path = fullPath(*rows[std::size_t(indexPath.row)]);
    if (viewController) viewController->alertFileDelete();
    pendingFile = path;
}

// A tap on a folder opens or closes it; a tap on a preset file reports it to the delegate and
// closes the browser. Other files only leave a line in the log.
void FileTableViewPresets::didSelectRow(ui::UITableView&, ui::IndexPath indexPath) {
    auto& t = tree();
    debugprint("row: " + std::to_string(indexPath.row));
    debugprint("count: " + std::to_string(t.filelist.size()));
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= t.filelist.size()) {
        debugprint("FileTableViewPresets::didSelectRowAt : Error: The row exceeds the count of items.");
        return;
    }
    // Copied out of the list, because makeExpandedList() changes filelist while the entry is still
    // in scope.
    const auto entry = t.filelist[std::size_t(indexPath.row)];
    if (entry->isFolder()) {
        entry->_expanded = !entry->_expanded;
        t.makeExpandedList();
        debugprint("new count: " + std::to_string(t.filelist.size()));
        reloadData();
        return;
    }
    debugprint(std::to_string(indexPath.row));
    currentFile = fullPath(*entry);
    // The list dates from the last enumeration, so the file may have been removed since.
    if (!fnd::FileManager::defaultManager().fileExists(currentFile)) {
        debugprint("FileTableViewPresets::didSelectRowAt : ERROR: The file '" + currentFile + "' does not exist.");
        return;
    }
    const std::string u = upper(currentFile);
    if (endsWith(u, "AUPRESET") || endsWith(u, "FULLSTATE")) {
        if (viewController) {
            // The delegate hears of the choice before the dismissal starts, unlike saving,
            // importing and exporting, which report after it.
            if (viewController->delegate) viewController->delegate->onPresetFileSelect(indexPath.row, currentFile);
            viewController->onCloseButton();
        }
        return;
    }
    debugprint("FileTableViewPresets::didSelectRowAt : WARNING: The file format is not supported.");
}

// Screen -------------------------------------------------------------------------------------

void FileViewControllerPresets::loadView() {
    const CGRect bounds{0, 0, 640, 480};
    auto root = std::make_shared<ui::UIView>(bounds);
    root->setBackgroundColor(ui::Theme::background());
    auto make = [&](const std::string& title, CGFloat x, CGFloat width) {
        auto b = ui::UIButton::button(ui::UIButton::ButtonType::system, title);
        b->setFrame({x, 10, width, ui::Theme::controlHeight});
        root->addSubview(b);
        return b;
    };
    buttonFactory = make("Factory", 12, 90);
    buttonUser = make("User", 110, 90);
    buttonSave = make("Save", 250, 90);
    buttonImport = make("Import", 348, 90);
    // The button starts at 640 - 102 = 538 and ends at 628, which leaves the same margin of 12 as
    // on the left.
    closeButton = make("Close", bounds.size.width - 102, 90);
    // The table takes what remains below the button bar: 480 - 52 = 428.
    fileTableView = std::make_shared<FileTableViewPresets>(CGRect{0, 52, bounds.size.width, bounds.size.height - 52});
    root->addSubview(fileTableView);

    // Binds a button to a member function of this screen, so the five connections differ only in
    // the method named.
    auto wire = [this](const std::shared_ptr<ui::UIButton>& b, void (FileViewControllerPresets::*action)()) {
        b->addTarget(this, [this, action](ui::UIControl&, const ui::UIEvent*) { (this->*action)(); },
                     ui::UIControl::touchUpInside);
    };
    wire(closeButton, &FileViewControllerPresets::onCloseButton);
    wire(buttonFactory, &FileViewControllerPresets::onButtonFactory);
    wire(buttonUser, &FileViewControllerPresets::onButtonUser);
    wire(buttonSave, &FileViewControllerPresets::onButtonSave);
    wire(buttonImport, &FileViewControllerPresets::onButtonImport);
    preferredContentSize = bounds.size;
    setView(root);
}

void FileViewControllerPresets::viewDidLoad() {
    ui::UIViewController::viewDidLoad();
    if (!fileTableView) return;
    // The table is its own delegate and data source. These links have to be in place before a set
    // is loaded, since loading ends in a reload that asks the data source for rows.
    fileTableView->viewController = this;
    fileTableView->delegate = fileTableView.get();
    fileTableView->dataSource = fileTableView.get();
    if (buttonFactory) buttonFactory->setHidden(false);
    if (buttonUser) buttonUser->setHidden(false);
    // Read once, when the view loads, so loadUserFolder has to be set before then to choose the
    // first set.
    if (loadUserFolder) fileTableView->loadUserSet();
    else fileTableView->loadFactorySet();
}

void FileViewControllerPresets::viewDidAppear(bool animated) {
    ui::UIViewController::viewDidAppear(animated);
    if (fileTableView) fileTableView->becomeFirstResponder();
}

void FileViewControllerPresets::onCloseButton() { dismiss(true); }
void FileViewControllerPresets::onButtonFactory() {
    if (fileTableView) fileTableView->loadFactorySet();
}
void FileViewControllerPresets::onButtonUser() {
    if (fileTableView) fileTableView->loadUserSet();
}

// Reports only after the dismissal has finished, because the delegate answers with a name prompt
// of its own, which needs the browser out of the way.
void FileViewControllerPresets::onButtonSave() {
    dismiss(true, [this] {
        if (delegate) delegate->onPresetFileSave();
    });
}

// Keeps the same order as onButtonSave(): dismiss first, then report.
void FileViewControllerPresets::onButtonImport() {
    dismiss(true, [this] {
        if (delegate) delegate->onPresetFileImport();
    });
}

// Asks about the path in pendingFile, which the handlers read only when a button is tapped. This
// is why commit() may set it after calling this method.
void FileViewControllerPresets::alertFileDelete() {
    auto alert = ui::UIAlertController::create(
        "Delete Files", "Do You really want to delete the file (or folder)? \nThis cannot be undone!");
    alert->addAction(ui::UIAlertAction::create("OK", ui::UIAlertAction::Style::defaultStyle, [this](ui::UIAlertAction&) {
        debugprint("FileViewControllerPresets::alertFileDelete() : Delete action was permitted.");
        // deleteFile() clears the pending path itself, whether or not the removal succeeds.
        if (fileTableView) fileTableView->deleteFile();
        if (fileTableView) fileTableView->becomeFirstResponder();
    }));
    alert->addAction(ui::UIAlertAction::create("Cancel", ui::UIAlertAction::Style::cancel, [this](ui::UIAlertAction&) {
        debugprint("FileViewControllerPresets::alertFileDelete() : Delete action was canceled.");
        // A refused deletion must not leave its path behind for a later call of deleteFile().
        if (fileTableView) fileTableView->pendingFile.clear();
        // The keyboard goes back to the rows the alert took it from.
        if (fileTableView) fileTableView->becomeFirstResponder();
    }));
    present(alert, true);
}

}  // namespace zq
