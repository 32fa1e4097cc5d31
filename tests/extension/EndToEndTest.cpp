// The instrument as a host sees it: found through the component registry, loaded from the plug-in
// library, MIDI in and audio out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "ExtensionFixtures.h"
#include "InstrumentHarness.h"
#include "platform/audiotoolbox/AudioComponent.h"

namespace zq {
namespace {

using test::Harness;
using test::Scheduled;
using test::kInstrument;

// Plays the instrument as a host would and judges it by its rendered samples and MIDI output.
// Tests get a fresh unit from instantiate() and hand it to a Harness, which sets the format and
// slice size, allocates render resources and appends each slice to host.left and host.right. The
// harness position runs on across render calls, so event times and measuring windows are absolute
// frames from the first render. Settings a test wants in force at allocation must be made before
// the Harness is built.
class EndToEndTest : public test::InstrumentInstanceTest {
protected:
    // Both times are absolute frames. An off time beyond the end of the render is never scheduled,
    // which is how some tests hold a key down.
    static std::vector<Scheduled> note(std::int64_t on, std::int64_t off, std::uint8_t key, std::uint8_t velocity = 100) {
        return {{on, {0x90, key, velocity}}, {off, {0x80, key, 0}}};
    }

};

TEST_F(EndToEndTest, TheRegistryFindsThePlugin) {
    auto found = au::AudioComponentRegistry::shared().componentsMatching(kInstrument);
    // Stops here on an empty result, since front() below needs an element.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front()->name, "RKVN: ZOV Quintara Extension");
    auto unit = instantiate();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->componentDescription().componentSubType, au::fourCC("zqnt"));
    EXPECT_EQ(unit->parameterTree()->allParameters().size(), 148u);
}

TEST_F(EndToEndTest, SilenceOnsetAndPitchOfEvenAndOddKeys) {
    struct Case {
        std::uint8_t key;
        double hz;
    };
    for (const Case c : {Case{69, 440.0}, Case{60, 261.63}, Case{61, 277.18}}) {
        auto unit = instantiate();
        ASSERT_TRUE(unit);
        Harness host(unit);
        ASSERT_TRUE(host.allocated);
        // 5120 is ten slices of 512, so the note starts 100 frames into the eleventh and the onset
        // check covers an offset inside a slice.
        host.render(5120 + 100 + 24000, note(5220, 5220 + 20000, c.key));
        EXPECT_LT(test::peak(host.left, 0, 5220), 1e-7f) << int(c.key);
        EXPECT_LT(test::peak(host.right, 0, 5220), 1e-7f) << int(c.key);
        const auto onset = test::firstAbove(host.left, 1e-4f);
        // firstAbove returns -1 when nothing crosses the threshold, so a silent render fails here
        // too.
        EXPECT_GE(onset, 5220) << int(c.key);
        EXPECT_LT(onset, 5220 + 256) << int(c.key);
        // Starts 50 ms after the onset, past the attack, and ends at frame 24004, before the
        // release at 25220. The search spans only 15 % either side of c.hz, so it measures tuning
        // and cannot report a wrong octave.
        const double f = test::dominantFrequency(host.left, 5220 + 2400, 16384, 48000, c.hz);
        EXPECT_NEAR(f, c.hz, c.hz * 0.005) << int(c.key);
        EXPECT_GT(test::rms(host.right, 5220, 5220 + 16384), 1e-3) << int(c.key);
    }
}

TEST_F(EndToEndTest, PlaysInTuneAt44100) {
    auto unit = instantiate();
    Harness host(unit, 44100);
    ASSERT_TRUE(host.allocated);
    host.render(30000, note(100, 25000, 69));
    // Both channels together: the microphones of a stereo recording hear the unison strings apart.
    std::vector<float> mono(host.left.size());
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (host.left[i] + host.right[i]);
    EXPECT_NEAR(test::dominantFrequency(mono, 2500, 16384, 44100, 440.0), 440.0, 2.2);
}

TEST_F(EndToEndTest, VelocityCurveVolumeAndPanChangeTheOutput) {
    // A new unit for each velocity keeps one note's tail out of the next measurement.
    auto level = [&](std::uint8_t velocity) {
        auto unit = instantiate();
        Harness host(unit);
        host.render(12000, note(0, 11000, 64, velocity));
        return test::rms(host.left, 0, 12000);
    };
    EXPECT_GT(level(127) / level(40), 1.5);

    // The routing is measured on the samplers' dry sum (bypass), without the kernel's dynamics.
    auto unit = instantiate();
    unit->setShouldBypassEffect(true);
    Harness host(unit);
    // The note-off at 200000 lies beyond both renders, so the key stays held and the level drop
    // can come only from the volume change.
    host.render(9600, note(0, 200000, 64), test::pumpMain);
    const double before = test::rms(host.left, 4800, 9600);
    unit->scheduleParameterBlock()(0, 0, 0, 0.0f);  // Volume, routed as controller 7
    host.render(9600, {}, test::pumpMain);
    // Skips the first 4800 frames after the change, 100 ms, so that the move to the new level is
    // not measured.
    const double after = test::rms(host.left, 9600 + 4800, 19200);
    EXPECT_LT(after, before * 0.01);  // more than 40 dB down

    auto panned = instantiate();
    panned->setShouldBypassEffect(true);
    Harness right(panned);
    panned->scheduleParameterBlock()(0, 0, 2, 0.0f);  // Pan hard left
    // Four slices without a note, each followed by a turn of the main run loop, come between the
    // pan change and the note at 2148.
    right.render(1024, {}, test::pumpMain);
    right.render(1024, {}, test::pumpMain);
    right.render(12000, note(2048 + 100, 200000, 64));
    EXPECT_GT(test::rms(right.left, 2048, 14000), 2.0 * test::rms(right.right, 2048, 14000));
}

// A new unit's own controller settings come first; a host's volume 0 in its first slice then holds
// for the note beside it, whatever the slice size.
TEST_F(EndToEndTest, TheHostsFirstSliceControllersFollowTheUnitsDefaults) {
    for (au::AUAudioFrameCount slice : {64u, 4096u}) {
        auto unit = instantiate();
        Harness host(unit, 48000, slice);
        ASSERT_TRUE(host.allocated);
        // Both events sit at frame 0; the harness sorts stably, so the volume controller stays
        // ahead of the note-on as listed here.
        host.render(12288, {{0, {0xB0, 7, 0}}, {0, {0x90, 64, 100}}, {9000, {0x80, 64, 0}}});
        EXPECT_LT(test::peak(host.left), 1e-4f) << slice;
        EXPECT_LT(test::peak(host.right), 1e-4f) << slice;
    }
}

// Notes from the first frame on sound the same whatever slices the host renders in.
TEST_F(EndToEndTest, OutputDoesNotDependOnTheSliceSize) {
    std::vector<Scheduled> events;
    for (int i = 0; i < 12; ++i) {
        // The step of 7 modulo 30 gives twelve different keys, so no note restrikes one still
        // sounding. Starts 997 frames apart fall at varying offsets within the slices.
        const auto key = std::uint8_t(48 + (i * 7) % 30);
        for (const auto& e : note(i * 997, i * 997 + 5003, key, std::uint8_t(50 + i * 5))) events.push_back(e);
    }
    // Appended out of time order; the harness sorts events by frame before scheduling.
    events.push_back({4321, {0xB0, 74, 30}});
    std::vector<float> reference;
    // The first size, 512, supplies the reference. At 100 the render ends on a short slice of 76
    // frames.
    for (au::AUAudioFrameCount slice : {512u, 16u, 100u, 4096u}) {
        auto unit = instantiate();
        Harness host(unit, 48000, slice);
        ASSERT_TRUE(host.allocated);
        host.render(24576, events);
        if (reference.empty()) {
            reference = host.left;
            // Without this, silence at every slice size would pass as agreement.
            EXPECT_GT(test::rms(reference, 0, reference.size()), 1e-3);
            continue;
        }
        double error = 0, signal = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            error += (double(host.left[i]) - reference[i]) * (double(host.left[i]) - reference[i]);
            signal += double(reference[i]) * reference[i];
        }
        // Error energy must stay below a billionth of the signal's. The 1e-30 keeps the logarithm
        // finite when the outputs match exactly, giving -300 dB.
        EXPECT_LT(10.0 * std::log10(error / signal + 1e-30), -90.0) << slice;
    }
}

TEST_F(EndToEndTest, ReleaseTailFadesAndEverySampleIsFinite) {
    for (bool bypass : {true, false}) {
        auto unit = instantiate();
        unit->setShouldBypassEffect(bypass);
        Harness host(unit);
        host.render(48000 * 9, note(0, 24000, 48, 127));
        const double held = test::rms(host.left, 12000, 24000);
        if (bypass) {
            // The samplers' release: each 50 ms window quieter than the one before.
            double previous = held;
            for (std::size_t w = 0; w < 8; ++w) {
                const std::size_t from = 24000 + 2400 + w * 2400;
                const double now = test::rms(host.left, from, from + 2400);
                if (previous > 0) {
                    // Once a window is exactly zero the next cannot be quieter, so the other
                    // branch asks that it stay zero.
                    EXPECT_LT(now, previous) << w;
                } else {
                    EXPECT_EQ(now, 0.0) << w;
                }
                previous = now;
            }
        }
        // Within the declared tail (8 s) the output falls far below the held level.
        EXPECT_LT(test::rms(host.left, 48000 * 8, 48000 * 9), held * 1e-3) << bypass;
        // Must be checked apart from the peak: std::max in peak() passes over a NaN, so the limit
        // below would not catch one.
        for (float v : host.left) ASSERT_TRUE(std::isfinite(v));
        for (float v : host.right) ASSERT_TRUE(std::isfinite(v));
        EXPECT_LE(test::peak(host.left), 1.0f);
        EXPECT_LE(test::peak(host.right), 1.0f);
    }
}

TEST_F(EndToEndTest, TwoRendersAreBitIdentical) {
    std::vector<Scheduled> events;
    for (int i = 0; i < 40; ++i) {
        // Notes last 4000 frames and start every 1500, so up to three overlap; the last ends at
        // 63500, inside the render.
        auto n = note(1000 + i * 1500, 1000 + i * 1500 + 4000, std::uint8_t(40 + (i * 5) % 48), std::uint8_t(30 + i * 2));
        events.insert(events.end(), n.begin(), n.end());
    }
    std::vector<float> first;
    for (int run = 0; run < 2; ++run) {
        auto unit = instantiate();
        Harness host(unit, 48000, 256);
        host.render(80000, events);
        if (run == 0) first = host.left;
        else EXPECT_TRUE(first == host.left);
    }
}

TEST_F(EndToEndTest, MidiOutCarriesThePlayedNotes) {
    auto unit = instantiate();
    Harness host(unit);
    host.render(1024);
    // Drops whatever was sent during the first 1024 frames, so the count below covers the note
    // alone.
    host.out.clear();
    host.render(2048, note(1024 + 600, 1024 + 1500, 72));
    ASSERT_EQ(host.out.size(), 2u);
    EXPECT_EQ(host.out[0].bytes[0], 0x90);
    EXPECT_EQ(host.out[0].bytes[1], 72);
    // Times are offsets from the start of the slice that sent them: frame 1624 lies in the slice
    // at 1536, giving 88, and 2524 in the one at 2048, giving 476.
    EXPECT_EQ(host.out[0].time, au::AUEventSampleTimeImmediate + (1624 - 1536));
    EXPECT_EQ(host.out[1].bytes[0], 0x80);
    EXPECT_EQ(host.out[1].time, au::AUEventSampleTimeImmediate + (2524 - 2048));
    EXPECT_EQ(host.out[0].cable, 0);
}

TEST_F(EndToEndTest, DisabledOutputBusRendersNothing) {
    auto unit = instantiate();
    Harness host(unit);
    unit->outputBusses()[0].setEnabled(false);
    // 3.0 is a marker value: if it is still there after the call, the buffer was not written.
    std::vector<float> l(512, 3.0f), r(512, 3.0f);
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0] = {1, 2048, l.data()};
    list.mBuffers[1] = {1, 2048, r.data()};
    au::AudioTimeStamp ts;
    ts.mSampleTime = 0;
    const std::uint8_t on[3] = {0x90, 60, 100};
    unit->scheduleMIDIEventBlock()(0, 0, 3, on);
    // Calls the render block directly because host.render would supply the harness's own buffers.
    EXPECT_EQ(unit->renderBlock()(nullptr, &ts, 512, 0, &list, nullptr), au::noErr);
    EXPECT_EQ(l[0], 3.0f);
    EXPECT_EQ(r[511], 3.0f);
}

TEST_F(EndToEndTest, BypassAndLargeSlicesKeepBothHalvesOfTheKeyboard) {
    for (int mode = 0; mode < 2; ++mode) {
        for (std::uint8_t key : {60, 61}) {
            auto unit = instantiate();
            if (mode == 0) unit->setShouldBypassEffect(true);
            // Mode 0 is bypass at 512 frames; mode 1 leaves the effect on and renders the 16384
            // frames in two slices.
            Harness host(unit, 48000, mode == 1 ? 8192 : 512);
            ASSERT_TRUE(host.allocated);
            host.render(16384, note(100, 16000, key));
            EXPECT_GT(test::rms(host.left, 0, 16384), 1e-3) << "mode " << mode << " key " << int(key);
        }
    }
}

}  // namespace
}  // namespace zq
