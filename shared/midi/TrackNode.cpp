/*
 * Adds, finds, removes and prints the events and patterns of a track. Adding also wires
 * back-references: an event is pointed at the track, and a pattern at the track and its sequence,
 * along with the events it already holds. Those references are weak, so a shared_ptr must own the
 * track before anything is added to it.
 */
#include "shared/midi/TrackNode.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/foundation/Log.h"
#include "shared/midi/SequenceNode.h"

namespace zq {

namespace {
// weak_from_this comes from the PatternNode base, hence the cast back to TrackNode. For a track no
// shared_ptr owns, lock gives null and the result is an empty reference, not an exception.
std::weak_ptr<TrackNode> selfReference(TrackNode& track) {
    return std::static_pointer_cast<TrackNode>(track.weak_from_this().lock());
}
}  // namespace

std::int64_t TrackNode::addEvent(const std::shared_ptr<EventNode>& event) {
    // A null event uses up no uid.
    if (!event) return -1;
    event->uid = uidCounter.fetch_add(1);
    event->track = selfReference(*this);
    events.push_back(event);
    return event->uid;
}

std::shared_ptr<PatternNode> TrackNode::getPattern(std::uint16_t id) const {
    for (const auto& pattern : patterns) {
        if (pattern && pattern->id == id) return pattern;
    }
    // An unknown id yields a blank pattern outside the list, with id 0, so changes made to it
    // never reach this track.
    return std::make_shared<PatternNode>();
}

std::uint16_t TrackNode::addPattern(const std::shared_ptr<PatternNode>& pattern) {
    if (!pattern) return 0;
    // Uses up one uid without storing it: after event 5, adding a pattern makes the next event 7.
    uidCounter.fetch_add(1);
    pattern->id = detail::nextFreeId(nextPatternId_, [this](std::uint16_t candidate) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [candidate](const auto& p) { return p && p->id == candidate; });
    });
    // Copied once, so a later change of the track's sequence does not reach the pattern.
    pattern->sequence = sequence;
    const auto self = selfReference(*this);
    pattern->track = self;
    patterns.push_back(pattern);
    for (const auto& event : pattern->events) {
        if (event) event->track = self;
    }
    return pattern->id;
}

bool TrackNode::removePattern(std::uint16_t id) {
    auto it = std::find_if(patterns.begin(), patterns.end(), [id](const auto& p) { return p && p->id == id; });
    if (it == patterns.end()) return false;
    patterns.erase(it);
    return true;
}

bool TrackNode::removePattern(const std::shared_ptr<PatternNode>& pattern) {
    auto it = std::find(patterns.begin(), patterns.end(), pattern);
    if (it == patterns.end()) return false;
    patterns.erase(it);
    return true;
}

void TrackNode::removePatternAtIndex(std::int64_t index) {
    // Checked first because erasing at an iterator outside the vector is undefined.
    if (index < 0 || index >= getPatternCount()) {
        detail::logIndexWarning("Pattern", index, patterns.size());
        return;
    }
    patterns.erase(patterns.begin() + index);
}

std::shared_ptr<PatternNode> TrackNode::patternChildAtIndex(std::int64_t index) const {
    if (index < 0 || index >= getPatternCount()) {
        detail::logIndexWarning("Pattern", index, patterns.size());
        return nullptr;
    }
    return patterns[static_cast<std::size_t>(index)];
}

void TrackNode::dumpout() const {
    using fnd::Log;
    Log::writeLine("\tsequence: " + describeReference(sequence.lock()) + ".");
    Log::writeLine(fmt::format("\tisTempoTrack: {}.", detail::boolText(isTempoTrack)));
    Log::writeLine(fmt::format("\tchannel: {}.", channel));
    dumpEventList();
    Log::writeLine(fmt::format("\n\tDie Anzahl der Patterns ist {}.", patterns.size()));
    Log::writeLine("\tPatterns:");
    for (const auto& pattern : patterns) {
        if (!pattern) continue;
        Log::writeLine("\n\t\tPattern " + debugDescription(*pattern) + ":");
        pattern->dumpout();
    }
}

}  // namespace zq
