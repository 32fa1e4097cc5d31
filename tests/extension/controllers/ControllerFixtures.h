#pragma once
// Helpers of the view controller's tests: a virtual clock, a window with a host controller that
// embeds the instrument's view as a host does, resources with a collection of the test's own, and
// ticks of the main run loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "extension/ExtensionFixtures.h"
#include "extension/controllers/AudioUnitViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIWindow.h"
#include "support/SmfBuilder.h"

namespace zq::test {

namespace fs = std::filesystem;

// A Resources folder whose samples, presets and pictures are the staged ones (linked) and whose
// MIDI collection is the test's own.
class ScratchResources {
public:
    ScratchResources() { fs::create_directories(collection()); }
    fs::path resources() const { return linked.path(); }
    fs::path collection() const { return linked.path() / "MIDI" / "Classical Piano"; }
    // A short piece: `notes` quarter notes from middle C at 120 bpm.
    void addPiece(const std::string& relative, int notes = 4) const {
        fs::create_directories((collection() / relative).parent_path());
        writeSmf((collection() / relative).string(), notes);
    }
    void addFile(const std::string& relative, const std::string& text = "x") const {
        fs::create_directories((collection() / relative).parent_path());
        std::ofstream(collection() / relative) << text;
    }
    static void writeSmf(const std::string& path, int notes) {
        Bytes events;
        for (int i = 0; i < notes; ++i) {
            const auto key = static_cast<std::uint8_t>(60 + i % 12);
            events.insert(events.end(), {0x00, 0x90, key, 0x64});
            auto wait = vlq(480);
            events.insert(events.end(), wait.begin(), wait.end());
            events.insert(events.end(), {0x80, key, 0x00});
        }
        SmfBuilder smf;
        smf.header(0, 1, 480).track(events);
        const auto& bytes = smf.bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    LinkedResources linked{"MIDI"};
};

// The clock, the main queue and the timers of one test.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() { setenv("ZQ_DOCUMENTS_ROOT", docs.path().c_str(), 1); }
    ~ControllerTest() override {
        fnd::RunLoop::main().removeAllTimers();
        fnd::MainQueue::drain();
        unsetenv("ZQ_DOCUMENTS_ROOT");
    }

    AudioUnitViewController::Locations locations() const {
        return {resources.resources().string(), docs.path().string()};
    }
    std::shared_ptr<AudioUnitViewController> makeController() {
        return std::make_shared<AudioUnitViewController>(locations());
    }
    // A controller with its unit, its view embedded in the window and the binding done.
    std::shared_ptr<ZOVQuintara_AudioUnit> bind(const std::shared_ptr<AudioUnitViewController>& vc) {
        auto made = vc->createAudioUnit(kInstrument);
        EXPECT_TRUE(made.ok());
        fnd::MainQueue::drain();  // as a host: the unit is made before the view is asked for
        embed(vc);
        fnd::MainQueue::drain();
        return made.ok() ? std::static_pointer_cast<ZOVQuintara_AudioUnit>(*made) : nullptr;
    }
    // As a host does: child of the window's controller, view pinned into its container.
    void embed(const std::shared_ptr<ui::UIViewController>& vc) {
        host->addChild(vc);
        host->view()->addSubview(vc->view());
        vc->view()->pinToSuperviewEdges();
        vc->didMove(host.get());
        window->layoutIfNeeded();
    }
    // Main run loop time: `n` ticks of the 60 Hz timer.
    void ticks(int n) { fnd::RunLoop::main().runFor(n / 60.0 + 0.0001); }
    void seconds(double s) { fnd::RunLoop::main().runFor(s); }

    fnd::VirtualClockScope clock;
    ScratchDir docs;
    ScratchResources resources;
    std::shared_ptr<ui::UIWindow> window = [] {
        auto w = std::make_shared<ui::UIWindow>(cg::CGRect{0, 0, 1184, 928});
        return w;
    }();
    std::shared_ptr<ui::UIViewController> host = [this] {
        auto h = std::make_shared<ui::UIViewController>();
        window->setRootViewController(h);
        window->makeKeyAndVisible();
        return h;
    }();
};

}  // namespace zq::test
