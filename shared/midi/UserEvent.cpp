/*
 * Renders an event's payload bytes as decimal, hexadecimal and character text, and gathers them in
 * one growing buffer. The dump prints the base event's lines first, then the payload lines built
 * from these text forms.
 */
#include "shared/midi/UserEvent.h"

#include <fmt/format.h>

#include "shared/midi/Globals.h"

namespace zq {

std::string byteListText(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(bytes[i]);
    }
    text += "]";
    return text;
}

std::string UserEvent::toHex() const {
    std::string text;
    // Two digits and a space per byte, so this reservation is exact.
    text.reserve(data.size() * 3);
    for (std::uint8_t b : data) text += fmt::format("{:>2X} ", b);
    return text;
}

std::string UserEvent::toText() const {
    std::string text;
    text.reserve(data.size());
    for (std::uint8_t b : data) {
        if (b < 0x80) {
            text.push_back(static_cast<char>(b));
        } else {
            // One character per byte: the Latin-1 character of that code, written as UTF-8.
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            // Byte 0xE9 becomes 0xC3 0xA9: its top two bits go into the first output byte, its low
            // six into this one.
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return text;
}

void UserEvent::setData(std::uint32_t /*len*/, const std::vector<std::uint8_t>& dat) {
    // Two calls with 3 and 2 bytes leave a length of 5.
    data.insert(data.end(), dat.begin(), dat.end());
    length = static_cast<std::uint32_t>(data.size());
}

void UserEvent::dumpPayload() const {
    safeprint(fmt::format("\t\tlength: {}.", length));
    safeprint("\t\tdata: " + byteListText(data) + ".");
    safeprint("\t\thexadecimal: " + toHex() + ".");
    safeprint("\t\tverbose: " + toText() + ".");
}

void UserEvent::dumpout() const {
    EventNode::dumpout();
    dumpPayload();
}

}  // namespace zq
