// MIDIPattern: the one-track sequence, its writers and its range edits.

#include "shared/arrangement/MIDIPattern.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

void print(const std::string& line) { fnd::Log::writeLine(line); }

constexpr const char* kNoTargetSequence = "Fehler: Die Ziel Sequenz ist undefiniert.";
constexpr const char* kNoTargetTrack = "Fehler: Die Ziel Spur ist undefiniert.";
constexpr const char* kNoSourceTrack = "Fehler: Die Quell Spur ist undefiniert.";
// An end position past any event, so that a merge takes a whole track without asking for its
// length.
constexpr double kFar = std::numeric_limits<double>::max();

}  // namespace

std::shared_ptr<MIDIPattern> MIDIPattern::make() {
    // The constructor is protected, which rules out make_shared, and init() has to wait until the
    // object is complete because it relies on virtual calls reaching this class.
    std::shared_ptr<MIDIPattern> pattern(new MIDIPattern());
    pattern->init();
    return pattern;
}

void MIDIPattern::init() {
    MIDISequence::init();  // runs create(1) of this class
    maxTracks = 1;
    create(trackCount);
    loadFlag = au::kMusicSequenceLoadSMF_PreserveTracks;
}

void MIDIPattern::create(std::uint16_t /*numberOfTracks*/) {
    au::MusicSequence fresh;
    // The new sequence goes into a local first: if this fails, the old sequence, track and node
    // tree all stay in use.
    OSStatus status = au::NewMusicSequence(&fresh);
    if (status != au::noErr) {
        print(fmt::format("51 Fehler: {}. \nEs konnte keine Sequenz erzeugt werden.", status));
        return;
    }
    musicSequence = fresh;
    // The old track belongs to the sequence just replaced. If no new track can be made, musicTrack
    // stays null and writeGuards turns the writers away.
    musicTrack.reset();
    au::MusicTrack track;
    status = au::MusicSequenceNewTrack(musicSequence, &track);
    if (status != au::noErr) {
        print(fmt::format("Fehler: Die interne Spur konnte nicht erzeugt werden. : {}", status));
        return;
    }
    musicTrack = track;
    // A one-track tree, so that the writers and the reader always have a track 0.
    sequenceNode = SequenceNode::create(1);
}

double MIDIPattern::getLength() {
    double length = 0.0;
    std::uint32_t size = 0;
    const OSStatus status =
        au::MusicTrackGetProperty(musicTrack, au::kSequenceTrackProperty_TrackLength, &length, &size);
    if (status != au::noErr) {
        print(fmt::format("83 Fehler: {}. \nDie Länge der Spur konnte nicht ermittelt werden.", status));
        // With a length of 0.0, check(from, to) clamps both ends to 0.0 and refuses the range, so
        // the range edits do nothing.
        return 0.0;
    }
    return length;
}

au::MusicTrack MIDIPattern::getTrack(std::int64_t /*trackIndex*/) { return musicTrack; }

// ---------------------------------------------------------------------------------------------
// Writers

bool MIDIPattern::writeGuards(bool sourcePresent, const char* sourceMissing) {
    // Tested in the order sequence, track, source; only the first one missing is printed.
    if (!musicSequence) {
        print(kNoTargetSequence);
        return false;
    }
    if (!musicTrack) {
        print(kNoTargetTrack);
        return false;
    }
    if (!sourcePresent) {
        print(sourceMissing);
        return false;
    }
    return true;
}

void MIDIPattern::writePattern(const PatternNode& pattern) {
    for (const auto& event : pattern.events) eventsToMusicTrack(event, musicTrack, 0.0);
    // The length comes from the pattern's bars and beats, not from its last event: 4 bars of 4
    // beats give 16 beats, and a loop spans exactly that stretch.
    const double length = static_cast<double>(pattern.bars) * static_cast<double>(pattern.beats);
    setTrackLength(musicTrack, length);
    // Loop, mute and solo are only switched on here; an unset flag writes nothing to the track.
    if (pattern.loop) setLoopInfo(musicTrack, 0.0, length, 0);
    if (pattern.mute) setMuteStatus(musicTrack, true);
    if (pattern.solo) setSoloStatus(musicTrack, true);
    // A negative offset means none and is not written, while 0.0 is.
    if (pattern.offset >= 0.0) setOfssetTime(musicTrack, pattern.offset);
}

void MIDIPattern::trackNodeToMusicTrack(const std::shared_ptr<TrackNode>& trackNode, const au::MusicTrack&) {
    // The guard runs before the clear, so a missing node leaves the track's contents alone.
    if (!writeGuards(trackNode != nullptr, kNoSourceTrack)) return;
    // Emptied once: the track's own events and every pattern all go into it.
    clear(musicTrack);
    for (const auto& event : trackNode->events) eventsToMusicTrack(event, musicTrack, 0.0);
    for (const auto& pattern : trackNode->patterns) {
        // Only the sequence and the track are tested again here; an empty pattern slot is passed
        // over silently by the next line.
        if (!writeGuards(true, kNoSourceTrack)) continue;
        if (pattern) writePattern(*pattern);
    }
}

void MIDIPattern::trackNodeToMusicSequence(const std::shared_ptr<TrackNode>& trackNode) {
    // The sequence-wide clear of the other two sequence writers is not needed:
    // trackNodeToMusicTrack empties the track itself.
    trackNodeToMusicTrack(trackNode, musicTrack);
}

void MIDIPattern::patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode, const au::MusicTrack&) {
    if (!writeGuards(patternNode != nullptr, "Fehler: Das Quell Pattern ist undefiniert.")) return;
    clear(musicTrack);
    writePattern(*patternNode);
}

void MIDIPattern::patternNodeToMusicSequence(const std::shared_ptr<PatternNode>& patternNode) {
    // This runs before the node is tested, so the clear happens even when patternNode is null and
    // nothing is written afterwards.
    MIDISequence::clear();
    patternNodeToMusicTrack(patternNode, musicTrack);
}

void MIDIPattern::sequenceNodeToMusicSequence() {
    MIDISequence::clear();
    if (!sequenceNode) return;
    // A null track 0 is caught and reported by the guard in trackNodeToMusicTrack.
    trackNodeToMusicTrack(sequenceNode->getTrack(0), musicTrack);
}

// ---------------------------------------------------------------------------------------------
// Files

void MIDIPattern::saveToFile(const fnd::URL& url) {
    // The track is refilled from the node tree before the base class saves, so events that exist
    // only in the platform track would be lost. That is why each range edit ends with
    // trackToSequenceNode().
    MIDISequence::clear();
    if (sequenceNode) trackNodeToMusicTrack(sequenceNode->getTrack(0), musicTrack);
    MIDISequence::saveToFile(url);
}

void MIDIPattern::loadFromFile(const fnd::URL& url) {
    MIDISequence::loadFromFile(url);
    if (!musicSequence) return;
    // The pattern edits the loaded sequence: its first track, holding every track's events.
    std::uint32_t count = 0;
    // A failed count is treated like a file without tracks and leads to a new empty one.
    if (au::MusicSequenceGetTrackCount(musicSequence, &count) != au::noErr) count = 0;
    au::MusicTrack first;
    if (count == 0) {
        const OSStatus status = au::MusicSequenceNewTrack(musicSequence, &first);
        if (status != au::noErr) {
            print(fmt::format("Fehler: Die interne Spur konnte nicht erzeugt werden. : {}", status));
            // Without this, musicTrack would go on naming a track from before the load; null makes
            // writeGuards stop later writes.
            musicTrack.reset();
            return;
        }
    } else if (au::MusicSequenceGetIndTrack(musicSequence, 0, &first) != au::noErr) {
        musicTrack.reset();
        return;
    }
    for (std::uint32_t i = 1; i < count; ++i) {
        au::MusicTrack other;
        // Index 1 on every pass, because disposing of a track moves the later ones down. With 3
        // tracks, the first pass merges and removes track 1, the old track 2 takes its place, and
        // the second pass merges that.
        if (au::MusicSequenceGetIndTrack(musicSequence, 1, &other) != au::noErr) break;
        au::MusicTrackMerge(other, 0.0, kFar, first, 0.0);
        // Disposed of only after its events have been merged into the first track.
        au::MusicSequenceDisposeTrack(musicSequence, other);
    }
    musicTrack = first;
    trackToSequenceNode();
}

void MIDIPattern::trackToSequenceNode() {
    if (!musicSequence) return;
    // Read quietly: the listener hears about files, not about the pattern's own edits.
    auto listener = delegate;
    delegate.reset();
    // The base reader fills whatever tree is in sequenceNode, so it gets a fresh, wider one; its
    // tracks are gathered into a single track below. Patterns of the earlier tree are not carried
    // over, only events.
    sequenceNode = SequenceNode::create(16);
    MIDISequence::musicSequenceToSequenceNode();
    auto read = sequenceNode;
    auto tree = SequenceNode::create(1);
    // Tempo events stay apart from the notes, in the new tree's own tempo track.
    for (const auto& event : read->tempoTrack->events) tree->tempoTrack->addEvent(event);
    std::vector<std::shared_ptr<EventNode>> events;
    for (const auto& track : read->tracks)
        events.insert(events.end(), track->events.begin(), track->events.end());
    // The events were collected track by track and have to be put in time order. The stable sort
    // keeps that order for equal positions: of two events at 1.0 in tracks 0 and 3, the one from
    // track 0 stays first.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a->position < b->position; });
    for (const auto& event : events) tree->tracks.front()->addEvent(event);
    sequenceNode = tree;
    // A return added between the reset above and this line would leave the pattern without its
    // listener.
    delegate = listener;
}

// ---------------------------------------------------------------------------------------------
// Range checks

bool MIDIPattern::check(double& from, double& to) {
    // Both ends are clamped first, then ordered, then compared, and the caller goes on with the
    // corrected values. With a length of 16, the range 20 to 4 becomes 16 to 4 and then 4 to 16,
    // while 20 to 30 becomes 16 to 16 and is refused.
    const double length = getLength();
    if (from < 0.0) {
        from = 0.0;
        print("Warnung: Die Anfangsposition ist kleiner als 0.0.");
    } else if (from > length) {
        from = length;
        print("Warnung: Die Anfangsposition ist größer als die Länge " + fnd::shortest(length) + ".");
    }
    if (to < 0.0) {
        to = 0.0;
        print("Warnung: Die Endposition ist kleiner als 0.0.");
    } else if (to > length) {
        to = length;
        print("Warnung: Die Endposition ist größer als die Länge " + fnd::shortest(length) + ".");
    }
    if (from > to) {
        std::swap(from, to);
        print("Warnung: Die Anfangsposition ist größer als die Endposition.");
    }
    // An exact comparison is enough, since two ends beyond the same limit were both set to the
    // same value.
    if (from == to) {
        print("Fehler: Die Anfangsposition ist gleich der Endposition.");
        return false;
    }
    return true;
}

bool MIDIPattern::check(double& to) {
    // The limit is the length before the edit, so a target can be at most the current end of the
    // track: with a length of 8, a target of 12 becomes 8.
    const double length = getLength();
    if (to < 0.0) {
        to = 0.0;
        print("Warnung: Die Zielposition ist 0.0.");
    } else if (to > length) {
        to = length;
        print("Warnung: Die Zielposition ist kleiner die Länge " + fnd::shortest(length) + ".");
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Range edits

void MIDIPattern::clearRange(double from, double to) {
    if (!check(from, to)) return;
    // Events after the range keep their positions. If the call fails, the node tree is not read
    // again and stays as it was.
    if (au::MusicTrackClear(musicTrack, from, to) != au::noErr) {
        print("Fehler: Die Spur konnte nicht geleert werden.");
        return;
    }
    trackToSequenceNode();
}

void MIDIPattern::cut(double from, double to) {
    if (!check(from, to)) return;
    // Unlike clearRange, this closes the gap: after cutting 4 to 8, an event at 10 stands at 6.
    if (au::MusicTrackCut(musicTrack, from, to) != au::noErr) {
        print("Fehler: Die Events konnten nicht ausgeschnitten werden.");
        return;
    }
    trackToSequenceNode();
}

void MIDIPattern::move(double begin, double end, double to) {
    // This comes before the amount is worked out because it may clamp or swap begin. Moving 4 to 8
    // to position 10 gives an amount of 6, so an event at 5 lands at 11.
    if (!check(begin, end)) return;
    check(to);
    // The service moves by an amount; the range is to start at `to`.
    if (au::MusicTrackMoveEvents(musicTrack, begin, end, to - begin) != au::noErr) {
        print("Fehler: Die Events konnten nicht verschoben werden.");
        return;
    }
    trackToSequenceNode();
}

void MIDIPattern::transfer(MIDIPattern& source, MIDIPattern& destination, double begin, double end, double to,
                           bool insert, const char* failure) {
    // The range is measured against the source's length and the target position against the
    // destination's; the two can differ.
    if (!source.check(begin, end)) return;
    destination.check(to);
    // Copy-insert pushes the destination's events from `to` onwards back to make room, while merge
    // lays the new events among the existing ones without shifting them.
    const OSStatus status =
        insert ? au::MusicTrackCopyInsert(source.musicTrack, begin, end, destination.musicTrack, to)
               : au::MusicTrackMerge(source.musicTrack, begin, end, destination.musicTrack, to);
    if (status != au::noErr) {
        print(failure);
        return;
    }
    // Only the destination has changed, so only its node tree is read again.
    destination.trackToSequenceNode();
}

namespace {
constexpr const char* kMergeFailed = "Fehler: Die Spuren konnten nicht zusammengeführt werden.";
}

void MIDIPattern::mergeFrom(const std::shared_ptr<MIDIPattern>& other) {
    if (!other) {
        print(kNoSourceTrack);
        return;
    }
    // The range is the whole of the other track. If that has length 0.0, check refuses it as empty
    // and nothing is merged.
    transfer(*other, *this, 0.0, other->getLength(), 0.0, false, kMergeFailed);
}

void MIDIPattern::mergeTo(const std::shared_ptr<MIDIPattern>& other) {
    if (!other) {
        print(kNoSourceTrack);
        return;
    }
    transfer(*this, *other, 0.0, other->getLength(), 0.0, false, kMergeFailed);
}

void MIDIPattern::mergeFrom(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to) {
    if (!other) {
        print(kNoSourceTrack);
        return;
    }
    transfer(*other, *this, begin, end, to, false, kMergeFailed);
}

void MIDIPattern::mergeTo(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to) {
    if (!other) {
        print(kNoSourceTrack);
        return;
    }
    transfer(*this, *other, begin, end, to, false, kMergeFailed);
}

void MIDIPattern::copyFrom(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to) {
    if (!other) {
        print(kNoSourceTrack);
        return;
    }
    transfer(*other, *this, begin, end, to, true, "Fehler: Die Events konnten nicht in diese Spur eingefügt werden.");
}

void MIDIPattern::copyTo(const std::shared_ptr<MIDIPattern>& other, double begin, double end, double to) {
    // The other pattern is the target here, hence the message about the target track.
    if (!other) {
        print(kNoTargetTrack);
        return;
    }
    transfer(*this, *other, begin, end, to, true,
             "Fehler: Die Events konnten nicht in die andere Spur eingefügt werden.");
}

}  // namespace zq
