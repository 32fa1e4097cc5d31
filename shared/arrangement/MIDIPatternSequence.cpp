// MIDIPatternSequence: creation, sections and patterns.

#include "shared/arrangement/MIDIPatternSequence.h"

#include <algorithm>

#include <string>

#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

constexpr const char* kSectionIndexError = "Fehler: Die Anzahl der Sektionen ist kleiner als der Index.";
constexpr const char* kSectionRangeError = "Fehler: Der Index ist größer als die Anzahl der verfügbaren Sektionen.";
constexpr const char* kChannelRangeError = "Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle.";
constexpr const char* kSectionWarning = "Warnung: Der Index ist größer als die Anzahl der verfügbaren Sektionen.";
constexpr const char* kSectionLimitError = "Fehler: Der Index ist größer als die größte mögliche Sektion (16383).";

void print(const char* line) { fnd::Log::writeLine(line); }

// Whether a section and channel of `sectionCount` sections exist; prints which one does not.
bool existing(std::size_t sectionCount, std::uint16_t sectionIndex, std::uint8_t channelIndex) {
    // The section is tested first, so when both indexes are out of range only the section is
    // reported.
    if (sectionIndex >= sectionCount) {
        print(kSectionRangeError);
        return false;
    }
    if (channelIndex >= MIDIPatternSequence::kChannels) {
        print(kChannelRangeError);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Section

MIDIPatternSequence::Section::Section(bool named) : named_(named) { createPatterns(); }

MIDIPatternSequence::Section::~Section() {
    // The nodes are shared, so a pattern that a caller still holds after its section is gone has
    // lost its events.
    for (const auto& pattern : patterns)
        if (pattern) pattern->clearEvents();
}

void MIDIPatternSequence::Section::createPatterns() {
    // One node per channel: callers index this list after testing the channel against kChannels
    // only.
    for (int c = 0; c < kChannels; ++c) patterns.push_back(std::make_shared<PatternNode>());
    // Sections made while a file is being read stay unnamed, see reading_ in createSection. In the
    // others only the first channel's pattern carries the name.
    if (!named_) return;
    auto name = std::make_shared<MetaTrackNameEvent>();
    name->position = 0.0;
    name->setText("New Pattern");
    patterns.front()->addEvent(name);
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<MIDIPatternSequence> MIDIPatternSequence::make() {
    std::shared_ptr<MIDIPatternSequence> sequence(new MIDIPatternSequence());
    // Run after construction, because the base's setup may call virtual methods that this class
    // overrides.
    sequence->init();
    return sequence;
}

void MIDIPatternSequence::init() {
    MIDISequence::init();
    maxTracks = 10000;
    loadFlag = au::kMusicSequenceLoadSMF_PreserveTracks;
    // The base made one track; the sections bring their own.
    const std::int64_t count = getNumberOfTracks();
    // Track 0 on every pass, since the remaining tracks move down after each deletion. The count
    // is taken beforehand, so the loop ends even if a deletion fails.
    for (std::int64_t i = 0; i < count; ++i)
        if (auto track = MIDISequence::getTrack(0)) deleteTrack(track);
    // The section must exist before the next call writes the sections out.
    createSection();
    sectionsToMusicSequence();
}

// ---------------------------------------------------------------------------------------------
// Links

au::MusicTrack MIDIPatternSequence::linkedTrack(const PatternNode& pattern) const {
    // The pattern's link is only a key into links_. A key without an entry counts as no track, so
    // callers need to test for null.
    if (!pattern.link) return nullptr;
    auto found = links_.find(pattern.link);
    return found == links_.end() ? nullptr : found->second;
}

void MIDIPatternSequence::unlink(PatternNode& pattern) {
    if (!pattern.link) return;
    // The track is looked up while the entry still exists; erasing the entry or clearing the link
    // first would leave the track in the sequence with nothing pointing to it.
    if (auto track = linkedTrack(pattern)) deleteTrack(track);
    links_.erase(pattern.link);
    pattern.link = nullptr;
}

void MIDIPatternSequence::dropLinks() {
    // Unlike unlink, this forgets the tracks without deleting them, for use when the whole
    // platform sequence is about to be replaced.
    for (const auto& section : sections)
        for (const auto& pattern : section->patterns)
            if (pattern) pattern->link = nullptr;
    links_.clear();
}

au::MusicTrack MIDIPatternSequence::getTrack(std::int64_t trackIndex) {
    // While a write target is set, it answers for every index, so code that asks for a track by
    // number gets that one instead.
    if (writeTarget_) return writeTarget_;
    return MIDISequence::getTrack(trackIndex);
}

// ---------------------------------------------------------------------------------------------
// Sections

void MIDIPatternSequence::notifyCreated() {
    // The listener gets the number of sections after the addition, not an index: the first section
    // reports 1. Deletions report the zero-based index.
    if (auto listener = pattern_delegate.lock())
        listener->onSectionCreated(static_cast<std::uint16_t>(sections.size()));
}

void MIDIPatternSequence::createSection() {
    // At the limit nothing is added and the listener is not called.
    if (sections.size() >= kMaxSections) {
        print(kSectionLimitError);
        return;
    }
    sections.push_back(std::make_shared<Section>(!reading_));
    notifyCreated();
}

void MIDIPatternSequence::deleteSection(std::uint16_t index) {
    if (index >= sections.size()) {
        print(kSectionIndexError);
        return;
    }
    // This has to come before the erase: the patterns hold the links through which their platform
    // tracks are found and deleted.
    clearSection(index);
    sections.erase(sections.begin() + index);
    // Called after the erase, so a listener looking at the list no longer finds the section there.
    if (auto listener = pattern_delegate.lock()) listener->onSectionDeleted(index);
}

void MIDIPatternSequence::clearSection(std::uint16_t index) {
    if (index >= sections.size()) {
        print(kSectionIndexError);
        return;
    }
    // All linked tracks go first, then the events. The section and its pattern nodes remain and
    // can be filled again.
    for (const auto& pattern : sections[index]->patterns)
        if (pattern) unlink(*pattern);
    for (const auto& pattern : sections[index]->patterns)
        if (pattern) pattern->clearEvents();
}

void MIDIPatternSequence::clearAllSections() {
    // From the last one down, so every removal reports the index the section stood at.
    for (std::size_t n = sections.size(); n > 0; --n) deleteSection(static_cast<std::uint16_t>(n - 1));
    // A sequence is thus left with one fresh section rather than none.
    createSection();
}

void MIDIPatternSequence::moveSection(std::uint16_t, std::uint16_t) {}
void MIDIPatternSequence::muteSection(std::uint16_t) {}
void MIDIPatternSequence::soloSection(std::uint16_t) {}

// ---------------------------------------------------------------------------------------------
// Patterns

std::shared_ptr<PatternNode> MIDIPatternSequence::getPattern(std::uint16_t sectionIndex, std::uint8_t channelIndex) {
    if (sectionIndex >= kMaxSections) {
        print(kSectionLimitError);
        return nullptr;
    }
    // Asking for a missing section creates it: with 3 sections, index 5 grows the list to 7.
    // Capping the size at kMaxSections also lets the loop end, because createSection adds nothing
    // beyond that.
    if (sectionIndex >= sections.size()) {
        print(kSectionWarning);
        // The list grows to two sections past the index (s - n + 2 new ones), within the limit.
        const std::size_t grown = std::min<std::size_t>(std::size_t(sectionIndex) + 2, kMaxSections);
        while (sections.size() < grown) createSection();
    }
    // Tested after the growth, so a bad channel returns null but the new sections stay.
    if (channelIndex >= kChannels) {
        print(kChannelRangeError);
        return nullptr;
    }
    return sections[sectionIndex]->patterns[channelIndex];
}

void MIDIPatternSequence::clearPattern(std::uint16_t sectionIndex, std::uint8_t channelIndex) {
    if (!existing(sections.size(), sectionIndex, channelIndex)) return;
    const auto& pattern = sections[sectionIndex]->patterns[channelIndex];
    if (!pattern || !pattern->link) return;
    // Removes the platform track and the link, then the next line empties the node, which stays in
    // its slot.
    unlink(*pattern);
    pattern->clearEvents();
}

void MIDIPatternSequence::setPattern(const std::shared_ptr<PatternNode>& patternNode, std::uint16_t sectionIndex,
                                     std::uint8_t channelIndex) {
    if (!existing(sections.size(), sectionIndex, channelIndex)) return;
    if (!patternNode) {
        print("Warnung: Das Pattern ist undefiniert.");
        return;
    }
    // Must come before the slot is overwritten: the old node holds the link to its track, and
    // without it that track could no longer be found and deleted.
    clearPattern(sectionIndex, channelIndex);
    // The node itself is stored, not a copy, so later changes by the caller show up in the
    // section. No platform track is written here.
    sections[sectionIndex]->patterns[channelIndex] = patternNode;
}

void MIDIPatternSequence::copyPattern(const std::shared_ptr<PatternNode>&, std::uint16_t, std::uint8_t) {}
void MIDIPatternSequence::movePattern(std::uint16_t, std::uint8_t, std::uint16_t, std::uint8_t) {}
void MIDIPatternSequence::soloPattern(std::uint16_t, std::uint8_t, std::uint16_t, std::uint8_t) {}
void MIDIPatternSequence::mutePattern(std::uint16_t, std::uint8_t, std::uint16_t, std::uint8_t) {}
void MIDIPatternSequence::muteTrack(std::uint8_t) {}
void MIDIPatternSequence::soloTrack(std::uint8_t) {}

// ---------------------------------------------------------------------------------------------
// Files

void MIDIPatternSequence::saveToFile(const fnd::URL& url) {
    // Writes the sections into the platform sequence first, so that the base class has their
    // present state to save.
    sectionsToMusicSequence();
    MIDISequence::saveToFile(url);
}

void MIDIPatternSequence::loadFromFile(const fnd::URL& url) {
    // The loaded sequence replaces the platform sequence and with it every linked track.
    dropLinks();
    MIDISequence::loadFromFile(url);
    // From here on createSection makes unnamed sections, including the one that clearAllSections
    // adds.
    reading_ = true;
    // The links are already dropped, so removing the old sections finds no linked tracks and
    // leaves the loaded ones in place for the read that follows.
    clearAllSections();
    musicSequenceToSequenceNode();
    // Reset last, so that sections made after the load get their default name again.
    reading_ = false;
}

}  // namespace zq
