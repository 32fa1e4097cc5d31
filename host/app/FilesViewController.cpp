/*
 * Lists the documents folder as rows and hands a tapped piece to the engine that the main screen
 * owns. A walk of the folder fills a tree, makeRows flattens its open part into rows_, and the
 * table asks for cells by index into rows_, so a change of rows_ has to be followed by a reload of
 * the table. What plays is not reported to this screen: a timer asks the main screen for it and
 * compares the answer with shown_, and marked_ carries the path of the piece to the cells.
 * loadView has to run before the other steps, since it makes the table and the label they use.
 */
#include "host/app/FilesViewController.h"

#include <unistd.h>

#include <climits>

#include "host/app/ViewController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/Theme.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Only what follows the last dot counts: "a.b.Mid" gives "MID" and passes, "song." gives an empty
// extension and fails. The cast to unsigned char is needed because toupper is undefined for
// negative char values, which the bytes of a UTF-8 name can be.
bool isMidiName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == "MID" || ext == "MIDI" || ext == "KAR";
}

// The screen: a title row with the Stop and Close buttons, the status line, the table below.
class FilesView : public ui::UIView {
public:
    using UIView::UIView;
    // Set by loadView before the controls exist. The table is made last of them, so once tableView
    // is there the buttons and the label are too, and layoutSubviews tests only that.
    FilesViewController* owner = nullptr;
    std::weak_ptr<ui::UILabel> title;
    void layoutSubviews() override {
        UIView::layoutSubviews();
        if (owner == nullptr || !owner->tableView) return;
        const auto b = bounds();
        const double w = b.size.width;
        // The 240 taken off leaves room for both buttons: at a width of 540 the title ends at 320,
        // Stop starts at 330 and Close at 430. The max keeps a very narrow window from giving a
        // negative width.
        if (auto t = title.lock()) t->setFrame({20, 16, std::max(0.0, w - 240), 28});
        owner->exitButton->setFrame({w - 110, 14, 90, 32});
        owner->buttonStop->setFrame({w - 210, 14, 90, 32});
        owner->labelStatus->setFrame({20, 54, std::max(0.0, w - 40), 22});
        owner->tableView->setFrame({20, 84, std::max(0.0, w - 40), std::max(0.0, b.size.height - 104)});
    }
};

}  // namespace

// The table holds plain pointers to this object and is itself shared, so it may outlive the
// controller; they are cleared here.
FilesViewController::~FilesViewController() {
    if (playerWatch_) playerWatch_->invalidate();
    if (tableView) {
        tableView->dataSource = nullptr;
        tableView->delegate = nullptr;
    }
}

std::string FilesViewController::folderPath() const {
    const auto urls =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    // An empty string stands for "no folder"; reloadFiles and showWhatPlays both test for it.
    return urls.empty() ? std::string() : urls.front().path();
}

// Looked up at each use and not kept, so the result is null whenever there is no main screen;
// callers check it.
std::shared_ptr<AudioEngine> FilesViewController::engine() const {
    auto screen = ViewController::shared();
    return screen ? screen->audioEngine : nullptr;
}

void FilesViewController::loadView() {
    auto root = std::make_shared<FilesView>(ui::CGRect{0, 0, 540, 520});
    root->owner = this;
    preferredContentSize = {560, 520};
    root->setBackgroundColor(ui::Theme::background());
    auto title = std::make_shared<ui::UILabel>(ui::CGRect{20, 16, 300, 28});
    title->setText("MIDI files");
    title->setFont(ui::UIFont::boldSystemFont(20));
    root->title = title;
    exitButton = ui::UIButton::button(ui::UIButton::ButtonType::system, "Close");
    exitButton->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onExit(); }, ui::UIControl::touchUpInside);
    buttonStop = ui::UIButton::button(ui::UIButton::ButtonType::system, "Stop");
    buttonStop->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onStop(); }, ui::UIControl::touchUpInside);
    labelStatus = std::make_shared<ui::UILabel>(ui::CGRect{20, 54, 500, 22});
    labelStatus->setFont(ui::Theme::smallFont());
    labelStatus->setTextColor(ui::Theme::secondaryText());
    tableView = std::make_shared<ui::UITableView>(ui::CGRect{20, 84, 500, 416});
    // The name must be the one cellForRow dequeues with.
    tableView->registerCell("File", [] {
        return std::make_shared<ui::UITableViewCell>(ui::UITableViewCell::Style::defaultStyle, "File");
    });
    for (const std::shared_ptr<ui::UIView>& v :
         std::vector<std::shared_ptr<ui::UIView>>{title, buttonStop, exitButton, labelStatus, tableView})
        root->addSubview(v);
    setView(root);
}

void FilesViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    tableView->dataSource = this;
    tableView->delegate = this;
}

void FilesViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    reloadFiles();
    watchWhatPlays();
}

void FilesViewController::reloadFiles() {
    const std::string folder = folderPath();
    rows_.clear();
    if (folder.empty()) {
        labelStatus->setText("There is no documents folder.");
        tableView->reloadData();
        return;
    }
    // Made before the walk, so that a first start has a folder to list.
    fnd::FileManager::defaultManager().createDirectory(fnd::URL::fileURL(folder, true), true);
    enumerator_.enumerate(folder);
    makeRows();
    // Forced, because the rows are new even when what plays is not: the table has to be reloaded
    // and the marked row found again at its new index.
    showWhatPlays(true);
}

// Rebuilds rows_ from the tree already in memory, without reading the disk. Folders are kept even
// when they hold no MIDI file, so an index into rows_ is not an index into filelist.
void FilesViewController::makeRows() {
    auto& tree = enumerator_.fileTree;
    rows_.clear();
    if (!tree.root) return;
    tree.makeExpandedList();
    for (const auto& entry : tree.filelist)
        if (entry->isFolder() || isMidiName(entry->getFileName())) rows_.push_back(entry);
}

std::shared_ptr<ui::UITableViewCell> FilesViewController::cellForRow(ui::UITableView& table, ui::IndexPath indexPath) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= rows_.size()) return std::make_shared<ui::UITableViewCell>();
    const File& entry = *rows_[std::size_t(indexPath.row)];
    auto cell = table.dequeueReusableCell("File", indexPath);
    // An open folder gets the downward triangle, a closed one the triangle to the right. Each
    // level indents by four spaces, so _indent 2 gives eight; a negative one counts as 0.
    const std::string marker = entry.isFolder() ? (entry._expanded ? "\u25BE " : "\u25B8 ") : "";
    auto& label = cell->textLabel();
    // A name is shown as the log shows it: a control character, invalid UTF-8 or a bidirectional override in
    // it is written out (\xNN), so it cannot pass for another name nor turn the screen's own words around.
    label.setText(std::string(std::size_t(std::max<std::int64_t>(0, entry._indent)) * 4, ' ') + marker +
                  fnd::printable(entry.getFileName()));
    // Colour and accessory are set in both cases, since a reused cell still has those of its
    // earlier row.
    label.setTextColor(entry.isFolder() ? ui::Theme::secondaryText() : ui::Theme::text());
    // Whole paths are compared, so a file of the same name in another folder is not marked.
    const bool marked = !entry.isFolder() && !marked_.empty() && entry.getFilePath() == marked_;
    cell->accessoryType = marked ? ui::UITableViewCell::AccessoryType::checkmark : ui::UITableViewCell::AccessoryType::none;
    return cell;
}

void FilesViewController::didSelectRow(ui::UITableView&, ui::IndexPath indexPath) {
    if (indexPath.row >= 0) choose(std::size_t(indexPath.row));
}

void FilesViewController::choose(std::size_t row) {
    if (row >= rows_.size()) return;
    // A copy of the shared pointer, not a reference: makeRows clears rows_ below.
    const auto entry = rows_[row];
    if (entry->isFolder()) {
        entry->setExpanded(!entry->_expanded);
        makeRows();
        tableView->reloadData();
        return;
    }
    auto host = engine();
    // Tested before filesPieceStarts, so that a refused tap leaves the piece now playing alone.
    if (!host || !host->isInstrumentReady()) {
        setLine("The instrument is not ready: " + fnd::printable(entry->getFileName()) + " cannot be played yet.");
        return;
    }
    // One piece at a time: the instrument's own piece ends.
    if (auto screen = ViewController::shared()) screen->filesPieceStarts();
    host->loadMIDIFile(fnd::URL::fileURL(entry->getFilePath()));
    // A failed load shows as an empty current file, and the player is then not started at all.
    if (host->getCurrentMIDIFile().empty() || !host->playSequencer()) {
        const std::string& why = host->midiFileProblem();
        setLine("The file " + fnd::printable(entry->getFileName()) + " could not be played: " +
                (why.empty() ? std::string("the player did not start") : why) + ".");
        return;
    }
    showWhatPlays(true);
}

void FilesViewController::watchWhatPlays() {
    // The screen can appear more than once; the earlier timer is ended so that only one runs.
    if (playerWatch_) playerWatch_->invalidate();
    // Weak, because the controller owns the timer and the timer owns this closure: a strong
    // pointer would keep both alive for good. shared_from_this needs the controller to be held by
    // a shared_ptr.
    auto weak = std::weak_ptr<FilesViewController>(std::static_pointer_cast<FilesViewController>(shared_from_this()));
    playerWatch_ = fnd::Timer::scheduledTimer(0.25, true, [weak](fnd::Timer& timer) {
        auto self = weak.lock();
        if (!self) return timer.invalidate();
        self->showWhatPlays(false);
    });
}

// The line and the marked row follow what plays. A line the screen set itself (a piece that could not be
// played, "Stopped.") stays until what plays changes, unless `always`.
void FilesViewController::showWhatPlays(bool always) {
    auto screen = ViewController::shared();
    const ViewController::WhatPlays now = screen ? screen->whatPlays() : ViewController::WhatPlays{};
    const Shown shown{int(now.who), now.path, now.paused};
    if (!always && shown.who == shown_.who && shown.path == shown_.path && shown.paused == shown_.paused) return;
    shown_ = shown;
    const std::string name = fnd::printable(fnd::URL::fileURL(now.path).lastPathComponent());
    using Who = ViewController::WhatPlays::Who;
    switch (now.who) {
        case Who::files:
            setLine(now.paused ? name + " is paused: Play goes on with it." : "Playing " + name);
            break;
        case Who::instrument:
            setLine("The instrument plays " + name + ".");
            break;
        case Who::nobody:
            // The folder is tested first, as rows_ is empty without one too.
            setLine(folderPath().empty() ? "There is no documents folder."
                    : rows_.empty()      ? "No MIDI files in the documents folder."
                                         : "The documents folder's MIDI files: tap one to play it.");
            break;
    }
    const std::string mark = now.who == Who::nobody ? std::string() : now.path;
    // A pause changes the line but not the path, so the table is not reloaded and its selection
    // stays.
    if (always || mark != marked_) {
        marked_ = mark;
        tableView->reloadData();
        // The marked row selected too, so that the keyboard starts there.
        std::optional<ui::IndexPath> row;
        // The row stays empty when the piece is not among the rows, for example inside a closed
        // folder.
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (!marked_.empty() && rows_[i]->getFilePath() == marked_) row = ui::IndexPath{0, int(i)};
        tableView->selectRow(row);
    }
}

void FilesViewController::setLine(const std::string& text) {
    // Repeated calls with the same text, as after a forced refresh, add nothing to the log.
    if (labelStatus->text() == text) return;
    labelStatus->setText(text);
    debugprint("Files screen: " + text);
}

void FilesViewController::onStop() {
    if (auto screen = ViewController::shared()) screen->stopEveryPiece();
    else if (auto host = engine()) host->stopSequencer();
    // This order matters: the look records in shown_ that playing has ended, so the timer's next
    // look finds no change and leaves "Stopped." standing.
    showWhatPlays(false);
    setLine("Stopped.");
}

void FilesViewController::onExit() {
    // The watch ends with the screen; viewWillAppear starts a new one if it is shown again.
    if (playerWatch_) playerWatch_->invalidate();
    dismiss(true, [] {});
}

}  // namespace zq
