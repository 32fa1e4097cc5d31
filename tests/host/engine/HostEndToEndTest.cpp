// The host as a user runs it, with the real instrument: found through its staged manifest,
// instantiated on a platform thread, its view controller handed over, and a piece played through
// `sendMIDI` rendered by the file driver through reverb, equaliser and limiter.

#include <gtest/gtest.h>

#include <complex>
#include <numbers>

#include "HostRun.h"

namespace zq {
namespace {

using namespace test;

struct Settings {
    float reverbMix = 0, lowGain = 0, midGain = 0, highGain = 0;
};

struct HostRender {
    Stereo out;
    std::shared_ptr<au::AUAudioUnitFactory> viewController;
    bool viewOnMainThread = false;
    std::shared_ptr<au::AUAudioUnitFactory> unitFactory;
    std::string manifest;
    bool completionOffMain = false;
};

// Records the thread the graph is built on (the instantiation's completion).
class WatchedEngine : public AudioEngine {
public:
    WatchedEngine(std::shared_ptr<av::AVAudioEngine> engine, std::shared_ptr<AudioEngineViewHost> viewHost)
        : AudioEngine(std::move(engine), std::move(viewHost)) {}
    void setupEngine() override {
        setupThread = std::this_thread::get_id();
        AudioEngine::setupEngine();
    }
    std::thread::id setupThread;
};

HostRender render(const std::vector<TimedMessage>& piece, double seconds, const Settings& settings) {
    StagedInstrument staged;
    HostRender run;
    av::AudioDriverOptions options;
    options.filePath = staged.docs.file("host.wav");
    options.sampleRate = 48000;
    options.framesPerSlice = 64;
    options.fileSeconds = seconds;
    auto engine = std::make_shared<av::AVAudioEngine>();
    auto driver = std::make_unique<GatedFileDriver>(options);
    GatedFileDriver* gate = driver.get();
    engine->setAudioDriver(std::move(driver));
    auto viewHost = std::make_shared<RecordingViewHost>();
    fnd::MainQueue::setMainThread();
    const auto mainThread = std::this_thread::get_id();
    auto host = AudioEngine::make<WatchedEngine>(engine, viewHost);
    EXPECT_TRUE(waitFor([&] { return host->isInstrumentReady() && viewHost->arrived.load(); }, test::kLoadingSeconds))
        << "the instrument did not arrive";
    if (!host->isInstrumentReady()) return run;
    run.completionOffMain = host->setupThread != mainThread;
    run.viewController = viewHost->viewController;
    run.viewOnMainThread = viewHost->onMainThread;
    run.unitFactory = host->instrument()->audioUnit0()->factory();
    run.manifest = host->instrument()->availableAudioUnits().front()->manifestPath;
    host->setReverbMix(settings.reverbMix);
    host->setLowGain(settings.lowGain);
    host->setMidGain(settings.midGain);
    host->setHighGain(settings.highGain);
    SendMIDIPlayer player(*host, piece);
    engine->addRenderObserver(&player);
    gate->release();
    gate->waitUntilFinished();
    engine->removeRenderObserver(&player);
    host->stopEngine();
    fnd::MainQueue::drain();
    run.out = readWav(options.filePath);
    return run;
}

// Amplitude of the `hz` component over [from, to) (a Hann-windowed single-bin transform).
double component(const std::vector<float>& s, double hz, std::size_t from, std::size_t to) {
    std::complex<double> sum = 0;
    double window = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - from) / double(to - from));
        sum += w * double(s[i]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / 48000.0);
        window += w;
    }
    return 2 * std::abs(sum) / window;
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double(s[i]) * s[i];
    return e;
}

float peak(const Stereo& s) {
    float p = 0;
    for (const auto* channel : {&s.left, &s.right})
        for (float x : *channel) p = std::max(p, std::fabs(x));
    return p;
}

TEST(HostEndToEnd, TheRegisteredInstrumentPlaysThroughTheWholeGraphOnTheDriverThread) {
    std::vector<TimedMessage> piece;
    addNote(piece, 0.2, 1.2, 69, 100);  // A4, 440 Hz
    const double seconds = 4.0;
    const HostRender plain = render(piece, seconds, {});
    ASSERT_EQ(plain.out.left.size(), std::size_t(seconds * 48000));
    EXPECT_NE(plain.manifest.find("ZOV_Quintara_Extension.plist"), std::string::npos) << plain.manifest;
    EXPECT_TRUE(plain.completionOffMain);
    // The plug-in's view controller is the object that created the unit (it draws no panel yet).
    ASSERT_NE(plain.viewController, nullptr);
    EXPECT_EQ(plain.viewController, plain.unitFactory);
    EXPECT_TRUE(plain.viewOnMainThread);

    // The note's first quarter second, while it is loud.
    const std::size_t from = std::size_t(0.22 * 48000), to = std::size_t(0.47 * 48000);
    const double a440 = component(plain.out.left, 440, from, to);
    EXPECT_GT(a440, 0.01) << "the note is heard";
    EXPECT_LT(energy(plain.out.left, 0, std::size_t(0.19 * 48000)), 1e-9) << "silence before it";
    EXPECT_LE(peak(plain.out), 1.0f);

    // The equaliser's middle band at +6 dB doubles the note's fundamental.
    const HostRender boosted = render(piece, seconds, {0, 0, 6.0206f, 0});
    EXPECT_NEAR(20 * std::log10(component(boosted.out.left, 440, from, to) / a440), 6.02, 0.5);

    // With the reverb mixed in, the sound goes on after the note has ended.
    const HostRender wet = render(piece, seconds, {50, 0, 0, 0});
    // The render is deterministic, so the reverb's own part is the wet render less half the dry one.
    std::vector<float> reverbPart(wet.out.left.size()), halfDry(wet.out.left.size());
    for (std::size_t i = 0; i < reverbPart.size(); ++i) {
        halfDry[i] = 0.5f * plain.out.left[i];
        reverbPart[i] = wet.out.left[i] - halfDry[i];
    }
    EXPECT_LT(energy(reverbPart, 0, std::size_t(0.19 * 48000)), 1e-12) << "nothing before the note";
    // Half a second after the note ended the reverb still adds a good part of what is heard (the
    // instrument's own room rings on too), and its part dies away.
    const std::size_t tailFrom = std::size_t(1.7 * 48000), tailTo = std::size_t(2.2 * 48000);
    const double reverbTail = energy(reverbPart, tailFrom, tailTo), dryTail = energy(halfDry, tailFrom, tailTo);
    std::cout << "tail energy: reverb " << reverbTail << ", dry " << dryTail << "\n";
    EXPECT_GT(reverbTail, 0.25 * dryTail);
    EXPECT_LT(energy(reverbPart, tailTo, tailTo + (tailTo - tailFrom)), 0.5 * reverbTail);
    EXPECT_LE(peak(wet.out), 1.0f);
}

TEST(HostEndToEnd, TheDensePieceOnSixteenChannelsNeverExceedsFullScale) {
    const double seconds = 8.0;
    const HostRender loud = render(densePiece(seconds - 1), seconds, {30, 12, 12, 12});
    ASSERT_EQ(loud.out.left.size(), std::size_t(seconds * 48000));
    const float top = peak(loud.out);
    std::cout << "dense piece peak " << top << "\n";
    EXPECT_LE(top, 1.0f);
    EXPECT_GT(top, 0.9f) << "loud enough for the limiter to work";
}

}  // namespace
}  // namespace zq
