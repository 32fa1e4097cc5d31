#pragma once
// A track of the node tree: its own events plus a list of patterns, which it owns.

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/midi/PatternNode.h"

namespace zq {

class TrackNode : public PatternNode {
public:
    TrackNode() {
        text = "Spur Beschreibung";
        name = "Spur Name";
    }

    bool isTempoTrack = false;
    std::vector<std::shared_ptr<PatternNode>> patterns;  // in the order they were added

    // Gives the event the next uid, sets its `track` to this track (its `pattern` stays) and appends it.
    std::int64_t addEvent(const std::shared_ptr<EventNode>& event) override;

    // Empties both the events and the patterns; every other field stays.
    void clear() {
        events.clear();
        patterns.clear();
    }
    // The first pattern with that id, or a new blank pattern that is in no list.
    std::shared_ptr<PatternNode> getPattern(std::uint16_t id) const;
    // Gives the pattern an id unique within this track, links it and its events to this track,
    // appends it and returns the id.
    std::uint16_t addPattern(const std::shared_ptr<PatternNode>& pattern);
    bool removePattern(std::uint16_t id);
    bool removePattern(const std::shared_ptr<PatternNode>& pattern);
    // Out of range: logs a warning and removes nothing.
    void removePatternAtIndex(std::int64_t index);
    std::int64_t getPatternCount() const { return static_cast<std::int64_t>(patterns.size()); }
    const std::vector<std::shared_ptr<PatternNode>>& patternChildren() const { return patterns; }
    std::shared_ptr<PatternNode> patternChildWithUID(std::uint16_t id) const { return getPattern(id); }
    // Out of range: logs a warning and returns null.
    std::shared_ptr<PatternNode> patternChildAtIndex(std::int64_t index) const;
    void clearPatterns() { patterns.clear(); }

    void dumpout() const override;

private:
    std::uint16_t nextPatternId_ = 1;
};

}  // namespace zq
