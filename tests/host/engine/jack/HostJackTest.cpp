// The host graph with the real instrument on a private JACK server (jackd -d dummy, started here):
// the output ports carry what it plays, and the cycles the server missed are said; notes played live
// reach the instrument and, through the host's MIDI connection, switched-on destinations.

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
#include "support/MidiDelivery.h"
#include "support/Patience.h"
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

// The graph plays a held chord on the server's ports: the recorder hears it through the cycles it is held.
// Cycles the server missed meanwhile (JACK's own count of them, its xruns) are said; a loaded machine makes
// the server miss them without a fault of the graph's, so they fail the test only where
// ZQ_STRICT_REALTIME=1 asks for a machine that keeps time. What a missed cycle carried may be lost.
TEST(HostJack, TheGraphPlaysAHeldChordOnTheServersPortsAndSaysWhatCyclesTheServerMissed) {
    ASSERT_FALSE(test::JackServer::jackdPath().empty()) << "jackd is not installed";
    test::JackServer server(48000, 1024);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name() << ":\n" << server.log();
    test::StagedInstrument staged;
    LetGoOfTheLastInstrument letGo;

    const JackHost started = startHost(server.name());
    const auto& engine = started.engine;
    av::JackDriver* jack = started.jack;
    const auto& host = started.host;
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));
    ASSERT_TRUE(engine->isRunning());
    EXPECT_EQ(host->hardwareFormat().sampleRate(), 48000);

    Recorder recorder(server.name());
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));
    // Settled in (the server's first cycles after a new client may run late), then counted: the recorder's
    // cycles are the time the chord is held for (a second and a half of 1024-frame cycles is 70).
    auto cyclesPass = [&](std::uint64_t n) {
        const std::uint64_t from = recorder.cycles();
        return test::waitFor([&] { return recorder.cycles() >= from + n; }, test::kHangSeconds);
    };
    ASSERT_TRUE(cyclesPass(20));
    const std::uint64_t silentBefore = recorder.soundingCycles();
    const std::uint64_t cyclesBefore = jack->processCycles();
    const std::uint64_t xrunsBefore = jack->xrunCount();
    for (const std::uint8_t key : {57, 61, 64, 69}) host->sendMIDI(0x90, key, 80);
    ASSERT_TRUE(cyclesPass(70));
    const std::uint64_t held = recorder.soundingCycles() - silentBefore;
    for (const std::uint8_t key : {57, 61, 64, 69}) host->sendMIDI(0x80, key, 0);
    ASSERT_TRUE(cyclesPass(24));
    const std::uint64_t cycles = jack->processCycles() - cyclesBefore;
    const std::uint64_t xruns = jack->xrunCount() - xrunsBefore;
    host->stopEngine();

    std::printf("The server missed %llu cycles while the chord played (%llu since it started); the graph ran %llu "
                "cycles, the chord sounded in %llu of the 70 it was held for.\n",
                (unsigned long long)xruns, (unsigned long long)jack->xrunCount(), (unsigned long long)cycles,
                (unsigned long long)held);
    ::testing::Test::RecordProperty("xruns", std::to_string(xruns));
    EXPECT_EQ(silentBefore, 0u) << "the graph sounded before the chord";
    // The graph ran the cycles the recorder heard, less those the server missed.
    EXPECT_GE(cycles + xruns + 2, 94u);
    // The chord sounds in the cycles it is held for, from its first (a cycle late at most) to its release;
    // a missed cycle may have carried silence.
    EXPECT_GE(held + 2 * xruns + 4, 70u) << recorder.cycles() << " cycles heard";
    EXPECT_GT(recorder.peak(), 0.01f);
    EXPECT_LE(recorder.peak(), 1.0f);
    if (test::strictRealtime()) {
        EXPECT_EQ(xruns, 0u) << jack->xrunCount() << " in all\n" << server.log();
    }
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
// renders; paused, the driver's client stays active (silent) with the service's ports and every connection
// on it, and the input still arrives. A note sounds each time, and the copy the read block hands to `sendMIDI` (as the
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
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));
    auto hosted = [&] { return midi->jackClientName(client) == jack->clientName(); };
    EXPECT_TRUE(test::waitFor(hosted, test::kHangSeconds)) << midi->jackClientName(client);
    EXPECT_EQ(midi->jackPortName(in), jack->clientName() + ":in");

    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-host-midi-2", &second, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(second, "in", &secondIn, [](const cm::MIDIPacketList*, void*) {}), cm::noErr);
    EXPECT_EQ(midi->jackClientName(second), "zq-host-midi-2");
    const std::string renderPort = midi->jackClientName(second) + ":render";
    EXPECT_TRUE(test::waitFor([&] {
        const auto c = jack->connectionsOf(av::JackDriver::kMIDIPortName);
        return std::find(c.begin(), c.end(), renderPort) != c.end();
    }, test::kHangSeconds));

    test::JackTestClient keyboard(server.name(), "keyboard", true, false);
    Recorder recorder(server.name());
    ASSERT_TRUE(keyboard.ok() && recorder.ok());
    ASSERT_TRUE(recorder.listenTo(jack->clientName()));
    cm::MIDIEndpointRef keys = 0;
    ASSERT_TRUE(test::waitFor([&] { return (keys = sourceNamed(keyboard.outName())) != 0; }, test::kHangSeconds))
        << cm::MIDIGetNumberOfSources() << " sources, " << cm::MIDIGetNumberOfDestinations() << " destinations";
    ASSERT_EQ(cm::MIDIPortConnectSource(in, keys, nullptr), cm::noErr);
    // A note until one arrives (the connection reaches the server's graph a little later); it sounds.
    auto play = [&](bool running, const char* when) {
        SCOPED_TRACE(when);
        judged = running;
        const bool arrived = test::retryUntil([&] {
            const int before = forwarded.load();
            const std::uint64_t heard = recorder.soundingCycles();
            keyboard.send({0x90, 69, 100}, 10);
            const bool on = test::waitFor([&] { return forwarded.load() > before; }, 0.5);
            if (on && running) {
                EXPECT_TRUE(test::waitFor([&] { return recorder.soundingCycles() > heard; }, test::kHangSeconds));
            }
            keyboard.send({0x80, 69, 0}, 10);
            // The release arrives too once the note has (the first note's may yet be on its way).
            test::waitFor([&] { return forwarded.load() > before + (on ? 1 : 0); }, on ? test::kHangSeconds : 0.5);
            return on;
        });
        judged = false;
        return arrived;
    };
    EXPECT_TRUE(play(true, "hosted"));

    // Paused, the driver's client stays in the server's graph: the MIDI ports stay on it, and the
    // recorder's connections to its outputs stay (nobody connects them again).
    host->pauseEngine();
    EXPECT_TRUE(hosted()) << "paused, moved to " << midi->jackClientName(client);
    EXPECT_EQ(midi->jackPortName(in), jack->clientName() + ":in");
    EXPECT_TRUE(play(false, "paused"));
    host->startEngine();
    EXPECT_TRUE(hosted()) << midi->jackClientName(client);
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
    ASSERT_TRUE(test::waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));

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
        }, test::kHangSeconds));
        connection.connectInput(keys);
        connection.setOutputActive(a, true);
        connection.setOutputActive(b, true);

        // The last message to reach a destination after its first `from` events, as status and key.
        auto lastOf = [](test::JackTestClient& destination, std::size_t from = 0) {
            const auto events = destination.waitForEvents(0, 0);
            if (events.size() <= from || events.back().bytes.size() < 2) return std::vector<std::uint8_t>{};
            return std::vector<std::uint8_t>{events.back().bytes[0], events.back().bytes[1]};
        };
        // Notes until one makes it round to both: then the connections are in the server's graph (a note
        // sent before is lost). Each on a key of its own, and then until the last one's release has reached
        // both, so that none is still on its way when the thousand start.
        std::uint8_t warmKey = 21;
        ASSERT_TRUE(test::retryUntil([&] {
            warmKey = std::uint8_t(warmKey == 108 ? 21 : warmKey + 1);
            keyboard.send({0x90, warmKey, 1});
            keyboard.send({0x80, warmKey, 0});
            return test::waitFor([&] { return !lastOf(first).empty() && !lastOf(second).empty(); }, 0.5);
        })) << "no note reached the destinations";
        const std::vector<std::uint8_t> warmRelease = {0x80, warmKey};
        EXPECT_TRUE(test::waitFor([&] { return lastOf(first) == warmRelease && lastOf(second) == warmRelease; },
                                  test::kHangSeconds));
        const std::size_t firstBefore = first.waitForEvents(0, 0).size(), secondBefore = second.waitForEvents(0, 0).size();

        // What the loaded machine costs the server by itself: missed cycles while nothing plays, over as
        // many cycles as the notes take.
        const std::uint64_t restingStart = keyboard.settledXruns(), restingCycle = keyboard.processCount();
        test::waitFor([&] { return keyboard.processCount() >= restingCycle + 3000; }, test::kHangSeconds);
        const std::uint64_t xrunsBefore = keyboard.settledXruns(), sentBefore = standIn->emitted.load();
        const std::uint64_t restingXruns = xrunsBefore - restingStart;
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
            test::waitFor([&] { return keyboard.processCount() >= cycle + 3; }, test::kHangSeconds);
        }
        // Until the last release has reached both (or, where a missed cycle lost it, the wait gives up).
        const std::vector<std::uint8_t> lastPlayed = {played.back()[0], played.back()[1]};
        test::waitFor([&] { return lastOf(first, firstBefore) == lastPlayed && lastOf(second, secondBefore) == lastPlayed; },
                      test::kHangSeconds);
        // A few cycles more for the probes.
        const std::uint64_t lastCycle = keyboard.processCount();
        test::waitFor([&] { return keyboard.processCount() >= lastCycle + 8; }, test::kHangSeconds);
        test::LockProbe::count(false);
        test::AllocationCounter::countOnRealtimeThreads(false);
        const std::uint64_t xruns = keyboard.settledXruns() - xrunsBefore;
        host->setMIDIOutput(nullptr);

        // The instrument passes each note on (its velocity through its own curve) in the order played, and
        // each destination gets what the instrument sent, in its order. A server that misses cycles (a
        // loaded machine without real-time scheduling) loses what they carried and may hand a client a
        // buffer again, or one being rewritten: as many messages as that explains may be missing, come
        // twice or out of their place.
        const auto sent = standIn->sent();
        ASSERT_GE(sent.size(), sentBefore);
        std::vector<std::vector<std::uint8_t>> sentNow, playedNow;
        for (std::size_t k = sentBefore; k < sent.size(); ++k) sentNow.push_back({sent[k][0], sent[k][1]});
        for (const auto& m : played) playedNow.push_back({m[0], m[1]});
        const test::Delivery byInstrument = test::judgeDelivery(sentNow, playedNow);
        for (std::size_t k = 0; k < sentNow.size(); ++k) sentNow[k].push_back(sent[sentBefore + k][2]);
        test::Delivery delivered[2];
        for (std::size_t i = 0; i < 2; ++i) {
            const auto events = (i == 0 ? first : second).waitForEvents(0, 0);
            std::vector<std::vector<std::uint8_t>> arrived;
            for (std::size_t k = i == 0 ? firstBefore : secondBefore; k < events.size(); ++k) arrived.push_back(events[k].bytes);
            delivered[i] = test::judgeDelivery(arrived, sentNow);
        }
        std::printf("The server missed %llu cycles while the notes played (%llu while the host rested as long before). "
                    "Of %zu messages played the instrument sent %s; of those, the first destination got %s, the "
                    "second %s; %llu dropped on the way out.\n",
                    (unsigned long long)xruns, (unsigned long long)restingXruns, played.size(),
                    byInstrument.describe().c_str(), delivered[0].describe().c_str(), delivered[1].describe().c_str(),
                    (unsigned long long)midi->realtimeDropped());
        ::testing::Test::RecordProperty("xruns", std::to_string(xruns));
        // A cycle carries two messages at most.
        const test::Delivery* judged[] = {&byInstrument, &delivered[0], &delivered[1]};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i == 0 ? "by the instrument" : i == 1 ? "to the first destination" : "to the second destination");
            EXPECT_EQ(test::unexplained(*judged[i], xruns, 2), "");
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
