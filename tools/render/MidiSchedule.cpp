/*
 * Loads a MIDI file into a music sequence and flattens its tracks into one list of messages
 * ordered by sample frame. Scheduling builds the tempo map first, since each frame is computed
 * through it, then walks the tracks twice: once to size the vectors, once to fill them. Messages
 * and their sort keys sit in two parallel vectors, so an index means the same message in both
 * until the final reordering. The byte container moves messages without copying heap data; its
 * size alone tells whether the bytes are inline or on the heap.
 */
#include "tools/render/MidiSchedule.h"
#include "platform/foundation/Format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace zq::render {

namespace {

std::size_t channelMessageLength(std::uint8_t status) {
    // Program change and channel pressure carry one data byte, the other channel messages two:
    // 0xC5 gives 2, 0x95 gives 3. System messages (0xF0 and up) must be kept out by the caller.
    const std::uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
}

}  // namespace

MidiBytes::MidiBytes(const std::uint8_t* bytes, std::size_t size) : size_(static_cast<std::uint32_t>(size)) {
    if (size > kInline) u_.heap = new std::uint8_t[size];
    // The size test also keeps a null pointer with size 0 away from memcpy.
    if (size > 0) std::memcpy(size > kInline ? u_.heap : u_.inlineBytes, bytes, size);
}

MidiBytes& MidiBytes::operator=(const MidiBytes& other) {
    // The copy is complete before the move assignment releases the old bytes, so a failed
    // allocation leaves this object unchanged.
    if (this != &other) *this = MidiBytes(other);
    return *this;
}

MidiBytes& MidiBytes::operator=(MidiBytes&& other) noexcept {
    if (this != &other) {
        release();
        size_ = other.size_;
        u_ = other.u_;
        // Both objects now hold the same heap pointer; size 0 makes the source count as inline, so
        // only this one deletes it.
        other.size_ = 0;
    }
    return *this;
}

void MidiBytes::release() noexcept {
    // Must run while the size still describes the stored bytes, because it selects the union
    // member.
    if (size_ > kInline) delete[] u_.heap;
    size_ = 0;
}

bool operator==(const MidiBytes& a, const std::vector<std::uint8_t>& b) {
    // Sizes are compared first because this form of std::equal assumes the second range is at
    // least as long.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

TempoMap::TempoMap(const au::MusicSequence& sequence) {
    au::MusicTrack tempo;
    if (au::MusicSequenceGetTempoTrack(sequence, &tempo) != au::noErr) return;
    au::forEachMusicEvent(tempo, [this](au::MusicTimeStamp time, au::MusicEventType type, const void* data,
                                        std::uint32_t size) {
        if (type == au::kMusicEventType_ExtendedTempo && size >= sizeof(au::ExtendedTempoEvent))
            add(time, static_cast<const au::ExtendedTempoEvent*>(data)->bpm);
    });
}

void TempoMap::add(double beat, double bpm) {
    // Written as a negation so that a NaN tempo is refused too.
    if (!(bpm > 0) || !std::isfinite(bpm) || !std::isfinite(beat)) return;
    // An earlier beat is pulled up to the last change, keeping the segments sorted for the binary
    // search.
    beat = std::max(beat, segments_.back().beat);
    // Computed under the tempo in force so far. With 120 bpm up to beat 4 and 60 after it, the new
    // segment starts at 2 s and beat 6 falls at 2 + 2 * 60 / 60 = 4 s.
    const double seconds = secondsForBeats(beat);
    // The last change at a beat wins; one at beat 0 replaces the default 120.
    if (beat == segments_.back().beat) {
        segments_.back().bpm = bpm;
        return;
    }
    segments_.push_back({beat, seconds, bpm});
}

double TempoMap::secondsForBeats(double beats) const {
    // Finds the first segment starting after the beat; the one before it applies, so a beat
    // exactly on a change uses the new tempo.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), beats,
                               [](double b, const Segment& s) { return b < s.beat; });
    const Segment& s = it == segments_.begin() ? segments_.front() : *(it - 1);
    return s.seconds + (beats - s.beat) * 60.0 / s.bpm;
}

std::vector<ScheduledEvent> scheduleSequence(const au::MusicSequence& sequence, double sampleRate) {
    const TempoMap tempo(sequence);
    // The messages, and beside them what orders them within a frame: sorted through a list of
    // indices and then put in place, so no second copy of the schedule is ever held.
    struct Key {
        double beats;  // musical time: what comes first in the file comes first within a frame
        au::OrderAtOneTime order;  // at the same beat, note-offs of earlier notes before other messages
        std::uint32_t track;
    };
    std::vector<ScheduledEvent> events;
    std::vector<Key> keys;
    const auto frameAt = [&](double beats) {
        // Each frame is rounded from the absolute time, so rounding errors do not add up along the
        // piece.
        return static_cast<std::int64_t>(std::llround(tempo.secondsForBeats(std::max(0.0, beats)) * sampleRate));
    };
    std::uint32_t track = 0;
    const auto add = [&](double beats, MidiBytes bytes, au::OrderAtOneTime order = au::OrderAtOneTime::inSequence) {
        events.push_back({frameAt(beats), std::move(bytes)});
        keys.push_back({beats, order, track});
    };

    std::uint32_t count = 0;
    au::MusicSequenceGetTrackCount(sequence, &count);
    // Every note gives two messages: the vector is sized once, not grown by doubling.
    std::size_t expected = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        au::MusicTrack track;
        if (au::MusicSequenceGetIndTrack(sequence, i, &track) == au::noErr)
            au::forEachMusicEvent(track, [&](au::MusicTimeStamp, au::MusicEventType type, const void*, std::uint32_t) {
                // An upper bound: events that yield no message are counted as one.
                expected += type == au::kMusicEventType_MIDINoteMessage ? 2 : 1;
            });
    }
    events.reserve(expected);
    keys.reserve(expected);
    for (std::uint32_t i = 0; i < count; ++i) {
        au::MusicTrack source;
        if (au::MusicSequenceGetIndTrack(sequence, i, &source) != au::noErr) continue;
        track = i;
        au::forEachMusicEvent(source, [&](au::MusicTimeStamp time, au::MusicEventType type, const void* data,
                                          std::uint32_t size) {
            switch (type) {
            case au::kMusicEventType_MIDINoteMessage: {
                if (size < sizeof(au::MIDINoteMessage)) break;
                const auto* n = static_cast<const au::MIDINoteMessage*>(data);
                const std::uint8_t ch = n->channel & 0x0F;
                // A note-on with velocity 0 means note-off in MIDI, so velocity is raised to at
                // least 1.
                add(time, {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(n->note & 0x7F),
                           static_cast<std::uint8_t>(std::max<int>(1, n->velocity & 0x7F))});
                // A negative or non-finite duration becomes 0, so the note-off never precedes its
                // note-on.
                const double length = std::isfinite(n->duration) ? std::max(0.0f, n->duration) : 0.0f;
                add(time + length, {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(n->note & 0x7F),
                                    static_cast<std::uint8_t>(n->releaseVelocity & 0x7F)},
                    au::noteOffOrder(length));
                break;
            }
            case au::kMusicEventType_MIDIChannelMessage: {
                if (size < sizeof(au::MIDIChannelMessage)) break;
                const auto* m = static_cast<const au::MIDIChannelMessage*>(data);
                if (m->status < 0x80 || m->status >= 0xF0) break;
                // The third byte is always filled in, but the length leaves it out for two-byte
                // messages.
                const std::uint8_t bytes[3]{m->status, static_cast<std::uint8_t>(m->data1 & 0x7F),
                                            static_cast<std::uint8_t>(m->data2 & 0x7F)};
                add(time, MidiBytes(bytes, channelMessageLength(m->status)));
                break;
            }
            case au::kMusicEventType_MIDIRawData: {
                if (size < sizeof(std::uint32_t)) break;
                const auto* raw = static_cast<const au::MIDIRawData*>(data);
                const std::size_t available = size - offsetof(au::MIDIRawData, data);
                // The stated length is capped by the bytes present: 20 stated with 12 available
                // copies 12.
                const std::size_t length = std::min<std::size_t>(raw->length, available);
                if (length == 0) break;
                add(time, MidiBytes(raw->data, length));
                break;
            }
            default:
                break;
            }
        });
    }
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By frame, and within a frame in the order every player of a sequence keeps (the index of a message
    // is its place in its track: the tracks were read one after another).
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Different beats can round to one frame: at 120 bpm and 48000 Hz, beats 1.0 and 1.00001
        // both land on 24000, and the beat then decides.
        if (events[a].frame != events[b].frame) return events[a].frame < events[b].frame;
        return au::playsBefore({keys[a].beats, keys[a].order, keys[a].track, a}, {keys[b].beats, keys[b].order, keys[b].track, b});
    });
    keys = {};
    // Position i takes the message order[i], following each cycle of the permutation once.
    for (std::size_t start = 0; start < order.size(); ++start) {
        // Already in place, either from the sort or through an earlier cycle.
        if (order[start] == start) continue;
        // Lifting out one message frees a slot for the cycle. With order {2, 0, 1}, slot 0 takes
        // message 2, slot 2 takes message 1, and the held message 0 ends in slot 1.
        ScheduledEvent held = std::move(events[start]);
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            events[at] = std::move(events[from]);
            order[at] = at;
            at = from;
        }
        events[at] = std::move(held);
        order[at] = at;
    }
    return events;
}

fnd::Result<au::MusicSequence> readMidiFile(const std::string& path) {
    au::MusicSequence sequence;
    if (au::NewMusicSequence(&sequence) != au::noErr) return fnd::Error{-1, "could not create a music sequence"};
    std::string reason;
    const au::OSStatus status =
        au::MusicSequenceFileLoad(sequence, fnd::URL::fileURL(path), au::kMusicSequenceFile_MIDIType, 0, &reason);
    if (status != au::noErr) {
        // Without a reason from the loader, the status number stands in for it.
        if (reason.empty()) reason = fmt::format("status {}", status);
        return fnd::Error{status, fmt::format("could not read the MIDI file \"{}\": {}", fnd::printable(path), reason)};
    }
    return sequence;
}

fnd::Result<std::vector<ScheduledEvent>> scheduleFile(const std::string& path, double sampleRate) {
    auto sequence = readMidiFile(path);
    if (!sequence) return sequence.error();
    return scheduleSequence(*sequence, sampleRate);
}

}  // namespace zq::render
