/*
 * Manages the event list of a pattern and supplies helpers for ids and index warnings. Adding an
 * event gives it a fresh uid from a program-wide counter and a weak link back to the pattern;
 * events can then be found by uid, pointer or index. The list keeps the order of insertion and is
 * not sorted by position.
 */
#include "shared/midi/PatternNode.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/SequenceNode.h"
#include "shared/midi/TrackNode.h"

namespace zq {

// Counts up from 1, so the -1 that addEvent returns for a null event is not mistaken for a uid it
// assigned.
std::atomic<std::int64_t> uidCounter{1};

namespace detail {

std::uint16_t nextFreeId(std::uint16_t& counter, const std::function<bool(std::uint16_t)>& inUse) {
    // After 65535 the counter wraps to 0 and is set to 1 again, so the loop tries each id from 1
    // to 65535 once. A result of 0 means that all are in use.
    for (int attempt = 0; attempt < 65535; ++attempt) {
        if (counter == 0) counter = 1;
        const std::uint16_t candidate = counter++;
        if (!inUse(candidate)) return candidate;
    }
    return 0;
}

void logIndexWarning(const char* what, std::int64_t index, std::size_t count) {
    fnd::Log::writeLine(fmt::format("Warnung: Der {} Index {} liegt ausserhalb der Liste (Anzahl {}).", what, index,
                                    count));
}

}  // namespace detail

std::shared_ptr<EventNode> PatternNode::getEvent(std::int64_t uid) const {
    for (const auto& event : events) {
        if (event && event->uid == uid) return event;
    }
    // A miss gives a new, detached node and not null; changes made to it do not reach the pattern.
    return std::make_shared<EventNode>();
}

std::int64_t PatternNode::addEvent(const std::shared_ptr<EventNode>& event) {
    if (!event) return -1;
    // Replaces any uid the event had, so one noted earlier no longer finds it.
    event->uid = uidCounter.fetch_add(1);
    // The link is empty unless a shared_ptr owns this pattern.
    event->pattern = weak_from_this();
    events.push_back(event);
    return event->uid;
}

bool PatternNode::removeEvent(std::int64_t uid) {
    auto it = std::find_if(events.begin(), events.end(), [uid](const auto& e) { return e && e->uid == uid; });
    if (it == events.end()) return false;
    events.erase(it);
    return true;
}

bool PatternNode::removeEvent(const std::shared_ptr<EventNode>& event) {
    auto it = std::find(events.begin(), events.end(), event);
    if (it == events.end()) return false;
    events.erase(it);
    return true;
}

void PatternNode::removeEventAtIndex(std::int64_t index) {
    if (index < 0 || index >= getEventCount()) {
        detail::logIndexWarning("Event", index, events.size());
        return;
    }
    // Later events move down by one, so indices held by callers shift.
    events.erase(events.begin() + index);
}

std::shared_ptr<EventNode> PatternNode::eventChildAtIndex(std::int64_t index) const {
    if (index < 0 || index >= getEventCount()) {
        detail::logIndexWarning("Event", index, events.size());
        return nullptr;
    }
    return events[static_cast<std::size_t>(index)];
}

void PatternNode::dumpEventList() const {
    // The printed count includes null entries, which the loop below skips.
    fnd::Log::writeLine(fmt::format("\n\tDie Anzahl der Events ist {}.", events.size()));
    fnd::Log::writeLine("\tEvents:");
    for (const auto& event : events) {
        if (!event) continue;
        fnd::Log::writeLine("\n\t\tEvent " + debugDescription(*event) + ":");
        event->dumpout();
    }
}

void PatternNode::dumpout() const {
    using fnd::Log;
    // The links are weak; lock() gives null once the target is gone.
    Log::writeLine("\tsequence: " + describeReference(sequence.lock()) + ".");
    Log::writeLine("\ttrack: " + describeReference(track.lock()) + ".");
    Log::writeLine(fmt::format("\tid: {}.", id));
    Log::writeLine(fmt::format("\tchannel: {}.", channel));
    Log::writeLine("\toffset: " + fnd::shortest(offset) + ".");
    Log::writeLine(fmt::format("\tbars: {}.", bars));
    Log::writeLine(fmt::format("\tbeats: {}.", beats));
    Log::writeLine(fmt::format("\tloop: {}.", detail::boolText(loop)));
    Log::writeLine(fmt::format("\tmute: {}.", detail::boolText(mute)));
    Log::writeLine(fmt::format("\tsolo: {}.", detail::boolText(solo)));
    dumpEventList();
}

}  // namespace zq
