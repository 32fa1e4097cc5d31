/*
 * Turns status codes into log text in two independent ways: a lookup in a table of symbolic names,
 * and a reading of the 32 bits as four characters. Both helpers return an empty optional when they
 * have no answer, and osStatusName combines them: it prints the number, then the characters if
 * there are any, then the symbol or a fallback text.
 */
#include <map>

#include "host/midi/MIDIConnection.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// only read afterwards. Its values point to string literals, so they stay valid for the life of
// the program.
const std::map<cm::OSStatus, const char*>& statusNames() {
    static const std::map<cm::OSStatus, const char*> names = [] {
        std::map<cm::OSStatus, const char*> m = {
            {-4, "kAudio_UnimplementedError"},
            {-42, "kAudio_TooManyFilesOpenError"},
            {-43, "kAudio_FileNotFoundError"},
            {-50, "kAudio_ParamError"},
            {-54, "kAudio_FilePermissionError"},
            {-108, "kAudio_MemFullError"},
            {561017960, "kAudio_BadFilePathError"},
            {-10846, "kAudioToolboxErr_InvalidSequenceType"},
            {-10871, "kAudioUnitErr_InvalidFile"},
        };
        // In this and the following arrays the position is the code: entry i belongs to the base
        // minus i, here -10830 for the first name down to -10844 for the fifteenth. Inserting or
        // removing a name shifts those after it, and the loop's bound is a literal that has to
        // match the array's length.
        const char* midi[] = {"kMIDIInvalidClient",     "kMIDIInvalidPort",     "kMIDIWrongEndpointType",
                              "kMIDINoConnection",      "kMIDIUnknownEndpoint", "kMIDIUnknownProperty",
                              "kMIDIWrongPropertyType", "kMIDINoCurrentSetup",  "kMIDIMessageSendErr",
                              "kMIDIServerStartErr",    "kMIDISetupFormatErr",  "kMIDIWrongThread",
                              "kMIDIObjectNotFound",    "kMIDIIDNotUnique",     "kMIDINotPermitted"};
        for (int i = 0; i < 15; ++i) m[-10830 - i] = midi[i];
        const char* unit1[] = {"kAudioUnitErr_Unauthorized", "kAudioUnitErr_InvalidOfflineRender",
                               "kAudioUnitErr_Initialized", "kAudioUnitErr_PropertyNotInUse",
                               "kAudioUnitErr_InvalidPropertyValue"};
        for (int i = 0; i < 5; ++i) m[-10847 - i] = unit1[i];
        const char* toolbox[] = {"kAudioToolboxErr_InvalidPlayerState",     "kAudioToolboxErr_InvalidEventType",
                                 "kAudioToolboxErr_NoSequence",             "kAudioToolboxErr_IllegalTrackDestination",
                                 "kAudioToolboxErr_StartOfTrack",           "kAudioToolboxErr_EndOfTrack",
                                 "kAudioToolboxErr_TrackNotFound",          "kAudioToolboxErr_TrackIndexError"};
        for (int i = 0; i < 8; ++i) m[-10852 - i] = toolbox[i];
        const char* graph[] = {"kAUGraphErr_NodeNotFound", "kAUGraphErr_InvalidConnection", "kAUGraphErr_OutputNodeErr",
                               "kAUGraphErr_CannotDoInCurrentContext", "kAUGraphErr_InvalidAudioUnit"};
        for (int i = 0; i < 5; ++i) m[-10860 - i] = graph[i];
        // This run ends at -10868 and the next begins at -10874; of the codes between, only -10871
        // has an entry, set above.
        const char* unit2[] = {"kAudioUnitErr_PropertyNotWritable", "kAudioUnitErr_InvalidScope",
                               "kAudioUnitErr_Uninitialized", "kAudioUnitErr_FormatNotSupported"};
        for (int i = 0; i < 4; ++i) m[-10865 - i] = unit2[i];
        const char* unit3[] = {"kAudioUnitErr_TooManyFramesToProcess", "kAudioUnitErr_FailedInitialization",
                               "kAudioUnitErr_NoConnection",           "kAudioUnitErr_InvalidElement",
                               "kAudioUnitErr_InvalidParameter",       "kAudioUnitErr_InvalidProperty"};
        for (int i = 0; i < 6; ++i) m[-10874 - i] = unit3[i];
        return m;
    }();
    return names;
}

}  // namespace

std::optional<std::string> MIDIConnection::statusSymbol(cm::OSStatus status) {
    auto it = statusNames().find(status);
    if (it == statusNames().end()) return std::nullopt;
    return std::string(it->second);
}

// Takes the highest byte first, so 561017960, which is 0x21707468, reads "!pth". One byte of 0x80
// or more rejects the whole code; a negative status has its top bit set and therefore never yields
// text, as with -50, which becomes 0xFFFFFFCE.
std::optional<std::string> MIDIConnection::fourCharCodeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(code >> shift);
        if (byte >= 0x80) return std::nullopt;
        text += static_cast<char>(byte);
    }
    return text;
}

void MIDIConnection::osStatusName(cm::OSStatus status) {
    if (status == cm::noErr) return;
    safeprint("Error: " + std::to_string(status));
    if (auto text = fourCharCodeText(static_cast<std::uint32_t>(status))) safeprint("error string '" + *text + "'");
    safeprint(statusSymbol(status).value_or("Total Unbekannter Fehler"));
}

}  // namespace zq
