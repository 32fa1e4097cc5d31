/*
 * Runs the MIDI client calls against an in-process bus that stands in for real devices. The bus
 * adds, renames and removes devices and injects input; the tests then look at what clients are
 * told, what they receive and which status codes they get. Delivery happens on other threads, so a
 * test flushes the bus or waits for a completion before it checks results. The last test needs no
 * bus: it checks how the driver is picked from an option and environment variables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/MIDIServices.h"
#include "platform/coremidi/VirtualMIDIBus.h"
#include "support/Patience.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a client's blocks saw, with the threads they ran on.
struct Seen {
    // Guards all the fields below, which are written on the delivery threads and read by the test.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> notes;
    std::vector<Bytes> input;
    std::vector<void*> refCons;
    std::thread::id inputThread, notifyThread;

    // Turns each notification into a short text, so that a whole sequence can be compared at once:
    // the message number, then the child type for an added or removed object, or the property name
    // for a change. An added source reads "2:2".
    cm::MIDINotifyBlock notify() {
        return [this](const cm::MIDINotification* n) {
            std::lock_guard lock(mutex);
            notifyThread = std::this_thread::get_id();
            std::string text = std::to_string(n->messageID);
            if (n->messageID == cm::kMIDIMsgObjectAdded || n->messageID == cm::kMIDIMsgObjectRemoved) {
                // The cast to the longer struct is valid only for these two message numbers, so
                // the number has to be checked first.
                auto* r = static_cast<const cm::MIDIObjectAddRemoveNotification*>(n);
                text += ":" + std::to_string(r->childType);
            }
            if (n->messageID == cm::kMIDIMsgPropertyChanged)
                text += ":" + static_cast<const cm::MIDIObjectPropertyChangeNotification*>(n)->propertyName;
            notes.push_back(text);
            changed.notify_all();
        };
    }
    cm::MIDIReadBlock read() {
        return [this](const cm::MIDIPacketList* list, void* refCon) {
            std::lock_guard lock(mutex);
            inputThread = std::this_thread::get_id();
            const cm::MIDIPacket* p = &list->packet[0];
            for (std::uint32_t i = 0; i < list->numPackets; ++i, p = cm::MIDIPacketNext(p)) {
                // The bytes are copied out here, so the record does not depend on the list after
                // the block returns.
                input.emplace_back(cm::MIDIPacketData(p), cm::MIDIPacketData(p) + p->length);
                refCons.push_back(refCon);
            }
            changed.notify_all();
        };
    }
};

// Gives each test a newly installed bus and takes it off the shared server afterwards. The server
// is one object for the whole process, so devices left on it would upset the counts in the next
// test.
class Services : public ::testing::Test {
protected:
    void SetUp() override { bus = &cm::VirtualMIDIBus::install(); }
    void TearDown() override { cm::MIDIServer::shared().use(nullptr); }
    cm::VirtualMIDIBus* bus = nullptr;
};

TEST_F(Services, ReferencesAreNeverZeroAndStayWhileTheObjectLives) {
    auto device = bus->addDevice("Piano");
    auto source = bus->addSource(device, "Out");
    auto dest = bus->addDestination(device, "In");
    for (auto ref : {device, source, dest}) EXPECT_NE(ref, 0u);
    EXPECT_EQ(cm::MIDIGetNumberOfDevices(), 1u);
    EXPECT_EQ(cm::MIDIGetDevice(0), device);
    EXPECT_EQ(cm::MIDIGetSource(0), source);
    EXPECT_EQ(cm::MIDIGetDestination(0), dest);
    // An index past the end gives the null reference 0.
    EXPECT_EQ(cm::MIDIGetSource(1), 0u);
    // The model: device -> entity -> endpoints, each with properties.
    ASSERT_EQ(cm::MIDIDeviceGetNumberOfEntities(device), 1u);
    // The source and the destination were added separately, yet they share the device's one
    // entity.
    const auto entity = cm::MIDIDeviceGetEntity(device, 0);
    EXPECT_EQ(cm::MIDIEntityGetSource(entity, 0), source);
    EXPECT_EQ(cm::MIDIEntityGetDestination(entity, 0), dest);
    cm::MIDIEntityRef parent = 0;
    ASSERT_EQ(cm::MIDIEndpointGetEntity(source, &parent), cm::noErr);
    EXPECT_EQ(parent, entity);
    std::string name;
    ASSERT_EQ(cm::MIDIObjectGetStringProperty(source, cm::kMIDIPropertyDisplayName, &name), cm::noErr);
    // The display name puts the device's name before the endpoint's own, which is just "Out", as
    // the property tree below shows.
    EXPECT_EQ(name, "Piano Out");
    std::int32_t uid = 0, otherUid = 0;
    ASSERT_EQ(cm::MIDIObjectGetIntegerProperty(source, cm::kMIDIPropertyUniqueID, &uid), cm::noErr);
    ASSERT_EQ(cm::MIDIObjectGetIntegerProperty(dest, cm::kMIDIPropertyUniqueID, &otherUid), cm::noErr);
    EXPECT_NE(uid, otherUid);
    fnd::PlistValue deep;
    ASSERT_EQ(cm::MIDIObjectGetProperties(device, &deep, true), cm::noErr);
    const auto* entities = deep.find("entities");
    // Stops the test here if the tree has another shape, because the next line follows its
    // pointers without checking them.
    ASSERT_TRUE(entities && entities->array() && entities->array()->size() == 1);
    EXPECT_EQ(*(*entities->array())[0].find("sources")->array()->at(0).find("name")->string(), "Out");
    // Removing the device takes its endpoints; a new object never gets a reference in use.
    bus->remove(device);
    EXPECT_EQ(cm::MIDIGetNumberOfSources(), 0u);
    EXPECT_EQ(cm::MIDIObjectGetStringProperty(source, cm::kMIDIPropertyName, &name), cm::kMIDIObjectNotFound);
    // The third argument asks for a particular reference. Removing the first device freed this
    // one, so it is granted; two lines on it is in use again and another must be given.
    auto again = bus->addSource(bus->addDevice("Piano"), "Out", source);
    EXPECT_EQ(again, source);  // asked for and free
    EXPECT_NE(bus->addSource(bus->addDevice("X"), "Y", source), source);
}

TEST_F(Services, StatusCodesOfMisuse) {
    cm::MIDIClientRef client = 0;
    cm::MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("c", &client, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIOutputPortCreate(client, "out", &out), cm::noErr);
    auto device = bus->addDevice("D");
    auto source = bus->addSource(device, "S");
    auto dest = bus->addDestination(device, "T");
    cm::MIDIPacketListBuffer list;
    list.add(0, Bytes{0xF8}.data(), 1);
    // The sends below still go through `out`, so a failed create must leave the caller's variable
    // as it was.
    EXPECT_EQ(cm::MIDIOutputPortCreate(12345, "x", &out), cm::kMIDIInvalidClient);
    // A port of the wrong direction counts as an invalid port, not as a wrong endpoint. Connecting
    // a source to the output port below gives the same code.
    EXPECT_EQ(cm::MIDISend(in, dest, list.list()), cm::kMIDIInvalidPort);
    EXPECT_EQ(cm::MIDISend(out, 999, list.list()), cm::kMIDIUnknownEndpoint);
    EXPECT_EQ(cm::MIDISend(out, source, list.list()), cm::kMIDIWrongEndpointType);
    EXPECT_EQ(cm::MIDIPortConnectSource(out, source, nullptr), cm::kMIDIInvalidPort);
    EXPECT_EQ(cm::MIDIPortConnectSource(in, dest, nullptr), cm::kMIDIWrongEndpointType);
    // Both connects above failed, so there is nothing to undo.
    EXPECT_EQ(cm::MIDIPortDisconnectSource(in, source), cm::kMIDINoConnection);
    EXPECT_EQ(cm::MIDIReceived(source, list.list()), cm::kMIDIWrongEndpointType);  // not ours
    EXPECT_EQ(cm::MIDIEndpointDispose(source), cm::kMIDINotPermitted);
    EXPECT_EQ(cm::MIDIObjectSetStringProperty(source, cm::kMIDIPropertyName, "x"), cm::kMIDINotPermitted);
    std::int32_t n = 0;
    // The property exists but holds a string; a name the object does not have gets a different
    // code on the next line.
    EXPECT_EQ(cm::MIDIObjectGetIntegerProperty(source, cm::kMIDIPropertyName, &n), cm::kMIDIWrongPropertyType);
    EXPECT_EQ(cm::MIDIObjectGetIntegerProperty(source, "nothing", &n), cm::kMIDIUnknownProperty);
    cm::MIDISysexSendRequest tooBig;
    static const std::uint8_t byte = 0xF0;
    tooBig.destination = dest;
    tooBig.data = &byte;
    // Only one byte stands behind `data`, so the request has to be refused on its count, before
    // the bytes are read.
    tooBig.bytesToSend = cm::kMIDIMaxSysexBytes + 1;
    EXPECT_EQ(cm::MIDISendSysex(&tooBig), cm::kMIDIParamErr);
    EXPECT_EQ(cm::MIDIClientDispose(client), cm::noErr);
    EXPECT_EQ(cm::MIDIClientDispose(client), cm::kMIDIInvalidClient);
}

TEST_F(Services, ThreadsDeliverInputAndNotificationsOffTheCallersThread) {
    Seen seen;
    cm::MIDIClientRef client = 0;
    cm::MIDIPortRef in = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("c", &client, seen.notify()), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(client, "in", &in, seen.read()), cm::noErr);
    auto device = bus->addDevice("Keys");
    auto source = bus->addSource(device, "Out");
    // Only the address of `tag` matters: it must come back unchanged with the input from this
    // connection.
    int tag = 0;
    ASSERT_EQ(cm::MIDIPortConnectSource(in, source, &tag), cm::noErr);
    for (std::uint8_t note = 60; note < 64; ++note) bus->inject(source, Bytes{0x90, note, 0x40});
    bus->rename(source, "Keys Out");
    bus->remove(device);
    // Flush before taking the lock: the blocks need the same mutex to record what they get, so
    // waiting for them while holding it would never end.
    cm::VirtualMIDIBus::flush();
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.input.size(), 4u);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(seen.input[i], (Bytes{0x90, std::uint8_t(60 + i), 0x40}));
    EXPECT_EQ(seen.refCons[0], &tag);
    EXPECT_NE(seen.inputThread, std::this_thread::get_id());
    EXPECT_NE(seen.notifyThread, std::this_thread::get_id());
    EXPECT_NE(seen.notifyThread, seen.inputThread);
    // Each change is followed by a "1", the general setup change. Adding the device gives "2:0",
    // the source "2:2", the rename "4:name" and the removal "3:0"; the source that goes with its
    // device is not reported separately. Connecting and injecting notify nothing.
    EXPECT_EQ(seen.notes, (std::vector<std::string>{"2:0", "1", "2:2", "1", "4:name", "1", "3:0", "1"}));
}

TEST_F(Services, VirtualSourcesAndDestinationsRouteInsideTheProcess) {
    Seen a, b;
    cm::MIDIClientRef ca = 0, cb = 0;
    cm::MIDIPortRef inB = 0, outB = 0;
    cm::MIDIEndpointRef vsource = 0, vdest = 0;
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("a", &ca, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDIClientCreateWithBlock("b", &cb, nullptr), cm::noErr);
    ASSERT_EQ(cm::MIDISourceCreate(ca, "a.src", &vsource), cm::noErr);
    ASSERT_EQ(cm::MIDIDestinationCreateWithBlock(ca, "a.dst", &vdest, a.read()), cm::noErr);
    ASSERT_EQ(cm::MIDIInputPortCreateWithBlock(cb, "in", &inB, b.read()), cm::noErr);
    ASSERT_EQ(cm::MIDIOutputPortCreate(cb, "out", &outB), cm::noErr);
    EXPECT_EQ(cm::MIDIGetNumberOfSources(), 1u);
    EXPECT_EQ(cm::MIDIGetNumberOfDestinations(), 1u);
    ASSERT_EQ(cm::MIDIPortConnectSource(inB, vsource, nullptr), cm::noErr);

    cm::MIDIPacketListBuffer list;
    list.add(0, Bytes{0xB0, 0x07, 0x64}.data(), 3);
    // Passing a list to a virtual source plays it to the ports connected to that source, here the
    // input port of b. The send on the next line goes the other way, into the read block that a
    // gave its destination.
    ASSERT_EQ(cm::MIDIReceived(vsource, list.list()), cm::noErr);
    ASSERT_EQ(cm::MIDISend(outB, vdest, list.list()), cm::noErr);
    cm::VirtualMIDIBus::flush();
    EXPECT_EQ(b.input, (std::vector<Bytes>{{0xB0, 0x07, 0x64}}));
    EXPECT_EQ(a.input, (std::vector<Bytes>{{0xB0, 0x07, 0x64}}));

    // Disposing the client takes its virtual endpoints; nothing reaches a disposed block.
    ASSERT_EQ(cm::MIDIClientDispose(ca), cm::noErr);
    EXPECT_EQ(cm::MIDIGetNumberOfSources(), 0u);
    // The output port of b is still valid, so the error is about the endpoint that went with its
    // client.
    EXPECT_EQ(cm::MIDISend(outB, vdest, list.list()), cm::kMIDIUnknownEndpoint);
    cm::MIDIClientDispose(cb);
}

// The request's bytes are used until the completion; `complete` set beforehand stops the sending.
TEST_F(Services, SysexCompletesOnceAndCompleteMeansStop) {
    auto dest = bus->addDestination(bus->addDevice("Synth"), "In");
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
        std::thread::id thread;
    };
    // The completion is a plain function pointer and cannot capture, so it reaches its record
    // through a static. The count is reset because a static keeps its value if the test is
    // repeated in one process.
    static Done done;
    done.count = 0;
    static const Bytes message{0xF0, 0x43, 0x12, 0x00, 0xF7};
    auto make = [&](bool completeAtStart) {
        // The service works on the caller's request, not on a copy: the completion flag is read
        // back from it below. It therefore needs a fixed address and must live until its
        // completion has run.
        auto r = std::make_unique<cm::MIDISysexSendRequest>();
        r->destination = dest;
        r->data = message.data();
        r->bytesToSend = static_cast<std::uint32_t>(message.size());
        r->complete = completeAtStart;
        r->completionProc = [](cm::MIDISysexSendRequest*) {
            std::lock_guard lock(done.mutex);
            ++done.count;
            done.thread = std::this_thread::get_id();
            done.cv.notify_all();
        };
        return r;
    };
    auto sent = make(false), stopped = make(true);
    ASSERT_EQ(cm::MIDISendSysex(sent.get()), cm::noErr);
    // A request that is already stopped is still accepted and still completes, which is why the
    // wait below expects two completions although only one message reaches the bus.
    ASSERT_EQ(cm::MIDISendSysex(stopped.get()), cm::noErr);
    {
        std::unique_lock lock(done.mutex);
        // The time is an upper bound for a hang; the wait ends as soon as both completions have
        // been counted.
        ASSERT_TRUE(done.cv.wait_for(lock, std::chrono::duration<double>(zq::test::kHangSeconds), [] { return done.count == 2; }));
        EXPECT_NE(done.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(sent->complete);
    ASSERT_EQ(bus->sysexSent().size(), 1u);
    EXPECT_EQ(bus->sysexSent()[0].bytes, message);

    bus->refuseSysex(cm::kMIDIMessageSendErr);
    auto refused = make(false);
    // When the bus refuses the message, its error comes back from the call itself.
    EXPECT_EQ(cm::MIDISendSysex(refused.get()), cm::kMIDIMessageSendErr);
}

TEST(MIDIDriverChoice, OptionThenEnvironmentThenTheAudioDriver) {
    unsetenv("ZQ_MIDI_DRIVER");
    setenv("ZQ_AUDIO_DRIVER", "file", 1);
    // With no option and no MIDI variable, the audio driver decides: "file" leads to the virtual
    // bus and "jack" to JACK.
    EXPECT_EQ(*cm::chooseMIDIDriver(""), cm::MIDIDriverKind::virtualBus);
    EXPECT_EQ(*cm::chooseMIDIDriver("jack"), cm::MIDIDriverKind::jack);
    setenv("ZQ_AUDIO_DRIVER", "jack", 1);
    EXPECT_EQ(*cm::chooseMIDIDriver(""), cm::MIDIDriverKind::jack);
    setenv("ZQ_MIDI_DRIVER", "virtual", 1);
    EXPECT_EQ(*cm::chooseMIDIDriver(""), cm::MIDIDriverKind::virtualBus);
    setenv("ZQ_MIDI_DRIVER", "alsa", 1);
    // An unknown name gives no driver at all; it does not fall through to the audio driver, which
    // is still set to "jack" here.
    EXPECT_FALSE(cm::chooseMIDIDriver(""));
    // Clearing both variables sets up the last case, where JACK is the default, and keeps the
    // settings from reaching later tests in this process.
    unsetenv("ZQ_MIDI_DRIVER");
    unsetenv("ZQ_AUDIO_DRIVER");
    EXPECT_EQ(*cm::chooseMIDIDriver(""), cm::MIDIDriverKind::jack);
}

}  // namespace
