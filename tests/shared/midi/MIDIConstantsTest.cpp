/*
 * Pins the numeric values of the MIDI enums and constants and the contents of the name tables. The
 * enum tests go both ways, from case to raw value and from raw byte back to an optional case,
 * which is empty for a byte without a case. The global constants are checked apart from the enums,
 * because a constant and a case of the same name may hold different numbers. The name tables are
 * checked by size and by chosen rows, mainly at the borders where the naming pattern changes.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/midi/MIDIConstants.h"
#include "shared/midi/NoteNames.h"

namespace {

using namespace zq;

// The order of the rows is part of the test: allMIDIStatus must list the cases in the same
// sequence, so a case inserted in the middle shifts every later index and fails here.
TEST(MIDIStatus, EveryCaseHasItsRawValueInDeclarationOrder) {
    const std::pair<MIDIStatus, int> rows[] = {
        {MIDIStatus::NoteOff, 0x80},       {MIDIStatus::NoteOn, 0x90},        {MIDIStatus::PolyPressure, 0xA0},
        {MIDIStatus::ControlChange, 0xB0}, {MIDIStatus::ProgramChange, 0xC0}, {MIDIStatus::ChannelPressure, 0xD0},
        {MIDIStatus::PitchBend, 0xE0},     {MIDIStatus::SysEx, 0xF0},         {MIDIStatus::MidiTimeCode, 0xF1},
        {MIDIStatus::SongPosition, 0xF2},  {MIDIStatus::SongSelect, 0xF3},    {MIDIStatus::_0x4F, 0xF4},
        {MIDIStatus::_0x5F, 0xF5},         {MIDIStatus::TuneRequest, 0xF6},   {MIDIStatus::EOX, 0xF7},
        {MIDIStatus::Sync, 0xF8},          {MIDIStatus::_0xF9, 0xF9},         {MIDIStatus::Start, 0xFA},
        {MIDIStatus::Continue, 0xFB},      {MIDIStatus::Stop, 0xFC},          {MIDIStatus::_0xFD, 0xFD},
        {MIDIStatus::ActiveSensing, 0xFE}, {MIDIStatus::SystemReset, 0xFF},
    };
    // Must be an ASSERT, since the loop below uses one index for both lists and would run past the
    // end of allMIDIStatus if it were shorter.
    ASSERT_EQ(std::size(rows), allMIDIStatus.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rawValue(rows[i].first), rows[i].second) << i;
        EXPECT_EQ(allMIDIStatus[i], rows[i].first) << i;
    }
}

// The names _0x4F and _0x5F do not spell their values, which are 0xF4 and 0xF5. A status byte that
// carries a channel other than 0, such as 0x85, has no case of its own, and neither has a data
// byte such as 0x00.
TEST(MIDIStatus, FromRawValue) {
    EXPECT_EQ(makeMIDIStatus(0xF4), MIDIStatus::_0x4F);
    EXPECT_EQ(makeMIDIStatus(0xF5), MIDIStatus::_0x5F);
    EXPECT_EQ(makeMIDIStatus(0x90), MIDIStatus::NoteOn);
    EXPECT_FALSE(makeMIDIStatus(0x85).has_value());
    EXPECT_FALSE(makeMIDIStatus(0x00).has_value());
}

// The cases cover 0x00 to 0x29, which are 42 numbers, and 0x3A to 0x7F, which are 70, together
// 112. The 16 numbers from 0x2A to 0x39 have no case.
TEST(MIDIControllers, CasesCoverExactlyTheNumbersOutsideTheGap) {
    ASSERT_EQ(allMIDIControllers.size(), 112u);
    // Runs over all 256 byte values, so it also proves that nothing from 0x80 up is accepted. The
    // counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
    for (int n = 0; n < 256; ++n) {
        const bool expected = n <= 0x29 || (n >= 0x3A && n <= 0x7F);
        auto c = makeMIDIControllers(static_cast<std::uint8_t>(n));
        EXPECT_EQ(c.has_value(), expected) << n;
        if (c) {
            EXPECT_EQ(rawValue(*c), n);
        }
    }
    // Strictly rising values mean no duplicates. With the size of 112 and the loop above, the list
    // therefore holds each accepted number exactly once.
    for (std::size_t i = 1; i < allMIDIControllers.size(); ++i) {
        EXPECT_LT(rawValue(allMIDIControllers[i - 1]), rawValue(allMIDIControllers[i]));
    }
}

// A sample of the cases with their numbers, including those on both sides of the gap, _0x29 and
// _0x3A. The test above would still pass if two names had swapped their values; these rows catch
// that for the names they list.
TEST(MIDIControllers, NamedCasesHaveTheirNumbers) {
    const std::pair<MIDIControllers, int> rows[] = {
        {MIDIControllers::BankSelectMSB, 0x00},    {MIDIControllers::ModulationWheel, 0x01},
        {MIDIControllers::BreathController, 0x02}, {MIDIControllers::_0x03, 0x03},
        {MIDIControllers::FootControllerMSB, 0x04}, {MIDIControllers::PortamentoTimeMSB, 0x05},
        {MIDIControllers::DataEntry, 0x06},        {MIDIControllers::MainVolume, 0x07},
        {MIDIControllers::Balance, 0x08},          {MIDIControllers::_0x09, 0x09},
        {MIDIControllers::Panorama, 0x0A},         {MIDIControllers::Expression, 0x0B},
        {MIDIControllers::EffectControl1, 0x0C},   {MIDIControllers::EffectControl2, 0x0D},
        {MIDIControllers::_0x0F, 0x0F},            {MIDIControllers::GeneralPurpose1, 0x10},
        {MIDIControllers::GeneralPurpose4, 0x13},  {MIDIControllers::_0x14, 0x14},
        {MIDIControllers::_0x1F, 0x1F},            {MIDIControllers::BankSelectLSB, 0x20},
        {MIDIControllers::_0x21, 0x21},            {MIDIControllers::_0x29, 0x29},
        {MIDIControllers::_0x3A, 0x3A},            {MIDIControllers::_0x3F, 0x3F},
        {MIDIControllers::Hold1, 0x40},            {MIDIControllers::Portamento, 0x41},
        {MIDIControllers::Sostenuto, 0x42},        {MIDIControllers::SoftPedal, 0x43},
        {MIDIControllers::LegatoFootSwitch, 0x44}, {MIDIControllers::Hold2, 0x45},
        {MIDIControllers::SoundController1, 0x46}, {MIDIControllers::SoundController10, 0x4F},
        {MIDIControllers::GeneralPurpose5, 0x50},  {MIDIControllers::GeneralPurpose8, 0x53},
        {MIDIControllers::PortamentoControl, 0x54}, {MIDIControllers::_0x55, 0x55},
        {MIDIControllers::_0x5A, 0x5A},            {MIDIControllers::Effect1Depth, 0x5B},
        {MIDIControllers::Effect5Depth, 0x5F},     {MIDIControllers::DataIncrement, 0x60},
        {MIDIControllers::DataDecrement, 0x61},    {MIDIControllers::NRPN_LSB, 0x62},
        {MIDIControllers::NRPN_MSB, 0x63},         {MIDIControllers::RPN_LSB, 0x64},
        {MIDIControllers::RPN_MSB, 0x65},          {MIDIControllers::_0x66, 0x66},
        {MIDIControllers::_0x77, 0x77},            {MIDIControllers::AllSoundsOff, 0x78},
        {MIDIControllers::ResetControllers, 0x79}, {MIDIControllers::LocalControl, 0x7A},
        {MIDIControllers::AllNotesOff, 0x7B},      {MIDIControllers::OmniOff, 0x7C},
        {MIDIControllers::OmniOn, 0x7D},           {MIDIControllers::MonoOn, 0x7E},
        {MIDIControllers::PolyOn, 0x7F},
    };
    for (const auto& [c, n] : rows) EXPECT_EQ(rawValue(c), n);
    EXPECT_EQ(makeMIDIControllers(0x40), MIDIControllers::Hold1);
    // 0x2A is the first number inside the gap and 0x80 the first one past the controller range.
    EXPECT_FALSE(makeMIDIControllers(0x2A).has_value());
    EXPECT_FALSE(makeMIDIControllers(0x80).has_value());
}

// Declaration order is not numeric order here: META_UNKNOWN with 0xFF stands before
// META_EXTENDEDNOTE with 0xF1. Sorting the cases by value would break the comparison with
// allMETATags.
TEST(METATags, EveryCaseHasItsRawValueInDeclarationOrder) {
    const std::pair<METATags, int> rows[] = {
        {METATags::META_SEQUENCENUMBER, 0x00}, {METATags::META_TEXTf, 0x01},
        {METATags::META_COPYRIGHT, 0x02},      {METATags::META_TRACKNAME, 0x03},
        {METATags::META_INSTRUMENTNAME, 0x04}, {METATags::META_LYRICS, 0x05},
        {METATags::META_MARKER, 0x06},         {METATags::META_CUEPOINT, 0x07},
        {METATags::META_PROGRAMNAME, 0x08},    {METATags::META_DEVICENAME, 0x09},
        {METATags::META_CHANNELPREFIX, 0x20},  {METATags::META_MIDIPORT, 0x21},
        {METATags::META_EOT, 0x2F},            {METATags::META_SETTEMPO, 0x51},
        {METATags::META_SMTPOFFSET, 0x54},     {METATags::META_TIMESIGNATURE, 0x58},
        {METATags::META_KEYSIGNATURE, 0x59},   {METATags::META_SPECIFIC, 0x7F},
        {METATags::META_SYSEX, 0xF0},          {METATags::META_UNKNOWN, 0xFF},
        {METATags::META_EXTENDEDNOTE, 0xF1},   {METATags::META_AUPARAMETER, 0xF2},
        {METATags::META_AUPRESET, 0xF3},
    };
    // Stops the test before the loop if a case was added or removed, since both lists are read
    // with the same index.
    ASSERT_EQ(std::size(rows), allMETATags.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rawValue(rows[i].first), rows[i].second) << i;
        EXPECT_EQ(allMETATags[i], rows[i].first) << i;
    }
    EXPECT_EQ(makeMETATags(0xF1), METATags::META_EXTENDEDNOTE);
    EXPECT_FALSE(makeMETATags(0x0A).has_value());
    // The case and the global constant of the same name differ.
    EXPECT_EQ(rawValue(METATags::META_EXTENDEDNOTE), 0xF1);
    // Unqualified, the name means the global constant, while the enum case needs its METATags
    // prefix. Code that swaps one for the other compiles but compares against 0xFF in place of
    // 0xF1.
    EXPECT_EQ(META_EXTENDEDNOTE, 0xFF);
}

// STATUS_RESERVED4 and STATUS_META share 0xFD, so the value alone cannot tell them apart, and a
// switch with both as labels would not compile.
TEST(MIDIConstants, StatusBytes) {
    const std::pair<std::uint8_t, int> rows[] = {
        {STATUS_NOTEOFF, 0x80},     {STATUS_NOTEON, 0x90},       {STATUS_PPRESSURE, 0xA0},
        {STATUS_CONTROLLER, 0xB0},  {STATUS_PROGRAM, 0xC0},      {STATUS_CPRESSURE, 0xD0},
        {STATUS_PITCHBEND, 0xE0},   {STATUS_SYSEX, 0xF0},        {STATUS_TIMECODE, 0xF1},
        {STATUS_SONGPOSITION, 0xF2}, {STATUS_SONGSELECT, 0xF3},  {STATUS_RESERVED1, 0xF4},
        {STATUS_RESERVED2, 0xF5},   {STATUS_TUNEREQUEST, 0xF6},  {STATUS_EOX, 0xF7},
        {STATUS_TIMINGCLOCK, 0xF8}, {STATUS_RESERVED3, 0xF9},    {STATUS_START, 0xFA},
        {STATUS_CONTINUE, 0xFB},    {STATUS_STOP, 0xFC},         {STATUS_RESERVED4, 0xFD},
        {STATUS_META, 0xFD},        {STATUS_ACTIVESENSING, 0xFE}, {STATUS_RESET, 0xFF},
    };
    // The failure message gives the index and not the name, so a broken constant is found by
    // counting the rows.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].first, rows[i].second) << i;
}

TEST(MIDIConstants, ControllerNumbers) {
    const std::pair<std::uint8_t, int> named[] = {
        {CONTROLLER_BANKSELECT_MSB, 0x00}, {CONTROLLER_MODWHEEL, 0x01},  {CONTROLLER_DATA_MSB, 0x06},
        {CONTROLLER_VOLUME, 0x07},         {CONTROLLER_PAN, 0x0A},       {CONTROLLER_EXPRESSION, 0x0B},
        {CONTROLLER_BANKSELECT_LSB, 0x20}, {CONTROLLER_SUSTAIN, 0x40},   {CONTROLLER_PORTA, 0x41},
        {CONTROLLER_HOLD2, 0x45},          {CONTROLLER_RESONANCE, 0x47}, {CONTROLLER_RELEASE, 0x48},
        {CONTROLLER_ATTACK, 0x49},         {CONTROLLER_CUTOFF, 0x4A},    {CONTROLLER_DECAY, 0x4B},
        {CONTROLLER_SUSTAIN2, 0x4C},       {CONTROLLER_RESET_CONTROLLERS, 0x79},
        {CONTROLLER_NOTES_OFF, 0x7B},      {CONTROLLER_SOUNDS_OFF, 0x7B},
    };
    for (std::size_t i = 0; i < std::size(named); ++i) EXPECT_EQ(named[i].first, named[i].second) << i;
    // These constants carry their decimal number in the name, so the expected list can be compared
    // with the names by eye: CONTROLLER_102 is 102, or 0x66.
    const std::uint8_t numbered[] = {
        CONTROLLER_003, CONTROLLER_008, CONTROLLER_009, CONTROLLER_016, CONTROLLER_017, CONTROLLER_018,
        CONTROLLER_019, CONTROLLER_020, CONTROLLER_021, CONTROLLER_022, CONTROLLER_023, CONTROLLER_024,
        CONTROLLER_025, CONTROLLER_026, CONTROLLER_027, CONTROLLER_028, CONTROLLER_029, CONTROLLER_030,
        CONTROLLER_031, CONTROLLER_102, CONTROLLER_103, CONTROLLER_104, CONTROLLER_105, CONTROLLER_106,
        CONTROLLER_107, CONTROLLER_108, CONTROLLER_109, CONTROLLER_110, CONTROLLER_111, CONTROLLER_112,
    };
    // Kept in step with the array above by position; both hold 30 entries.
    const int expected[] = {3,  8,  9,  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                            28, 29, 30, 31, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112};
    // 19 named and 30 numbered constants make 49. The sum counts the two local tables only, so a
    // new constant in the header goes unnoticed until it gets a row here.
    ASSERT_EQ(std::size(named) + std::size(numbered), 49u);
    for (std::size_t i = 0; i < std::size(numbered); ++i) EXPECT_EQ(numbered[i], expected[i]) << i;
}

// Unlike the METATags cases, the last four constants all hold 0xFF, so a stored 0xFF does not tell
// an extended note from a parameter, a preset or an unknown type. The enum keeps these apart with
// 0xF1, 0xF2, 0xF3 and 0xFF.
TEST(MIDIConstants, MetaTypes) {
    const std::pair<std::uint8_t, int> rows[] = {
        {META_SEQUENCENUMBER, 0x00}, {META_TEXT, 0x01},          {META_COPYRIGHT, 0x02},
        {META_TRACKNAME, 0x03},      {META_INSTRUMENTNAME, 0x04}, {META_LYRICS, 0x05},
        {META_MARKER, 0x06},         {META_CUEPOINT, 0x07},      {META_PROGRAMNAME, 0x08},
        {META_DEVICENAME, 0x09},     {META_CHANNELPREFIX, 0x20}, {META_MIDIPORT, 0x21},
        {META_EOT, 0x2F},            {META_SETTEMPO, 0x51},      {META_SMTPOFFSET, 0x54},
        {META_TIMESIGNATURE, 0x58},  {META_KEYSIGNATURE, 0x59},  {META_SPECIFIC, 0x7F},
        {META_SYSEX, 0xF0},          {META_UNKNOWN, 0xFF},       {META_EXTENDEDNOTE, 0xFF},
        {META_AUPARAMETER, 0xFF},    {META_AUPRESET, 0xFF},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].first, rows[i].second) << i;
}

// The text has two upper-case digits with a leading zero, as in 0x09, and comes from the value and
// not from the case name: _0x4F gives 0xF4. One call form serves both enums.
TEST(MIDIConstants, GetHex) {
    EXPECT_EQ(getHex(MIDIStatus::NoteOn), "0x90");
    EXPECT_EQ(getHex(MIDIStatus::_0x4F), "0xF4");
    EXPECT_EQ(getHex(MIDIControllers::_0x09), "0x09");
    EXPECT_EQ(getHex(MIDIControllers::BankSelectMSB), "0x00");
    EXPECT_EQ(getHex(MIDIControllers::RPN_MSB), "0x65");
}

// Octaves start at -2, so the octave is the key divided by 12, minus 2: key 60 gives 5 - 2 and the
// name C3, and key 127 is 10 * 12 + 7, the name G8.
TEST(NoteNames, NamesLookupsAndBlackKeys) {
    const auto& names = noteNames();
    ASSERT_EQ(names->values.size(), 128u);
    EXPECT_EQ(names->values[0], "C-2");
    EXPECT_EQ(names->values[11], "B-2");
    EXPECT_EQ(names->values[12], "C-1");
    EXPECT_EQ(names->values[24], "C0");
    EXPECT_EQ(names->values[60], "C3");
    EXPECT_EQ(names->values[127], "G8");
    // Compares the pointers, not the contents, so building a new table for each call would fail
    // even with equal names.
    EXPECT_EQ(noteNames(), names);  // one shared instance

    // The lookup wants the exact spelling used in the table: sharps only and upper case. Db3 is
    // the same key as C#3 but gives -1, as do the empty text and c3.
    const std::pair<const char*, int> keys[] = {{"C#3", 61}, {"Db3", -1}, {"C-2", 0}, {"G8", 127}, {"", -1}, {"c3", -1}};
    for (const auto& [key, number] : keys) EXPECT_EQ(names->getKeyNumber(key), number) << key;

    // 61 is 5 * 12 + 1 and 70 is 5 * 12 + 10, both black positions in the octave. 128 is 10 * 12 +
    // 8, which would be black by its remainder too, so its false answer shows that keys outside 0
    // to 127 are ruled out first.
    const std::pair<int, bool> black[] = {{61, true}, {70, true}, {60, false}, {128, false}, {-1, false}, {1, true}};
    for (const auto& [key, isBlack] : black) EXPECT_EQ(names->isBlackKey(key), isBlack) << key;
}

// The tables differ in how they are indexed: controllers, keys, patches and drums by MIDI number,
// status and meta names by a row number that is not the MIDI value.
TEST(NameTables, SizesAndNamedRows) {
    EXPECT_EQ(MIDIStatusNames().size(), 18u);
    EXPECT_EQ(MIDIStatusNames().front(), "NOTE OFF");
    // Row 11 here, while SysEx has index 7 in allMIDIStatus. An index into one list must not be
    // used for the other.
    EXPECT_EQ(MIDIStatusNames()[11], "SYSTEM EXCLUSIVE");
    EXPECT_EQ(MIDIStatusNames().back(), "SYSTEM RESET");

    EXPECT_EQ(MIDIMetaNames().size(), 18u);
    EXPECT_EQ(MIDIMetaNames()[0], "SEQUENCE NUMBER");
    // The checked rows line up with the order of allMETATags and not with the tag value: META_EOT
    // is 0x2F but stands at index 12. With 18 rows against 23 cases, the tags after META_SPECIFIC
    // have no name here.
    EXPECT_EQ(MIDIMetaNames()[12], "END OF TRACK");
    EXPECT_EQ(MIDIMetaNames()[14], "SMTP OFFSET");
    EXPECT_EQ(MIDIMetaNames()[17], "SEQUENCER SPECIFIC");

    const auto& controllers = MIDIControllerNames();
    // Every number from 0 to 127 has a row, also 0x2A to 0x39, for which MIDIControllers has no
    // case. The LSB rows count from 32, so row 63 is LSB 31.
    ASSERT_EQ(controllers.size(), 128u);
    const std::pair<int, const char*> controllerRows[] = {
        {0, "Bank Select"},         {3, "Controller No. 3"},     {6, "Data Entry (MSB)"},
        {9, "Controller No. 9"},    {14, "Controller No. 14"},   {15, "Controller No. 15"},
        {20, "Controller No. 20"},  {31, "Controller No. 31"},   {32, "Controller LSB 0"},
        {63, "Controller LSB 31"},  {64, "Damper/Sustain Pedal"}, {66, "Sustenuto On/Off"},
        {70, "Sound Controller 1"}, {79, "Sound Controller 10"}, {80, "General Purpose 5"},
        {83, "General Purpose 8"},  {84, "Portamento Control"},  {85, "Controller No. 85"},
        {90, "Controller No. 90"},  {91, "Effect 1 Depth"},      {95, "Effect 5 Depth"},
        {101, "RPN MSB"},           {102, "Controller No. 102"}, {119, "Controller No. 119"},
        {120, "All Sound Off"},     {123, "All Notes Off"},      {127, "Poly Mode"},
    };
    for (const auto& [row, text] : controllerRows) EXPECT_EQ(controllers[static_cast<std::size_t>(row)], text) << row;

    EXPECT_EQ(MIDIKeyNames().size(), 128u);
    EXPECT_EQ(MIDIKeyNames()[60], "C3");
    // Compares the contents, so the key names and the NoteNames table have to change together.
    EXPECT_EQ(MIDIKeyNames(), noteNames()->values);

    const auto& patches = MIDIPatchNames();
    ASSERT_EQ(patches.size(), 128u);
    const std::pair<int, const char*> patchRows[] = {
        {0, "Acoustic Vozer Piano"}, {7, "Clavi"},   {31, "Guitar harmonics"}, {50, "SynthStrings 1"},
        {109, "Bag pipe"},           {111, "Shanai"}, {127, "Gunshot"},
    };
    for (const auto& [row, text] : patchRows) EXPECT_EQ(patches[static_cast<std::size_t>(row)], text) << row;
    // The set drops duplicates, so a size of 128 proves that no two patches share a name.
    EXPECT_EQ(std::set<std::string>(patches.begin(), patches.end()).size(), 128u);

    // The rows next to the drum range fall back to the key name: 34 is 2 * 12 + 10, thus A#0, and
    // 82 is 6 * 12 + 10, thus A#4. The first and last drum names are at 35 and 81.
    const auto& drums = MIDIDrumNames();
    ASSERT_EQ(drums.size(), 128u);
    const std::pair<int, const char*> drumRows[] = {
        {0, "C-2"},           {34, "A#0"},          {35, "Acoustic Bass Drum"}, {38, "Acoustic Snare"},
        {42, "Closed Hi Hat"}, {44, "Pedal Hi-Hat"}, {81, "Open Triangle"},      {82, "A#4"},
        {127, "G8"},
    };
    for (const auto& [row, text] : drumRows) EXPECT_EQ(drums[static_cast<std::size_t>(row)], text) << row;
}

}  // namespace
