#pragma once
// A short MIDI pattern of at most 16 beats as a flat list of note-start, note-end and controller
// records sorted by position. Reading a sequence reports its events to the `found...` calls, which
// turn the notes and controllers into records.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/foundation/URL.h"
#include "shared/arrangement/PhraseEvent.h"
#include "shared/midi/EventNodes.h"

namespace zq {

class MIDIPhrase {
public:
    static constexpr std::int64_t MAXBEATLENGTH = 16;

    MIDIPhrase() = default;
    virtual ~MIDIPhrase() = default;
    MIDIPhrase(const MIDIPhrase&) = delete;
    MIDIPhrase& operator=(const MIDIPhrase&) = delete;

    PhraseEventList events;
    std::optional<fnd::URL> currentURL;
    std::int64_t currentLength = 0;
    std::int64_t currentID = 0;
    std::int64_t channel = 0;  // written into note records
    std::uint8_t baseC = 60;
    bool quantizeEvents = true;
    double quantizePrecision = 8.0;

    // A note starting after beat 16 is ignored; its end is clamped to beat 16. A note with the
    // same number at the same position as one already read is rejected with a warning.
    virtual void foundNoteEvent(const std::shared_ptr<MidiNoteEvent>& event);
    // Controllers keep the file's channel; after beat 16 they are ignored.
    virtual void foundControllerEvent(const std::shared_ptr<MidiControllerEvent>& event);
    virtual void foundMetaMarkerEvent(const std::shared_ptr<MetaMarkerEvent>& event);

protected:
    // Starts a read: empties the records and the id counter, remembers the file.
    void beginRead(const fnd::URL& url);
    // Ends a read of a sequence whose latest event lies at `length` beats: prints the length,
    // sets `currentLength` and sorts the records by position (stable).
    void endRead(double length);
};

}  // namespace zq
