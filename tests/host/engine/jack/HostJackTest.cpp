// The host graph with the real instrument on a private JACK server (jackd -d dummy, started here):
// the output ports carry the piece, cycle after cycle, and the server reports no missed cycles.

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "HostRun.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/jack/JackTestClient.h"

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

// The wrapper made last stays alive (and with it its engine and JACK client) until the next one is made:
// at the end of a test it is replaced while the test's server still runs.
struct LetGoOfTheLastInstrument {
    ~LetGoOfTheLastInstrument() { AudioUnitBase::make(nullptr); }
};

// The host's graph on an engine whose driver is a client of the JACK server `serverName`.
struct JackHost {
    std::shared_ptr<av::AVAudioEngine> engine;
    av::JackDriver* jack;
    std::shared_ptr<AudioEngine> host;
};
JackHost startHost(const std::string& serverName) {
    av::AudioDriverOptions options;
    options.serverName = serverName;
    options.clientName = "zq-host";
    auto engine = std::make_shared<av::AVAudioEngine>();
    auto driver = std::make_unique<av::JackDriver>(options);
    av::JackDriver* jack = driver.get();
    engine->setAudioDriver(std::move(driver));
    fnd::MainQueue::setMainThread();
    return {engine, jack, AudioEngine::make(engine)};
}

TEST(HostJack, TheGraphPlaysThePieceOnTheServersPortsWithoutMissedCycles) {
    ASSERT_FALSE(test::JackServer::jackdPath().empty()) << "jackd is not installed";
    test::JackServer server(48000, 1024);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name() << ":\n" << server.log();
    test::StagedInstrument staged;
    LetGoOfTheLastInstrument letGo;

    const JackHost started = startHost(server.name());
    const auto& engine = started.engine;
    av::JackDriver* jack = started.jack;
    const auto& host = started.host;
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

// Live MIDI through the MIDI service to the engine: its input port passes notes on to the driver's MIDI
// port (re-connected after a pause), the note sounds, and the copy the read block hands to `sendMIDI`
// (as the main screen does) is not scheduled again.
TEST(HostJack, LiveInputReachesTheInstrumentThroughTheDriversMIDIPort) {
    ASSERT_FALSE(test::JackServer::jackdPath().empty()) << "jackd is not installed";
    test::JackServer server(48000, 64);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name() << ":\n" << server.log();
    test::StagedInstrument staged;
    LetGoOfTheLastInstrument letGo;
    ASSERT_EQ(cm::MIDIUseDriver(cm::MIDIDriverKind::jack, {server.name()}), cm::noErr);
    auto* midi = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    ASSERT_NE(midi, nullptr);

    const JackHost started = startHost(server.name());
    av::JackDriver* jack = started.jack;
    const auto& host = started.host;
    std::atomic<int> forwarded{0}, notMarked{0};
    cm::MIDIClientRef client = 0;
    cm::MIDIPortRef in = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-host-midi", &client, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in,
                                               [&](const cm::MIDIPacketList* list, void*) {
                                                   const cm::MIDIPacket& p = list->packet[0];
                                                   if (!cm::MIDIInputIsRendered()) ++notMarked;
                                                   host->sendMIDI(p.data[0], p.data[1], p.data[2]);
                                                   ++forwarded;
                                               }),
              cm::noErr);
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, 30));
    const std::string renderPort = midi->jackClientName(client) + ":render";
    auto passesOn = [&] {
        const auto c = jack->connectionsOf(av::JackDriver::kMIDIPortName);
        return std::find(c.begin(), c.end(), renderPort) != c.end();
    };
    EXPECT_TRUE(test::waitFor(passesOn, 5));
    host->pauseEngine();
    host->startEngine();
    ASSERT_TRUE(test::waitFor(passesOn, 5));

    test::JackTestClient keyboard(server.name(), "keyboard", true, false);
    Recorder recorder(server.name());
    ASSERT_TRUE(keyboard.ok() && recorder.ok());
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));
    cm::MIDIEndpointRef keys = 0;
    ASSERT_TRUE(test::waitFor([&] {
        for (cm::ItemCount i = 0; i < cm::MIDIGetNumberOfSources(); ++i) {
            std::string name;
            const auto ref = cm::MIDIGetSource(i);
            if (cm::MIDIObjectGetStringProperty(ref, cm::kMIDIPropertyDisplayName, &name) == cm::noErr &&
                name == keyboard.outName())
                keys = ref;
        }
        return keys != 0;
    }, 5)) << cm::MIDIGetNumberOfSources() << " sources, " << cm::MIDIGetNumberOfDestinations() << " destinations";
    ASSERT_EQ(cm::MIDIPortConnectSource(in, keys, nullptr), cm::noErr);
    for (int attempt = 0; attempt < 10 && forwarded.load() == 0; ++attempt) {
        keyboard.send({0x90, 69, 100}, 10);
        test::waitFor([&] { return forwarded.load() > 0; }, 0.5);
    }
    ASSERT_GT(forwarded.load(), 0);
    EXPECT_TRUE(test::waitFor([&] { return recorder.soundingCycles() > 0; }, 2));
    EXPECT_EQ(notMarked.load(), 0) << "copies the read block would have sent to the instrument a second time";
    cm::MIDIClientDispose(client);
    host->stopEngine();
    cm::MIDIServer::shared().use(nullptr);
}

}  // namespace
}  // namespace zq
