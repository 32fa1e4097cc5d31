#pragma once
// Builds standard MIDI file bytes for test fixtures.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zq::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes vlq(std::uint32_t v) {
    Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
    while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    return out;
}

class SmfBuilder {
public:
    SmfBuilder& header(std::uint16_t format, std::uint16_t ntrks, std::uint16_t division) {
        Bytes body{std::uint8_t(format >> 8), std::uint8_t(format), std::uint8_t(ntrks >> 8), std::uint8_t(ntrks),
                   std::uint8_t(division >> 8), std::uint8_t(division)};
        return chunk("MThd", body);
    }
    // A track chunk from event bytes (delta times included); adds end-of-track unless told not to.
    SmfBuilder& track(Bytes events, bool addEnd = true) {
        if (addEnd) events.insert(events.end(), {0x00, 0xFF, 0x2F, 0x00});
        return chunk("MTrk", events);
    }
    // A chunk; `declaredLength` overrides the length written in its header.
    SmfBuilder& chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> declaredLength = {}) {
        bytes_.insert(bytes_.end(), id, id + 4);
        std::uint32_t n = declaredLength ? *declaredLength : static_cast<std::uint32_t>(body.size());
        bytes_.insert(bytes_.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return *this;
    }
    SmfBuilder& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Concatenates byte lists ({0x00, 0x90, 0x3C, 0x64} + text("abc") ...).
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A file whose messages of one tick must play in the file's order, whatever their channels (the instrument
// takes controllers from every channel): the tracks of a format 1 file one after another, the end of an
// earlier note before the rest of its tick. `first`: the file's first channel messages, in that order.
struct OneTickOrder {
    const char* what;
    std::uint16_t format;
    std::vector<Bytes> tracks;
    std::vector<Bytes> first;

    Bytes file() const {
        SmfBuilder b;
        b.header(format, std::uint16_t(tracks.size()), 96);
        for (const Bytes& t : tracks) b.track(t);
        return b.bytes();
    }
};

// The cases, with the controllers and the bend on `channel` and the notes on the first channel.
inline std::vector<OneTickOrder> oneTickOrders(std::uint8_t channel) {
    const auto on = [channel](std::uint8_t status) { return std::uint8_t(status | channel); };
    const Bytes expression{on(0xB0), 11, 24}, volume{on(0xB0), 7, 24}, bend{on(0xE0), 0, 32}, pedal{on(0xB0), 64, 127};
    const Bytes noteOn{0x90, 60, 100}, noteOff{0x80, 60, 0};
    const auto at0 = [](const Bytes& m) { return cat({{0x00}, m}); };
    const Bytes note = cat({at0(noteOn), vlq(96), noteOff});  // a beat
    return {
        {"a controller, then a note", 0, {cat({at0(expression), note})}, {expression, noteOn}},
        {"a note, then a controller", 0, {cat({at0(noteOn), at0(volume), vlq(96), noteOff})}, {noteOn, volume}},
        {"a bend, then a note", 0, {cat({at0(bend), note})}, {bend, noteOn}},
        {"tracks in the file's order", 1, {note, at0(volume)}, {noteOn, volume}},
        {"the other way round", 1, {at0(volume), note}, {volume, noteOn}},
        {"the end of an earlier note first", 0,
         {cat({at0(noteOn), vlq(96), pedal, at0(noteOff), at0({0x90, 60, 90})})},
         {noteOn, noteOff, pedal, {0x90, 60, 90}}},
    };
}

}  // namespace zq::test
