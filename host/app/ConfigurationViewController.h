#pragma once
// The settings screen: the output volume of the host's engine, and the switch tables of MIDI sources
// (connected to the instrument) and destinations (receiving the instrument's MIDI output). Nothing
// here is saved.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/uikit/UIButton.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UISlider.h"
#include "platform/uikit/UISwitch.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"

namespace zq {

// One row per MIDI endpoint with its name and a switch; the table is its own data source and delegate.
class MIDIEndpointTable : public ui::UITableView, public ui::UITableViewDataSource, public ui::UITableViewDelegate {
public:
    MIDIEndpointTable(const ui::CGRect& frame, bool sources);
    ~MIDIEndpointTable() override;
    // Also counts its rows again whenever the MIDI service says its endpoints changed.
    void becomeOwnDataSource();
    int numberOfSections(ui::UITableView&) override { return 1; }
    int numberOfRows(ui::UITableView&, int section) override;
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView&, ui::IndexPath indexPath) override;
    void didSelectRow(ui::UITableView&, ui::IndexPath) override;
    bool shouldHighlightRow(ui::UITableView&, ui::IndexPath) override { return !sources_; }
    bool canFocusRow(ui::UITableView&, ui::IndexPath) override { return !sources_; }
    virtual void onSwitchChanged(ui::UISwitch& sender) = 0;

protected:
    bool sources_;

private:
    std::uint64_t setupObserver_ = 0;
};

class MIDISourcesTable : public MIDIEndpointTable {
public:
    explicit MIDISourcesTable(const ui::CGRect& frame = {}) : MIDIEndpointTable(frame, true) {}
    // Connects or disconnects the switch's source at the input port.
    void onSwitchChanged(ui::UISwitch& sender) override;
};

class MIDIDestinationsTable : public MIDIEndpointTable {
public:
    explicit MIDIDestinationsTable(const ui::CGRect& frame = {}) : MIDIEndpointTable(frame, false) {}
    // Marks the switch's destination active or not.
    void onSwitchChanged(ui::UISwitch& sender) override;
};

// A screen of its own for one switch table, with an exit button: the sources (inputs) or the
// destinations (outputs).
template <typename Table>
class MIDISwitchTableViewController : public ui::UIViewController {
public:
    std::shared_ptr<Table> tableView;
    std::shared_ptr<ui::UIButton> exitButton;
    void loadView() override;
    void viewDidLoad() override;
    void onExit();
    // Back on the settings screen, whose lists then show what was switched here.
    void viewDidDisappear(bool animated) override;

protected:
    virtual std::string heading() const = 0;
};

class MIDIInputsViewController : public MIDISwitchTableViewController<MIDISourcesTable> {
protected:
    std::string heading() const override { return "MIDI inputs (played into the instrument)"; }
};

class MIDIOutputsViewController : public MIDISwitchTableViewController<MIDIDestinationsTable> {
protected:
    std::string heading() const override { return "MIDI outputs (receive the instrument's MIDI)"; }
};

class ConfigurationViewController : public ui::UIViewController, public ui::UITableViewDataSource {
public:
    static std::shared_ptr<ConfigurationViewController> shared();

    std::shared_ptr<ui::UIButton> buttonClose, buttonLoad;
    // The inputs and outputs screens.
    std::shared_ptr<ui::UIButton> buttonInputs, buttonOutputs;
    std::shared_ptr<ui::UILabel> labelVolume;
    std::shared_ptr<ui::UISlider> sliderVolume;
    std::shared_ptr<MIDISourcesTable> tableMIDIIn;
    std::shared_ptr<MIDIDestinationsTable> tableMIDIOut;
    std::shared_ptr<ui::UIScrollView> scrollView;

    void loadView() override;
    void viewDidLoad() override;
    void onSliderVolume();
    void onButtonClose();
    void onButtonLoad() {}
    void updateVolume();
    static std::string formatDouble(double value);
    static std::string formatFloat(float value);
    void showInputs();
    void showOutputs();
    // Both lists counted again from the MIDI service (on return from the inputs or outputs screen).
    void reloadMIDILists();
    // The scrolling content is as tall as the rows in it, down to `last` and a margin below it.
    static void fitContent(ui::UIScrollView& scroll, const ui::UIView& last);

    // As a table's data source (bound to no table of the screen): three empty rows.
    int numberOfRows(ui::UITableView&, int) override { return 3; }
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView&, ui::IndexPath) override {
        return std::make_shared<ui::UITableViewCell>();
    }
};

}  // namespace zq
