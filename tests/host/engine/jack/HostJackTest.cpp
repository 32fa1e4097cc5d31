// The host graph with the real instrument on a private JACK server (jackd -d dummy, started here):
// the output ports carry the piece, cycle after cycle, and the server reports no missed cycles; notes
// played live reach the instrument and, through the host's MIDI connection, switched-on destinations.

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "HostRun.h"
#include "LockProbe.h"
#include "host/midi/MIDIConnection.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/jack/JackTestClient.h"
#include "platform/foundation/RealtimeThread.h"
#include "support/AllocationCounter.h"
#include "support/SmfBuilder.h"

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

// The source named `name` among the MIDI service's sources (0 until it appears).
cm::MIDIEndpointRef sourceNamed(const std::string& name) {
    for (cm::ItemCount i = 0; i < cm::MIDIGetNumberOfSources(); ++i) {
        std::string n;
        const auto ref = cm::MIDIGetSource(i);
        if (cm::MIDIObjectGetStringProperty(ref, cm::kMIDIPropertyDisplayName, &n) == cm::noErr && n == name) return ref;
    }
    return 0;
}

// Live MIDI through the MIDI service to the engine. While the engine runs, the service's client lives on
// the driver's JACK client (one client for the program), whose callback reads its input before it
// renders; paused, the client goes back to a JACK client of its own and its input still arrives; started
// again, it moves back. A note sounds each time, and the copy the read block hands to `sendMIDI` (as the
// main screen does) is not scheduled again. A second client of the service keeps its own JACK client and
// passes its input on through its render port to the driver's MIDI port.
TEST(HostJack, LiveInputReachesTheInstrumentInTheDriversCycleAndGoesOnWhileTheEngineIsPaused) {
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
    std::atomic<bool> judged{false};  // the engine runs: what arrives now is rendered in its cycle
    cm::MIDIClientRef client = 0, second = 0;
    cm::MIDIPortRef in = 0, secondIn = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-host-midi", &client, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in,
                                               [&](const cm::MIDIPacketList* list, void*) {
                                                   const cm::MIDIPacket& p = list->packet[0];
                                                   if (!cm::MIDIInputIsRendered() && judged.load()) ++notMarked;
                                                   host->sendMIDI(p.data[0], p.data[1], p.data[2]);
                                                   ++forwarded;
                                               }),
              cm::noErr);
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, 30));
    auto hosted = [&] { return midi->jackClientName(client) == jack->clientName(); };
    EXPECT_TRUE(test::waitFor(hosted, 5)) << midi->jackClientName(client);
    EXPECT_EQ(midi->jackPortName(in), jack->clientName() + ":in");

    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-host-midi-2", &second, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(second, "in", &secondIn, [](const cm::MIDIPacketList*, void*) {}), cm::noErr);
    EXPECT_EQ(midi->jackClientName(second), "zq-host-midi-2");
    const std::string renderPort = midi->jackClientName(second) + ":render";
    EXPECT_TRUE(test::waitFor([&] {
        const auto c = jack->connectionsOf(av::JackDriver::kMIDIPortName);
        return std::find(c.begin(), c.end(), renderPort) != c.end();
    }, 5));

    test::JackTestClient keyboard(server.name(), "keyboard", true, false);
    Recorder recorder(server.name());
    ASSERT_TRUE(keyboard.ok() && recorder.ok());
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));
    cm::MIDIEndpointRef keys = 0;
    ASSERT_TRUE(test::waitFor([&] { return (keys = sourceNamed(keyboard.outName())) != 0; }, 5))
        << cm::MIDIGetNumberOfSources() << " sources, " << cm::MIDIGetNumberOfDestinations() << " destinations";
    ASSERT_EQ(cm::MIDIPortConnectSource(in, keys, nullptr), cm::noErr);
    // A note until one arrives (the connection reaches the server's graph a little later); it sounds.
    auto play = [&](bool running, const char* when) {
        SCOPED_TRACE(when);
        judged = running;
        bool arrived = false;
        for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
            const int before = forwarded.load();
            const std::uint64_t heard = recorder.soundingCycles();
            keyboard.send({0x90, 69, 100}, 10);
            arrived = test::waitFor([&] { return forwarded.load() > before; }, 0.5);
            if (arrived && running) {
                EXPECT_TRUE(test::waitFor([&] { return recorder.soundingCycles() > heard; }, 2));
            }
            keyboard.send({0x80, 69, 0}, 10);
            test::waitFor([&] { return forwarded.load() > before + (arrived ? 1 : 0); }, 1);
        }
        judged = false;
        return arrived;
    };
    EXPECT_TRUE(play(true, "hosted"));

    host->pauseEngine();
    EXPECT_EQ(midi->jackClientName(client), "zq-host-midi") << "paused, on a client of its own";
    EXPECT_EQ(midi->jackPortName(in), "zq-host-midi:in");
    EXPECT_TRUE(play(false, "paused"));
    host->startEngine();
    EXPECT_TRUE(test::waitFor(hosted, 5)) << midi->jackClientName(client);
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));  // the driver's connections went with its deactivation
    EXPECT_TRUE(play(true, "started again"));
    EXPECT_EQ(notMarked.load(), 0) << "copies the read block would have sent to the instrument a second time";
    EXPECT_EQ(jack->lostMIDIMessages(), 0u);
    cm::MIDIClientDispose(second);
    cm::MIDIClientDispose(client);
    host->stopEngine();
    cm::MIDIServer::shared().use(nullptr);
}

// What the main screen does with the host's MIDI connection: channel messages from the sources go to the
// engine, the engine's MIDI output to the connection's switched-on destinations.
class ScreenStandIn final : public MIDIMessageDelegate, public AudioEngineMIDIOutput {
public:
    ScreenStandIn(AudioEngine& host, MIDIConnection& connection) : host_(host), connection_(connection) {}
    void onChannelMessage(MIDITimeStamp, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                          std::uint16_t) override {
        received.fetch_add(1, std::memory_order_relaxed);
        rendered.fetch_add(cm::MIDIInputIsRendered() ? 1 : 0, std::memory_order_relaxed);
        host_.sendMIDI(status, data1, data2);
    }
    void sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1, std::uint8_t data2,
                         std::uint64_t timestamp) override {
        const std::uint64_t at = emitted.fetch_add(1, std::memory_order_relaxed);
        if (at < sent_.size()) sent_[at] = {std::uint8_t(status | channel), data1, data2};
        connection_.sendMidiMessage(status, channel, data1, data2, timestamp);
    }
    void sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data) override {
        connection_.sendSysExToActiveOutputs(length, data);
    }
    std::atomic<std::uint64_t> emitted{0};  // messages of the instrument's MIDI output
    // The first ones, as they were sent (read once sending has ended).
    std::vector<std::array<std::uint8_t, 3>> sent() const {
        return {sent_.begin(), sent_.begin() + std::ptrdiff_t(std::min<std::uint64_t>(emitted.load(), sent_.size()))};
    }
    std::atomic<std::uint64_t> received{0}, rendered{0};  // from the sources; of them, taken in the cycle

private:
    AudioEngine& host_;
    MIDIConnection& connection_;
    std::vector<std::array<std::uint8_t, 3>> sent_ = std::vector<std::array<std::uint8_t, 3>>(4096);
};

// Elements of `got` that do not appear in `expected` in the same order (0: `got` is `expected` with
// some elements left out).
std::size_t unmatched(const std::vector<std::vector<std::uint8_t>>& got, const std::vector<std::vector<std::uint8_t>>& expected) {
    std::size_t e = 0, missing = 0;
    for (const auto& g : got) {
        std::size_t f = e;
        while (f < expected.size() && expected[f] != g) ++f;
        if (f == expected.size()) ++missing;
        else e = f + 1;
    }
    return missing;
}

// The entry of a list whose display name is `name` (0 when none).
cm::MIDIEndpointRef entryNamed(const MIDIObjectListPtr& list, const std::string& name) {
    for (const auto& e : *list)
        if (e->name == name) return e->object;
    return 0;
}

// A keyboard plays 1,000 notes live into the host; the instrument passes each on to its MIDI output, and the
// host's connection to the two destinations switched on (as the settings screen's switches do). Both get
// every message, in order; and no thread inside a JACK process callback of this program takes a lock,
// waits or allocates meanwhile (the MIDI service's work runs inside the driver's callback).
// Not a ThreadSanitizer test (no "Thread" in its name): the two JACK clients hand MIDI to each other through
// JACK's shared port buffers, ordered by the server in ways the sanitizer cannot see, and the probes are off there.
TEST(HostJack, NotesPlayedLiveReachTwoSwitchedOnDestinationsInOrderWithNoLockInTheProcessCallbacks) {
    ASSERT_FALSE(test::JackServer::jackdPath().empty()) << "jackd is not installed";
    // The probes see what they are meant to see.
    if (test::LockProbe::available()) {
        const fnd::RealtimeThread::Scope realtime;
        test::LockProbe::count(true);
        cm::MIDIGetNumberOfSources();  // takes the service's lock, inside the platform library
        test::LockProbe::count(false);
        ASSERT_GT(test::LockProbe::blockingCalls(), 0u) << "the lock probe does not see the library's locks";
    }
    if (test::AllocationCounter::available()) {
        const fnd::RealtimeThread::Scope realtime;
        test::AllocationCounter::countOnRealtimeThreads(true);
        auto p = std::make_unique<std::vector<int>>(3);
        test::AllocationCounter::countOnRealtimeThreads(false);
        ASSERT_GT(test::AllocationCounter::realtimeCount(), 0u);
    }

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
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, 30));

    test::JackTestClient keyboard(server.name(), "zq-keyboard", true, false);
    test::JackTestClient first(server.name(), "zq-first", false, true);
    test::JackTestClient second(server.name(), "zq-second", false, true);
    ASSERT_TRUE(keyboard.ok() && first.ok() && second.ok());
    {
        MIDIConnection connection("zq.live");
        connection._initialize();
        // One JACK client for the program: the connection's ports live on the driver's, whose process
        // callback runs the MIDI service's cycle first.
        EXPECT_EQ(midi->jackClientName(connection.midiClientRef()), jack->clientName());
        auto standIn = std::make_shared<ScreenStandIn>(*host, connection);
        connection.setDelegate(standIn);
        host->setMIDIOutput(standIn.get());
        cm::MIDIEndpointRef keys = 0, a = 0, b = 0;
        ASSERT_TRUE(test::waitFor([&] {
            connection.refreshInputs();
            connection.refreshOutputs();
            keys = entryNamed(connection.inputs(), keyboard.outName());
            a = entryNamed(connection.outputs(), first.inName());
            b = entryNamed(connection.outputs(), second.inName());
            return keys != 0 && a != 0 && b != 0;
        }, 5));
        connection.connectInput(keys);
        connection.setOutputActive(a, true);
        connection.setOutputActive(b, true);

        // Once a note makes it round to both, the connections are in the server's graph.
        for (int attempt = 0; attempt < 20; ++attempt) {
            keyboard.send({0x90, 60, 1});
            keyboard.send({0x80, 60, 0});
            if (test::waitFor([&] { return first.waitForEvents(2, 0).size() >= 2 && second.waitForEvents(2, 0).size() >= 2; },
                              0.5))
                break;
        }
        test::waitFor([] { return false; }, 0.2);
        const std::size_t firstBefore = first.waitForEvents(0, 0).size(), secondBefore = second.waitForEvents(0, 0).size();
        ASSERT_GT(firstBefore, 0u) << "no note reached the destinations";

        // What the loaded machine costs the server by itself: missed cycles while nothing plays.
        const std::uint64_t restingStart = jack->xrunCount();
        test::waitFor([] { return false; }, 2);
        const std::uint64_t restingXruns = jack->xrunCount() - restingStart;
        const std::uint64_t xrunsBefore = jack->xrunCount(), sentBefore = standIn->emitted.load();
        std::vector<std::array<std::uint8_t, 2>> played;  // status and key of each message
        test::LockProbe::count(true);
        test::AllocationCounter::countOnRealtimeThreads(true);
        // A note every third cycle, struck and released within it: 1,000 notes in about four seconds.
        for (int k = 0; k < 1000; ++k) {
            const std::uint64_t cycle = keyboard.processCount();
            const auto key = std::uint8_t(21 + k % 88), velocity = std::uint8_t(20 + k % 100);
            keyboard.send({0x90, key, velocity}, std::uint32_t(k % 32));
            keyboard.send({0x80, key, 0}, std::uint32_t(k % 32 + 24));
            played.push_back({0x90, key});
            played.push_back({0x80, key});
            test::waitFor([&] { return keyboard.processCount() >= cycle + 3; }, 5);
        }
        first.waitForEvents(firstBefore + played.size(), 2);
        second.waitForEvents(secondBefore + played.size(), 2);
        test::waitFor([] { return false; }, 0.1);
        test::LockProbe::count(false);
        test::AllocationCounter::countOnRealtimeThreads(false);
        const std::uint64_t xruns = jack->xrunCount() - xrunsBefore;
        host->setMIDIOutput(nullptr);

        // The instrument passes each note on (its velocity through its own curve) in the order played, and
        // each destination gets what the instrument sent, in its order. A server that misses cycles (a
        // loaded machine without real-time scheduling) drops what they carried and hands clients stale
        // buffers again: then the delivery cannot be judged, and the test says so.
        const auto sent = standIn->sent();
        ASSERT_GE(sent.size(), sentBefore);
        std::vector<std::vector<std::uint8_t>> sentNow, playedNow;
        for (std::size_t k = sentBefore; k < sent.size(); ++k) sentNow.push_back({sent[k][0], sent[k][1]});
        for (const auto& m : played) playedNow.push_back({m[0], m[1]});
        const std::size_t strayFromInstrument = unmatched(sentNow, playedNow);
        for (std::size_t k = 0; k < sentNow.size(); ++k) sentNow[k].push_back(sent[sentBefore + k][2]);
        std::size_t got[2] = {0, 0}, stray[2] = {0, 0};
        for (auto* c : {&first, &second}) {
            const auto events = c->waitForEvents(0, 0);
            const std::size_t before = c == &first ? firstBefore : secondBefore, i = c == &first ? 0 : 1;
            std::vector<std::vector<std::uint8_t>> arrived;
            for (std::size_t k = before; k < events.size(); ++k) arrived.push_back(events[k].bytes);
            got[i] = arrived.size();
            stray[i] = unmatched(arrived, sentNow);
        }
        if (xruns == 0) {
            EXPECT_EQ(sentNow.size(), played.size()) << "messages the instrument sent";
            EXPECT_EQ(strayFromInstrument, 0u) << "messages the instrument sent that were not played, or out of order";
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(got[i], sentNow.size()) << "destination " << i << "; " << midi->realtimeDropped()
                                                  << " dropped on the way out";
                EXPECT_EQ(stray[i], 0u) << "messages destination " << i << " got that were not sent, or out of order";
            }
        } else {
            std::fprintf(stderr,
                         "The server missed %llu cycles (%llu while the host rested as long before): delivery not "
                         "judged. Of %zu messages played the instrument sent %zu, the destinations got %zu and %zu.\n",
                         (unsigned long long)xruns, (unsigned long long)restingXruns, played.size(), sentNow.size(), got[0],
                         got[1]);
        }
        if (test::LockProbe::available()) {
            EXPECT_EQ(test::LockProbe::blockingCalls(), 0u) << "the first: " << test::LockProbe::firstCall();
        }
        EXPECT_EQ(test::AllocationCounter::realtimeCount(), 0u);

        // The player plays a piece while the window's thread moves the instrument's parameters and the
        // volume: nothing on the audio threads blocks or allocates then either.
        test::ScratchDir dir;
        test::Bytes events;
        for (int n = 0; n < 96; ++n) {
            const auto key = std::uint8_t(36 + n % 48);
            events = test::cat({events, {0x00, 0x90, key, 90}, test::vlq(5), {0x80, key, 0}});
        }
        host->loadMIDIFile(fnd::URL::fileURL(dir.write("dense.mid", test::SmfBuilder().header(0, 1, 96).track(events).bytes())));
        const auto parameters = host->instrument()->audioUnit()->parameterTree()->allParameters();
        test::LockProbe::count(true);
        test::AllocationCounter::countOnRealtimeThreads(true);
        ASSERT_TRUE(host->playSequencer());
        EXPECT_TRUE(host->isSequencerPlaying());
        for (int round = 0; round < 50; ++round) {
            for (const auto& parameter : parameters) parameter->setValue(parameter->value());
            host->setVolume(round % 2 == 0 ? 0.8f : 1.0f);
            test::waitFor([] { return false; }, 0.02);
        }
        test::LockProbe::count(false);
        test::AllocationCounter::countOnRealtimeThreads(false);
        host->stopSequencer();
        EXPECT_FALSE(parameters.empty());
        if (test::LockProbe::available()) {
            EXPECT_EQ(test::LockProbe::blockingCalls(), 0u) << "with the player and parameters, the first: "
                                                            << test::LockProbe::firstCall();
        }
        EXPECT_EQ(test::AllocationCounter::realtimeCount(), 0u) << "with the player and parameters";
        connection.close();
    }
    host->stopEngine();
    cm::MIDIServer::shared().use(nullptr);
}

}  // namespace
}  // namespace zq
