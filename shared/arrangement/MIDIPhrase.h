#pragma once
// A short MIDI pattern of at most 16 beats as a flat list of note-start, note-end and controller
// records sorted by position. A phrase reads a standard MIDI file through a sixteen-track sequence
// whose listener it is: the sequence reports its events to the `found...` calls, which turn the
// notes and controllers into records.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/foundation/URL.h"
#include "shared/arrangement/PhraseEvent.h"
#include "shared/midi/EventNodes.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/SequenceFoundDelegate.h"

namespace zq {

class MIDIPhrase : public SequenceFoundDelegate, public std::enable_shared_from_this<MIDIPhrase> {
public:
    static constexpr std::int64_t MAXBEATLENGTH = 16;

    MIDIPhrase() = default;
    ~MIDIPhrase() override = default;
    MIDIPhrase(const MIDIPhrase&) = delete;
    MIDIPhrase& operator=(const MIDIPhrase&) = delete;

    std::shared_ptr<MIDISequence16> sequence;  // the sequence of the last load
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
    void foundNoteEvent(const std::shared_ptr<MidiNoteEvent>& event) override;
    // Controllers keep the file's channel; after beat 16 they are ignored.
    void foundControllerEvent(const std::shared_ptr<MidiControllerEvent>& event) override;
    void foundMetaMarkerEvent(const std::shared_ptr<MetaMarkerEvent>& event) override;

    // Writes the sequence as it was loaded (not the records) as a standard MIDI file; does
    // nothing before a load. Failures are logged.
    virtual void savePhrase(const fnd::URL& url);
    // Reads a standard MIDI file into `events`. A missing file is reported and changes nothing;
    // an unreadable one is reported by the sequence and leaves the phrase empty.
    virtual void loadPhrase(const fnd::URL& url);

protected:
    // Starts a read: empties the records and the id counter, remembers the file.
    void beginRead(const fnd::URL& url);
    // Ends a read of a sequence whose latest event lies at `length` beats: prints the length,
    // sets `currentLength` and sorts the records by position (stable).
    void endRead(double length);

private:
    // Note starts of the read in progress (position, number), for the duplicate check.
    std::set<std::pair<double, std::uint8_t>> noteStarts_;
};

}  // namespace zq
