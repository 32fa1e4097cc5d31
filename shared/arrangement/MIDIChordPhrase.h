#pragma once
// A phrase that finds the chords played in its records and turns them back into chord notes
// (`events1`). The master chord track thins out repeated chords and moves the chords of other
// chord phrases onto its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/arrangement/ChordRules.h"
#include "shared/arrangement/MIDIPhrase.h"

namespace zq {

class MIDIChordPhrase : public MIDIPhrase {
public:
    static constexpr double DONOTOVERLAPP = 0.0001;
    static constexpr double MINDURATION = 0.03125;

    class Chord {
    public:
        virtual ~Chord() = default;
        std::shared_ptr<ChordRule> nrule;  // the chord's own rule: tones, doublings, or keys after transposition
        double position = 0.0;
        PhraseEventList notes;             // the note-start records that formed it
    };
    using ChordPtr = std::shared_ptr<Chord>;

    MIDIChordPhrase() = default;

    bool isMasterTrack = false;
    PhraseEventList events1;

    const std::vector<ChordPtr>& chords() const { return chords_; }

    // The recogniser shared by every chord phrase, made on first use; replaceable.
    static std::shared_ptr<ChordRules>& chordRules();

    // Reads the file as a phrase does, then finds its chords. The chords are found again from the
    // records left from before when the file is missing.
    void loadPhrase(const fnd::URL& url) override;

    // Finds the chords in `events` (sorted by position), prints them and regenerates `events1`.
    void buildChords();
    // Rebuilds `events1` from the chords.
    void regenerateEvents();
    // On the master: moves the chords of `track` onto the master's chords and regenerates it.
    void transposeTrack(MIDIChordPhrase& track);

private:
    void findChordRule(const std::vector<std::int64_t>& currentChord, const PhraseEventPtr& event);
    void addChord(const ChordPtr& chord);
    void reduceChords();
    void transposeChords(double from, double to, MIDIChordPhrase& track, std::size_t index);

    std::vector<ChordPtr> chords_;
};

}  // namespace zq
