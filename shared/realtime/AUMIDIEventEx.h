#pragma once
// The render-time MIDI event record: one buffer holding the render event header immediately
// followed by all data bytes, so a record can go wherever a MIDI render event goes, long
// system-exclusive messages included. Plus a fixed pool of records for the render thread.

#include <array>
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

    std::int64_t id = 0;
    double beats = 0.0;
    double duration = 0.0;
    std::uint8_t meta = 127;

    // Copy of the 24 header bytes (with the first three data bytes).
    au::AUMIDIEvent event() const;
    // Overwrites the 24 header bytes; the record's data count stays.
    void setEvent(const au::AUMIDIEvent& e);
    au::AUMIDIEvent* pEvent() const { return _event; }
    std::uint8_t* data() const { return _data; }
    std::vector<std::uint8_t> array() const;
    std::uint32_t length() const { return _datacount; }
    std::int64_t size() const { return size_; }

    template <typename Body>
    void with(Body&& body) const {
        body(static_cast<const au::AUMIDIEvent*>(_event));
    }

    // Copies a MIDI event whose data bytes follow its header into this record, in place and
    // without allocating. Events of more than MAXBYTES are ignored; an event longer than the
    // record's room keeps only what fits, and its header length says so.
    void InitializeWith(const au::AUMIDIEvent* aumi);

    std::string toHex() const;   // "%2X" per data byte
    std::string toText() const;  // "%c" per data byte

private:
    void build(std::uint8_t type, const std::uint8_t* bytes, std::uint32_t n, std::int64_t time);

    std::int64_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> mem;
    au::AUMIDIEvent* _event = nullptr;
    std::uint8_t* _data = nullptr;
    std::uint32_t _datacount = 0;
    std::uint32_t room_ = 0;  // data bytes the buffer was made for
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
