#pragma once
// Helpers of the host engine's tests: a small instrument registered in memory under the real
// instrument's description (it records the MIDI scheduled into it, plays a sine while a note is held,
// and can emit MIDI), a delegate and a MIDI output that record what reaches them, and waiting with
// the main queue pumped.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "host/engine/AudioEngine.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "support/Patience.h"

namespace zq::test {

using Bytes = std::vector<std::uint8_t>;

// Pumps the main queue (and the run loop's timers) until `done`; the default deadline only bounds a hang.
inline bool waitFor(const std::function<bool()>& done, double seconds = kHangSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        fnd::RunLoop::main().runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fnd::RunLoop::main().runReady();
    return true;
}

struct Scheduled {
    au::AUEventSampleTime time;
    std::uint8_t cable;
    Bytes bytes;
    bool operator==(const Scheduled&) const = default;
};

class FakeInstrument : public au::AUAudioUnit {
public:
    FakeInstrument() {
        outputBusses().replaceBusses({std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat::standard(48000, 2))});
        schedule_ = [this](au::AUEventSampleTime time, std::uint8_t cable, std::size_t length, const std::uint8_t* bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            scheduled_.push_back({time, cable, Bytes(bytes, bytes + length)});
            if (length == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) level_ = float(bytes[2]) / 127.0f;
            if (length == 3 && ((bytes[0] & 0xF0) == 0x80 || ((bytes[0] & 0xF0) == 0x90 && bytes[2] == 0))) level_ = 0;
        };
    }
    std::vector<std::string> MIDIOutputNames() const override { return {"Fake MIDI OUT"}; }
    const au::AUScheduleMIDIEventBlock& scheduleMIDIEventBlock() const override { return schedule_; }

    // While a note is held: a 440 Hz sine at velocity / 127 times 0.5. Messages queued with `emit`
    // go to the MIDI output block in the next render call.
    au::AUInternalRenderBlock internalRenderBlock() override {
        return [this](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*, au::AUAudioFrameCount frames,
                      au::NSInteger, au::AudioBufferList* out, const au::AURenderEvent*,
                      const au::AURenderPullInputBlock&) -> au::OSStatus {
            const float level = level_.load();
            for (std::uint32_t i = 0; i < frames; ++i) {
                const float s = level * 0.5f * float(std::sin(phase_));
                phase_ += 2 * std::numbers::pi * 440.0 / 48000.0;
                for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c) static_cast<float*>(out->mBuffers[c].mData)[i] = s;
            }
            if (pendingEmit_.load()) {
                if (auto block = MIDIOutputEventBlock()) {
                    for (const auto& m : emit_) block(0, 0, m.size(), m.data());
                }
                pendingEmit_ = false;
            }
            return au::noErr;
        };
    }

    std::vector<Scheduled> scheduled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return scheduled_;
    }
    void clearScheduled() {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled_.clear();
    }
    // Set before the engine renders; sent once by the next render call.
    void emit(std::vector<Bytes> messages) {
        emit_ = std::move(messages);
        pendingEmit_ = true;
    }
    bool emitted() const { return !pendingEmit_.load(); }

    // A "player" message channel as the instrument has one: it writes down the operations and keeps a
    // playing flag that the pause, stop and continue operations set.
    std::shared_ptr<au::AUMessageChannel> messageChannelFor(const std::string& name) override {
        if (name != "player") return nullptr;
        struct Channel : au::AUMessageChannel {
            explicit Channel(FakeInstrument& owner) : owner(owner) {}
            fnd::PlistDictionary callAudioUnit(const fnd::PlistDictionary& message) override {
                const auto it = message.find("operation");
                const std::string op = it != message.end() && it->second.string() ? *it->second.string() : "";
                if (op != "status") {
                    std::lock_guard<std::mutex> lock(owner.mutex_);
                    owner.playerOperations_.push_back(op);
                }
                if (op == "pauseSequencer" || op == "stopSequencer") owner.playerPlaying = false;
                if (op == "continueSequencer") owner.playerPlaying = true;
                return {{"playing", owner.playerPlaying.load()}};
            }
            FakeInstrument& owner;
        };
        return std::make_shared<Channel>(*this);
    }
    std::atomic<bool> playerPlaying{false};
    std::vector<std::string> playerOperations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return playerOperations_;
    }

private:
    std::vector<std::string> playerOperations_;
    au::AUScheduleMIDIEventBlock schedule_;
    mutable std::mutex mutex_;
    std::vector<Scheduled> scheduled_;
    std::atomic<float> level_{0};
    double phase_ = 0;
    std::vector<Bytes> emit_;
    std::atomic<bool> pendingEmit_{false};
};

// The view controller of the fake: the factory itself.
class FakeFactory : public au::AUAudioUnitFactory {
public:
    explicit FakeFactory(std::shared_future<void> gate, bool fail) : gate_(std::move(gate)), fail_(fail) {}
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& d) override {
        if (gate_.valid()) gate_.wait();
        if (fail_) return fnd::Error{-10875, "the fake refuses"};
        auto unit = au::AUAudioUnit::make<FakeInstrument>(d, 0);
        if (!unit) return unit.error();
        return std::shared_ptr<au::AUAudioUnit>(*unit);
    }

private:
    std::shared_future<void> gate_;
    bool fail_;
};

// Registers fake components for the test's life (in memory, so they come before the folders).
class FakeComponents {
public:
    ~FakeComponents() {
        open();
        for (auto t : tokens_) au::AudioComponentRegistry::shared().unregisterComponent(t);
    }
    void add(const au::AudioComponentDescription& d, const std::string& name, bool fail = false) {
        auto gate = gate_;
        tokens_.push_back(au::AudioComponentRegistry::shared().registerComponent(
            d, name, 1, [gate, fail] { return std::make_shared<FakeFactory>(gate, fail); }));
    }
    // The instrument under the real one's description (flags 0, as the manifest has).
    void addInstrument(bool fail = false) {
        add({au::kAudioUnitType_MusicDevice, au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0}, "RKVN: Fake Instrument", fail);
    }
    // Instantiations wait until `open` (call before adding).
    void hold() { gate_ = promise_.get_future().share(); }
    void open() {
        if (gate_.valid() && !opened_) {
            promise_.set_value();
            opened_ = true;
        }
    }

private:
    std::vector<au::AudioComponentToken> tokens_;
    std::promise<void> promise_;
    std::shared_future<void> gate_;
    bool opened_ = false;
};

class RecordingDelegate : public AudioEngineDelegate {
public:
    void onSequencerState(const std::string& state) override { record("state " + state); }
    void onMIDIFileLoaded(const fnd::URL& url) override { record("loaded " + url.path()); }
    void onInstrumentMIDI(std::uint8_t s, std::uint8_t d1, std::uint8_t d2) override { midi.push_back({s, d1, d2}); }
    void onInstrumentSysEx(const std::vector<std::uint8_t>& data) override { sysex.push_back(data); }
    void onSequencerProgress(double position, double length) override { progress.push_back({position, length}); }
    void onSequencerFinished() override { record("finished"); }

    void record(std::string s) { events.push_back(std::move(s)); }
    std::vector<std::string> events;
    std::vector<Bytes> midi;
    std::vector<Bytes> sysex;
    std::vector<std::pair<double, double>> progress;
};

class RecordingMIDIOutput : public AudioEngineMIDIOutput {
public:
    void sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t d1, std::uint8_t d2,
                         std::uint64_t timestamp) override {
        std::lock_guard<std::mutex> lock(mutex);
        shortMessages.push_back({status, channel, d1, d2, std::uint8_t(timestamp)});
    }
    void sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data) override {
        std::lock_guard<std::mutex> lock(mutex);
        sysex.push_back({length, data});
    }
    std::mutex mutex;
    std::vector<Bytes> shortMessages;  // status, channel, data1, data2, timestamp
    std::vector<std::pair<std::uint32_t, Bytes>> sysex;
};

}  // namespace zq::test
