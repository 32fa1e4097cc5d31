// The hotspot map a draw pass lays out, and the hit test with its groups and priorities.

#include <gtest/gtest.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "tests/extension/panel/PanelFixtures.h"

namespace zq {
namespace {

using test::Panel;

// Runs one hit test and returns the name it left in the view; a miss leaves an empty string. The
// point is in design units, unlike the view points that Panel's touch helpers take.
std::string hit(Panel& p, CGPoint designPoint) {
    p.view->findHotspot(designPoint);
    return p.view->currentHotspot();
}

// Where to probe a row: its centre, except the speed ring, whose centre is the play button's.
CGPoint probe(const HotspotRow& row, const CGRect& r) {
    // Play wins where the two overlap, so the ring is probed 8 units in from its minimum corner.
    // That point has to stay outside play's rectangle, or the row would answer "play".
    if (std::string(row.name) == "speed") return {r.minX() + 8, r.minY() + 8};
    return test::centre(r);
}

// Assigns all three flags, so a call also closes the panel an earlier call opened on the same
// model. everyPass matches none of them and leaves every panel closed.
void showGroup(ZOVQuintaraViewBase& m, HotspotGroup g) {
    m.isModelsVisible = g == HotspotGroup::models;
    m.isVelocityVisible = g == HotspotGroup::velocity;
    m.isPanelVisible = g == HotspotGroup::knob;
}

TEST(Hotspots, NothingIsHitBeforeTheFirstDraw) {
    Panel p;
    for (HotspotGroup g : {HotspotGroup::everyPass, HotspotGroup::velocity, HotspotGroup::knob, HotspotGroup::models}) {
        showGroup(p.model(), g);
        // The default Panel is 1024 x 768, hence the landscape rectangles. Opening a group is not
        // enough for a hit: the rectangles are stored by a draw pass, and none has run.
        for (const HotspotRow& row : hotspotTable()) EXPECT_EQ(hit(p, probe(row, row.landscape)), "") << row.name;
    }
}

TEST(Hotspots, EveryRowIsStoredAndHitInItsGroupInBothOrientations) {
    for (bool landscape : {true, false}) {
        Panel p(landscape ? 1024 : 768, landscape ? 768 : 1024);
        for (const HotspotRow& row : hotspotTable()) {
            const CGRect r = landscape ? row.landscape : row.portrait;
            showGroup(p.model(), row.group);
            // Draws after the group is switched, because the checks below read what this pass
            // stored in the row's own Hotspot, reached through the member pointer.
            p.draw();
            const Hotspot& h = p.model().*row.field;
            EXPECT_FALSE(h.isEmpty) << row.name;
            EXPECT_EQ(h.rect, r) << row.name << (landscape ? " landscape" : " portrait");
            EXPECT_EQ(hit(p, probe(row, r)), row.name) << (landscape ? "landscape " : "portrait ") << row.name;
        }
    }
}

// One probe on a freshly drawn panel: point is in design units for the chosen orientation, and an
// empty expected name means a miss.
struct HitCase {
    const char* what;
    bool landscape;
    HotspotGroup shown;
    CGPoint point;
    const char* expected;
};

TEST(Hotspots, GroupsAndPriorities) {
    using G = HotspotGroup;
    // Some points recur with another group open to show that the group decides: (600, 270) is dead
    // under models but "presets" under knob. A rectangle includes its minimum edge and excludes
    // its maximum one, so (260, 434) hits the keys, while the preset buttons ending there miss it.
    const HitCase cases[] = {
        {"keys with no panel open", true, G::everyPass, {512, 600}, "keys"},
        {"play wins over the speed ring", true, G::everyPass, {150, 150}, "play"},
        {"speed ring works before the knob panel was opened", true, G::everyPass, {70, 70}, "speed"},
        {"models panel: its close button", true, G::models, {500, 150}, "models close"},
        {"models panel is exclusive: keys below it are dead", true, G::models, {600, 700}, ""},
        {"models panel: presets covered by it are dead", true, G::models, {600, 270}, ""},
        {"knob panel: close", true, G::knob, {900, 390}, "close"},
        {"presets wins over the caption", true, G::knob, {600, 270}, "presets"},
        {"models button wins over the caption", true, G::everyPass, {720, 260}, "models"},
        {"knob panel hides the keys", true, G::knob, {20, 600}, ""},
        {"velocity panel: first preset button", false, G::velocity, {120, 605}, "velo1"},
        {"velocity panel: the curve area", false, G::velocity, {400, 700}, "velocity"},
        {"velocity panel: its close button stays live", false, G::velocity, {587, 438}, "close"},
        {"velocity panel: the velocity button closes it", true, G::velocity, {173, 618}, "velocityButton"},
        {"shared edge y = 434 belongs to the keys", true, G::everyPass, {260, 434}, "keys"},
        {"shared edge y = 434 is below the preset buttons", true, G::velocity, {260, 434}, ""},
        {"portrait: models covers the MODELS button", false, G::models, {600, 370}, "model4"},
        {"portrait speed ring", false, G::everyPass, {290, 50}, "speed"},
    };
    for (const auto& c : cases) {
        Panel p(c.landscape ? 1024 : 768, c.landscape ? 768 : 1024);
        showGroup(p.model(), c.shown);
        p.draw();
        EXPECT_EQ(hit(p, c.point), c.expected) << c.what;
    }
}

TEST(Hotspots, RotationLeavesNoRectangleOfTheOtherOrientation) {
    // Open the velocity panel in landscape, then turn the view to portrait: the close and velocity
    // buttons drawn in portrait answer there, and the landscape ones are gone.
    Panel p(1024, 768);
    p.model().isVelocityVisible = true;
    p.draw();
    p.view->setFrame(CGRect(0, 0, 768, 1024));
    p.draw();
    // Includes rows outside the open velocity group: a pass replaces their rectangles too.
    for (const HotspotRow& row : hotspotTable())
        EXPECT_EQ((p.model().*row.field).rect, row.portrait) << row.name;
    EXPECT_EQ(hit(p, {587, 438}), "close");
    EXPECT_EQ(hit(p, {199, 468}), "velocityButton");
    EXPECT_EQ(hit(p, {175, 605}), "velo2");
}

TEST(Hotspots, EachHitTestLogsTheName) {
    // Empties the queue first, so that output still pending from earlier work cannot land in this
    // capture.
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    Panel p;
    p.draw();
    hit(p, {512, 600});
    hit(p, {-5, -5});
    // No draw follows the flag change. The hit test reads the flag as it is now and uses the
    // rectangles of the last pass, which already hold the models panel's close button.
    p.model().isModelsVisible = true;
    hit(p, {500, 150});
    fnd::MainQueue::drain();
    // The miss at (-5, -5) logs its empty name as well, which gives the blank line between the two
    // hits.
    EXPECT_EQ(log.text(), "keys\n\nmodels close\n");
}

}  // namespace
}  // namespace zq
