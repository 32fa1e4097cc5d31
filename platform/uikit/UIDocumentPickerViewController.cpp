/*
 * Browses folders, keeps at most one chosen file, and copies or reports files once the choice is
 * confirmed. Each change of folder goes through navigate, which drops the selection and calls
 * reload to read the directory and refresh the table; a tapped row comes back through select or
 * navigateUp. confirm and cancel meet in close, which lets finished run a single time, an empty
 * list meaning cancelled. The subclasses do their copying in finished and then tell the delegate
 * or the completion handler. The last folder is shared by all browsers of the process.
 */
#include "platform/uikit/UIDocumentPickerViewController.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"

namespace fs = std::filesystem;

namespace ui {

namespace {

// Works byte by byte; the cast matters because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Built on first use and empty until a folder is stored; it lasts only as long as the process.
fnd::URL& lastFolderStore() {
    static fnd::URL folder;
    return folder;
}

fnd::URL homeFolder() {
    const char* home = std::getenv("HOME");
    return fnd::URL::fileURL(home && *home ? home : "/", true);
}

// A folder of its own for the copies of one pick: made by mkdtemp (mode 0700), so no other user can make
// or read it first under a name they could guess. Empty when it cannot be made.
fs::path makeInboxFolder() {
    std::error_code ec;
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string pattern = (fs::temp_directory_path(ec) / "zq-inbox-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        fnd::Log::writeLine(fmt::format("Could not make a folder for picked files in \"{}\"", pattern));
        return fs::path();
    }
    return fs::path(pattern);
}

// A file name in `folder` that is not taken yet: "name.ext", then "name 2.ext", ...
fs::path freeName(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    std::error_code ec;
    // Only the last extension is split off, so a taken "song.tar.gz" becomes "song.tar 2.gz".
    const fs::path stem = fs::path(name).stem(), ext = fs::path(name).extension();
    for (int i = 2; fs::exists(candidate, ec) && i < 10000; ++i)
        candidate = folder / (stem.string() + " " + std::to_string(i) + ext.string());
    return candidate;
}

// Copies under a free name, so a file already in the folder is kept. A failure is logged and gives
// nullopt, which lets callers go on with their other files. The recursive option lets a folder be
// copied with its contents.
std::optional<fnd::URL> copyInto(const fnd::URL& from, const fs::path& folder) {
    std::error_code ec;
    const fs::path to = freeName(folder, from.lastPathComponent());
    fs::copy(from.path(), to, fs::copy_options::recursive, ec);
    if (ec) {
        fnd::Log::writeLine(fmt::format("Could not copy \"{}\" to \"{}\": {}", from.path(), folder.string(), ec.message()));
        return std::nullopt;
    }
    return fnd::URL::fileURL(to.string());
}

}  // namespace

bool UTType::conforms(const std::string& path) const {
    if (filenameExtensions.empty()) return true;
    // Only the file's extension is lowered, so "Song.MID" matches "mid", while an upper-case entry
    // in the type's list would never match.
    const std::string ext = lower(fnd::URL::fileURL(path).pathExtension());
    return std::find(filenameExtensions.begin(), filenameExtensions.end(), ext) != filenameExtensions.end();
}

// The browser's table: ".." first (except at the root), then the entries.
class FileBrowserTable : public UITableViewDataSource, public UITableViewDelegate {
public:
    explicit FileBrowserTable(FileBrowserController& owner) : owner_(owner) {}
    bool hasParent() const { return owner_.currentFolder().path() != "/"; }
    int numberOfRows(UITableView&, int) override {
        return static_cast<int>(owner_.entries().size()) + (hasParent() ? 1 : 0);
    }
    std::shared_ptr<UITableViewCell> cellForRow(UITableView& table, IndexPath p) override {
        auto cell = table.dequeueReusableCell("Entry", p);
        // The ".." row shifts the entries by one: in "/home" row 3 is entry 2, at the root it is
        // entry 3. numberOfRows and didSelectRow must use the same shift.
        const int i = p.row - (hasParent() ? 1 : 0);
        if (i < 0) {
            cell->textLabel().setText("..");
            cell->accessoryType = UITableViewCell::AccessoryType::none;
            return cell;
        }
        const fnd::URL& url = owner_.entries()[static_cast<std::size_t>(i)];
        std::string name = url.lastPathComponent();
        // Folders keep their whole name, so one called "Mix.old" is not shortened.
        if (!url.isDirectory() && !owner_.shouldShowFileExtensions) name = url.deletingPathExtension().lastPathComponent();
        cell->textLabel().setText(url.isDirectory() ? name + "/" : name);
        cell->textLabel().setTextColor(url.isDirectory() ? Theme::text() : Theme::accent().withAlphaComponent(1));
        cell->accessoryType = url.isDirectory() ? UITableViewCell::AccessoryType::disclosureIndicator
                                                : UITableViewCell::AccessoryType::none;
        return cell;
    }
    void didSelectRow(UITableView&, IndexPath p) override {
        const int i = p.row - (hasParent() ? 1 : 0);
        if (i < 0) {
            owner_.navigateUp();
            return;
        }
        owner_.select(owner_.entries()[static_cast<std::size_t>(i)]);
    }

private:
    FileBrowserController& owner_;
};

FileBrowserController::FileBrowserController(Mode mode, std::vector<UTType> types)
    : mode_(mode), types_(std::move(types)) {
    modalPresentationStyle = ModalPresentationStyle::formSheet;
    // The same size as the root view in loadView, whose subviews have fixed frames; change them
    // together.
    preferredContentSize = {560, 480};
}

// The table is shared and may outlive this controller, while its source dies with it, so the
// table's plain pointers are cleared first. The destructor is defined here because the unique_ptr
// needs the complete FileBrowserTable to delete it.
FileBrowserController::~FileBrowserController() {
    if (table_) {
        table_->dataSource = nullptr;
        table_->delegate = nullptr;
    }
}

fnd::URL FileBrowserController::lastFolder() { return lastFolderStore(); }
void FileBrowserController::setLastFolder(const fnd::URL& folder) { lastFolderStore() = folder; }

void FileBrowserController::loadView() {
    auto root = std::make_shared<UIView>(CGRect{0, 0, 560, 480});
    root->setBackgroundColor(Theme::surface());
    auto titleLabel = std::make_shared<UILabel>(CGRect{16, 10, 528, 24});
    titleLabel->setFont(Theme::titleFont());
    titleLabel->setText(title.empty() ? (mode_ == Mode::pickFile ? "Open" : "Choose a Folder") : title);
    pathLabel_ = std::make_shared<UILabel>(CGRect{16, 36, 528, 18});
    pathLabel_->setFont(Theme::smallFont());
    pathLabel_->setTextColor(Theme::secondaryText());
    table_ = std::make_shared<UITableView>(CGRect{0, 60, 560, 360});
    tableSource_ = std::make_unique<FileBrowserTable>(*this);
    table_->registerCell("Entry", [] { return std::make_shared<UITableViewCell>(); });
    table_->dataSource = tableSource_.get();
    table_->delegate = tableSource_.get();
    auto cancelButton = std::make_shared<UIButton>(CGRect{316, 432, 110, 34});
    cancelButton->setTitle("Cancel");
    cancelButton->addTarget(this, [this](UIControl&, const UIEvent*) { cancel(); }, UIControl::touchUpInside);
    confirmButton_ = std::make_shared<UIButton>(CGRect{434, 432, 110, 34});
    // Read once, when the view is built, so subclasses set confirmTitle in their constructors.
    confirmButton_->setTitle(confirmTitle);
    confirmButton_->role = UIButton::Role::primary;
    confirmButton_->addTarget(this, [this](UIControl&, const UIEvent*) { confirm(); }, UIControl::touchUpInside);
    for (auto v : std::initializer_list<std::shared_ptr<UIView>>{titleLabel, pathLabel_, table_, cancelButton, confirmButton_})
        root->addSubview(v);
    setView(root);
    updateConfirm();
}

// A directoryURL that is not a folder leads straight to the home folder, not to the last folder
// used. The same fallback covers a last folder that has since been deleted.
void FileBrowserController::viewDidLoad() {
    fnd::URL start = directoryURL ? *directoryURL : lastFolderStore();
    std::error_code ec;
    if (start.isEmpty() || !fs::is_directory(start.path(), ec)) start = homeFolder();
    navigate(start);
}

void FileBrowserController::navigate(const fnd::URL& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder.path(), ec)) {
        fnd::Log::writeLine(fmt::format("File browser: \"{}\" is not a folder", folder.path()));
        return;
    }
    // Resolves symbolic links and ".." parts, so going up reaches the real parent: through a link
    // to "/data/midi" the way up is "/data". The tests against "/" also need this plain form.
    folder_ = fnd::URL::fileURL(fs::weakly_canonical(folder.path(), ec).string(), true);
    if (ec) folder_ = fnd::URL::fileURL(folder.path(), true);
    selection_.reset();
    // `folder` may refer to an element of entries_, as when a row is tapped, and reload clears
    // that list; do not read `folder` after this call.
    reload();
}

void FileBrowserController::navigateUp() {
    if (folder_.path() == "/") return;
    navigate(folder_.deletingLastPathComponent());
}

// Also runs before the view exists, which is why the label and the table are tested for null. A
// read error ends the loop without throwing, and the entries found so far stay listed.
void FileBrowserController::reload() {
    entries_.clear();
    std::vector<fnd::URL> folders, files;
    std::error_code ec;
    fs::directory_iterator it(folder_.path(), fs::directory_options::skip_permission_denied, ec);
    if (ec) fnd::Log::writeLine(fmt::format("File browser: cannot read \"{}\": {}", folder_.path(), ec.message()));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // A separate error code: a failure on one entry, such as a broken link, must not reach ec,
        // which would end the loop.
        std::error_code e2;
        if (it->is_directory(e2)) {
            folders.push_back(fnd::URL::fileURL(it->path().string(), true));
        } else if (mode_ == Mode::pickFile) {
            // A browser without types accepts every file; otherwise one matching type is enough.
            bool ok = types_.empty();
            for (const auto& t : types_) ok = ok || t.conforms(name);
            if (ok) files.push_back(fnd::URL::fileURL(it->path().string()));
        }
    }
    // Ignores case, so "alto" comes before "Bass". Names that differ only in case compare equal
    // and may come in either order.
    auto byName = [](const fnd::URL& a, const fnd::URL& b) {
        return lower(a.lastPathComponent()) < lower(b.lastPathComponent());
    };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    entries_ = folders;
    entries_.insert(entries_.end(), files.begin(), files.end());
    if (pathLabel_) pathLabel_->setText(folder_.path());
    if (table_) {
        // A highlight belongs to the listing it was made in.
        table_->selectRow(std::nullopt);
        // The table's source reads entries_ directly, so the list must be complete before the
        // reload.
        table_->reloadData();
        table_->setContentOffset({0, 0});
    }
    updateConfirm();
}

void FileBrowserController::updateConfirm() {
    // Opening needs a chosen file; a folder is always there to choose.
    if (confirmButton_) confirmButton_->setEnabled(mode_ == Mode::pickFolder || selection_.has_value());
}

// A folder is entered at once and never becomes the selection. A file need not be among the
// entries shown, which lets pickDocuments pass a path from elsewhere.
void FileBrowserController::select(const fnd::URL& url) {
    if (url.isDirectory()) {
        navigate(url);
        return;
    }
    selection_ = url;
    updateConfirm();
}

void FileBrowserController::confirm() {
    if (mode_ == Mode::pickFolder) {
        close({folder_});
        return;
    }
    if (selection_) close({*selection_});
    else fnd::Log::writeLine("File browser: nothing is chosen to open");
}

void FileBrowserController::cancel() { close({}); }

void FileBrowserController::close(std::vector<fnd::URL> urls) {
    if (done_) return;
    // Never reset, so a second press during the dismissal does nothing and a controller serves for
    // one pick only.
    done_ = true;
    if (!folder_.isEmpty()) setLastFolder(folder_);
    // The callback holds a reference, so the controller lives until finished has run even if
    // dismissal drops the presenter's. shared_from_this needs the controller to be owned by a
    // shared_ptr.
    auto self = std::static_pointer_cast<FileBrowserController>(shared_from_this());
    auto finish = [self, urls = std::move(urls)] { self->finished(urls); };
    if (presentingViewController()) dismiss(true, finish);
    else finish();
}

UIDocumentPickerViewController::UIDocumentPickerViewController(std::vector<UTType> types, bool asCopy)
    : FileBrowserController(Mode::pickFile, std::move(types)), asCopy_(asCopy) {}

UIDocumentPickerViewController::UIDocumentPickerViewController(std::vector<fnd::URL> forExporting, bool asCopy)
    : FileBrowserController(Mode::pickFolder, {}), exporting_(std::move(forExporting)), asCopy_(asCopy) {
    confirmTitle = "Export Here";
}

// Takes the same path as the buttons, so the outcome arrives through finished. Only the first URL
// is used.
void UIDocumentPickerViewController::pickDocuments(const std::vector<fnd::URL>& urls) {
    if (urls.empty()) {
        cancel();
        return;
    }
    if (isExporting()) {
        navigate(urls.front());
        confirm();
        return;
    }
    select(urls.front());
    confirm();
}

// A file that fails to copy is left out and the rest are still reported: with three files and one
// failure the delegate gets two. If nothing could be copied, it is told the pick was cancelled.
void UIDocumentPickerViewController::finished(const std::vector<fnd::URL>& urls) {
    if (urls.empty()) {
        if (delegate) delegate->documentPickerWasCancelled(*this);
        return;
    }
    std::vector<fnd::URL> out;
    fs::path inbox;
    if (isExporting()) {
        for (const auto& file : exporting_)
            if (auto copied = copyInto(file, urls.front().path())) out.push_back(*copied);
    } else if (asCopy_) {
        // Copies go into a private temporary folder of this pick, as an opened document would; the
        // delegate takes them during its call, and the folder goes afterwards.
        inbox = makeInboxFolder();
        if (!inbox.empty())
            for (const auto& file : urls)
                if (auto copied = copyInto(file, inbox)) out.push_back(*copied);
    } else {
        out = urls;
    }
    if (delegate) {
        if (out.empty()) delegate->documentPickerWasCancelled(*this);
        else delegate->documentPickerDidPickDocumentsAt(*this, out);
    }
    // Must follow the delegate's call, since the copies it was given lie in this folder. The path
    // is empty when no inbox was made, and a failed removal is only logged.
    if (!inbox.empty()) {
        std::error_code ec;
        fs::remove_all(inbox, ec);
        if (ec) fnd::Log::writeLine(fmt::format("Could not remove \"{}\": {}", inbox.string(), ec.message()));
    }
}

UIActivityViewController::UIActivityViewController(std::vector<Item> activityItems)
    : FileBrowserController(Mode::pickFolder, {}), items_(std::move(activityItems)) {
    confirmTitle = "Save Here";
    title = "Save to Folder";
}

void UIActivityViewController::finished(const std::vector<fnd::URL>& urls) {
    if (urls.empty()) {
        if (completionWithItemsHandler) completionWithItemsHandler("", false, "");
        return;
    }
    const fs::path folder = urls.front().path();
    // Holds the last failure only. Later items are still saved after one fails, so the handler can
    // be told false although some files are in the folder.
    std::string error;
    for (const auto& item : items_) {
        if (item.url) {
            if (!copyInto(*item.url, folder)) error = "could not copy " + item.url->lastPathComponent();
        } else {
            // The name is looked up anew for each text, so two texts become "Shared Text.txt" and
            // "Shared Text 2.txt".
            const fs::path to = freeName(folder, "Shared Text.txt");
            std::ofstream out(to, std::ios::binary);
            out << item.text;
            // A stream that could not be opened stays failed through the write, so this test
            // covers the opening too.
            if (!out) {
                error = "could not write " + to.string();
                fnd::Log::writeLine("Could not write \"" + to.string() + "\"");
            }
        }
    }
    if (completionWithItemsHandler) completionWithItemsHandler(saveToFolderActivity, error.empty(), error);
}

}  // namespace ui
