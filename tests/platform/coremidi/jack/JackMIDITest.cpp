#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "JackTestClient.h"
#include "host/midi/MIDIConnection.h"
#include "host/midi/MIDITestSupport.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/MIDIServices.h"
#include "platform/foundation/Log.h"
#include "support/MidiDelivery.h"
#include "support/Patience.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zq::test::eventually;
using zq::test::JackServer;
using zq::test::JackTestClient;

// One dummy server for all tests of this program, at 64-frame periods.
class JackMIDI : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(JackServer::jackdPath().empty()) << "jackd is not installed; these tests need it";
        server = new JackServer(48000, 64);
    }
    static void TearDownTestSuite() {
        cm::MIDIServer::shared().use(nullptr);
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ready()) << "jackd -d dummy did not start:\n" << server->log();
        fnd::MainQueue::drain();
        ASSERT_EQ(cm::MIDIUseDriver(cm::MIDIDriverKind::jack, {server->name()}), cm::noErr);
    }
    void TearDown() override {
        cm::MIDIServer::shared().use(nullptr);
        fnd::MainQueue::drain();
    }

    static cm::MIDIEndpointRef find(bool source, const std::string& displayName) {
        const std::size_t n = source ? cm::MIDIGetNumberOfSources() : cm::MIDIGetNumberOfDestinations();
        for (std::size_t i = 0; i < n; ++i) {
            const auto ref = source ? cm::MIDIGetSource(i) : cm::MIDIGetDestination(i);
            std::string name;
            if (cm::MIDIObjectGetStringProperty(ref, cm::kMIDIPropertyDisplayName, &name) == cm::noErr &&
                name == displayName)
                return ref;
        }
        return 0;
    }

    static JackServer* server;
};
JackServer* JackMIDI::server = nullptr;

// The count of missed cycles the delivery tests judge by: a miss the server saw is in it once settled,
// however late the client's notification thread tells it. A client that overruns its cycle by far makes
// the server miss one.
TEST_F(JackMIDI, AMissedCycleIsCountedOnceTheCountIsSettled) {
    JackTestClient counter(server->name(), "zq-counter", false, false);
    ASSERT_TRUE(counter.ok());
    struct Overrun {
        std::atomic<bool> asked{false}, done{false};
    } overrun;
    jack_status_t status{};
    jack_client_t* slow = jack_client_open("zq-slow", jack_options_t(JackNoStartServer | JackServerName), &status,
                                           server->name().c_str());
    ASSERT_NE(slow, nullptr);
    jack_set_process_callback(
        slow,
        [](jack_nframes_t, void* arg) {
            auto& o = *static_cast<Overrun*>(arg);
            if (o.asked.exchange(false)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // some 40 periods
                o.done = true;
            }
            return 0;
        },
        &overrun);
    jack_activate(slow);
    for (int round = 0; round < 3; ++round) {
        const std::uint64_t before = counter.settledXruns();
        overrun.asked = true;
        ASSERT_TRUE(eventually([&] { return overrun.done.load(); }));
        overrun.done = false;
        // The server has run on since: it has seen the overrun.
        const std::uint64_t cycle = counter.processCount();
        ASSERT_TRUE(eventually([&] { return counter.processCount() >= cycle + 4; }));
        EXPECT_GT(counter.settledXruns(), before) << "round " << round;
    }
    av::closeJackClient(slow);
}

// The JACK library walks a processing client's port list in its notification thread whenever the
// server's graph changes; a port added or removed meanwhile on another thread can crash the test. The
// count is settled with ports of a client that does not process.
TEST_F(JackMIDI, SettlingTheCountAddsNoPortToTheProcessingClient) {
    JackTestClient counter(server->name(), "zq-counter", false, false);
    ASSERT_TRUE(counter.ok());
    struct Seen {
        jack_client_t* client = nullptr;
        std::mutex mutex;
        std::vector<std::string> ports;
    } seen;
    jack_status_t status{};
    seen.client = jack_client_open("zq-seer", jack_options_t(JackNoStartServer | JackServerName), &status,
                                   server->name().c_str());
    ASSERT_NE(seen.client, nullptr);
    jack_set_port_registration_callback(
        seen.client,
        [](jack_port_id_t id, int registered, void* arg) {
            auto& s = *static_cast<Seen*>(arg);
            jack_port_t* port = registered != 0 ? jack_port_by_id(s.client, id) : nullptr;
            if (port == nullptr) return;
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.ports.push_back(jack_port_name(port));
        },
        &seen);
    jack_activate(seen.client);
    counter.settledXruns();
    const auto syncPorts = [&] {
        std::vector<std::string> out;
        const std::lock_guard<std::mutex> lock(seen.mutex);
        for (const std::string& p : seen.ports)
            if (p.find(":sync-") != std::string::npos) out.push_back(p);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return syncPorts().size() >= 2; })) << "the settling ports were not seen";
    for (const std::string& port : syncPorts())
        EXPECT_NE(port.rfind(counter.name() + ":", 0), 0u) << port << " was added to the client that processes";
    av::closeJackClient(seen.client);
}

struct Notes {
    std::mutex mutex;
    std::vector<std::string> seen;
    cm::MIDINotifyBlock block() {
        return [this](const cm::MIDINotification* n) {
            std::string text = std::to_string(n->messageID);
            if (n->messageID == cm::kMIDIMsgObjectAdded || n->messageID == cm::kMIDIMsgObjectRemoved)
                text += ":" + std::to_string(static_cast<const cm::MIDIObjectAddRemoveNotification*>(n)->childType);
            if (n->messageID == cm::kMIDIMsgPropertyChanged)
                text += ":" + static_cast<const cm::MIDIObjectPropertyChangeNotification*>(n)->propertyName;
            std::lock_guard lock(mutex);
            seen.push_back(text);
        };
    }
    long count(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::count(seen.begin(), seen.end(), text);
    }
};

TEST_F(JackMIDI, PortsOfOtherClientsComeAndGoWithNotifications) {
    Notes notes;
    cm::MIDIClientRef client = 0;
    cm::MIDIPortRef in = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-watch", &client, notes.block()), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in, nullptr), cm::noErr);
    auto outside = std::make_unique<JackTestClient>(server->name(), "outside");
    ASSERT_TRUE(outside->ok());
    cm::MIDIEndpointRef keys = 0, synth = 0;
    ASSERT_TRUE(eventually([&] {
        keys = find(true, outside->outName());
        synth = find(false, outside->inName());
        return keys != 0 && synth != 0;
    }));
    // Our own ports are never endpoints.
    EXPECT_EQ(cm::MIDIGetNumberOfSources(), 1u);
    EXPECT_EQ(cm::MIDIGetNumberOfDestinations(), 1u);
    std::string name;
    ASSERT_EQ(cm::MIDIObjectGetStringProperty(keys, cm::kMIDIPropertyName, &name), cm::noErr);
    EXPECT_EQ(name, "keys");
    cm::MIDIEntityRef entity = 0;
    cm::MIDIDeviceRef device = 0;
    cm::MIDIEndpointGetEntity(keys, &entity);
    cm::MIDIEntityGetDevice(entity, &device);
    ASSERT_EQ(cm::MIDIObjectGetStringProperty(device, cm::kMIDIPropertyName, &name), cm::noErr);
    EXPECT_EQ(name, "outside");
    ASSERT_TRUE(eventually([&] { return notes.count("2:2") == 1 && notes.count("2:3") == 1; }));
    EXPECT_GE(notes.count("1"), 2);

    // Another program renames its port.
    JackTestClient second(server->name(), "second", true, false);
    cm::MIDIEndpointRef secondKeys = 0;
    ASSERT_TRUE(eventually([&] { return (secondKeys = find(true, second.outName())) != 0; }));
    ASSERT_EQ(jack_port_rename(second.jack(), second.outPort(), "pads"), 0);
    ASSERT_TRUE(eventually([&] { return notes.count("4:name") == 1; }));
    ASSERT_EQ(cm::MIDIObjectGetStringProperty(secondKeys, cm::kMIDIPropertyName, &name), cm::noErr);
    EXPECT_EQ(name, "pads");
    EXPECT_EQ(find(true, "second:pads"), secondKeys);  // same reference after the rename

    // The outside program goes: its endpoints and device go with notifications (its two ports may go
    // in two reads of the server's graph).
    outside.reset();
    ASSERT_TRUE(eventually([&] { return cm::MIDIGetNumberOfDestinations() == 0 && cm::MIDIGetNumberOfSources() == 1; }));
    EXPECT_EQ(cm::MIDIObjectGetStringProperty(keys, cm::kMIDIPropertyName, &name), cm::kMIDIObjectNotFound);
    ASSERT_TRUE(eventually([&] { return notes.count("3:2") + notes.count("3:3") >= 2; }));
    cm::MIDIClientDispose(client);
}

TEST_F(JackMIDI, AClientDisposedInItsOwnReadBlockStopsCleanly) {
    JackTestClient outside(server->name(), "outside", true, false);
    ASSERT_TRUE(outside.ok());
    cm::MIDIClientRef client = 0;
    cm::MIDIPortRef in = 0;
    std::atomic<int> reads{0};
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("zq-self", &client, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in,
                                               [&](const cm::MIDIPacketList*, void*) {
                                                   if (reads++ == 0) cm::MIDIClientDispose(client);
                                               }),
              cm::noErr);
    cm::MIDIEndpointRef keys = 0;
    ASSERT_TRUE(eventually([&] { return (keys = find(true, outside.outName())) != 0; }));
    ASSERT_EQ(cm::MIDIPortConnectSource(in, keys, nullptr), cm::noErr);
    zq::test::retryUntil([&] {
        outside.send({0x90, 0x3C, 0x40});
        return eventually([&] { return reads.load() > 0; }, 0.5);
    });
    ASSERT_EQ(reads.load(), 1);
    // Gone with its port: what the outside client sends now reaches no one.
    ASSERT_TRUE(eventually([&] { return !cm::MIDIServer::shared().exists(in); }));
    outside.send({0x80, 0x3C, 0x00});
    EXPECT_FALSE(eventually([&] { return reads.load() > 1; }, 0.2));
    EXPECT_TRUE(eventually([&] { return cm::MIDIClientDispose(client) == cm::kMIDIInvalidClient; }));
}

class JackConnection : public JackMIDI {
protected:
    void SetUp() override {
        JackMIDI::SetUp();
        outside = std::make_unique<JackTestClient>(server->name(), "outside");
        ASSERT_TRUE(outside->ok());
        connection = std::make_unique<zq::MIDIConnection>("org.zq.jacktest");
        connection->setDelegate(delegate);
        connection->_initialize();
        ASSERT_TRUE(eventually([&] {
            keys = find(true, outside->outName());
            synth = find(false, outside->inName());
            return keys != 0 && synth != 0;
        }));
        connection->refreshInputs();
        connection->refreshOutputs();
    }
    void TearDown() override {
        connection.reset();
        outside.reset();
        JackMIDI::TearDown();
    }
    std::unique_ptr<JackTestClient> outside;
    std::unique_ptr<zq::MIDIConnection> connection;
    std::shared_ptr<zq::test::RecordingDelegate> delegate = std::make_shared<zq::test::RecordingDelegate>();
    cm::MIDIEndpointRef keys = 0, synth = 0;
};

TEST_F(JackConnection, ANoteFromOutsideReachesTheDelegate) {
    connection->connectInput(keys);
    fnd::MainQueue::drain();
    ASSERT_TRUE(eventually([&] { return jack_port_connected(outside->outPort()) == 1; }));
    // A JACK client that is late for a cycle misses that cycle's input: on a loaded machine an event may
    // be lost on the server's side, so it is sent again until it arrives.
    auto sendUntil = [&](const Bytes& bytes, std::uint32_t offset, std::size_t messages) {
        return zq::test::retryUntil([&] {
            outside->send(bytes, offset);
            return delegate->waitForMessages(messages, 0.5);
        });
    };
    ASSERT_TRUE(sendUntil({0xC0, 0x05, 0x90, 0x3C, 0x40}, 17, 2));  // two messages in one event
    const std::uint64_t sentAt = outside->lastSendHostTime();
    ASSERT_TRUE(sendUntil({0xF8}, 20, 3));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"ch C0 05 00 /2", "ch 90 3C 40 /3", "sync"}));
    // The time stamp is the host time of the frame the note was sent at, as the server's clock told it in
    // that cycle (a client that ran late on a loaded machine reads a later cycle's clock: a period or
    // two later).
    std::vector<cm::MIDITimeStamp> times;
    const auto calls = delegate->calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] != "setup") times.push_back(delegate->times()[i]);
    EXPECT_NEAR(double(times[1]), double(sentAt), 2.5 * 64 / 48000.0 * 1e9);
}

// Sends a group of messages until the outside client has received all of them: a JACK client that is
// late for a cycle misses what arrives in it, so on a loaded machine a group may lose messages on the
// server's side. Returns the last group received whole (its events end the record), or nothing.
std::vector<JackTestClient::Event> sendUntilWhole(JackTestClient& outside, const std::vector<Bytes>& group,
                                                  const std::function<void()>& send) {
    std::vector<JackTestClient::Event> tail;
    zq::test::retryUntil([&] {
        send();
        const auto events = outside.waitForEvents(outside.waitForEvents(0, 0).size() + group.size(), 1.0);
        if (events.size() < group.size()) return false;
        tail.assign(events.end() - std::ptrdiff_t(group.size()), events.end());
        bool whole = true;
        for (std::size_t i = 0; i < group.size(); ++i) whole = whole && tail[i].bytes == group[i];
        if (!whole) tail.clear();
        return whole;
    });
    return tail;
}

// Records, with each channel message, whether the renderer already had it.
class RenderedRecorder : public zq::test::RecordingDelegate {
public:
    void onChannelMessage(cm::MIDITimeStamp ts, std::uint8_t s, std::uint8_t d1, std::uint8_t d2,
                          std::uint16_t length) override {
        {
            std::lock_guard lock(mutex_);
            rendered_.push_back(cm::MIDIInputIsRendered());
        }
        RecordingDelegate::onChannelMessage(ts, s, d1, d2, length);
    }
    std::vector<bool> rendered() const {
        std::lock_guard lock(mutex_);
        return rendered_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> rendered_;
};

TEST_F(JackConnection, WholeMessagesReachTheRendererAtTheirFrameAndTheDelegateStill) {
    auto recorder = std::make_shared<RenderedRecorder>();
    connection->setDelegate(recorder);
    JackTestClient renderer(server->name(), "renderer", false, true);
    ASSERT_TRUE(renderer.ok());
    auto* jack = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    jack->setInputRenderer(renderer.inName());
    jack_port_t* rendererIn = jack_port_by_name(renderer.jack(), renderer.inName().c_str());
    ASSERT_TRUE(eventually([&] { return jack_port_connected(rendererIn) == 1; }));
    connection->connectInput(keys);

    // A note goes on in its cycle at its frame, and is decoded for the delegate as well.
    zq::test::retryUntil([&] {
        outside->send({0x90, 0x3C, 0x40}, 17);
        return !renderer.waitForEvents(1, 0.5).empty();
    });
    const auto events = renderer.waitForEvents(1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(events[0].frame - events[0].cycleStart, 17u);
    ASSERT_TRUE(recorder->waitForMessages(events.size()));
    EXPECT_EQ(recorder->messages()[0], "ch 90 3C 40 /3");
    EXPECT_EQ(recorder->rendered(), std::vector<bool>(recorder->rendered().size(), true));

    // Two messages in one event are not one whole message: only the delegate's way has them.
    auto programChange = [&] {
        const auto m = recorder->messages();
        return std::size_t(std::find(m.begin(), m.end(), "ch C0 05 00 /2") - m.begin());
    };
    zq::test::retryUntil([&] {
        outside->send({0xC0, 0x05, 0x90, 0x3D, 0x40}, 5);
        return eventually([&] { return programChange() + 1 < recorder->messages().size(); }, 0.5);
    });
    const std::size_t at = programChange();
    ASSERT_LT(at + 1, recorder->messages().size());
    EXPECT_EQ(recorder->messages()[at + 1], "ch 90 3D 40 /3");
    EXPECT_FALSE(recorder->rendered()[at]);
    EXPECT_FALSE(recorder->rendered()[at + 1]);
    for (const auto& e : renderer.waitForEvents(0, 0)) EXPECT_EQ(e.bytes, (Bytes{0x90, 0x3C, 0x40}));
}

TEST_F(JackConnection, NotesToADestinationArriveWithTheirRealLengthAtTheirFrames) {
    connection->setOutputActive(synth, true);
    // Sent "now": each goes out at the first frame of the next cycle, read by the outside client in the
    // cycle our client wrote it in.
    auto* jack = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    auto events = sendUntilWhole(*outside, {{0xC5, 0x05}, {0x90, 0x3C, 0x40}, {0xF8}}, [&] {
        connection->sendMidiMessage(0xC0, 5, 0x05, 0, 0);
        connection->sendMidiMessage(0x90, 0, 0x3C, 0x40, 0);
        connection->sendMidiMessage(0xF0, 8, 0, 0, 0);
    });
    ASSERT_EQ(events.size(), 3u) << "our client wrote " << jack->eventsWritten(connection->midiClientRef())
                                 << " events in " << jack->cyclesRun(connection->midiClientRef()) << " cycles";
    for (const auto& e : events) EXPECT_EQ(e.frame, e.cycleStart);

    // Scheduled ahead, 10 ms apart: they keep their distance in frames inside their cycles. The dummy
    // server's clock wanders on a loaded machine (its period estimate follows late wake-ups), so the
    // distance may be off by up to two periods.
    events = sendUntilWhole(*outside, {{0x90, 0x40, 0x40}, {0x80, 0x40, 0x00}}, [&] {
        const std::uint64_t now = outside->hostTimeOfFrame(jack_frame_time(outside->jack()));
        connection->sendMidiMessage(0x90, 0, 0x40, 0x40, now + 50'000'000);
        connection->sendMidiMessage(0x80, 0, 0x40, 0x00, now + 60'000'000);
    });
    ASSERT_EQ(events.size(), 2u);
    const double distance = double(events[1].frame) - double(events[0].frame);
    std::printf("scheduled 480 frames apart, arrived %.0f apart; offsets %llu and %llu\n", distance,
                static_cast<unsigned long long>(events[0].frame - events[0].cycleStart),
                static_cast<unsigned long long>(events[1].frame - events[1].cycleStart));
    // A server that fell behind real time finds a message overdue when its cycle comes and sends it at
    // the cycle's first frame: then only the order is checked.
    if (events[0].frame == events[0].cycleStart || events[1].frame == events[1].cycleStart) {
        std::printf("the dummy server ran late: a message was overdue when its cycle came\n");
        EXPECT_LE(events[0].frame, events[1].frame);
        return;
    }
    EXPECT_NEAR(distance, 480.0, 128.0);
}

// A destination switched off is let go on the server too: no port of ours stays connected to it. Switched on
// again, it is connected and reached again.
TEST_F(JackConnection, ADestinationSwitchedOffIsDisconnectedOnTheServer) {
    connection->setOutputActive(synth, true);
    ASSERT_TRUE(eventually([&] { return jack_port_connected(outside->inPort()) == 1; }));
    connection->setOutputActive(synth, false);
    EXPECT_TRUE(eventually([&] { return jack_port_connected(outside->inPort()) == 0; }))
        << jack_port_connected(outside->inPort()) << " connections left";
    connection->setOutputActive(synth, true);
    ASSERT_TRUE(eventually([&] { return jack_port_connected(outside->inPort()) == 1; }));
    const auto events = sendUntilWhole(*outside, {{0x90, 0x3C, 0x40}}, [&] { connection->sendMidiMessage(0x90, 0, 0x3C, 0x40, 0); });
    EXPECT_EQ(events.size(), 1u);
}

// A keyboard unplugged and plugged in again: its JACK client goes and comes back under the same name. Its
// source and destination keep their references, stay switched on (though the lists were counted while it
// was away) and are connected again, also when they were seen before the client started (the server
// refuses to connect them until then); a client under another name is new and switched off.
TEST_F(JackConnection, AClientBackUnderItsNameKeepsItsEndpointsSwitchedOnAndConnected) {
    connection->connectInput(keys);
    connection->setOutputActive(synth, true);
    fnd::MainQueue::drain();
    ASSERT_TRUE(eventually(
        [&] { return jack_port_connected(outside->outPort()) == 1 && jack_port_connected(outside->inPort()) == 1; }));
    outside.reset();
    ASSERT_TRUE(eventually([&] { return cm::MIDIGetNumberOfSources() == 0 && cm::MIDIGetNumberOfDestinations() == 0; }));
    connection->refreshInputs();
    connection->refreshOutputs();
    EXPECT_TRUE(connection->inputs()->empty());
    EXPECT_TRUE(connection->outputs()->empty());

    outside = std::make_unique<JackTestClient>(server->name(), "outside", true, true, /*active=*/false);
    ASSERT_TRUE(outside->ok());
    ASSERT_EQ(outside->name(), "outside");
    // Another client coming and going makes the service read the graph while this one has not started.
    JackTestClient(server->name(), "passing", false, false).close();
    ASSERT_TRUE(eventually([&] { return find(true, outside->outName()) != 0 && find(false, outside->inName()) != 0; }));
    EXPECT_EQ(find(true, outside->outName()), keys);
    EXPECT_EQ(find(false, outside->inName()), synth);
    outside->activate();
    connection->refreshInputs();
    connection->refreshOutputs();
    ASSERT_EQ(connection->inputs()->size(), 1u);
    ASSERT_EQ(connection->outputs()->size(), 1u);
    EXPECT_TRUE(connection->inputs()->at(0)->active);
    EXPECT_TRUE(connection->outputs()->at(0)->active);
    ASSERT_TRUE(eventually(
        [&] { return jack_port_connected(outside->outPort()) == 1 && jack_port_connected(outside->inPort()) == 1; }));
    // Its notes reach the delegate, and ours reach it.
    EXPECT_TRUE(zq::test::retryUntil([&] {
        outside->send({0x90, 0x3C, 0x40});
        return delegate->waitForMessages(1, 0.5);
    }));
    const auto events = sendUntilWhole(*outside, {{0x90, 0x3D, 0x40}}, [&] { connection->sendMidiMessage(0x90, 0, 0x3D, 0x40, 0); });
    EXPECT_EQ(events.size(), 1u);

    // Another name is another device.
    JackTestClient other(server->name(), "other", true, false);
    cm::MIDIEndpointRef otherKeys = 0;
    ASSERT_TRUE(eventually([&] { return (otherKeys = find(true, other.outName())) != 0; }));
    EXPECT_NE(otherKeys, keys);
    connection->refreshInputs();
    for (const auto& e : *connection->inputs()) EXPECT_EQ(e->active.load(), e->object == keys) << e->name;
}

TEST_F(JackConnection, A20kBSysexArrivesWhole) {
    connection->setOutputActive(synth, true);
    Bytes message(20000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = std::uint8_t(i % 128);
    message.front() = 0xF0;
    message.back() = 0xF7;
    // A JACK client late for a cycle misses its input: on a loaded machine the message is sent again.
    auto* jack = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    std::vector<JackTestClient::Event> events;
    zq::test::retryUntil([&] {
        connection->sendSysExToActiveOutputs(std::uint32_t(message.size()), message);
        EXPECT_TRUE(eventually([] { return zq::MIDIConnection::pendingSysExRequests() == 0; }));
        events = outside->waitForEvents(1, 1.0);
        return !events.empty();
    });
    ASSERT_EQ(events.size(), 1u) << "our client wrote " << jack->eventsWritten(connection->midiClientRef())
                                 << " events in " << jack->cyclesRun(connection->midiClientRef()) << " cycles";
    EXPECT_EQ(events[0].bytes, message);

    // And back: a sysex from outside is gathered and handed on whole.
    connection->connectInput(keys);
    ASSERT_TRUE(eventually([&] { return jack_port_connected(outside->outPort()) == 1; }));
    fnd::LogCapture quiet;  // the decoder prints the bytes
    zq::test::retryUntil([&] {
        outside->send(message);
        return delegate->waitForMessages(1, 2);
    });
    ASSERT_TRUE(delegate->waitForMessages(1));
    for (const auto& m : delegate->messages()) EXPECT_EQ(m, "sysex /20000");  // each sent copy whole
    EXPECT_EQ(delegate->lastSysEx(), message);
}

// The audio driver of the process takes the connection's client onto its own JACK client while it is
// open, and gives it back when it closes. Notes played in from outside and notes sent out keep flowing while the
// driver starts and stops: each arrives once, in order, and what arrives while the driver runs reaches its
// MIDI input callback once (judged when the server missed no cycle).
TEST_F(JackConnection, TheClientMovesOntoTheAudioDriversClientAndBackWithoutLosingOrRepeatingMessages) {
    av::AudioDriverOptions options;
    options.serverName = server->name();
    options.clientName = "zq-driver";
    av::JackDriver driver(options);
    std::mutex mutex;
    std::vector<Bytes> rendered;
    driver.setMIDIInputCallback([&](std::uint32_t, const std::uint8_t* bytes, std::size_t length) {
        std::lock_guard lock(mutex);  // the test's own recording; the driver does not need it
        if (rendered.size() < rendered.capacity()) rendered.emplace_back(bytes, bytes + length);
    });
    rendered.reserve(4096);
    auto render = [](const au::AudioTimeStamp&, av::AVAudioFrameCount frames, au::AudioBufferList& list) {
        for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b)
            std::fill_n(static_cast<float*>(list.mBuffers[b].mData), frames, 0.0f);
    };
    auto* jack = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    const cm::MIDIClientRef client = connection->midiClientRef();
    const std::string ownName = jack->jackClientName(client);
    connection->connectInput(keys);
    connection->setOutputActive(synth, true);
    // A loaded server may refuse the driver's client for longer than the driver asks (the driver says
    // so in the log): it is started again, within the hang bound, as one would press play again.
    const auto start = [&] { return eventually([&] { return static_cast<bool>(driver.start(render)); }); };
    ASSERT_TRUE(start());
    ASSERT_EQ(jack->jackClientName(client), driver.clientName());
    EXPECT_NE(driver.clientName(), ownName);
    // Ours, not endpoints: the driver's ports and ours on it.
    EXPECT_TRUE(eventually([&] { return find(false, driver.clientName() + ":" + av::JackDriver::kMIDIPortName) == 0; }));

    // Once a note has gone round both ways, the connections are in the server's graph.
    ASSERT_TRUE(eventually([&] {
        outside->send({0x90, 1, 1});
        connection->sendMidiMessage(0xB0, 0, 1, 1, 0);
        return delegate->waitForMessages(1, 0.2) && !outside->waitForEvents(1, 0.2).empty();
    }));
    const std::size_t inBefore = delegate->messages().size(), outBefore = outside->waitForEvents(0, 0).size();
    // The server's count, through a client that stays on it while the driver comes and goes.
    const std::uint64_t xrunsBefore = outside->settledXruns();
    constexpr int kNotes = 900;
    std::atomic<bool> done{false}, stopped{false};
    std::atomic<int> moves{0};
    std::thread player([&] {
        for (int i = 0; i < kNotes && !stopped; ++i) {
            // Spread over three moves at least, however long a move takes on a loaded machine.
            while (moves.load() < 3 * i / kNotes && !stopped) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::uint64_t cycle = outside->processCount();
            outside->send({0x90, std::uint8_t(i % 128), std::uint8_t(1 + i / 128)}, std::uint32_t(i % 64));
            connection->sendMidiMessage(0xB0, 0, std::uint8_t(i % 128), std::uint8_t(i / 128), 0);
            while (outside->processCount() < cycle + 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    while (!done) {
        driver.close();
        EXPECT_EQ(jack->jackClientName(client), ownName);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (!start()) {
            ADD_FAILURE() << "the driver did not start again";
            stopped = true;
            break;
        }
        EXPECT_EQ(jack->jackClientName(client), driver.clientName());
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ++moves;
    }
    player.join();
    if (stopped) return;
    EXPECT_GE(moves.load(), 3);
    // Until the last of each has arrived (or, where a missed cycle lost it, the wait gives up).
    const std::string lastIn = fmt::format("ch 90 {:02X} {:02X} /3", (kNotes - 1) % 128, 1 + (kNotes - 1) / 128);
    const Bytes lastOut = {0xB0, std::uint8_t((kNotes - 1) % 128), std::uint8_t((kNotes - 1) / 128)};
    eventually([&] {
        const auto m = delegate->messages();
        const auto e = outside->waitForEvents(0, 0);
        return m.size() > inBefore && m.back() == lastIn && e.size() > outBefore && e.back().bytes == lastOut;
    });
    const std::uint64_t xruns = outside->settledXruns() - xrunsBefore;

    const auto messages = delegate->messages();
    const std::vector<std::string> in(messages.begin() + std::ptrdiff_t(inBefore), messages.end());
    const auto events = outside->waitForEvents(0, 0);
    std::vector<Bytes> out;
    for (std::size_t k = outBefore; k < events.size(); ++k) out.push_back(events[k].bytes);
    std::vector<std::string> expectedIn;
    std::vector<Bytes> expectedOut;
    for (int i = 0; i < kNotes; ++i) {
        expectedIn.push_back(fmt::format("ch 90 {:02X} {:02X} /3", i % 128, 1 + i / 128));
        expectedOut.push_back({0xB0, std::uint8_t(i % 128), std::uint8_t(i / 128)});
    }
    std::size_t renderedCount = 0, renderedOnce = 0;
    {
        std::lock_guard lock(mutex);
        renderedCount = rendered.size();
        renderedOnce = std::set<Bytes>(rendered.begin(), rendered.end()).size();
    }
    EXPECT_GT(renderedCount, 0u);
    // A server that misses cycles loses what they carried and may hand a client a buffer again, or one
    // being rewritten: as many messages as that explains (a cycle carries one each way) may be missing,
    // come twice or out of their place; the test says how many cycles were missed.
    const zq::test::Delivery delivered = zq::test::judgeDelivery(in, expectedIn), sent = zq::test::judgeDelivery(out, expectedOut);
    std::printf("The server missed %llu cycles. In: %s; out: %s, of %d; the driver's callback took %zu, %zu different.\n",
                static_cast<unsigned long long>(xruns), delivered.describe().c_str(), sent.describe().c_str(), kNotes,
                renderedCount, renderedOnce);
    ::testing::Test::RecordProperty("xruns", std::to_string(xruns));
    for (const zq::test::Delivery& d : {delivered, sent}) EXPECT_EQ(zq::test::unexplained(d, xruns, 1), "");
    EXPECT_LE(renderedCount - renderedOnce, zq::test::explainedByMissedCycles(xruns, 1))
        << "the driver's callback took a note twice";
    driver.close();
}

}  // namespace
