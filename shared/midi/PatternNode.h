#pragma once
// A list of events with a channel, an offset, a length in bars and beats, loop, mute and solo
// flags and descriptive texts. Tracks derive from it; the pattern owns its events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/midi/EventNode.h"

namespace zq {

class SequenceNode;
class TrackNode;

// Gives every added event its uid; a new SequenceNode sets it back to 1. Atomic, so trees may be
// built on several threads (uids are then unique across them, not per tree).
extern std::atomic<std::int64_t> uidCounter;

// Default copyright text of patterns and sequences.
inline constexpr const char* kDefaultCopyright = "Copyright (c) ZOV Quintara. Alle Rechte vorbehalten.";

class PatternNode : public std::enable_shared_from_this<PatternNode> {
public:
    PatternNode() = default;
    virtual ~PatternNode() = default;
    PatternNode(const PatternNode&) = delete;
    PatternNode& operator=(const PatternNode&) = delete;

    std::uint16_t id = 0;
    std::weak_ptr<SequenceNode> sequence;  // back-reference, not owned
    std::weak_ptr<TrackNode> track;        // back-reference, not owned
    std::uint8_t channel = 0;
    std::vector<std::shared_ptr<EventNode>> events;  // in the order they were added
    double offset = 0.0;  // beats; stored for its owner
    std::uint8_t bars = 1;
    std::uint8_t beats = 4;
    bool loop = false;
    bool mute = false;
    bool solo = false;
    std::string text = "Pattern Beschreibung";
    std::string copyright = kDefaultCopyright;
    std::string name = "Pattern Name";
    std::string deviceName = "Geraete Name";
    std::string instrumentName = "Instrument Name";
    std::string programName = "Programm Name";
    std::string lyrics = "Songtext";
    std::string marker = "Marker";
    std::string cue = "Abspielmarke";
    void* link = nullptr;  // opaque platform track handle its owner associates; not owned

    // The first event with that uid, or a new blank node that is in no list.
    std::shared_ptr<EventNode> getEvent(std::int64_t uid) const;
    // Gives the event the next uid, sets its `pattern` to this node and appends it.
    virtual std::int64_t addEvent(const std::shared_ptr<EventNode>& event);
    bool removeEvent(std::int64_t uid);
    bool removeEvent(const std::shared_ptr<EventNode>& event);
    // Out of range: logs a warning and removes nothing.
    void removeEventAtIndex(std::int64_t index);
    std::int64_t getEventCount() const { return static_cast<std::int64_t>(events.size()); }
    bool isEmpty() const { return events.empty(); }
    // Events that are a T or derived from it, in list order; begin and end do not restrict it.
    template <typename T>
    std::vector<std::shared_ptr<T>> getElementsOfClass(double begin = 0.0, double end = 0.0) const;
    const std::vector<std::shared_ptr<EventNode>>& eventChildren() const { return events; }
    std::shared_ptr<EventNode> eventChildWithUID(std::int64_t uid) const { return getEvent(uid); }
    // Out of range: logs a warning and returns null.
    std::shared_ptr<EventNode> eventChildAtIndex(std::int64_t index) const;
    void clearEvents() { events.clear(); }

    // Writes the node's lines straight to the log; each event's own dump goes through safeprint.
    virtual void dumpout() const;

protected:
    void dumpEventList() const;
};

template <typename T>
std::vector<std::shared_ptr<T>> PatternNode::getElementsOfClass(double /*begin*/, double /*end*/) const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& event : events) {
        if (auto typed = std::dynamic_pointer_cast<T>(event)) out.push_back(std::move(typed));
    }
    return out;
}

namespace detail {
// "true"/"false".
inline const char* boolText(bool b) { return b ? "true" : "false"; }
// The next id from `counter` (never 0) that `inUse` does not report; 0 when every id is taken.
std::uint16_t nextFreeId(std::uint16_t& counter, const std::function<bool(std::uint16_t)>& inUse);
// The index warning the index operations write.
void logIndexWarning(const char* what, std::int64_t index, std::size_t count);
}  // namespace detail

}  // namespace zq
