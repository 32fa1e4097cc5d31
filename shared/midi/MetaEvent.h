#pragma once
// Meta events of standard MIDI files, the values their typed getters return, and the tempo
// conversions. A meta node keeps its payload bytes as they stand in the file; the getters are
// views on them and the setters replace them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/midi/UserEvent.h"

namespace zq {

struct Tempo {
    std::uint8_t b1 = 0;
    std::uint8_t b2 = 0;
    std::uint8_t b3 = 0;
    std::uint32_t value = 0;
};

struct TimeSignature {
    std::uint8_t numerator = 4;
    std::uint8_t denumerator = 4;
    std::uint8_t _8th = 24;
    std::uint8_t _32nd = 8;
};

struct KeySignature {
    std::uint8_t sf = 0;  // sharps (positive) or flats (two's complement)
    std::uint8_t mi = 0;  // 0 major, 1 minor
};

struct SMTPOffset {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    std::uint8_t fract = 0;
};

class MetaEvent : public UserEvent {
public:
    MetaEvent() { statusMask = 0; }
    std::uint8_t type = 0x7F;  // meta type byte

    // The user-event lines followed by the payload lines once more (fifteen lines).
    void dumpout() const override;
};

namespace detail {
// Text payload shared by the nine text kinds.
class MetaTextPayload : public MetaEvent {
public:
    std::string getText() const { return toText(); }
    // Replaces the payload with the UTF-8 bytes of `text`.
    void setText(const std::string& text);
};
}  // namespace detail

class MetaSequenceNumberEvent : public MetaEvent {
public:
    MetaSequenceNumberEvent() { type = 0x00; length = 2; }
    // The number, most significant byte first as a standard MIDI file stores it.
    std::uint16_t getSequenceNumber() const;
    void setSequenceNumber(std::uint16_t number);
    void dumpout() const override;
};

class MetaTextEvent : public detail::MetaTextPayload {
public:
    MetaTextEvent() { type = 0x01; }
};
class MetaCopyrightEvent : public detail::MetaTextPayload {
public:
    MetaCopyrightEvent() { type = 0x02; }
};
class MetaTrackNameEvent : public detail::MetaTextPayload {
public:
    MetaTrackNameEvent() { type = 0x03; }
};
class MetaInstrumentNameEvent : public detail::MetaTextPayload {
public:
    MetaInstrumentNameEvent() { type = 0x04; }
};
class MetaLyricsEvent : public detail::MetaTextPayload {
public:
    MetaLyricsEvent() { type = 0x05; }
};
class MetaMarkerEvent : public detail::MetaTextPayload {
public:
    MetaMarkerEvent() { type = 0x06; }
};
class MetaCuePointEvent : public detail::MetaTextPayload {
public:
    MetaCuePointEvent() { type = 0x07; }
};
class MetaProgramNameEvent : public detail::MetaTextPayload {
public:
    MetaProgramNameEvent() { type = 0x08; }
};
class MetaDeviceNameEvent : public detail::MetaTextPayload {
public:
    MetaDeviceNameEvent() { type = 0x09; }
};

class MetaChannelPrefixEvent : public MetaEvent {
public:
    MetaChannelPrefixEvent() { type = 0x20; length = 1; }
    std::uint8_t getPrefix() const;
    void setPrefix(std::uint8_t value);
};

class MetaMidiPortEvent : public MetaEvent {
public:
    MetaMidiPortEvent() { type = 0x21; length = 1; }
    std::uint8_t getPort() const;  // 0 without a line when the payload is empty
    void setPort(std::uint8_t value);
};

class MetaEndOfTrackEvent : public MetaEvent {
public:
    MetaEndOfTrackEvent() { type = 0x2F; }
};

class MetaSetTempoEvent : public MetaEvent {
public:
    MetaSetTempoEvent() { type = 0x51; length = 3; }
    Tempo getTempo() const;
    std::string getTempoV() const;  // "b1, b2, b3"
    void setTempo(std::uint8_t value1, std::uint8_t value2, std::uint8_t value3);
};

class MetaSMTPOffsetEvent : public MetaEvent {
public:
    MetaSMTPOffsetEvent() { type = 0x54; length = 5; }
    SMTPOffset getOffset() const;
    std::string getOffsetV() const;  // "h:m:s:f:ff"
    void setOffset(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                   std::uint8_t fract);
};

class MetaTimeSignatureEvent : public MetaEvent {
public:
    MetaTimeSignatureEvent() { type = 0x58; length = 4; }
    // The denominator is 2 to the power of the second byte, saturated at 255.
    TimeSignature getSignature() const;
    std::string getSignatureV() const;  // "6/8, 24, 8"
    // Stores the four bytes unchanged (the second one is the exponent).
    void setSignature(std::uint8_t numerator, std::uint8_t denumerator, std::uint8_t _8th, std::uint8_t _32nd);
};

class MetaKeySignatureEvent : public MetaEvent {
public:
    MetaKeySignatureEvent() { type = 0x59; length = 2; }
    KeySignature getSignature() const;
    std::string getSignatureV() const;  // "mi, sf"
    void setSignature(std::uint8_t sf, std::uint8_t mi);
};

class MetaSequencerSpecificEvent : public MetaEvent {
public:
    MetaSequencerSpecificEvent() { type = 0x7F; }
};

class MetaUnknownEvent : public MetaEvent {
public:
    MetaUnknownEvent() { type = 0xFF; }
};

class ConvertTempo {
public:
    // number / 60,000,000.
    static double numberToTempo(std::uint32_t number);
    // tempo x 500,000 truncated toward zero; saturated to 0 ... 4,294,967,295 (NaN gives 0).
    static std::uint32_t tempoToNumber(double tempo);
    // The first four bytes, most significant first; 0 when there are fewer than four.
    static std::uint32_t bytesToNumber(std::span<const std::uint8_t> bytes);
    static std::vector<std::uint8_t> numberToBytes(std::uint32_t number);
};

}  // namespace zq
