/*
 * Tests zq::MIDIConnection against a virtual MIDI bus that can refuse calls, hold SysEx and inject
 * input, and checks the log text, the recorded delegate calls and what the bus captured. The
 * fixture installs a fresh bus for each of its tests; most of them then call open, act on the
 * connection or the bus, and let queued work run before they read results, because log lines pass
 * through the main queue. Further tests cover status code names, the packet ring and sending from
 * a second thread while the output list is replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MIDITestSupport.h"
#include "host/midi/MIDIConnection.h"
#include "host/midi/PacketStack.h"
#include "platform/coremidi/MIDINetworkSession.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/VirtualMIDIBus.h"
#include "platform/foundation/Log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zq::test::eventually;

std::vector<std::string> nonEmpty(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A connection on a fresh virtual bus with one keyboard (a source and a destination) and a synth
// (a destination). Log lines are captured after the main queue has run.
class Connection : public ::testing::Test {
protected:
    // Work left on the main queue by an earlier test is run before the new bus is installed, so it
    // cannot touch this test's devices. The bus starts with one source, keys, and two
    // destinations, keyboardIn before synthIn, and tests rely on that order in lists and sends.
    void SetUp() override {
        fnd::MainQueue::drain();
        bus = &cm::VirtualMIDIBus::install();
        keyboard = bus->addDevice("Keyboard");
        keys = bus->addSource(keyboard, "Keys");
        keyboardIn = bus->addDestination(keyboard, "Keys In");
        synth = bus->addDevice("Synth");
        synthIn = bus->addDestination(synth, "Synth In");
    }
    // The connection is destroyed while the server still has its bus, so what it disposes of can
    // still be reached. Then the bus is detached and the remaining queued work is run.
    void TearDown() override {
        connection.reset();
        cm::MIDIServer::shared().use(nullptr);
        fnd::MainQueue::drain();
    }
    // Not part of SetUp, so a test can first change the bus, for instance add a third destination,
    // or build its own connection. The delegate is set before _initialize so that it is there for
    // the first notifications.
    void open() {
        connection = std::make_unique<zq::MIDIConnection>("org.zq.test");
        connection->setDelegate(delegate);
        connection->_initialize();
        settle();
    }
    // Flush comes first because delivering what the bus holds can put new work on the main queue;
    // the other way round, that work would still be waiting when a test reads the log.
    void settle() {
        cm::VirtualMIDIBus::flush();
        fnd::MainQueue::drain();
    }
    // Searches one list by endpoint reference, not by name, and returns nullptr when the reference
    // isn't in it. Tests that dereference the result directly rely on the endpoint being listed. A
    // refresh replaces the list, so an entry must be looked up again afterwards.
    std::shared_ptr<zq::MIDIObject> entry(const zq::MIDIObjectListPtr& list, cm::MIDIEndpointRef ref) {
        for (const auto& e : *list)
            if (e->object == ref) return e;
        return nullptr;
    }

    cm::VirtualMIDIBus* bus = nullptr;
    cm::MIDIDeviceRef keyboard = 0, synth = 0;
    cm::MIDIEndpointRef keys = 0, keyboardIn = 0, synthIn = 0;
    std::shared_ptr<zq::test::RecordingDelegate> delegate = std::make_shared<zq::test::RecordingDelegate>();
    std::unique_ptr<zq::MIDIConnection> connection;
};

// Builds a connection per case and checks that client and ports are named base plus suffix, so
// org.zq.test gives org.zq.test.MIDIClient. The first nine log lines that aren't blank are then
// read by position: the network session, then the client, then the two ports. A stray earlier line
// would shift them, hence the settle before each capture.
TEST_F(Connection, InitialiseNamesClientAndPortsAfterTheBundle) {
    struct Case {
        std::string identifier, base;
    };
    for (const Case& c : {Case{"org.zq.test", "org.zq.test"}, Case{"", "com.Velkaro.MIDI"}}) {
        settle();
        fnd::LogCapture log;
        zq::MIDIConnection conn(c.identifier);
        conn._initialize();
        settle();
        auto& server = cm::MIDIServer::shared();
        EXPECT_EQ(server.clientName(conn.midiClientRef()), c.base + ".MIDIClient");
        EXPECT_EQ(server.portName(conn.inputPortRef()), c.base + ".MIDIInput");
        EXPECT_EQ(server.portName(conn.outputPortRef()), c.base + ".MIDIOutput");
        const auto lines = nonEmpty(log.lines());
        ASSERT_GE(lines.size(), 9u) << log.text();
        EXPECT_EQ(lines[0], "MIDIConnectivity::enableNetwork(): Info: Wir haben versucht, die MIDI Netzwerk Sitzung zu "
                            "aktivieren. Resultat: ");
        // Without the user's consent the network session stays off.
        EXPECT_EQ(lines[1], "- [net session enabled]: false");
        EXPECT_EQ(lines[2], "- [net session networkPort]: 5004");
        EXPECT_EQ(lines[5], "MIDIConnectivity::_initialize(): Info: MIDI Connections werden initialisiert.");
        EXPECT_EQ(lines[6], "MIDIConnectivity::_initialize(): Info: Die App wurde erfolgreich als MIDI Klient registriert.");
        EXPECT_EQ(lines[7], "MIDIConnectivity::_initialize(): Info: Ein globaler MIDI IN Port '" + c.base +
                                ".MIDIInput' wurde erzeugt.");
        EXPECT_EQ(lines[8], "MIDIConnectivity::_initialize(): Info: Ein globaler MIDI OUT Port '" + c.base +
                                ".MIDIOutput' wurde erzeugt.");
        conn.close();
    }
}

// Each case names a member function of the bus that makes one creation step fail, and tells which
// references must still be nonzero afterwards. A failed client leaves both ports at zero as well,
// while a failed input port doesn't stop the output port from being created, and the other way
// round. The failure is reset with noErr after each round, as the cases share one bus.
TEST_F(Connection, CreationFailuresAreLoggedWithTheirStatus) {
    struct Case {
        void (cm::VirtualMIDIBus::*fail)(cm::OSStatus);
        std::string line;
        bool client, in, out;
    };
    const Case cases[] = {
        {&cm::VirtualMIDIBus::failClientCreation,
         "MIDIConnectivity::_initialize(): Fehler: Die App konnte nicht als MIDI Klient registriert werden.", false,
         false, false},
        {&cm::VirtualMIDIBus::failInputPortCreation,
         "MIDIConnectivity::_initialize(): Fehler: Ein MIDI IN Port konnte nicht erzeugt werden.", true, false, true},
        {&cm::VirtualMIDIBus::failOutputPortCreation,
         "MIDIConnectivity::_initialize(): Fehler: Ein MIDI OUT Port konnte nicht erzeugt werden.", true, true, false},
    };
    for (const Case& c : cases) {
        (bus->*c.fail)(cm::kMIDIServerStartErr);
        settle();
        fnd::LogCapture log;
        zq::MIDIConnection conn("org.zq.test");
        conn._initialize();
        settle();
        const auto lines = nonEmpty(log.lines());
        auto at = std::find(lines.begin(), lines.end(), c.line);
        ASSERT_NE(at, lines.end()) << log.text();
        // at[1] and at[2] are read next, so three elements must remain from at on; at + 3 may
        // equal end, because the last one read lies just before it.
        ASSERT_LE(at + 3, lines.end());
        EXPECT_EQ(at[1], "Error: -10839");
        EXPECT_EQ(at[2], "kMIDIServerStartErr");
        EXPECT_EQ(conn.midiClientRef() != 0, c.client);
        EXPECT_EQ(conn.inputPortRef() != 0, c.in);
        EXPECT_EQ(conn.outputPortRef() != 0, c.out);
        (bus->*c.fail)(cm::noErr);
        conn.close();
    }
}

// Follows one source through rename, removal and return. The choice hangs on the endpoint
// reference: the same reference comes back active, even after a refresh that no longer listed it,
// while the same name under a new reference starts inactive. The last part checks the return of an
// output in the same way.
TEST_F(Connection, RefreshKeepsChoicesByReferenceEvenWhileAway) {
    open();
    auto drum = bus->addSource(synth, "Drum Pads");
    connection->refreshInputs();
    ASSERT_EQ(connection->inputs()->size(), 2u);
    connection->connectInput(drum);
    EXPECT_TRUE(entry(connection->inputs(), drum)->active);
    EXPECT_FALSE(entry(connection->inputs(), keys)->active);

    // A rename keeps the choice; the list keeps the platform's order.
    bus->rename(drum, "Pads");
    connection->refreshInputs();
    EXPECT_TRUE(entry(connection->inputs(), drum)->active);
    EXPECT_EQ(connection->inputs()->at(1)->object, drum);
    EXPECT_EQ(connection->inputs()->at(1)->name, "Synth Drum Pads");

    // Gone and back with the same reference before a refresh: still active.
    bus->remove(drum);
    // The third argument gives the source its earlier reference; left out, as further down, the
    // bus assigns a new one.
    bus->addSource(synth, "Drum Pads", drum);
    connection->refreshInputs();
    EXPECT_TRUE(entry(connection->inputs(), drum)->active);

    // A refresh while it is away (a keyboard unplugged, the settings open) keeps the choice: back under its
    // reference it is switched on and listened to again, and its notes reach the delegate.
    bus->remove(drum);
    connection->refreshInputs();
    EXPECT_EQ(entry(connection->inputs(), drum), nullptr);
    EXPECT_TRUE(bus->connections().empty());
    bus->addSource(synth, "Drum Pads", drum);
    connection->refreshInputs();
    EXPECT_TRUE(entry(connection->inputs(), drum)->active);
    using Link = std::pair<cm::MIDIPortRef, cm::MIDIEndpointRef>;
    EXPECT_EQ(bus->connections(), (std::vector<Link>{{connection->inputPortRef(), drum}}));
    bus->inject(drum, Bytes{0x90, 0x3C, 0x40});
    // Adding and removing sources also gives the delegate setup calls, so this waits for a message
    // instead of counting calls.
    ASSERT_TRUE(delegate->waitForMessages(1));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"ch 90 3C 40 /3"}));

    // Switched off, it stays off when it goes and comes back.
    connection->disconnectInput(drum);
    bus->remove(drum);
    connection->refreshInputs();
    bus->addSource(synth, "Drum Pads", drum);
    connection->refreshInputs();
    EXPECT_FALSE(entry(connection->inputs(), drum)->active);
    EXPECT_TRUE(bus->connections().empty());

    // Back under a new reference: a new entry, inactive.
    connection->connectInput(drum);
    bus->remove(drum);
    const auto renewed = bus->addSource(synth, "Drum Pads");
    EXPECT_NE(renewed, drum);
    connection->refreshInputs();
    EXPECT_FALSE(entry(connection->inputs(), renewed)->active);

    // No destinations at all: the list empties even with active entries.
    connection->refreshOutputs();
    connection->setOutputActive(synthIn, true);
    bus->remove(keyboard);
    bus->remove(synth);
    connection->refreshOutputs();
    EXPECT_TRUE(connection->outputs()->empty());

    // The synth plugged in again under its references: switched on as it was, and played to.
    bus->addDestination(bus->addDevice("Synth", false, synth), "Synth In", synthIn);
    connection->refreshOutputs();
    ASSERT_EQ(connection->outputs()->size(), 1u);
    EXPECT_TRUE(entry(connection->outputs(), synthIn)->active);
    // The pair of output port and destination is prepared by the refresh itself, before the first
    // message is sent.
    EXPECT_EQ(bus->preparedSends(), (std::vector<Link>{{connection->outputPortRef(), synthIn}}));
    connection->sendMidiMessage(0x90, 0, 0x40, 0x50, 0);
    settle();
    ASSERT_EQ(bus->sent().size(), 1u);
    EXPECT_EQ(bus->sent()[0].destination, synthIn);
}

// While property reads fail, the list entry is still made, with an empty name and ID 0, whereas
// getName called directly returns a placeholder text. Once reads work again, both getters give
// real values, so a failure isn't remembered.
TEST_F(Connection, UnreadableNamesGiveEmptyNamesAndZeroIDs) {
    open();
    bus->failPropertyReads(keys);
    fnd::LogCapture log;
    connection->refreshInputs();
    EXPECT_EQ(connection->getName(keys), "<has no name>");
    settle();
    auto e = entry(connection->inputs(), keys);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "");
    EXPECT_EQ(e->uid, 0);
    EXPECT_TRUE(log.contains(
        "MIDIConnectivity::getID(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.\n"));
    EXPECT_TRUE(log.contains(
        "MIDIConnectivity::getName(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.\n"));
    EXPECT_TRUE(log.contains("Error: -10842\nkMIDIObjectNotFound\n")) << log.text();
    bus->failPropertyReads(keys, false);
    EXPECT_NE(connection->getID(keys), 0);
    EXPECT_EQ(connection->getName(keys), "Keys");
}

// Takes one source through its states in order: disconnect before any connect, refused connect,
// accepted connect, input, disconnect. The log is compared as a whole where exactly one line is
// due, so an extra line fails the test too. After the refused connect the entry must stay inactive
// and the input port must count as unconnected.
TEST_F(Connection, ConnectAndDisconnectSources) {
    open();
    connection->refreshInputs();
    fnd::LogCapture log;
    // Before any source was connected, disconnecting does nothing at all.
    connection->disconnectInput(keys);
    settle();
    EXPECT_EQ(log.text(), "");

    bus->failConnect(keys, cm::kMIDINotPermitted);
    connection->connectInput(keys);
    settle();
    EXPECT_FALSE(entry(connection->inputs(), keys)->active);
    EXPECT_FALSE(connection->isInportConnected());
    EXPECT_TRUE(log.contains("MIDIConnectivity::connectInput(): Fehler: Eine MIDI Quelle (" + std::to_string(keys) +
                             ") konnte nicht zum MIDI IN Port hinzugefügt werden.\nError: -10844\nkMIDINotPermitted\n"))
        << log.text();

    bus->failConnect(keys, cm::noErr);
    log.clear();
    connection->connectInput(keys);
    settle();
    EXPECT_TRUE(entry(connection->inputs(), keys)->active);
    EXPECT_EQ(bus->connections().size(), 1u);
    EXPECT_EQ(log.text(), "MIDIConnectivity::connectInput(): Info: Eine MIDI Quelle (" + std::to_string(keys) +
                              ") wurde zum MIDI IN Port hinzugefügt.\n");

    // A note from the keyboard reaches the delegate with its bytes and time stamp.
    bus->inject(keys, Bytes{0x90, 0x3C, 0x40}, 77);
    ASSERT_TRUE(delegate->waitForCount(1));
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"ch 90 3C 40 /3"}));
    EXPECT_EQ(delegate->times(), (std::vector<cm::MIDITimeStamp>{77}));

    log.clear();
    connection->disconnectInput(keys);
    settle();
    const std::string port = std::to_string(connection->inputPortRef());
    EXPECT_EQ(log.text(), "MIDIConnectivity::disconnectInput(): Info: Die MIDI Quelle '" + std::to_string(keys) +
                              "' wurde vom IN Port '" + port + "' getrennt.\n");
    EXPECT_FALSE(entry(connection->inputs(), keys)->active);
    EXPECT_TRUE(bus->connections().empty());
    delegate->clear();
    bus->inject(keys, Bytes{0x90, 0x3C, 0x40});
    // Silence can be judged only after pending work has run; otherwise the check could pass before
    // a wrongly delivered note arrives.
    settle();
    EXPECT_TRUE(delegate->calls().empty());
}

// With keys, B, C and D there are four sources, and C refuses. Indexes 0 and 1 are connected,
// index 2 fails, and index 3 isn't tried, although D would connect: that is why two links are
// expected at the end and not three. The inputs list then holds just the two connected sources,
// not all four that the bus offers.
TEST_F(Connection, ConnectAllStopsAtTheFirstFailure) {
    open();
    auto s2 = bus->addSource(synth, "B");
    auto s3 = bus->addSource(synth, "C");
    auto s4 = bus->addSource(synth, "D");
    bus->failConnect(s3, cm::kMIDINoConnection);
    // Notifications caused by the three added sources must be through before the capture starts,
    // since the text is compared in full.
    settle();
    fnd::LogCapture log;
    connection->connectAllInputs();
    settle();
    const auto in = connection->inputs();
    ASSERT_EQ(in->size(), 2u);
    EXPECT_EQ(in->at(0)->object, keys);
    EXPECT_EQ(in->at(1)->object, s2);
    EXPECT_TRUE(in->at(1)->active);
    EXPECT_EQ(in->at(1)->name, "B");
    EXPECT_EQ(log.text(),
              "MIDIConnectivity::connectAllInputs(): Info: Es gibt momentan 4 MIDI Quellen.\n"
              "MIDIConnectivity::connectAllInputs(): Info: (0) Eine MIDI Quelle wurde zum MIDI IN Port hinzugefügt.\n"
              " MIDI INPUT Keys : true\n"
              "MIDIConnectivity::connectAllInputs(): Info: (1) Eine MIDI Quelle wurde zum MIDI IN Port hinzugefügt.\n"
              " MIDI INPUT B : true\n"
              "MIDIConnectivity::connectAllInputs(): Fehler: (2) Eine MIDI Quelle konnte nicht zum MIDI IN Port "
              "hinzugefügt werden.\nError: -10833\nkMIDINoConnection\n");
    EXPECT_EQ(bus->connections().size(), 2u);
    (void)s4;
}

// The first close disconnects the inputs, empties the list and gives up client and port. The
// second finds no input port, and its one warning is the entire output.
TEST_F(Connection, CloseTwiceGivesOnlyTheWarning) {
    open();
    connection->refreshInputs();
    connection->connectInput(keys);
    fnd::LogCapture log;
    connection->close();
    settle();
    EXPECT_TRUE(log.contains("MIDIConnectivity::disconnectAllInputs(): Info: Es gibt momentan 1 MIDI Quellen.\n"));
    EXPECT_TRUE(connection->inputs()->empty());
    EXPECT_EQ(connection->midiClientRef(), 0u);
    EXPECT_FALSE(cm::MIDIServer::shared().exists(connection->inputPortRef()));
    log.clear();
    connection->close();
    settle();
    EXPECT_EQ(log.text(), "MIDIConnectivity::disconnectAllInputs(): Warnung: Der MIDI IN Port ist nicht initialisiert.\n");
}

// On a connection that was not initialised, createVirtualPorts logs one error. On an open one it
// creates a source and a destination that others can send to, and data arriving at that
// destination reaches the delegate in the same form as keyboard input.
TEST_F(Connection, VirtualPortsDecodeWhatOthersSend) {
    zq::MIDIConnection bare("org.zq.test");
    fnd::LogCapture log;
    bare.createVirtualPorts();
    settle();
    EXPECT_EQ(log.text(), "MIDIConnectivity::createVirtualPorts(): Fehler: MIDI ist nicht initialisiert.\n");

    open();
    log.clear();
    connection->createVirtualPorts();
    settle();
    EXPECT_TRUE(log.contains("Ein Virtueller MIDI Ziel Port 'org.zq.test.VirtualDestination' wurde erzeugt.\n"));
    EXPECT_TRUE(log.contains("Ein Virtueller MIDI Quell Port 'org.zq.test.VirtualSource' wurde erzeugt.\n"));
    // Another client sends to the virtual destination: it is decoded like input.
    cm::MIDIClientRef other = 0;
    cm::MIDIPortRef out = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("other", &other, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIOutputPortCreate(other, "out", &out), cm::noErr);
    settle();
    // Creating ports and a client can also notify the delegate, so earlier calls are cleared after
    // settle and the count of 1 stands for the packet alone.
    delegate->clear();
    cm::MIDIPacketListBuffer list;
    list.add(5, Bytes{0xB0, 0x40, 0x7F}.data(), 3);
    ASSERT_EQ(cm::MIDISend(out, connection->virtualDestinationEndpointRef(), list.list()), cm::noErr);
    ASSERT_TRUE(delegate->waitForCount(1));
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"ch B0 40 7F /3"}));
    cm::MIDIClientDispose(other);
}

// ---------------------------------------------------------------- output

TEST_F(Connection, ShortMessagesGoToActiveOutputsWithTheirRealLength) {
    open();
    connection->sendMidiMessage(0x90, 3, 0x3C, 0x40, 0);  // no outputs listed yet
    connection->refreshOutputs();
    connection->sendMidiMessage(0x90, 3, 0x3C, 0x40, 0);  // none active
    EXPECT_TRUE(bus->sent().empty());
    connection->setOutputActive(keyboardIn, true);
    connection->setOutputActive(synthIn, true);

    struct Case {
        std::uint8_t status, channel, d1, d2;
        Bytes bytes;
    };
    // Status and channel are joined into the first byte, and the status decides how many data
    // bytes follow. So 0x90 with channel 3 gives 0x93 and two data bytes, while 0xC0 with channel
    // 5 gives 0xC5 and one, and d2 is dropped. For 0xF0 the channel argument selects the system
    // message: 8 gives the single byte 0xF8, 2 gives 0xF2 with two data bytes, 1 gives 0xF1 with
    // one.
    const Case cases[] = {
        {0x90, 3, 0x3C, 0x40, {0x93, 0x3C, 0x40}}, {0xC0, 5, 0x05, 0, {0xC5, 0x05}}, {0xD0, 0, 0x40, 0, {0xD0, 0x40}},
        {0xE0, 1, 0x00, 0x40, {0xE1, 0x00, 0x40}}, {0xF0, 8, 0, 0, {0xF8}},         {0xF0, 2, 0x10, 0x20, {0xF2, 0x10, 0x20}},
        {0xF0, 1, 0x05, 0, {0xF1, 0x05}},
    };
    for (const Case& c : cases) {
        bus->clearCaptured();
        connection->sendMidiMessage(c.status, c.channel, c.d1, c.d2, 42);
        const auto sent = bus->sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].destination, keyboardIn);
        EXPECT_EQ(sent[1].destination, synthIn);
        for (const auto& s : sent) {
            EXPECT_EQ(s.port, connection->outputPortRef());
            // The time stamp 42 must arrive in the packet unchanged, and both outputs must get the
            // same bytes.
            EXPECT_EQ(s.packets, (std::vector<cm::VirtualMIDIBus::Packet>{{42, c.bytes}}));
        }
    }
}

// Three outputs are active and the middle one refuses. The error is logged once and the sending
// goes on, so the bus captures two sends, still in list order.
TEST_F(Connection, ARefusingOutputDoesNotStopTheOthers) {
    auto third = bus->addDestination(synth, "Synth In 2");
    open();
    connection->refreshOutputs();
    for (auto ref : {keyboardIn, synthIn, third}) connection->setOutputActive(ref, true);
    bus->failSend(synthIn, cm::kMIDIMessageSendErr);
    fnd::LogCapture log;
    connection->sendMidiMessage(0x80, 0, 0x3C, 0, 0);
    settle();
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, keyboardIn);
    EXPECT_EQ(sent[1].destination, third);
    EXPECT_EQ(log.text(),
              "MIDIConnectivity::sendMidiMessage(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.\n"
              "Error: -10838\nkMIDIMessageSendErr\n");
}

// Two messages to two outputs make four requests, ordered by message first and output second:
// keyboardIn and synthIn get the first message, then both get the second. pendingSysExRequests is
// static and so shared by all connections; a test has to leave it at zero, or the counts in the
// next one would be off.
TEST_F(Connection, SysexGoesOneRequestAtATimeToEachActiveOutput) {
    open();
    connection->refreshOutputs();
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x01, 0xF7});  // none active: nothing queued
    settle();
    EXPECT_EQ(zq::MIDIConnection::pendingSysExRequests(), 0u);
    connection->setOutputActive(keyboardIn, true);
    connection->setOutputActive(synthIn, true);
    bus->holdSysex(true);
    fnd::LogCapture log;
    Bytes first{0xF0, 0x43, 0x10, 0xF7};
    connection->sendSysExToActiveOutputs(4, first);
    first.assign(4, 0);  // the caller's bytes may be reused at once
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x7D, 0xF7});
    fnd::MainQueue::drain();
    EXPECT_EQ(zq::MIDIConnection::pendingSysExRequests(), 4u);
    // Only the first request is with the service; the others wait for its completion.
    ASSERT_TRUE(bus->waitForHeldSysex(1, 5));
    // The short timeout is expected to run out: a second held request would mean that two are
    // under way at once.
    EXPECT_FALSE(bus->waitForHeldSysex(2, 0.05));
    for (std::size_t n = 1; n <= 4; ++n) {
        bus->releaseSysex();
        ASSERT_TRUE(eventually([&] { return bus->sysexSent().size() == n; }));
    }
    // The bus may count a request as sent before the connection has dealt with its completion, so
    // the pending count needs a wait of its own.
    ASSERT_TRUE(eventually([] { return zq::MIDIConnection::pendingSysExRequests() == 0; }));
    const auto sysex = bus->sysexSent();
    EXPECT_EQ(sysex[0].destination, keyboardIn);
    EXPECT_EQ(sysex[1].destination, synthIn);
    EXPECT_EQ(sysex[0].bytes, (Bytes{0xF0, 0x43, 0x10, 0xF7}));
    EXPECT_EQ(sysex[1].bytes, (Bytes{0xF0, 0x43, 0x10, 0xF7}));
    EXPECT_EQ(sysex[2].bytes, (Bytes{0xF0, 0x7D, 0xF7}));
    EXPECT_EQ(sysex[3].destination, synthIn);
    const auto lines = nonEmpty(log.lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-> (STACK) MIDI SYSEX OUT"), 4);
}

// The first message is accepted and held, the other two are refused when their turn comes. Each
// refusal logs its error once and removes the request, so the pending count reaches zero with just
// one message sent, and a refusal can't block what is queued behind it.
TEST_F(Connection, RefusedSysexIsDroppedAndTheQueueGoesOn) {
    open();
    connection->refreshOutputs();
    connection->setOutputActive(synthIn, true);
    bus->holdSysex(true);
    fnd::LogCapture log;
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x01, 0xF7});
    fnd::MainQueue::drain();
    ASSERT_TRUE(bus->waitForHeldSysex(1, 5));
    // Queued behind the first; refused when its turn comes.
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x02, 0xF7});
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x03, 0xF7});
    fnd::MainQueue::drain();
    // Set while the first request is already with the bus, so only those behind it are refused;
    // releasing the first starts their turn.
    bus->refuseSysex(cm::kMIDIMessageSendErr);
    bus->releaseSysex();
    ASSERT_TRUE(eventually([&] { return bus->sysexSent().size() == 1; }));
    ASSERT_TRUE(eventually([] { return zq::MIDIConnection::pendingSysExRequests() == 0; }));
    const auto lines = nonEmpty(log.lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "onSysExCompleteCallback() : ERROR: THE SYSEX message could not be sent."), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "kMIDIMessageSendErr"), 2);
    // A later message goes out again once the service accepts.
    bus->refuseSysex(cm::noErr);
    bus->holdSysex(false);
    connection->sendSysExToActiveOutputs(3, Bytes{0xF0, 0x04, 0xF7});
    ASSERT_TRUE(eventually([&] { return bus->sysexSent().size() == 2; }));
    EXPECT_EQ(bus->sysexSent()[1].bytes, (Bytes{0xF0, 0x04, 0xF7}));
}

// The length argument must be at least 1 and at most the number of bytes given. 10 for three bytes
// and 0 for two are refused before anything is queued, while 2 for three bytes is accepted and
// sends just the first two, F0 F7, leaving out 99.
TEST_F(Connection, SysexLengthBeyondTheBytesIsRefused) {
    open();
    connection->refreshOutputs();
    connection->setOutputActive(synthIn, true);
    fnd::LogCapture log;
    connection->sendSysExToActiveOutputs(10, Bytes{0xF0, 0x01, 0xF7});
    connection->sendSysEx(synthIn, 0, Bytes{0xF0, 0xF7});
    settle();
    EXPECT_EQ(zq::MIDIConnection::pendingSysExRequests(), 0u);
    EXPECT_TRUE(bus->sysexSent().empty());
    EXPECT_TRUE(log.contains("Ungültige Länge 10 einer SysEx Nachricht (3 Bytes)"));
    connection->sendSysEx(synthIn, 2, Bytes{0xF0, 0xF7, 0x99});
    ASSERT_TRUE(eventually([&] { return bus->sysexSent().size() == 1; }));
    EXPECT_EQ(bus->sysexSent()[0].bytes, (Bytes{0xF0, 0xF7}));
}

// ---------------------------------------------------------------- notifications

TEST_F(Connection, EndpointChangesAreLoggedAndReported) {
    open();
    fnd::LogCapture log;
    const auto pads = bus->addSource(synth, "Pads");
    // Each notification gives the delegate one setup call. Adding a source brings two, one for the
    // added object and one for the changed configuration, so the test waits for the second before
    // it reads the log.
    ASSERT_TRUE(delegate->waitFor([](const auto& c) { return std::count(c.begin(), c.end(), "setup") == 2; }));
    settle();
    std::string text = log.text();
    EXPECT_EQ(text.rfind("\n", 0), 0u);  // the account starts with an empty line
    EXPECT_NE(text.find("\nMIDIConnectivity::MyMIDINotifyBlock(): Info: Wir haben eine MIDI Notifikation erhalten.\n"
                        "- MIDI Notify, messageId= msgObjectAdded\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MIDIConnectivity::MyMIDINotifyBlock(): Info: MIDI Objekt hinzugefügt: \n"), std::string::npos);
    EXPECT_NE(text.find("- child " + std::to_string(pads) + "\n- child type source\n- (midiObjectType) Source\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- parentType entity\n- (midiObjectType) Entity\n- childName Optional(\"Pads\")\n"),
              std::string::npos);
    EXPECT_NE(text.find("MIDIConnectivity::MyMIDINotifyBlock(): Info: MIDI Configuration geändert: \n"),
              std::string::npos);

    log.clear();
    delegate->clear();
    bus->rename(pads, "Drums");
    ASSERT_TRUE(delegate->waitForCount(2));
    settle();
    text = log.text();
    EXPECT_NE(text.find("- object " + std::to_string(pads) + "\n- objectType  source\n- propertyName  \"name\"\n"
                        "- propertyName  name\n"),
              std::string::npos)
        << text;

    log.clear();
    delegate->clear();
    bus->remove(pads);
    ASSERT_TRUE(delegate->waitForCount(2));
    settle();
    text = log.text();
    EXPECT_NE(text.find("MIDIConnectivity::MyMIDINotifyBlock(): Info: MIDI Objekt entfernt: \n"), std::string::npos);
    // For a removed object no type line is printed, neither for the child nor for its parent.
    EXPECT_EQ(text.find("(midiObjectType)"), std::string::npos);
    // The removed endpoint's name can no longer be read.
    EXPECT_NE(text.find("MIDIConnectivity::getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.\n"
                        "Error: -10842\nkMIDIObjectNotFound\n- childName nil\n"),
              std::string::npos)
        << text;
}

// Calls the notify block directly with notifications built here, so no client is needed and the
// lines can be compared in full. The kinds in the table begin with the same four lines, and the
// case's own lines follow. ID 8 stands for an unknown kind: its name falls back to the raw value,
// and the delegate is told all the same.
TEST_F(Connection, NotificationKindsAndTheirLines) {
    zq::MIDIConnection conn("org.zq.test");
    struct Case {
        cm::MIDINotificationMessageID id;
        std::string name;                // the identifier's text form
        std::vector<std::string> lines;  // after the opening lines
    };
    const std::string p = "MIDIConnectivity::MyMIDINotifyBlock(): ";
    const Case cases[] = {
        {1, "msgSetupChanged",
         {p + "Info: MIDI Configuration geändert: ", "MIDINotification(messageID: msgSetupChanged, messageSize: 8)",
          "- id msgSetupChanged", "- size 8"}},
        {5, "msgThruConnectionsChanged", {p + "Info: MIDI THRU hat sich geändert."}},
        {6, "msgSerialPortOwnerChanged", {p + "Info: Der Serielle Port hat sich geändert."}},
        {8, "MIDINotificationMessageID(rawValue: 8)", {"- unknown -"}},
    };
    // The first round runs without a delegate and must log the same lines. In the second, four
    // cases give four calls.
    for (bool withDelegate : {false, true}) {
        auto d = std::make_shared<zq::test::RecordingDelegate>();
        if (withDelegate) conn.setDelegate(d);
        for (const Case& c : cases) {
            fnd::LogCapture log;
            cm::MIDINotification n;
            n.messageID = c.id;
            conn.MyMIDINotifyBlock(&n);
            fnd::MainQueue::drain();
            std::vector<std::string> expected = {"", p + "Info: Wir haben eine MIDI Notifikation erhalten.",
                                                 "- MIDI Notify, messageId= " + c.name, "- MIDI Notify, messageSize= 8"};
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
            auto lines = log.lines();
            // The text ends with a newline, which can leave an empty last element. Only that one
            // is dropped, as the leading blank line is part of the expected text.
            if (!lines.empty() && lines.back().empty()) lines.pop_back();
            EXPECT_EQ(lines, expected);
        }
        EXPECT_EQ(d->calls().size(), withDelegate ? 4u : 0u);
    }

    fnd::LogCapture log;
    cm::MIDIIOErrorNotification io;
    // The block gets a pointer to the common notification type and picks the larger layout by
    // messageID, so ID and structure must match: 7 for the I/O error here, 4 for the property
    // change below.
    io.messageID = 7;
    io.messageSize = sizeof io;
    io.driverDevice = 12;
    io.errorCode = -5;
    conn.MyMIDINotifyBlock(&io);
    cm::MIDIObjectPropertyChangeNotification rtp;
    rtp.messageID = 4;
    rtp.propertyName = "apple.midirtp.session";
    conn.MyMIDINotifyBlock(&rtp);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains(p + "Fehler: Ein MIDI I/O Fehler ist aufgetreten.\n"));
    EXPECT_TRUE(log.contains("- driverDevice 12\n- errorCode -5\n"));
    EXPECT_TRUE(log.contains("- propertyName  apple.midirtp.session\n" + p +
                             "Info: 'apple.midirtp.session' hat sich geändert.\n"));
}

// The type numbers in this table have a gap between 3 and 16, and 4 falls into it, so it gets the
// unknown line. -1 is a regular value, Other, and not an error.
TEST_F(Connection, ObjectTypeLines) {
    zq::MIDIConnection conn("org.zq.test");
    const std::pair<int, const char*> cases[] = {
        {-1, "- (midiObjectType) Other"},          {0, "- (midiObjectType) Device"},
        {1, "- (midiObjectType) Entity"},          {2, "- (midiObjectType) Source"},
        {3, "- (midiObjectType) Destination"},     {16, "- (midiObjectType) ExternalDevice"},
        {17, "- (midiObjectType) ExternalEntity"}, {18, "- (midiObjectType) ExternalSource"},
        {19, "- (midiObjectType) ExternalDestination"}, {4, "- unknown -"},
    };
    for (auto [type, line] : cases) {
        fnd::LogCapture log;
        conn.printObjectType(static_cast<cm::MIDIObjectType>(type));
        fnd::MainQueue::drain();
        EXPECT_EQ(log.text(), std::string(line) + "\n");
    }
}

// Posts the same notification twice, with the session as sender and then with nullptr. The first
// prints the session's state, the second stops after two lines. The session has neither
// connections nor endpoints, so its source endpoint is 0 and looking up a name fails, which is
// logged.
TEST_F(Connection, NetworkSessionNotificationsWithoutConnections) {
    open();
    fnd::LogCapture log;
    fnd::NotificationCenter::defaultCenter().post(cm::MIDINetworkNotificationSessionDidChange,
                                                  &cm::MIDINetworkSession::defaultSession());
    fnd::NotificationCenter::defaultCenter().post(cm::MIDINetworkNotificationSessionDidChange, nullptr);
    fnd::MainQueue::drain();
    const auto lines = nonEmpty(log.lines());
    ASSERT_GE(lines.size(), 9u) << log.text();
    EXPECT_EQ(lines[0], "midiNetworkChanged(notification:)");
    EXPECT_EQ(lines[2].rfind("MIDIConnectivity::midiNetworkChanged(): Diagnose: Die MIDI Netzwerk Sitzung hat sich "
                             "geändert: <MIDINetworkSession enabled=false policy=0",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3], "- [isEnabled]: false");
    EXPECT_EQ(lines[4], "- [sourceEndpoint]: 0");
    // The session has no endpoints: their names cannot be read.
    EXPECT_TRUE(log.contains("getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden."));
    EXPECT_FALSE(log.contains("Diagnose: Verbindung: "));
    EXPECT_FALSE(log.contains("Diagnose: Quelle: "));
    // From any other sender only the first two lines.
    EXPECT_EQ(lines[lines.size() - 2], "midiNetworkChanged(notification:)");
}

// The counts come from the fixture: two devices, Keyboard and Synth, and one source, Keys.
// Afterwards one destination's properties are made unreadable, which must show up as a logged
// error.
TEST_F(Connection, DiagnosticsListEveryObjectWithItsProperties) {
    open();
    fnd::LogCapture log;
    connection->diagnostics();
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("MIDIConnectivity::allDeviceProps(): Diagnose: Die Anzahl der internen Geräte beträgt: 2\n"));
    EXPECT_TRUE(log.contains("MIDIConnectivity::allSourceProps(): Diagnose: Die Anzahl der internen MIDI Quellen beträgt: 1\n"));
    EXPECT_TRUE(log.contains("- Schlüssel: 'name', Wert: 'Synth In'\n"));
    EXPECT_TRUE(log.contains("- Schlüssel: 'manufacturer', Wert: 'ZQ'\n"));
    bus->failPropertyReads(synthIn);
    log.clear();
    connection->allDestinationProps();
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains(
        "MIDIConnectivity::printProperties(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.\n"));
}

// ---------------------------------------------------------------- helpers

TEST(StatusNames, LinesForCodes) {
    struct Case {
        cm::OSStatus status;
        std::vector<std::string> lines;
    };
    // 0 gives no lines at all, and a code without a symbol gives its number and a general text.
    // 561017960 is a four character code: in hex it is 0x21707468, whose bytes read as !pth in
    // ASCII, so a line with that string comes before the symbol.
    const Case cases[] = {
        {0, {}},
        {-10845, {"Error: -10845", "Total Unbekannter Fehler"}},
        {561017960, {"Error: 561017960", "error string '!pth'", "kAudio_BadFilePathError"}},
        {-10830, {"Error: -10830", "kMIDIInvalidClient"}},
        {-10844, {"Error: -10844", "kMIDINotPermitted"}},
        {-10846, {"Error: -10846", "kAudioToolboxErr_InvalidSequenceType"}},
        {-10851, {"Error: -10851", "kAudioUnitErr_InvalidPropertyValue"}},
        {-10859, {"Error: -10859", "kAudioToolboxErr_TrackIndexError"}},
        {-10864, {"Error: -10864", "kAUGraphErr_InvalidAudioUnit"}},
        {-10868, {"Error: -10868", "kAudioUnitErr_FormatNotSupported"}},
        {-10870, {"Error: -10870", "Total Unbekannter Fehler"}},
        {-10871, {"Error: -10871", "kAudioUnitErr_InvalidFile"}},
        {-10879, {"Error: -10879", "kAudioUnitErr_InvalidProperty"}},
        {-108, {"Error: -108", "kAudio_MemFullError"}},
    };
    for (const Case& c : cases) {
        fnd::MainQueue::drain();
        fnd::LogCapture log;
        zq::MIDIConnection::osStatusName(c.status);
        fnd::MainQueue::drain();
        EXPECT_EQ(nonEmpty(log.lines()), c.lines) << c.status;
    }
    int named = 0;
    // Adds 1 for each code that has a symbol. The range covers -11000 to 0, where 51 are expected;
    // a symbol added or lost without changing the number below fails the test.
    for (cm::OSStatus s = -11000; s <= 0; ++s) named += zq::MIDIConnection::statusSymbol(s).has_value();
    EXPECT_EQ(named + 1, 52);  // '!pth' is the one positive code
}

// push moves the index on first and then stores, so slot 0 is empty at the start and the first
// packet lands in slot 1. The index wraps after 1024 slots: push 1024 lands in slot 0, and push
// 1025 overwrites slot 1. The length serves as a serial number that tells which packet a slot
// holds.
TEST(PacketStack, RingStartsAtSlotOne) {
    zq::PacketStack stack;
    EXPECT_EQ(stack.current().length, 0);
    cm::MIDIPacket p{};
    for (int i = 1; i <= 1025; ++i) {
        p.length = static_cast<std::uint16_t>(i);
        stack.push(p);
        if (i == 1) {
            EXPECT_EQ(stack.index, 1u);
        }
        if (i == 1024) {
            EXPECT_EQ(stack.index, 0u);
            EXPECT_EQ(stack.current().length, 1024);
        }
    }
    EXPECT_EQ(stack.index, 1u);
    EXPECT_EQ(stack.packets[1].length, 1025);
}

}  // namespace

namespace {

// The lists are replaced on the main thread while the instrument's thread sends to the active
// outputs and the settings switch flips a flag: each send sees one whole list.
TEST_F(Connection, RefreshWhileAnotherThreadSends) {
    open();
    connection->refreshOutputs();
    // synthIn stays active through every refresh, so each send has at least one target; only
    // keyboardIn is switched back and forth.
    connection->setOutputActive(synthIn, true);
    std::atomic<bool> stop{false};
    // The thread uses stop and connection by reference, so it must be joined before either goes
    // away. No ASSERT stands between start and join, as its early return would destroy a joinable
    // std::thread, which ends the program.
    std::thread sender([&] {
        while (!stop.load()) connection->sendMidiMessage(0x90, 0, 0x3C, 0x40, 0);
    });
    // Until the sender has sent a hundred, however few turns it gets (the deadline only bounds a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
    // At least 200 refreshes are made without looking at the sends. After that the loop runs on
    // until 100 are captured or the deadline passes, and the last check of the test tells the two
    // apart.
    for (int i = 0; i < 200 || (bus->sent().size() < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
        connection->refreshOutputs();
        connection->setOutputActive(keyboardIn, i % 2 == 0);
    }
    stop = true;
    sender.join();
    for (const auto& s : bus->sent()) {
        EXPECT_TRUE(s.destination == synthIn || s.destination == keyboardIn);
        EXPECT_EQ(s.packets, (std::vector<cm::VirtualMIDIBus::Packet>{{0, {0x90, 0x3C, 0x40}}}));
    }
    EXPECT_GE(bus->sent().size(), 100u);
}

}  // namespace
