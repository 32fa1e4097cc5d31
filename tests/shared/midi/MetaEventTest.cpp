/*
 * Checks how event nodes hold their payload, read it back, print it and dump it, and how
 * ConvertTempo maps between tempo, number and bytes. A node keeps its bytes in `data` and a
 * declared count in `length`; setters update both, while many tests write `data` directly to put a
 * getter in front of a chosen payload. Problems are reported as log lines rather than exceptions,
 * so several tests hold a CapturedLog and compare its lines exactly, clearing it between phases.
 * Broad rules are driven by tables, and special cases such as byte order, saturation and text
 * encoding have their own tests.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

#include "MidiTestSupport.h"
#include "shared/midi/EventNodes.h"

namespace {

using namespace zq;
using zq::test::CapturedLog;
using Bytes = std::vector<std::uint8_t>;

// Expected state of one freshly built node. The row holds a factory instead of a node, so the node
// is created inside the loop under that row's trace.
struct MetaRow {
    const char* name;
    std::function<std::shared_ptr<MetaEvent>()> make;
    int type;
    unsigned length;
};

// Builds a factory for T that returns it through the base pointer. The conversion from
// shared_ptr<T> compiles only if T derives publicly from MetaEvent, so each table entry also
// checks the inheritance.
template <typename T>
std::function<std::shared_ptr<MetaEvent>()> maker() {
    return [] { return std::make_shared<T>(); };
}

TEST(MetaEvent, NewNodesOfEveryMetaKind) {
    // Length is the declared size before any payload exists: kinds with a fixed layout start at
    // that size, the others at 0. The type value is not unique, since MetaEvent and
    // MetaSequencerSpecificEvent both carry 0x7F, so it cannot identify the class by itself.
    const MetaRow rows[] = {
        {"MetaEvent", maker<MetaEvent>(), 0x7F, 0},
        {"MetaSequenceNumberEvent", maker<MetaSequenceNumberEvent>(), 0x00, 2},
        {"MetaTextEvent", maker<MetaTextEvent>(), 0x01, 0},
        {"MetaCopyrightEvent", maker<MetaCopyrightEvent>(), 0x02, 0},
        {"MetaTrackNameEvent", maker<MetaTrackNameEvent>(), 0x03, 0},
        {"MetaInstrumentNameEvent", maker<MetaInstrumentNameEvent>(), 0x04, 0},
        {"MetaLyricsEvent", maker<MetaLyricsEvent>(), 0x05, 0},
        {"MetaMarkerEvent", maker<MetaMarkerEvent>(), 0x06, 0},
        {"MetaCuePointEvent", maker<MetaCuePointEvent>(), 0x07, 0},
        {"MetaProgramNameEvent", maker<MetaProgramNameEvent>(), 0x08, 0},
        {"MetaDeviceNameEvent", maker<MetaDeviceNameEvent>(), 0x09, 0},
        {"MetaChannelPrefixEvent", maker<MetaChannelPrefixEvent>(), 0x20, 1},
        {"MetaMidiPortEvent", maker<MetaMidiPortEvent>(), 0x21, 1},
        {"MetaEndOfTrackEvent", maker<MetaEndOfTrackEvent>(), 0x2F, 0},
        {"MetaSetTempoEvent", maker<MetaSetTempoEvent>(), 0x51, 3},
        {"MetaSMTPOffsetEvent", maker<MetaSMTPOffsetEvent>(), 0x54, 5},
        {"MetaTimeSignatureEvent", maker<MetaTimeSignatureEvent>(), 0x58, 4},
        {"MetaKeySignatureEvent", maker<MetaKeySignatureEvent>(), 0x59, 2},
        {"MetaSequencerSpecificEvent", maker<MetaSequencerSpecificEvent>(), 0x7F, 0},
        {"MetaUnknownEvent", maker<MetaUnknownEvent>(), 0xFF, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto node = row.make();
        EXPECT_EQ(node->type, row.type);
        EXPECT_EQ(node->length, row.length);
        // Must hold even where the declared length is not 0: a new MetaSetTempoEvent says 3 but
        // has no bytes.
        EXPECT_TRUE(node->data.empty());
        EXPECT_EQ(node->statusMask, 0);
        EXPECT_EQ(node->getStausByte(), 0);
        EXPECT_EQ(node->channel, 0);
    }
}

TEST(MetaEvent, TextKindsAreSiblingsNotTextEvents) {
    std::shared_ptr<EventNode> copyright = std::make_shared<MetaCopyrightEvent>();
    EXPECT_EQ(std::dynamic_pointer_cast<MetaTextEvent>(copyright), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MetaEvent>(copyright), nullptr);
}

// A getter run on a payload one byte too short logs its line and yields the neutral value; with
// enough bytes it logs nothing.
struct ShortPayloadRow {
    const char* name;
    // Smallest payload size the getter accepts; the test runs it with one byte less and with
    // exactly this many.
    std::size_t threshold;
    const char* line;  // nullptr: no line
    std::function<std::string(const Bytes&)> run;  // sets the payload, runs the getter, describes the result
};

TEST(MetaEvent, GettersOnTooShortPayloads) {
    // The lambdas assign `data` and leave `length` at its default. A new sequence number node
    // already declares 2, yet a one-byte payload must still be refused, so the getters have to
    // judge by the bytes present.
    const ShortPayloadRow rows[] = {
        {"sequence number", 2, "Fehler: Das Sequenznummer Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaSequenceNumberEvent e;
             e.data = d;
             return std::to_string(e.getSequenceNumber());
         }},
        {"prefix", 1, "Fehler: Das Prefix Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaChannelPrefixEvent e;
             e.data = d;
             return std::to_string(e.getPrefix());
         }},
        {"port", 1, nullptr,
         [](const Bytes& d) {
             MetaMidiPortEvent e;
             e.data = d;
             return std::to_string(e.getPort());
         }},
        {"tempo", 3, "Fehler: Das Tempo Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaSetTempoEvent e;
             e.data = d;
             auto t = e.getTempo();
             return fmt::format("{} {} {} {}", t.b1, t.b2, t.b3, t.value);
         }},
        {"tempo text", 3, "Fehler: Das Tempo Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaSetTempoEvent e;
             e.data = d;
             // The brackets make an empty result visible as "[]" in a failure message.
             return "[" + e.getTempoV() + "]";
         }},
        {"offset", 5, "Fehler: Das SMTP Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaSMTPOffsetEvent e;
             e.data = d;
             auto o = e.getOffset();
             return fmt::format("{} {} {} {} {}", o.hours, o.minutes, o.seconds, o.frames, o.fract);
         }},
        {"offset text", 5, "Fehler: Das SMTP Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaSMTPOffsetEvent e;
             e.data = d;
             return "[" + e.getOffsetV() + "]";
         }},
        {"time signature", 4, "Fehler: Das Signatur Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaTimeSignatureEvent e;
             e.data = d;
             auto s = e.getSignature();
             return fmt::format("{} {} {} {}", s.numerator, s.denumerator, s._8th, s._32nd);
         }},
        {"time signature text", 4, "Fehler: Das Signatur Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaTimeSignatureEvent e;
             e.data = d;
             return "[" + e.getSignatureV() + "]";
         }},
        {"key signature", 2, "Fehler: Das Signatur Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaKeySignatureEvent e;
             e.data = d;
             auto s = e.getSignature();
             return fmt::format("{} {}", s.sf, s.mi);
         }},
        {"key signature text", 2, "Fehler: Das Signatur Event ist nicht initialisiert.",
         [](const Bytes& d) {
             MetaKeySignatureEvent e;
             e.data = d;
             return "[" + e.getSignatureV() + "]";
         }},
    };
    // Matched to `rows` by position; the loop reads only the second member, and the name is a
    // label for the reader. A row added or moved above needs the same change here. The time
    // signature is the one neutral value that is not zero or empty: 4 4 24 8.
    const std::pair<const char*, const char*> neutral[] = {
        {"sequence number", "0"}, {"prefix", "0"},      {"port", "0"},
        {"tempo", "0 0 0 0"},     {"tempo text", "[]"}, {"offset", "0 0 0 0 0"},
        {"offset text", "[]"},    {"time signature", "4 4 24 8"}, {"time signature text", "[]"},
        {"key signature", "0 0"}, {"key signature text", "[]"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        CapturedLog log;
        // Parentheses matter: braces would make a two-element list of the count and the 1. The
        // filler is non-zero so that a partial read shows up: two tempo bytes must give "0 0 0 0",
        // not "1 1 0 0". A threshold of 1 gives an empty payload.
        const Bytes shortPayload(row.threshold - 1, 0x01);
        EXPECT_EQ(row.run(shortPayload), neutral[i].second);
        // A null line cannot be turned into a std::string, so the silent getter needs its own
        // branch.
        if (row.line) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{row.line});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // Drops the line from the short run, which would otherwise make the check after the full
        // run fail.
        log.clear();
        const Bytes fullPayload(row.threshold, 0x01);
        // The result is ignored on purpose; this half only shows that exactly `threshold` bytes
        // are enough to keep the log empty.
        row.run(fullPayload);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(MetaSetTempoEvent, SetAndGet) {
    CapturedLog log;
    MetaSetTempoEvent tempo;
    tempo.setTempo(0x07, 0xA1, 0x20);
    EXPECT_EQ(tempo.data, (Bytes{0x07, 0xA1, 0x20}));
    EXPECT_EQ(tempo.length, 3u);
    auto t = tempo.getTempo();
    EXPECT_EQ(t.b1, 7);
    EXPECT_EQ(t.b2, 161);
    EXPECT_EQ(t.b3, 32);
    // The getter hands back the three bytes separately and does not combine them: `value` stays 0
    // although the payload is 0x07A120.
    EXPECT_EQ(t.value, 0u);
    EXPECT_EQ(tempo.getTempoV(), "7, 161, 32");
    EXPECT_TRUE(log.lines().empty());
}

// Asymmetric bytes such as 0x0102 expose a swapped order, which would read back as 0x0201.
TEST(MetaSequenceNumberEvent, MostSignificantByteFirstBothWays) {
    MetaSequenceNumberEvent event;
    event.setSequenceNumber(0x0102);
    EXPECT_EQ(event.data, (Bytes{0x01, 0x02}));
    EXPECT_EQ(event.length, 2u);
    EXPECT_EQ(event.getSequenceNumber(), 0x0102);
    event.data = {0x00, 0x05};  // as a file stores sequence number 5
    EXPECT_EQ(event.getSequenceNumber(), 5);
    // Small numbers still take two bytes: the leading zero is kept, so the stored payload meets
    // the getter's two-byte minimum.
    event.setSequenceNumber(5);
    EXPECT_EQ(event.data, (Bytes{0x00, 0x05}));
    event.data = {0xFF, 0xFE, 0x33};  // extra bytes are ignored
    // 255 * 256 + 254 = 65534, so the result must not be sign-extended to a negative number.
    EXPECT_EQ(event.getSequenceNumber(), 0xFFFE);
}

// The second payload byte is an exponent: 3 gives 2^3 = 8. From 8 upwards the power no longer fits
// in a byte (2^8 = 256), and the result is held at 255.
TEST(MetaTimeSignatureEvent, DenominatorIsTwoToTheExponentSaturated) {
    const std::tuple<Bytes, int, int, int, int, const char*> rows[] = {
        {{6, 3, 0x18, 8}, 6, 8, 24, 8, "6/8, 24, 8"},
        {{4, 2, 0x18, 8}, 4, 4, 24, 8, "4/4, 24, 8"},
        {{3, 1, 0x18, 8}, 3, 2, 24, 8, "3/2, 24, 8"},
        {{5, 0, 0x18, 8}, 5, 1, 24, 8, "5/1, 24, 8"},
        {{7, 7, 0x18, 8}, 7, 128, 24, 8, "7/128, 24, 8"},
        {{7, 8, 0x18, 8}, 7, 255, 24, 8, "7/255, 24, 8"},      // malformed: saturates
        {{7, 200, 0x18, 8}, 7, 255, 24, 8, "7/255, 24, 8"},    // malformed: saturates
    };
    for (const auto& [payload, num, den, eighth, thirty, text] : rows) {
        MetaTimeSignatureEvent event;
        event.data = payload;
        auto s = event.getSignature();
        EXPECT_EQ(s.numerator, num);
        EXPECT_EQ(s.denumerator, den);
        EXPECT_EQ(s._8th, eighth);
        EXPECT_EQ(s._32nd, thirty);
        EXPECT_EQ(event.getSignatureV(), text);
    }
    MetaTimeSignatureEvent event;
    // Setter and getter use different units for the second value: the 2 passed here reads back as
    // denominator 4. Passing a denominator of 8 would store exponent 8 and read back as 255.
    event.setSignature(3, 2, 24, 8);  // stored unchanged: the second byte is the exponent
    EXPECT_EQ(event.data, (Bytes{3, 2, 24, 8}));
    EXPECT_EQ(event.length, 4u);
}

TEST(MetaKeySignatureEvent, ThreeFlatsMinor) {
    MetaKeySignatureEvent event;
    // 0xFD is -3 as a signed byte, hence three flats, but `sf` reports the raw unsigned value 256
    // - 3 = 253. The text form puts `mi` first, then `sf`.
    event.data = {0xFD, 0x01};
    auto k = event.getSignature();
    EXPECT_EQ(k.sf, 253);
    EXPECT_EQ(k.mi, 1);
    EXPECT_EQ(event.getSignatureV(), "1, 253");
    event.setSignature(2, 0);
    EXPECT_EQ(event.data, (Bytes{2, 0}));
    EXPECT_EQ(event.length, 2u);
}

TEST(MetaSMTPOffsetEvent, SetAndGet) {
    MetaSMTPOffsetEvent event;
    event.setOffset(1, 2, 3, 24, 99);
    EXPECT_EQ(event.data, (Bytes{1, 2, 3, 24, 99}));
    EXPECT_EQ(event.length, 5u);
    auto o = event.getOffset();
    EXPECT_EQ(o.hours, 1);
    EXPECT_EQ(o.minutes, 2);
    EXPECT_EQ(o.seconds, 3);
    EXPECT_EQ(o.frames, 24);
    EXPECT_EQ(o.fract, 99);
    // Fields are joined without zero padding, so this is not a fixed-width time string.
    EXPECT_EQ(event.getOffsetV(), "1:2:3:24:99");
}

TEST(MetaPrefixAndPort, SettersReplaceThePayload) {
    MetaChannelPrefixEvent prefix;
    // Starts with a longer payload so that a setter that appended or overwrote only the first byte
    // would be caught.
    prefix.data = {9, 9, 9};
    prefix.setPrefix(5);
    EXPECT_EQ(prefix.data, Bytes{5});
    EXPECT_EQ(prefix.length, 1u);
    EXPECT_EQ(prefix.getPrefix(), 5);
    MetaMidiPortEvent port;
    port.setPort(2);
    EXPECT_EQ(port.data, Bytes{2});
    EXPECT_EQ(port.getPort(), 2);
}

TEST(MetaTextKinds, SetTextStoresUtf8AndGetTextGivesOneCharacterPerByte) {
    MetaLyricsEvent lyrics;
    lyrics.data = {1, 2, 3, 4};
    lyrics.setText("abc");
    EXPECT_EQ(lyrics.data, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(lyrics.length, 3u);
    EXPECT_EQ(lyrics.getText(), "abc");

    MetaTrackNameEvent name;
    name.setText("\xC3\xA9");  // é as UTF-8
    EXPECT_EQ(name.data, (Bytes{0xC3, 0xA9}));
    EXPECT_EQ(name.length, 2u);
    // getText treats each byte as a character code and encodes that as UTF-8: 0xC3 becomes C3 83
    // and 0xA9 becomes C2 A9. Only ASCII text survives setText followed by getText unchanged.
    EXPECT_EQ(name.getText(), "\xC3\x83\xC2\xA9");  // the two bytes as "Ã" and "©"
}

TEST(UserEvent, SetDataAppendsAndCountsTheBytes) {
    UserEvent event;
    event.data = {7};
    // The first argument is not used as the byte count: with 99 passed, `length` becomes 3, one
    // byte already there plus two appended. The typed meta setters replace the payload instead.
    event.setData(99, {1, 2});
    EXPECT_EQ(event.data, (Bytes{7, 1, 2}));
    EXPECT_EQ(event.length, 3u);
    EXPECT_EQ(event.getLength(), 3);
    EXPECT_EQ(event.getData(), event.data);
    event.length = 50;  // the declared length is a separate value
    EXPECT_EQ(event.getLength(), 3);
}

TEST(UserEvent, HexAndTextForms) {
    UserEvent event;
    EXPECT_EQ(event.toHex(), "");
    event.data = {0x0A, 0xFF};
    // Each byte is padded with a space to two characters and followed by a space, so 0x0A prints
    // as " A " and the string ends in a blank.
    EXPECT_EQ(event.toHex(), " A FF ");
    EXPECT_EQ(event.toHex(std::uint8_t{10}), "0x A");  // the one-byte form of every node
    event.data = {'H', 'i', 0x00, '!'};
    // The explicit size 4 is needed because a plain literal would stop at the zero byte and
    // compare against "Hi" only.
    EXPECT_EQ(event.toText(), std::string("Hi\0!", 4));
}

// tempoToNumber multiplies by 500000 (96.5 gives 48250000), while numberToTempo divides by
// 60000000. The pair is not an inverse: it returns the tempo relative to 120, so 90 comes back as
// 0.75. The byte form is four bytes, most significant first, and further bytes are ignored.
TEST(ConvertTempo, Rows) {
    EXPECT_EQ(ConvertTempo::numberToBytes(60000000), (Bytes{0x03, 0x93, 0x87, 0x00}));
    EXPECT_EQ(ConvertTempo::bytesToNumber(Bytes{0x03, 0x93, 0x87, 0x00}), 60000000u);
    EXPECT_EQ(ConvertTempo::bytesToNumber(Bytes{0x03, 0x93, 0x87, 0x00, 0xFF}), 60000000u);
    EXPECT_EQ(ConvertTempo::bytesToNumber(Bytes{0x03, 0x93, 0x87}), 0u);  // too short
    EXPECT_EQ(ConvertTempo::tempoToNumber(120.0), 60000000u);
    EXPECT_EQ(ConvertTempo::numberToTempo(60000000), 1.0);
    EXPECT_EQ(ConvertTempo::numberToTempo(ConvertTempo::tempoToNumber(90.0)), 90.0 / 120.0);
    EXPECT_EQ(ConvertTempo::tempoToNumber(96.5), 48250000u);
    EXPECT_EQ(ConvertTempo::tempoToNumber(0.0000031), 1u);  // truncated toward zero
    // Out of range saturates instead of overflowing.
    EXPECT_EQ(ConvertTempo::tempoToNumber(-5.0), 0u);
    // NaN has no integer value and converting it directly is undefined behaviour, so it must be
    // caught before the cast.
    EXPECT_EQ(ConvertTempo::tempoToNumber(std::nan("")), 0u);
    // 1e9 * 500000 is far above the 32-bit maximum of 4294967295, where the result stops.
    EXPECT_EQ(ConvertTempo::tempoToNumber(1e9), 4294967295u);
    EXPECT_EQ(ConvertTempo::tempoToNumber(std::numeric_limits<double>::infinity()), 4294967295u);
}

TEST(PayloadDumps, UserMetaAndSequenceNumber) {
    // The seven lines common to a node's dump, in print order; the comparisons below depend on
    // order as well as text.
    const std::vector<std::string> base = {
        "\t\tpattern: nil.", "\t\ttrack: nil.", "\t\tuid: -1.",       "\t\tstatus mask: 0.",
        "\t\tstatus byte: 0.", "\t\tposition: 0.0.", "\t\tchannel: 0.",
    };
    const std::vector<std::string> emptyPayload = {"\t\tlength: 0.", "\t\tdata: [].", "\t\thexadecimal: .",
                                                   "\t\tverbose: ."};
    CapturedLog log;
    MetaEvent meta;
    meta.length = 0;
    meta.dumpout();
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), emptyPayload.begin(), emptyPayload.end());
    // A meta node prints the payload block twice, giving 7 + 4 + 4 lines; the user node further
    // down prints it once.
    expected.insert(expected.end(), emptyPayload.begin(), emptyPayload.end());
    EXPECT_EQ(log.lines(), expected);  // fifteen lines

    log.clear();
    UserEvent user;
    user.setData(2, {'O', 'K'});
    user.dumpout();
    // `base` cannot be reused here, because a user node reports 255 for status mask and status
    // byte where the meta nodes report 0. The blank before the full stop in the hexadecimal line
    // is the trailing space from toHex.
    std::vector<std::string> userExpected = {
        "\t\tpattern: nil.", "\t\ttrack: nil.", "\t\tuid: -1.",       "\t\tstatus mask: 255.",
        "\t\tstatus byte: 255.", "\t\tposition: 0.0.", "\t\tchannel: 0.",
        "\t\tlength: 2.", "\t\tdata: [79, 75].", "\t\thexadecimal: 4F 4B .", "\t\tverbose: OK.",
    };
    EXPECT_EQ(log.lines(), userExpected);

    log.clear();
    MetaSequenceNumberEvent number;
    number.dumpout();  // length 2 but no bytes: the getter's error line comes before the number line
    std::vector<std::string> numberExpected = base;
    const std::vector<std::string> declared = {"\t\tlength: 2.", "\t\tdata: [].", "\t\thexadecimal: .",
                                               "\t\tverbose: ."};
    numberExpected.insert(numberExpected.end(), declared.begin(), declared.end());
    numberExpected.insert(numberExpected.end(), declared.begin(), declared.end());
    numberExpected.push_back("Fehler: Das Sequenznummer Event ist nicht initialisiert.");
    numberExpected.push_back("\t\tnumber: 0.");
    EXPECT_EQ(log.lines(), numberExpected);

    log.clear();
    number.setSequenceNumber(7);
    number.dumpout();
    auto lines = log.lines();
    // Stops the test before the indexing below if lines are missing. Sixteen is 7 + 4 + 4 plus the
    // number line, so the error line must be gone once the payload is set. Index 8 is the data
    // line of the first payload block, after seven common lines and the length.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines.back(), "\t\tnumber: 7.");
    EXPECT_EQ(lines[8], "\t\tdata: [0, 7].");
}

}  // namespace
