// MIDISequence: flattening the node tree into sample-timed render events.
//
// Every event is timed at a fixed 120 beats per minute (samplerate x 0.5 samples per beat, sample
// 0 = beat 0); the real tempo travels in the same list as tempo records, which the player turns
// into its speed.

#include <algorithm>
#include <initializer_list>
#include <typeinfo>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/midi/Globals.h"
#include "shared/midi/MIDIConstants.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/RenderTime.h"
#include "platform/audiotoolbox/MusicEventTypes.h"

namespace zq {

namespace {

// The note length in samples: the float duration times the float samples per beat, truncated;
// never negative, so a note-off never comes before its note-on.
std::int64_t noteLengthSamples(float duration, float samplesPerBeat) {
    // With a duration of 0.5 beats at 44100 Hz, samplesPerBeat is 22050 and the product 11025.
    const float product = duration * samplesPerBeat;
    // Written as a negated test so that a NaN also gives 0, along with zero and negative
    // durations.
    if (!(product > 0.0f)) return 0;
    return renderSampleTime(static_cast<double>(product));
}

// Status byte of a channel message: the kind's base with the channel in the low four bits.
std::uint8_t channelStatus(std::uint8_t base, std::uint8_t channel) {
    // The mask keeps a channel above 15 from changing the message kind: base 0x90 with channel 18
    // (0x12) gives 0x92, where a plain OR with 0xA5 would yield 0xB5.
    return static_cast<std::uint8_t>(base | (channel & 0x0F));
}

std::string recordText() { return std::string(MIDISequence::moduleName()) + ".AUMIDIEventEx"; }

std::string eventText(const au::AUMIDIEvent& e) {
    return fmt::format(
        "AUMIDIEvent(next: nil, eventSampleTime: {}, eventType: {}, reserved: {}, length: {}, cable: {}, data: ({}, {}, "
        "{}))",
        e.eventSampleTime, e.eventType, e.reserved, e.length, e.cable, e.data[0], e.data[1], e.data[2]);
}

}  // namespace

// Collects tempo records first, then the records of the nodes track by track, sorts them by sample
// time and numbers them. What happens at equal times depends on `ties`: either the order of
// collection or the order in which the nodes were read. Without a tree the list is empty, tempo
// included.
AUMIDIEventList MIDISequence::nodesToAUMIDIEvent(double samplerate, std::uint8_t cable, TieOrder ties) {
    AUMIDIEventList list;
    if (!sequenceNode) return list;

    // A null track, from a missing sequence or a failed query, merely means no tempo records; the
    // nodes are still rendered.
    if (au::MusicTrack tempoTrack = getTempoTrack()) {
        for (auto& record : getTempoEvents(tempoTrack, samplerate)) list.push_back(std::move(record));
    }
    // The order at one time of each record, by its place in `list` as made (TieOrder::read only): the
    // order at one time in the top bit, the node's read place below it.
    const auto tieKey = [](au::OrderAtOneTime order, std::uint64_t readPlace) {
        return (std::uint64_t(order) << 63) | (readPlace & ~(std::uint64_t(1) << 63));
    };
    // Runs in step with `list`: tieOf[i] belongs to list[i] until the sort. It stays empty unless
    // ties go by read place.
    std::vector<std::uint64_t> tieOf;
    const bool byRead = ties == TieOrder::read;
    // Key 0 is below that of any node numbered by addNode, since read places start at 1.
    if (byRead) tieOf.assign(list.size(), 0);  // tempo records first

    // The records of the nodes go into one block, sized by a count first (a note makes two): a file
    // of millions of notes costs one allocation instead of two per record.
    std::size_t capacity = 0;
    // Ten events of which four are notes give 14. Null nodes and events skipped later are counted
    // too, so the figure may be higher than needed.
    for (const auto& track : sequenceNode->tracks) {
        if (!track) continue;
        capacity += track->events.size();
        for (const auto& node : track->events) {
            const EventNode* raw = node.get();
            // Matches the exact type, while the loop below uses dynamic_cast. A class derived from
            // MidiNoteEvent would make two records but count as one, a case the fallback in `make`
            // covers.
            if (raw && typeid(*raw) == typeid(MidiNoteEvent)) ++capacity;
        }
    }
    auto block = std::make_shared<AUMIDIEventBlock>(capacity);
    list.reserve(list.size() + capacity);

    // At 48000 Hz a beat is 24000 samples, so beat 3 falls on sample 72000 whatever the tempo is.
    const double samplesPerBeat = samplerate * 0.5;
    // Used just for note lengths, which are computed in float; positions stay in double.
    const float samplesPerBeatF = static_cast<float>(samplesPerBeat);
    std::int64_t counter = 0;

    std::uint64_t tie = 0;  // the tie key of the record being made
    auto append = [&](std::shared_ptr<AUMIDIEventEx> record, std::int64_t time, double beats, double duration,
                      std::uint8_t meta) {
        // Must stay paired with the push to `list` below, or the keys would belong to the wrong
        // records. The loop sets `tie` before it calls this.
        if (byRead) tieOf.push_back(tie);
        au::AUMIDIEvent* e = record->pEvent();
        e->eventSampleTime = time;
        e->cable = cable;
        record->beats = beats;
        record->duration = duration;
        record->meta = meta;
        // A provisional number in order of making; the last loop replaces it once the list is
        // sorted.
        record->id = counter++;
        list.push_back(std::move(record));
    };
    // A record from the block; a node kind the count did not foresee gets one of its own.
    auto make = [&](std::uint32_t type, const std::uint8_t* bytes, std::uint32_t n) {
        if (auto record = AUMIDIEventBlock::add(block, type, bytes, n, 0)) return record;
        return std::make_shared<AUMIDIEventEx>(type, bytes, n, 0);
    };
    // For short channel messages. The 127 is what records without a meta type of their own carry
    // in `meta`, tempo records included.
    auto midi = [&](std::initializer_list<std::uint8_t> bytes, std::int64_t time, double beats, double duration) {
        append(make(au::AURenderEventMIDI, bytes.begin(), static_cast<std::uint32_t>(bytes.size())), time, beats,
               duration, 127);
    };

    for (const auto& track : sequenceNode->tracks) {
        if (!track) continue;
        for (const auto& node : track->events) {
            if (!node) continue;
            const double position = node->position;
            const std::int64_t time = renderSampleTime(position * samplesPerBeat);
            const std::uint8_t ch = node->channel;
            tie = tieKey(au::OrderAtOneTime::inSequence, node->readPlace);

            // The order of these tests matters where one class derives from another: dynamic_cast
            // also accepts derived types, so the more special kind has to be asked for before the
            // general one.
            if (auto note = dynamic_cast<const MidiNoteEvent*>(node.get())) {
                midi({channelStatus(0x90, ch), note->number, note->velocity}, time, position, note->duration);
                const std::int64_t length = noteLengthSamples(note->duration, samplesPerBeatF);
                // Counted from the note-on's sample, not from the end position, so the two cannot
                // cross. At 48000 Hz a note at beat 2 lasting 1.5 beats starts at 48000, is 36000
                // samples long and ends at 84000.
                const std::int64_t off = addSamples(time, length);
                // A note of no length ends after its own start; a longer one before the rest of its end's time.
                tie = tieKey(au::noteOffOrder(double(length)), node->readPlace);
                // Its place in beats is the note's end, 3.5 for a note at beat 2 lasting 1.5. The
                // duration is 0 because the note-on already carries it.
                midi({channelStatus(0x80, ch), note->number, 0}, off, position + note->duration, 0.0);
            } else if (auto program = dynamic_cast<const MidiProgramChangeEvent*>(node.get())) {
                // Two bytes, not three: program change and channel pressure have a single data
                // byte.
                midi({channelStatus(0xC0, ch), program->value}, time, position, 0.0);
            } else if (auto controller = dynamic_cast<const MidiControllerEvent*>(node.get())) {
                midi({channelStatus(0xB0, ch), controller->number, controller->value}, time, position, 0.0);
            } else if (auto bend = dynamic_cast<const MidiPitchBendEvent*>(node.get())) {
                // A node without a bend value is sent as two zero bytes rather than skipped.
                const std::uint8_t msb = bend->bend ? bend->bend->msb : 0;
                const std::uint8_t lsb = bend->bend ? bend->bend->lsb : 0;
                midi({channelStatus(0xE0, ch), msb, lsb}, time, position, 0.0);
            } else if (auto pressure = dynamic_cast<const MidiChannelPressureEvent*>(node.get())) {
                midi({channelStatus(0xD0, ch), pressure->value}, time, position, 0.0);
            } else if (auto poly = dynamic_cast<const MidiPolyPressureEvent*>(node.get())) {
                midi({channelStatus(0xA0, ch), poly->number, poly->value}, time, position, 0.0);
            } else if (auto meta = dynamic_cast<const MetaEvent*>(node.get())) {
                // Both tests are needed: length is the figure stored in the source record, data is
                // what was actually copied, and the two are set separately.
                if (meta->data.empty()) {
                    safeprint("error: data count of meta is zero.");
                    continue;
                }
                if (meta->length == 0) {
                    safeprint("error: meta length is smaller than 1.");
                    continue;
                }
                // Three bytes go before the payload: the marker, the meta type and a zero. A
                // payload of 5 bytes makes a record of 8, with the payload starting at index 3.
                std::vector<std::uint8_t> bytes(meta->data.size() + 3);
                bytes[0] = STATUS_META;
                bytes[1] = meta->type;
                bytes[2] = 0x00;
                std::copy(meta->data.begin(), meta->data.end(), bytes.begin() + 3);
                // Sent as a SysEx type because its length varies. `meta` carries the real meta
                // type here, which tells this record from the others.
                append(make(au::AURenderEventMIDISysEx, bytes.data(), static_cast<std::uint32_t>(bytes.size())), time,
                       position, 0.0, meta->type);
            } else if (auto user = dynamic_cast<const UserEvent*>(node.get())) {
                // System exclusive nodes are UserEvents too and take the same path; the flag
                // changes just the log text. The dump comes before the checks, so skipped nodes
                // are logged as well.
                const bool sysex = dynamic_cast<const SystemExclusiveEvent*>(node.get()) != nullptr;
                user->dumpout();
                safeprint(std::string(sysex ? " S Y S E X : length = " : " U S E R E V E N T : length = ") +
                          std::to_string(user->length) + " : ()");
                // A node without data has nothing to send.
                if (user->data.empty()) {
                    safeprint("error: data count of user event is zero.");
                    continue;
                }
                // The first byte serves as the status of the record, and the closing check counts
                // a zero status as invalid.
                if (user->data[0] == 0) {
                    safeprint("error: data of user event is 0.");
                    continue;
                }
                if (user->length == 0) {
                    safeprint("error: user event length is smaller than 1.");
                    continue;
                }
                append(make(au::AURenderEventMIDISysEx, user->data.data(), static_cast<std::uint32_t>(user->data.size())),
                       time, position, 0.0, 127);
            } else {
                // Any other node still yields a record, three zero bytes at the node's sample time
                // but with beats 0. The closing loop reports it and leaves it in the list.
                midi({0x00, 0x00, 0x00}, time, 0.0, 0.0);
            }
        }
    }

    if (byRead) {
        // Sorted through their places as made, so that equal keys keep that order.
        std::vector<std::uint32_t> at(list.size());
        // Sorting places instead of records keeps tieOf usable: moving the records themselves
        // would part them from their keys.
        for (std::uint32_t i = 0; i < at.size(); ++i) at[i] = i;
        std::stable_sort(at.begin(), at.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::int64_t ta = list[a]->pEvent()->eventSampleTime, tb = list[b]->pEvent()->eventSampleTime;
            // Time decides first, the key only at equal times. With the same order bit, read place
            // 3 in track 5 goes before read place 7 in track 0, although track 0 was collected
            // earlier.
            return ta != tb ? ta < tb : tieOf[a] < tieOf[b];
        });
        AUMIDIEventList sorted;
        sorted.reserve(list.size());
        // Leaves null pointers in `list`, so nothing may compare its records after this. Each
        // place occurs once in `at`, so no record is lost or moved twice.
        for (const std::uint32_t i : at) sorted.push_back(std::move(list[i]));
        list = std::move(sorted);
    } else {
        // Ties keep the order of collection: tempo records first, then track by track. If a note
        // lasts from beat 0 to 1 and a later node of the same track strikes it again at beat 1,
        // the note-off stays ahead of the new note-on.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a->pEvent()->eventSampleTime < b->pEvent()->eventSampleTime;
        });
    }
    std::int64_t index = 0;
    for (auto& record : list) {
        record->id = index++;
        // Reports only; the record stays. The length is tested first so that an empty record's
        // first byte is not read.
        if (record->length() == 0 || record->data()[0] == 0) safeprint("INVALID EVENT (status): " + recordText());
    }
    return list;
}

// Swapping with an empty vector gives the memory back, where clear() would keep the capacity. The
// tracks themselves remain, and a node lives on if someone else still holds it. Tempo records can
// still be made afterwards, since they come from musicSequence and not from these nodes.
void MIDISequence::releaseSequenceNode() {
    if (!sequenceNode) return;
    // As SequenceNode::clear: the tempo track keeps its patterns.
    if (sequenceNode->tempoTrack) std::vector<std::shared_ptr<EventNode>>().swap(sequenceNode->tempoTrack->events);
    for (const auto& track : sequenceNode->tracks) {
        if (!track) continue;
        std::vector<std::shared_ptr<EventNode>>().swap(track->events);
        track->clearPatterns();
    }
}

// The plain variant: fixed-size events on cable 0, with no tempo records and no payloads of meta
// or user events. Times are worked out as in the other overload, and `next` stays null, so the
// order is that of the vector.
std::vector<au::AUMIDIEvent> MIDISequence::nodesToAUMIDIEvent(double samplerate) {
    std::vector<au::AUMIDIEvent> list;
    if (!sequenceNode) return list;

    const double samplesPerBeat = samplerate * 0.5;
    const float samplesPerBeatF = static_cast<float>(samplesPerBeat);
    auto add = [&](std::uint8_t type, std::int64_t time, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        au::AUMIDIEvent e{};
        e.next = nullptr;
        e.eventSampleTime = time;
        e.eventType = type;
        e.reserved = 0;
        // Every event counts as three bytes here, so messages with one data byte, such as program
        // change, are filled up with a zero.
        e.length = 3;
        e.cable = 0;
        e.data[0] = b0;
        e.data[1] = b1;
        e.data[2] = b2;
        list.push_back(e);
    };

    for (const auto& track : sequenceNode->tracks) {
        if (!track) continue;
        for (const auto& node : track->events) {
            if (!node) continue;
            const std::int64_t time = renderSampleTime(node->position * samplesPerBeat);
            const std::uint8_t ch = node->channel;
            constexpr std::uint8_t kMIDI = au::AURenderEventMIDI;

            if (auto note = std::dynamic_pointer_cast<MidiNoteEvent>(node)) {
                add(kMIDI, time, channelStatus(0x90, ch), note->number, note->velocity);
                add(kMIDI, addSamples(time, noteLengthSamples(note->duration, samplesPerBeatF)),
                    channelStatus(0x80, ch), note->number, 0);
            } else if (auto program = std::dynamic_pointer_cast<MidiProgramChangeEvent>(node)) {
                add(kMIDI, time, channelStatus(0xC0, ch), program->value, 0);
            } else if (auto controller = std::dynamic_pointer_cast<MidiControllerEvent>(node)) {
                add(kMIDI, time, channelStatus(0xB0, ch), controller->number, controller->value);
            } else if (auto bend = std::dynamic_pointer_cast<MidiPitchBendEvent>(node)) {
                add(kMIDI, time, channelStatus(0xE0, ch), bend->bend ? bend->bend->msb : 0,
                    bend->bend ? bend->bend->lsb : 0);
            } else if (auto pressure = std::dynamic_pointer_cast<MidiChannelPressureEvent>(node)) {
                add(kMIDI, time, channelStatus(0xD0, ch), pressure->value, 0);
            } else if (auto poly = std::dynamic_pointer_cast<MidiPolyPressureEvent>(node)) {
                add(kMIDI, time, channelStatus(0xA0, ch), poly->number, poly->value);
            } else if (auto meta = std::dynamic_pointer_cast<MetaEvent>(node)) {
                // Stricter than the other overload, which keeps a meta event whose first payload
                // byte is 0; here it is dropped.
                if (meta->data.empty() || meta->data[0] == 0 || meta->length == 0) continue;
                add(kMIDI, time, STATUS_META, meta->type, 0x00);
            } else if (auto user = std::dynamic_pointer_cast<UserEvent>(node)) {
                if (user->data.empty() || user->data[0] == 0 || user->length == 0) continue;
                // Stands for the event without its contents: only the 0xF0 status and the time are
                // passed on.
                add(au::AURenderEventMIDISysEx, time, 0xF0, 0x00, 0x00);
            } else {
                // Despite the text nothing stops: the node gives no event and the loop goes on.
                safeprint("stop");
            }
        }
    }

    // Stable, so at equal times events stay in track order, and within a track in node order.
    std::stable_sort(list.begin(), list.end(),
                     [](const au::AUMIDIEvent& a, const au::AUMIDIEvent& b) { return a.eventSampleTime < b.eventSampleTime; });
    // Both checks only print and remove nothing. User events are added with the SysEx type, so
    // each of them shows up in the second message.
    for (const auto& e : list) {
        if (e.data[0] == 0) safeprint("INVALID EVENT (status): " + eventText(e));
        if (e.eventType != au::AURenderEventMIDI) safeprint("INVALID EVENT (type): " + eventText(e));
    }
    return list;
}

}  // namespace zq
