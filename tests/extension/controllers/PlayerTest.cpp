// The 60 Hz tick and the player: monitored events to note animations, the panel's options, the
// random piece, the progress slider and ring of a playing piece, and the end of a piece.

#include <gtest/gtest.h>

#include <functional>

#include "ControllerFixtures.h"
#include "extension/InstrumentHarness.h"
#include "extension/panel/AnimatedNote.h"

namespace zq {
namespace {

// Drives the view controller through ticks, panel options and button actions, then checks what the
// overlay, the ring, the buttons and the player show. A test makes the controller first and binds
// a unit to it; MIDI bytes put into the unit's monitor are taken out by monitorTick, which turns
// note-ons into animators on the overlay. Tests of a playing piece add a render harness: the
// player's position moves with rendered audio, while slider and ring follow on ticks, so both have
// to advance together. Pieces must be in the collection before the option that plays one is sent.
class PlayerTest : public test::ControllerTest {
protected:
    // Puts a raw MIDI message straight into the unit's monitor, without rendering, so a test
    // decides exactly which events the next tick finds there.
    void monitor(ZOVQuintara_AudioUnit& unit, std::vector<std::uint8_t> bytes) {
        unit.monitor().addMonitoring(AUMIDIEventEx(au::AURenderEventMIDI, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0));
    }
    // Counts the animators running on the overlay. A note whose pass has ended is no longer among
    // them, so the count falls back to 0 by itself as ticks go on.
    std::size_t notes(AudioUnitViewController& vc) { return static_cast<std::size_t>(vc.noteAnimationView->baseClass->animators->getCount()); }
};

TEST_F(PlayerTest, MonitoredEventsBecomeNoteAnimations) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> events;
        bool overlayHidden;
        std::size_t notes;
        // Counted as the difference of displayRequestCount over one tick. Three note-ons give 3
        // requests plus 1 for the running notes, 4 in all; key 128 gives 1, as the overlay is
        // handed the event but starts no note from it.
        int redraws;  // of the overlay in the tick
    };
    // A shown overlay redraws for each note-on it is given and once more when notes run; an idle one
    // (nothing running, nothing new) is left as drawn.
    const Case cases[] = {
        {"nothing", {}, false, 0, 0},
        {"note-on", {{0x93, 60, 100}}, false, 1, 2},
        {"three note-ons in one tick", {{0x90, 60, 100}, {0x91, 64, 90}, {0x90, 67, 80}}, false, 3, 4},
        {"velocity 0", {{0x90, 60, 0}}, false, 0, 0},
        {"note-off", {{0x80, 60, 64}}, false, 0, 0},
        {"controller", {{0xB0, 7, 100}}, false, 0, 0},
        {"key 128", {{0x90, 128, 100}}, false, 0, 1},
        {"overlay hidden", {{0x90, 60, 100}}, true, 0, 0},
    };
    // One controller and unit serve the whole table, so each case has to clear what the one before
    // it left running.
    auto vc = makeController();
    auto unit = bind(vc);
    ASSERT_TRUE(unit);
    for (const auto& c : cases) {
        vc->noteAnimationView->reset();
        vc->noteAnimationView->setHidden(c.overlayHidden);
        ticks(1);
        unit->drainRenderQueues();
        // Both baselines are read after the reset, the tick and the drain, so redraws and counts
        // caused by the preparation do not fall into the case.
        const auto redraws = vc->noteAnimationView->displayRequestCount();
        const auto counter = vc->counter;
        for (const auto& e : c.events) monitor(*unit, e);
        // The tick is called directly here, not through the run loop, so exactly one lies between
        // the baselines and the checks; the counter's step of one confirms it.
        vc->monitorTick();
        EXPECT_EQ(notes(*vc), c.notes) << c.what;
        // This holds for the hidden overlay as well: its events are taken out and dropped, not
        // kept until it is shown again.
        EXPECT_EQ(unit->monitor().getSize(), 0) << c.what << ": the monitor is drained";
        EXPECT_EQ(vc->counter, counter + 1) << c.what;
        EXPECT_EQ(vc->noteAnimationView->displayRequestCount() - redraws, c.redraws) << c.what;
    }
    // A running note advances with every tick until its pass ends; the tick after the last frame
    // clears it once, and the ticks after that leave the overlay alone.
    vc->noteAnimationView->setHidden(false);
    // Starts from an empty overlay, so the one note added next is the one whose end is awaited.
    vc->noteAnimationView->reset();
    monitor(*unit, {0x90, 60, 100});
    vc->monitorTick();
    int ticksRun = 0;
    // The condition is read before the tick, so the tick that removes the note is still inside the
    // loop and must also redraw once, or its last frame would stay visible. The bound of 1000 ends
    // the test if the note never does.
    for (; notes(*vc) > 0 && ticksRun < 1000; ++ticksRun) {
        const auto before = vc->noteAnimationView->displayRequestCount();
        vc->monitorTick();
        EXPECT_EQ(vc->noteAnimationView->displayRequestCount() - before, 1) << "tick " << ticksRun;
    }
    // Without this a note that never started would pass, since the loop and its checks would be
    // skipped.
    EXPECT_GT(ticksRun, 0);
    EXPECT_EQ(notes(*vc), 0u) << "the note's pass ended";
    const auto idle = vc->noteAnimationView->displayRequestCount();
    vc->monitorTick();
    vc->monitorTick();
    EXPECT_EQ(vc->noteAnimationView->displayRequestCount(), idle) << "an idle overlay was redrawn";
    // The notes' channel, key and velocity.
    vc->noteAnimationView->setHidden(false);
    vc->noteAnimationView->reset();
    // In status byte 0x95 the low four bits are the channel, 5; velocity 127 is scaled to 127 /
    // 127 = 1.0.
    monitor(*unit, {0x95, 72, 127});
    vc->monitorTick();
    auto note = std::dynamic_pointer_cast<AnimatedNote>(vc->noteAnimationView->baseClass->animators->getItems().front());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->channel, 5);
    EXPECT_EQ(note->noteNumber, 72);
    EXPECT_DOUBLE_EQ(note->velocity, 1.0);
}

TEST_F(PlayerTest, AVelocityByteAbove127FromTheTickCountsAs127) {
    auto vc = makeController();
    auto unit = bind(vc);
    ASSERT_TRUE(unit);
    vc->noteAnimationView->setHidden(false);
    // MIDI data bytes end at 127, but the monitor can hold larger ones. The byte is held to 127
    // before it is scaled: 200 becomes 127 / 127 = 1.0, while 64 stays 64 / 127, about 0.504.
    const std::pair<std::uint8_t, double> cases[] = {{128, 1.0}, {200, 1.0}, {255, 1.0}, {127, 1.0}, {64, 64.0 / 127}};
    for (const auto& [byte, velocity] : cases) {
        vc->noteAnimationView->reset();
        monitor(*unit, {0x90, 60, byte});
        vc->monitorTick();
        ASSERT_EQ(notes(*vc), 1u) << int(byte);
        auto note = std::dynamic_pointer_cast<AnimatedNote>(vc->noteAnimationView->baseClass->animators->getItems().front());
        ASSERT_TRUE(note);
        EXPECT_DOUBLE_EQ(note->velocity, velocity) << int(byte);
    }
}

TEST_F(PlayerTest, AViewOffScreenTakesOneEventPerTickAndCountsNothing) {
    auto vc = makeController();
    auto unit = bind(vc);
    vc->view()->setHidden(true);
    // Three events and one tick: a hidden view still takes one out, leaving two, but starts no
    // note and leaves the counter as it was.
    for (int i = 0; i < 3; ++i) monitor(*unit, {0x90, 60, 100});
    const auto counter = vc->counter;
    vc->monitorTick();
    EXPECT_EQ(unit->monitor().getSize(), 2);
    EXPECT_EQ(vc->counter, counter);
    EXPECT_EQ(notes(*vc), 0u);
    // A bypassed unit: nothing at all.
    unit->setShouldBypassEffect(true);
    // The two events left over must survive this tick, which shows that a bypassed unit's tick
    // returns before it takes anything from the monitor.
    vc->monitorTick();
    EXPECT_EQ(unit->monitor().getSize(), 2);
}

TEST_F(PlayerTest, PanelOptions) {
    // With a single piece in the collection the random choice has one possible result, so the file
    // name can be checked.
    resources.addPiece("only.mid");
    auto vc = makeController();
    auto unit = bind(vc);
    auto& player = unit->sequencer();

    // Nothing is loaded yet, so the play option has to pick a piece itself before it can start the
    // player.
    vc->onZOVQuintaraViewOption(1128, 0);
    ASSERT_TRUE(player.currentFile());
    EXPECT_EQ(player.currentFile()->lastPathComponent(), "only.mid");
    EXPECT_FALSE(player.stopped());
    EXPECT_TRUE(vc->mainView->baseClass->isPlaying);
    ASSERT_TRUE(vc->buttonPlay->image());

    // Kept while the piece plays, to prove below that pausing changes the button's image.
    const auto pauseImage = vc->buttonPlay->image();
    vc->onZOVQuintaraViewOption(1129, 0);
    EXPECT_TRUE(player.stopped());
    EXPECT_FALSE(vc->mainView->baseClass->isPlaying);
    EXPECT_NE(vc->buttonPlay->image(), pauseImage) << "the play image is back";

    struct Speed {
        float value;
        double factor;
    };
    // The expected factor is twice the value, held between 0.1 and 10: 0.02 doubled is 0.04 and is
    // raised to 0.1, 0.5 gives 1.0, and 7.5 doubled is 15 and is lowered to 10.
    for (const Speed s : {Speed{0, 0.1}, Speed{0.02f, 0.1}, Speed{0.5f, 1.0}, Speed{1.0f, 2.0}, Speed{7.5f, 10.0}}) {
        vc->onZOVQuintaraViewOption(1130, s.value);
        EXPECT_DOUBLE_EQ(player.getTempoFactor(), s.factor) << s.value;
    }

    // The presets option opens the browser, which reports to the controller.
    struct Browser : ui::UIViewController, PresetBrowserScreen {
        void setPresetsDelegate(FileViewControllerPresetsDelegate* d) override { delegate = d; }
        FileViewControllerPresetsDelegate* delegate = nullptr;
    };
    // The factory is static and would carry over into later tests. It is cleared right after use
    // and before the assertion, which could leave the test early.
    AudioUnitViewController::setPresetBrowserFactory([] { return std::make_shared<Browser>(); });
    vc->onZOVQuintaraViewOption(2000, 1);
    auto browser = std::dynamic_pointer_cast<Browser>(host->presentedViewController());
    AudioUnitViewController::setPresetBrowserFactory({});
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->delegate, static_cast<FileViewControllerPresetsDelegate*>(vc.get()));
}

TEST_F(PlayerTest, TheRandomPieceIsChosenAmongPlayableFilesOnly) {
    resources.addPiece("a.kar");
    resources.addPiece("b.midi");
    resources.addPiece("c.mid/inside.txt");  // a folder named like a piece
    resources.addFile("d.txt");
    {
        // This block's controller and unit are gone before playable files are added, so the second
        // half starts with nothing loaded.
        auto vc = makeController();
        auto unit = bind(vc);
        fnd::LogCapture log;
        vc->onZOVQuintaraViewOption(1128, 0);
        fnd::MainQueue::drain();
        EXPECT_FALSE(unit->sequencer().currentFile()) << "nothing qualifies: nothing is loaded, and the pick ends";
        EXPECT_NE(log.text().find("no MIDI file to play"), std::string::npos);
        EXPECT_EQ(vc->infoMessage->text(), "There is no MIDI file to play in the collection.");
    }
    resources.addPiece("e.Mid");
    resources.addPiece("sub/f.MID");
    auto vc = makeController();
    auto unit = bind(vc);
    std::vector<std::size_t> counts;
    // Replaces chance with a fixed sequence and records how many files were offered. The count is
    // pushed first, so the size is 1 and then 2, and the indices returned are 1 and then 0.
    vc->randomIndex = [&](std::size_t count) {
        counts.push_back(count);
        return counts.size() % 2;
    };
    vc->playRandomFile();
    vc->playRandomFile();
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 2})) << "two playable of eight entries";
    // The second pick returned index 0, so the last file loaded is the first of the two playable
    // ones. Both extensions qualify in spite of their capitals.
    EXPECT_EQ(unit->sequencer().currentFile()->lastPathComponent(), "e.Mid");
}

TEST_F(PlayerTest, ProgressFollowsAPlayingPieceAndItsEndStartsAnother) {
    resources.addPiece("piece.mid", 8);  // four seconds at 120 bpm
    auto vc = makeController();
    auto unit = bind(vc);
    test::Harness render(unit);
    ASSERT_TRUE(render.allocated);
    vc->onZOVQuintaraViewOption(1128, 0);
    auto& player = unit->sequencer();
    const double duration = player.getDurationInSeconds();
    // Guards the sums below: with a much shorter piece, one second would not be near a quarter of
    // it.
    ASSERT_GT(duration, 3.0);

    // One second of audio, one second of ticks: slider and ring near a quarter of the piece.
    for (int i = 0; i < 60; ++i) {
        // Sixty blocks of 800 frames are 48000 frames, one second of audio. The block comes before
        // the tick, so the tick reads a position that has already moved.
        render.render(800);
        ticks(1);
    }
    // For a four-second piece this is 0.25; the tolerance of 0.05 allows for 0.2 seconds between
    // audio and display.
    const double expected = 1.0 / duration;
    EXPECT_NEAR(vc->sliderProgress->value(), expected, 0.05);
    EXPECT_NEAR(vc->mainView->baseClass->progress, expected, 0.05);
    EXPECT_GT(vc->mainView->baseClass->progress, 0.0);

    // A position that stands still past the end: the piece is over, and another starts.
    fnd::LogCapture log;
    // The end is recognised by two equal positions in a row past the duration. This first call
    // differs from the position before it, so it counts as movement; the second one completes the
    // piece.
    vc->updateProgress(duration * 1.2, duration);
    EXPECT_FALSE(player.stopped()) << "a moving position is no end";
    vc->updateProgress(duration * 1.2, duration);
    fnd::MainQueue::drain();
    EXPECT_NE(log.text().find("sequencer complete"), std::string::npos);
    EXPECT_FALSE(player.stopped()) << "the next piece plays";
    EXPECT_EQ(notes(*vc), 0u);

    // Standing still before the end changes nothing.
    log.clear();
    // Again two equal positions, but at half the duration: standing still is not enough, the
    // position must also have passed the end. The log was cleared so that the earlier message
    // cannot be found again.
    vc->updateProgress(duration * 0.5, duration);
    vc->updateProgress(duration * 0.5, duration);
    fnd::MainQueue::drain();
    EXPECT_EQ(log.text().find("sequencer complete"), std::string::npos);
}

TEST_F(PlayerTest, APieceThatEndsIsFollowedByAnother) {
    resources.addPiece("short.mid", 2);  // one second
    auto vc = makeController();
    auto unit = bind(vc);
    test::Harness render(unit);
    ASSERT_TRUE(render.allocated);
    vc->onZOVQuintaraViewOption(1128, 0);
    fnd::LogCapture log;
    // Two seconds of audio and ticks: the piece ends, its position stands past the end, the next starts.
    for (int i = 0; i < 120; ++i) {
        render.render(800);
        ticks(1);
    }
    fnd::MainQueue::drain();
    EXPECT_NE(log.text().find("sequencer complete"), std::string::npos);
    EXPECT_FALSE(unit->sequencer().stopped());
    // A player left standing past the end of the one-second piece would be at 48000 or more, so a
    // smaller position means that it was started again.
    EXPECT_LT(unit->sequencer().getCurrentPositionInSamples(), 48000) << "the next piece plays from its start";
}

TEST_F(PlayerTest, StoryboardPlayStopAndSeek) {
    resources.addPiece("piece.mid", 8);
    auto vc = makeController();
    auto unit = bind(vc);
    auto& player = unit->sequencer();
    // Unlike option 1128 on the panel, this button does not pick a piece when none is loaded.
    vc->buttonPlay->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(player.currentFile()) << "nothing loaded: the play button does nothing";
    // Loading starts playback at once, so the first tap on the play button pauses and the second
    // resumes.
    vc->loadFile((resources.collection() / "piece.mid").string());
    EXPECT_FALSE(player.stopped());
    vc->buttonPlay->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(player.stopped());
    vc->buttonPlay->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(player.stopped());
    vc->buttonStop->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(player.stopped());
    // Stop also takes the position back to the start.
    EXPECT_EQ(player.getCurrentPositionInSamples(), 0);
}

// However the player comes to stop or to play, the ring and the play button show it by the next tick at
// the latest, and one tap on the ring (as the panel sends it: pause while it shows playing, else play)
// plays.
TEST_F(PlayerTest, ThePlayControlsFollowEveryWayOfStoppingAndOneTapPlays) {
    resources.addPiece("short.mid", 2);  // one second
    struct Case {
        const char* what;
        std::function<void(AudioUnitViewController&, ZOVQuintara_AudioUnit&, test::Harness&)> stop;
    };
    // Sends the operation through the unit's message channel, as a host would. The controller's
    // own buttons and options are not involved, so its display has to catch up by the tick.
    const auto channel = [](ZOVQuintara_AudioUnit& unit, const char* operation) {
        unit.messageChannelFor("player")->callAudioUnit({{"operation", operation}});
    };
    const Case cases[] = {
        {"the Stop button", [](AudioUnitViewController& vc, ZOVQuintara_AudioUnit&, test::Harness&) {
             vc.buttonStop->sendActions(ui::UIControl::touchUpInside);
         }},
        {"the play button", [](AudioUnitViewController& vc, ZOVQuintara_AudioUnit&, test::Harness&) {
             vc.buttonPlay->sendActions(ui::UIControl::touchUpInside);
         }},
        {"a pause from the host (its media keys)", [&](AudioUnitViewController&, ZOVQuintara_AudioUnit& unit, test::Harness&) {
             channel(unit, "pauseSequencer");
         }},
        {"a stop from the host", [&](AudioUnitViewController&, ZOVQuintara_AudioUnit& unit, test::Harness&) {
             channel(unit, "stopSequencer");
         }},
        {"the piece's end, with the next piece started", [](AudioUnitViewController&, ZOVQuintara_AudioUnit&, test::Harness& render) {
             for (int i = 0; i < 120; ++i) {
                 render.render(800);
                 // Slightly longer than one sixtieth of a second, so that rounding does not leave
                 // the tick just short of being due.
                 fnd::RunLoop::main().runFor(1 / 60.0 + 0.0001);
             }
         }},
    };
    auto vc = makeController();
    auto unit = bind(vc);
    test::Harness render(unit);
    ASSERT_TRUE(render.allocated);
    auto& player = unit->sequencer();
    // Taken before anything plays, as the reference for the stopped state in every case below.
    const auto playImage = vc->buttonPlay->image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings each case to a playing start, whether the case before left the player running or
        // not.
        vc->onZOVQuintaraViewOption(1128, 0);
        ASSERT_FALSE(player.stopped());
        const auto pauseImage = vc->buttonPlay->image();
        ASSERT_NE(pauseImage, playImage);
        render.render(800);

        c.stop(*vc, *unit, render);
        ticks(1);
        // Compared with the player's real state, not with a fixed value, because the last case
        // ends with the next piece already playing.
        EXPECT_EQ(vc->mainView->baseClass->isPlaying, !player.stopped()) << "the ring shows what the player does";
        EXPECT_EQ(vc->buttonPlay->image(), player.stopped() ? playImage : pauseImage) << "and so does the play button";
        if (!player.stopped()) continue;

        // The tap depends on what the ring shows. If isPlaying were still true for a stopped
        // player, the tap would send 1129, a pause, and a second tap would be needed.
        vc->onZOVQuintaraViewOption(vc->mainView->baseClass->isPlaying ? 1129 : 1128, 0);
        EXPECT_FALSE(player.stopped()) << "one tap on the ring plays";
        EXPECT_TRUE(vc->mainView->baseClass->isPlaying);
        EXPECT_EQ(vc->buttonPlay->image(), pauseImage);
    }
}

}  // namespace
}  // namespace zq
