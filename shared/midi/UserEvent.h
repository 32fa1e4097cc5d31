#pragma once
// Events that carry a byte payload: the platform's user-data event and the base of the meta and
// system-exclusive kinds.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/midi/EventNode.h"

namespace zq {

class UserEvent : public EventNode {
public:
    UserEvent() { statusMask = 0xFF; }

    std::uint32_t length = 0;         // declared payload length; kept apart from data.size()
    std::vector<std::uint8_t> data;   // the payload bytes

    using EventNode::toHex;  // the one-byte form stays available
    // Each byte as "%2X" followed by a space ("0A FF " reads " A FF ").
    virtual std::string toHex() const;
    // Each byte as one character (bytes 128-255 as the Latin-1 character of that code).
    virtual std::string toText() const;
    virtual std::vector<std::uint8_t> getData() const { return data; }
    // Appends `dat` to the payload and sets `length` to the new byte count; `len` is not used.
    virtual void setData(std::uint32_t len, const std::vector<std::uint8_t>& dat);
    // The number of payload bytes (not the `length` field).
    virtual int getLength() const { return static_cast<int>(data.size()); }

    void dumpout() const override;

protected:
    // The four payload lines: length, data, hexadecimal, verbose.
    void dumpPayload() const;
};

// "[1, 2, 3]": the bytes in decimal.
std::string byteListText(const std::vector<std::uint8_t>& bytes);

}  // namespace zq
