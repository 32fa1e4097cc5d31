#include "platform/avfoundation/sampler/SamplerEventQueue.h"

#include <algorithm>

namespace av {

namespace {
// A stable insertion sort: linear on the already ordered lists that are the rule, and it needs no
// buffer, so the render thread never allocates for it.
void sortByOffset(SliceEvent* d, int n) {
    for (int i = 1; i < n; ++i) {
        if (d[i].offset >= d[i - 1].offset) continue;
        const SliceEvent e = d[i];
        int j = i;
        for (; j > 0 && d[j - 1].offset > e.offset; --j) d[j] = d[j - 1];
        d[j] = e;
    }
}
}  // namespace

bool SamplerEventQueue::push(au::AUEventSampleTime time, const std::uint8_t* bytes, std::size_t length) {
    if (!bytes || length == 0 || bytes[0] < 0x80 || bytes[0] >= 0xF0) return false;
    Queued e;
    e.time = time;
    e.length = std::uint8_t(std::min<std::size_t>(length, 3));
    for (int i = 0; i < e.length; ++i) e.bytes[i] = bytes[i];
    std::lock_guard<std::mutex> lock(producers_);
    return queue_.try_enqueue(e);
}

int SamplerEventQueue::gather(std::int64_t start, au::AUAudioFrameCount frameCount,
                              const au::AURenderEvent* events) {
    const std::int64_t end = start + std::int64_t(frameCount);
    // Queued messages become pending at absolute times; "immediate + k" counts from this slice.
    Queued q;
    while (pendingCount_ < kMaxPending && queue_.try_dequeue(q)) {
        if (au::isImmediateSampleTime(q.time)) q.time = start + au::immediateOffset(q.time);
        pending_[std::size_t(pendingCount_++)] = q;
    }
    // Due messages leave the pending list in the order they came; the rest close up behind them.
    int dueCount = 0;
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        const Queued& p = pending_[std::size_t(i)];
        if (p.time < end && dueCount < kMaxDue) {
            SliceEvent& d = due_[std::size_t(dueCount++)];
            d.offset = std::max<std::int64_t>(0, p.time - start);
            d.length = p.length;
            std::copy(p.bytes, p.bytes + 3, d.bytes);
        } else {
            pending_[std::size_t(kept++)] = p;
        }
    }
    pendingCount_ = kept;
    // The list's times: before the slice at its first frame, at or after its end at its last.
    for (const au::AURenderEvent* e = events; e && dueCount < kMaxDue; e = e->head.next) {
        if (e->head.eventType != au::AURenderEventMIDI) continue;
        const std::int64_t t = e->head.eventSampleTime;
        std::int64_t offset = au::isImmediateSampleTime(t) ? au::immediateOffset(t) : t - start;
        offset = std::clamp<std::int64_t>(offset, 0, frameCount > 0 ? frameCount - 1 : 0);
        SliceEvent& d = due_[std::size_t(dueCount++)];
        d.offset = offset;
        d.length = std::uint8_t(std::min<std::uint16_t>(e->MIDI.length, 3));
        std::copy(e->MIDI.data, e->MIDI.data + 3, d.bytes);
    }
    sortByOffset(due_.data(), dueCount);
    return dueCount;
}

}  // namespace av
