/*
 * Gives tests a temporary directory and a fixture that pulls audio out of an engine synchronously,
 * on the calling thread. A test calls start first, which registers the fake, builds the engine and
 * host and by default waits for the instrument; render then collects slice after slice into two
 * float vectors. TearDown releases a held instantiation before it stops the host and drains the
 * main queue.
 */
#pragma once
// An AudioEngine on an engine rendered by hand (64-frame slices at 48 kHz), with the fake instrument.

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "HostFixtures.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace zq::test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-host-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs the string's writable buffer.
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // The stream is a temporary, closed and flushed when this statement ends, before the path
        // is returned.
        std::ofstream(file(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return file(name);
    }

private:
    std::filesystem::path path_;
};

struct Stereo {
    std::vector<float> left, right;
};

// Renders `frames` frames of the engine's output in slices of `slice`.
inline Stereo renderManually(av::AVAudioEngine& engine, std::size_t frames, std::uint32_t slice = 64) {
    Stereo out;
    auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(48000, 2), slice);
    for (std::size_t done = 0; done < frames; done += slice) {
        // The last slice may be short: 100 frames in slices of 64 render as 64, then 36.
        const auto n = std::uint32_t(std::min<std::size_t>(slice, frames - done));
        EXPECT_EQ(engine.renderOffline(n, *buffer), av::AVAudioEngineManualRenderingStatus::Success);
        const float* l = buffer->floatChannelData()[0];
        const float* r = buffer->floatChannelData()[1];
        out.left.insert(out.left.end(), l, l + n);
        out.right.insert(out.right.end(), r, r + n);
    }
    return out;
}

class ManualEngineTest : public ::testing::Test {
protected:
    void start(bool hold = false) {
        // The gate must exist before addInstrument, because add copies it into the factory's
        // closure.
        if (hold) fakes.hold();
        fakes.addInstrument();
        engine = std::make_shared<av::AVAudioEngine>();
        ASSERT_TRUE(engine->enableManualRenderingMode(av::AVAudioFormat(48000, 2), 64).ok());
        host = AudioEngine::make(engine);
        host->setDelegate(delegate);
        host->setMIDIOutput(&output);
        if (!hold) {
            ASSERT_TRUE(waitFor([&] { return host->isInstrumentReady(); }, kLoadingSeconds));
        }
    }
    // The cast is unchecked, so call this only once the instrument is ready.
    FakeInstrument& fake() { return static_cast<FakeInstrument&>(*host->instrument()->audioUnit0()); }
    Stereo render(std::size_t frames) { return renderManually(*engine, frames); }

    void TearDown() override {
        fakes.open();
        if (host) host->stopEngine();
        host.reset();
        fnd::MainQueue::drain();
    }

    FakeComponents fakes;
    std::shared_ptr<av::AVAudioEngine> engine;
    std::shared_ptr<AudioEngine> host;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    RecordingMIDIOutput output;
};

}  // namespace zq::test
