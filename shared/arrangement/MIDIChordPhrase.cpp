/*
 * Turns a phrase's note events into a sequence of chords and writes that sequence back as new
 * events. Each note start tests the notes sounding at that moment, and an exact fit becomes a
 * chord that may replace a smaller one at the same position. A master track then merges repeated
 * chords and stretches each to the next, and it can impose its harmony on another track's chords.
 * Both tracks need their chords built before that, and the affected track's events are regenerated
 * afterwards.
 */
#include "shared/arrangement/MIDIChordPhrase.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace zq {

namespace {
void print(const std::string& line) { fnd::Log::writeLine(line); }
// Serves as the end of the last chord, which has no successor to end it.
constexpr double kPhraseEnd = static_cast<double>(MIDIPhrase::MAXBEATLENGTH);
}  // namespace

// One rule set serves all phrases, including its exactMatch, opattern and keys, so each search or
// transposition overwrites what another phrase left there.
std::shared_ptr<ChordRules>& MIDIChordPhrase::chordRules() {
    static std::shared_ptr<ChordRules> rules = std::make_shared<ChordRules>();
    return rules;
}

void MIDIChordPhrase::loadPhrase(const fnd::URL& url) {
    MIDIPhrase::loadPhrase(url);
    buildChords();
}

// Expects the events in time order, since `sounding` is only what the events so far have left on.
void MIDIChordPhrase::buildChords() {
    chords_.clear();
    std::vector<std::int64_t> sounding;
    for (const PhraseEventPtr& e : events) {
        if (e->type == PhraseEvent::NoteEnd) {
            auto it = std::find(sounding.begin(), sounding.end(), static_cast<std::int64_t>(e->number));
            // Removes one entry only, so a pitch started twice keeps sounding until its second
            // end.
            if (it != sounding.end()) sounding.erase(it);
        } else if (e->type == PhraseEvent::NoteStart) {
            sounding.push_back(e->number);
            findChordRule(sounding, e);
        }
    }
    if (isMasterTrack) {
        reduceChords();
        print("MIDIChordPhrase: Following chord sequence (reduced) was detected: ");
    } else {
        print("MIDIChordPhrase: Following chord sequence was detected: ");
    }
    for (std::size_t i = 0; i < chords_.size(); ++i) {
        const Chord& c = *chords_[i];
        print(std::to_string(i) + " : " + (c.nrule ? c.nrule->longName : std::string()) + " at " +
              fnd::shortest(c.position) + " (" + fnd::shortest(c.position * 0.25 + 1.0) + ")");
    }
    std::int64_t lowest = 255;
    for (const ChordPtr& c : chords_)
        for (const PhraseEventPtr& n : c->notes) lowest = std::min<std::int64_t>(lowest, n->number);
    print("lowest note is: " + std::to_string(lowest));
    // Rounds down to a multiple of 12, so 64 gives 60. Without chords the start value 255 gives
    // 252, but then there are no tones to place on it.
    baseC = static_cast<std::uint8_t>(lowest - lowest % 12);
    print("lowest octave start is: " + std::to_string(baseC));
    regenerateEvents();
}

void MIDIChordPhrase::findChordRule(const std::vector<std::int64_t>& currentChord, const PhraseEventPtr& event) {
    ChordRules& rules = *chordRules();
    const auto matches = rules.findMatches(currentChord);
    if (matches.empty()) {
        print("MIDIChordPhrase: Warning: No chord detected.");
        return;
    }
    if (rules.exactMatch == -1) {
        print("MIDIChordPhrase: Warning: No exact chord match (possibly precalculation).");
        return;
    }
    const auto exact = rules.getExactMatch(matches);
    if (!exact) return;
    auto chord = std::make_shared<Chord>();
    chord->notes.push_back(event);
    chord->position = event->position;
    // With a precision of 4, position 1.13 becomes round(4.52) / 4 = 1.25. Nearby starts thus land
    // on equal positions, which addChord compares exactly.
    if (quantizeEvents && quantizePrecision > 0.0)
        chord->position = std::round(event->position * quantizePrecision) / quantizePrecision;
    // A copy, because the doublings added below must not reach the shared rule.
    chord->nrule = std::make_shared<ChordRule>(*exact);
    for (std::int64_t t : exact->rule) {
        // Doubled classes come back as higher octaves: notes 60, 64, 67 and 72 count class 0 twice
        // and give {0, 4, 7, 12}. A fourth note of one class adds nothing more.
        const std::int64_t count = rules.opattern[static_cast<std::size_t>(t % 12)];
        if (count >= 2) chord->nrule->rule.push_back(t + 12);
        if (count >= 3) chord->nrule->rule.push_back(t + 24);
    }
    addChord(chord);
}

// Keeps the chord with more tones when two share a position; on a tie the earlier one stays. As
// notes struck together arrive one by one, this lets the full chord replace its partial forms.
void MIDIChordPhrase::addChord(const ChordPtr& chord) {
    for (std::size_t i = 0; i < chords_.size(); ++i) {
        const ChordPtr& found = chords_[i];
        if (found->position != chord->position) continue;
        if (!chord->nrule) {
            print("MIDIChordPhrase: Warning: A chord without a rule.");
            break;
        }
        if (!found->nrule) {
            print("MIDIChordPhrase: Warning: A chord without a rule in chords array.");
            break;
        }
        if (found->nrule->rule.size() < chord->nrule->rule.size()) {
            chord->notes.insert(chord->notes.end(), found->notes.begin(), found->notes.end());
            // `found` refers into chords_, so its notes are copied first and the loop ends right
            // after the erase.
            chords_.erase(chords_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (!chords_.empty() && chords_.back()->position == chord->position) {
        print("Warning: Multiple chords at position " + fnd::shortest(chord->position) + " were filtered out.");
        return;
    }
    chords_.push_back(chord);
}

// Only neighbours are merged: indices 24, 24, 31, 24 become 24, 31, 24. The first of a run stays,
// so the chord keeps its earliest position.
void MIDIChordPhrase::reduceChords() {
    std::int64_t last = -1;
    std::vector<ChordPtr> kept;
    for (const ChordPtr& c : chords_) {
        if (!c->nrule) continue;
        if (c->nrule->index == last) continue;
        last = c->nrule->index;
        kept.push_back(c);
    }
    chords_ = std::move(kept);
}

// `bounds` has one entry more than chords_, so bounds[i + 1] exists for the last chord too. Ids
// are given out before the length checks, so filtered events leave gaps in the numbering.
void MIDIChordPhrase::regenerateEvents() {
    events1.clear();
    std::vector<double> bounds;
    for (const ChordPtr& c : chords_) bounds.push_back(c->position);
    bounds.push_back(kPhraseEnd);
    std::int64_t id = 0;
    for (std::size_t i = 0; i < chords_.size(); ++i) {
        const Chord& c = *chords_[i];
        if (!c.nrule) continue;
        for (std::size_t k = 0; k < c.nrule->rule.size(); ++k) {
            auto r = std::make_shared<PhraseEvent>();
            r->id = id++;
            r->type = PhraseEvent::NoteStart;
            r->channel = static_cast<std::uint8_t>(channel & 0x0F);
            // A tone above 127 goes down by octaves, so it keeps its pitch class.
            std::int64_t note = static_cast<std::int64_t>(baseC) + c.nrule->rule[k];
            while (note > 127) note -= 12;
            r->number = static_cast<std::uint8_t>(std::max<std::int64_t>(note, 0));
            r->value = 100;
            r->value2 = 0;
            r->position = c.position;
            if (isMasterTrack) {
                if (i + 1 >= bounds.size()) {
                    print("Warning: The position is out of index.");
                    continue;
                }
                const double d = bounds[i + 1] - bounds[i];
                if (d <= 0.0) continue;
                r->duration = d - DONOTOVERLAPP;
                if (r->duration < MINDURATION) {
                    print("Warning: A chord event is too short " + fnd::shortest(r->duration) + " and filtered out.");
                    continue;
                }
            } else if (!c.notes.empty()) {
                // Tones and notes are paired by position only, and surplus tones reuse the last
                // note's duration: with three notes, the fourth tone takes notes[2].
                r->duration = c.notes[std::min(k, c.notes.size() - 1)]->duration;
            }
            events1.push_back(std::move(r));
        }
    }
    if (isMasterTrack)
        print("Following chord events (reduced) were (re)generated: ");
    else
        print("Following events on channel " + std::to_string(channel) + " were (re)generated: ");
    for (const PhraseEventPtr& r : events1)
        print(std::to_string(r->id) + " (" + std::to_string(r->number) + ") position: " + fnd::shortest(r->position) +
              ", duration: " + fnd::shortest(r->duration));
}

void MIDIChordPhrase::transposeTrack(MIDIChordPhrase& track) {
    if (!isMasterTrack) {
        print("Error: Only a master track can transpose other tracks.");
        return;
    }
    std::vector<double> bounds;
    for (const ChordPtr& c : chords_) bounds.push_back(c->position);
    bounds.push_back(kPhraseEnd);
    // All windows are handled before the track's events are rebuilt, since those are derived from
    // the changed rules.
    for (std::size_t i = 0; i < chords_.size(); ++i) transposeChords(bounds[i], bounds[i + 1], track, i);
    track.regenerateEvents();
}

void MIDIChordPhrase::transposeChords(double from, double to, MIDIChordPhrase& track, std::size_t index) {
    if (index >= chords_.size()) {
        print("Error: The index exceeds the master chords count.");
        return;
    }
    const std::shared_ptr<ChordRule>& m = chords_[index]->nrule;
    if (!m) return;
    for (const ChordPtr& c : track.chords_) {
        // The window excludes its end, so a chord exactly on a boundary follows the later master
        // chord and is moved only once.
        if (c->position < from || c->position >= to || !c->nrule) continue;
        auto moved = std::make_shared<ChordRule>();
        moved->index = m->index;
        moved->inversion = m->inversion;
        moved->longName = m->longName + " (*)";
        moved->shortName = m->shortName + " (*)";
        // transpose serves notes in list order, so sorting lets the lower tones choose first.
        // Against a master rule {7, 11, 2}, tones {0, 4, 7} become {2, 7, 11}.
        std::sort(c->nrule->rule.begin(), c->nrule->rule.end());
        moved->rule = chordRules()->transpose(*m, c->nrule->rule);
        // The moved tones replace the old ones, so another transposition starts from them and not
        // from the chord first detected.
        c->nrule = moved;
    }
}

}  // namespace zq
