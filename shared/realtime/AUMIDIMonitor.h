#pragma once
// Keeps the MIDI events that recently passed through the instrument, oldest first, for the panel
// to poll, and the notes that are currently sounding. Changes to the lists run on the monitor's
// own serial queue; reads go through it too (or run at once when already on it), so no thread
// sees a list half-changed.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/foundation/Dispatch.h"
#include "shared/realtime/AUMIDIEventEx.h"

namespace zq {

class AUMIDIMonitor {
public:
    static constexpr std::int64_t MAXEVENTS = 512;
    using EventPtr = std::shared_ptr<AUMIDIEventEx>;

    AUMIDIMonitor();
    virtual ~AUMIDIMonitor() = default;
    AUMIDIMonitor(const AUMIDIMonitor&) = delete;
    AUMIDIMonitor& operator=(const AUMIDIMonitor&) = delete;

    // Empties both lists and the sustain flags. Subclasses that override it call it from their
    // own factory, since a base constructor cannot reach an override.
    virtual void reset();
    // Keeps a copy of the event and tracks it as a running note. With `autoClear`, past MAXEVENTS
    // entries the oldest are dropped.
    virtual void addMonitoring(const AUMIDIEventEx& event);
    virtual std::int64_t getSize();
    virtual std::vector<EventPtr> getEvents();
    // The oldest event, removed; null when there is none.
    virtual EventPtr popMonitoring();
    virtual void clearMonitoring();
    // Orders the kept events by sample time (stable).
    virtual void sort();

    // Updates the running notes: a note-on adds the record, a note-off (or a note-on of velocity
    // 0) removes the first running note of the same channel and key. Other messages, polyphonic
    // pressure included, change nothing. Does not take the queue.
    void trackEvents(const EventPtr& event);
    // Moves the oldest event into `slot` (left as it was when there is none). Call on the queue.
    static void removeFirstInput(AUMIDIMonitor& monitor, EventPtr& slot);

    // The player overrides both: its running notes are kept on the render thread.
    virtual std::vector<EventPtr> getRunningNotes();
    virtual std::int64_t getRunningNotesCount();

    // Note off, note on or polyphonic pressure.
    static bool isNote(const AUMIDIEventEx& event);
    static bool isNote(const au::AUMIDIEvent& event);
    static bool isController(const AUMIDIEventEx&) { return false; }
    static bool isController(const au::AUMIDIEvent&) { return false; }
    static bool isController(const AUMIDIEventEx&, std::uint8_t) { return false; }
    static bool isController(const au::AUMIDIEvent&, std::uint8_t) { return false; }

    bool autoClear() const { return autoClear_.load(std::memory_order_relaxed); }
    void setAutoClear(bool on) { autoClear_.store(on, std::memory_order_relaxed); }

    fnd::DispatchQueue& queue() { return queue_; }
    // Whether events are kept, without taking the queue (any thread): a poller that finds none can
    // skip the trip to the queue. An event added at the same moment is seen on the next poll.
    bool hasInput() const { return inputCount_.load(std::memory_order_acquire) > 0; }

private:
    template <typename F>
    void onQueue(F&& f) {
        if (queue_.isCurrent())
            f();
        else
            queue_.sync(f);
    }
    void clear();

    fnd::DispatchQueue queue_{"com.Velkaro.aumidi-queue"};
    std::deque<EventPtr> inputList_;
    std::atomic<std::int64_t> inputCount_{0};  // inputList_'s size, written on the queue
    std::atomic<bool> autoClear_{true};
    std::vector<EventPtr> runningNotes_;  // in the order they began; ended ones emptied until closed up
    std::size_t ended_ = 0;                // emptied entries in runningNotes_
    std::size_t endedAtFront_ = 0;         // of them, the unbroken run at its front
    std::array<bool, 16> isSustained_{};
};

}  // namespace zq
