/*
 * Checks the event record that carries MIDI bytes behind a platform event header, along with the
 * block and the stack that supply such records. Several tests look at raw memory, because the
 * layout has to match the platform structure: data starts at offset 21, inside the 24-byte header,
 * and longer data runs on past it. Others check what happens when one record is copied into
 * another of a different capacity. The last two cover shared ownership in a block and reuse in
 * turn from a stack.
 */
#include "shared/realtime/AUMIDIEventEx.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "support/AllocationCounter.h"

using namespace zq;

namespace {

// Copies the raw memory of the record, header included, so that fields can be checked by offset.
std::vector<std::uint8_t> bufferOf(const AUMIDIEventEx& e) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(e.pEvent());
    return std::vector<std::uint8_t>(p, p + e.size());
}

TEST(AUMIDIEventEx, NoteOnRecordLayout) {
    AUMIDIEventEx e(8, {0x90, 0x3C, 0x64}, 3, 1000);
    auto buf = bufferOf(e);
    // The size is the 24-byte header plus the data count, here 24 + 3. As the data begins at
    // offset 21 and ends at 23, bytes 24 to 26 are left over and must be zero.
    ASSERT_EQ(buf.size(), 27u);
    std::int64_t time;
    std::memcpy(&time, buf.data() + 8, 8);
    EXPECT_EQ(time, 1000);
    EXPECT_EQ(buf[16], 8);
    EXPECT_EQ(buf[17], 0);
    // The 16-bit length is put together from its low byte at 18 and its high byte at 19.
    EXPECT_EQ(buf[18] | (buf[19] << 8), 3);
    EXPECT_EQ(buf[20], 0);
    EXPECT_EQ(buf[21], 0x90);
    EXPECT_EQ(buf[22], 0x3C);
    EXPECT_EQ(buf[23], 0x64);
    EXPECT_EQ(buf[24] | buf[25] | buf[26], 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(e.length(), 3u);
    EXPECT_EQ(e.array(), (std::vector<std::uint8_t>{0x90, 0x3C, 0x64}));
    EXPECT_EQ(e.toHex(), "903C64");
    EXPECT_EQ(e.meta, 127);
    EXPECT_EQ(e.id, 0);
    EXPECT_EQ(e.beats, 0.0);
    EXPECT_EQ(e.event().data[2], 0x64);
    EXPECT_EQ(e.data(), reinterpret_cast<std::uint8_t*>(e.pEvent()) + 21);
}

TEST(AUMIDIEventEx, LengthArgumentOnlyDecidesTheWarning) {
    struct Row {
        std::vector<std::uint8_t> data;
        std::uint32_t length;
        bool warns;
    };
    // Row one claims 3 bytes but brings 2, so the record takes 2 and warns. The other rows agree
    // with their data and stay quiet.
    for (const Row& r : {Row{{0x90, 0x3C}, 3, true}, Row{{0xF0, 1, 2, 0xF7}, 3, false}, Row{{}, 0, false}}) {
        fnd::LogCapture log;
        AUMIDIEventEx e(8, r.data, r.length, 0);
        // Drained before the log is read, so that a warning posted to the main queue has arrived
        // by then.
        fnd::MainQueue::drain();
        EXPECT_EQ(e.length(), r.data.size());
        EXPECT_EQ(e.pEvent()->length, r.data.size());
        EXPECT_EQ(e.size(), static_cast<std::int64_t>(24 + r.data.size()));
        EXPECT_EQ(log.contains("WARNING: The length parameter 3 is not equal to the data length 2."), r.warns) << log.text();
    }
    AUMIDIEventEx empty(8, std::vector<std::uint8_t>{}, 0, 0);
    EXPECT_TRUE(empty.array().empty());
    EXPECT_EQ(empty.toHex(), "");
    EXPECT_EQ(empty.toText(), "");
    AUMIDIEventEx five(8, {0x05}, 1, 0);
    // A value below 0x10 is padded with a space, not with a zero.
    EXPECT_EQ(five.toHex(), " 5");
    AUMIDIEventEx textual(8, {'a', 'b'}, 2, 0);
    EXPECT_EQ(textual.toText(), "ab");
}

TEST(AUMIDIEventEx, SysexAndPointerInitialisers) {
    AUMIDIEventEx s(std::vector<std::uint8_t>{0xF0, 1, 2, 3, 4, 0xF7});
    EXPECT_EQ(s.pEvent()->eventType, 9);
    EXPECT_EQ(s.pEvent()->eventSampleTime, 0);
    EXPECT_EQ(s.pEvent()->length, 6);
    EXPECT_EQ(s.array().back(), 0xF7);
    const std::uint8_t bytes[] = {0xB0, 7, 100, 99};
    // With a pointer the length argument does set the count: three of the four bytes are taken and
    // 99 is left out.
    AUMIDIEventEx p(8, bytes, 3, 42);
    EXPECT_EQ(p.array(), (std::vector<std::uint8_t>{0xB0, 7, 100}));
    EXPECT_EQ(p.pEvent()->eventSampleTime, 42);
}

TEST(AUMIDIEventEx, InitializeWithCopiesInPlace) {
    AUMIDIEventStack stack;
    AUMIDIEventEx& r = stack.next();
    // A fresh record from the stack reports its full 256 bytes as data until an event is copied
    // in.
    EXPECT_EQ(r.length(), 256u);

    AUMIDIEventEx three(8, {0x80, 0x3C, 0x00}, 3, 7);
    r.InitializeWith(three.pEvent());
    EXPECT_EQ(r.pEvent()->length, 3);
    EXPECT_EQ(r.pEvent()->eventSampleTime, 7);
    EXPECT_EQ(r.length(), 3u);  // the data count follows the event, no stale bytes
    EXPECT_EQ(r.array(), (std::vector<std::uint8_t>{0x80, 0x3C, 0x00}));

    std::vector<std::uint8_t> big(300, 1);
    AUMIDIEventEx tooBig(9, big, 300, 0);
    // 300 bytes exceed the 256 this record was made for, so the call leaves the previous event in
    // place.
    r.InitializeWith(tooBig.pEvent());
    EXPECT_EQ(r.length(), 3u);  // ignored
    EXPECT_EQ(r.pEvent()->length, 3);

    std::vector<std::uint8_t> ten(10), twenty(20);
    for (int i = 0; i < 20; ++i) twenty[i] = std::uint8_t(i + 1);
    for (int i = 0; i < 10; ++i) ten[i] = std::uint8_t(100 + i);
    AUMIDIEventEx e10(9, ten, 10, 0), e20(9, twenty, 20, 0);
    r.InitializeWith(e10.pEvent());
    EXPECT_EQ(r.array(), ten);
    // Twenty bytes fit although the record last held ten: a short event lowers the count but not
    // the capacity.
    r.InitializeWith(e20.pEvent());
    EXPECT_EQ(r.array(), twenty);

    // A record made for 8 bytes keeps only what fits and says so in its header.
    AUMIDIEventEx small(9, std::vector<std::uint8_t>(8, 0), 8, 0);
    // Unlike the 300-byte event above, which was ignored whole, these ten bytes are cut to eight.
    small.InitializeWith(e10.pEvent());
    EXPECT_EQ(small.length(), 8u);
    EXPECT_EQ(small.pEvent()->length, 8);
    EXPECT_EQ(small.array(), std::vector<std::uint8_t>(ten.begin(), ten.begin() + 8));
    // Up to three bytes always fit, even into an empty record.
    AUMIDIEventEx none(8, std::vector<std::uint8_t>{}, 0, 0);
    none.InitializeWith(three.pEvent());
    EXPECT_EQ(none.array(), (std::vector<std::uint8_t>{0x80, 0x3C, 0x00}));
}

TEST(AUMIDIEventEx, SetEventOverwritesTheHeaderOnly) {
    AUMIDIEventEx r(8, {1, 2, 3, 4, 5}, 5, 0);
    au::AUMIDIEvent h = r.event();
    h.eventSampleTime = 99;
    h.cable = 1;
    // Differs from the real count of 5 on purpose: length() must still report 5 after setEvent.
    h.length = 2;
    h.data[0] = 9;
    r.setEvent(h);
    EXPECT_EQ(r.pEvent()->eventSampleTime, 99);
    EXPECT_EQ(r.pEvent()->cable, 1);
    EXPECT_EQ(r.length(), 5u);
    // The header holds the first three data bytes. The 9 replaces the 1, 2 and 3 come back
    // unchanged from the copy, and 4 and 5 lie beyond the header.
    EXPECT_EQ(r.array(), (std::vector<std::uint8_t>{9, 2, 3, 4, 5}));
    int calls = 0;
    r.with([&](const au::AUMIDIEvent* e) {
        ++calls;
        EXPECT_EQ(e, r.pEvent());
    });
    EXPECT_EQ(calls, 1);
}

TEST(AUMIDIEventEx, ShortAndLongRecordsHoldTheirBytesBehindTheHeader) {
    // Up to kInlineData bytes live in the record itself, longer data in a buffer of its own; both
    // read the same way.
    for (std::uint32_t n : {0u, 3u, AUMIDIEventEx::kInlineData, AUMIDIEventEx::kInlineData + 1, 300u}) {
        std::vector<std::uint8_t> bytes(n);
        // Neighbouring bytes differ by 7, modulo 256, so data shifted by one place would fail the
        // comparison.
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i * 7 + 1);
        AUMIDIEventEx e(9, bytes, n, 5);
        EXPECT_EQ(e.array(), bytes) << n;
        EXPECT_EQ(e.pEvent()->length, n);
        EXPECT_EQ(e.pEvent()->eventSampleTime, 5);
        EXPECT_EQ(e.size(), std::int64_t(24 + n));
        EXPECT_EQ(e.data(), reinterpret_cast<std::uint8_t*>(e.pEvent()) + 21);
        if (n >= 3) {
            EXPECT_EQ(e.event().data[2], bytes[2]);
        }
    }
}

TEST(AUMIDIEventBlock, RecordsShareTheBlockAndOutliveItsOtherHolders) {
    // Room for three records, so the fourth add returns null and leaves the count at 3.
    auto block = std::make_shared<AUMIDIEventBlock>(3);
    const std::uint8_t note[] = {0x90, 60, 100};
    std::vector<std::uint8_t> text(40, 'x');
    auto a = AUMIDIEventBlock::add(block, 8, note, 3, 10);
    auto b = AUMIDIEventBlock::add(block, 9, text.data(), 40, 20);
    auto c = AUMIDIEventBlock::add(block, 8, note, 2, 30);
    EXPECT_EQ(AUMIDIEventBlock::add(block, 8, note, 3, 40), nullptr);  // full
    EXPECT_EQ(block->count(), 3u);
    // From here on only the records keep the block alive, and one of those is released as well.
    block.reset();
    a.reset();
    // The block stays while any of its records is held.
    EXPECT_EQ(b->array(), text);
    EXPECT_EQ(b->pEvent()->eventSampleTime, 20);
    EXPECT_EQ(c->array(), (std::vector<std::uint8_t>{0x90, 60}));
    EXPECT_EQ(AUMIDIEventBlock::add(nullptr, 8, note, 3, 0), nullptr);
}

TEST(AUMIDIEventStack, HandsOutRecordsInTurnWithoutAllocating) {
    AUMIDIEventStack stack;
    AUMIDIEventEx* first = &stack.next();
    AUMIDIEventEx* second = &stack.next();
    EXPECT_NE(first, second);
    // Built before the counter starts, so that its own allocations are not counted.
    AUMIDIEventEx source(8, {0x90, 0x40, 0x40}, 3, 5);
    zq::test::AllocationCounter counter;
    // Two records were taken above, so this loop takes the other 510 of the 512 and the next call
    // comes round to the first.
    for (int i = 2; i < 512; ++i) stack.next().InitializeWith(source.pEvent());
    AUMIDIEventEx* again = &stack.next();  // the 513th call
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(again, first);
    // The loop did not fill this record, so type 8 is what the stack gave it.
    EXPECT_EQ(first->pEvent()->eventType, 8);
}

}  // namespace
