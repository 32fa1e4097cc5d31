// MIDISequence: adding meta events to the tree and the platform sequence together.

#include <algorithm>
#include <span>
#include <string>

#include "shared/midi/Globals.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

// Adds meta events to the node tree and the platform sequence, along two routes. Typed events set
// their payload through the node, enter the tree and reach writeMetaMessage through a macro-made
// message method; that path leaves sequenceLength alone. createMetaEvent takes raw bytes and a
// type instead, cuts off the leading bytes, writes to the track for channel 0 and may raise
// sequenceLength. Both end in finishMessage, which logs a failure or queues the delegate call. A
// node stays in the tree even when its platform write fails.
void MIDISequence::writeMetaMessage(const std::shared_ptr<MetaEvent>& event, const char* sentence,
                                    std::function<void(SequenceFoundDelegate&)> report) {
    // The event is dereferenced without a check; the macro-made message methods filter out null
    // before calling.
    const au::MusicTrack track = getTrack(event->channel);
    MyMIDIMetaEvent record(event->data);
    // The payload constructor receives only the data, so the type has to be set separately before
    // the pointer is handed to the platform.
    record.ext.metaEventType = event->type;
    const OSStatus status = au::MusicTrackNewMetaEvent(track, event->position, record.MIDIMetaEventPtr());
    // The final false keeps sequenceLength unchanged, so a typed meta event placed after the last
    // note does not lengthen the sequence.
    finishMessage(status, *event, "MIDISequence::Fehler: " + std::to_string(status) + ". \n" + sentence,
                  std::move(report), false);
}

void MIDISequence::createMetaEvent(double position, std::int64_t length, const Bytes& data, std::uint8_t type) {
    // Three leading bytes plus at least one payload byte make 4 the smallest useful length.
    // Shorter and negative lengths are dropped silently, before the tree is touched, which also
    // makes the unsigned conversion further down well behaved.
    if (length < 4) return;
    auto node = std::make_shared<MetaEvent>();
    node->type = type;
    node->position = position;
    // The tree node keeps the complete data, leading bytes included; just the platform record is
    // trimmed.
    node->data = data;
    node->length = static_cast<std::uint32_t>(length);
    safeprint("META: length: " + std::to_string(length) + ", data : " + byteListText(data));
    addToTree(node);
    // The node is already in the tree at this point, but nothing is written, reported or counted
    // in the length.
    if (data.empty()) {
        safeprint("MIDISequence::Warnung: Es befinden sich keine Einträge im übergebenen Daten Objekt.");
        return;
    }
    const au::MusicTrack track = getTrack(0);
    // The payload follows the three leading bytes; only bytes that exist are taken.
    const std::size_t end = std::min<std::size_t>(static_cast<std::uint64_t>(length), data.size());
    // Limiting begin to end keeps the subtraction below from wrapping. Length 7 with 7 bytes gives
    // begin 3, end 7 and a payload of 4; with 5 bytes the payload is 2; with 2 bytes both bounds
    // are 2 and the payload is empty.
    const std::size_t begin = std::min<std::size_t>(3, end);
    MyMIDIMetaEvent record(std::span<const std::uint8_t>(data.data() + begin, end - begin));
    record.ext.metaEventType = type;
    const OSStatus status = au::MusicTrackNewMetaEvent(track, position, record.MIDIMetaEventPtr());
    // Passes true, so an event created from raw bytes can extend the sequence, unlike the typed
    // ones.
    finishMessage(status, *node,
                  "MIDISequence::Fehler: " + std::to_string(status) + ". \nEs konnte kein META Event erzeugt werden.",
                  [node](SequenceFoundDelegate& d) { d.foundMetaEvent(node); }, true);
}

// The message operations differ only in node class, callback and failure sentence.
#define ZQ_META_MESSAGE(MessageOp, Kind, Callback, Sentence)                                       \
    void MIDISequence::MessageOp(const std::shared_ptr<Kind>& event) {                             \
        if (!event) return;                                                                        \
        writeMetaMessage(event, Sentence, [event](SequenceFoundDelegate& d) { d.Callback(event); }); \
    }

// Defines an event method taking text and, through ZQ_META_MESSAGE, its message method. setText
// has to run before the message method, because writeMetaMessage reads the payload from the node's
// data. ZQ_META_MESSAGE is expanded at each use, so it must stay defined for as long as this macro
// is used.
#define ZQ_META_TEXT(EventOp, MessageOp, Kind, Callback, Sentence) \
    void MIDISequence::EventOp(double position, const std::string& text) {      \
        auto node = std::make_shared<Kind>();                                   \
        node->position = position;                                              \
        node->setText(text);                                                    \
        addToTree(node);                                                        \
        MessageOp(node);                                                        \
    }                                                                           \
    ZQ_META_MESSAGE(MessageOp, Kind, Callback, Sentence)

// The text kinds share one code path; the type byte is not set here but read from the node, so the
// node class decides which meta event is written.
ZQ_META_TEXT(createMetaTextEvent, createMetaTextMessage, MetaTextEvent, foundMetaTextEvent,
             "Es konnte kein META DESCRIPTION Event erzeugt werden.")
ZQ_META_TEXT(createMetaCopyrightEvent, createMetaCopyrightMessage, MetaCopyrightEvent, foundMetaCopyrightEvent,
             "Es konnte kein META COPYRIGHT Event erzeugt werden.")
ZQ_META_TEXT(createMetaTrackNameEvent, createMetaTrackNameMessage, MetaTrackNameEvent, foundMetaTrackNameEvent,
             "Es konnte kein META TRACKNAME Event erzeugt werden.")
ZQ_META_TEXT(createMetaInstrumentNameEvent, createMetaInstrumentNameMessage, MetaInstrumentNameEvent,
             foundMetaInstrumentNameEvent, "Es konnte kein META INSTRUMENTNAME Event erzeugt werden.")
ZQ_META_TEXT(createMetaLyricsEvent, createMetaLyricsMessage, MetaLyricsEvent, foundMetaLyricsEvent,
             "Es konnte kein META LYRICS Event erzeugt werden.")
ZQ_META_TEXT(createMetaMarkerEvent, createMetaMarkerMessage, MetaMarkerEvent, foundMetaMarkerEvent,
             "Es konnte kein META TEXTMARKER Event erzeugt werden.")
ZQ_META_TEXT(createMetaCuePointEvent, createMetaCuePointMessage, MetaCuePointEvent, foundMetaCuePointEvent,
             "Es konnte kein META CUEPOINT Event erzeugt werden.")
ZQ_META_TEXT(createMetaProgramNameEvent, createMetaProgramNameMessage, MetaProgramNameEvent,
             foundMetaProgramNameEvent, "Es konnte kein META PROGRAMNAME Event erzeugt werden.")
ZQ_META_TEXT(createMetaDeviceNameEvent, createMetaDeviceNameMessage, MetaDeviceNameEvent, foundMetaDeviceNameEvent,
             "Es konnte kein META DEVICENAME Event erzeugt werden.")
#undef ZQ_META_TEXT

void MIDISequence::createMetaSequenceNumberEvent(double position, std::uint16_t value) {
    auto node = std::make_shared<MetaSequenceNumberEvent>();
    node->position = position;
    // The setter takes the 16-bit number whole; splitting it into payload bytes is left to the
    // node.
    node->setSequenceNumber(value);
    addToTree(node);
    createMetaSequenceNumberMessage(node);
}
// Events whose arguments are not a text have a handwritten event method and take just the message
// method from the macro.
ZQ_META_MESSAGE(createMetaSequenceNumberMessage, MetaSequenceNumberEvent, foundMetaSequenceNumberEvent,
                "Es konnte kein META TRACKNUMBER Event erzeugt werden.")

void MIDISequence::createMetaChannelPrefixEvent(double position, std::uint8_t prefix) {
    auto node = std::make_shared<MetaChannelPrefixEvent>();
    node->position = position;
    // The prefix is payload and does not change node->channel, which is what selects the track for
    // both the tree and the platform.
    node->setPrefix(prefix);
    addToTree(node);
    createMetaChannelPrefixMessage(node);
}
ZQ_META_MESSAGE(createMetaChannelPrefixMessage, MetaChannelPrefixEvent, foundMetaChannelPrefixEvent,
                "Es konnte kein META CANNELPREFIX Event erzeugt werden.")

void MIDISequence::createMetaMidiPortEvent(double position, std::uint8_t port) {
    auto node = std::make_shared<MetaMidiPortEvent>();
    node->position = position;
    // Like the prefix, the port is stored as payload and has no influence on the track chosen.
    node->setPort(port);
    addToTree(node);
    createMetaMidiPortMessage(node);
}
ZQ_META_MESSAGE(createMetaMidiPortMessage, MetaMidiPortEvent, foundMetaMidiPortEvent,
                "Es konnte kein META MIDIPORT Event erzeugt werden.")

void MIDISequence::createMetaEndOfTrackEvent(double position) {
    // End of track has no payload to set, so position is the sole value filled in.
    auto node = std::make_shared<MetaEndOfTrackEvent>();
    node->position = position;
    addToTree(node);
    createMetaEndOfTrackMessage(node);
}
ZQ_META_MESSAGE(createMetaEndOfTrackMessage, MetaEndOfTrackEvent, foundMetaEndOfTrackEvent,
                "Es konnte kein META ENDOFTRACK Event erzeugt werden.")

void MIDISequence::createMetaSetTempoEvent(double position, std::uint8_t value1, std::uint8_t value2,
                                          std::uint8_t value3) {
    auto node = std::make_shared<MetaSetTempoEvent>();
    node->position = position;
    // The tempo arrives as three separate bytes and is passed on in the given order; no number is
    // assembled or range-checked here.
    node->setTempo(value1, value2, value3);
    addToTree(node);
    createMetaSetTempoMessage(node);
}
ZQ_META_MESSAGE(createMetaSetTempoMessage, MetaSetTempoEvent, foundMetaSetTempoEvent,
                "Es konnte kein META SETTEMPO Event erzeugt werden.")

void MIDISequence::createMetaSMTPOffsetEvent(double position, std::uint8_t hours, std::uint8_t minutes,
                                            std::uint8_t seconds, std::uint8_t frames, std::uint8_t fract) {
    auto node = std::make_shared<MetaSMTPOffsetEvent>();
    node->position = position;
    // All five fields are bytes, so exchanging two of them would compile and shift the offset
    // unnoticed.
    node->setOffset(hours, minutes, seconds, frames, fract);
    addToTree(node);
    createMetaSMTPOffsetMessage(node);
}
ZQ_META_MESSAGE(createMetaSMTPOffsetMessage, MetaSMTPOffsetEvent, foundMetaSMTPOffsetEvent,
                "Es konnte kein META SMTPOFFSET Event erzeugt werden.")

void MIDISequence::createMetaTimeSignatureEvent(double position, std::uint8_t numerator, std::uint8_t denumerator,
                                               std::uint8_t _8th, std::uint8_t _32nd) {
    auto node = std::make_shared<MetaTimeSignatureEvent>();
    node->position = position;
    // The four bytes go to the node as received; this method does not convert denumerator, so
    // callers must pass it in the form setSignature expects.
    node->setSignature(numerator, denumerator, _8th, _32nd);
    addToTree(node);
    createMetaTimeSignatureMessage(node);
}
ZQ_META_MESSAGE(createMetaTimeSignatureMessage, MetaTimeSignatureEvent, foundMetaTimeSignatureEvent,
                "Es konnte kein META TIMESIGNATURE Event erzeugt werden.")

void MIDISequence::createMetaKeySignatureEvent(double position, std::uint8_t sf, std::uint8_t mi) {
    auto node = std::make_shared<MetaKeySignatureEvent>();
    node->position = position;
    // MIDI files store the key as a signed count, negative for flats, but sf is unsigned here: -2
    // reaches this method as 254.
    node->setSignature(sf, mi);
    addToTree(node);
    createMetaKeySignatureMessage(node);
}
ZQ_META_MESSAGE(createMetaKeySignatureMessage, MetaKeySignatureEvent, foundMetaKeySignatureEvent,
                "Es konnte kein META KEYSIGNATURE Event erzeugt werden.")

void MIDISequence::createMetaSequencerSpecificEvent(double position, std::uint32_t length, const Bytes& data) {
    auto node = std::make_shared<MetaSequencerSpecificEvent>();
    node->position = position;
    // Length and data are handed over together with no comparison here. The later write uses
    // event->data, so length matters just as far as setData applies it.
    node->setData(length, data);
    addToTree(node);
    createMetaSequencerSpecificMessage(node);
}
ZQ_META_MESSAGE(createMetaSequencerSpecificMessage, MetaSequencerSpecificEvent, foundMetaSequencerSpecificEvent,
                "Es konnte kein META SEQUENCERSPECIFIC Event erzeugt werden.")

#undef ZQ_META_MESSAGE

}  // namespace zq
