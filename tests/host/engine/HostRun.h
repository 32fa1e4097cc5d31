#pragma once
// The real instrument in the host engine: found through the staged component manifest, played
// through `sendMIDI` by a render observer (so each message lands in its slice as a MIDI thread
// would deliver it in real time), rendered by the file driver or a JACK server.

#include <sndfile.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "EngineHarness.h"
#include "platform/avfoundation/drivers/FileDriver.h"

namespace zq::test {

struct TimedMessage {
    std::int64_t frame;
    std::uint8_t status, data1, data2;
};

// A note of `key` at `velocity` from `on` to `off` seconds, channel `channel`.
inline void addNote(std::vector<TimedMessage>& piece, double on, double off, std::uint8_t key, std::uint8_t velocity,
                    std::uint8_t channel = 0) {
    piece.push_back({std::int64_t(on * 48000), std::uint8_t(0x90 | channel), key, velocity});
    piece.push_back({std::int64_t(off * 48000), std::uint8_t(0x80 | channel), key, 0});
}

// 16 channels, notes of 0.1-0.75 s, about 111 notes a second, loud.
inline std::vector<TimedMessage> densePiece(double seconds, unsigned seed = 1234) {
    std::vector<TimedMessage> piece;
    std::mt19937 random(seed);
    const int notes = int(seconds * 111);
    for (int i = 0; i < notes; ++i) {
        const double at = seconds * (double(i) + double(random() % 100) / 100.0) / notes;
        addNote(piece, at, std::min(seconds, at + 0.1 + double(random() % 65) / 100.0), std::uint8_t(28 + random() % 72),
                std::uint8_t(90 + random() % 38), std::uint8_t(i % 16));
    }
    std::stable_sort(piece.begin(), piece.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    return piece;
}

// Sends each message of the piece through the host's `sendMIDI` in the slice it falls into, counted
// from the first slice rendered.
class SendMIDIPlayer : public av::AVAudioEngineRenderObserver {
public:
    SendMIDIPlayer(AudioEngine& host, std::vector<TimedMessage> piece) : host_(host), piece_(std::move(piece)) {}
    void engineWillRender(const au::AudioTimeStamp& ts, av::AVAudioFrameCount frames, double) override {
        if (start_ < 0) start_ = std::int64_t(ts.mSampleTime);
        const std::int64_t end = std::int64_t(ts.mSampleTime) - start_ + frames;
        for (; next_ < piece_.size() && piece_[next_].frame < end; ++next_)
            host_.sendMIDI(piece_[next_].status, piece_[next_].data1, piece_[next_].data2);
        slices_.fetch_add(1);
    }
    std::uint64_t slices() const { return slices_.load(); }

private:
    AudioEngine& host_;
    std::vector<TimedMessage> piece_;
    std::size_t next_ = 0;
    std::int64_t start_ = -1;
    std::atomic<std::uint64_t> slices_{0};
};

// A file driver that starts writing only when told, so effect values can be set first.
class GatedFileDriver : public av::AudioDriver {
public:
    explicit GatedFileDriver(const av::AudioDriverOptions& options) : inner_(options) {}
    std::string_view name() const override { return "file"; }
    fnd::Result<void> open() override { return inner_.open(); }
    fnd::Result<void> start(RenderCallback render) override {
        render_ = std::move(render);
        started_ = true;
        return inner_.open();
    }
    void release() { inner_.start(render_); }
    void stop() override { inner_.stop(); }
    void close() override { inner_.close(); }
    bool isRunning() const override { return started_; }
    double sampleRate() const override { return inner_.sampleRate(); }
    av::AVAudioFrameCount maximumFramesPerSlice() const override { return inner_.maximumFramesPerSlice(); }
    std::uint64_t framesRendered() const override { return inner_.framesRendered(); }
    void waitUntilFinished() { inner_.waitUntilFinished(); }
    bool isFinished() const { return inner_.isFinished(); }

private:
    av::FileDriver inner_;
    RenderCallback render_;
    bool started_ = false;
};

// Records where and on which thread the instrument's view controller arrived.
class RecordingViewHost : public AudioEngineViewHost {
public:
    void embedViewController(const std::shared_ptr<au::AUAudioUnitFactory>& vc) override {
        viewController = vc;
        onMainThread = fnd::MainQueue::isMainThread();
        arrived = true;
    }
    std::shared_ptr<au::AUAudioUnitFactory> viewController;
    bool onMainThread = false;
    std::atomic<bool> arrived{false};
};

// The staged instrument only, documents in a scratch folder.
class StagedInstrument {
public:
    StagedInstrument() {
        setenv("ZQ_COMPONENT_PATH", ZQ_STAGED_COMPONENTS, 1);
        setenv("ZQ_DOCUMENTS_ROOT", docs.file("").c_str(), 1);
        au::AudioComponentRegistry::shared().rescan();
    }
    ~StagedInstrument() {
        unsetenv("ZQ_COMPONENT_PATH");
        unsetenv("ZQ_DOCUMENTS_ROOT");
    }
    ScratchDir docs;
};

inline Stereo readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Stereo out;
    if (f == nullptr) return out;
    std::vector<float> frames(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    for (sf_count_t i = 0; i < info.frames; ++i) {
        out.left.push_back(frames[std::size_t(i) * std::size_t(info.channels)]);
        out.right.push_back(frames[std::size_t(i) * std::size_t(info.channels) + 1]);
    }
    return out;
}

}  // namespace zq::test
