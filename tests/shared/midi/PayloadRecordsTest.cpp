/*
 * Payload records are filled from byte vectors and then read back as raw memory, to pin down the
 * layout that the platform calls expect. Payloads in the fixed buffers are cut at 1024 bytes with
 * a warning, while MyMetaEvent gets its size at construction. One record also goes through a music
 * sequence and is compared with what an iterator returns.
 */
#include "shared/midi/PayloadRecords.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

using namespace zq;

namespace {

TEST(PayloadRecords, MetaEventFromDataClampsToCapacityWithAWarning) {
    struct Row {
        std::size_t n;
        std::uint32_t expectedLength;
        bool warns;
    };
    // The rows cover the empty payload, the largest that fits and one that is too long: 1024 bytes
    // pass silently, 1500 are cut to the first 1024.
    for (const Row& r : {Row{0, 0, false}, Row{1024, 1024, false}, Row{1500, 1024, true}}) {
        SCOPED_TRACE(r.n);
        std::vector<std::uint8_t> data(r.n);
        for (std::size_t i = 0; i < r.n; ++i) data[i] = std::uint8_t(i * 7 + 1);
        fnd::LogCapture log;
        auto ev = std::make_shared<MyMIDIMetaEvent>(data);
        // Runs lines posted to the main queue, so that the warning is in the capture before it is
        // searched.
        fnd::MainQueue::drain();
        EXPECT_EQ(ev->ext.dataLength, r.expectedLength);
        EXPECT_EQ(ev->ext.metaEventType, 0);
        EXPECT_EQ(ev->ext.unused1 | ev->ext.unused2 | ev->ext.unused3, 0);
        // An empty vector may return a null data pointer, which memcmp must not be given.
        if (r.expectedLength) {
            EXPECT_EQ(std::memcmp(ev->ext.data.bytes, data.data(), r.expectedLength), 0);
        }
        for (std::size_t i = r.expectedLength; i < kPayloadCapacity; ++i) ASSERT_EQ(ev->ext.data.bytes[i], 0);
        EXPECT_EQ(log.contains("MyMIDIMetaEvent::Warnung: Die Nutzdaten (1500 Bytes) sind länger als 1024 Bytes"),
                  r.warns)
            << log.text();
    }
}

TEST(PayloadRecords, PlatformViewReadsTheSameBytes) {
    MyMIDIMetaEvent ev(std::vector<std::uint8_t>{'a', 'b', 'c'});
    ev.ext.metaEventType = 0x03;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(ev.MIDIMetaEventPtr());
    EXPECT_EQ(raw[0], 0x03);
    // The type is at byte 0, the length at 4 and the payload at 8. Copying the length out avoids
    // reading it through a pointer of another type.
    std::uint32_t len;
    std::memcpy(&len, raw + 4, 4);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(raw + 8, ev.dataPtr());
    EXPECT_EQ(std::memcmp(raw + 8, "abc", 3), 0);
    EXPECT_EQ(ev.ext.ptr, &ev.ext.data);
    MIDIMetaEventEx copy = ev.ext;  // copies keep the pointer as it was
    // The pointer in the copy still leads to the payload of ev, so it is valid only as long as ev
    // lives.
    EXPECT_EQ(copy.ptr, &ev.ext.data);

    // The service copies head and payload from the view.
    au::MusicSequence seq;
    au::MusicTrack track;
    ASSERT_EQ(au::NewMusicSequence(&seq), au::noErr);
    ASSERT_EQ(au::MusicSequenceNewTrack(seq, &track), au::noErr);
    ASSERT_EQ(au::MusicTrackNewMetaEvent(track, 1.0, ev.MIDIMetaEventPtr()), au::noErr);
    au::MusicEventIterator it;
    au::NewMusicEventIterator(track, &it);
    const void* data;
    std::uint32_t size;
    ASSERT_EQ(au::MusicEventIteratorGetEventInfo(it, nullptr, nullptr, &data, &size), au::noErr);
    // Eight bytes of head plus the three of "abc".
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(std::memcmp(data, raw, 11), 0);
    au::DisposeMusicEventIterator(it);
}

TEST(PayloadRecords, RawAndUserDataWrappers) {
    std::vector<std::uint8_t> sysex(2000, 0x11);
    fnd::LogCapture log;
    MyMIDIRawData rawData(sysex);
    MyMusicEventUserData user(std::vector<std::uint8_t>{1, 2});
    fnd::MainQueue::drain();
    EXPECT_EQ(rawData.ext.length, 1024u);
    EXPECT_TRUE(log.contains("MyMIDIRawData::Warnung")) << log.text();
    // Raw data has only the four-byte length before its payload.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(rawData.MIDIRawDataPtr()) + 4, rawData.dataPtr());
    EXPECT_EQ(user.ext.length, 2u);
    EXPECT_EQ(reinterpret_cast<const au::MusicEventUserData*>(user.MusicEventUserDataPtr())->data[1], 2);
    MyMIDIRawData empty;
    EXPECT_EQ(empty.ext.length, 0u);
}

TEST(PayloadRecords, PacketLayout) {
    // The length is passed separately: 3 is stored although four bytes are given. It lies at byte
    // 8, with the data from byte 10.
    MIDIPacketEx p(1234, 3, {0x90, 0x3C, 0x64, 0x00});
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&p);
    std::uint16_t len;
    std::memcpy(&len, raw + 8, 2);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(raw[10], 0x90);
    EXPECT_EQ(raw[11], 0x3C);
    EXPECT_EQ(raw[12], 0x64);
    MyMIDIPacket packet(std::vector<std::uint8_t>{0xB0, 7});
    const auto* view = reinterpret_cast<const std::uint8_t*>(packet.MIDIPacketPtr());
    // Reads one byte of the two-byte length, which gives 2 on a little-endian machine.
    EXPECT_EQ(view[8], 2);
    EXPECT_EQ(view + 10, packet.dataPtr());
    EXPECT_EQ(view[11], 7);
}

TEST(PayloadRecords, MetaEventBlockOwnsItsBytes) {
    MyMetaEvent block(4);
    EXPECT_EQ(block.size, 4);
    // fill() stops at the block's size and returns the number of bytes copied, here 4 of 5. A
    // negative size counts as 0, so nothing is copied below.
    EXPECT_EQ(block.fill(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), 4u);
    EXPECT_EQ(block.mem[3], 4);
    MyMetaEvent none(-1);
    EXPECT_EQ(none.size, 0);
    EXPECT_EQ(none.fill(std::vector<std::uint8_t>{1}), 0u);
}

}  // namespace
