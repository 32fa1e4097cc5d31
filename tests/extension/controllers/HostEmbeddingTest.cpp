// The instrument as a host meets it: loaded from the plug-in library through the component registry,
// its view controller requested from the unit, embedded into the host's window and driven by touches
// and render calls. The host side knows only the platform's types; it reaches the panel and the note
// overlay by their places in the controller's view (the container's second and third subviews).

#include <gtest/gtest.h>

#include <future>

#include "ControllerFixtures.h"
#include "extension/InstrumentHarness.h"
#include "extension/panel/ZOVQuintaraViewBase.h"
#include "platform/coregraphics/RecordingContext.h"

namespace zq {
namespace {

std::shared_ptr<au::AUAudioUnit> instantiateThroughRegistry() {
    std::promise<fnd::Result<std::shared_ptr<au::AUAudioUnit>>> done;
    au::AUAudioUnit::instantiate(test::kInstrument, 0,
                                 [&](fnd::Result<std::shared_ptr<au::AUAudioUnit>> r) { done.set_value(std::move(r)); });
    auto unit = done.get_future().get();
    EXPECT_TRUE(unit.ok()) << (unit.ok() ? "" : unit.error().description);
    return unit.ok() ? *unit : nullptr;
}

std::shared_ptr<au::AUAudioUnitFactory> requestViewController(au::AUAudioUnit& unit) {
    std::promise<std::shared_ptr<au::AUAudioUnitFactory>> done;
    unit.requestViewController([&](std::shared_ptr<au::AUAudioUnitFactory> vc) { done.set_value(std::move(vc)); });
    return done.get_future().get();
}

// The drawing of one view and its subviews, as operations.
std::unique_ptr<cg::RecordingContext> record(ui::UIView& view) {
    auto context = std::make_unique<cg::RecordingContext>();
    cg::GraphicsContextScope scope(*context);
    view.drawHierarchy(*context);
    return context;
}

// A compact signature of the filled and stroked shapes of a drawing.
std::vector<std::array<double, 4>> shapes(const cg::RecordingContext& context) {
    std::vector<std::array<double, 4>> out;
    for (const auto& op : context.ops()) {
        if (op.name != "fill" && op.name != "stroke") continue;
        const auto b = op.path.bounds();
        const auto o = op.device(b.origin);
        out.push_back({o.x, o.y, b.width(), b.height()});
    }
    return out;
}

class HostEmbeddingTest : public test::ControllerTest {};

TEST_F(HostEmbeddingTest, HostEmbedsTheControllerThatMadeTheUnitAndPlaysThroughIt) {
    fnd::LogCapture log;
    auto unit = instantiateThroughRegistry();
    ASSERT_TRUE(unit);
    fnd::MainQueue::drain();

    auto factory = requestViewController(*unit);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory.get(), unit->factory().get());
    auto vc = std::dynamic_pointer_cast<ui::UIViewController>(factory);
    ASSERT_TRUE(vc) << "the factory is the view controller";
    EXPECT_FALSE(vc->isViewLoaded());

    embed(vc);
    fnd::MainQueue::drain();
    EXPECT_NE(log.text().find("Connected parameters to the plugins interface."), std::string::npos);
    ASSERT_GE(vc->view()->subviews().size(), 1u);
    auto& container = *vc->view()->subviews()[0];
    ASSERT_EQ(container.subviews().size(), 3u);
    auto& panel = *container.subviews()[1];
    auto& overlay = *container.subviews()[2];
    // The 1184 x 928 window less two insets of 80: the landscape container, 1024 x 768.
    EXPECT_EQ(container.frame(), cg::CGRect(80, 80, 1024, 768));
    EXPECT_TRUE(panel.window() == window.get());

    auto tree = unit->parameterTree();
    auto volume = tree->parameterWithAddress(0);
    ASSERT_TRUE(volume);

    // The user opens the knob panel.
    record(panel);  // the drawing pass lays out the hotspots
    const auto keys = findHotspotRow("keys")->landscape;
    window->sendTouchBegan(1, {80 + keys.midX(), 80 + keys.midY()}, 1.0);
    window->sendTouchEnded(1, {80 + keys.midX(), 80 + keys.midY()}, 1.05);
    record(panel);

    // A parameter set by the host moves the knob.
    auto before = shapes(*record(panel));
    volume->setValue(0.1f);
    fnd::MainQueue::drain();
    auto after = shapes(*record(panel));
    EXPECT_NE(before, after) << "the volume knob is drawn at its new value";
    volume->setValue(0.1f);
    fnd::MainQueue::drain();
    EXPECT_EQ(shapes(*record(panel)), after) << "the same value draws the same panel";

    const auto knob = findHotspotRow("volume")->landscape;
    const cg::CGPoint start{80 + knob.midX(), 80 + knob.midY()};
    // A knob turned on the panel sets the unit's parameter.
    window->sendTouchBegan(2, start, 2.0);
    window->sendTouchMoved(2, {start.x, start.y - 50}, 2.1);
    window->sendTouchMoved(2, {start.x, start.y - 100}, 2.2);
    window->sendTouchEnded(2, {start.x, start.y - 100}, 2.3);
    EXPECT_GT(volume->value(), 0.5f) << "dragged up by half the range from 0.1";

    // A note played through the unit appears on the overlay at the next tick.
    EXPECT_EQ(record(overlay)->count("stroke"), 0u);
    test::Harness hostRender(unit);
    ASSERT_TRUE(hostRender.allocated);
    hostRender.render(1024, {{100, {0x90, 64, 100}}});
    ticks(2);  // the unit hands its render-side copies to the monitor, then the tick shows them
    EXPECT_GT(record(overlay)->count("stroke"), 0u) << "one square for the note";
    // The animation ends after its thirty frames.
    ticks(40);
    EXPECT_EQ(record(overlay)->count("stroke"), 0u);

    // The user opens a MIDI file with the "Open" button (third along the bottom): the controller made
    // by the plug-in presents the picker, and the picked piece plays through the unit.
    resources.addPiece("../picked.mid", 8);
    const cg::CGPoint open{12 + 2 * 56 + 22, 928 - 12 - 22};
    window->sendTouchBegan(3, open, 3.0);
    window->sendTouchEnded(3, open, 3.05);
    auto picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(host->presentedViewController());
    ASSERT_TRUE(picker);
    picker->pickDocuments({fnd::URL::fileURL((resources.collection().parent_path() / "picked.mid").string())});
    fnd::MainQueue::drain();
    for (int i = 0; i < 30; ++i) {
        hostRender.render(800);
        ticks(1);
    }
    EXPECT_GT(record(overlay)->count("stroke"), 0u) << "the piece's notes appear";
}

}  // namespace
}  // namespace zq
