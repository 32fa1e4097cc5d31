#pragma once
// Which backend the MIDI service runs on, chosen once before the first client is made: "jack" (the
// JACK server's MIDI ports) or "virtual" (an in-process bus, for tests and for running without a
// server). The choice: an explicit `MIDIUseDriver`, else ZQ_MIDI_DRIVER, else the audio driver's
// choice (ZQ_AUDIO_DRIVER jack -> jack, file or null -> virtual), else jack.

#include <memory>
#include <string>
#include <string_view>

#include "platform/coremidi/MIDIServices.h"
#include "platform/foundation/Result.h"

namespace cm {

class MIDIBackend;

enum class MIDIDriverKind { jack, virtualBus };

struct MIDIDriverOptions {
    std::string serverName;  // jack: empty = JACK_DEFAULT_SERVER or "default"
};

fnd::Result<MIDIDriverKind> midiDriverKindNamed(std::string_view name);
std::string_view midiDriverKindName(MIDIDriverKind kind);
fnd::Result<MIDIDriverKind> chooseMIDIDriver(std::string_view option);
std::unique_ptr<MIDIBackend> makeMIDIBackend(MIDIDriverKind kind, const MIDIDriverOptions& options = {});

// Stops whatever runs (every client of the process is disposed) and starts the chosen backend.
OSStatus MIDIUseDriver(MIDIDriverKind kind, const MIDIDriverOptions& options = {});

}  // namespace cm
