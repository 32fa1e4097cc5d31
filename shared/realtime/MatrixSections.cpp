/*
 * For each render call, walks the players row by row, lets each add its due events to one shared
 * vector, then copies that vector into a linked list in the arena. The events are not sorted by
 * time: they stay grouped by player. Both stores are emptied at the start of the next call.
 */
#include "shared/realtime/MatrixSections.h"

namespace zq {

MatrixSections::MatrixSections() : arena_(4096) {
    // Reserved here so that gathering up to this many events needs no allocation in the render
    // call.
    allEvents.reserve(static_cast<std::size_t>(MAXEVENTS));
    sections.reserve(16);
    for (int s = 0; s < 8; ++s) sections.push_back(std::make_shared<MatrixTracks>());
}

void MatrixSections::collectEvents(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount) {
    allEvents.clear();
    for (std::size_t s = 0; s < 8; ++s)
        for (std::size_t t = 0; t < 16; ++t) {
            AUMIDISequencer& player = *sections[s]->tracks[t];
            // The first event's address identifies the file, or the list's own address when it is
            // empty. Neither is null, so the nulls in started_ make the first call start every
            // player.
            const void* file = &player.getEventList();
            const void* marker = player.getEventList().empty() ? nullptr : player.getEventList().front().get();
            // Start once per file; a player without a file is told (and logs) once.
            if (started_[s][t] != (marker ? marker : file)) {
                started_[s][t] = marker ? marker : file;
                player.start(time);
            }
            player.processInternal(time, frameCount, allEvents);
        }
}

au::AURenderEvent* MatrixSections::process(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount) {
    arena_.reset();
    collectEvents(time, frameCount);
    if (allEvents.empty()) return nullptr;
    for (const au::AUMIDIEvent& e : allEvents) {
        au::AUMIDIEvent h{};
        h.eventSampleTime = e.eventSampleTime;
        h.eventType = e.eventType;
        h.reserved = e.reserved;
        h.length = e.length;
        h.cable = e.cable;
        h.data[0] = e.data[0];
        h.data[1] = e.data[1];
        h.data[2] = e.data[2];
        // A full arena ends the copy; the events already linked are still delivered.
        if (!arena_.append(h)) break;
    }
    return arena_.head();
}

void MatrixSections::deallocateRealtimeEventListHead(au::AURenderEvent* head) {
    // Another list's head leaves the arena untouched.
    if (head && head == arena_.head()) arena_.reset();
}

}  // namespace zq
