// The host's audio engine with a stand-in instrument: the graph it builds, MIDI to the instrument in
// every form, MIDI from the instrument, the effect values, and engine control.

#include <gtest/gtest.h>

#include <cmath>

#include "EngineHarness.h"
#include "platform/avfoundation/drivers/FileDriver.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/ReverbUnit.h"
#include "platform/coremidi/MIDIBackend.h"

namespace zq {
namespace {

using test::Bytes;
using test::ManualEngineTest;
using test::Scheduled;

// The sample time expected for sends that carry no frame of their own. The comparisons below rely
// on the fake instrument recording this marker as it was given, not as a resolved frame.
constexpr au::AUEventSampleTime kNow = au::AUEventSampleTimeImmediate;

// Root mean square over the half-open range from..to. The caller must keep to above from, as an
// empty range divides zero by zero, and to no greater than the size, since the index is not
// checked.
double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

float peak(const std::vector<float>& s) {
    float p = 0;
    for (float x : s) p = std::max(p, std::fabs(x));
    return p;
}

class AudioEngineTest : public ManualEngineTest {};

TEST_F(AudioEngineTest, TheInstrumentIsPlayedThroughReverbEqualiserAndLimiter) {
    start();
    // Gives the node that feeds input bus 0, or null when nothing is connected. The checks
    // therefore walk upstream, from the main mixer back to the instrument.
    auto chainInput = [&](const std::shared_ptr<av::AVAudioNode>& node) {
        auto point = engine->inputConnectionPointForNode(node, 0);
        return point ? point->node : nullptr;
    };
    EXPECT_EQ(chainInput(engine->mainMixerNode()), host->limiter());
    EXPECT_EQ(chainInput(host->limiter()), host->eq());
    EXPECT_EQ(chainInput(host->eq()), host->reverb());
    EXPECT_EQ(chainInput(host->reverb()), host->instrument()->avAudioUnit);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(host->instrument()->avAudioUnit->outputFormatForBus(0), host->hardwareFormat());

    EXPECT_EQ(host->reverb()->AUAudioUnit()->currentPreset()->name, "Plate");
    EXPECT_EQ(host->reverbMix(), 0.0f);
    ASSERT_EQ(host->eq()->bands().size(), 3u);
    const float frequencies[] = {40, 440, 12000};
    for (std::size_t b = 0; b < 3; ++b) {
        const auto& band = host->eq()->bands()[b];
        EXPECT_EQ(band.filterType(), av::AVAudioUnitEQFilterType::parametric);
        EXPECT_EQ(band.frequency(), frequencies[b]);
        EXPECT_EQ(band.bandwidth(), 3.0f);
        EXPECT_EQ(band.gain(), 0.0f);
        EXPECT_FALSE(band.bypass());
    }
    EXPECT_EQ(host->limiter()->audioComponentDescription(), av::kPeakLimiterDescription);
}

TEST_F(AudioEngineTest, AtTheStartSettingsTheOutputIsTheInstrumentUndelayed) {
    start();
    host->sendMIDI(0x90, 69, 100);
    const auto out = render(9600);
    // Zero latency is what allows output frame i to be compared with sine sample i below, with no
    // offset.
    EXPECT_EQ(host->limiter()->latency(), 0.0);
    // The fake's sine, from frame 0: 0.5 * 100/127 * sin(2 pi 440 n / 48000).
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        // Key 69 is A at 440 Hz, and velocity 100 gives a peak of 0.5 * 100/127, about 0.394. The
        // assertion stops at the first wrong frame instead of reporting thousands.
        const double expected = 0.5 * (100.0 / 127.0) * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0);
        ASSERT_NEAR(out.left[i], expected, 1e-5) << i;
    }
}

TEST_F(AudioEngineTest, EffectValuesChangeWhatIsHeard) {
    start();
    host->sendMIDI(0x90, 69, 64);
    // Only the second half is measured, so the onset does not count. Its 12000 frames hold exactly
    // 110 periods of 440 Hz, which makes the result independent of phase.
    const double plain = rms(render(24000).left, 12000, 24000);
    // 6.0206 dB is a factor of two, and the middle band is centred on the note's 440 Hz. The peak
    // goes from about 0.25 to 0.5, still below full scale, so the limiter does not disturb the
    // ratio.
    host->setMidGain(6.0206f);
    EXPECT_EQ(host->midGain(), 6.0206f);
    const double louder = rms(render(24000).left, 12000, 24000);
    EXPECT_NEAR(louder / plain, 2.0, 0.1);
    // Far too loud: the limiter keeps it at full scale.
    host->setMidGain(24);
    host->setVolume(1.0f);
    EXPECT_LE(peak(render(24000).left), 1.0f);
    // A tail after the note with the reverb mixed in, none without.
    host->setMidGain(0);
    host->setReverbMix(50);
    // The note must sound into the reverb for a while before its note-off, or there would be
    // nothing to ring on.
    render(4800);
    host->sendMIDI(0x80, 69, 0);
    const auto tail = render(9600);
    // The first 4800 frames after the note-off are left out, so what is measured is the reverb's
    // tail and not the end of the note itself.
    EXPECT_GT(rms(tail.left, 4800, 9600), 1e-3);
    host->setReverbMix(0);
    // Three seconds pass before the check because the next block is compared with exact zero, not
    // with a small tolerance.
    render(48000 * 3);
    EXPECT_EQ(peak(render(4800).left), 0.0f);
    host->setLowGain(-3);
    host->setHighGain(2);
    EXPECT_EQ(host->lowGain(), -3.0f);
    EXPECT_EQ(host->highGain(), 2.0f);
}

TEST_F(AudioEngineTest, TheMainMixerVolumeIsNotClampedAndIsLoggedBack) {
    start();
    fnd::LogCapture log;
    host->setVolume(1.5f);
    fnd::MainQueue::drain();
    EXPECT_EQ(host->volume(), 1.5f);
    EXPECT_EQ(log.text(), "1.5\n");
}

TEST_F(AudioEngineTest, EverySendFormReachesTheInstrumentAsItWasGiven) {
    start();
    fake().clearScheduled();
    const std::uint8_t sysex[6] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    host->sendMIDI(0x90, 0x3C, 0x64);
    host->sendMIDI(sysex, 6);
    host->sendMIDIStamped(99, 0xC5);
    host->sendMIDIStamped(99, 0xC5, 0x05);
    host->sendMIDIStamped(99, 0x81, 0x3C, 0x40);
    host->sendMIDIStamped(99, sysex, 4);
    host->sendNoteOn(3, 60, 90, 480);
    host->sendNoteOff(3, 60, 0, 960);
    // The stamp 99 is not passed on: those messages arrive as immediate. Short messages are padded
    // with zeros to three bytes, while the sysex of length 4 is cut there with no 0xF7 added. Only
    // the note calls keep their frame, and channel 3 turns 0x90 into 0x93.
    const std::vector<Scheduled> expected{
        {kNow, 0, {0x90, 0x3C, 0x64}}, {kNow, 0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
        {kNow, 0, {0xC5, 0x00, 0x00}}, {kNow, 0, {0xC5, 0x05, 0x00}},
        {kNow, 0, {0x81, 0x3C, 0x40}}, {kNow, 0, {0xF0, 0x7E, 0x7F, 0x06}},
        {480, 0, {0x93, 60, 90}},      {960, 0, {0x83, 60, 0}},
    };
    EXPECT_EQ(fake().scheduled(), expected);

    fake().clearScheduled();
    host->sendAllNotesOff();
    host->resetAllControllers();
    host->resetAllControllers(9);
    const auto sent = fake().scheduled();
    // 16 All Notes Off, 16 controller resets for all channels, and one reset for channel 9 alone,
    // in the order of the calls.
    ASSERT_EQ(sent.size(), 33u);
    for (std::uint8_t c = 0; c < 16; ++c) {
        EXPECT_EQ(sent[c], (Scheduled{kNow, 0, {std::uint8_t(0xB0 + c), 123, 0}}));
        EXPECT_EQ(sent[16 + c], (Scheduled{kNow, 0, {std::uint8_t(0xB0 + c), 121, 0}}));
    }
    EXPECT_EQ(sent[32], (Scheduled{kNow, 0, {0xB9, 121, 0}}));
}

TEST_F(AudioEngineTest, LiveInputTheDriverAlreadyHandedOnIsNotSentAgain) {
    start();
    fake().clearScheduled();
    const std::uint8_t sysex[3] = {0xF0, 0x01, 0xF7};
    {
        // The scope object marks the input as already rendered until the closing brace. The same
        // note sent after it must arrive exactly once, which shows that the mark ends with the
        // scope.
        cm::MIDIRenderedInputScope rendered(true);
        host->sendMIDI(0x90, 0x3C, 0x64);
        host->sendMIDI(sysex, 3);
    }
    EXPECT_TRUE(fake().scheduled().empty());
    host->sendMIDI(0x90, 0x3C, 0x64);
    EXPECT_EQ(fake().scheduled(), (std::vector<Scheduled>{{kNow, 0, {0x90, 0x3C, 0x64}}}));
}

TEST_F(AudioEngineTest, BeforeTheInstrumentArrivesMIDIIsDroppedWithAnError) {
    fnd::LogCapture log;
    start(/*hold=*/true);
    fnd::MainQueue::drain();
    // The startup lines are run through the queue and discarded first, so that index 0 is the
    // first refused send.
    log.clear();
    host->sendMIDI(0x90, 60, 100);
    host->sendNoteOn(0, 60, 100, 0);
    host->sendAllNotesOff();
    fnd::MainQueue::drain();
    const auto lines = log.lines();
    // One line for sendMIDI, one for sendNoteOn and 16 for sendAllNotesOff, one per channel. The
    // size is asserted before the lines are indexed.
    ASSERT_GE(lines.size(), 18u);
    EXPECT_EQ(lines[0], "AudioEngine::sendMIDI() : ERROR: Audio Unit not available.");
    EXPECT_EQ(lines[1], "AudioEngine::sendNoteOn() : ERROR: Audio Unit not available.");
    for (std::size_t i = 2; i < 18; ++i) EXPECT_EQ(lines[i], "AudioEngine::sendAllNotesOff() : ERROR: Audio Unit not available.");
    EXPECT_FALSE(engine->isRunning());
    fakes.open();
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));
    EXPECT_TRUE(fake().scheduled().empty());  // nothing sent before arrived later
}

TEST_F(AudioEngineTest, InstrumentMIDIGoesToTheMIDIOutputAndTheDelegate) {
    start();
    // The last message starts with a data byte, not a status byte, and must appear in none of the
    // results below.
    fake().emit({{0x90, 0x3C, 0x64}, {0xF8}, {0xC2, 0x05}, {0xF0, 0x01, 0x02, 0x03, 0xF7}, {0x7F, 0x01}});
    // The fake emits from within rendering, so each poll renders a short block; waiting alone
    // would never finish.
    ASSERT_TRUE(test::waitFor([&] {
        render(64);
        return fake().emitted();
    }));
    // Delivers what the render collected; the delegate and the output are checked only after it.
    host->drainInstrumentMIDI();
    EXPECT_EQ(delegate->midi, (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0xF8, 0, 0}, {0xC2, 0x05, 0}}));
    EXPECT_EQ(delegate->sysex, (std::vector<Bytes>{{0xF0, 0x01, 0x02, 0x03, 0xF7}}));
    // Status split into kind and channel, missing bytes 0, time stamp 0.
    EXPECT_EQ(output.shortMessages, (std::vector<Bytes>{{0x90, 0, 60, 100, 0}, {0xF0, 8, 0, 0, 0}, {0xC0, 2, 5, 0, 0}}));
    ASSERT_EQ(output.sysex.size(), 1u);
    EXPECT_EQ(output.sysex[0].first, 5u);
    EXPECT_EQ(output.sysex[0].second, (Bytes{0xF0, 0x01, 0x02, 0x03, 0xF7}));
}

TEST_F(AudioEngineTest, StartingARunningEngineOnlyWarns) {
    start();
    fnd::LogCapture log;
    host->startEngine();
    fnd::MainQueue::drain();
    EXPECT_EQ(log.text(), "AudioEngine::startEngine() : WARNING: The audio system is actually active.\n");
    host->pauseEngine();
    EXPECT_FALSE(engine->isRunning());
    host->startEngine();
    EXPECT_TRUE(engine->isRunning());
    host->stopEngine();
    EXPECT_FALSE(engine->isRunning());
    fnd::MainQueue::drain();
    // The capture still holds the earlier warning, hence a search instead of equality. The three
    // lines must be adjacent and in this order, so the restart after a pause gives no warning.
    EXPECT_TRUE(log.contains("AudioEngine::pauseEngine() : The audio engine was paused.\n"
                             "AudioEngine::startEngine() : The audio system was started.\n"
                             "AudioEngine::stopEngine() : The audio engine was stopped.\n"));
}

TEST(AudioEngineStart, AnEngineThatCannotStartSaysSoAndStaysSilent) {
    test::FakeComponents fakes;
    fakes.addInstrument();
    fnd::LogCapture log;
    auto engine = std::make_shared<av::AVAudioEngine>();
    av::AudioDriverOptions options;
    options.filePath = "/nonexistent-folder/zq/out.wav";
    // The driver has to be in place before the host is made, because the host starts the engine by
    // itself. The output folder does not exist, so that start fails, yet the instrument still
    // becomes ready.
    engine->setAudioDriver(std::make_unique<av::FileDriver>(options));
    auto host = AudioEngine::make(engine);
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));
    fnd::MainQueue::drain();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(log.contains("AudioEngine::startEngine() : ERROR: "));
    EXPECT_TRUE(log.contains(". \nThe audio system could not be started.\n"));
}

}  // namespace
}  // namespace zq
