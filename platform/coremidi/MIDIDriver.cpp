/*
 * Turns a driver name, or failing that two environment variables, into a MIDIDriverKind and the
 * kind into a backend object; MIDIUseDriver then hands that object to the shared MIDIServer, which
 * owns it from there on.
 */
#include "platform/coremidi/MIDIDriver.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/VirtualMIDIBus.h"

namespace cm {

fnd::Result<MIDIDriverKind> midiDriverKindNamed(std::string_view name) {
    if (name == "jack") return MIDIDriverKind::jack;
    if (name == "virtual") return MIDIDriverKind::virtualBus;
    return fnd::Error{kMIDIParamErr, fmt::format("unknown MIDI driver \"{}\" (choose jack or virtual)", name)};
}

std::string_view midiDriverKindName(MIDIDriverKind kind) {
    return kind == MIDIDriverKind::jack ? "jack" : "virtual";
}

fnd::Result<MIDIDriverKind> chooseMIDIDriver(std::string_view option) {
    // A name that is given but unknown ends here with an error; it does not fall through to the
    // environment.
    if (!option.empty()) return midiDriverKindNamed(option);
    const char* midi = std::getenv("ZQ_MIDI_DRIVER");
    if (midi != nullptr && *midi != '\0') return midiDriverKindNamed(midi);
    const char* audio = std::getenv("ZQ_AUDIO_DRIVER");
    // With audio set to null, for example, this gives the virtual bus; unset or empty audio falls
    // through to jack.
    if (audio != nullptr && *audio != '\0' && std::string_view(audio) != "jack") return MIDIDriverKind::virtualBus;
    return MIDIDriverKind::jack;
}

std::unique_ptr<MIDIBackend> makeMIDIBackend(MIDIDriverKind kind, const MIDIDriverOptions& options) {
    if (kind == MIDIDriverKind::jack) return std::make_unique<JackMIDIBackend>(options.serverName);
    return std::make_unique<VirtualMIDIBus>();
}

OSStatus MIDIUseDriver(MIDIDriverKind kind, const MIDIDriverOptions& options) {
    return MIDIServer::shared().use(makeMIDIBackend(kind, options));
}

}  // namespace cm
