/*
 * Gives MIDI note numbers their pitch class, octave and name, all from one list of twelve sharp
 * names. The constructors fill whole sets of notes from it, and transpose recomputes a single note
 * in place. The notes of the shared table are handed out by pointer, so transposing one changes it
 * for everyone using that table.
 */
#include "shared/arrangement/MIDINote.h"

#include <array>

namespace zq {

namespace {
const std::array<const char*, 12> kNames = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
}

std::string MIDINoteNames::getName(std::int64_t pitchClass) {
    if (pitchClass < 0 || pitchClass > 11) return {};
    return kNames[static_cast<std::size_t>(pitchClass)];
}

bool MIDINoteNames::isBlackKey(const std::string& name) { return name.find('#') != std::string::npos; }

std::optional<EnumMIDINotes> MIDINoteNames::fromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 11) return std::nullopt;
    return static_cast<EnumMIDINotes>(raw);
}

bool MIDINote::isSharp() const { return MIDINoteNames::isBlackKey(name); }

void MIDINote::transpose(std::int64_t value) {
    // From a start within 0-127, one correction is enough: 120 moved by 10 gives 130, which
    // becomes 2, a D in octave 0.
    if (value >= 128 || value <= -128) return;
    index += value;
    if (index < 0)
        index += 128;
    else if (index >= 128)
        index -= 128;
    noteIndex = ((index % 12) + 12) % 12;
    octaveIndex = index / 12;
    name = MIDINoteNames::getName(noteIndex);
}

MIDIOctave::MIDIOctave() {
    for (std::int64_t i = 0; i < 12; ++i) {
        auto n = std::make_shared<MIDINote>();
        n->index = i;
        n->noteIndex = i;
        n->octaveIndex = 2;
        n->name = MIDINoteNames::getName(i);
        notes.push_back(std::move(n));
    }
}

MIDINotes::MIDINotes() {
    // One below the first octave, because note 0 already steps it up: note 0 becomes C-2 and note
    // 60 becomes C3.
    std::int64_t octave = -3;
    std::int64_t pitch = 0;
    for (std::int64_t n = 0; n < 128; ++n) {
        auto note = std::make_shared<MIDINote>();
        note->index = n;
        if (n % 12 == 0) {
            ++octave;
            pitch = 0;
        }
        note->octaveIndex = octave;
        note->noteIndex = pitch++;
        note->name = MIDINoteNames::getName(n % 12) + std::to_string(octave);
        notes.push_back(std::move(note));
    }
}

MIDINotes& MIDINotes::sharedInstance() {
    static MIDINotes table;
    return table;
}

}  // namespace zq
