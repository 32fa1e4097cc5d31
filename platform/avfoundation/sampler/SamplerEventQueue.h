#pragma once
// The MIDI a sampler plays in one slice, in order: messages sent from other threads (queued, then
// pending until their time comes) and the slice's render-event list. Producers take a lock among
// themselves; the render side only dequeues, and allocates nothing.

#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/audiotoolbox/AURenderEvent.h"

namespace av {

// A message due in the current slice, at a frame offset from its start.
struct SliceEvent {
    std::int64_t offset = 0;
    std::uint8_t length = 0;
    std::uint8_t bytes[3] = {0, 0, 0};
};

class SamplerEventQueue {
public:
    static constexpr int kMaxPending = 512;  // messages waiting for a later slice
    static constexpr int kMaxDue = 1024;     // messages one slice applies

    // Any non-render thread. A time of "immediate + k" counts from the start of the slice that takes the
    // message in; an absolute sample time waits until it is reached. Refuses anything but a channel
    // message, and a message that finds the queue full.
    bool push(au::AUEventSampleTime time, const std::uint8_t* bytes, std::size_t length);

    // Render thread: gathers the messages due in the slice of `frameCount` frames starting at sample
    // time `start`, sorted by offset. Messages of one frame keep the order they came in, queued ones
    // before the list's. Returns how many; `due()` holds them until the next call.
    int gather(std::int64_t start, au::AUAudioFrameCount frameCount, const au::AURenderEvent* events);
    const SliceEvent* due() const { return due_.data(); }

    // Render thread: forgets the pending messages (a reset).
    void dropPending() { pendingCount_ = 0; }

private:
    struct Queued {
        au::AUEventSampleTime time = 0;
        std::uint8_t length = 0;
        std::uint8_t bytes[3] = {0, 0, 0};
    };

    std::mutex producers_;  // serialises senders; the render side never takes it
    moodycamel::ReaderWriterQueue<Queued> queue_{1024};
    std::array<Queued, kMaxPending> pending_{};
    int pendingCount_ = 0;
    std::array<SliceEvent, kMaxDue> due_{};
};

}  // namespace av
