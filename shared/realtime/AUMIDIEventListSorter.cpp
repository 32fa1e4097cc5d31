/*
 * Copies the channel messages that pass the filter into a fixed array, shifts and sorts them, then
 * links them in an arena. The previous result is freed before the input is read, so it must not be
 * passed back in.
 */
#include "shared/realtime/AUMIDIEventListSorter.h"

#include "platform/foundation/RenderLog.h"

namespace zq {

AUMIDIEventListSorter::AUMIDIEventListSorter(std::size_t capacity)
    : specialEvents_(0),
      arena_(capacity),
      kept_(std::make_unique<au::AUMIDIEvent[]>(capacity)),
      scratch_(std::make_unique<au::AUMIDIEvent[]>(capacity)) {}

au::AURenderEvent* AUMIDIEventListSorter::sortEvents(const au::AURenderEvent* event, std::int64_t offset) {
    // The previous list is replaced, so it is freed first.
    deallocateRealtimeEventListHead();
    std::size_t n = 0;
    bool overflow = false;
    for (const au::AURenderEvent* e = event; e; e = e->head.next) {
        const std::uint8_t type = e->head.eventType;
        if (type != au::AURenderEventMIDI && type != au::AURenderEventMIDISysEx) continue;
        const std::uint8_t s = e->MIDI.data[0];
        // System messages are discarded here, not set aside.
        if (s < 0x80 || s >= 0xF0 || !passes(s & 0x0F)) continue;
        // `kept_` has as many slots as the arena, so this check also guards the array index.
        if (n >= arena_.capacity()) {
            ++dropped_;
            overflow = true;
            continue;
        }
        au::AUMIDIEvent& k = kept_[n++];
        k = e->MIDI;
        // The offset is added to the time as it stands; immediate times get no slice placement
        // here.
        k.eventSampleTime += offset;
    }
    if (overflow) fnd::RenderLog::post("AUMIDIEventListSorter::sortEvents() : WARNING: Events were dropped, the list is full!");
    if (n == 0) return nullptr;
    stableSortBySampleTime(kept_.get(), scratch_.get(), n);
    for (std::size_t i = 0; i < n; ++i) arena_.append(kept_[i]);
    lastResult_ = arena_.head();
    return lastResult_;
}

void AUMIDIEventListSorter::deallocateRealtimeEventListHead() {
    arena_.reset();
    lastResult_ = nullptr;
}

}  // namespace zq
