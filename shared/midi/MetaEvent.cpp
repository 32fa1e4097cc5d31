/*
 * Translates between the raw payload bytes of meta events and typed values. Getters decode `data`
 * anew on each call, and setters replace `data` and `length` together, so no decoded copy can go
 * stale. The fixed-size getters test the number of bytes first and fall back to a default value or
 * an empty string when there are too few; surplus bytes are ignored. ConvertTempo stands apart
 * from the events and keeps no state.
 */
#include "shared/midi/MetaEvent.h"

#include <fmt/format.h>

#include <cmath>

#include "shared/midi/Globals.h"

namespace zq {

void MetaEvent::dumpout() const {
    UserEvent::dumpout();
    dumpPayload();
}

void detail::MetaTextPayload::setText(const std::string& text) {
    // The length counts bytes, not characters, and no terminating zero is stored: a single "ü" in
    // UTF-8 gives length 2.
    data.assign(text.begin(), text.end());
    length = static_cast<std::uint32_t>(data.size());
}

std::uint16_t MetaSequenceNumberEvent::getSequenceNumber() const {
    // Goes by the bytes present, not by `length`: the constructor sets length to 2 without adding
    // any bytes.
    if (data.size() < 2) {
        safeprint("Fehler: Das Sequenznummer Event ist nicht initialisiert.");
        return 0;
    }
    // The bytes {1, 44} give 1 * 256 + 44 = 300. The sum is formed as int, and its largest value,
    // 65535, still fits the result.
    return static_cast<std::uint16_t>(data[0] * 256 + data[1]);
}

void MetaSequenceNumberEvent::setSequenceNumber(std::uint16_t number) {
    data = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number & 0xFF)};
    length = 2;
}

void MetaSequenceNumberEvent::dumpout() const {
    MetaEvent::dumpout();
    // Read before the line is composed: on a short payload the getter's own line comes first.
    const std::uint16_t number = getSequenceNumber();
    safeprint(fmt::format("\t\tnumber: {}.", number));
}

std::uint8_t MetaChannelPrefixEvent::getPrefix() const {
    if (data.empty()) {
        safeprint("Fehler: Das Prefix Event ist nicht initialisiert.");
        return 0;
    }
    return data[0];
}

void MetaChannelPrefixEvent::setPrefix(std::uint8_t value) {
    data = {value};
    length = 1;
}

std::uint8_t MetaMidiPortEvent::getPort() const { return data.empty() ? 0 : data[0]; }

void MetaMidiPortEvent::setPort(std::uint8_t value) {
    data = {value};
    length = 1;
}

namespace {
constexpr const char* kTempoMissing = "Fehler: Das Tempo Event ist nicht initialisiert.";
constexpr const char* kSMTPMissing = "Fehler: Das SMTP Event ist nicht initialisiert.";
constexpr const char* kSignatureMissing = "Fehler: Das Signatur Event ist nicht initialisiert.";
}  // namespace

// Fills the three bytes only; `value` keeps its default 0. In a MIDI file they form microseconds
// per quarter note, high byte first: {7, 161, 32} is 7 * 65536 + 161 * 256 + 32 = 500000, or 120
// beats per minute.
Tempo MetaSetTempoEvent::getTempo() const {
    Tempo tempo;
    if (data.size() < 3) {
        safeprint(kTempoMissing);
        return tempo;
    }
    tempo.b1 = data[0];
    tempo.b2 = data[1];
    tempo.b3 = data[2];
    return tempo;
}

std::string MetaSetTempoEvent::getTempoV() const {
    if (data.size() < 3) {
        safeprint(kTempoMissing);
        return {};
    }
    return fmt::format("{}, {}, {}", data[0], data[1], data[2]);
}

// Stored in the order given, so the most significant byte has to come first.
void MetaSetTempoEvent::setTempo(std::uint8_t value1, std::uint8_t value2, std::uint8_t value3) {
    data = {value1, value2, value3};
    length = 3;
}

SMTPOffset MetaSMTPOffsetEvent::getOffset() const {
    SMTPOffset offset;
    if (data.size() < 5) {
        safeprint(kSMTPMissing);
        return offset;
    }
    // The byte is passed on whole. Standard MIDI files keep the frame rate in its upper bits, so a
    // caller who wants the bare hour has to mask it.
    offset.hours = data[0];
    offset.minutes = data[1];
    offset.seconds = data[2];
    offset.frames = data[3];
    offset.fract = data[4];
    return offset;
}

std::string MetaSMTPOffsetEvent::getOffsetV() const {
    if (data.size() < 5) {
        safeprint(kSMTPMissing);
        return {};
    }
    return fmt::format("{}:{}:{}:{}:{}", data[0], data[1], data[2], data[3], data[4]);
}

void MetaSMTPOffsetEvent::setOffset(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds,
                                    std::uint8_t frames, std::uint8_t fract) {
    data = {hours, minutes, seconds, frames, fract};
    length = 5;
}

namespace {
// 2 to the power `exponent`, saturated at 255 for exponents above 7 (malformed files).
std::uint8_t denominatorOf(std::uint8_t exponent) {
    // Exponent 3 gives 8 and 7 gives 128. From 8 on the power no longer fits a byte, and the cast
    // would turn 256 into 0.
    return exponent > 7 ? std::uint8_t{255} : static_cast<std::uint8_t>(1u << exponent);
}
}  // namespace

TimeSignature MetaTimeSignatureEvent::getSignature() const {
    TimeSignature signature;
    if (data.size() < 4) {
        safeprint(kSignatureMissing);
        // A short payload yields the struct's defaults, 4/4 with 24 and 8.
        return signature;
    }
    signature.numerator = data[0];
    signature.denumerator = denominatorOf(data[1]);
    signature._8th = data[2];
    signature._32nd = data[3];
    return signature;
}

std::string MetaTimeSignatureEvent::getSignatureV() const {
    if (data.size() < 4) {
        safeprint(kSignatureMissing);
        return {};
    }
    return fmt::format("{}/{}, {}, {}", data[0], denominatorOf(data[1]), data[2], data[3]);
}

void MetaTimeSignatureEvent::setSignature(std::uint8_t numerator, std::uint8_t denumerator, std::uint8_t _8th,
                                          std::uint8_t _32nd) {
    // The second value is read back as an exponent, so 6/8 is stored with 3. Passing the
    // denumerator from getSignature, here 8, would be read back as 255.
    data = {numerator, denumerator, _8th, _32nd};
    length = 4;
}

KeySignature MetaKeySignatureEvent::getSignature() const {
    KeySignature signature;
    if (data.size() < 2) {
        safeprint(kSignatureMissing);
        return signature;
    }
    // Returned as an unsigned byte: one flat, -1, arrives as 255.
    signature.sf = data[0];
    signature.mi = data[1];
    return signature;
}

std::string MetaKeySignatureEvent::getSignatureV() const {
    if (data.size() < 2) {
        safeprint(kSignatureMissing);
        return {};
    }
    // The mode comes first, the reverse of the stored order: {2, 1} gives "1, 2".
    return fmt::format("{}, {}", data[1], data[0]);
}

void MetaKeySignatureEvent::setSignature(std::uint8_t sf, std::uint8_t mi) {
    data = {sf, mi};
    length = 2;
}

double ConvertTempo::numberToTempo(std::uint32_t number) { return static_cast<double>(number) / 60000000.0; }

std::uint32_t ConvertTempo::tempoToNumber(double tempo) {
    const double scaled = tempo * 500000.0;
    // The limits are tested before the cast, since converting a NaN or an out-of-range double to
    // an integer is undefined. NaN needs its own test because it fails every comparison.
    if (std::isnan(scaled) || scaled <= 0.0) return 0;
    if (scaled >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(scaled);
}

std::uint32_t ConvertTempo::bytesToNumber(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return 0;
    // The bytes are widened before the shift; otherwise they would be promoted to signed int,
    // which 0x80 << 24 does not fit. {0, 7, 161, 32} gives 500000, so a three-byte tempo needs a
    // leading zero byte.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::vector<std::uint8_t> ConvertTempo::numberToBytes(std::uint32_t number) {
    // The result has four bytes whatever the number, as bytesToNumber requires; each cast keeps
    // the lowest eight bits.
    return {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
            static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

}  // namespace zq
