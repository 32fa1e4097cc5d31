/*
 * Keeps copies of MIDI events in a list and tracks which notes have begun but not ended. The
 * public calls wrap their work in onQueue, so adding, reading, popping and sorting happen one
 * after another. clear, trackEvents and removeFirstInput do not take the queue themselves and rely
 * on their caller for it. Whenever the list changes length, its new size is stored in inputCount_,
 * which lets a poller test for input without waiting.
 */
#include "shared/realtime/AUMIDIMonitor.h"

#include <algorithm>

namespace zq {

AUMIDIMonitor::AUMIDIMonitor() {
    // Room for 128 notes up front, so the list does not reallocate until more than that are held.
    // clear can run here without the queue because no other thread has the object yet.
    runningNotes_.reserve(128);
    clear();
}

void AUMIDIMonitor::clear() {
    inputList_.clear();
    inputCount_.store(0, std::memory_order_release);
    runningNotes_.clear();
    ended_ = 0;
    endedAtFront_ = 0;
    isSustained_.fill(false);
}

void AUMIDIMonitor::reset() {
    onQueue([this] { clear(); });
}

void AUMIDIMonitor::addMonitoring(const AUMIDIEventEx& event) {
    const au::AUMIDIEvent h = event.event();
    // The copy is built on the calling thread, before the queue is entered, which keeps the serial
    // section short and lets the caller reuse its event afterwards.
    auto copy = std::make_shared<AUMIDIEventEx>(h.eventType, event.array(), h.length, h.eventSampleTime);
    copy->beats = event.beats;
    copy->duration = event.duration;
    copy->meta = event.meta;
    onQueue([&] {
        inputList_.push_back(copy);
        trackEvents(copy);
        // Past the limit only the oldest entries go; the running notes are not touched.
        if (autoClear())
            while (static_cast<std::int64_t>(inputList_.size()) > MAXEVENTS) inputList_.pop_front();
        inputCount_.store(static_cast<std::int64_t>(inputList_.size()), std::memory_order_release);
    });
}

std::int64_t AUMIDIMonitor::getSize() {
    std::int64_t n = 0;
    onQueue([&] { n = static_cast<std::int64_t>(inputList_.size()); });
    return n;
}

std::vector<AUMIDIMonitor::EventPtr> AUMIDIMonitor::getEvents() {
    std::vector<EventPtr> out;
    onQueue([&] { out.assign(inputList_.begin(), inputList_.end()); });
    return out;
}

AUMIDIMonitor::EventPtr AUMIDIMonitor::popMonitoring() {
    EventPtr slot;
    onQueue([&] { removeFirstInput(*this, slot); });
    return slot;
}

void AUMIDIMonitor::clearMonitoring() {
    onQueue([this] { clear(); });
}

void AUMIDIMonitor::sort() {
    onQueue([this] {
        // Stability matters for events with equal sample times, such as a controller change sent
        // just before its note: they keep their order of arrival.
        std::stable_sort(inputList_.begin(), inputList_.end(), [](const EventPtr& a, const EventPtr& b) {
            return a->pEvent()->eventSampleTime < b->pEvent()->eventSampleTime;
        });
    });
}

void AUMIDIMonitor::trackEvents(const EventPtr& event) {
    if (!event || event->length() < 1) return;
    const std::uint8_t* d = event->data();
    const std::uint8_t s = d[0];
    const std::uint8_t kind = s & 0xF0;
    if (kind != 0x80 && kind != 0x90) return;
    if (kind == 0x90 && d[2] > 0) {
        runningNotes_.push_back(event);
        return;
    }
    const std::uint8_t channel = s & 0x0F;
    // The oldest running note of that key ends. Its entry is emptied, and the list closed up once
    // half of it is empty: notes that end in the order they began cost no shift of the rest each.
    auto it = std::find_if(runningNotes_.begin() + static_cast<std::ptrdiff_t>(endedAtFront_), runningNotes_.end(),
                           [&](const EventPtr& r) {
                               return r && (r->data()[0] & 0x0F) == channel && r->data()[1] == d[1];
                           });
    // An end without a matching start, for instance after clear, is ignored.
    if (it == runningNotes_.end()) return;
    it->reset();
    ++ended_;
    while (endedAtFront_ < runningNotes_.size() && !runningNotes_[endedAtFront_]) ++endedAtFront_;
    // With A, B, C and D running, the end of A gives 1 * 2 < 4 and leaves a gap. The end of C
    // gives 2 * 2 >= 4, so the list closes up to B, D and both counters return to zero.
    if (ended_ * 2 >= runningNotes_.size()) {
        runningNotes_.erase(std::remove(runningNotes_.begin(), runningNotes_.end(), nullptr), runningNotes_.end());
        ended_ = 0;
        endedAtFront_ = 0;
    }
}

void AUMIDIMonitor::removeFirstInput(AUMIDIMonitor& monitor, EventPtr& slot) {
    if (monitor.inputList_.empty()) return;
    slot = std::move(monitor.inputList_.front());
    monitor.inputList_.pop_front();
    monitor.inputCount_.store(static_cast<std::int64_t>(monitor.inputList_.size()), std::memory_order_release);
}

std::vector<AUMIDIMonitor::EventPtr> AUMIDIMonitor::getRunningNotes() {
    std::vector<EventPtr> out;
    onQueue([&] {
        // The emptied entries still count in size(), so they are subtracted to get the notes that
        // really sound.
        out.reserve(runningNotes_.size() - ended_);
        for (const auto& note : runningNotes_)
            if (note) out.push_back(note);
    });
    return out;
}

std::int64_t AUMIDIMonitor::getRunningNotesCount() {
    std::int64_t n = 0;
    onQueue([&] { n = static_cast<std::int64_t>(runningNotes_.size() - ended_); });
    return n;
}

bool AUMIDIMonitor::isNote(const au::AUMIDIEvent& event) { return event.data[0] >= 0x80 && event.data[0] <= 0xAF; }
bool AUMIDIMonitor::isNote(const AUMIDIEventEx& event) { return isNote(*event.pEvent()); }

}  // namespace zq
