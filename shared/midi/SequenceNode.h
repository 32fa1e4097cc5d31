#pragma once
// The root of the node tree that mirrors a music sequence: a tempo track and up to 1000 tracks,
// track i standing for platform track i (channel i). The sequence owns its tracks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/midi/PatternNode.h"
#include "shared/midi/TrackNode.h"

namespace zq {

class SequenceNode : public std::enable_shared_from_this<SequenceNode> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // A tempo track (channel 255) and track 0. Sets uidCounter back to 1.
    static std::shared_ptr<SequenceNode> create();
    // Tracks 0 to count - 1, each with channel = its index (low byte). A count above maxTracks
    // writes the limit error and leaves the single track 0.
    static std::shared_ptr<SequenceNode> create(std::uint16_t numberOfTracks);

    explicit SequenceNode(Passkey);
    SequenceNode(const SequenceNode&) = delete;
    SequenceNode& operator=(const SequenceNode&) = delete;

    static constexpr std::uint16_t maxTracks = 1000;
    std::uint16_t numberOfTracks = 1;  // track count that getTrack clamps against
    std::shared_ptr<TrackNode> tempoTrack;
    std::vector<std::shared_ptr<TrackNode>> tracks;
    std::string text = "Song Beschreibung";
    std::string copyright = kDefaultCopyright;

    // Appends a track with channel 0 and returns its id (unique within this sequence), or 0 when
    // the limit is reached.
    std::uint16_t addTrack();
    // Removes the first track with that id; numberOfTracks stays as it was.
    void removeTrack(std::uint16_t id);
    std::shared_ptr<TrackNode> getrack(std::uint16_t id) const;
    // The track at the index, clamped to the last one with a warning; null only when no track is left.
    std::shared_ptr<TrackNode> getTrack(std::uint16_t index) const;
    const std::shared_ptr<TrackNode>& getTempoTrack() const { return tempoTrack; }
    std::uint16_t getTrackCount() const { return static_cast<std::uint16_t>(tracks.size()); }
    const std::vector<std::shared_ptr<TrackNode>>& children() const { return tracks; }
    std::shared_ptr<TrackNode> child(std::uint16_t index) const { return getTrack(index); }
    // Empties every event list (and every track's patterns; the tempo track keeps its patterns).
    void clear();
    // Writes the whole tree between two banner lines straight to the log.
    void diagnostics() const;

private:
    std::shared_ptr<TrackNode> makeTrack(std::uint8_t channel);
    std::uint16_t nextTrackId_ = 1;
};

}  // namespace zq
