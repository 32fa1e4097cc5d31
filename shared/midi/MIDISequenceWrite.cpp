// MIDISequence: writing the node tree into the platform sequence, and the platform sequence into a
// standard MIDI file.

#include <string>

#include "shared/midi/Globals.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

namespace {

// The messages used at more than one place are kept here, so that the write methods report the
// same condition in the same words.
constexpr const char* kNoTarget = "MIDISequence::Fehler: Die Ziel Sequenz ist undefiniert.";
constexpr const char* kNoTargetTrack = "MIDISequence::Fehler: Die Ziel Spur ist undefiniert.";
constexpr const char* kNoSourceTrack = "MIDISequence::Fehler: Die Quell Spur ist undefiniert.";
constexpr const char* kNoSourcePattern = "MIDISequence::Fehler: Das Quell Pattern ist undefiniert.";
constexpr const char* kDot = "MIDISequence::Info: .";
// Covers three cases: a node on the tempo track that is no TempoEvent, a node whose class does not
// fit its status, and a status without a case.
constexpr const char* kUnassigned = "MIDISequence::Warnung: Ein Element konnte der Sequenz nicht zugeordnet werden.";

// Restores a node's position when the write is done.
class PositionShift {
public:
    // saved_ is initialised before the body runs, so it holds the unshifted position.
    PositionShift(EventNode& node, double offset) : node_(node), saved_(node.position) { node.position += offset; }
    // Puts the saved value back instead of subtracting the offset, which could leave a rounding
    // error: 0.1 + 0.2 - 0.2 is not exactly 0.1 in doubles. As a destructor it runs on every
    // return path and when a handler throws.
    ~PositionShift() { node_.position = saved_; }
    // A copy would write the position back a second time, at the end of its own lifetime.
    PositionShift(const PositionShift&) = delete;
    PositionShift& operator=(const PositionShift&) = delete;

private:
    // Does not own the node, which has to outlive the guard; in eventsToMusicTrack the caller's
    // shared_ptr sees to that.
    EventNode& node_;
    double saved_;
};

}  // namespace

// Saves what musicSequence holds at this moment and does not look at the node tree, so changes to
// the tree reach the file only after one of the write methods below has run. Nothing is returned:
// the caller learns of a failure through the log and checkStatus.
void MIDISequence::saveToFile(const fnd::URL& url) {
    if (!musicSequence) {
        safeprint("MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden.");
        return;
    }
    // The erase flag lets an existing file at the URL be replaced. The last argument is the
    // resolution, where 0 asks for the default.
    const OSStatus status = au::MusicSequenceFileCreate(musicSequence, url, au::kMusicSequenceFile_MIDIType,
                                                        au::kMusicSequenceFileFlags_EraseFile, 0);
    if (status != au::noErr) {
        safeprint("MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : " + std::to_string(status));
        checkStatus(status);
    }
}

// Rebuilds the whole platform sequence from the tree, tempo track first, then the tracks. Both
// null checks come before the clearing, so a call without a source leaves the target's content
// alone. A return further down leaves the sequence cleared and at most partly filled.
void MIDISequence::sequenceNodeToMusicSequence() {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!sequenceNode) {
        safeprint("MIDISequence::Fehler: Die Quell Sequenz ist undefiniert.");
        return;
    }
    // Emptied once here: the tracks below write by their events' channels and may share tracks.
    clear();

    au::MusicTrack tempoTrack;
    // The status is tested before the track, because the output argument only means something
    // after noErr.
    const OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &tempoTrack);
    if (status != au::noErr) {
        safeprint("MIDISequence::Fehler: Die Tempo Spur konnte nicht abgerufen werden.");
        return;
    }
    if (!tempoTrack) {
        safeprint("MIDISequence::Fehler: Die Tempo Spur ist undefiniert.");
        return;
    }
    removeTempoEvents(tempoTrack);
    // What else a loaded file left on the tempo track (time and key signatures, SMPTE offset) was
    // read into tree track 0 and is written from there; kept here too, it would be saved twice.
    clear(tempoTrack);
    // A tree without a tempo track is allowed; the platform's tempo track then stays empty.
    if (sequenceNode->tempoTrack) {
        for (const auto& node : sequenceNode->tempoTrack->events) {
            // Casting a null entry gives null as well, so it ends in the same warning and is not
            // dereferenced.
            auto tempo = std::dynamic_pointer_cast<TempoEvent>(node);
            if (!tempo) {
                // Only tempo changes belong to the tempo track.
                safeprint(kUnassigned);
                continue;
            }
            // The position is in beats and the value in beats per minute, as the platform call
            // takes them. A failure here ends the whole write, tracks included, whereas a failure
            // in the track loop below skips only that track.
            if (au::MusicTrackNewExtendedTempoEvent(tempoTrack, tempo->position, tempo->value) != au::noErr) {
                safeprint("MIDISequence::Fehler: Das Tempo Event konnte nicht eingefügt werden.");
                return;
            }
        }
    }

    for (const auto& trackNode : sequenceNode->tracks) {
        if (!trackNode) continue;
        au::MusicTrack track;
        // The node's channel serves as the zero-based track index: a node with channel 2 is
        // matched with the third track. The tempo track is not counted among these. If there is no
        // track at that index, the node is logged and skipped and the loop goes on.
        const OSStatus got = au::MusicSequenceGetIndTrack(musicSequence, trackNode->channel, &track);
        if (got != au::noErr) {
            safeprint("MIDISequence::Fehler: Eine Spur " + std::to_string(trackNode->channel) +
                      " konnte nicht abgerufen werden.");
            continue;
        }
        if (!track) {
            safeprint("MIDISequence::Fehler: Die Zielspur für das Update konnte nicht ermittelt werden.");
            continue;
        }
        trackNodeToMusicTrack(trackNode, track);
    }
}

// Writes the track's own events first, then those of its patterns in list order. All go out with
// offset 0.0, so each event's stored position is used as it is. Callers that want an empty target
// must clear it beforehand, as the two sequence methods do.
void MIDISequence::trackNodeToMusicTrack(const std::shared_ptr<TrackNode>& trackNode, const au::MusicTrack& musicTrack) {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!musicTrack) {
        safeprint(kNoTargetTrack);
        return;
    }
    if (!trackNode) {
        safeprint(kNoSourceTrack);
        return;
    }
    // Nothing is erased here: events go to the tracks of their own channels, where other tree
    // tracks may already have written.
    for (const auto& event : trackNode->events) eventsToMusicTrack(event, musicTrack, 0.0);
    for (const auto& pattern : trackNode->patterns) {
        // Null patterns are skipped without a line, while null events are passed on and logged by
        // eventsToMusicTrack.
        if (!pattern) continue;
        for (const auto& event : pattern->events) eventsToMusicTrack(event, musicTrack, 0.0);
    }
}

// Leaves a sequence that contains just this one track's events, since everything is cleared first.
// The checks precede the clearing, so a null node erases nothing.
void MIDISequence::trackNodeToMusicSequence(const std::shared_ptr<TrackNode>& trackNode) {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!trackNode) {
        safeprint(kNoSourceTrack);
        return;
    }
    clear();
    // If getTrack yields no track, trackNodeToMusicTrack logs it and returns; the sequence has
    // been cleared by then.
    trackNodeToMusicTrack(trackNode, getTrack(trackNode->channel));
}

// Empties the passed track itself, unlike trackNodeToMusicTrack, which leaves that to its caller.
// All three checks come first, so a missing argument erases nothing.
void MIDISequence::patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode,
                                           const au::MusicTrack& musicTrack) {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!patternNode) {
        safeprint(kNoSourcePattern);
        return;
    }
    if (!musicTrack) {
        safeprint(kNoTargetTrack);
        return;
    }
    clear(musicTrack);
    for (const auto& event : patternNode->events) eventsToMusicTrack(event, musicTrack, 0.0);
}

// Clears the complete sequence and offers the pattern's events with track 0 as target. A missing
// track 0 is reported once per event, because the check sits in eventsToMusicTrack.
void MIDISequence::patternNodeToMusicSequence(const std::shared_ptr<PatternNode>& patternNode) {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!patternNode) {
        safeprint(kNoSourcePattern);
        return;
    }
    clear();
    for (const auto& event : patternNode->events) eventsToMusicTrack(event, getTrack(0), 0.0);
}

// Picks the create method in two steps: statusMask selects the case, then a dynamic cast confirms
// that the node really has the matching class. `track` is only checked for null and not handed on;
// the create methods receive the event alone. With position 4.0 and offset 8.0 the event is
// written at 12.0 and the node is back at 4.0 afterwards. Until then other readers of the node see
// the shifted position.
void MIDISequence::eventsToMusicTrack(const std::shared_ptr<EventNode>& event, const au::MusicTrack& track,
                                      double offset) {
    if (!musicSequence) {
        safeprint(kNoTarget);
        return;
    }
    if (!track) {
        safeprint(kNoTargetTrack);
        return;
    }
    if (!event) {
        safeprint("MIDISequence::Fehler: Das Event ist undefiniert.");
        return;
    }
    // Written at the shifted position; the node keeps its own, so writing twice gives the same.
    PositionShift shift(*event, offset);

    // The handler for the node's kind, when the node is an instance of the class its status names.
    auto handle = [&](auto kind, auto handler, const char* line) {
        using Kind = typename decltype(kind)::element_type;
        // The `kind` argument is an empty pointer that only carries the class into the lambda; its
        // value is never used.
        if (auto typed = std::dynamic_pointer_cast<Kind>(event)) {
            (this->*handler)(typed);
            // Logged once the handler has returned; the handler's outcome is not examined.
            safeprint(line);
        } else {
            safeprint(kUnassigned);
        }
    };
    using S = MIDISequence;
    // The mask is compared as a whole, so channel messages need a channel part of zero: 0x90 is
    // taken as a note, 0x93 falls to the default and is not written.
    switch (event->statusMask) {
    case 0x90:
        handle(std::shared_ptr<MidiNoteEvent>(), &S::createNoteMessage, "MIDISequence::Info: Eine Note wurde hinzugefügt.");
        return;
    case 0x80: safeprint("MIDISequence::Info: Note Off nicht unterstützt."); return;
    case 0xA0:
        handle(std::shared_ptr<MidiPolyPressureEvent>(), &S::createPolyphonicPressureMessage,
               "MIDISequence::Info: Es wurde ein Polyphonic Aftertouch Event hinzugefügt.");
        return;
    case 0xB0: handle(std::shared_ptr<MidiControllerEvent>(), &S::createControllerMessage, kDot); return;
    case 0xC0: handle(std::shared_ptr<MidiProgramChangeEvent>(), &S::createProgramChangeMessage, kDot); return;
    case 0xD0: handle(std::shared_ptr<MidiChannelPressureEvent>(), &S::createAfterTouchMessage, kDot); return;
    case 0xE0: handle(std::shared_ptr<MidiPitchBendEvent>(), &S::createPitchWheelMessage, kDot); return;
    case 0xF0: handle(std::shared_ptr<SystemExclusiveEvent>(), &S::createSysExMessage, kDot); return;
    case 0xF1: handle(std::shared_ptr<SystemTimeCodeEvent>(), &S::createSystemTimeCodeMessage, kDot); return;
    case 0xF2:
        handle(std::shared_ptr<SystemSongPositionPointerEvent>(), &S::createSystemSongPositionPointerMessage, kDot);
        return;
    case 0xF3: handle(std::shared_ptr<SystemSongSelectEvent>(), &S::createSystemSongSelectMessage, kDot); return;
    case 0xF6: handle(std::shared_ptr<SystemTuneRequestEvent>(), &S::createSystemTuneRequestMessage, kDot); return;
    case 0xF8: handle(std::shared_ptr<SystemClockEvent>(), &S::createSystemTimingClockMessage, kDot); return;
    case 0xFA: handle(std::shared_ptr<SystemStartEvent>(), &S::createSystemStartMessage, kDot); return;
    case 0xFB: handle(std::shared_ptr<SystemContinueEvent>(), &S::createSystemContinueMessage, kDot); return;
    case 0xFC: handle(std::shared_ptr<SystemStopEvent>(), &S::createSystemStopMessage, kDot); return;
    case 0xFE: handle(std::shared_ptr<SystemActiveSensingEvent>(), &S::createSystemActiveSensingMessage, kDot); return;
    // A plain user event shares this status but has no message of its own: it is not written.
    case 0xFF: handle(std::shared_ptr<SystemResetEvent>(), &S::createSystemResetMessage, kDot); return;
    // MetaEvent's constructor sets the mask to 0, so meta events leave the switch here. The other
    // cases all return, which keeps them out of the meta part below.
    case 0x00: break;
    default: safeprint(kUnassigned); return;
    }

    auto meta = std::dynamic_pointer_cast<MetaEvent>(event);
    if (!meta) {
        safeprint("MIDISequence::Warnung: Ein üngültiges META Element (0x00) wurde gefunden.");
        return;
    }
    // By meta type; nothing is logged afterwards, and unknown types are passed over in silence.
    auto write = [&](auto kind, auto handler) {
        using Kind = typename decltype(kind)::element_type;
        // Type byte and class must agree here too: a plain MetaEvent whose type was set to 0x51
        // fails the cast and is left out without a line.
        if (auto typed = std::dynamic_pointer_cast<Kind>(event)) (this->*handler)(typed);
    };
    switch (meta->type) {
    // This 0x00 is the meta type of a sequence number, not the status 0x00 that led here.
    case 0x00: write(std::shared_ptr<MetaSequenceNumberEvent>(), &S::createMetaSequenceNumberMessage); break;
    case 0x01: write(std::shared_ptr<MetaTextEvent>(), &S::createMetaTextMessage); break;
    case 0x02: write(std::shared_ptr<MetaCopyrightEvent>(), &S::createMetaCopyrightMessage); break;
    case 0x03: write(std::shared_ptr<MetaTrackNameEvent>(), &S::createMetaTrackNameMessage); break;
    case 0x04: write(std::shared_ptr<MetaInstrumentNameEvent>(), &S::createMetaInstrumentNameMessage); break;
    case 0x05: write(std::shared_ptr<MetaLyricsEvent>(), &S::createMetaLyricsMessage); break;
    case 0x06: write(std::shared_ptr<MetaMarkerEvent>(), &S::createMetaMarkerMessage); break;
    case 0x07: write(std::shared_ptr<MetaCuePointEvent>(), &S::createMetaCuePointMessage); break;
    case 0x08: write(std::shared_ptr<MetaProgramNameEvent>(), &S::createMetaProgramNameMessage); break;
    case 0x09: write(std::shared_ptr<MetaDeviceNameEvent>(), &S::createMetaDeviceNameMessage); break;
    case 0x20: write(std::shared_ptr<MetaChannelPrefixEvent>(), &S::createMetaChannelPrefixMessage); break;
    case 0x21: write(std::shared_ptr<MetaMidiPortEvent>(), &S::createMetaMidiPortMessage); break;
    case 0x2F: write(std::shared_ptr<MetaEndOfTrackEvent>(), &S::createMetaEndOfTrackMessage); break;
    case 0x51: write(std::shared_ptr<MetaSetTempoEvent>(), &S::createMetaSetTempoMessage); break;
    case 0x54: write(std::shared_ptr<MetaSMTPOffsetEvent>(), &S::createMetaSMTPOffsetMessage); break;
    case 0x58: write(std::shared_ptr<MetaTimeSignatureEvent>(), &S::createMetaTimeSignatureMessage); break;
    case 0x59: write(std::shared_ptr<MetaKeySignatureEvent>(), &S::createMetaKeySignatureMessage); break;
    case 0x7F: write(std::shared_ptr<MetaSequencerSpecificEvent>(), &S::createMetaSequencerSpecificMessage); break;
    // MetaUnknownEvent, with its type 0xFF, ends here and is therefore not written.
    default: break;
    }
}

}  // namespace zq
