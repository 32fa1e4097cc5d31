/*
 * Drives the MIDI synth wrapper against a device that writes down the bank, preload and MIDI calls
 * it receives, so exact sequences can be compared. RecordingSynth puts that device into the node;
 * the fixture creates it with an empty Resources folder and then clears the records, so a case
 * starts with none. Device calls are read directly, log messages through lines(), which drains the
 * main queue first. The last case hosts the real unit instead.
 */
#include "shared/sampler/AudioUnitMIDISynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "EXSFixture.h"
#include "platform/avfoundation/AVAudioUnitMIDISynth.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// A music device that records every property set and MIDI event, and fails where told to.
class RecordingDevice : public au::AUAudioUnit, public av::MusicDevice {
public:
    std::vector<std::string> calls;
    std::int32_t failProgram = -1;  // program change that fails
    bool failEnable = false, failDisable = false;

    // A refused preload switch is recorded before the error is returned, so it still shows in the
    // list; a wrong scope or element is turned away unrecorded.
    au::OSStatus setProperty(av::AudioUnitPropertyID id, av::AudioUnitScopeID scope, av::AudioUnitElement element,
                             const void* data, std::uint32_t size) override {
        if (scope != 0 || element != 0) return -1;
        if (id == av::kMusicDeviceProperty_SoundBankURL) {
            const fnd::URL* url = nullptr;
            // The property data is a pointer to a URL and not the URL itself, so the pointer is
            // copied out first. Its size is the 8 at the end of the expected bank line.
            std::memcpy(&url, data, sizeof url);
            calls.push_back("bank " + url->path() + " " + std::to_string(size));
            return au::noErr;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, data, sizeof v);
        calls.push_back(fmt::format("preload {} {}", v, size));
        if ((v && failEnable) || (!v && failDisable)) return -10851;
        return au::noErr;
    }
    au::OSStatus midiEvent(std::uint32_t status, std::uint32_t d1, std::uint32_t d2, std::uint32_t offset) override {
        calls.push_back(fmt::format("{:02X} {} {} @{}", status, d1, d2, offset));
        // The high half of the status byte is the message kind and the low half the channel, so
        // 0xC0 to 0xCF are program changes, with the program in d1. Other messages succeed.
        return (status & 0xF0) == 0xC0 && std::int32_t(d1) == failProgram ? -10851 : au::noErr;
    }
};

class RecordingSynth : public AudioUnitMIDISynth {
public:
    using AudioUnitMIDISynth::AudioUnitMIDISynth;
    std::shared_ptr<RecordingDevice> device = [] {
        return *au::AUAudioUnit::make<RecordingDevice>(
            au::AudioComponentDescription{au::fourCC("aumu"), au::fourCC("msyn"), au::fourCC("appl"), 0, 0}, 0);
    }();

protected:
    fnd::Result<std::shared_ptr<av::AVAudioUnit>> makeNode() override {
        return std::shared_ptr<av::AVAudioUnit>(std::make_shared<av::AVAudioUnitMIDIInstrument>(device));
    }
};

class MIDISynthWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::MainQueue::drain();
        fs::create_directories(tmp.path / "Resources");
        synth = AudioUnitBase::make<RecordingSynth>(std::make_shared<av::AVAudioEngine>());
        synth->resourceBundle = fnd::Bundle::atPath(tmp.path.string());
        synth->create("Synth");
        // The capture is a member and has been listening since before SetUp(). Draining has to
        // come before the clearing, or lines queued by create() would turn up in the test.
        fnd::MainQueue::drain();
        calls().clear();
        log.clear();
    }
    void TearDown() override { fnd::MainQueue::drain(); }
    std::vector<std::string>& calls() { return synth->device->calls; }
    std::vector<std::string> lines() {
        fnd::MainQueue::drain();
        return log.lines();
    }

    test::TempFolder tmp;
    std::shared_ptr<RecordingSynth> synth;
    fnd::LogCapture log;
};

TEST_F(MIDISynthWrapper, SoundFontResourceTable) {
    const std::vector<std::pair<int, std::string>> rows = {
        {-1, "gs_instruments.dls"}, {0, "gs_instruments.dls"}, {1, "soundfont2.sf2"}, {2, "soundfont1.sf2"},
        {3, "gs_instruments.dls"},  {4, "gs_instruments.dls"}, {5, "gs_instruments.dls"}, {6, "soundfont6.sf2"},
        {7, "soundfont7.sf2"},      {8, "gs_instruments.dls"}, {9, "soundfont9.sf2"},   {10, "gs_instruments.dls"},
        {12, "gs_instruments.dls"}};
    for (const auto& [n, file] : rows) {
        const auto [name, ext] = AudioUnitMIDISynth::soundFontResource(n);
        EXPECT_EQ(name + "." + ext, file) << n;
    }
    std::ofstream(tmp.path / "Resources/soundfont2.sf2") << "x";
    // Only soundfont2.sf2 exists. Number 1 maps to it and reaches the device; number 4 maps to
    // gs_instruments.dls, which is not in the folder, so an error is logged and no property is
    // set.
    synth->loadSoundFont(1);
    synth->loadSoundFont(4);
    const std::string bank = (tmp.path / "Resources/soundfont2.sf2").string();
    EXPECT_EQ(calls(), std::vector<std::string>{"bank " + bank + " 8"});
    EXPECT_EQ(lines(), (std::vector<std::string>{"AudioUnitMIDISynth: The soundfont at file://" + bank +
                                                     " was successfully loaded.",
                                                 "AudioUnitMIDISynth::ERROR: The soundfont could not be found."}));
}

TEST_F(MIDISynthWrapper, PreloadByteSequences) {
    // Channel 3 gives the status bytes B3 and C3: controller 0 carries the high part of the bank,
    // 121, controller 32 the low part, 1, and the program change follows. In preloadPatch() the
    // channel is the last argument. An empty list still switches preloading on and off, and
    // preloadPatches2() uses channel 9 without bank messages.
    synth->preloadPatches(3, {5}, 121, 1);
    synth->preloadPatch(0, 0, 7, 2);
    synth->preloadPatches(0, {}, 0, 0);
    synth->preloadPatches2({0, 35});
    EXPECT_EQ(calls(), (std::vector<std::string>{"preload 1 4", "B3 0 121 @0", "B3 32 1 @0", "C3 5 0 @0", "preload 0 4",
                                                 "preload 1 4", "B2 0 0 @0", "B2 32 0 @0", "C2 7 0 @0", "preload 0 4",
                                                 "preload 1 4", "preload 0 4",
                                                 "preload 1 4", "C9 0 0 @0", "C9 35 0 @0", "preload 0 4"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"AudioUnitMIDISynth::Sound patch(es) (melodic) was/where preloaded.",
                                                 "AudioUnitMIDISynth::Sound patch 0, 0, 7 was preloaded.",
                                                 "AudioUnitMIDISynth::Sound patch(es) (melodic) was/where preloaded.",
                                                 "AudioUnitMIDISynth::Sound patch(es) (rhythmic) was/where preloaded."}));
}

TEST_F(MIDISynthWrapper, InitializeWithoutABankStillPreloadsEveryPatch) {
    synth->initialize();
    const auto& c = calls();
    // The melodic block is on, three messages for 128 programs, off, or 386 calls; the rhythmic
    // one needs a single message per program, or 130. Patch i starts at index 1 + 3 * i, so the
    // program change of 127 stands at 384, and the first rhythmic program at 387.
    ASSERT_EQ(c.size(), 2 + 3 * 128 + 2 + 128u);
    EXPECT_EQ(c[0], "preload 1 4");
    EXPECT_EQ(c[1 + 3 * 127 + 2], "C0 127 0 @0");
    EXPECT_EQ(c[2 + 3 * 128 + 1], "C9 0 0 @0");
    EXPECT_EQ(c.back(), "preload 0 4");
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "AudioUnitMIDISynth::ERROR: The soundfont could not be found.");
}

TEST_F(MIDISynthWrapper, PreloadFailures) {
    synth->device->failProgram = 5;
    // In a list, a failed patch is logged and the loop goes on to 6 and the closing success line.
    // The single patch that fails gets no success line.
    synth->preloadPatches(0, {4, 5, 6}, 0, 0);
    synth->preloadPatch(0, 0, 5, 1);
    // A failed single patch leaves preload mode: the last call switches it off.
    EXPECT_EQ(calls().back(), "preload 0 4");
    EXPECT_EQ(std::count(calls().begin(), calls().end(), "C0 6 0 @0"), 1);
    // If switching on fails, the call ends there and patch 1 is not sent. If switching off fails,
    // the error takes the place of the success line.
    synth->device->failEnable = true;
    synth->preloadPatches2({1});
    synth->device->failEnable = false;
    synth->device->failDisable = true;
    synth->preloadPatch(0, 0, 1, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "AudioUnitMIDISynth::ERROR: A patch could not be preloaded. -10851",
                           "AudioUnitMIDISynth::Sound patch(es) (melodic) was/where preloaded.",
                           "AudioUnitMIDISynth::ERROR: A patch could not be preloaded. -10851",
                           "AudioUnitMIDISynth::ERROR: Preloading patches could not be enabled. -10851",
                           "AudioUnitMIDISynth::ERROR: Preloading patches could not be disabled. -10851"}));
    EXPECT_EQ(std::count(calls().begin(), calls().end(), "C9 1 0 @0"), 0);
}

TEST_F(MIDISynthWrapper, LifeCycle) {
    // Both pointers name one node, so destroy() has to clear both.
    EXPECT_EQ(synth->midiSynth, synth->avAudioUnit);
    EXPECT_EQ(synth->midiSynth->AUAudioUnit()->contextName(), "Synth");
    auto nodes = synth->engine->attachedNodes();
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), synth->avAudioUnit), nodes.end());
    synth->destroy();
    EXPECT_EQ(synth->midiSynth, nullptr);
    EXPECT_EQ(synth->avAudioUnit, nullptr);
    nodes = synth->engine->attachedNodes();
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), nullptr), 0);

    // Operations without a node only say so.
    log.clear();
    EXPECT_FALSE(synth->loadSoundFont(fnd::URL::fileURL("/x.sf2")));
    synth->preloadPatch(0, 0, 0, 0);
    EXPECT_EQ(lines(), std::vector<std::string>(2, "AudioUnitMIDISynth::ERROR: The MIDI synth has not been created."));

    auto noEngine = AudioUnitBase::make<AudioUnitMIDISynth>(nullptr);
    log.clear();
    // A null engine stops create() before it takes the name, so contextName stays empty, and
    // destroy() logs the same error. With an engine but no node, as for fresh below, destroy() is
    // silent.
    noEngine->create("X");
    noEngine->destroy();
    EXPECT_EQ(noEngine->contextName, "");
    EXPECT_EQ(noEngine->midiSynth, nullptr);
    EXPECT_EQ(lines(), std::vector<std::string>(2, "AudioUnitMIDISynth::ERROR: Engine is nil."));

    auto fresh = AudioUnitBase::make<AudioUnitMIDISynth>(std::make_shared<av::AVAudioEngine>());
    log.clear();
    fresh->destroy();
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(MIDISynthWrapper, HostsTheFluidSynthMusicDevice) {
    auto real = AudioUnitBase::make<AudioUnitMIDISynth>(std::make_shared<av::AVAudioEngine>());
    real->create("Internal Synth");
    ASSERT_TRUE(real->midiSynth);
    EXPECT_TRUE(std::dynamic_pointer_cast<av::AVAudioUnitMIDISynth>(real->midiSynth->AUAudioUnit()));
    fnd::MainQueue::drain();
    log.clear();
    // The real device rejects the missing file: the call returns false, and the status is the one
    // line logged.
    EXPECT_FALSE(real->loadSoundFont(fnd::URL::fileURL((tmp.path / "none.sf2").string())));
    EXPECT_EQ(lines(), std::vector<std::string>{"error -66742"});
    real->destroy();
}

}  // namespace
}  // namespace zq
