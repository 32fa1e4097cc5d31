#pragma once
// A sequence narrowed to one platform track: the node tree's first track or a single pattern node
// is written into it, and the track is edited by beat ranges (clear, cut, move, and merge or copy
// between two patterns). Every range is first clamped against the track's length, with warnings.
//
// After a range edit the node tree is read back from the track, so that writing the tree (as
// saving does) keeps the edit. Lines are printed directly on the calling thread, except those of
// saving and of emptying the track, which go through safeprint. One thread uses an object at a time.

#include <cstdint>
#include <memory>

#include "shared/midi/MIDISequence.h"

namespace zq {

class MIDIPattern : public MIDISequence {
public:
    static std::shared_ptr<MIDIPattern> make();

    const std::uint16_t trackCount = 1;
    au::MusicTrack musicTrack;  // the one track, inside musicSequence

    // A new platform sequence with one track, and an empty one-track node tree; the count is ignored.
    void create(std::uint16_t numberOfTracks) override;
    // The track's length in beats; 0.0 when it cannot be read.
    double getLength() override;
    // The pattern's track, whatever the index.
    au::MusicTrack getTrack(std::int64_t trackIndex) override;

    // Writers; the target is always the pattern's track.
    void sequenceNodeToMusicSequence() override;
    void trackNodeToMusicTrack(const std::shared_ptr<TrackNode>& trackNode, const au::MusicTrack& musicTrack) override;
    void trackNodeToMusicSequence(const std::shared_ptr<TrackNode>& trackNode) override;
    void patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode,
                                 const au::MusicTrack& musicTrack) override;
    void patternNodeToMusicSequence(const std::shared_ptr<PatternNode>& patternNode) override;

    void saveToFile(const fnd::URL& url) override;
    // The loaded file's tracks are merged into one, which becomes the pattern's track.
    void loadFromFile(const fnd::URL& url) override;

    // Range checks: clamp into [0, length] with warnings. check(from, to) orders the two and fails
    // on an empty range; check(to) always succeeds.
    bool check(double& from, double& to);
    bool check(double& to);

    // Range edits.
    void clearRange(double from, double to);
    void cut(double from, double to);
    // Moves the events of [begin, end) so that the range starts at `to`.
    void move(double begin, double end, double to);
    void mergeFrom(const std::shared_ptr<MIDIPattern>& other);
    void mergeTo(const std::shared_ptr<MIDIPattern>& other);
    void mergeFrom(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to);
    void mergeTo(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to);
    void copyFrom(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to);
    void copyTo(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to);
    void setChannel(std::uint8_t /*channel*/) {}

protected:
    MIDIPattern() = default;
    void init() override;

private:
    // Pattern steps after the guards: events, then length, loop, mute, solo and offset.
    void writePattern(const PatternNode& pattern);
    bool writeGuards(bool sourcePresent, const char* sourceMissing);
    // Rebuilds the node tree from the track: every event of it in tree track 0.
    void trackToSequenceNode();
    // The merge and copy steps shared by both directions.
    void transfer(MIDIPattern& source, MIDIPattern& destination, double begin, double end, double to, bool insert,
                  const char* failure);
};

}  // namespace zq
