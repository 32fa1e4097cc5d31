/*
 * Feeds hand-built MIDI packets to the decoder and compares the calls that reach a recording
 * delegate, written as short texts, with an expected list. Two tables drive parameterised tests,
 * one for a single stream and one for two interleaved sources; the separate tests cover time
 * stamps, a missing delegate and the length limit of system-exclusive messages. Within a test one
 * callback object takes all the packets, because running status and unfinished messages are
 * carried from one packet to the next.
 */
#include <gtest/gtest.h>

#include "MIDITestSupport.h"
#include "host/midi/MIDIMessageCallback.h"
#include "platform/coremidi/MIDIPacketList.h"
#include "platform/foundation/Log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The name becomes part of the test's name with everything but letters and digits turned into
// underscores, so two rows must still differ after that replacement.
struct DecodeCase {
    const char* name;
    std::vector<Bytes> packets;  // one packet each, time stamps 1, 2, 3, ...
    // Compared as a whole list, so a missing, extra or reordered call fails. An empty list demands
    // that nothing reaches the delegate.
    std::vector<std::string> calls;
};

// Every message once, in order, whatever the packets' shape.
const DecodeCase kCases[] = {
    {"note on", {{0x90, 0x3C, 0x40}}, {"ch 90 3C 40 /3"}},
    // Every kind goes through the one channel request, never through a request of its own kind.
    {"every channel kind",
     {{0x81, 0x3C, 0x00, 0x92, 0x3C, 0x40, 0xA3, 0x3C, 0x10, 0xB4, 0x07, 0x64, 0xC5, 0x05, 0xD6, 0x40, 0xE7, 0x00, 0x40}},
     {"ch 81 3C 00 /3", "ch 92 3C 40 /3", "ch A3 3C 10 /3", "ch B4 07 64 /3", "ch C5 05 00 /2", "ch D6 40 00 /2",
      "ch E7 00 40 /3"}},
    {"program change has two bytes", {{0xC0, 0x05}}, {"ch C0 05 00 /2"}},
    {"program change then note", {{0xC0, 0x05, 0x90, 0x3C, 0x40}}, {"ch C0 05 00 /2", "ch 90 3C 40 /3"}},
    {"note on then note off", {{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}}, {"ch 90 3C 40 /3", "ch 80 3C 00 /3"}},
    {"running status", {{0x90, 0x3C, 0x40, 0x3E, 0x40}}, {"ch 90 3C 40 /3", "ch 90 3E 40 /3"}},
    {"running status across packets", {{0x90, 0x3C, 0x40}, {0x3E, 0x41}}, {"ch 90 3C 40 /3", "ch 90 3E 41 /3"}},
    {"real time inside a message", {{0x90, 0x3C, 0xF8, 0x40}}, {"sync", "ch 90 3C 40 /3"}},
    {"real time before a message", {{0xF8, 0x90, 0x3C, 0x40}}, {"sync", "ch 90 3C 40 /3"}},
    {"two clocks", {{0xF8, 0xF8}}, {"sync", "sync"}},
    {"sysex over several packets",
     {{0xF0, 0x7E, 0x7F}, {0x06, 0x01}, {0xF7}},
     {"sysex /6 F0 7E 7F 06 01 F7"}},
    {"real time inside sysex", {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, {"sync", "sysex /4 F0 01 02 F7"}},
    {"sysex ended by a status byte", {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40}}, {"sysex /3 F0 01 02", "ch 90 3C 40 /3"}},
    {"sysex then note in one packet", {{0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x40}}, {"sysex /3 F0 01 F7", "ch 90 3C 40 /3"}},
    {"packet starting with a data byte", {{0x3C, 0x40}}, {}},
    {"empty packet", {{}}, {}},
    {"channel pressure split over packets", {{0xD0}, {0x40}}, {"ch D0 40 00 /2"}},
    {"system common", {{0xF2, 0x10, 0x20, 0xF1, 0x05, 0xF3, 0x07, 0xF6}},
     {"songpos 10 20", "mtc 05", "song 07", "tune"}},
    {"system common ends running status", {{0x90, 0x3C, 0x40, 0xF3, 0x07, 0x3E, 0x40}}, {"ch 90 3C 40 /3", "song 07"}},
    {"transport and undefined bytes", {{0xFA, 0xFB, 0xFC, 0xFE, 0xFF, 0xF9, 0xFD, 0xF4, 0xF5, 0xF7}},
     {"start", "continue", "stop", "sensing", "reset"}},
};

// The plain tests further down also use the suite name Decoding; they do not clash, because these
// cases are registered as Packets/Decoding.
class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, DeliversEachMessageOnceInOrder) {
    const DecodeCase& c = GetParam();
    fnd::LogCapture log;
    // One decoder for the whole case: after 90 3C 40, a packet holding just 3E 41 gives "ch 90 3E
    // 41 /3" only because the status 90 is remembered.
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<zq::test::RecordingDelegate>();
    callback.setDelegate(delegate);
    cm::MIDIPacketListBuffer buffer;
    cm::MIDITimeStamp ts = 1;
    for (const auto& p : c.packets) {
        // Clearing makes the new packet the list's packet[0], the one handed over below; otherwise
        // the first packet would be decoded again each round.
        buffer.clear();
        buffer.add(ts++, p.data(), p.size());
        callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    }
    EXPECT_EQ(delegate->calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Packets, Decoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // Test names may hold only letters, digits and underscores, so "two
                             // clocks" becomes "two_clocks". The cast matters because isalnum is
                             // undefined for negative char values.
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

struct TwoSourcesCase {
    const char* name;
    std::vector<std::pair<char, Bytes>> packets;  // the source ('a' or 'b') and the packet's bytes
    // Ordered by when a message is completed, not begun: if 'a' sends 90 3C, 'b' sends 80 3C 00
    // and 'a' then sends 40, the note off of 'b' comes first.
    std::vector<std::string> calls;
};

// Each source's stream is its own: running status, an unfinished message and a system-exclusive message
// in progress stay with the source they came from, however the packets of two sources interleave.
const TwoSourcesCase kTwoSources[] = {
    {"running status on one, sysex split on the other",
     {{'a', {0x90, 0x3C, 0x40}}, {'b', {0xF0, 0x7E, 0x7F}}, {'a', {0x3E, 0x41}}, {'b', {0x06, 0x01}},
      {'a', {0x40, 0x42}}, {'b', {0xF7}}},
     {"ch 90 3C 40 /3", "ch 90 3E 41 /3", "ch 90 40 42 /3", "sysex /6 F0 7E 7F 06 01 F7"}},
    {"a message split on one, a whole one on the other between its parts",
     {{'a', {0x90, 0x3C}}, {'b', {0x80, 0x3C, 0x00}}, {'a', {0x40}}},
     {"ch 80 3C 00 /3", "ch 90 3C 40 /3"}},
    {"another source's status byte does not end a sysex",
     {{'a', {0xF0, 0x01}}, {'b', {0xC0, 0x05}}, {'a', {0x02, 0xF7}}},
     {"ch C0 05 00 /2", "sysex /4 F0 01 02 F7"}},
    {"another source's status is no running status",
     {{'b', {0x90, 0x3C, 0x40}}, {'a', {0x3E, 0x40}}, {'b', {0x3E, 0x41}}},
     {"ch 90 3C 40 /3", "ch 90 3E 41 /3"}},
};

class DecodingTwoSources : public ::testing::TestWithParam<TwoSourcesCase> {};

TEST_P(DecodingTwoSources, KeepsEachSourcesMessagesWhole) {
    const TwoSourcesCase& c = GetParam();
    fnd::LogCapture log;
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<zq::test::RecordingDelegate>();
    callback.setDelegate(delegate);
    // Both hold 0, so only their addresses tell the two streams apart.
    const int a = 0, b = 0;  // two keys, as the connections' reference constants are
    cm::MIDIPacketListBuffer buffer;
    cm::MIDITimeStamp ts = 1;
    for (const auto& [source, bytes] : c.packets) {
        buffer.clear();
        buffer.add(ts++, bytes.data(), bytes.size());
        callback.handleMIDIMessageCallback(buffer.list()->packet[0], source == 'a' ? &a : &b);
    }
    EXPECT_EQ(delegate->calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Interleaved, DecodingTwoSources, ::testing::ValuesIn(kTwoSources),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The system-exclusive message begins in the packet stamped 222 and ends in the one stamped 333.
// It must report 222, so the stamp has to be kept from its first byte until F7 arrives.
TEST(Decoding, TimeStampIsThePacketsOwnAndSysexKeepsItsFirst) {
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<zq::test::RecordingDelegate>();
    callback.setDelegate(delegate);
    fnd::LogCapture log;
    cm::MIDIPacketListBuffer buffer;
    buffer.add(111, Bytes{0x90, 0x3C, 0x40}.data(), 3);
    buffer.add(222, Bytes{0xF0, 0x01}.data(), 2);
    buffer.add(333, Bytes{0x02, 0xF7}.data(), 2);
    // Packets vary in length, so the walk has to use MIDIPacketNext; indexing packet[i] would land
    // at the wrong address after the first one.
    const cm::MIDIPacket* p = &buffer.list()->packet[0];
    for (std::uint32_t i = 0; i < buffer.list()->numPackets; ++i, p = cm::MIDIPacketNext(p))
        callback.handleMIDIMessageCallback(*p);
    EXPECT_EQ(delegate->times(), (std::vector<cm::MIDITimeStamp>{111, 222}));
    // The bytes of a system-exclusive message are printed on the decoding thread.
    EXPECT_TRUE(log.contains("[240, 1, 2, 247]\n")) << log.text();
}

TEST(Decoding, WithoutDelegateEveryPacketLogsTheWarning) {
    // Runs whatever earlier tests left on the main queue before the capture starts, so that its
    // output cannot be counted here.
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    zq::MIDIMessageCallback callback;
    cm::MIDIPacketListBuffer buffer;
    buffer.add(1, Bytes{0x90, 0x3C, 0x40}.data(), 3);
    // The same packet is handed over three times and must warn three times; a warning given only
    // once would fail.
    for (int i = 0; i < 3; ++i) callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    fnd::MainQueue::drain();
    const std::string warning =
        "MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: MIDI Delegate ist undefiniert. Es können keine "
        "Ereignisse weitergeleitet werden.";
    // Blank lines are left out, but any other extra line still breaks the comparison.
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        if (!l.empty()) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{warning, warning, warning}));
}

// F0 and 70 chunks of 1000 bytes make 70001 bytes; the limit of 65535 is crossed in the 66th
// chunk. The rest must be swallowed up to F7, and the note behind F7 in the same packet must still
// arrive.
TEST(Decoding, OverlongSysexIsDroppedAndTheStreamGoesOn) {
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<zq::test::RecordingDelegate>();
    callback.setDelegate(delegate);
    // 0x11 is below 0x80 and so a data byte; a status byte here would end the message early.
    Bytes chunk(1000, 0x11);
    cm::MIDIPacketListBuffer buffer;
    buffer.add(1, Bytes{0xF0}.data(), 1);
    callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    for (int i = 0; i < 70; ++i) {
        buffer.clear();
        buffer.add(1, chunk.data(), chunk.size());
        callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    }
    buffer.clear();
    buffer.add(2, Bytes{0xF7, 0x90, 0x3C, 0x40}.data(), 4);
    callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    fnd::MainQueue::drain();
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"ch 90 3C 40 /3"}));
    EXPECT_TRUE(log.contains("Warnung: Eine SysEx Nachricht mit mehr als 65535 Bytes wurde verworfen.")) << log.text();
}

TEST(Decoding, LargestSysexArrivesWhole) {
    fnd::LogCapture log;
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<zq::test::RecordingDelegate>();
    callback.setDelegate(delegate);
    // The limit counts the opening F0 and the closing F7 too, so this message sits exactly on it.
    Bytes message(zq::MIDIMessageCallback::kMaxSysExLength, 0x22);
    message.front() = 0xF0;
    message.back() = 0xF7;
    cm::MIDIPacketListBuffer buffer;
    // 65535 is 255 times 256 plus 255, so 256 packets are sent and the last carries 255 bytes;
    // std::min keeps that one from reading past the end.
    for (std::size_t at = 0; at < message.size(); at += 256) {
        buffer.clear();
        buffer.add(1, message.data() + at, std::min<std::size_t>(256, message.size() - at));
        callback.handleMIDIMessageCallback(buffer.list()->packet[0]);
    }
    // The recorded text leaves out the bytes of long messages, so the content is checked
    // separately through lastSysEx.
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"sysex /65535"}));
    EXPECT_EQ(delegate->lastSysEx(), message);
}

}  // namespace
