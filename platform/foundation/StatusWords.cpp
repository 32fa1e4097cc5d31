/*
 * Turns a platform status code into a short English phrase by searching one constant table, whose
 * keys are plain negative numbers or four characters packed into an integer; a code without an
 * entry gives an empty result, not a general phrase.
 */
#include "platform/foundation/StatusWords.h"

namespace fnd {

namespace {

// Packs four characters into one number, the first in the highest byte: "!pth" is 21 70 74 68 in
// hex, so 561017960. The parameter takes four characters and the closing null, so a literal of
// another length does not compile. Each character passes through uint8_t, because a negative char
// would otherwise spread its sign bits over the other bytes. The step through int32_t makes a code
// whose first byte is 80 hex or more negative, as a signed 32-bit status is once widened.
constexpr std::int64_t fourCC(const char (&c)[5]) {
    return std::int64_t(std::int32_t((std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
                                     (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]))));
}

struct Words {
    std::int64_t status;
    std::string_view words;
};

// The search takes the first match, so a second entry for the same status would never be reached.
// The order has no other effect.
constexpr Words kWords[] = {
    {-4, "not implemented"},
    {-36, "the file could not be read or written"},
    {-42, "too many files are open"},
    {-43, "the file was not found"},
    {-48, "the file already exists"},
    {-50, "a value given is not valid"},
    {-54, "no permission for the file"},
    {-108, "out of memory"},
    {fourCC("!pth"), "the file's path is not valid"},
    {fourCC("dta?"), "the file's contents are not valid"},
    {fourCC("typ?"), "the file's type is not supported"},
    {-10830, "the MIDI client is not valid"},
    {-10831, "the MIDI port is not valid"},
    {-10832, "a source was given where a destination was wanted, or the other way round"},
    {-10833, "no such connection"},
    {-10834, "the MIDI device or port is unknown: it may have gone"},
    {-10835, "the MIDI property is unknown"},
    {-10836, "the MIDI property has another type"},
    {-10837, "there is no MIDI setup"},
    {-10838, "the MIDI message could not be sent"},
    {-10839, "the MIDI server could not be started: is the JACK server running?"},
    {-10840, "the MIDI setup could not be read"},
    {-10841, "called on the wrong thread"},
    {-10842, "the MIDI device or port is not there: it has gone"},
    {-10843, "the MIDI identifier is already taken"},
    {-10844, "not permitted"},
    {-10846, "the sequence's type is not valid"},
    {-10847, "the audio unit is not authorised"},
    {-10848, "the audio unit cannot render offline"},
    {-10849, "the audio unit is already set up"},
    {-10850, "the audio unit's property is not in use"},
    {-10851, "the audio unit's property value is not valid"},
    {-10852, "the player is not in a state to do that"},
    {-10853, "the event's type is not valid"},
    {-10854, "there is no sequence"},
    {-10855, "the track's destination is not allowed"},
    {-10856, "at the start of the track"},
    {-10857, "at the end of the track"},
    {-10858, "the track was not found"},
    {-10859, "the track's index is out of range"},
    {-10860, "the audio graph's node was not found"},
    {-10861, "the audio graph's connection is not valid"},
    {-10862, "the audio graph's output failed"},
    {-10863, "that cannot be done now"},
    {-10864, "the audio unit is not valid"},
    {-10865, "the audio unit's property cannot be written"},
    {-10866, "the audio unit's scope is not valid"},
    {-10867, "the audio unit is not set up"},
    {-10868, "the audio format is not supported"},
    {-10871, "the audio unit's file is not valid"},
    {-10874, "too many frames at once"},
    {-10875, "the audio unit could not be set up"},
    {-10876, "the audio unit has no connection"},
    {-10877, "the audio unit's element is not valid"},
    {-10878, "the audio unit's parameter is not valid"},
    {-10879, "the audio unit's property is not valid"},
    {-66742, "the file's path is not valid"},
    {-66749, "the audio unit has gone"},
};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run and need not
// be copied.
std::optional<std::string_view> statusInWords(std::int64_t status) {
    for (const Words& w : kWords)
        if (w.status == status) return w.words;
    return std::nullopt;
}

}  // namespace fnd
