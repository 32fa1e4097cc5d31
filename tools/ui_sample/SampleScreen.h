/*
 * Constructing the screen does all the work: the constructor makes a window and a root controller,
 * places views at fixed coordinates through two small helpers, then lays everything out so that a
 * caller can draw the window at once. The table takes its rows from a separate data source object
 * that the screen owns. An alert can be presented on top as the last step before the final layout.
 * The window must have its root controller before any view is added, since the helpers add to that
 * controller's view.
 */
#pragma once
// A sample screen of the standard controls (labels, buttons, sliders, switches, text fields, a
// table, an alert with a text field) on a 1024 x 768 window: the controls' look in the README and
// the drawing benchmark.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/uikit/UIKit.h"

namespace zq::uisample {

// Serves rows from nested vectors: the outer index is the section, the inner one the row. Indices
// are not checked, so they must stay within the counts returned here.
class ModelsTable : public ui::UITableViewDataSource, public ui::UITableViewDelegate {
public:
    // Each pair holds a row's main text, then its detail text.
    std::vector<std::vector<std::pair<std::string, std::string>>> sections = {
        {{"Base Model 01", "Concert grand"}, {"Base Model 02", "Studio grand"}, {"Base Model 03 (RR)", "Round robin"},
         {"Base Model 04", "Upright"}},
        {{"Fusion Model 12", "01 + 02"}, {"Fusion Model 23 (RR)", "02 + 03"}, {"Fusion Model 34", "03 + 04"},
         {"Fusion Model 44 (RR)", "04 + 04"}}};
    int numberOfSections(ui::UITableView&) override { return static_cast<int>(sections.size()); }
    int numberOfRows(ui::UITableView&, int s) override { return static_cast<int>(sections[s].size()); }
    // Any section but the first gets the second title, so a third group added to the data needs
    // its own case here.
    std::string titleForHeader(ui::UITableView&, int s) override { return s == 0 ? "BASE MODELS" : "FUSION MODELS"; }
    // A dequeued cell may have shown another row before, so both texts and the accessory are set
    // on every call.
    std::shared_ptr<ui::UITableViewCell> cellForRow(ui::UITableView& table, ui::IndexPath p) override {
        auto cell = table.dequeueReusableCell("Model", p);
        cell->textLabel().setText(sections[p.section][p.row].first);
        cell->detailTextLabel().setText(sections[p.section][p.row].second);
        // The second row of each section gets the checkmark, so both accessory kinds are visible.
        cell->accessoryType = p.row == 1 ? ui::UITableViewCell::AccessoryType::checkmark
                                         : ui::UITableViewCell::AccessoryType::disclosureIndicator;
        return cell;
    }
};

struct SampleScreen {
    std::shared_ptr<ui::UIWindow> window;
    std::shared_ptr<ui::UIViewController> root;
    // The table gets only a raw pointer to this object, so this member is what keeps it alive.
    std::shared_ptr<ModelsTable> models = std::make_shared<ModelsTable>();
    std::shared_ptr<ui::UIAlertController> alert;
    // Counts the views that went through add(): 37 once the constructor is done. The table counts
    // as one whatever its rows, and the alert is not included.
    std::size_t controls = 0;

    // Returns the view with its own type, so callers can go on configuring it after it is in the
    // hierarchy.
    template <typename T>
    std::shared_ptr<T> add(std::shared_ptr<T> v) {
        root->view()->addSubview(v);
        ++controls;
        return v;
    }

    std::shared_ptr<ui::UILabel> label(const std::string& text, ui::CGRect frame, ui::CGFloat size = 15,
                                       bool secondary = false) {
        auto l = add(std::make_shared<ui::UILabel>(frame));
        l->setText(text);
        l->setFont(ui::UIFont::systemFont(size));
        if (secondary) l->setTextColor(ui::Theme::secondaryText());
        return l;
    }

    // Builds the screen; with `withAlert`, an alert with a text field is shown over it.
    explicit SampleScreen(bool withAlert = true) {
        using namespace ui;
        window = std::make_shared<UIWindow>(CGRect{0, 0, 1024, 768});
        root = std::make_shared<UIViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();

        auto title = label("ZOV Quintara", {24, 16, 300, 30});
        title->setFont(UIFont("HelveticaNeue-CondensedBold", 24));
        label("Settings of the instrument and the player", {24, 46, 400, 18}, 12, true);
        const char* bar[] = {"Presets", "Files", "Info"};
        for (int i = 0; i < 3; ++i) {
            // Steps of 92 with a width of 84 leave gaps of 8: x is 740, 832 and 924, and the last
            // button ends at 1008.
            auto b = add(std::make_shared<UIButton>(CGRect{740.0 + i * 92, 20, 84, 32}));
            b->setTitle(bar[i]);
        }

        label("SOUND", {24, 90, 200, 18}, 12, true);
        const char* sliders[] = {"Volume", "Reverb", "Brightness", "Speed"};
        const float values[] = {0.8f, 0.35f, 0.6f, 0.5f};
        for (int i = 0; i < 4; ++i) {
            const CGFloat y = 116 + i * 44;
            label(sliders[i], {24, y, 110, 31});
            auto s = add(std::make_shared<UISlider>(CGRect{140, y, 300, 31}));
            s->setValue(values[i]);
            // The cast cuts off the fraction, so 0.5 reads "50 %".
            label(std::to_string(int(values[i] * 100)) + " %", {450, y, 60, 31}, 13, true)
                ->setTextAlignment(NSTextAlignment::right);
        }

        label("OPTIONS", {24, 300, 200, 18}, 12, true);
        const char* switches[] = {"Round robin", "Sustain pedal", "MIDI thru", "Loop playback"};
        for (int i = 0; i < 4; ++i) {
            const CGFloat y = 326 + i * 42;
            label(switches[i], {24, y, 200, 31});
            auto sw = add(std::make_shared<UISwitch>(CGRect{220, y, 51, 31}));
            // The first and third switches are on; the last is off and also disabled.
            sw->setOn(i % 2 == 0);
            if (i == 3) sw->setEnabled(false);
        }

        label("PRESET", {24, 500, 200, 18}, 12, true);
        auto name = add(std::make_shared<UITextField>(CGRect{24, 524, 300, 34}));
        name->setText("Grand Hall");
        auto empty = add(std::make_shared<UITextField>(CGRect{24, 568, 300, 34}));
        empty->setPlaceholder("Comment");
        const char* buttons[] = {"Save", "Load", "Delete"};
        for (int i = 0; i < 3; ++i) {
            auto b = add(std::make_shared<UIButton>(CGRect{340, 524.0 + i * 44, 110, 34}));
            b->setTitle(buttons[i]);
            // "Load" keeps the default role, so the three buttons show three looks.
            if (i == 0) b->role = UIButton::Role::primary;
            if (i == 2) b->role = UIButton::Role::destructive;
        }
        b_play = add(std::make_shared<UIButton>(CGRect{24, 620, 140, 40}));
        b_play->setTitle("Play");
        // Draws a right-pointing triangle, 16 x 16 points at scale 2, in the theme's text colour.
        b_play->setImage(UIImage::render({16, 16}, 2, [](CGContext& c) {
            UIBezierPath tri;
            tri.move({3, 2});
            tri.addLine({14, 8});
            tri.addLine({3, 14});
            tri.close();
            c.setFillColor(Theme::text());
            c.fillPath(tri);
        }));
        b_play->role = UIButton::Role::primary;
        auto disabled = add(std::make_shared<UIButton>(CGRect{176, 620, 140, 40}));
        disabled->setTitle("Record");
        disabled->setEnabled(false);
        label("Text wraps at the label's width when it may take several lines, as this one does.",
              {24, 676, 480, 40}, 13, true)
            ->setNumberOfLines(0);

        auto table = add(std::make_shared<UITableView>(CGRect{560, 90, 440, 560}));
        // Registered before the reload, because cellForRow dequeues by this identifier.
        table->registerCell("Model", [] { return std::make_shared<UITableViewCell>(UITableViewCell::Style::value1); });
        table->dataSource = models.get();
        table->delegate = models.get();
        table->reloadData();
        table->selectRow(IndexPath{0, 1});
        table->layoutIfNeeded();

        if (withAlert) {
            alert = UIAlertController::create("Save Preset", "The preset is saved in your documents folder.");
            alert->addTextField([](UITextField& f) {
                f.setPlaceholder("Preset name");
                f.setText("Grand Hall 2");
            });
            alert->addAction(UIAlertAction::create("Cancel", UIAlertAction::Style::cancel));
            alert->addAction(UIAlertAction::create("Save", UIAlertAction::Style::defaultStyle));
            // The last action added is the preferred one, here "Save"; adding another after it
            // would change the choice.
            alert->preferredAction = alert->actions().back();
            root->present(alert, false);
            // Runs pending main-queue work here, as a caller may draw the window without ever
            // running an event loop.
            fnd::MainQueue::drain();
        }
        window->layoutIfNeeded();
    }
    std::shared_ptr<ui::UIButton> b_play;
};

}  // namespace zq::uisample
