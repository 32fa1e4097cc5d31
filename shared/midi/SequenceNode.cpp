/*
 * Builds and maintains a tree of one tempo track and a list of numbered tracks. Both factories run
 * through the parameterless one, which wires the back-references once a shared_ptr owns the node.
 * Tracks are found either by id, which survives removals, or by position, which shifts with them.
 * The stored track count is refreshed on adding but not on removing, so access by position has to
 * clamp against the list as well.
 */
#include "shared/midi/SequenceNode.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/foundation/Log.h"

namespace zq {

namespace {
void logTrackLimit() {
    fnd::Log::writeLine(fmt::format("Fehler: Die Anzahl der Spuren ist auf {} begrenzt", SequenceNode::maxTracks));
}
}  // namespace

SequenceNode::SequenceNode(Passkey) { uidCounter.store(1); }

std::shared_ptr<SequenceNode> SequenceNode::create() {
    auto node = std::make_shared<SequenceNode>(Passkey{});
    node->tempoTrack = std::make_shared<TrackNode>();
    node->tempoTrack->sequence = node;
    node->tempoTrack->isTempoTrack = true;
    node->tempoTrack->channel = 255;
    // Has to wait until make_shared has returned: makeTrack uses weak_from_this, which would still
    // be empty inside the constructor.
    node->addTrack();
    return node;
}

std::shared_ptr<SequenceNode> SequenceNode::create(std::uint16_t count) {
    auto node = create();
    if (count > maxTracks) {
        logTrackLimit();
        return node;
    }
    // Track 0 already exists, so counting starts at 1, and a count of 0 or 1 adds nothing. The
    // cast wraps the channel: track 256 gets 0 and track 300 gets 44.
    for (std::uint16_t i = 1; i < count; ++i) node->tracks.push_back(node->makeTrack(static_cast<std::uint8_t>(i)));
    node->numberOfTracks = static_cast<std::uint16_t>(node->tracks.size());
    return node;
}

std::shared_ptr<TrackNode> SequenceNode::makeTrack(std::uint8_t channel) {
    auto track = std::make_shared<TrackNode>();
    track->channel = channel;
    track->sequence = weak_from_this();
    // The new track is not in the list yet, so only ids of tracks already held are skipped.
    track->id = detail::nextFreeId(nextTrackId_, [this](std::uint16_t candidate) {
        return std::any_of(tracks.begin(), tracks.end(), [candidate](const auto& t) { return t && t->id == candidate; });
    });
    return track;
}

std::uint16_t SequenceNode::addTrack() {
    if (numberOfTracks >= maxTracks) {
        logTrackLimit();
        return 0;
    }
    auto track = makeTrack(0);
    tracks.push_back(track);
    numberOfTracks = static_cast<std::uint16_t>(tracks.size());
    return track->id;
}

void SequenceNode::removeTrack(std::uint16_t id) {
    auto it = std::find_if(tracks.begin(), tracks.end(), [id](const auto& t) { return t && t->id == id; });
    if (it != tracks.end()) tracks.erase(it);
}

// Looks up by id and gives null for an unknown one, unlike getTrack, which takes a position and
// clamps it.
std::shared_ptr<TrackNode> SequenceNode::getrack(std::uint16_t id) const {
    for (const auto& track : tracks) {
        if (track && track->id == id) return track;
    }
    return nullptr;
}

std::shared_ptr<TrackNode> SequenceNode::getTrack(std::uint16_t index) const {
    std::size_t i = index;
    // The test for a count above 0 keeps the subtraction below from wrapping. With numberOfTracks
    // 5 and three tracks left, index 7 becomes 4 here and 2 further down, with two warnings.
    if (numberOfTracks > 0 && index >= numberOfTracks) {
        i = numberOfTracks - 1u;
        fnd::Log::writeLine(fmt::format("Warnung: Der Spur Index wurde auf das Maximum ({}) gesetzt. ", numberOfTracks));
    }
    // After removals the list can be shorter than numberOfTracks: clamp against the list too.
    if (tracks.empty()) {
        fnd::Log::writeLine("Fehler: Die Sequenz enthaelt keine Spuren.");
        return nullptr;
    }
    if (i >= tracks.size()) {
        i = tracks.size() - 1;
        fnd::Log::writeLine(fmt::format("Warnung: Der Spur Index wurde auf das Maximum ({}) gesetzt. ", tracks.size()));
    }
    return tracks[i];
}

void SequenceNode::clear() {
    if (tempoTrack) tempoTrack->clearEvents();
    // The tracks themselves stay in the list, so their ids and positions remain valid.
    for (const auto& track : tracks) {
        if (track) track->clear();
    }
}

void SequenceNode::diagnostics() const {
    using fnd::Log;
    const std::string plus37(37, '+');
    Log::writeLine("\n\n" + plus37 + " Sequence " + plus37 + "START\n\n");
    Log::writeLine(debugDescription(*this));
    Log::writeLine("\n\tTrack 0 / Tempo Track:");
    if (tempoTrack) tempoTrack->dumpout();
    Log::writeLine(fmt::format("\nDie Anzahl der (Music) Tracks ist {}.", tracks.size()));
    Log::writeLine("Tracks:");
    for (const auto& track : tracks) {
        // Null entries are skipped here but are included in the count written above.
        if (!track) continue;
        Log::writeLine("\n\tTrack " + debugDescription(*track) + ":");
        track->dumpout();
    }
    Log::writeLine("\n\n" + plus37 + " Sequence " + plus37 + "+STOP\n\n");
}

}  // namespace zq
