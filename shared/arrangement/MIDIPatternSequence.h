#pragma once
// A sequence organised as a song of sections. Each section holds 16 patterns, one per channel
// index; the patterns of section s stand at 4 x s beats. Every pattern that holds events is written
// into a platform track of its own, marked with a sequence-number event (its section) and a
// channel-prefix event (its number among the section's written patterns), so that a standard MIDI
// file of the sequence reads back into the same sections.
//
// Lines of this class are printed directly on the calling thread; the platform failures of track
// creation and deletion and of saving go through safeprint. One thread uses an object at a time.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "shared/midi/MIDISequence.h"

namespace zq {

// Told when sections are appended and removed.
class PatternSequenceDelegate {
public:
    virtual ~PatternSequenceDelegate() = default;
    virtual void onSectionCreated(std::uint16_t count) = 0;
    virtual void onSectionDeleted(std::uint16_t index) = 0;
};

class MIDIPatternSequence : public MIDISequence {
public:
    // Sixteen patterns, entry c for channel index c.
    class Section {
    public:
        // Sixteen empty patterns; the first one holds a "New Pattern" track name unless `named` is false.
        explicit Section(bool named = true);
        // Empties the patterns' event lists first: the events refer back to their pattern.
        virtual ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

        std::vector<std::shared_ptr<PatternNode>> patterns;
        virtual void createPatterns();

    private:
        bool named_;
    };

    // Section indexes from 0 to kMaxSections - 1 can be written: a section's offset, 4 x index
    // beats, is kept as an unsigned 16-bit number. No more sections than that are made.
    static constexpr std::uint32_t kMaxSections = 16384;
    static constexpr std::uint8_t kChannels = 16;

    static std::shared_ptr<MIDIPatternSequence> make();

    // Not owned: a listener usually owns the sequence it listens to.
    std::weak_ptr<PatternSequenceDelegate> pattern_delegate;
    std::vector<std::shared_ptr<Section>> sections;
    std::uint16_t currentPatternIndex = 0;  // section the reader places events into
    std::uint8_t currentChannelIndex = 0;   // pattern within that section
    std::shared_ptr<PatternNode> currentPattern;

    // Sections.
    virtual void createSection();
    virtual void deleteSection(std::uint16_t index);
    // Deletes the section's tracks and empties its patterns; the section stays.
    virtual void clearSection(std::uint16_t index);
    // Removes every section (from the last one down) and creates one fresh section.
    virtual void clearAllSections();
    virtual void moveSection(std::uint16_t from, std::uint16_t to);
    virtual void muteSection(std::uint16_t index);
    virtual void soloSection(std::uint16_t index);

    // Patterns. getPattern appends sections up to the index (for indexes that can be written).
    virtual std::shared_ptr<PatternNode> getPattern(std::uint16_t sectionIndex, std::uint8_t channelIndex);
    // Clears the pattern at the place and puts the given node there.
    virtual void setPattern(const std::shared_ptr<PatternNode>& patternNode, std::uint16_t sectionIndex,
                            std::uint8_t channelIndex);
    virtual void copyPattern(const std::shared_ptr<PatternNode>& patternNode, std::uint16_t sectionIndex,
                             std::uint8_t channelIndex);
    // A linked pattern loses its track and its events; an unlinked one is left as it is.
    virtual void clearPattern(std::uint16_t sectionIndex, std::uint8_t channelIndex);
    virtual void movePattern(std::uint16_t sectionIndexFrom, std::uint8_t channelIndexFrom, std::uint16_t sectionIndexTo,
                             std::uint8_t channelIndexTo);
    virtual void soloPattern(std::uint16_t sectionIndexFrom, std::uint8_t channelIndexFrom, std::uint16_t sectionIndexTo,
                             std::uint8_t channelIndexTo);
    virtual void mutePattern(std::uint16_t sectionIndexFrom, std::uint8_t channelIndexFrom, std::uint16_t sectionIndexTo,
                             std::uint8_t channelIndexTo);
    virtual void muteTrack(std::uint8_t index);
    virtual void soloTrack(std::uint8_t index);

    // Writing. The platform sequence ends up with its tempo track and one track per pattern that
    // holds events, section by section and in channel order.
    virtual void sectionsToMusicSequence();
    virtual void sectionToMusicSequence(std::uint16_t sectionIndex);

    // The platform track a pattern was last written to; none when it is not linked.
    au::MusicTrack linkedTrack(const PatternNode& pattern) const;

    // Overrides.
    void sequenceNodeToMusicSequence() override {}
    // Writes the pattern's events, in list order, into the given track; the track is not emptied.
    void patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode,
                                 const au::MusicTrack& musicTrack) override;
    // Reads the platform sequence into the sections.
    void musicSequenceToSequenceNode() override;
    void iterateEvents(const au::MusicTrack& track, std::int64_t index) override;
    void saveToFile(const fnd::URL& url) override;
    void loadFromFile(const fnd::URL& url) override;
    // While a pattern is written, every event lands in that pattern's track.
    au::MusicTrack getTrack(std::int64_t trackIndex) override;

protected:
    MIDIPatternSequence() = default;
    void init() override;

private:
    void notifyCreated();
    // Deletes the pattern's track (when it still belongs to the platform sequence) and unlinks it.
    void unlink(PatternNode& pattern);
    // Forgets every link without touching the platform sequence.
    void dropLinks();
    void readEvent(double time, au::MusicEventType type, const void* data, std::uint32_t size, std::int64_t index);
    void readMeta(double time, const void* data, std::uint32_t size);
    // Looks up the current pattern and adds the node to it; false when no pattern is there.
    bool placeInCurrentPattern(const std::shared_ptr<EventNode>& node);
    // Places a sequence-number event that waits for the channel prefix after it.
    void placePendingNumber();

    std::unordered_map<const void*, au::MusicTrack> links_;  // pattern link -> the track it names
    au::MusicTrack writeTarget_;  // set while a pattern is being written
    bool reading_ = false;        // sections made while a file is read hold only the file's events
    // A sequence-number event goes into the pattern that it and the channel prefix at the same
    // time choose together, so it waits for the next event.
    std::shared_ptr<MetaSequenceNumberEvent> pendingNumber_;
};

}  // namespace zq
