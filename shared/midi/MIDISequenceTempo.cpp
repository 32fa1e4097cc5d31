// MIDISequence: the platform tempo track and the render-time tempo records made from it.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/Format.h"
#include "shared/midi/Globals.h"
#include "shared/midi/MIDIConstants.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/RenderTime.h"

namespace zq {

namespace {

constexpr const char* kNoSequence = "MIDISequence::Fehler: Die Sequenz ist undefiniert.";

// The nine bytes of a tempo record: the program's meta marker and set-tempo type, the whole
// tempo when it fits a byte, and a set-tempo meta carrying tempo x 500000 (its low byte dropped).
std::vector<std::uint8_t> tempoRecordBytes(double tempo) {
    // The range test comes before the cast because converting a double outside the byte's range is
    // undefined. 254.9 gives 254, while 300, 0 or a NaN gives 120.
    const std::uint8_t whole = (tempo > 0.0 && tempo < 255.0) ? static_cast<std::uint8_t>(tempo) : 120;
    const std::vector<std::uint8_t> n = ConvertTempo::numberToBytes(ConvertTempo::tempoToNumber(tempo));
    // Nine bytes; walkTempoTrack passes that count as a literal, so both have to change together.
    return {STATUS_META, 0x51, whole, 0xFF, 0x51, 0x03, n[0], n[1], n[2]};
}

}  // namespace

// Returns null both for a missing sequence and for a failed query. nodesToAUMIDIEvent relies on
// that to go on without tempo records.
au::MusicTrack MIDISequence::getTempoTrack() {
    if (!musicSequence) {
        safeprint(kNoSequence);
        return nullptr;
    }
    au::MusicTrack track;
    OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &track);
    if (status != au::noErr) {
        logFailure(status, "Die Tempo Spur konnte nicht ermittelt werden.");
        checkStatus(status);
        return nullptr;
    }
    return track;
}

// Gives the remembered value and does not ask the tempo track, so tempo changes placed further
// along the sequence do not show here.
double MIDISequence::getTempo() { return currentTempo; }

// Replaces all tempo events by a single one at beat 0, so the whole sequence runs at this tempo.
// To add a change and keep the others, use the overload with a position.
void MIDISequence::setTempo(double tempo) {
    if (!musicSequence) {
        safeprint("MIDISequence::Fehler: Die Sequenz ist undefiniert. Tempo kann nicht gesetzt werden.");
        return;
    }
    currentTempo = tempo;
    au::MusicTrack track;
    OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &track);
    if (status != au::noErr) {
        logFailure(status, "Die Tempo Spur konnte nicht ermittelt werden.");
        checkStatus(status);
        return;
    }
    removeTempoEvents(track);
    // Set again because removeTempoEvents goes through walkTempoTrack, which puts currentTempo
    // back to 120.
    currentTempo = tempo;
    // The new event is added after the removal; the other way round it would be deleted with the
    // old ones.
    status = au::MusicTrackNewExtendedTempoEvent(track, 0.0, tempo);
    if (status != au::noErr) {
        logFailure(status, "Das Tempo für die Sequenz konnte nicht festgelegt weren.");
        checkStatus(status);
        return;
    }
    safeprint("Das Tempo der Sequenz wurde auf " + fnd::shortest(tempo) + " gesetzt.");
}

// Adds one tempo event at beat `at` and removes nothing. currentTempo stays as it was, so getTempo
// does not reflect the change.
void MIDISequence::setTempo(double tempo, double at) {
    if (!musicSequence) {
        safeprint(kNoSequence);
        return;
    }
    au::MusicTrack track;
    OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &track);
    if (status != au::noErr) {
        logFailure(status, "Die Tempo Spur konnte nicht ermittelt werden.");
        checkStatus(status);
        return;
    }
    status = au::MusicTrackNewExtendedTempoEvent(track, at, tempo);
    if (status != au::noErr) {
        logFailure(status, "Das Tempo konnte nicht zur Tempo Spur hinzugefügt werden.");
        checkStatus(status);
        return;
    }
    safeprint("MIDISequence::Info: Ein neues Tempo '" + fnd::shortest(tempo) + "' wurde in die Tempo Spur eingefügt.");
}

// Rate and output list are used only when records are made, so 0.0 and null will do here.
void MIDISequence::removeTempoEvents(const au::MusicTrack& track) { walkTempoTrack(track, 0.0, true, nullptr); }

// The records come in track order with ids from 1000000 up, which nodesToAUMIDIEvent replaces
// after sorting. If the walk fails partway, the records made so far are returned.
AUMIDIEventList MIDISequence::getTempoEvents(const au::MusicTrack& track, double samplerate) {
    AUMIDIEventList records;
    walkTempoTrack(track, samplerate, false, &records);
    return records;
}

// One walk for two jobs: with `remove` it deletes the tempo events, otherwise it makes a record of
// each in `out`, which must then not be null. Once the iterator exists, each way out disposes of
// it: the early return does so itself, and the breaks lead to the call at the end.
void MIDISequence::walkTempoTrack(const au::MusicTrack& track, double samplerate, bool remove, AUMIDIEventList* out) {
    if (!musicSequence) {
        safeprint(kNoSequence);
        return;
    }
    // Happens in both modes and before the iterator is made, so a caller that wants to keep its
    // tempo has to set it again afterwards.
    currentTempo = 120.0;
    if (remove) safeprint("MIDISequence::Warnung: Alle Tempo Events werden aus der Spur gelöscht.");

    au::MusicEventIterator iterator = nullptr;
    OSStatus status = au::NewMusicEventIterator(track, &iterator);
    if (status != au::noErr) {
        logFailure(status, "Es konnte kein Iterator erzeugt werden.");
        return;
    }
    bool hasEvent = false;
    status = au::MusicEventIteratorHasCurrentEvent(iterator, &hasEvent);
    if (status != au::noErr) {
        logFailure(status, "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.");
        au::DisposeMusicEventIterator(iterator);
        return;
    }
    if (!hasEvent) safeprint("MIDISequence::Warnung: Die Spur enthält keine Daten.");

    const double samplesPerBeat = samplerate * 0.5;
    std::int64_t made = 0;
    while (hasEvent) {
        au::MusicTimeStamp position = 0.0;
        au::MusicEventType type = 0;
        const void* data = nullptr;
        std::uint32_t size = 0;
        bool deleted = false;
        status = au::MusicEventIteratorGetEventInfo(iterator, &position, &type, &data, &size);
        if (status != au::noErr) {
            // Nothing is known of this event: it is passed over.
            safeprint("MIDISequence::Warnung: " + std::to_string(status) +
                      ". \nZum Event konnten keine Timestamp Informationen abgerufen werden.");
        } else if (type == au::kMusicEventType_ExtendedTempo && data && size >= sizeof(au::ExtendedTempoEvent)) {
            au::ExtendedTempoEvent record;
            // Copied out, after the size check above, so the value does not depend on how the
            // platform's bytes are aligned.
            std::memcpy(&record, data, sizeof record);
            const double tempo = record.bpm;
            if (remove) {
                safeprint("MIDISequence::Info: Lösche Extended Tempo Message: " + fnd::shortest(tempo) +
                          ", Position = " + fnd::shortest(position));
                status = au::MusicEventIteratorDeleteEvent(iterator);
                // If deleting fails, `deleted` stays false and the walk steps on as usual;
                // otherwise it would meet the same event again and again.
                if (status != au::noErr) {
                    safeprint("MIDISequence::Warnung: " + std::to_string(status) +
                              ". \nEin Tempo Event konnte nicht gelöscht werden.");
                    checkStatus(status);
                } else {
                    deleted = true;
                }
            } else {
                safeprint("MIDISequence::Info: Extended Tempo Event: " + fnd::shortest(tempo) +
                          ", Position = " + fnd::shortest(position));
                auto record9 = std::make_shared<AUMIDIEventEx>(au::AURenderEventMIDISysEx, tempoRecordBytes(tempo), 9, 0);
                // Counted at the fixed 120 beats per minute like the nodes: beat 4 at 44100 Hz is
                // 4 x 22050 = 88200, whatever tempos come before it.
                record9->pEvent()->eventSampleTime = renderSampleTime(position * samplesPerBeat);
                // Holds the tempo in beats per minute here, not a length.
                record9->duration = tempo;
                record9->id = 1000000 + made++;
                // The record's position, so that a list ending in a tempo change keeps its length.
                record9->beats = position;
                record9->meta = 127;
                out->push_back(std::move(record9));
            }
        } else {
            // Also reached by a tempo event whose data is missing or too short. Such events stay
            // in the track even when removing.
            safeprint("MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type " + std::to_string(type) +
                      " gefunden.");
        }

        if (deleted) {
            // The iterator already stands on the event that followed the deleted one.
            status = au::MusicEventIteratorHasCurrentEvent(iterator, &hasEvent);
            if (status != au::noErr) {
                logFailure(status, "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.");
                break;
            }
            // Stepping on here would miss an event: with A, B and C in the track, deleting A
            // leaves the iterator on B, and a further step would go to C with B still there.
            continue;
        }
        bool hasNext = false;
        status = au::MusicEventIteratorHasNextEvent(iterator, &hasNext);
        if (status != au::noErr) {
            safeprint("MIDISequence::Warnung: " + std::to_string(status) +
                      ". \nDas Folge Event konnte nicht ermittelt werden.");
            checkStatus(status);
            break;
        }
        status = au::MusicEventIteratorNextEvent(iterator);
        if (status != au::noErr) {
            safeprint("MIDISequence::Warnung: " + std::to_string(status) +
                      ". \nDas Folge Event konnte nicht abgerufen werden (Ende der Spur?).");
            checkStatus(status);
            break;
        }
        // Taken over only after a successful step, so the flag and the iterator's position agree
        // at the top of the loop.
        hasEvent = hasNext;
    }
    au::DisposeMusicEventIterator(iterator);
}

}  // namespace zq
