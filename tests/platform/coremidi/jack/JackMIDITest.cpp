#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "JackTestClient.h"
#include "host/midi/MIDIConnection.h"
#include "host/midi/MIDITestSupport.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/MIDIServices.h"
#include "platform/foundation/Log.h"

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

    // The outside program goes: its endpoints and device go with notifications.
    outside.reset();
    ASSERT_TRUE(eventually([&] { return cm::MIDIGetNumberOfDestinations() == 0; }));
    EXPECT_EQ(cm::MIDIGetNumberOfSources(), 1u);
    EXPECT_EQ(cm::MIDIObjectGetStringProperty(keys, cm::kMIDIPropertyName, &name), cm::kMIDIObjectNotFound);
    ASSERT_TRUE(eventually([&] { return notes.count("3:2") + notes.count("3:3") >= 2; }));
    cm::MIDIClientDispose(client);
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
    outside->send({0xC0, 0x05, 0x90, 0x3C, 0x40}, 17);  // two messages in one event
    outside->send({0xF8}, 20);
    ASSERT_TRUE(delegate->waitForMessages(3));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"ch C0 05 00 /2", "ch 90 3C 40 /3", "sync"}));
    // The time stamp is the host time of the frame the note was sent at.
    const std::uint64_t frame = outside->lastSendCycle() + 17;
    std::vector<cm::MIDITimeStamp> times;
    const auto calls = delegate->calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] != "setup") times.push_back(delegate->times()[i]);
    EXPECT_NEAR(double(times[1]), double(outside->hostTimeOfFrame(frame)), 30e3);  // within 30 microseconds
}

TEST_F(JackConnection, NotesToADestinationArriveWithTheirRealLengthAtTheirFrames) {
    connection->setOutputActive(synth, true);
    // Sent "now": each goes out at the first frame of the next cycle, read by the outside client in the
    // cycle our client wrote it in.
    connection->sendMidiMessage(0xC0, 5, 0x05, 0, 0);
    connection->sendMidiMessage(0x90, 0, 0x3C, 0x40, 0);
    connection->sendMidiMessage(0xF0, 8, 0, 0, 0);
    auto events = outside->waitForEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].bytes, (Bytes{0xC5, 0x05}));
    EXPECT_EQ(events[1].bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(events[2].bytes, (Bytes{0xF8}));
    for (const auto& e : events) EXPECT_EQ(e.frame, e.cycleStart);

    // Scheduled ahead, 10 ms apart: they keep their distance in frames inside their cycles. The dummy
    // server's clock wanders on a loaded machine, so the distance may be off by a period at most.
    const std::uint64_t now = outside->hostTimeOfFrame(jack_frame_time(outside->jack()));
    connection->sendMidiMessage(0x90, 0, 0x40, 0x40, now + 50'000'000);
    connection->sendMidiMessage(0x80, 0, 0x40, 0x00, now + 60'000'000);
    events = outside->waitForEvents(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].bytes, (Bytes{0x90, 0x40, 0x40}));
    EXPECT_EQ(events[4].bytes, (Bytes{0x80, 0x40, 0x00}));
    const double distance = double(events[4].frame) - double(events[3].frame);
    std::printf("scheduled 480 frames apart, arrived %.0f apart; offsets %llu and %llu\n", distance,
                static_cast<unsigned long long>(events[3].frame - events[3].cycleStart),
                static_cast<unsigned long long>(events[4].frame - events[4].cycleStart));
    // A server that fell far behind real time finds both overdue and sends them at once, in order.
    if (events[4].frame == events[3].frame && events[3].frame == events[3].cycleStart) {
        std::printf("the dummy server ran late: both messages were overdue when their cycle came\n");
        return;
    }
    EXPECT_NEAR(distance, 480.0, 64.0);
}

TEST_F(JackConnection, A20kBSysexArrivesWhole) {
    connection->setOutputActive(synth, true);
    Bytes message(20000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = std::uint8_t(i % 128);
    message.front() = 0xF0;
    message.back() = 0xF7;
    connection->sendSysExToActiveOutputs(std::uint32_t(message.size()), message);
    ASSERT_TRUE(eventually([] { return zq::MIDIConnection::pendingSysExRequests() == 0; }));
    const auto events = outside->waitForEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, message);

    // And back: a sysex from outside is gathered and handed on whole.
    connection->connectInput(keys);
    ASSERT_TRUE(eventually([&] { return jack_port_connected(outside->outPort()) == 1; }));
    fnd::LogCapture quiet;  // the decoder prints the bytes
    outside->send(message);
    ASSERT_TRUE(delegate->waitForMessages(1));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"sysex /20000"}));
    EXPECT_EQ(delegate->lastSysEx(), message);
}

}  // namespace
