/*
 * Offers the same MIDI numbers in two forms. The scoped enumerations suit code that wants checked,
 * listable values: a byte enters through a make function, which may return nothing, and leaves
 * through rawValue or getHex. The plain byte constants suit direct comparison with message bytes
 * and need no cast. The two forms are kept in step by hand and differ in places, mainly in the
 * upper meta numbers, so a change to one needs a look at the other.
 */
#pragma once
// The MIDI vocabulary every part of the system shares: status, controller and meta numbers as
// enumerations and as plain byte constants, and the display-name tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

// The seven cases from 0x80 to 0xE0 are channel messages with the channel nibble at zero; on the
// wire the low four bits carry the channel. From 0xF0 upwards the whole byte identifies the
// message.
enum class MIDIStatus : std::uint8_t {
    NoteOff = 0x80,
    NoteOn = 0x90,
    PolyPressure = 0xA0,
    ControlChange = 0xB0,
    ProgramChange = 0xC0,
    ChannelPressure = 0xD0,
    PitchBend = 0xE0,
    SysEx = 0xF0,
    MidiTimeCode = 0xF1,
    SongPosition = 0xF2,
    SongSelect = 0xF3,
    _0x4F = 0xF4,  // undefined system-common byte (the name reads 4F, the value is 0xF4)
    _0x5F = 0xF5,  // undefined system-common byte (the name reads 5F, the value is 0xF5)
    TuneRequest = 0xF6,
    // Closes a system exclusive message that SysEx (0xF0) opened.
    EOX = 0xF7,
    // The timing clock byte, called STATUS_TIMINGCLOCK among the plain constants.
    Sync = 0xF8,
    _0xF9 = 0xF9,
    Start = 0xFA,
    Continue = 0xFB,
    Stop = 0xFC,
    // Undefined in the MIDI standard. The same number serves as STATUS_META below, so in event
    // lists this byte can introduce a meta record.
    _0xFD = 0xFD,
    ActiveSensing = 0xFE,
    SystemReset = 0xFF,
};

// A case without a number takes the previous value plus one, so inserting or removing a name
// shifts its successors up to the next explicit value. The placeholder names spell their value in
// hexadecimal, which makes such a shift easy to spot: _0x14 must be 0x14.
enum class MIDIControllers : std::uint8_t {
    BankSelectMSB = 0x00, ModulationWheel, BreathController, _0x03, FootControllerMSB, PortamentoTimeMSB,
    DataEntry, MainVolume, Balance, _0x09, Panorama, Expression, EffectControl1, EffectControl2, _0x0E, _0x0F,
    GeneralPurpose1, GeneralPurpose2, GeneralPurpose3, GeneralPurpose4,
    _0x14, _0x15, _0x16, _0x17, _0x18, _0x19, _0x1A, _0x1B, _0x1C, _0x1D, _0x1E, _0x1F,
    // Controllers 0x20 to 0x3F carry the fine 7 bits for the coarse controllers 0x00 to 0x1F, so
    // this one pairs with BankSelectMSB.
    BankSelectLSB = 0x20,
    _0x21, _0x22, _0x23, _0x24, _0x25, _0x26, _0x27, _0x28, _0x29,
    // The explicit value jumps over 0x2A to 0x39. Without it this case would continue at 0x2A, and
    // makeAllControllers would list numbers that no longer match.
    _0x3A = 0x3A, _0x3B, _0x3C, _0x3D, _0x3E, _0x3F,
    Hold1 = 0x40, Portamento, Sostenuto, SoftPedal, LegatoFootSwitch, Hold2,
    SoundController1 = 0x46, SoundController2, SoundController3, SoundController4, SoundController5,
    SoundController6, SoundController7, SoundController8, SoundController9, SoundController10,
    GeneralPurpose5 = 0x50, GeneralPurpose6, GeneralPurpose7, GeneralPurpose8,
    PortamentoControl = 0x54,
    _0x55, _0x56, _0x57, _0x58, _0x59, _0x5A,
    Effect1Depth = 0x5B, Effect2Depth, Effect3Depth, Effect4Depth, Effect5Depth,
    // The NRPN and RPN pairs select a parameter; data entry, increment and decrement then act on
    // the selected one, so their order in a stream matters.
    DataIncrement = 0x60, DataDecrement, NRPN_LSB, NRPN_MSB, RPN_LSB, RPN_MSB,
    _0x66, _0x67, _0x68, _0x69, _0x6A, _0x6B, _0x6C, _0x6D, _0x6E, _0x6F,
    _0x70, _0x71, _0x72, _0x73, _0x74, _0x75, _0x76, _0x77,
    // 0x78 to 0x7F are channel mode messages: they act on the channel as a whole instead of
    // setting one continuous value.
    AllSoundsOff = 0x78, ResetControllers, LocalControl, AllNotesOff, OmniOff, OmniOn, MonoOn, PolyOn,
};

// Types in a standard MIDI file stay within 0x00 to 0x7F. The five cases from 0xF0 up lie outside
// that range and so cannot clash with a type read from a file.
enum class METATags : std::uint8_t {
    META_SEQUENCENUMBER = 0x00,
    META_TEXTf = 0x01,
    META_COPYRIGHT = 0x02,
    META_TRACKNAME = 0x03,
    META_INSTRUMENTNAME = 0x04,
    META_LYRICS = 0x05,
    META_MARKER = 0x06,
    META_CUEPOINT = 0x07,
    META_PROGRAMNAME = 0x08,
    META_DEVICENAME = 0x09,
    META_CHANNELPREFIX = 0x20,
    META_MIDIPORT = 0x21,
    META_EOT = 0x2F,
    META_SETTEMPO = 0x51,
    META_SMTPOFFSET = 0x54,
    META_TIMESIGNATURE = 0x58,
    META_KEYSIGNATURE = 0x59,
    META_SPECIFIC = 0x7F,
    META_SYSEX = 0xF0,
    META_UNKNOWN = 0xFF,
    META_EXTENDEDNOTE = 0xF1,
    META_AUPARAMETER = 0xF2,
    META_AUPRESET = 0xF3,
};

// Every case of each enumeration, in declaration order.
extern const std::array<MIDIStatus, 23> allMIDIStatus;
extern const std::array<MIDIControllers, 112> allMIDIControllers;
// The size is part of the type. A new case needs the enumeration, this number and the list in the
// source file changed together; if only the size grows, the spare entry is zero and reads as a
// second META_SEQUENCENUMBER.
extern const std::array<METATags, 23> allMETATags;

// An enumeration value from a raw number; nothing for a number without a case.
std::optional<MIDIStatus> makeMIDIStatus(std::uint8_t rawValue);
// Gives nothing for 0x2A to 0x39 and for 0x80 upwards.
std::optional<MIDIControllers> makeMIDIControllers(std::uint8_t rawValue);
std::optional<METATags> makeMETATags(std::uint8_t rawValue);

// Being constexpr, the overloads can be used in case labels and static assertions, where a plain
// byte is needed.
constexpr std::uint8_t rawValue(MIDIStatus v) { return static_cast<std::uint8_t>(v); }
constexpr std::uint8_t rawValue(MIDIControllers v) { return static_cast<std::uint8_t>(v); }
constexpr std::uint8_t rawValue(METATags v) { return static_cast<std::uint8_t>(v); }

// "0x" and the raw value as two upper-case hexadecimal digits ("0x90").
std::string getHex(MIDIStatus number);
// There is no overload for METATags, and a scoped enumeration does not convert by itself, so
// passing a meta tag does not compile.
std::string getHex(MIDIControllers number);

// Status bytes. 0xFD doubles as the marker of meta records inside render-time event lists.
inline constexpr std::uint8_t STATUS_NOTEOFF = 0x80;
inline constexpr std::uint8_t STATUS_NOTEON = 0x90;
inline constexpr std::uint8_t STATUS_PPRESSURE = 0xA0;
// Combine a channel message constant with a channel from 0 to 15 by OR: STATUS_CONTROLLER | 2 is
// 0xB2. To compare in the other direction, mask the byte with 0xF0 first.
inline constexpr std::uint8_t STATUS_CONTROLLER = 0xB0;
inline constexpr std::uint8_t STATUS_PROGRAM = 0xC0;
inline constexpr std::uint8_t STATUS_CPRESSURE = 0xD0;
inline constexpr std::uint8_t STATUS_PITCHBEND = 0xE0;
inline constexpr std::uint8_t STATUS_SYSEX = 0xF0;
inline constexpr std::uint8_t STATUS_TIMECODE = 0xF1;
inline constexpr std::uint8_t STATUS_SONGPOSITION = 0xF2;
inline constexpr std::uint8_t STATUS_SONGSELECT = 0xF3;
inline constexpr std::uint8_t STATUS_RESERVED1 = 0xF4;
inline constexpr std::uint8_t STATUS_RESERVED2 = 0xF5;
inline constexpr std::uint8_t STATUS_TUNEREQUEST = 0xF6;
inline constexpr std::uint8_t STATUS_EOX = 0xF7;
inline constexpr std::uint8_t STATUS_TIMINGCLOCK = 0xF8;
inline constexpr std::uint8_t STATUS_RESERVED3 = 0xF9;
inline constexpr std::uint8_t STATUS_START = 0xFA;
inline constexpr std::uint8_t STATUS_CONTINUE = 0xFB;
inline constexpr std::uint8_t STATUS_STOP = 0xFC;
inline constexpr std::uint8_t STATUS_RESERVED4 = 0xFD;
// Equal to STATUS_RESERVED4, so one switch cannot hold both as case labels.
// MIDIRecorder::addAUMIDIEvent tests for this value to find tempo and meta records.
inline constexpr std::uint8_t STATUS_META = 0xFD;
inline constexpr std::uint8_t STATUS_ACTIVESENSING = 0xFE;
inline constexpr std::uint8_t STATUS_RESET = 0xFF;

// Controller numbers.
inline constexpr std::uint8_t CONTROLLER_BANKSELECT_MSB = 0x00;
inline constexpr std::uint8_t CONTROLLER_MODWHEEL = 0x01;
// The digits in these names are decimal, unlike the hexadecimal placeholders of MIDIControllers:
// CONTROLLER_020 is 20, the case _0x14.
inline constexpr std::uint8_t CONTROLLER_003 = 3;
inline constexpr std::uint8_t CONTROLLER_DATA_MSB = 0x06;
inline constexpr std::uint8_t CONTROLLER_VOLUME = 0x07;
inline constexpr std::uint8_t CONTROLLER_008 = 8;
inline constexpr std::uint8_t CONTROLLER_009 = 9;
inline constexpr std::uint8_t CONTROLLER_PAN = 0x0A;
inline constexpr std::uint8_t CONTROLLER_EXPRESSION = 0x0B;
// 16 to 19 are the cases GeneralPurpose1 to GeneralPurpose4.
inline constexpr std::uint8_t CONTROLLER_016 = 16;
inline constexpr std::uint8_t CONTROLLER_017 = 17;
inline constexpr std::uint8_t CONTROLLER_018 = 18;
inline constexpr std::uint8_t CONTROLLER_019 = 19;
inline constexpr std::uint8_t CONTROLLER_020 = 20;
inline constexpr std::uint8_t CONTROLLER_021 = 21;
inline constexpr std::uint8_t CONTROLLER_022 = 22;
inline constexpr std::uint8_t CONTROLLER_023 = 23;
inline constexpr std::uint8_t CONTROLLER_024 = 24;
inline constexpr std::uint8_t CONTROLLER_025 = 25;
inline constexpr std::uint8_t CONTROLLER_026 = 26;
inline constexpr std::uint8_t CONTROLLER_027 = 27;
inline constexpr std::uint8_t CONTROLLER_028 = 28;
inline constexpr std::uint8_t CONTROLLER_029 = 29;
inline constexpr std::uint8_t CONTROLLER_030 = 30;
inline constexpr std::uint8_t CONTROLLER_031 = 31;
inline constexpr std::uint8_t CONTROLLER_BANKSELECT_LSB = 0x20;
inline constexpr std::uint8_t CONTROLLER_SUSTAIN = 0x40;
inline constexpr std::uint8_t CONTROLLER_PORTA = 0x41;
inline constexpr std::uint8_t CONTROLLER_HOLD2 = 0x45;
// 0x47 to 0x4C are the cases SoundController2 to SoundController7 under the names of their usual
// synthesizer use.
inline constexpr std::uint8_t CONTROLLER_RESONANCE = 0x47;
inline constexpr std::uint8_t CONTROLLER_RELEASE = 0x48;
inline constexpr std::uint8_t CONTROLLER_ATTACK = 0x49;
inline constexpr std::uint8_t CONTROLLER_CUTOFF = 0x4A;
inline constexpr std::uint8_t CONTROLLER_DECAY = 0x4B;
// Not the pedal: that is CONTROLLER_SUSTAIN, 0x40.
inline constexpr std::uint8_t CONTROLLER_SUSTAIN2 = 0x4C;
inline constexpr std::uint8_t CONTROLLER_102 = 102;
inline constexpr std::uint8_t CONTROLLER_103 = 103;
inline constexpr std::uint8_t CONTROLLER_104 = 104;
inline constexpr std::uint8_t CONTROLLER_105 = 105;
inline constexpr std::uint8_t CONTROLLER_106 = 106;
inline constexpr std::uint8_t CONTROLLER_107 = 107;
inline constexpr std::uint8_t CONTROLLER_108 = 108;
inline constexpr std::uint8_t CONTROLLER_109 = 109;
inline constexpr std::uint8_t CONTROLLER_110 = 110;
inline constexpr std::uint8_t CONTROLLER_111 = 111;
inline constexpr std::uint8_t CONTROLLER_112 = 112;
inline constexpr std::uint8_t CONTROLLER_RESET_CONTROLLERS = 0x79;
inline constexpr std::uint8_t CONTROLLER_NOTES_OFF = 0x7B;
// Same value as CONTROLLER_NOTES_OFF (0x7B); All Sound Off (0x78) has no named constant.
inline constexpr std::uint8_t CONTROLLER_SOUNDS_OFF = 0x7B;

// Meta types of standard MIDI files. The last four share 0xFF (unlike the METATags cases).
inline constexpr std::uint8_t META_SEQUENCENUMBER = 0x00;
// The enumeration spells this case META_TEXTf; the value is the same.
inline constexpr std::uint8_t META_TEXT = 0x01;
inline constexpr std::uint8_t META_COPYRIGHT = 0x02;
inline constexpr std::uint8_t META_TRACKNAME = 0x03;
inline constexpr std::uint8_t META_INSTRUMENTNAME = 0x04;
inline constexpr std::uint8_t META_LYRICS = 0x05;
inline constexpr std::uint8_t META_MARKER = 0x06;
inline constexpr std::uint8_t META_CUEPOINT = 0x07;
inline constexpr std::uint8_t META_PROGRAMNAME = 0x08;
inline constexpr std::uint8_t META_DEVICENAME = 0x09;
inline constexpr std::uint8_t META_CHANNELPREFIX = 0x20;
inline constexpr std::uint8_t META_MIDIPORT = 0x21;
inline constexpr std::uint8_t META_EOT = 0x2F;
inline constexpr std::uint8_t META_SETTEMPO = 0x51;
inline constexpr std::uint8_t META_SMTPOFFSET = 0x54;
inline constexpr std::uint8_t META_TIMESIGNATURE = 0x58;
inline constexpr std::uint8_t META_KEYSIGNATURE = 0x59;
inline constexpr std::uint8_t META_SPECIFIC = 0x7F;
inline constexpr std::uint8_t META_SYSEX = 0xF0;
// Since four names share this number, makeMETATags turns each of them into METATags::META_UNKNOWN;
// META_AUPRESET, for example, does not lead to the case of that name, which is 0xF3.
inline constexpr std::uint8_t META_UNKNOWN = 0xFF;
inline constexpr std::uint8_t META_EXTENDEDNOTE = 0xFF;
inline constexpr std::uint8_t META_AUPARAMETER = 0xFF;
inline constexpr std::uint8_t META_AUPRESET = 0xFF;

// Display-name tables, built once on first use (thread-safe) and never changed.
const std::vector<std::string>& MIDIStatusNames();      // 18 kinds of message
// Indexed by position in allMETATags, not by meta type.
const std::vector<std::string>& MIDIMetaNames();        // 18 meta kinds
const std::vector<std::string>& MIDIControllerNames();  // 128 controller numbers
const std::vector<std::string>& MIDIKeyNames();         // 128 note names
// Indexed by the zero-based program number.
const std::vector<std::string>& MIDIPatchNames();       // 128 General MIDI programs
const std::vector<std::string>& MIDIDrumNames();        // 128 keys, GM percussion on 35-81

}  // namespace zq
