// The controls around the panel: contrast, brightness, freeze and toggle, the gestures through the
// window's input paths, the info banner on the virtual clock, the alert, the document picker and
// the share sheet.

#include <gtest/gtest.h>

#include "ControllerFixtures.h"
#include "platform/uikit/Render.h"

namespace zq {
namespace {

// Works the controls of a controller whose unit and view are already bound, through button and
// slider actions, window gestures and the controllers it presents, and checks the flags and frames
// that result. Three flags steer the gestures: `touchesLocked` and a false `isSizeable` each stop
// pan and pinch, and `lockAutoLayout` holds off automatic layout while a gesture runs. Pickers,
// alerts and sheets deliver their results through the main queue, so a drain comes before those
// checks. The banner is timed by the virtual clock, which moves when a test runs the loop.
class ControlsTest : public test::ControllerTest {
protected:
    void SetUp() override {
        vc = makeController();
        unit = bind(vc);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `unit`
        // without checking it.
        ASSERT_TRUE(unit);
        // Pan and pinch work only on a sizeable panel. `bind` arrives at this state by draining
        // before it embeds the view.
        ASSERT_TRUE(vc->isSizeable);
    }
    cg::CGRect container() const { return vc->pluginView->frame(); }
    // Computed anew at each call, so during a gesture the touch point follows the container as it
    // moves.
    cg::CGPoint middle() const { return {container().midX(), container().midY()}; }

    std::shared_ptr<AudioUnitViewController> vc;
    std::shared_ptr<ZOVQuintara_AudioUnit> unit;
};

TEST_F(ControlsTest, ContrastBrightnessFreezeAndToggle) {
    vc->contrastButton->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(vc->brightnessSlider->isHidden());
    // Full alpha goes with the slider being out and half alpha with it being hidden. Each tap
    // switches between the two and sets or clears the touch lock along with them.
    EXPECT_DOUBLE_EQ(vc->contrastButton->alpha(), 1.0);
    EXPECT_TRUE(vc->touchesLocked);
    vc->contrastButton->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(vc->brightnessSlider->isHidden());
    EXPECT_DOUBLE_EQ(vc->contrastButton->alpha(), 0.5);
    EXPECT_FALSE(vc->touchesLocked);

    // Moving the slider locks touches and sets the frame's contrast; releasing hides it and unlocks.
    vc->contrastButton->sendActions(ui::UIControl::touchUpInside);
    // Cleared by hand, since opening the slider has already set it. Otherwise the check after
    // `valueChanged` would pass without the handler doing anything.
    vc->touchesLocked = false;
    vc->brightnessSlider->setValue(0.7f);
    vc->brightnessSlider->sendActions(ui::UIControl::valueChanged);
    EXPECT_TRUE(vc->touchesLocked);
    EXPECT_FLOAT_EQ(vc->pluginFrame->contrast, 0.7f);
    vc->brightnessSlider->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(vc->brightnessSlider->isHidden());
    EXPECT_FALSE(vc->touchesLocked);

    vc->freezeButton->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(vc->isSizeable);
    EXPECT_DOUBLE_EQ(vc->freezeButton->alpha(), 1.0);
    // Notes shows whether the notes are shown: selected (drawn lit) while they are.
    EXPECT_TRUE(vc->toggleButton->isSelected());
    vc->toggleButton->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(vc->noteAnimationView->isHidden());
    EXPECT_FALSE(vc->toggleButton->isSelected());
    vc->toggleButton->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(vc->noteAnimationView->isHidden());
    EXPECT_TRUE(vc->toggleButton->isSelected());
}

TEST_F(ControlsTest, AFrozenPanelThatASmallerWindowWouldCutIsLaidOutAnew) {
    vc->freezeButton->sendActions(ui::UIControl::touchUpInside);  // frozen
    ASSERT_FALSE(vc->isSizeable);
    // With the 1184 x 928 window and insets of 80, the panel is 1024 x 768. It fits into 1600 x
    // 1200 but not into 500 x 400, which is what separates the two resizes below.
    const auto before = container();
    // Larger: the frozen panel keeps its place.
    window->resize({1600, 1200});
    window->layoutIfNeeded();
    EXPECT_EQ(container(), before);
    // Smaller than the panel: laid out within the view, as a double tap would.
    window->resize({500, 400});
    window->layoutIfNeeded();
    const auto b = vc->view()->bounds();
    EXPECT_TRUE(b.contains(container())) << container().size.width << " x " << container().size.height;
    const auto laidOut = container();
    vc->onDoubleTapGesture(*vc->doubleTapGesture);
    // The frame does not change, so the shrink already used the layout that a double tap gives,
    // although the panel is frozen.
    EXPECT_EQ(container(), laidOut);
}

TEST_F(ControlsTest, TheNotesStayBehindTheOpenModelsPanel) {
    vc->mainView->baseClass->isModelsVisible = true;
    // Rendered for its side effect; the image itself is not looked at. It has to come before the
    // tick, which takes the covered box from the panel's drawn scale.
    auto image = ui::renderToContext(*window, 1);  // the panel drawn once: its scale is known
    vc->monitorTick();
    // Where the overlay draws nothing: the models panel's box (69, 87, 882 x 593 design points) as drawn.
    const auto covered = vc->noteAnimationView->coveredRect;
    ASSERT_FALSE(covered.isNull());
    EXPECT_EQ(covered, vc->mainView->modelsPanelFrame());
    EXPECT_TRUE(vc->mainView->bounds().intersects(covered));
    vc->mainView->baseClass->isModelsVisible = false;
    // The overlay learns of the closed panel at the next tick. A null rectangle means that nothing
    // is covered.
    vc->monitorTick();
    EXPECT_TRUE(vc->noteAnimationView->coveredRect.isNull());
}

TEST_F(ControlsTest, PanAndPinchMoveAndScaleTheContainerWhileSizeable) {
    const auto start = container();
    // The third argument is the stage of the gesture: 0 begins and takes the layout lock, 1 moves,
    // 2 ends and releases it. The last argument is the time, which rises from call to call.
    window->sendPan(middle(), {0, 0}, 0, 1.0);
    EXPECT_TRUE(vc->lockAutoLayout);
    window->sendPan(middle(), {30, -20}, 1, 1.1);
    EXPECT_EQ(container(), cg::CGRect(start.origin.x + 30, start.origin.y - 20, start.size.width, start.size.height));
    // A layout pass here would put the container back to its computed place if the lock were not
    // respected.
    window->layoutIfNeeded();
    EXPECT_EQ(container().origin.x, start.origin.x + 30) << "no automatic layout during the gesture";
    window->sendPan(middle(), {30, -20}, 2, 1.2);
    EXPECT_FALSE(vc->lockAutoLayout);
    // The end of the gesture records where the container was left.
    EXPECT_EQ(vc->controlFrame, container());

    // Pinch about the centre; steps outside 128...2048 points wide are not taken.
    const auto before = container();
    window->sendPinch(middle(), 1.0, 0, 2.0);
    window->sendPinch(middle(), 0.5, 1, 2.1);
    // Half of 1024 is 512 points, inside the permitted widths. The centre stays where it was, so
    // the origin moves as the size changes.
    EXPECT_DOUBLE_EQ(container().size.width, before.size.width * 0.5);
    EXPECT_DOUBLE_EQ(container().midX(), before.midX());
    EXPECT_DOUBLE_EQ(container().midY(), before.midY());
    window->sendPinch(middle(), 0.1, 1, 2.2);  // 102 points: refused
    // 0.1 * 1024 is about 102, below 128. The step is dropped rather than clamped, so the width
    // stays at 512.
    EXPECT_DOUBLE_EQ(container().size.width, before.size.width * 0.5);
    window->sendPinch(middle(), 2.5, 1, 2.3);  // 2560 points: refused
    EXPECT_DOUBLE_EQ(container().size.width, before.size.width * 0.5);
    // The scale counts from the start of the gesture, not from the last accepted step: 1.5 * 1024
    // = 1536, not 1.5 * 512 = 768. Refused steps do not end the gesture either.
    window->sendPinch(middle(), 1.5, 1, 2.4);
    EXPECT_DOUBLE_EQ(container().size.width, before.size.width * 1.5);
    window->sendPinch(middle(), 1.5, 2, 2.5);
    EXPECT_FALSE(vc->lockAutoLayout);

    // A double tap lays the container out again.
    vc->onDoubleTapGesture(*vc->doubleTapGesture);
    EXPECT_EQ(container(), start);
}

TEST_F(ControlsTest, NothingMovesWhileFrozenOrWhileTheSliderIsOut) {
    const auto start = container();
    vc->contrastButton->sendActions(ui::UIControl::touchUpInside);  // the slider is out: touches locked
    // The panel is still sizeable here, so the touch lock alone must stop the pan.
    window->sendPan(middle(), {0, 0}, 0, 1.0);
    window->sendPan(middle(), {50, 50}, 1, 1.1);
    window->sendPan(middle(), {50, 50}, 2, 1.2);
    EXPECT_EQ(container(), start);

    vc->freezeButton->sendActions(ui::UIControl::touchUpInside);  // frozen
    // Lifting the touch lock leaves the frozen state as the one thing that can refuse the gestures
    // below.
    vc->touchesLocked = false;
    window->sendPan(middle(), {0, 0}, 0, 2.0);
    window->sendPan(middle(), {50, 50}, 1, 2.1);
    window->sendPan(middle(), {50, 50}, 2, 2.2);
    window->sendPinch(middle(), 1.0, 0, 2.3);
    window->sendPinch(middle(), 0.5, 1, 2.4);
    window->sendPinch(middle(), 0.5, 2, 2.5);
    EXPECT_EQ(container(), start);
    // A frozen container still goes back to its place on a double tap.
    vc->pluginView->setFrame({0, 0, 100, 100});
    // The double tap does not ask whether the panel is sizeable, unlike pan and pinch.
    vc->onDoubleTapGesture(*vc->doubleTapGesture);
    EXPECT_EQ(container(), start);
}

TEST_F(ControlsTest, LongPressShowsTheContrastControls) {
    auto& press = *vc->longPressGesture;
    // Setting the state runs the handler directly, without going through the window's input.
    press.setState(ui::UIGestureRecognizer::State::began);
    EXPECT_FALSE(vc->contrastButton->isHidden());
    EXPECT_FALSE(vc->freezeButton->isHidden());
    EXPECT_TRUE(vc->touchesLocked);
    // Dimmed by hand, so the full alpha checked below must come from the end of the press.
    vc->contrastButton->setAlpha(0.5);
    press.setState(ui::UIGestureRecognizer::State::ended);
    EXPECT_DOUBLE_EQ(vc->contrastButton->alpha(), 1.0);
    EXPECT_FALSE(vc->touchesLocked);
    vc->contrastButton->sendActions(ui::UIControl::touchUpInside);  // slider out
    // With the slider out, a long press goes the other way: it hides both buttons and the slider
    // and releases the touches.
    press.setState(ui::UIGestureRecognizer::State::began);
    EXPECT_TRUE(vc->contrastButton->isHidden());
    EXPECT_TRUE(vc->freezeButton->isHidden());
    EXPECT_TRUE(vc->brightnessSlider->isHidden());
    EXPECT_FALSE(vc->touchesLocked);
}

TEST_F(ControlsTest, TheBannerFadesInThenOut) {
    vc->showInfo("Hello");
    EXPECT_FALSE(vc->infoView->isHidden());
    EXPECT_EQ(vc->infoMessage->text(), "Hello");
    // Visible from the start but fully transparent, since the fade begins at zero.
    EXPECT_DOUBLE_EQ(vc->infoView->alpha(), 0.0);
    // The fade-in takes 320 * 9 ms = 2.88 s, so one second is about 35 percent of it.
    seconds(1.0);
    const double early = vc->infoView->alpha();
    EXPECT_GT(early, 0.5) << "an exponential ease-out is mostly in after a third";
    EXPECT_LT(early, 1.0);
    EXPECT_DOUBLE_EQ(vc->infoView->transform().a, early) << "it grows as it fades in";
    seconds(1.85);  // 2.85 s: still fading in (320 frames of 9 ms)
    EXPECT_FALSE(vc->infoView->isHidden());
    EXPECT_GT(vc->infoView->alpha(), 0.99);
    // The clock stands at 3.05 s, 0.17 s into a fade-out of 120 * 9 ms = 1.08 s. That ends near
    // 3.96 s, which is why the check at 4.05 s finds the banner hidden.
    seconds(0.2);  // 3.05 s: fading out
    EXPECT_FALSE(vc->infoView->isHidden());
    EXPECT_GT(vc->infoView->alpha(), 0.9) << "an exponential ease-in leaves slowly";
    seconds(1.0);  // 4.05 s: gone (120 more frames)
    EXPECT_TRUE(vc->infoView->isHidden());
    EXPECT_EQ(vc->infoMessage->text(), "");
    fnd::MainQueue::drain();
    EXPECT_EQ(vc->runningBannerAnimations(), 0u);
}

TEST_F(ControlsTest, AlertShowsAndItsCompletionRunsWhenItIsUp) {
    bool completed = false;
    vc->alert("Caption", "Message", [&] { completed = true; });
    // The alert is presented by the host, the parent controller, so it is looked up there and not
    // on `vc`.
    auto shown = std::dynamic_pointer_cast<ui::UIAlertController>(host->presentedViewController());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Caption");
    EXPECT_EQ(shown->message(), "Message");
    ASSERT_EQ(shown->actions().size(), 1u);
    EXPECT_EQ(shown->actions()[0]->title(), "OK");
    // The alert is already presented, but its completion is queued and runs with the drain that
    // follows.
    EXPECT_FALSE(completed);
    fnd::MainQueue::drain();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(shown->triggerAction("OK"));
    fnd::MainQueue::drain();
    EXPECT_FALSE(host->presentedViewController());
}

TEST_F(ControlsTest, ThePickedMidiFilePlays) {
    // `..` leads out of the collection to the MIDI folder, so this piece can be loaded only
    // through the picker's URL and not from the list.
    resources.addPiece("../picked.mid", 6);
    resources.addPiece("collected.mid", 6);
    const auto picked = fnd::URL::fileURL((resources.collection().parent_path() / "picked.mid").string());
    // What the host that plays pieces itself is told: a piece the user chose ends any other, also one the
    // host holds paused to go on with.
    std::vector<std::string> told;
    // Records the name of every operation the player channel sends to the host. The block holds
    // `told` by reference.
    unit->messageChannelFor("player")->callHostBlock = [&](const fnd::PlistDictionary& m) {
        told.push_back(*m.at("operation").string());
        return fnd::PlistDictionary{};
    };
    vc->buttonLoad->sendActions(ui::UIControl::touchUpInside);
    auto picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(host->presentedViewController());
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->allowsMultipleSelection);
    picker->pickDocuments({picked});
    fnd::MainQueue::drain();
    auto& player = unit->sequencer();
    ASSERT_TRUE(player.currentFile());
    EXPECT_EQ(player.currentFile()->lastPathComponent(), "picked.mid");
    EXPECT_FALSE(player.stopped());
    // Six quarter notes at 120 bpm last 6 * 0.5 = 3 s, so a duration above 2 s shows that the
    // piece was really read.
    EXPECT_GT(player.getDurationInSeconds(), 2.0);
    EXPECT_EQ(told, std::vector<std::string>{"instrumentOpens"});
    told.clear();
    // A piece of the collection, as the ring's tap and a piece's end load one.
    vc->loadFile((resources.collection() / "collected.mid").string());
    // A piece loaded from the collection is announced differently from one the user picked, which
    // was reported as `instrumentOpens`.
    EXPECT_EQ(told, std::vector<std::string>{"instrumentPlays"});
    // The unit belongs to the fixture and outlives `told`, so the block is removed before the
    // vector it refers to is gone.
    unit->messageChannelFor("player")->callHostBlock = nullptr;

    // Cancelled: only the log line.
    fnd::LogCapture log;
    vc->openFilePicker();
    picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(host->presentedViewController());
    ASSERT_TRUE(picker);
    picker->cancel();
    fnd::MainQueue::drain();
    EXPECT_NE(log.text().find("The document picker was canceled."), std::string::npos);
    // Cancelling leaves the last loaded piece in the player.
    EXPECT_EQ(player.currentFile()->lastPathComponent(), "collected.mid");
}

// The single-document answer logs the document and loads nothing.
TEST_F(ControlsTest, ASingleDocumentAnswerOnlyLogsIt) {
    resources.addPiece("../single.mid", 6);
    const auto single = fnd::URL::fileURL((resources.collection().parent_path() / "single.mid").string());
    // Opened just to have a picker to pass along. The delegate method is then called directly
    // instead of through a pick.
    vc->openFilePicker();
    auto picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(host->presentedViewController());
    ASSERT_TRUE(picker);
    // Capturing starts after the picker is open, because the whole log is compared below and must
    // hold exactly one line.
    fnd::LogCapture log;
    vc->documentPickerDidPickDocumentAt(*picker, single);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AudioUnitViewController::documentPicker() : documentPicker: " +
                                                     single.absoluteString()}));
    EXPECT_FALSE(unit->sequencer().currentFile());
    EXPECT_TRUE(unit->sequencer().stopped());
    // Comes after the log comparison, since cancelling writes a line of its own.
    picker->cancel();
    fnd::MainQueue::drain();
}

TEST_F(ControlsTest, ShareWritesTheFileWhereTheUserChose) {
    test::ScratchDir target;
    const auto file = docs.path() / "Shared.aupreset";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the file is shared.
    std::ofstream(file) << "preset";
    vc->shareFile(fnd::URL::fileURL(file.string()));
    auto sheet = std::dynamic_pointer_cast<ui::UIActivityViewController>(host->presentedViewController());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title, "Share Preset File");
    ASSERT_EQ(sheet->activityItems().size(), 1u);
    // Picks the target folder and confirms, as a user would. The copy keeps the source's file name
    // and is looked for after the drain.
    sheet->navigate(fnd::URL::fileURL(target.path().string(), true));
    sheet->confirm();
    fnd::MainQueue::drain();
    std::ifstream copied(target.path() / "Shared.aupreset");
    std::string text;
    copied >> text;
    EXPECT_EQ(text, "preset");
}

}  // namespace
}  // namespace zq
