// MIDISequence: adding channel, system and system-exclusive events to the tree and the platform
// sequence together.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "shared/midi/Globals.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

namespace {

// Turns channel, system-exclusive and system events into tree nodes and platform sequence events
// in one call. A create...Event method fills a node, passes it to addToTree and hands it to its
// ...Message partner, which writes the platform record. The resulting status goes to
// finishMessage, which either logs the failure or informs the delegate and raises sequenceLength.
// The tree step comes first and is not undone, so a refused write leaves its node in the tree. The
// two length-only methods at the end use neither nodes nor the platform.
constexpr const char* kHead = "MIDISequence::Fehler: ";

// Joins head, status and sentence over two lines: status -1 gives "MIDISequence::Fehler: -1. "
// followed by the sentence on the next line.
std::string failureLine(OSStatus status, const std::string& sentence) {
    return kHead + std::to_string(status) + ". \n" + sentence;
}

// std::to_string promotes the byte to int, so channel 3 reads "Kanal 3"; appending the
// std::uint8_t itself would insert a control character.
std::string channelSentence(const char* before, std::uint8_t channel) {
    return std::string(before) + std::to_string(channel) + " erzeugt werden.";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared steps

void MIDISequence::addToTree(const std::shared_ptr<EventNode>& node) {
    // A missing tree is logged but does not stop the caller: the create...Event methods still go
    // on to write the platform event.
    if (!sequenceNode) {
        safeprint("MIDISequence::Fehler: Der Knotenbaum ist undefiniert.");
        return;
    }
    // The node's own channel selects the tree track, so it must be set before this call. If no
    // track is found for it, the node is dropped without a message.
    if (auto track = sequenceNode->getTrack(node->channel)) track->addEvent(node);
}

// Common last step of the message methods. The caller builds the failure line up front, even when
// the write succeeds, and supplies the typed delegate call as report. raiseLength decides whether
// the event may extend the sequence.
void MIDISequence::finishMessage(OSStatus status, const EventNode& node, const std::string& line,
                                 std::function<void(SequenceFoundDelegate&)> report, bool raiseLength) {
    // A failed write ends here, so the delegate never hears of the event and sequenceLength keeps
    // its value.
    if (status != au::noErr) {
        safeprint(line);
        checkStatus(status);
        return;
    }
    // With no delegate alive there is no point in queueing a task.
    if (!delegate.expired()) {
        // The task holds the sequence and the node; it asks for the delegate set when it runs.
        std::shared_ptr<MIDISequence> self = weak_from_this().lock();
        MIDISequence* raw = this;
        fnd::MainQueue::async([self, raw, report = std::move(report)] {
            MIDISequence* sequence = self ? self.get() : raw;
            // The delegate is locked again inside the task because it can go away, or be replaced,
            // between queueing and running; if it is gone, the report is dropped.
            if (auto listener = sequence->delegate.lock()) report(*listener);
        });
    }
    // sequenceLength only grows, and it follows start positions: with a length of 8, an event at
    // 12.5 raises it to 12.5 and one at 4 changes nothing. A note's duration is not added, so a
    // note at 12 lasting 4 gives 12.
    if (raiseLength && node.position > sequenceLength) sequenceLength = node.position;
}

namespace {

// Writes a channel-message record for the node into the platform track of its channel.
OSStatus writeChannel(MIDISequence& sequence, const EventNode& node, std::uint8_t data1, std::uint8_t data2) {
    const au::MusicTrack track = sequence.getTrack(node.channel);
    // The status byte comes from the node, so the callers supply just the data bytes. The last
    // field is the reserved byte of the platform struct and is set to 0.
    const au::MIDIChannelMessage message{node.getStausByte(), data1, data2, 0};
    return au::MusicTrackNewMIDIChannelEvent(track, node.position, &message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel events

void MIDISequence::createNoteEvent(double position, std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                   std::uint8_t releaseVelocity, float duration) {
    // The node is filled completely before it is shared, since addToTree reads its channel and the
    // message method reads all the other values.
    auto node = std::make_shared<MidiNoteEvent>();
    node->channel = channel;
    node->position = position;
    node->duration = duration;
    node->number = note;
    node->velocity = velocity;
    node->releaseVelocity = releaseVelocity;
    addToTree(node);
    createNoteMessage(node);
}

// Also usable with a node that already exists: it writes the platform event and reports it, but
// does not touch the tree. A null event is ignored without a log line. The other message methods
// in this group follow the same contract.
void MIDISequence::createNoteMessage(const std::shared_ptr<MidiNoteEvent>& event) {
    if (!event) return;
    const au::MusicTrack track = getTrack(event->channel);
    // Notes have their own record type because they carry a duration and a release velocity. The
    // fields are filled by position and the first four are all bytes, so swapping two of them
    // would still compile and write a wrong note.
    const au::MIDINoteMessage message{event->channel, event->number, event->velocity, event->releaseVelocity,
                                      event->duration};
    const OSStatus status = au::MusicTrackNewMIDINoteEvent(track, event->position, &message);
    // The lambda captures the shared pointer by value, which keeps the node alive until the queued
    // report has run.
    finishMessage(status, *event,
                  failureLine(status, channelSentence("Es konnte keine neue Note für Kanal ", event->channel)),
                  [event](SequenceFoundDelegate& d) { d.foundNoteEvent(event); }, true);
}

void MIDISequence::createPolyphonicPressureEvent(double position, std::uint8_t channel, std::uint8_t number,
                                                 std::uint8_t value) {
    auto node = std::make_shared<MidiPolyPressureEvent>();
    node->channel = channel;
    node->position = position;
    node->number = number;
    node->value = value;
    addToTree(node);
    createPolyphonicPressureMessage(node);
}

void MIDISequence::createPolyphonicPressureMessage(const std::shared_ptr<MidiPolyPressureEvent>& event) {
    if (!event) return;
    // Polyphonic pressure applies to a single key, so the key number goes out as the first data
    // byte and the pressure as the second.
    const OSStatus status = writeChannel(*this, *event, event->number, event->value);
    finishMessage(status, *event,
                  failureLine(status, channelSentence("Es konnte kein POLY PRESSURE Event für Kanal ", event->channel)),
                  [event](SequenceFoundDelegate& d) { d.foundPolyPressureEvent(event); }, true);
}

void MIDISequence::createControllerEvent(double position, std::uint8_t channel, std::uint8_t number,
                                         std::uint8_t value) {
    auto node = std::make_shared<MidiControllerEvent>();
    node->channel = channel;
    node->position = position;
    node->number = number;
    node->value = value;
    addToTree(node);
    createControllerMessage(node);
}

void MIDISequence::createControllerMessage(const std::shared_ptr<MidiControllerEvent>& event) {
    if (!event) return;
    // Controller number first, value second, as MIDI orders a control change; the reverse would
    // address a different controller.
    const OSStatus status = writeChannel(*this, *event, event->number, event->value);
    finishMessage(status, *event,
                  failureLine(status, channelSentence("Es konnte kein CONTROLLER Eventfür Kanal ", event->channel)),
                  [event](SequenceFoundDelegate& d) { d.foundControllerEvent(event); }, true);
}

void MIDISequence::createProgramChangeEvent(double position, std::uint8_t channel, std::uint8_t value) {
    auto node = std::make_shared<MidiProgramChangeEvent>();
    node->channel = channel;
    node->position = position;
    node->value = value;
    addToTree(node);
    createProgramChangeMessage(node);
}

void MIDISequence::createProgramChangeMessage(const std::shared_ptr<MidiProgramChangeEvent>& event) {
    if (!event) return;
    // A program change has a single data byte; the second field of the platform record is unused
    // and filled with 0.
    const OSStatus status = writeChannel(*this, *event, event->value, 0);
    finishMessage(status, *event,
                  failureLine(status, channelSentence("Es konnte kein PROGRAM CHANGE Event für Kanal ", event->channel)),
                  [event](SequenceFoundDelegate& d) { d.foundProgramChangeEvent(event); }, true);
}

void MIDISequence::createAfterTouchEvent(double position, std::uint8_t channel, std::uint8_t value) {
    auto node = std::make_shared<MidiChannelPressureEvent>();
    node->channel = channel;
    node->position = position;
    node->value = value;
    addToTree(node);
    createAfterTouchMessage(node);
}

void MIDISequence::createAfterTouchMessage(const std::shared_ptr<MidiChannelPressureEvent>& event) {
    if (!event) return;
    // Channel pressure covers the whole channel, so unlike polyphonic pressure it has no key
    // number: the value is the first data byte and the second stays 0.
    const OSStatus status = writeChannel(*this, *event, event->value, 0);
    finishMessage(
        status, *event,
        failureLine(status, channelSentence("Es konnte kein CHANNEL PRESSURE Event für Kanal ", event->channel)),
        [event](SequenceFoundDelegate& d) { d.foundChannelPressureEvent(event); }, true);
}

void MIDISequence::createPitchWheelEvent(double position, std::uint8_t channel, std::uint8_t msb, std::uint8_t lsb) {
    auto node = std::make_shared<MidiPitchBendEvent>();
    node->channel = channel;
    node->position = position;
    // These writes go through bend without a check, so a newly made node has to come with its bend
    // object already in place.
    node->bend->msb = msb;
    node->bend->lsb = lsb;
    addToTree(node);
    createPitchWheelMessage(node);
}

void MIDISequence::createPitchWheelMessage(const std::shared_ptr<MidiPitchBendEvent>& event) {
    if (!event) return;
    // A node handed in from elsewhere may lack a bend object; both data bytes are then written as
    // 0 instead of dereferencing null.
    const std::uint8_t msb = event->bend ? event->bend->msb : 0;
    const std::uint8_t lsb = event->bend ? event->bend->lsb : 0;
    const OSStatus status = writeChannel(*this, *event, msb, lsb);
    finishMessage(status, *event,
                  failureLine(status, channelSentence("Es konnte kein PITCHBEND Event für Kanal ", event->channel)),
                  [event](SequenceFoundDelegate& d) { d.foundPitchBendEvent(event); }, true);
}

// ---------------------------------------------------------------------------------------------
// System exclusive

void MIDISequence::createSysExEvent(double position, std::uint16_t length, const Bytes& data) {
    auto node = std::make_shared<SystemExclusiveEvent>();
    // No channel is assigned here, so the tree track follows from the channel a new node starts
    // with. The same holds for the system events further down.
    node->position = position;
    node->data = data;
    // The announced length is stored as given, even if it differs from the size of data;
    // createSysExMessage reconciles the two when it writes.
    node->length = length;
    addToTree(node);
    createSysExMessage(node);
}

void MIDISequence::createSysExMessage(const std::shared_ptr<SystemExclusiveEvent>& event) {
    if (!event) return;
    // System-exclusive data belongs to no channel, so the platform event goes to the track for
    // channel 0, whatever channel the node holds.
    const au::MusicTrack track = getTrack(0);
    // Returning here skips finishMessage, so an event without data is neither reported nor counted
    // in sequenceLength, though createSysExEvent has already put its node into the tree.
    if (event->data.empty()) {
        safeprint("MIDISequence::Warnung: Es befinden sich keine Einträge im übergebenen Daten Objekt.");
        return;
    }
    // Only bytes the node really holds are written, all of them: the raw-data record is sized to the
    // message, so a long dump is saved whole.
    std::size_t count = std::min<std::size_t>(event->length, event->data.size());
    // A short payload is worth a warning but is still written: length 10 with 6 bytes writes 6 and
    // logs "nur 6 von 10 Bytes". In the other direction, length 4 with 6 bytes writes the first 4
    // and logs nothing.
    if (event->length > event->data.size())
        safeprint("MIDISequence::Warnung: Das SYSEX Event enthält nur " + std::to_string(event->data.size()) +
                  " von " + std::to_string(event->length) + " Bytes.");
    // MIDIRawData is a 32-bit length followed by an array declared with one byte, so the buffer is
    // the header plus the payload: 6 bytes need 4 + 6 = 10. The minimum of 1 matters when length
    // is 0 but data is not empty; the record then still covers the declared array byte.
    std::vector<std::uint8_t> record(offsetof(au::MIDIRawData, data) + std::max<std::size_t>(count, 1));
    const auto length = static_cast<std::uint32_t>(count);
    // The header must hold the clamped count, not event->length, because the platform reads as
    // many bytes as it states. The local copy is 32 bits wide to match the field; copying a
    // std::size_t would run into the payload.
    std::memcpy(record.data(), &length, sizeof length);
    std::memcpy(record.data() + offsetof(au::MIDIRawData, data), event->data.data(), count);
    const OSStatus status = au::MusicTrackNewMIDIRawDataEvent(track, event->position,
                                                              reinterpret_cast<const au::MIDIRawData*>(record.data()));
    finishMessage(status, *event, failureLine(status, "Es konnte kein SYSEX Event erzeugt werden."),
                  [event](SequenceFoundDelegate& d) { d.foundSysExEvent(event); }, true);
}

// ---------------------------------------------------------------------------------------------
// System common and real-time events

#define ZQ_SYSTEM_PAIR(EventOp, MessageOp, Kind, Callback, Sentence)                                       \
    void MIDISequence::EventOp(double position) {                                                          \
        auto node = std::make_shared<Kind>();                                                              \
        node->position = position;                                                                         \
        addToTree(node);                                                                                   \
        MessageOp(node);                                                                                   \
    }                                                                                                      \
    void MIDISequence::MessageOp(const std::shared_ptr<Kind>& event) {                                     \
        if (!event) return;                                                                                \
        const OSStatus status = writeChannel(*this, *event, 0, 0);                                         \
        finishMessage(status, *event, failureLine(status, Sentence),                                       \
                      [event](SequenceFoundDelegate& d) { d.Callback(event); }, true);                     \
    }

// Each use defines an event method and its message method. These messages consist of a status byte
// alone, so both data bytes are 0 and the node class is what tells them apart. The macro suits
// just such kinds; events with a value are written out below.
ZQ_SYSTEM_PAIR(createSystemTuneRequestEvent, createSystemTuneRequestMessage, SystemTuneRequestEvent,
               foundSystemTuneRequestEvent, "Es konnte kein TUNE REQUEST Event erzeugt werden.")
ZQ_SYSTEM_PAIR(createSystemTimingClockEvent, createSystemTimingClockMessage, SystemClockEvent, foundSystemClockEvent,
               "Es konnte kein CLOCK Event erzeugt werden.")
ZQ_SYSTEM_PAIR(createSystemContinueEvent, createSystemContinueMessage, SystemContinueEvent,
               foundSystemContinueEvent, "Es konnte kein CONTINUE Event erzeugt werden.")
ZQ_SYSTEM_PAIR(createSystemStopEvent, createSystemStopMessage, SystemStopEvent, foundSystemStopEvent,
               "Es konnte kein STOP Event erzeugt werden.")
ZQ_SYSTEM_PAIR(createSystemActiveSensingEvent, createSystemActiveSensingMessage, SystemActiveSensingEvent,
               foundSystemActiveSensingEvent, "Es konnte kein ACTIVE SENSING Event erzeugt werden.")
ZQ_SYSTEM_PAIR(createSystemResetEvent, createSystemResetMessage, SystemResetEvent, foundSystemResetEvent,
               "Es konnte kein SYSTEM RESET Event erzeugt werden.")
#undef ZQ_SYSTEM_PAIR

void MIDISequence::createSystemStartEvent(double position) {
    // Written out instead of using the macro because the macro always builds its failure text with
    // failureLine.
    auto node = std::make_shared<SystemStartEvent>();
    node->position = position;
    addToTree(node);
    createSystemStartMessage(node);
}

void MIDISequence::createSystemStartMessage(const std::shared_ptr<SystemStartEvent>& event) {
    if (!event) return;
    // Start is a lone status byte too, hence the two zeros.
    const OSStatus status = writeChannel(*this, *event, 0, 0);
    // This failure line has its own head.
    finishMessage(status, *event,
                  "1662 Fehler: " + std::to_string(status) + ". \nEs konnte kein START Event erzeugt werden.",
                  [event](SequenceFoundDelegate& d) { d.foundSystemStartEvent(event); }, true);
}

void MIDISequence::createSystemTimeCodeEvent(double position, std::uint8_t value) {
    auto node = std::make_shared<SystemTimeCodeEvent>();
    node->position = position;
    node->value = value;
    addToTree(node);
    createSystemTimeCodeMessage(node);
}

void MIDISequence::createSystemTimeCodeMessage(const std::shared_ptr<SystemTimeCodeEvent>& event) {
    if (!event) return;
    // A quarter-frame time code message has one data byte. The value is passed through as
    // received, without being split or checked here.
    const OSStatus status = writeChannel(*this, *event, event->value, 0);
    finishMessage(status, *event, failureLine(status, "Es konnte kein TIME CODE Event erzeugt werden."),
                  [event](SequenceFoundDelegate& d) { d.foundSystemTimeCodeEvent(event); }, true);
}

void MIDISequence::createSystemSongPositionPointerEvent(double position, std::uint8_t msb, std::uint8_t lsb) {
    // Both position bytes are kept apart in the node and never combined into one number here.
    auto node = std::make_shared<SystemSongPositionPointerEvent>();
    node->position = position;
    node->msb = msb;
    node->lsb = lsb;
    addToTree(node);
    createSystemSongPositionPointerMessage(node);
}

void MIDISequence::createSystemSongPositionPointerMessage(const std::shared_ptr<SystemSongPositionPointerEvent>& event) {
    if (!event) return;
    const OSStatus status = writeChannel(*this, *event, event->msb, event->lsb);
    finishMessage(status, *event, failureLine(status, "Es konnte kein SONG POSITION POINTER Event erzeugt werden."),
                  [event](SequenceFoundDelegate& d) { d.foundSystemSongPositionPointerEvent(event); }, true);
}

void MIDISequence::createSystemSongSelectEvent(double position, std::uint8_t value) {
    auto node = std::make_shared<SystemSongSelectEvent>();
    node->position = position;
    node->value = value;
    addToTree(node);
    createSystemSongSelectMessage(node);
}

void MIDISequence::createSystemSongSelectMessage(const std::shared_ptr<SystemSongSelectEvent>& event) {
    if (!event) return;
    // Song select carries one data byte, the song number, so the second is 0.
    const OSStatus status = writeChannel(*this, *event, event->value, 0);
    finishMessage(status, *event, failureLine(status, "Es konnte kein SONG SELECT Event erzeugt werden."),
                  [event](SequenceFoundDelegate& d) { d.foundSystemSongSelectEvent(event); }, true);
}

// ---------------------------------------------------------------------------------------------
// Length only

void MIDISequence::createUserEvent(double position) {
    // Leaves no trace but the length: no node, no platform event and no delegate call. With a
    // length of 16, position 20 raises it to 20, while 16 or less leaves it alone.
    if (position > sequenceLength) sequenceLength = position;
}

void MIDISequence::createExtraEvent(double position) {
    // Applies the same grow-only rule as createUserEvent, so the order in which events arrive does
    // not affect the final length.
    if (position > sequenceLength) sequenceLength = position;
}

}  // namespace zq
