/*
 * Checks what an instrument's schedule-MIDI block receives when decoded MIDI input goes through
 * the forwarder. One test runs the whole path from a virtual bus through a connection; the other
 * calls the forwarder directly, inside scopes that tell whether the renderer already took the
 * input. Both read the result from a recording block, whose mutex lets the delivering thread and
 * the test thread share the list.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "MIDITestSupport.h"
#include "host/midi/MIDIConnection.h"
#include "host/midi/MIDIInstrumentForwarder.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/VirtualMIDIBus.h"
#include "platform/foundation/Log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A schedule-MIDI block that writes down what it is given.
struct RecordingBlock {
    struct Call {
        au::AUEventSampleTime time;
        std::uint8_t cable;
        Bytes bytes;
        bool operator==(const Call&) const = default;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // The returned block keeps a pointer to this recorder, so the recorder must outlive everything
    // that holds the block.
    au::AUScheduleMIDIEventBlock block() {
        return [this](au::AUEventSampleTime t, std::uint8_t cable, std::size_t n, const std::uint8_t* bytes) {
            std::lock_guard lock(mutex);
            // The bytes are copied, so the record does not depend on the caller's buffer after the
            // call.
            calls.push_back({t, cable, Bytes(bytes, bytes + n)});
        };
    }
    std::vector<Call> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// From a keyboard on the bus through the connection's decoding into the instrument's block.
TEST(MIDIInstrumentForwarder, KeyboardInputReachesTheInstrumentsBlock) {
    fnd::MainQueue::drain();
    auto& bus = cm::VirtualMIDIBus::install();
    const auto keys = bus.addSource(bus.addDevice("Keyboard"), "Keys");
    RecordingBlock recorder;
    // Time stamps 1000 and up fall 3 frames into the slice.
    auto forwarder = std::make_shared<zq::MIDIInstrumentForwarder>(
        recorder.block(), [](zq::MIDITimeStamp ts) { return ts >= 1000 ? 3u : 0u; });
    {
        fnd::LogCapture quiet;
        zq::MIDIConnection connection("org.zq.test");
        connection.setDelegate(forwarder);
        connection._initialize();
        connection.refreshInputs();
        connection.connectInput(keys);
        // Gives three calls: the two-byte program change, the note on, and 90 3E 41, whose status
        // comes from running status.
        bus.inject(keys, Bytes{0xC0, 0x05, 0x90, 0x3C, 0x40, 0x3E, 0x41}, 0);
        bus.inject(keys, Bytes{0xF0, 0x7E, 0x7F}, 1000);
        // Ends the message begun at 1000, which keeps that first stamp and so lands at now + 3.
        // The trailing F8 must not reach the block, hence four calls and not five.
        bus.inject(keys, Bytes{0x06, 0x01, 0xF7, 0xF8}, 1001);
        ASSERT_TRUE(zq::test::eventually([&] { return recorder.get().size() == 4; }));
        // Closing and draining before the comparison lets a late fifth call still show up as a
        // failure.
        connection.close();
        fnd::MainQueue::drain();
    }
    const auto now = au::AUEventSampleTimeImmediate;
    EXPECT_EQ(recorder.get(), (std::vector<RecordingBlock::Call>{
                                  {now, 0, {0xC0, 0x05}},
                                  {now, 0, {0x90, 0x3C, 0x40}},
                                  {now, 0, {0x90, 0x3E, 0x41}},
                                  {now + 3, 0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
                              }));
    cm::MIDIServer::shared().use(nullptr);
}

// Input that the renderer already took in its cycle is decoded for the delegate but not scheduled again.
TEST(MIDIInstrumentForwarder, InputTheRendererAlreadyTookIsNotScheduledAgain) {
    RecordingBlock recorder;
    zq::MIDIInstrumentForwarder forwarder(recorder.block());
    const std::vector<std::uint8_t> sysex{0xF0, 0x7E, 0xF7};
    {
        cm::MIDIRenderedInputScope rendered(true);
        forwarder.onChannelMessage(1, 0x90, 0x3C, 0x40, 3);
        forwarder.onSysEx(1, 3, sysex);
    }
    EXPECT_TRUE(recorder.get().empty());
    {
        cm::MIDIRenderedInputScope notRendered(false);
        forwarder.onChannelMessage(1, 0x90, 0x3C, 0x40, 3);
    }
    forwarder.onSysEx(1, 3, sysex);
    // The two are the note from the scope set to false and the system-exclusive message sent
    // outside any scope.
    EXPECT_EQ(recorder.get().size(), 2u);
}

}  // namespace
