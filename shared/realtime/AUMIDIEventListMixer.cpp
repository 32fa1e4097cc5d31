/*
 * Filters two event lists into one fixed array, sorts that by sample time and links the result as
 * a list in the mixer's arena. `walk` does the filtering, velocity mapping and time shifting for
 * one list at a time, and `mixEvents` runs it for the host's list and then the player's. System
 * messages leave this path early and pile up in their own list across calls until the caller
 * empties it. Because each mix frees the previous result first, that result must not be passed
 * back in as input.
 */
#include "shared/realtime/AUMIDIEventListMixer.h"

#include <cstring>

#include "platform/foundation/RenderLog.h"

namespace zq {

AUMIDIEventListMixer::AUMIDIEventListMixer(std::size_t capacity, std::size_t specialCapacity)
    : specialEvents_(specialCapacity),
      arena_(capacity),
      accepted_(std::make_unique<au::AUMIDIEvent[]>(capacity)),
      scratch_(std::make_unique<au::AUMIDIEvent[]>(capacity)) {
    // Room for all 128 notes up front, so rebuilding the filter does not have to grow the vector.
    notes_.reserve(128);
    AUMIDIEventListMixer::reset();
}

void AUMIDIEventListMixer::reset() {
    ChannelFilter::reset();
    for (std::size_t i = 0; i < 128; ++i) velocities_[i].store(static_cast<std::uint8_t>(i), std::memory_order_relaxed);
    // `walk` looks up only velocities 1 to 127, so this entry does not affect a mix.
    velocities_[0].store(1, std::memory_order_relaxed);
    notes_.clear();
    for (std::uint8_t n = 0; n < 128; ++n) notes_.push_back(n);
    noteMask_.set();
}

std::array<std::uint8_t, 128> AUMIDIEventListMixer::velocities() const {
    std::array<std::uint8_t, 128> t{};
    for (std::size_t i = 0; i < 128; ++i) t[i] = velocity(i);
    return t;
}

void AUMIDIEventListMixer::setVelocities(const std::array<std::uint8_t, 128>& table) {
    for (std::size_t i = 0; i < 128; ++i) setVelocity(i, table[i]);
}

void AUMIDIEventListMixer::makeNoteFilter(std::int64_t channels, std::int64_t index) {
    notes_.clear();
    noteMask_.reset();
    // The filter is already empty here; leaving now also keeps a zero `channels` out of the modulo
    // below.
    if (channels < 1 || index < 0 || index > 127) return;
    // The bound keeps `index + i` at 127 or less: (2, 1) runs i to 126 and yields 1, 3, up to 127.
    for (std::int64_t i = 0; i <= 127 - index; ++i) {
        if (i % channels == 0) {
            notes_.push_back(static_cast<std::uint8_t>(index + i));
            noteMask_.set(static_cast<std::size_t>(index + i));
        }
    }
}

void AUMIDIEventListMixer::walk(const au::AURenderEvent* list, std::int64_t offset, bool fromHost, bool noteSplit,
                                std::optional<au::AUEventSampleTime> sliceStart) {
    const std::size_t capacity = arena_.capacity();
    for (const au::AURenderEvent* e = list; e; e = e->head.next) {
        // The type comes first: parameter events have no status byte.
        const std::uint8_t type = e->head.eventType;
        if (type != au::AURenderEventMIDI && type != au::AURenderEventMIDISysEx) continue;
        const au::AUMIDIEvent& m = e->MIDI;
        const std::uint8_t s = m.data[0];
        if (s < 0x80) continue;
        // System messages have no channel, so they skip the channel filter, and they keep their
        // original time without the offset.
        if (s >= 0xF0) {
            if (!specialEvents_.append(m)) {
                ++dropped_;
                overflowed_ = true;
            }
            continue;
        }
        const std::uint8_t kind = s & 0xF0;
        if (!passes(s & 0x0F)) {
            // Host controllers 121 (reset all controllers) and 123 (all notes off) pass even on a
            // disabled channel, so it can still be reset and silenced.
            const bool reset = fromHost && kind == 0xB0 && (m.data[1] == 121 || m.data[1] == 123);
            if (!reset) continue;
        }
        // The range check must come first, because `test` throws for positions above 127.
        if (noteSplit && (kind == 0x80 || kind == 0x90) && (m.data[1] > 127 || !noteMask_.test(m.data[1]))) continue;
        if (acceptedCount_ >= capacity) {
            ++dropped_;
            overflowed_ = true;
            continue;
        }
        au::AUMIDIEvent& out = accepted_[acceptedCount_++];
        out = m;
        out.next = nullptr;
        out.reserved = 0;
        out.cable = 0;
        // A note-on with velocity 0 means note-off, so it stays unmapped.
        if (kind == 0x90 && m.data[2] >= 1 && m.data[2] <= 127) {
            out.data[2] = velocity(m.data[2]);
            if (out.data[2] == 0 && fromHost)
                fnd::RenderLog::post("AUMIDIEvents::mixEvents() : WARNING: An ON velocity was mapped to zero!");
        }
        // The marker is resolved before the offset is added, since adding first could push the
        // time out of the marker's range. With a slice start of 1000, marker + 5 and an offset of
        // 64 give 1069.
        out.eventSampleTime = placeRelativeTime(m.eventSampleTime, sliceStart) + offset;
    }
}

au::AURenderEvent* AUMIDIEventListMixer::mixEvents(const au::AURenderEvent* ev1, const au::AURenderEvent* ev2,
                                                   std::int64_t offset1, std::int64_t offset2, bool noteSplit,
                                                   std::optional<au::AUEventSampleTime> sliceStart) {
    deallocateRealtimeEventListHead();
    acceptedCount_ = 0;
    // This flag covers one call, so a full list posts one warning however many events it loses;
    // `dropped_` keeps counting across calls.
    overflowed_ = false;
    walk(ev1, offset1, true, noteSplit, sliceStart);
    walk(ev2, offset2, false, noteSplit, sliceStart);
    if (overflowed_) fnd::RenderLog::post("AUMIDIEvents::mixEvents() : WARNING: Events were dropped, the list is full!");
    if (acceptedCount_ == 0) return nullptr;
    // The host's events were collected first, so a stable sort leaves them ahead of player events
    // with equal times.
    stableSortBySampleTime(accepted_.get(), scratch_.get(), acceptedCount_);
    for (std::size_t i = 0; i < acceptedCount_; ++i) arena_.append(accepted_[i]);
    lastResult_ = arena_.head();
    return lastResult_;
}

void AUMIDIEventListMixer::deallocateRealtimeEventListHead() {
    arena_.reset();
    lastResult_ = nullptr;
}

}  // namespace zq
