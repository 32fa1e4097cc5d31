#pragma once
// Our own file browser, shown as a presented controller: the document picker (open a file of some
// types, or export files into a folder) and the share sheet (save into a folder) are built on it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/uikit/UIViewController.h"

namespace ui {

class UITableView;
class UIButton;
class UILabel;
class FileBrowserTable;

// A kind of file: an identifier and the file name extensions that carry it.
struct UTType {
    std::string identifier;
    std::vector<std::string> filenameExtensions;  // lower case, without the dot; empty: any file
    static UTType midi() { return {"public.midi-audio", {"mid", "midi", "smf", "kar"}}; }
    static UTType pdf() { return {"com.adobe.pdf", {"pdf"}}; }
    static UTType audio() { return {"public.audio", {"wav", "aif", "aiff", "flac", "mp3", "m4a", "ogg"}}; }
    static UTType item() { return {"public.item", {}}; }
    bool conforms(const std::string& path) const;
};

// The browser: a folder's entries (folders first, then the files of the wanted types), navigation,
// and one selection. It starts in the last folder used, else the user's home.
class FileBrowserController : public UIViewController {
public:
    enum class Mode { pickFile, pickFolder };

    FileBrowserController(Mode mode, std::vector<UTType> types);
    ~FileBrowserController() override;

    Mode mode() const { return mode_; }
    const fnd::URL& currentFolder() const { return folder_; }
    void navigate(const fnd::URL& folder);
    void navigateUp();
    // The entries shown, in order.
    const std::vector<fnd::URL>& entries() const { return entries_; }
    std::optional<fnd::URL> selection() const { return selection_; }
    void select(const fnd::URL& url);
    bool shouldShowFileExtensions = true;
    // Where browsing starts (when set before the view loads); kept for the next browser.
    std::optional<fnd::URL> directoryURL;
    static fnd::URL lastFolder();
    static void setLastFolder(const fnd::URL& folder);

    // What the buttons do: confirm the selection (or the current folder), or cancel. Open is enabled only
    // while a file is chosen in the folder shown; choosing one folder's row chooses nothing in the next.
    void confirm();
    void cancel();

    void loadView() override;
    void viewDidLoad() override;

protected:
    // Called once, after the browser is dismissed; `urls` empty when cancelled.
    virtual void finished(const std::vector<fnd::URL>& urls) = 0;
    std::string confirmTitle = "Open";

private:
    friend class FileBrowserTable;
    void reload();
    void updateConfirm();
    void close(std::vector<fnd::URL> urls);
    Mode mode_;
    std::vector<UTType> types_;
    fnd::URL folder_;
    std::vector<fnd::URL> entries_;
    std::optional<fnd::URL> selection_;
    std::shared_ptr<UITableView> table_;
    std::shared_ptr<UILabel> pathLabel_;
    std::shared_ptr<UIButton> confirmButton_;
    std::unique_ptr<FileBrowserTable> tableSource_;
    bool done_ = false;
};

class UIDocumentPickerViewController;

class UIDocumentPickerDelegate {
public:
    virtual ~UIDocumentPickerDelegate() = default;
    virtual void documentPickerDidPickDocumentsAt(UIDocumentPickerViewController&, const std::vector<fnd::URL>&) {}
    // The single-document form of the answer; the picker here always answers with the list.
    virtual void documentPickerDidPickDocumentAt(UIDocumentPickerViewController&, const fnd::URL&) {}
    virtual void documentPickerWasCancelled(UIDocumentPickerViewController&) {}
};

class UIDocumentPickerViewController : public FileBrowserController {
public:
    // Opening files of these types. With `asCopy`, the delegate gets copies in a temporary folder, which
    // is removed when its call returns (the delegate reads or copies them during it).
    UIDocumentPickerViewController(std::vector<UTType> forOpeningContentTypes, bool asCopy);
    // Exporting these files: the person picks a folder, the files are copied into it.
    explicit UIDocumentPickerViewController(std::vector<fnd::URL> forExporting, bool asCopy = true);

    bool isExporting() const { return !exporting_.empty(); }
    bool allowsMultipleSelection = false;
    // Non-owning.
    UIDocumentPickerDelegate* delegate = nullptr;
    // The picker's action paths as a person's choice: files to open (or, exporting, the folder).
    void pickDocuments(const std::vector<fnd::URL>& urls);

protected:
    void finished(const std::vector<fnd::URL>& urls) override;

private:
    std::vector<fnd::URL> exporting_;
    bool asCopy_ = true;
};

// The share sheet: saves its items (files, or texts as .txt files) into a folder the person picks.
class UIActivityViewController : public FileBrowserController {
public:
    struct Item {
        std::optional<fnd::URL> url;
        std::string text;
    };
    // activity type ("" when cancelled), completed, error text
    using CompletionHandler = std::function<void(const std::string&, bool, const std::string&)>;
    // Where a popover points (the bar button or the view and rectangle it comes from).
    struct PopoverPresentation {
        const void* barButtonItem = nullptr;
        UIView* sourceView = nullptr;
        CGRect sourceRect;
    };
    static constexpr const char* saveToFolderActivity = "org.zov-quintara.save-to-folder";

    explicit UIActivityViewController(std::vector<Item> activityItems);
    CompletionHandler completionWithItemsHandler;
    PopoverPresentation popoverPresentationController;
    const std::vector<Item>& activityItems() const { return items_; }

protected:
    void finished(const std::vector<fnd::URL>& urls) override;

private:
    std::vector<Item> items_;
};

}  // namespace ui
