// The host graph with the real instrument on a private JACK server (jackd -d dummy, started here):
// the output ports carry the piece, cycle after cycle, and the server reports no missed cycles.

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <cmath>

#include "HostRun.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/jack/JackServer.h"

namespace zq {
namespace {

// A second client that listens to the host's output ports.
class Recorder {
public:
    explicit Recorder(const std::string& server) {
        jack_status_t status{};
        client_ = jack_client_open("zq-host-recorder", jack_options_t(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
        if (client_ == nullptr) return;
        left_ = jack_port_register(client_, "in_L", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        right_ = jack_port_register(client_, "in_R", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Recorder::process, this);
        jack_activate(client_);
    }
    ~Recorder() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool ok() const { return client_ != nullptr; }
    bool listenTo(const std::string& client) {
        return jack_connect(client_, (client + ":" + av::JackDriver::kLeftPortName).c_str(), "zq-host-recorder:in_L") == 0 &&
               jack_connect(client_, (client + ":" + av::JackDriver::kRightPortName).c_str(), "zq-host-recorder:in_R") == 0;
    }
    std::uint64_t cycles() const { return cycles_.load(); }
    std::uint64_t soundingCycles() const { return sounding_.load(); }
    float peak() const { return peak_.load(); }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Recorder*>(arg);
        double sum = 0;
        float top = self->peak_.load(std::memory_order_relaxed);
        for (jack_port_t* port : {self->left_, self->right_}) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                sum += double(in[i]) * in[i];
                top = std::max(top, std::fabs(in[i]));
            }
        }
        self->peak_.store(top, std::memory_order_relaxed);
        self->cycles_.fetch_add(1);
        if (std::sqrt(sum / (2.0 * frames)) > 1e-4) self->sounding_.fetch_add(1);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    std::atomic<std::uint64_t> cycles_{0}, sounding_{0};
    std::atomic<float> peak_{0};
};

TEST(HostJack, TheGraphPlaysThePieceOnTheServersPortsWithoutMissedCycles) {
    ASSERT_FALSE(test::JackServer::jackdPath().empty()) << "jackd is not installed";
    test::JackServer server(48000, 1024);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name() << ":\n" << server.log();
    test::StagedInstrument staged;

    av::AudioDriverOptions options;
    options.serverName = server.name();
    options.clientName = "zq-host";
    auto engine = std::make_shared<av::AVAudioEngine>();
    auto driver = std::make_unique<av::JackDriver>(options);
    av::JackDriver* jack = driver.get();
    engine->setAudioDriver(std::move(driver));
    fnd::MainQueue::setMainThread();
    auto host = AudioEngine::make(engine);
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, 30));
    ASSERT_TRUE(engine->isRunning());
    EXPECT_EQ(host->hardwareFormat().sampleRate(), 48000);

    Recorder recorder(server.name());
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));
    // Settled in (the server's first cycles after a new client may run late), then counted.
    test::waitFor([] { return false; }, 0.5);
    const std::uint64_t cyclesBefore = jack->processCycles();
    const std::uint64_t xrunsBefore = jack->xrunCount();
    // A chord for a second and a half, then its release.
    for (const std::uint8_t key : {57, 61, 64, 69}) host->sendMIDI(0x90, key, 80);
    test::waitFor([] { return false; }, 1.5);
    for (const std::uint8_t key : {57, 61, 64, 69}) host->sendMIDI(0x80, key, 0);
    test::waitFor([] { return false; }, 0.5);
    const std::uint64_t cycles = jack->processCycles() - cyclesBefore;
    const std::uint64_t xruns = jack->xrunCount() - xrunsBefore;
    host->stopEngine();

    // 2 s of 1024-frame cycles is about 94; the chord sounds in most of them.
    EXPECT_GT(cycles, 60u);
    EXPECT_GT(recorder.soundingCycles(), 50u) << recorder.cycles() << " cycles heard";
    EXPECT_LE(recorder.peak(), 1.0f);
    EXPECT_EQ(xruns, 0u) << jack->xrunCount() << " in all\n" << server.log();
}

}  // namespace
}  // namespace zq
