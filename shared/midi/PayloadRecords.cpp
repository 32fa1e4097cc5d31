/*
 * Fills the wrappers' records from caller bytes. Each span constructor copies into its zeroed data
 * area through one shared helper, and the count that helper returns becomes the length field, so
 * length and stored bytes agree even after a cut. The plain byte block has its own copy step,
 * which shortens without a warning.
 */
#include "shared/midi/PayloadRecords.h"

#include <algorithm>
#include <string>

#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Copies at most `capacity` bytes into `dest`; returns the count and warns when bytes were cut.
std::uint32_t copyPayload(const char* who, std::uint8_t* dest, std::size_t capacity, std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), capacity);
    // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (n) std::memcpy(dest, data.data(), n);
    if (data.size() > capacity)
        safeprint(std::string(who) + "::Warnung: Die Nutzdaten (" + std::to_string(data.size()) +
                  " Bytes) sind länger als " + std::to_string(capacity) + " Bytes und wurden gekürzt.");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

MyMIDIMetaEvent::MyMIDIMetaEvent() = default;
MyMIDIMetaEvent::MyMIDIMetaEvent(std::span<const std::uint8_t> data) {
    ext.dataLength = copyPayload("MyMIDIMetaEvent", ext.data.bytes, kPayloadCapacity, data);
}

MyMusicEventUserData::MyMusicEventUserData() = default;
MyMusicEventUserData::MyMusicEventUserData(std::span<const std::uint8_t> data) {
    ext.length = copyPayload("MyMusicEventUserData", ext.data.bytes, kPayloadCapacity, data);
}

MyMIDIRawData::MyMIDIRawData() = default;
MyMIDIRawData::MyMIDIRawData(std::span<const std::uint8_t> data) {
    ext.length = copyPayload("MyMIDIRawData", ext.data.bytes, kPayloadCapacity, data);
}

MyMIDIPacket::MyMIDIPacket(std::span<const std::uint8_t> data) {
    // The capacity here is 4, so six bytes store four with length 4, and the narrowing loses
    // nothing.
    ext.length = static_cast<std::uint16_t>(copyPayload("MyMIDIPacket", ext.data, sizeof ext.data, data));
}

MyMetaEvent::MyMetaEvent(std::int64_t size_) {
    // Otherwise size stays 0 and mem null, and fill copies nothing.
    if (size_ > 0) {
        size = size_;
        mem = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size_));
    }
}

std::size_t MyMetaEvent::fill(std::span<const std::uint8_t> bytes) {
    std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(size));
    if (n) std::memcpy(mem.get(), bytes.data(), n);
    return n;
}

}  // namespace zq
