#pragma once
// The render-time MIDI event record: one buffer holding the render event header immediately
// followed by all data bytes, so a record can go wherever a MIDI render event goes, long
// system-exclusive messages included. Short messages (every channel message) live inside the
// record itself; longer ones get a buffer of their own. Plus a fixed pool of records for the render
// thread, and a block that holds the records of one converted list in a single allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"

namespace zq {

class AUMIDIEventEx {
public:
    static constexpr std::uint32_t MAXBYTES = 256;

    // A record holding every byte of `data`; logs a warning when `data` holds fewer bytes than
    // `length` says. Only the low byte of `type` is stored.
    AUMIDIEventEx(std::uint32_t type, const std::vector<std::uint8_t>& data, std::uint32_t length, std::int64_t time);
    // A record holding exactly `length` bytes read from `bytes`.
    AUMIDIEventEx(std::uint32_t type, const std::uint8_t* bytes, std::uint32_t length, std::int64_t time);
    // A system-exclusive record (type 9) at time 0.
    explicit AUMIDIEventEx(const std::vector<std::uint8_t>& sysex);

    AUMIDIEventEx(const AUMIDIEventEx&) = delete;
    AUMIDIEventEx& operator=(const AUMIDIEventEx&) = delete;

    // Data bytes a record holds without a buffer of its own.
    static constexpr std::uint32_t kInlineData = 11;

    std::int64_t id = 0;
    double beats = 0.0;
    double duration = 0.0;
    std::uint8_t meta = 127;

private:
    // Kept here, beside `meta`, so short records need no padding.
    std::uint16_t _datacount = 0;
    std::uint16_t room_ = 0;  // data bytes the buffer was made for

public:
    // Copy of the 24 header bytes (with the first three data bytes).
    au::AUMIDIEvent event() const;
    // Overwrites the 24 header bytes; the record's data count stays.
    void setEvent(const au::AUMIDIEvent& e);
    au::AUMIDIEvent* pEvent() const { return reinterpret_cast<au::AUMIDIEvent*>(buffer()); }
    std::uint8_t* data() const { return buffer() + offsetof(au::AUMIDIEvent, data); }
    std::vector<std::uint8_t> array() const;
    std::uint32_t length() const { return _datacount; }
    // Bytes of the header plus the data the record was made for.
    std::int64_t size() const { return static_cast<std::int64_t>(sizeof(au::AUMIDIEvent)) + room_; }

    template <typename Body>
    void with(Body&& body) const {
        body(static_cast<const au::AUMIDIEvent*>(pEvent()));
    }

    // Copies a MIDI event whose data bytes follow its header into this record, in place and
    // without allocating. Events of more than MAXBYTES are ignored; an event longer than the
    // record's room keeps only what fits, and its header length says so.
    void InitializeWith(const au::AUMIDIEvent* aumi);

    std::string toHex() const;   // "%2X" per data byte
    std::string toText() const;  // "%c" per data byte

private:
    void build(std::uint8_t type, const std::uint8_t* bytes, std::uint32_t n, std::int64_t time);
    std::uint8_t* buffer() const { return mem ? mem.get() : const_cast<std::uint8_t*>(inline_); }

    std::unique_ptr<std::uint8_t[]> mem;  // only for data longer than kInlineData
    alignas(au::AUMIDIEvent) std::uint8_t inline_[sizeof(au::AUMIDIEvent) - 3 + kInlineData]{};
};

// The records of one list in one allocation: `add` constructs the next record in place, and
// `share` hands out a pointer to it that keeps the whole block alive (no allocation per record).
class AUMIDIEventBlock {
public:
    explicit AUMIDIEventBlock(std::size_t capacity);
    ~AUMIDIEventBlock();
    AUMIDIEventBlock(const AUMIDIEventBlock&) = delete;
    AUMIDIEventBlock& operator=(const AUMIDIEventBlock&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t count() const { return count_; }
    // The record made from `length` bytes, or null when the block is full.
    static std::shared_ptr<AUMIDIEventEx> add(const std::shared_ptr<AUMIDIEventBlock>& block, std::uint32_t type,
                                              const std::uint8_t* bytes, std::uint32_t length, std::int64_t time);

private:
    AUMIDIEventEx* items_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

// A pool of records for the render thread: `next()` hands them out in turn without allocating.
class AUMIDIEventStack {
public:
    static constexpr std::int64_t MAXEVENTS = 512;

    AUMIDIEventStack();
    AUMIDIEventEx& next();

private:
    std::vector<std::unique_ptr<AUMIDIEventEx>> items;
    std::int64_t currentIndex = 0;
};

}  // namespace zq
