#pragma once
// Pitch-class names, note objects, a table of one octave and a table of all 128 MIDI notes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

// Pitch classes; only sharp names exist.
enum class EnumMIDINotes : std::int64_t { C = 0, C_ = 1, D = 2, D_ = 3, E = 4, F = 5, F_ = 6, G = 7, G_ = 8, A = 9, A_ = 10, B = 11 };

namespace MIDINoteNames {
// The name of pitch class 0-11 ("C" ... "B"); empty for any other value.
std::string getName(std::int64_t pitchClass);
// True when the name holds "#".
bool isBlackKey(const std::string& name);
// The pitch class of a raw value 0-11.
std::optional<EnumMIDINotes> fromRaw(std::int64_t raw);
}  // namespace MIDINoteNames

class MIDINote {
public:
    MIDINote() = default;
    virtual ~MIDINote() = default;

    std::int64_t index = -1;
    std::int64_t octaveIndex = -3;
    std::int64_t noteIndex = 0;
    std::string name = "C";

    virtual bool isSharp() const;
    // Moves the note by `value` semitones, wrapping once within 0-127; a move of 128 or more
    // either way changes nothing. Afterwards the octave counts from 0 and the name has no octave.
    virtual void transpose(std::int64_t value);
};

// Twelve notes "C" ... "B" with indexes 0-11, each with octave 2.
class MIDIOctave {
public:
    MIDIOctave();
    virtual ~MIDIOctave() = default;
    std::vector<std::shared_ptr<MIDINote>> notes;
};

// All 128 notes: note n is named by its pitch class and octave n / 12 - 2 (C-2 ... G8).
class MIDINotes {
public:
    MIDINotes();
    virtual ~MIDINotes() = default;
    std::vector<std::shared_ptr<MIDINote>> notes;

    // The process-wide table, made on first use.
    static MIDINotes& sharedInstance();
};

}  // namespace zq
