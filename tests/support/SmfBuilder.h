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

}  // namespace zq::test
