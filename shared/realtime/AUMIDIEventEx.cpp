/*
 * Fills MIDI event records whose header and data bytes lie in one contiguous buffer, and supplies
 * two containers for them. Every constructor goes through `build`, which picks the inline or the
 * heap buffer and fixes the record's room for good. `InitializeWith` later refills a record within
 * that room. The block constructs records one after another in raw storage, while the stack
 * creates all its records up front and hands them out in a circle.
 */
#include "shared/realtime/AUMIDIEventEx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "shared/midi/Globals.h"

namespace zq {

namespace {
constexpr std::size_t kHeader = sizeof(au::AUMIDIEvent);
// The first three data bytes belong to the header struct, so data starts at 21 of its 24 bytes,
// not after them.
constexpr std::size_t kDataOffset = offsetof(au::AUMIDIEvent, data);
// Longest data a record describes: the header's length field is 16 bits.
constexpr std::uint32_t kMaxData = 0xFFFF;
static_assert(sizeof(AUMIDIEventEx) <= 72, "a record of a short message stays small");
}  // namespace

void AUMIDIEventEx::build(std::uint8_t type, const std::uint8_t* bytes, std::uint32_t n, std::int64_t time) {
    // Longer data cannot be described by the 16-bit header length: the record keeps the first
    // 65535 bytes.
    n = std::min(n, kMaxData);
    // This must come before `pEvent()`, because `buffer()` chooses the heap buffer as soon as
    // `mem` is set. 11 data bytes still fit inline (21 + 11 = 32); 12 need the heap.
    if (n > kInlineData) mem = std::make_unique<std::uint8_t[]>(n + kHeader);  // zero-filled
    au::AUMIDIEvent* e = pEvent();
    e->next = nullptr;
    e->eventSampleTime = time;
    e->eventType = type;
    e->reserved = 0;
    e->length = static_cast<std::uint16_t>(n);
    e->cable = 0;
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (n) std::memcpy(data(), bytes, n);
    _datacount = static_cast<std::uint16_t>(n);
    room_ = static_cast<std::uint16_t>(n);
}

AUMIDIEventEx::AUMIDIEventEx(std::uint32_t type, const std::vector<std::uint8_t>& data, std::uint32_t length,
                             std::int64_t time) {
    if (data.size() < length)
        safeprint("WARNING: The length parameter " + std::to_string(length) + " is not equal to the data length " +
                  std::to_string(data.size()) + ".");
    // The size is clamped before it is narrowed, so a huge vector cannot wrap to a small count.
    // `length` only drives the warning.
    build(static_cast<std::uint8_t>(type), data.data(), static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kMaxData)),
          time);
}

AUMIDIEventEx::AUMIDIEventEx(std::uint32_t type, const std::uint8_t* bytes, std::uint32_t length, std::int64_t time) {
    // A null pointer gives an empty record, whatever `length` says.
    build(static_cast<std::uint8_t>(type), bytes, bytes ? length : 0, time);
}

AUMIDIEventEx::AUMIDIEventEx(const std::vector<std::uint8_t>& sysex) {
    build(au::AURenderEventMIDISysEx, sysex.data(), static_cast<std::uint32_t>(std::min<std::size_t>(sysex.size(), kMaxData)),
          0);
}

au::AUMIDIEvent AUMIDIEventEx::event() const {
    au::AUMIDIEvent e;
    std::memcpy(&e, buffer(), kHeader);
    return e;
}

// This also replaces the first three data bytes, while `length()` and `array()` go on using the
// earlier count.
void AUMIDIEventEx::setEvent(const au::AUMIDIEvent& e) { std::memcpy(buffer(), &e, kHeader); }

std::vector<std::uint8_t> AUMIDIEventEx::array() const { return std::vector<std::uint8_t>(data(), data() + _datacount); }

void AUMIDIEventEx::InitializeWith(const au::AUMIDIEvent* aumi) {
    // An ignored event leaves the record's previous contents in place.
    if (!aumi || aumi->length > MAXBYTES) return;
    std::memcpy(buffer(), aumi, kHeader);
    const std::uint32_t n = aumi->length;
    const auto* src = reinterpret_cast<const std::uint8_t*>(aumi) + kDataOffset;
    // Even a record made for no data can take three bytes, since they lie inside the header. A
    // record made for 11 bytes that gets a 20-byte event keeps 11 and reports 11.
    const std::uint32_t room = std::max<std::uint32_t>(room_, 3);
    if (n <= room) {
        // The header copy already brought the first three bytes (which always fit the buffer).
        if (n > 3) std::memcpy(data(), src, n);
        _datacount = static_cast<std::uint16_t>(n);
    } else {
        // Keep only what fits, and say so in the header, so no reader runs past the buffer.
        std::memcpy(data(), src, room);
        _datacount = static_cast<std::uint16_t>(room);
        pEvent()->length = static_cast<std::uint16_t>(room);
    }
}

std::string AUMIDIEventEx::toHex() const {
    std::string s;
    char buf[8];
    for (std::uint32_t i = 0; i < _datacount; ++i) {
        // No separator is written and the padding is a space, so 0A FF gives " AFF".
        std::snprintf(buf, sizeof buf, "%2X", data()[i]);
        s += buf;
    }
    return s;
}

std::string AUMIDIEventEx::toText() const {
    // The explicit count keeps zero bytes from ending the text early.
    return std::string(reinterpret_cast<const char*>(data()), _datacount);
}

AUMIDIEventBlock::AUMIDIEventBlock(std::size_t capacity)
    : items_(capacity ? std::allocator<AUMIDIEventEx>().allocate(capacity) : nullptr), capacity_(capacity) {}

AUMIDIEventBlock::~AUMIDIEventBlock() {
    // Only the first `count_` slots hold constructed records; the rest is raw storage and must not
    // be destroyed.
    for (std::size_t i = 0; i < count_; ++i) items_[i].~AUMIDIEventEx();
    if (items_) std::allocator<AUMIDIEventEx>().deallocate(items_, capacity_);
}

std::shared_ptr<AUMIDIEventEx> AUMIDIEventBlock::add(const std::shared_ptr<AUMIDIEventBlock>& block,
                                                     std::uint32_t type, const std::uint8_t* bytes,
                                                     std::uint32_t length, std::int64_t time) {
    if (!block || block->count_ >= block->capacity_) return nullptr;
    AUMIDIEventEx* record = new (&block->items_[block->count_]) AUMIDIEventEx(type, bytes, length, time);
    // Counted only after construction, so if the constructor throws, the destructor does not touch
    // the unfinished slot.
    ++block->count_;
    // The aliasing constructor shares the block's reference count: dropping this pointer does not
    // destroy the single record, which lives until the block goes.
    return std::shared_ptr<AUMIDIEventEx>(block, record);
}

AUMIDIEventStack::AUMIDIEventStack() {
    items.reserve(MAXEVENTS);
    // Building each record from 256 bytes gives it room for the longest event `InitializeWith`
    // accepts, so refills are never cut short.
    const std::vector<std::uint8_t> zeros(AUMIDIEventEx::MAXBYTES, 0);
    for (std::int64_t i = 0; i < MAXEVENTS; ++i)
        items.push_back(std::make_unique<AUMIDIEventEx>(au::AURenderEventMIDI, zeros, AUMIDIEventEx::MAXBYTES, 0));
}

// A returned record is handed out again after 512 further calls, so its contents must be used
// before then.
AUMIDIEventEx& AUMIDIEventStack::next() {
    if (currentIndex >= static_cast<std::int64_t>(items.size())) currentIndex = 0;
    return *items[static_cast<std::size_t>(currentIndex++)];
}

}  // namespace zq
