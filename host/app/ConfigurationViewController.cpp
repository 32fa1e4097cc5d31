/*
 * Builds the settings screen and the two separate screens for MIDI inputs and outputs, and applies
 * each change at once. The volume slider writes to the main mixer of the host's engine, while the
 * endpoint tables read their rows from MIDIConnection and send switch changes back to it. Both
 * kinds of screen use the same table classes, so their switches show one shared state. Each table
 * must become its own data source before it has rows, which the controllers do in viewDidLoad. A
 * weak reference to the settings screen lets the other two refresh its lists when they disappear.
 */
#include "host/app/ConfigurationViewController.h"

#include <charconv>

#include <fmt/format.h>

#include "host/app/ViewController.h"
#include "host/midi/MIDIConnection.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/Theme.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Weak, so this reference doesn't keep a closed settings screen alive; lock() then gives null and
// callers must test for it.
std::weak_ptr<ConfigurationViewController>& sharedSettings() {
    static std::weak_ptr<ConfigurationViewController> screen;
    return screen;
}

// Gives null as long as the main screen, its audio engine or the engine inside that is absent. The
// pointer is not an owning one, so callers fetch it anew for each use and don't store it.
av::AVAudioMixerNode* mainMixer() {
    auto screen = ViewController::shared();
    if (!screen || !screen->audioEngine || !screen->audioEngine->engine()) return nullptr;
    return screen->audioEngine->engine()->mainMixerNode().get();
}

// A row cell: a label for the endpoint's name and a switch.
class EndpointCell : public ui::UITableViewCell {
public:
    // The order of the two subviews matters: layoutSubviews and cellForRow find the label at index
    // 0 and the switch at index 1.
    explicit EndpointCell(const std::string& identifier) : UITableViewCell(Style::defaultStyle, identifier) {
        auto label = std::make_shared<ui::UILabel>(ui::CGRect{16, 0, 300, 44});
        auto toggle = std::make_shared<ui::UISwitch>(ui::CGRect{0, 6, 51, 31});
        contentView()->addSubview(label);
        contentView()->addSubview(toggle);
    }
    void layoutSubviews() override {
        UITableViewCell::layoutSubviews();
        const auto b = contentView()->bounds();
        const auto& parts = contentView()->subviews();
        if (parts.size() >= 2) {
            // For a content view 500 wide and 44 high, the label takes x 16 to 416 and the switch
            // x 433 to 484 at y 6.5, which leaves 16 points at the right edge.
            parts[0]->setFrame({16, 0, std::max(0.0, b.size.width - 100), b.size.height});
            parts[1]->setFrame({b.size.width - 67, (b.size.height - 31) / 2, 51, 31});
        }
    }
};

// Height of the screen's heading (title, Inputs, Outputs, Close), which stays in place above the
// scrolling rows.
constexpr double kSettingsHeading = 56;

// The screen's root: the heading across the top, the scroll view below it; the rows follow its width.
// The scrolling content ends below the destinations table, so scrolling never reaches past it.
class SettingsView : public ui::UIView {
public:
    using UIView::UIView;
    // A plain back pointer, set by loadView right after the view is created. Until it and the
    // scroll view are there, layoutSubviews places nothing.
    ConfigurationViewController* owner = nullptr;
    void layoutSubviews() override {
        UIView::layoutSubviews();
        if (owner == nullptr || !owner->scrollView) return;
        const auto b = bounds();
        // The rows never get narrower than 200 points. At a width of 540, inner is 500: the slider
        // runs from x 120 to 440, the volume label from 460 to 520 and the tables from 20 to 520.
        const double w = b.size.width, inner = std::max(200.0, w - 40);
        owner->buttonClose->setFrame({w - 110, 14, 90, 32});
        owner->buttonOutputs->setFrame({w - 210, 14, 90, 32});
        owner->buttonInputs->setFrame({w - 310, 14, 90, 32});
        auto& scroll = *owner->scrollView;
        scroll.setFrame({0, kSettingsHeading, w, std::max(0.0, b.size.height - kSettingsHeading)});
        owner->sliderVolume->setFrame({120, 4, std::max(80.0, inner - 180), 31});
        owner->labelVolume->setFrame({w - 80, 8, 60, 24});
        owner->tableMIDIIn->setFrame({20, 82, inner, 160});
        owner->tableMIDIOut->setFrame({20, 284, inner, 160});
        // Must come last, since it reads the scroll view's new width and the lower edge of the
        // destinations table: 284 + 160 + 20 gives a content height of 464.
        ConfigurationViewController::fitContent(scroll, *owner->tableMIDIOut);
    }
};

}  // namespace

// ---- endpoint tables

MIDIEndpointTable::MIDIEndpointTable(const ui::CGRect& frame, bool sources) : UITableView(frame), sources_(sources) {
    // The same two identifiers are used in cellForRow to dequeue; if they differ, no EndpointCell
    // is registered for the request.
    const std::string id = sources ? "Sources" : "Destinations";
    registerCell(id, [id] { return std::make_shared<EndpointCell>(id); });
}

// The observer's closure holds a bare this, so it has to be removed before the table is gone. An
// id of 0 means that none was added.
MIDIEndpointTable::~MIDIEndpointTable() {
    if (setupObserver_ != 0) fnd::NotificationCenter::defaultCenter().removeObserver(setupObserver_);
}

// May be called again: the test for 0 keeps a second observer from being added, and the rows are
// simply reloaded.
void MIDIEndpointTable::becomeOwnDataSource() {
    dataSource = this;
    delegate = this;
    if (setupObserver_ == 0)
        setupObserver_ = fnd::NotificationCenter::defaultCenter().addObserver(
            kMIDISetupChangedNotification, nullptr, [this](const fnd::Notification&) { reloadData(); });
    reloadData();
}

// Refreshes the connection's list before counting it. cellForRow reads the list without another
// refresh, so the rows it builds belong to the list counted here.
int MIDIEndpointTable::numberOfRows(ui::UITableView&, int) {
    auto& connection = MIDIConnection::shared();
    if (sources_) {
        connection.refreshInputs();
        return static_cast<int>(connection.inputs()->size());
    }
    connection.refreshOutputs();
    return static_cast<int>(connection.outputs()->size());
}

std::shared_ptr<ui::UITableViewCell> MIDIEndpointTable::cellForRow(ui::UITableView&, ui::IndexPath indexPath) {
    auto& connection = MIDIConnection::shared();
    auto list = sources_ ? connection.inputs() : connection.outputs();
    // The list may have become shorter since the rows were counted; a row past its end gets an
    // empty cell instead of an access out of range.
    if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= list->size())
        return std::make_shared<ui::UITableViewCell>();
    auto cell = dequeueReusableCell(sources_ ? "Sources" : "Destinations", indexPath);
    const auto& entry = (*list)[static_cast<std::size_t>(indexPath.row)];
    const auto& parts = cell->contentView()->subviews();
    if (!parts.empty())
        if (auto* label = dynamic_cast<ui::UILabel*>(parts[0].get())) label->setText(entry->name);
    if (parts.size() >= 2) {
        if (auto* toggle = dynamic_cast<ui::UISwitch*>(parts[1].get())) {
            // A reused cell still shows its former endpoint, so the name, the switch state and the
            // tag are all set anew for each row.
            toggle->setOn(entry->active.load());
            // The tag is the only link from a switch back to its endpoint. A reference such as
            // 0x80000001 turns negative as an int, and onSwitchChanged goes through uint32_t to
            // get the same value back.
            toggle->tag = static_cast<int>(entry->object);
            // One action per switch, bound once: the cell may come back from the pool.
            toggle->removeTarget(this);
            toggle->addTarget(
                this, [this](ui::UIControl& sender, const ui::UIEvent*) { onSwitchChanged(static_cast<ui::UISwitch&>(sender)); },
                ui::UIControl::valueChanged);
        }
    }
    return cell;
}

void MIDIEndpointTable::didSelectRow(ui::UITableView&, ui::IndexPath) {
    // Reloading sets the destination switches again from the state the connection holds. Source
    // rows can't be highlighted and are left alone here.
    if (!sources_) reloadData();
}

// Recovers the endpoint from the tag and acts on the connection itself; the table keeps no state
// of its own about what is connected.
void MIDISourcesTable::onSwitchChanged(ui::UISwitch& sender) {
    const auto endpoint = static_cast<cm::MIDIEndpointRef>(static_cast<std::uint32_t>(sender.tag));
    if (sender.isOn())
        MIDIConnection::shared().connectInput(endpoint);
    else
        MIDIConnection::shared().disconnectInput(endpoint);
}

// Unlike a source, a destination isn't connected or disconnected here: only its active state
// changes, the one cellForRow reads.
void MIDIDestinationsTable::onSwitchChanged(ui::UISwitch& sender) {
    const auto endpoint = static_cast<cm::MIDIEndpointRef>(static_cast<std::uint32_t>(sender.tag));
    MIDIConnection::shared().setOutputActive(endpoint, sender.isOn());
}

// ---- the settings screen

std::shared_ptr<ConfigurationViewController> ConfigurationViewController::shared() { return sharedSettings().lock(); }

// The frames given here are starting values. SettingsView::layoutSubviews replaces those of the
// buttons, slider, volume label and tables to suit the real width, while the captions and the
// title keep theirs.
void ConfigurationViewController::loadView() {
    auto root = std::make_shared<SettingsView>(ui::CGRect{0, 0, 540, 560});
    root->owner = this;
    preferredContentSize = {560, 520};
    root->setBackgroundColor(ui::Theme::background());
    scrollView = std::make_shared<ui::UIScrollView>(ui::CGRect{0, kSettingsHeading, 540, 620});
    root->addSubview(scrollView);

    auto title = std::make_shared<ui::UILabel>(ui::CGRect{20, 16, 200, 28});
    title->setText("Settings");
    title->setFont(ui::UIFont::boldSystemFont(20));
    buttonClose = ui::UIButton::button(ui::UIButton::ButtonType::system, "Close");
    buttonClose->setFrame({430, 14, 90, 32});
    buttonClose->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onButtonClose(); }, ui::UIControl::touchUpInside);
    buttonInputs = ui::UIButton::button(ui::UIButton::ButtonType::system, "Inputs");
    buttonInputs->setFrame({230, 14, 90, 32});
    buttonInputs->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { showInputs(); }, ui::UIControl::touchUpInside);
    buttonOutputs = ui::UIButton::button(ui::UIButton::ButtonType::system, "Outputs");
    buttonOutputs->setFrame({330, 14, 90, 32});
    buttonOutputs->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { showOutputs(); }, ui::UIControl::touchUpInside);
    buttonLoad = ui::UIButton::button(ui::UIButton::ButtonType::system, "Load");
    buttonLoad->setFrame({330, 14, 90, 32});
    buttonLoad->setHidden(true);  // bound to nothing that does anything
    buttonLoad->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onButtonLoad(); }, ui::UIControl::touchUpInside);

    auto volumeCaption = std::make_shared<ui::UILabel>(ui::CGRect{20, 8, 100, 24});
    volumeCaption->setText("Volume");
    sliderVolume = std::make_shared<ui::UISlider>(ui::CGRect{140, 4, 290, 31});
    // The range 0 to 1 stands for volumes 0 to 2; updateVolume doubles the value and viewDidLoad
    // halves it, so a change to the range needs a change in both.
    sliderVolume->setMinimumValue(0);
    sliderVolume->setMaximumValue(1);
    sliderVolume->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onSliderVolume(); }, ui::UIControl::valueChanged);
    labelVolume = std::make_shared<ui::UILabel>(ui::CGRect{440, 8, 80, 24});

    auto inCaption = std::make_shared<ui::UILabel>(ui::CGRect{20, 54, 500, 24});
    inCaption->setText("MIDI sources (played into the instrument)");
    tableMIDIIn = std::make_shared<MIDISourcesTable>(ui::CGRect{20, 82, 500, 160});
    auto outCaption = std::make_shared<ui::UILabel>(ui::CGRect{20, 256, 500, 24});
    outCaption->setText("MIDI destinations (receive the instrument's MIDI)");
    tableMIDIOut = std::make_shared<MIDIDestinationsTable>(ui::CGRect{20, 284, 500, 160});
    // The heading stays in view; the volume and the two tables scroll beneath it.
    for (const std::shared_ptr<ui::UIView>& v : std::vector<std::shared_ptr<ui::UIView>>{title, buttonClose, buttonInputs, buttonOutputs, buttonLoad})
        root->addSubview(v);
    // These go into the scroll view, so their y positions count from the top of its content, not
    // from the top of the screen.
    for (const std::shared_ptr<ui::UIView>& v : std::vector<std::shared_ptr<ui::UIView>>{
             volumeCaption, sliderVolume, labelVolume, inCaption, tableMIDIIn, outCaption, tableMIDIOut})
        scrollView->addSubview(v);
    setView(root);
}

void ConfigurationViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // The names must match those in showInputs and showOutputs. Each segue makes a new controller,
    // so those screens start with freshly loaded tables.
    registerSegue("ShowInputs", [] { return std::make_shared<MIDIInputsViewController>(); });
    registerSegue("ShowOutputs", [] { return std::make_shared<MIDIOutputsViewController>(); });
    // Needs the controller to be owned by a shared_ptr already, as shared_from_this throws
    // otherwise; that is why it can't move to a constructor.
    sharedSettings() = std::static_pointer_cast<ConfigurationViewController>(shared_from_this());
    // Without a mixer the label stays blank and the slider keeps its initial position. With a
    // volume of 1.5 the label reads "1.50" and the slider stands at 0.75.
    if (auto* mixer = mainMixer()) {
        // The label shows the volume itself, before and after the slider moves; the slider spans
        // half of it (0..1 for volumes 0..2).
        const float volume = mixer->outputVolume();
        labelVolume->setText(formatFloat(volume));
        sliderVolume->setValue(volume * 0.5f);
    }
    tableMIDIIn->becomeOwnDataSource();
    tableMIDIOut->becomeOwnDataSource();
    fitContent(*scrollView, *tableMIDIOut);
}

// Runs from viewDidLoad and again on each layout, so it has to give the same result when nothing
// has changed.
void ConfigurationViewController::fitContent(ui::UIScrollView& scroll, const ui::UIView& last) {
    const ui::CGSize content{scroll.frame().size.width, last.frame().maxY() + 20};
    // Setting the size only when it differs keeps a repeated layout from touching the scroll view
    // for nothing.
    if (content != scroll.contentSize()) scroll.setContentSize(content);
    // A taller screen shows more: the offset stays within what there is to scroll.
    const ui::CGPoint offset = scroll.contentOffset(), most = scroll.maximumContentOffset();
    // With content 464 high, a visible height growing from 300 to 400 lowers the furthest offset
    // from 164 to 64, so a view scrolled to the end is pulled back to 64.
    if (offset.x > most.x || offset.y > most.y) scroll.setContentOffset({std::min(offset.x, most.x), std::min(offset.y, most.y)});
}

void ConfigurationViewController::onSliderVolume() { updateVolume(); }

// A slider at 0.25 gives a volume of 0.5. The label follows the slider even when there is no mixer
// to receive the value.
void ConfigurationViewController::updateVolume() {
    const float s = sliderVolume->value();
    const float volume = s + s;
    labelVolume->setText(formatFloat(volume));
    if (auto* mixer = mainMixer()) {
        mixer->setOutputVolume(volume);
        char buffer[32];
        // Logs the volume read back from the mixer, not the one asked for. to_chars writes no
        // terminating zero, so the string is built from the end pointer it returns.
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, mixer->outputVolume());
        safeprint(std::string(buffer, r.ptr));
    }
}

void ConfigurationViewController::onButtonClose() { dismiss(true, [] {}); }

void ConfigurationViewController::showInputs() { performSegue("ShowInputs", this); }
void ConfigurationViewController::showOutputs() { performSegue("ShowOutputs", this); }

void ConfigurationViewController::reloadMIDILists() {
    // The tables exist only once loadView has run, so a call before that does nothing.
    if (tableMIDIIn) tableMIDIIn->reloadData();
    if (tableMIDIOut) tableMIDIOut->reloadData();
}

// ---- the inputs and outputs screens

namespace {

// A heading, the exit button at its right, the table below.
class SwitchTableView : public ui::UIView {
public:
    using UIView::UIView;
    // Weak because the view hierarchy and the controller already own these views; layout skips one
    // that is unset or gone.
    std::weak_ptr<ui::UIView> heading, exit, table;
    void layoutSubviews() override {
        UIView::layoutSubviews();
        const auto b = bounds();
        const double w = b.size.width;
        if (auto v = heading.lock()) v->setFrame({20, 16, std::max(0.0, w - 140), 28});
        if (auto v = exit.lock()) v->setFrame({w - 110, 14, 90, 32});
        if (auto v = table.lock()) v->setFrame({20, 60, std::max(0.0, w - 40), std::max(0.0, b.size.height - 80)});
    }
};

}  // namespace

// Shared by both screens: Table decides whether sources or destinations are listed, and heading()
// supplies the title from the subclass.
template <typename Table>
void MIDISwitchTableViewController<Table>::loadView() {
    auto root = std::make_shared<SwitchTableView>(ui::CGRect{0, 0, 540, 400});
    this->preferredContentSize = {540, 400};
    root->setBackgroundColor(ui::Theme::background());
    auto title = std::make_shared<ui::UILabel>(ui::CGRect{20, 16, 400, 28});
    title->setText(heading());
    title->setFont(ui::UIFont::boldSystemFont(17));
    exitButton = ui::UIButton::button(ui::UIButton::ButtonType::system, "Close");
    exitButton->setFrame({430, 14, 90, 32});
    exitButton->addTarget(this, [this](ui::UIControl&, const ui::UIEvent*) { onExit(); }, ui::UIControl::touchUpInside);
    tableView = std::make_shared<Table>(ui::CGRect{20, 60, 500, 320});
    root->addSubview(title);
    root->addSubview(exitButton);
    root->addSubview(tableView);
    // Until these three are set, SwitchTableView has nothing to lay out and the views keep the
    // frames given above.
    root->heading = title;
    root->exit = exitButton;
    root->table = tableView;
    this->setView(root);
}

template <typename Table>
void MIDISwitchTableViewController<Table>::viewDidLoad() {
    ui::UIViewController::viewDidLoad();
    tableView->becomeOwnDataSource();
}

template <typename Table>
void MIDISwitchTableViewController<Table>::onExit() {
    this->dismiss(true, [] {});
}

// Changes made here went straight to MIDIConnection, but the settings tables still show the
// switches as last loaded. Reloading on disappearance covers every way of leaving, not just the
// Close button; with no settings screen alive, nothing is reloaded.
template <typename Table>
void MIDISwitchTableViewController<Table>::viewDidDisappear(bool animated) {
    ui::UIViewController::viewDidDisappear(animated);
    if (auto settings = ConfigurationViewController::shared()) settings->reloadMIDILists();
}

// The template's bodies are in this source file, so other files can link only against the types
// instantiated here. Another table type needs its own line.
template class MIDISwitchTableViewController<MIDISourcesTable>;
template class MIDISwitchTableViewController<MIDIDestinationsTable>;

std::string ConfigurationViewController::formatDouble(double value) { return fmt::format("{:.2f}", value); }
std::string ConfigurationViewController::formatFloat(float value) { return fmt::format("{:.2f}", value); }

}  // namespace zq
