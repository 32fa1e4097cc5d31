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
    FilesViewController* owner = nullptr;
    std::weak_ptr<ui::UILabel> title;
    void layoutSubviews() override {
        UIView::layoutSubviews();
        if (owner == nullptr || !owner->tableView) return;
        const auto b = bounds();
        const double w = b.size.width;
        if (auto t = title.lock()) t->setFrame({20, 16, std::max(0.0, w - 240), 28});
        owner->exitButton->setFrame({w - 110, 14, 90, 32});
        owner->buttonStop->setFrame({w - 210, 14, 90, 32});
        owner->labelStatus->setFrame({20, 54, std::max(0.0, w - 40), 22});
        owner->tableView->setFrame({20, 84, std::max(0.0, w - 40), std::max(0.0, b.size.height - 104)});
    }
};

}  // namespace

FilesViewController::~FilesViewController() {
    if (tableView) {
        tableView->dataSource = nullptr;
        tableView->delegate = nullptr;
    }
}

std::string FilesViewController::folderPath() const {
    const auto urls =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    return urls.empty() ? std::string() : urls.front().path();
}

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
}

void FilesViewController::reloadFiles() {
    const std::string folder = folderPath();
    rows_.clear();
    if (folder.empty()) {
        labelStatus->setText("There is no documents folder.");
        tableView->reloadData();
        return;
    }
    fnd::FileManager::defaultManager().createDirectory(fnd::URL::fileURL(folder, true), true);
    enumerator_.enumerate(folder);
    makeRows();
    labelStatus->setText(rows_.empty() ? "No MIDI files in the documents folder."
                                       : "The documents folder's MIDI files: tap one to play it.");
    tableView->reloadData();
}

void FilesViewController::makeRows() {
    auto& tree = enumerator_.fileTree;
    rows_.clear();
    if (!tree.root) return;
    tree.makeExpandedList();
    for (const auto& entry : tree.filelist)
        if (entry->isFolder() || isMidiName(entry->getFileName())) rows_.push_back(entry);
}

std::shared_ptr<ui::UITableViewCell> FilesViewController::cellForRow(ui::UITableView& table, ui::IndexPath indexPath) {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= rows_.size()) return std::make_shared<ui::UITableViewCell>();
    const File& entry = *rows_[std::size_t(indexPath.row)];
    auto cell = table.dequeueReusableCell("File", indexPath);
    const std::string marker = entry.isFolder() ? (entry._expanded ? "\u25BE " : "\u25B8 ") : "";
    auto& label = cell->textLabel();
    // A name is shown as the log shows it: a control character, invalid UTF-8 or a bidirectional override in
    // it is written out (\xNN), so it cannot pass for another name nor turn the screen's own words around.
    label.setText(std::string(std::size_t(std::max<std::int64_t>(0, entry._indent)) * 4, ' ') + marker +
                  fnd::printable(entry.getFileName()));
    label.setTextColor(entry.isFolder() ? ui::Theme::secondaryText() : ui::Theme::text());
    return cell;
}

void FilesViewController::didSelectRow(ui::UITableView&, ui::IndexPath indexPath) {
    if (indexPath.row >= 0) choose(std::size_t(indexPath.row));
}

void FilesViewController::choose(std::size_t row) {
    if (row >= rows_.size()) return;
    const auto entry = rows_[row];
    if (entry->isFolder()) {
        entry->setExpanded(!entry->_expanded);
        makeRows();
        tableView->reloadData();
        return;
    }
    auto host = engine();
    if (!host || !host->isInstrumentReady()) {
        labelStatus->setText("The instrument is not ready: " + fnd::printable(entry->getFileName()) + " cannot be played yet.");
        return;
    }
    if (auto screen = ViewController::shared()) screen->forgetPausedFilesPiece();
    host->loadMIDIFile(fnd::URL::fileURL(entry->getFilePath()));
    if (host->getCurrentMIDIFile().empty() || !host->playSequencer()) {
        const std::string& why = host->midiFileProblem();
        labelStatus->setText("The file " + fnd::printable(entry->getFileName()) + " could not be played: " +
                             (why.empty() ? std::string("the player did not start") : why) + ".");
        return;
    }
    const std::string shown = fnd::printable(entry->getFileName());
    labelStatus->setText("Playing " + shown);
    watchPlayer(shown, host->getCurrentMIDIFile());
}

// While the screen is open its line follows the player: a piece stopped elsewhere (a media Pause or Stop,
// the JACK server gone, its end) is shown stopped, and shown playing again when it goes on (a media Play, a
// tap on the play ring). Once the player holds another piece, or none, this one cannot go on: the watch ends.
void FilesViewController::watchPlayer(const std::string& name, const std::string& path) {
    if (playerWatch_) playerWatch_->invalidate();
    auto weak = std::weak_ptr<FilesViewController>(std::static_pointer_cast<FilesViewController>(shared_from_this()));
    playerWatch_ = fnd::Timer::scheduledTimer(0.25, true, [weak, name, path](fnd::Timer& timer) {
        auto self = weak.lock();
        if (!self) return timer.invalidate();
        auto host = self->engine();
        const bool held = host && host->getCurrentMIDIFile() == path;
        if (!held) timer.invalidate();
        const std::string text = held && host->isSequencerPlaying() ? "Playing " + name : name + " is not playing.";
        if (self->labelStatus->text() != text) self->labelStatus->setText(text);
    });
}

void FilesViewController::onStop() {
    if (playerWatch_) playerWatch_->invalidate();
    if (auto screen = ViewController::shared()) screen->forgetPausedFilesPiece();
    if (auto host = engine()) host->stopSequencer();
    labelStatus->setText("Stopped.");
}

void FilesViewController::onExit() {
    if (playerWatch_) playerWatch_->invalidate();
    dismiss(true, [] {});
}

}  // namespace zq
