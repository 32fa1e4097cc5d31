/*
 * Picks the events meant for one receiver, or for all of them, out of a shared list and copies
 * them into that index's arena. The input is walked twice: once to learn whether anything is
 * taken, then to build the list. Separate arenas let the lists of different receivers stay valid
 * side by side.
 */
#include "shared/realtime/AUMIDIEventListSplitter.h"

#include "platform/foundation/RenderLog.h"

namespace zq {

AUMIDIEventListSplitter::AUMIDIEventListSplitter(std::size_t capacity) {
    // Slot 0 serves index -1 and slots 1 to 16 serve receivers 0 to 15, as `arenaFor` adds one.
    for (auto& a : arenas_) a = std::make_unique<RenderEventArena>(capacity);
}

au::AURenderEvent* AUMIDIEventListSplitter::splitRealtimeEventListHead(const au::AURenderEvent* allEvents,
                                                                       std::int64_t instance) {
    if (instance < -1 || instance >= NUMSAMPLERS) return nullptr;
    // Gives two answers: the return value says the split takes the event, `makesNode` that it
    // enters this list. For receiver 3, status 0xF3 does both; for receiver 5 it is taken but
    // makes no node.
    const auto accepted = [&](const au::AURenderEvent* e, bool& makesNode) {
        makesNode = false;
        const std::uint8_t type = e->head.eventType;
        if (type != au::AURenderEventMIDI && type != au::AURenderEventMIDISysEx) return false;
        const std::uint8_t s = e->MIDI.data[0];
        if (s < 0x80) return false;
        const bool forInstance = instance < 0 || (s & 0x0F) == instance;
        if (s < 0xF0) {
            // A channel message goes only to its own receiver, and only on an enabled channel.
            if (!passes(s & 0x0F) || !forInstance) return false;
        }
        // A system message is taken by the split, but reaches a receiver only when its low four
        // bits name it.
        makesNode = forInstance;
        return true;
    };

    bool any = false;
    // Checking before the reset is what preserves the old list when nothing is taken. A system
    // message for another receiver still counts as taken, so it alone causes the old list to be
    // replaced.
    for (const au::AURenderEvent* e = allEvents; e && !any; e = e->head.next) {
        bool node;
        any = accepted(e, node);
    }
    if (!any) return nullptr;

    // The index's previous list is replaced, so it is freed first.
    RenderEventArena& arena = arenaFor(instance);
    arena.reset();
    bool overflow = false;
    for (const au::AURenderEvent* e = allEvents; e; e = e->head.next) {
        bool node;
        if (!accepted(e, node) || !node) continue;
        if (!arena.append(e->MIDI)) {
            ++dropped_;
            overflow = true;
        }
    }
    if (overflow)
        fnd::RenderLog::post(
            "AUMIDIEventListSplitter::splitRealtimeEventListHead() : WARNING: Events were dropped, the list is full!");
    au::AURenderEvent* head = arena.head();
    // The all-channels list has no kept head; its caller holds the returned pointer.
    if (instance >= 0) channelHeads_[static_cast<std::size_t>(instance)] = head;
    return head;
}

void AUMIDIEventListSplitter::deallocateRealtimeEventListHead(std::int64_t instance) {
    if (instance < -1 || instance >= NUMSAMPLERS) return;
    arenaFor(instance).reset();
    // Cleared along with the arena, so `channelHead` does not return a freed node.
    if (instance >= 0) channelHeads_[static_cast<std::size_t>(instance)] = nullptr;
}

const au::AURenderEvent* AUMIDIEventListSplitter::channelHead(std::int64_t instance) const {
    if (instance < 0 || instance >= NUMSAMPLERS) return nullptr;
    return channelHeads_[static_cast<std::size_t>(instance)];
}

}  // namespace zq
