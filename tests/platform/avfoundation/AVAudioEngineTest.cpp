/*
 * Builds small audio graphs from nodes whose output is known sample by sample, then checks what
 * the engine renders, which nodes it pulls and how connections and running state change. Several
 * tests switch to manual rendering before the start and pull slices through renderManually, so the
 * render position moves only by the frames they ask for. Others go through a driver that refuses
 * to start, records on its own thread, writes a file or renders nothing. TestSource computes its
 * samples from the time stamp it is handed, so a wrong position shows up as a wrong sample.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>
#include <unistd.h>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioMixerNode.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/drivers/FileDriver.h"
#include "platform/avfoundation/drivers/NullDriver.h"
#include "support/AllocationCounter.h"
#include "support/Patience.h"

using namespace av;

namespace {

// A source whose sample at position p on channel c is (p % 100 + 1) / 128 * (c ? -1 : 1): exact in float.
class TestSource : public AVAudioNode {
public:
    static std::shared_ptr<TestSource> create() { return std::shared_ptr<TestSource>(new TestSource); }
    // Values run from 1/128 to 100/128 in size, so no sample is zero and a zero in the output
    // means a gain of zero or no source. Position 256 gives 256 % 100 + 1 = 57, so 57/128 on the
    // left and -57/128 on the right. The position has to be non-negative and fit an int.
    static float sampleAt(double position, std::uint32_t channel) {
        const float v = float(int(position) % 100 + 1) / 128.0f;
        return channel == 0 ? v : -v;
    }
    // Plain counters, raised on whichever thread renders: read them only while no driver thread is
    // running.
    int renders = 0;
    int allocations = 0;

protected:
    TestSource() : AVAudioNode(0, 1, AVAudioFormat(48000, 2)) {}
    fnd::Result<void> allocateForRendering(AVAudioFrameCount) override {
        ++allocations;
        return {};
    }
    // Keeps no position of its own: the same time stamp gives the same samples, so two sources
    // pulled in one slice are identical and their sum is exactly twice one of them.
    au::OSStatus render(const au::AudioTimeStamp& ts, AVAudioFrameCount frames, AVAudioNodeBus,
                        au::AudioBufferList& out, const RenderInputs&) override {
        ++renders;
        for (std::uint32_t c = 0; c < out.mNumberBuffers; ++c) {
            auto* d = static_cast<float*>(out.mBuffers[c].mData);
            for (AVAudioFrameCount i = 0; i < frames; ++i) d[i] = sampleAt(ts.mSampleTime + i, c);
        }
        return au::noErr;
    }
};

// Writes zeros and says so.
class SilentSource : public AVAudioNode {
public:
    static std::shared_ptr<SilentSource> create() { return std::shared_ptr<SilentSource>(new SilentSource); }

protected:
    SilentSource() : AVAudioNode(0, 1, AVAudioFormat(48000, 2)) {}
    au::OSStatus render(const au::AudioTimeStamp&, AVAudioFrameCount frames, AVAudioNodeBus, au::AudioBufferList& out,
                        const RenderInputs& inputs) override {
        for (std::uint32_t c = 0; c < out.mNumberBuffers; ++c) std::fill_n(static_cast<float*>(out.mBuffers[c].mData), frames, 0.0f);
        // The flag only describes the buffer, which is why the zeros are written as well: a reader
        // that ignores the flag still gets silence.
        inputs.setOutputIsSilence();
        return au::noErr;
    }
};

// Passes its input on and keeps the flags it came with.
class FlagProbe : public AVAudioNode {
public:
    static std::shared_ptr<FlagProbe> create() { return std::shared_ptr<FlagProbe>(new FlagProbe); }
    // Grows inside render and so may allocate there; keep this node out of graphs whose
    // allocations are counted.
    std::vector<bool> silent;  // per render

protected:
    FlagProbe() : AVAudioNode(1, 1, AVAudioFormat(48000, 2)) {}
    au::OSStatus render(const au::AudioTimeStamp& ts, AVAudioFrameCount frames, AVAudioNodeBus, au::AudioBufferList& out,
                        const RenderInputs& inputs) override {
        // Starts cleared, so a set silence bit can only have come from the pull below.
        au::AudioUnitRenderActionFlags flags = 0;
        // The input is pulled straight into the output buffers, so the probe can sit in the middle
        // of a graph without changing the sound.
        const au::OSStatus status = inputs.pullInto(0, ts, frames, out, &flags);
        silent.push_back((flags & au::kAudioUnitRenderAction_OutputIsSilence) != 0);
        return status;
    }
};

// Writes the product of two normal floats whose exact value lies below the normal range.
class TinyProductSource : public AVAudioNode {
public:
    static std::shared_ptr<TinyProductSource> create() { return std::shared_ptr<TinyProductSource>(new TinyProductSource); }
    // volatile forces the multiplication to happen at run time. Folded by the compiler, it would
    // not be subject to the floating-point mode the test is about. The product is about 1e-40,
    // below the smallest normal float (about 1.18e-38) but still representable as a denormal.
    volatile float a = 1e-20f, b = 1e-20f;

protected:
    TinyProductSource() : AVAudioNode(0, 1, AVAudioFormat(48000, 2)) {}
    au::OSStatus render(const au::AudioTimeStamp&, AVAudioFrameCount frames, AVAudioNodeBus, au::AudioBufferList& out,
                        const RenderInputs&) override {
        // The product is taken inside the render call, so it is computed under the mode the engine
        // has set for the graph.
        for (std::uint32_t c = 0; c < out.mNumberBuffers; ++c)
            std::fill_n(static_cast<float*>(out.mBuffers[c].mData), frames, a * b);
        return au::noErr;
    }
};

// Everything but start behaves as in NullDriver, so a failure seen by the test comes from start
// alone, and its description can be recognised in the engine's error.
class FailingDriver : public NullDriver {
public:
    fnd::Result<void> start(RenderCallback) override { return fnd::Error{-10875, "device refused to start"}; }
};

// Renders slices of 64 frames on its own thread, as a sound card's callback would, and keeps the left
// channel of what it rendered (up to ten seconds).
class RecordingDriver : public AudioDriver {
public:
    // The thread uses the members below, and destroying a std::thread that is still joinable ends
    // the program, so it has to be joined before any member goes away.
    ~RecordingDriver() override { stop(); }
    std::string_view name() const override { return "recording"; }
    fnd::Result<void> open() override { return {}; }
    fnd::Result<void> start(RenderCallback render) override {
        // Set before the thread exists; otherwise the loop could read false and leave before its
        // first slice. A second start needs a stop in between, because assigning to a std::thread
        // that is still joinable ends the program.
        running_ = true;
        thread_ = std::thread([this, render] {
            std::vector<float> left(64), right(64);
            while (running_) {
                au::AudioBufferList list;
                list.mNumberBuffers = 2;
                // One channel per buffer, 256 bytes each: 64 floats of four bytes.
                list.mBuffers[0] = {1, 64 * 4, left.data()};
                list.mBuffers[1] = {1, 64 * 4, right.data()};
                au::AudioTimeStamp ts;
                // The count is not reset by stop or start, so positions run on across a pause.
                // That keeps kept_[i] equal to the sample at position i, which the fade test
                // relies on.
                ts.mSampleTime = double(frames_.load());
                render(ts, 64, list);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The limit is ten seconds at 48000 Hz and a whole number of slices (7500
                    // times 64), so the vector stops at exactly 480000 samples.
                    if (kept_.size() < 480000) kept_.insert(kept_.end(), left.begin(), left.end());
                }
                // Counted after the samples are stored: whoever reads n from framesRendered finds
                // at least n samples in kept, up to the limit.
                frames_ += 64;
                // A slice lasts about 1333 microseconds at 48 kHz, so this pause lets the driver
                // run at most about 6.7 times faster than real time and keeps the tests short
                // without spinning.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        return {};
    }
    void stop() override {
        // The slice in progress is finished, then the loop sees the flag and ends; after the join
        // no render call is running. Calling it again does nothing, since the thread is no longer
        // joinable. It must not be called from the render thread, which cannot join itself.
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void close() override { stop(); }
    bool isRunning() const override { return running_; }
    double sampleRate() const override { return 48000; }
    AVAudioFrameCount maximumFramesPerSlice() const override { return 64; }
    std::uint64_t framesRendered() const override { return frames_; }
    // Returns a copy made under the lock, so it can be called while the thread is still adding
    // samples.
    std::vector<float> kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

private:
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<float> kept_;
};

// Needs manual rendering in this same format and a started engine. Each call moves the engine's
// position on by the frames rendered, so the order and sizes of earlier calls decide which samples
// come next. A bad status is recorded as a failure, but the buffer is still returned.
std::unique_ptr<AVAudioPCMBuffer> renderManually(AVAudioEngine& engine, AVAudioFrameCount frames) {
    auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(48000, 2), frames);
    EXPECT_EQ(engine.renderOffline(frames, *buffer), AVAudioEngineManualRenderingStatus::Success);
    return buffer;
}

}  // namespace

// Plain equality is enough because k/128 times each of these volumes is exact in float: at
// position 256 and volume 1.5 the left sample is 57/128 * 1.5 = 0.66796875. At volume 0 the right
// channel's expected value is -0, which compares equal to 0.
TEST(AVAudioEngine, MixerScalesBySumTimesVolumeExactly) {
    for (float volume : {1.0f, 0.5f, 1.5f, 2.0f, 0.0f}) {
        SCOPED_TRACE(volume);
        AVAudioEngine engine;
        auto source = TestSource::create();
        engine.attach(source);
        ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), std::nullopt));
        engine.mainMixerNode()->setOutputVolume(volume);
        EXPECT_EQ(engine.mainMixerNode()->outputVolume(), volume);  // not clamped to 1
        ASSERT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(48000, 2), 256));
        ASSERT_TRUE(engine.start());
        renderManually(engine, 256);  // the second slice starts at 256
        auto buffer = renderManually(engine, 200);
        ASSERT_EQ(buffer->frameLength(), 200u);
        int mismatches = 0;
        for (std::uint32_t c = 0; c < 2; ++c)
            for (int i = 0; i < 200; ++i)
                mismatches += buffer->floatChannelData()[c][i] != TestSource::sampleAt(256 + i, c) * volume;
        EXPECT_EQ(mismatches, 0);
        // The engine reports the position after the last slice, 256 + 200, while the node reports
        // the start of the slice it last rendered, hence 256 below.
        EXPECT_EQ(engine.manualRenderingSampleTime(), 456);
        ASSERT_TRUE(source->lastRenderTime().has_value());
        EXPECT_EQ(source->lastRenderTime()->sampleTime(), 256);
    }
}

TEST(AVAudioEngine, TwoSourcesSumAndRenderingAllocatesNothing) {
    AVAudioEngine engine;
    auto a = TestSource::create();
    auto b = TestSource::create();
    engine.attach(a);
    engine.attach(b);
    ASSERT_TRUE(engine.connect(a, engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(engine.connect(b, engine.mainMixerNode(), std::nullopt));
    // Without bus numbers the second source goes to the mixer's next input instead of replacing
    // the first.
    EXPECT_EQ(engine.inputConnectionPointForNode(engine.mainMixerNode(), 1)->node, b);
    ASSERT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(48000, 2), 512));
    ASSERT_TRUE(engine.start());
    auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(48000, 2), 512);
    engine.renderOffline(512, *buffer);  // warm-up
    std::size_t allocations = 0;
    {
        // Only rendering happens while the counter lives. The result is copied out and checked
        // after the scope, because the test macros may allocate themselves.
        zq::test::AllocationCounter counter;
        for (int i = 0; i < 10; ++i) engine.renderOffline(512, *buffer);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // The warm-up took the first 512 frames, so the last of the ten slices starts at 5120. Frame 3
    // is position 5123, which gives 24/128 from each source and 0.375 in all.
    EXPECT_EQ(buffer->floatChannelData()[0][3], 2 * TestSource::sampleAt(10 * 512 + 3, 0));
}

// An output and an input each hold one connection here, so a new one drops whatever was at either
// end. The render counters then show that the graph really follows the connections, not just that
// the queries report them.
TEST(AVAudioEngine, ConnectionReplacementAndDisconnection) {
    AVAudioEngine engine;
    auto a = TestSource::create();
    auto b = TestSource::create();
    engine.attach(a);
    engine.attach(b);
    auto mixer = engine.mainMixerNode();
    ASSERT_TRUE(engine.connect(a, mixer, 0, 0, std::nullopt));
    // b takes input 0: a is no longer connected anywhere and is not rendered.
    ASSERT_TRUE(engine.connect(b, mixer, 0, 0, std::nullopt));
    EXPECT_FALSE(engine.outputConnectionPointForNode(a, 0).has_value());
    EXPECT_EQ(engine.inputConnectionPointForNode(mixer, 0)->node, b);
    // a new connection from b's output replaces b -> mixer 0
    ASSERT_TRUE(engine.connect(b, mixer, 0, 3, std::nullopt));
    EXPECT_FALSE(engine.inputConnectionPointForNode(mixer, 0).has_value());
    EXPECT_EQ(engine.outputConnectionPointForNode(b, 0)->bus, 3u);

    ASSERT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(48000, 2), 64));
    ASSERT_TRUE(engine.start());
    renderManually(engine, 64);
    EXPECT_EQ(a->renders, 0);
    EXPECT_EQ(a->allocations, 0);  // disconnected nodes get no render resources
    EXPECT_EQ(b->renders, 1);

    // From here on the graph is changed while the engine runs, with no restart: the next slice has
    // to follow the new connections. A mixer left without inputs gives silence.
    engine.disconnectNodeOutput(b);
    auto silent = renderManually(engine, 64);
    EXPECT_EQ(b->renders, 1);
    EXPECT_EQ(silent->floatChannelData()[0][10], 0.0f);

    // a was not connected when the engine started, so it has to be made ready to render by this
    // call or by the next slice.
    ASSERT_TRUE(engine.connect(a, mixer, std::nullopt));
    renderManually(engine, 64);
    EXPECT_EQ(a->renders, 1);
    // Cuts the same kind of connection from the receiving end; a's count must stay where it was.
    engine.disconnectNodeInput(mixer);
    renderManually(engine, 64);
    EXPECT_EQ(a->renders, 1);
    // Loops and foreign nodes are refused.
    auto stranger = TestSource::create();
    EXPECT_FALSE(engine.connect(stranger, mixer, std::nullopt));
    // The mixer already feeds the output node, so this connection would close a loop.
    EXPECT_FALSE(engine.connect(engine.outputNode(), mixer, std::nullopt));
    engine.detach(a);
    EXPECT_EQ(a->engine(), nullptr);
}

TEST(AVAudioEngine, ConnectSetsTheSourceFormatAndKeepsItAfterDisconnect) {
    AVAudioEngine engine;
    auto source = TestSource::create();
    engine.attach(source);
    // Differs from the 48000 Hz the source is built with, so the checks below can tell that
    // connect changed the format.
    const AVAudioFormat f44(44100, 2);
    ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), f44));
    EXPECT_EQ(source->outputFormatForBus(0), f44);
    EXPECT_EQ(engine.mainMixerNode()->inputFormatForBus(0), f44);
    engine.disconnectNodeOutput(source);
    EXPECT_EQ(source->outputFormatForBus(0), f44);
    // The mixer takes float non-interleaved input only; a refused format changes nothing.
    EXPECT_FALSE(engine.connect(source, engine.mainMixerNode(),
                                AVAudioFormat(AVAudioCommonFormat::AVAudioPCMFormatInt16, 48000, 2, true)));
    EXPECT_EQ(engine.mainMixerNode()->inputFormatForBus(0), f44);
    // The main mixer is made once and feeds the output, whose format is the hardware format.
    EXPECT_EQ(engine.mainMixerNode(), engine.mainMixerNode());
    EXPECT_EQ(engine.inputConnectionPointForNode(engine.outputNode(), 0)->node, engine.mainMixerNode());
    EXPECT_EQ(engine.outputNode()->outputFormatForBus(0), AVAudioFormat(48000, 2));
}

TEST(AVAudioEngine, StartFailureIsReported) {
    AVAudioEngine engine;
    engine.setAudioDriver(std::make_unique<FailingDriver>());
    // Called for its effect, not its result: it puts the main mixer in front of the output, so
    // there is a graph to start.
    engine.mainMixerNode();
    auto started = engine.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description, "device refused to start");
    EXPECT_FALSE(engine.isRunning());
    // Offline rendering needs the manual mode and a started engine.
    auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(48000, 2), 16);
    // Starts at zero, the success value, so the last check shows that renderOffline wrote an error
    // code.
    au::OSStatus error = 0;
    EXPECT_EQ(engine.renderOffline(16, *buffer, &error), AVAudioEngineManualRenderingStatus::CannotDoInCurrentContext);
    EXPECT_NE(error, 0);
}

// No driver is set, so the engine uses its default. The second start follows a pause without any
// reconnecting, so the graph has to survive it.
TEST(AVAudioEngine, StartPauseStopOnTheNullDriver) {
    AVAudioEngine engine;
    auto source = TestSource::create();
    engine.attach(source);
    ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(engine.isRunning());
    engine.pause();
    EXPECT_FALSE(engine.isRunning());
    ASSERT_TRUE(engine.start());
    engine.stop();
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(source->renders, 0);  // the null driver renders nothing
}

// A fade out takes the output to silence along a straight line over the time asked for, and returns once
// it is silent; the output stays silent until the next start, which fades it in over the same time. On a
// driver that renders nothing it returns at once.
TEST(AVAudioEngine, FadeOutEndsTheSoundAlongALineAndTheNextStartFadesItIn) {
    AVAudioEngine engine;
    auto driver = std::make_unique<RecordingDriver>();
    // The engine takes ownership of the driver; this pointer stays usable only as long as the
    // engine keeps it, which here includes the time after stop.
    RecordingDriver* recording = driver.get();
    engine.setAudioDriver(std::move(driver));
    auto source = TestSource::create();
    engine.attach(source);
    ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(engine.start());
    while (recording->framesRendered() < 4800) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.fadeOut(0.01);  // 480 frames
    // Read once fadeOut has returned, so the 640 frames waited for next, ten slices, lie after the
    // fade and show whether the silence lasts.
    const std::uint64_t faded = recording->framesRendered();
    while (recording->framesRendered() < faded + 640) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.pause();
    // The number of frames before the second start. As positions run on, kept[paused] is the first
    // frame after it.
    const std::size_t paused = recording->kept().size();
    ASSERT_TRUE(engine.start());
    while (recording->framesRendered() < paused + 1280) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.stop();
    const std::vector<float> kept = recording->kept();
    ASSERT_GE(kept.size(), paused + 1280);

    // The gain of each frame: what was kept over what the source gave.
    auto gain = [&](std::size_t i) { return kept[i] / TestSource::sampleAt(double(i), 0); };
    // Zero stands for not found, which the assertions after the loop turn into failures. The fade
    // begins at the first gain below 0.9999: one step of the line already gives 479/480, about
    // 0.998, while rounding alone stays above the bound. Source samples are never zero, so a kept
    // zero marks the end of the fade.
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < paused; ++i) {
        if (start == 0 && gain(i) < 0.9999f) start = i;
        if (start != 0 && kept[i] == 0.0f) {
            end = i;
            break;
        }
    }
    ASSERT_GT(start, 0u) << "the output was not faded";
    ASSERT_GT(end, start) << "the fade did not reach silence";
    EXPECT_NEAR(double(end - start), 480.0, 2.0);
    int off = 0;
    // The first faded frame has gain 479/480, the one at start + 239 has 0.5, and zero is reached
    // at start + 479. The distance found is therefore 479, which the tolerance of 2 above allows
    // for.
    for (std::size_t i = start; i < end; ++i) off += std::fabs(gain(i) - (1.0f - float(i - start + 1) / 480.0f)) > 1e-3f;
    EXPECT_EQ(off, 0) << "the fade is not a straight line";
    int loud = 0;
    for (std::size_t i = end; i < paused; ++i) loud += kept[i] != 0.0f;
    EXPECT_EQ(loud, 0) << "the output sounded again before the next start";
    // After the start: from silence up to the whole level over the same 480 frames.
    EXPECT_LT(gain(paused), 0.01f);
    // Halfway up the ramp, 240 of 480 frames. Frame 600 below lies 120 frames past its end, so the
    // level there must be whole again.
    EXPECT_NEAR(gain(paused + 240), 0.5f, 0.01f);
    EXPECT_FLOAT_EQ(gain(paused + 600), 1.0f);

    // The null driver: a fade of ten times the hang bound, so that a wait for it is told from returning at
    // once however loaded the machine is.
    AVAudioEngine idle;
    ASSERT_TRUE(idle.start());
    const auto asked = std::chrono::steady_clock::now();
    idle.fadeOut(10 * zq::test::kHangSeconds);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), zq::test::kHangSeconds);
}

TEST(AVAudioEngine, FileDriverWritesWhatTheGraphRenders) {
    // The process id keeps test processes running at the same time from writing to one file.
    const auto path = std::filesystem::temp_directory_path() / fmt::format("zq-engine-{}.wav", getpid());
    AudioDriverOptions options;
    options.filePath = path.string();
    options.fileSeconds = 0.1;  // 4800 frames
    auto driver = std::make_unique<FileDriver>(options);
    FileDriver* file = driver.get();
    AVAudioEngine engine;
    engine.setAudioDriver(std::move(driver));
    auto source = TestSource::create();
    engine.attach(source);
    ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), std::nullopt));
    engine.mainMixerNode()->setOutputVolume(0.5f);
    ASSERT_TRUE(engine.start());
    // The file is read only after the driver has rendered its full length and the engine has
    // stopped, so nothing is still writing to it.
    file->waitUntilFinished();
    engine.stop();
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(info.frames, 4800);
    // 4800 frames of two interleaved channels. sf_readf_float counts frames, not samples, so frame
    // i lands at 2 * i and 2 * i + 1.
    std::vector<float> data(9600);
    ASSERT_EQ(sf_readf_float(sf, data.data(), 4800), 4800);
    sf_close(sf);
    std::filesystem::remove(path);
    int mismatches = 0;
    for (int i = 0; i < 4800; ++i)
        mismatches += data[2 * i] != TestSource::sampleAt(i, 0) * 0.5f || data[2 * i + 1] != TestSource::sampleAt(i, 1) * 0.5f;
    EXPECT_EQ(mismatches, 0);
}

TEST(AVAudioEngine, SilenceIsFlaggedThroughMixersAndUnitsOnlyWhenEverySourceIsSilent) {
    struct Case {
        const char* name;
        int silentSources, soundingSources;
        bool throughReverb;  // a built-in effect between the mixer and the probe
        bool flagged;        // from the third slice on
    };
    const Case cases[] = {
        {"two silent sources", 2, 0, false, true},
        {"a silent and a sounding source", 1, 1, false, false},
        {"a sounding source", 0, 1, false, false},
        {"silent sources through a reverb at rest", 2, 0, true, true},
        {"a sounding source through a reverb", 1, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVAudioEngine engine;
        auto mixer = AVAudioMixerNode::create();
        // The probe sits between the node under test and the main mixer, so it sees the flag just
        // as that node hands it on.
        auto probe = FlagProbe::create();
        engine.attach(mixer);
        engine.attach(probe);
        std::shared_ptr<AVAudioNode> last = mixer;
        if (c.throughReverb) {
            auto reverb = AVAudioUnitEffect::make(kReverbDescription);
            ASSERT_TRUE(reverb.ok());
            engine.attach(*reverb);
            ASSERT_TRUE(engine.connect(mixer, *reverb, AVAudioFormat(48000, 2)));
            last = *reverb;
        }
        ASSERT_TRUE(engine.connect(last, probe, AVAudioFormat(48000, 2)));
        ASSERT_TRUE(engine.connect(probe, engine.mainMixerNode(), AVAudioFormat(48000, 2)));
        for (int i = 0; i < c.silentSources + c.soundingSources; ++i) {
            std::shared_ptr<AVAudioNode> source;
            // Silent sources take the lower mixer inputs and sounding ones the rest; i serves as
            // the input bus too, so no source replaces another.
            if (i < c.silentSources)
                source = SilentSource::create();
            else
                source = TestSource::create();
            engine.attach(source);
            ASSERT_TRUE(engine.connect(source, mixer, 0, AVAudioNodeBus(i), AVAudioFormat(48000, 2)));
        }
        ASSERT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(48000, 2), 64));
        ASSERT_TRUE(engine.start());
        std::unique_ptr<AVAudioPCMBuffer> buffer;
        // The slices start at 0, 64 and 128; only the last one is judged, so a node may need the
        // first two to settle. Its samples therefore begin at position 128, which is 29/128 on the
        // left.
        for (int slice = 0; slice < 3; ++slice) buffer = renderManually(engine, 64);
        // One entry per slice: the probe is rendered each time, even when its input is silent.
        ASSERT_EQ(probe->silent.size(), 3u);
        EXPECT_EQ(probe->silent.back(), c.flagged);
        // A flagged slice must also really hold zeros. A sounding source behind the reverb has
        // only its flag checked, since the effect alters the samples.
        if (c.flagged) {
            for (std::uint32_t ch = 0; ch < 2; ++ch)
                for (AVAudioFrameCount i = 0; i < 64; ++i) ASSERT_EQ(buffer->floatChannelData()[ch][i], 0.0f);
        } else if (!c.throughReverb) {
            // The silent input adds nothing: the sounding source comes out exactly.
            for (AVAudioFrameCount i = 0; i < 64; ++i)
                ASSERT_EQ(buffer->floatChannelData()[0][i], TestSource::sampleAt(128 + i, 0));
        }
    }
}

// The graph renders with denormals flushed to zero (a decaying effect tail never falls into the slow
// range), and the caller's floating-point mode is left as it was.
TEST(AVAudioEngine, TheGraphRendersWithDenormalsFlushedToZero) {
    AVAudioEngine engine;
    auto source = TinyProductSource::create();
    engine.attach(source);
    ASSERT_TRUE(engine.connect(source, engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(48000, 2), 64));
    ASSERT_TRUE(engine.start());
    auto buffer = renderManually(engine, 64);
    // The first frame of one channel and the last of the other, so that both channels and both
    // ends of the slice are covered.
    EXPECT_EQ(buffer->floatChannelData()[0][0], 0.0f);
    EXPECT_EQ(buffer->floatChannelData()[1][63], 0.0f);
    // The same product, now taken outside the render call, is not zero. That shows the mode was
    // put back, and also that the zeros above came from flushing and not from the factors
    // themselves.
    EXPECT_GT(source->a * source->b, 0.0f) << "the caller's mode keeps denormals";
}
