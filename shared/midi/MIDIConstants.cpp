/*
 * Holds the data behind the MIDI vocabulary: arrays that list the cases of three enumerations,
 * conversions that search those arrays, and display-name tables. A raw byte goes through fromRaw,
 * which scans the matching array, so a case left out of its array could not be made from a number.
 * The name tables are function-local statics, filled at the first call and handed out by const
 * reference. Two of them start from a copy of the note names, so noteNames must deliver its values
 * by the time they are first asked for.
 */
#include "shared/midi/MIDIConstants.h"

#include <fmt/format.h>

#include "shared/midi/NoteNames.h"

namespace zq {

// A const object at namespace scope has internal linkage by default; the extern declaration in the
// included header is what makes this array visible to other source files.
const std::array<MIDIStatus, 23> allMIDIStatus = {
    MIDIStatus::NoteOff, MIDIStatus::NoteOn, MIDIStatus::PolyPressure, MIDIStatus::ControlChange,
    MIDIStatus::ProgramChange, MIDIStatus::ChannelPressure, MIDIStatus::PitchBend, MIDIStatus::SysEx,
    MIDIStatus::MidiTimeCode, MIDIStatus::SongPosition, MIDIStatus::SongSelect, MIDIStatus::_0x4F,
    MIDIStatus::_0x5F, MIDIStatus::TuneRequest, MIDIStatus::EOX, MIDIStatus::Sync, MIDIStatus::_0xF9,
    MIDIStatus::Start, MIDIStatus::Continue, MIDIStatus::Stop, MIDIStatus::_0xFD, MIDIStatus::ActiveSensing,
    MIDIStatus::SystemReset,
};

namespace {

// Builds the list from two numeric runs instead of naming every case. 0x00 to 0x29 gives 42
// entries and 0x3A to 0x7F gives 70, together the 112 of the array size. The numbers 0x2A to 0x39
// have no case in the enumeration and are skipped. If the enumeration gains or loses a case, the
// loop bounds and the size must change together, because i is not checked against the end.
constexpr std::array<MIDIControllers, 112> makeAllControllers() {
    std::array<MIDIControllers, 112> out{};
    std::size_t i = 0;
    for (int n = 0x00; n <= 0x29; ++n) out[i++] = static_cast<MIDIControllers>(n);
    for (int n = 0x3A; n <= 0x7F; ++n) out[i++] = static_cast<MIDIControllers>(n);
    return out;
}

}  // namespace

// The initializer is a constant expression, so the array is filled before any dynamic
// initialization and can be read from the constructors of other static objects.
const std::array<MIDIControllers, 112> allMIDIControllers = makeAllControllers();

// Follows the declaration order, which is not numeric at the end: META_UNKNOWN (0xFF) stands
// before META_EXTENDEDNOTE (0xF1). A binary search would therefore fail here. The first 18 entries
// line up with the rows of MIDIMetaNames.
const std::array<METATags, 23> allMETATags = {
    METATags::META_SEQUENCENUMBER, METATags::META_TEXTf,        METATags::META_COPYRIGHT,
    METATags::META_TRACKNAME,      METATags::META_INSTRUMENTNAME, METATags::META_LYRICS,
    METATags::META_MARKER,         METATags::META_CUEPOINT,     METATags::META_PROGRAMNAME,
    METATags::META_DEVICENAME,     METATags::META_CHANNELPREFIX, METATags::META_MIDIPORT,
    METATags::META_EOT,            METATags::META_SETTEMPO,     METATags::META_SMTPOFFSET,
    METATags::META_TIMESIGNATURE,  METATags::META_KEYSIGNATURE, METATags::META_SPECIFIC,
    METATags::META_SYSEX,          METATags::META_UNKNOWN,      METATags::META_EXTENDEDNOTE,
    METATags::META_AUPARAMETER,    METATags::META_AUPRESET,
};

namespace {

// Linear search shared by the three conversions below. Casting a raw byte straight to the
// enumeration would compile for any number, so the scan is what tells a real case from an unnamed
// value.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& cases, std::uint8_t raw) {
    for (E e : cases) {
        if (static_cast<std::uint8_t>(e) == raw) return e;
    }
    return std::nullopt;
}

}  // namespace

// Compares the whole byte and does not strip a channel: 0x90 gives NoteOn, but 0x93 (note on,
// channel nibble 3) gives nothing. Mask channel messages with 0xF0 before calling.
std::optional<MIDIStatus> makeMIDIStatus(std::uint8_t raw) { return fromRaw(allMIDIStatus, raw); }
std::optional<MIDIControllers> makeMIDIControllers(std::uint8_t raw) { return fromRaw(allMIDIControllers, raw); }
std::optional<METATags> makeMETATags(std::uint8_t raw) { return fromRaw(allMETATags, raw); }

// fmt does not format a scoped enumeration by itself, hence the rawValue call. The 02 pads small
// numbers, so 0x07 prints as "0x07" and not "0x7".
std::string getHex(MIDIStatus number) { return fmt::format("0x{:02X}", rawValue(number)); }
std::string getHex(MIDIControllers number) { return fmt::format("0x{:02X}", rawValue(number)); }

// Rows are positions, not status bytes. Rows 0 to 6 follow the channel messages 0x80 to 0xE0, so
// 0xB0 is row 3, but after that the order leaves allMIDIStatus: SYSTEM EXCLUSIVE is row 11, while
// SysEx is entry 7 there. EOX and the undefined bytes have no row.
const std::vector<std::string>& MIDIStatusNames() {
    static const std::vector<std::string> names = {
        "NOTE OFF",          "NOTE ON",        "POLYPHONIC PRESSURE", "CONTROL CHANGE",        "PROGRAM CHANGE",
        "CHANNEL PRESSURE",  "PITCH BEND",     "MIDI TIME CODE",      "SONG POSITION POINTER", "SONG SELECT",
        "TUNE REQUEST",      "SYSTEM EXCLUSIVE", "TIMING CLOCK",      "START SEQUENCE",        "CONTINUE SEQUENCE",
        "STOP SEQUENCE",     "ACTIVE SENSING", "SYSTEM RESET",
    };
    return names;
}

// The row is the position in allMETATags, not the meta type: set tempo is type 0x51 but row 13.
// The last five cases of METATags have no row, so check the index before using it.
const std::vector<std::string>& MIDIMetaNames() {
    static const std::vector<std::string> names = {
        "SEQUENCE NUMBER", "TEXT",           "COPYRIGHT",  "TRACK NAME",   "INSTRUMENT NAME", "LYRICS",
        "MARKER",          "CUE POINT",      "PROGRAM NAME", "DEVICE NAME", "CHANNEL PREFIX",  "MIDI PORT",
        "END OF TRACK",    "TEMPO",          "SMTP OFFSET", "TIME SIGNATURE", "KEY SIGNATURE", "SEQUENCER SPECIFIC",
    };
    return names;
}

const std::vector<std::string>& MIDIControllerNames() {
    // The steps run from general to specific, and each later one overwrites rows of the earlier
    // ones, so the two generic fills must stay first. The row is the controller number.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n(128);
        for (int i = 0; i < 128; ++i) n[static_cast<std::size_t>(i)] = "Controller No. " + std::to_string(i);
        // The number shown is that of the coarse partner 32 below: row 39 reads "Controller LSB 7"
        // and belongs to row 7, Volume. Rows 42 to 57 get a name too, although MIDIControllers has
        // no case for them.
        for (int i = 32; i < 64; ++i) n[static_cast<std::size_t>(i)] = "Controller LSB " + std::to_string(i - 32);
        const std::pair<int, const char*> named[] = {
            {0, "Bank Select"},          {1, "Modulation"},          {2, "Breath Controller"},
            {4, "Foot Controller"},      {5, "Portamento Time"},     {6, "Data Entry (MSB)"},
            {7, "Volume"},               {8, "Balance"},             {10, "Pan"},
            {11, "Expression"},          {12, "Effect Controller 1"}, {13, "Effect Controller 2"},
            {16, "General Purpose 1"},   {17, "General Purpose 2"},  {18, "General Purpose 3"},
            {19, "General Purpose 4"},   {64, "Damper/Sustain Pedal"}, {65, "Portamento On/Off"},
            {66, "Sustenuto On/Off"},    {67, "Soft Pedal On/Off"},  {68, "Legato Switch"},
            {69, "Hold 2"},              {84, "Portamento Control"}, {96, "Data Increment"},
            {97, "Data Decrement"},      {98, "NRPN LSB"},           {99, "NRPN MSB"},
            {100, "RPN LSB"},            {101, "RPN MSB"},           {120, "All Sound Off"},
            {121, "Reset All Controllers"}, {122, "Local On/Off"},   {123, "All Notes Off"},
            {124, "Omni Mode Off"},      {125, "Omni Mode On"},      {126, "Mono Mode"},
            {127, "Poly Mode"},
        };
        // Rows that neither this list nor the three loops below touch keep their generic text, for
        // example 3, 9 and 102 to 119.
        for (const auto& [row, text] : named) n[static_cast<std::size_t>(row)] = text;
        // Rows 70 to 79 become Sound Controller 1 to 10, so controller 74 reads "Sound Controller
        // 5".
        for (int i = 0; i < 10; ++i) n[static_cast<std::size_t>(70 + i)] = "Sound Controller " + std::to_string(i + 1);
        // Continues the numbering of General Purpose 1 to 4 from rows 16 to 19: rows 80 to 83
        // become 5 to 8.
        for (int i = 0; i < 4; ++i) n[static_cast<std::size_t>(80 + i)] = "General Purpose " + std::to_string(i + 5);
        for (int i = 0; i < 5; ++i) n[static_cast<std::size_t>(91 + i)] = "Effect " + std::to_string(i + 1) + " Depth";
        return n;
    }();
    return names;
}

const std::vector<std::string>& MIDIKeyNames() {
    // Copied once, so later changes to the values behind noteNames do not show up here.
    static const std::vector<std::string> names = noteNames()->values;
    return names;
}

const std::vector<std::string>& MIDIPatchNames() {
    // The row is the zero-based program number as a program change carries it. Printed General
    // MIDI lists count from 1: Violin is row 40 here and program 41 there. Inserting or removing a
    // name shifts all that follow.
    static const std::vector<std::string> names = {
        "Acoustic Vozer Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
        "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavi",
        "Celesta", "Glockenspiel", "Music Box", "Vibraphone",
        "Marimba", "Xylophone", "Tubular Bells", "Dulcimer",
        "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
        "Reed Organ", "Accordion", "Harmonica", "Tango Accordion",
        "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)", "Electric Guitar (clean)",
        "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar", "Guitar harmonics",
        "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)", "Fretless Bass",
        "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2",
        "Violin", "Viola", "Cello", "Contrabass",
        "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani",
        "String Ensemble 1", "String Ensemble 2", "SynthStrings 1", "SynthStrings 2",
        "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit",
        "Trumpet", "Trombone", "Tuba", "Muted Trumpet",
        "French Horn", "Brass Section", "SynthBrass 1", "SynthBrass 2",
        "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax",
        "Oboe", "English Horn", "Bassoon", "Clarinet",
        "Piccolo", "Flute", "Recorder", "Pan Flute",
        "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
        "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)",
        "Lead 5 (charang)", "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)",
        "Pad 1 (new age)", "Pad 2 (warm)", "Pad 3 (polysynth)", "Pad 4 (choir)",
        "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
        "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)",
        "FX 5 (brightness)", "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)",
        "Sitar", "Banjo", "Shamisen", "Koto",
        "Kalimba", "Bag pipe", "Fiddle", "Shanai",
        "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
        "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
        "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet",
        "Telephone Ring", "Helicopter", "Applause", "Gunshot",
    };
    return names;
}

const std::vector<std::string>& MIDIDrumNames() {
    static const std::vector<std::string> names = [] {
        // Keys outside the percussion range keep their plain note name. The copy must hold at
        // least 82 entries, because the loop below writes up to index 81 without a bounds check.
        std::vector<std::string> n = noteNames()->values;
        static const char* const percussion[] = {
            "Acoustic Bass Drum", "Bass Drum 1",     "Side Stick",     "Acoustic Snare", "Hand Clap",
            "Electric Snare",     "Low Floor Tom",   "Closed Hi Hat",  "High Floor Tom", "Pedal Hi-Hat",
            "Low Tom",            "Open Hi-Hat",     "Low-Mid Tom",    "Hi-Mid Tom",     "Crash Cymbal 1",
            "High Tom",           "Ride Cymbal 1",   "Chinese Cymbal", "Ride Bell",      "Tambourine",
            "Splash Cymbal",      "Cowbell",         "Crash Cymbal 2", "Vibraslap",      "Ride Cymbal 2",
            "Hi Bongo",           "Low Bongo",       "Mute Hi Conga",  "Open Hi Conga",  "Low Conga",
            "High Timbale",       "Low Timbale",     "High Agogo",     "Low Agogo",      "Cabasa",
            "Maracas",            "Short Whistle",   "Long Whistle",   "Short Guiro",    "Long Guiro",
            "Claves",             "Hi Wood Block",   "Low Wood Block", "Mute Cuica",     "Open Cuica",
            "Mute Triangle",      "Open Triangle",
        };
        // Ties the literal 47 in the loop to the list, so adding or dropping a name stops the
        // build instead of reading past the end or leaving a name out.
        static_assert(sizeof percussion / sizeof percussion[0] == 47);
        // The first name belongs to key 35 and the last to 35 + 46 = 81. Closed Hi Hat, at i = 7,
        // lands on key 42.
        for (std::size_t i = 0; i < 47; ++i) n[35 + i] = percussion[i];
        return n;
    }();
    return names;
}

}  // namespace zq
