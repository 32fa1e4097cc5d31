#include "platform/coremidi/JackMIDIBackend.h"

namespace cm {
struct JackMIDIBackend::Impl {};
JackMIDIBackend::JackMIDIBackend(std::string serverName) : serverName_(std::move(serverName)) {}
JackMIDIBackend::~JackMIDIBackend() = default;
std::string JackMIDIBackend::jackPortName(MIDIObjectRef) const { return {}; }
std::string JackMIDIBackend::jackClientName(MIDIClientRef) const { return {}; }
OSStatus JackMIDIBackend::start(MIDIServer&) { return kMIDIServerStartErr; }
void JackMIDIBackend::stop() {}
OSStatus JackMIDIBackend::clientCreated(MIDIClientRef, const std::string&) { return kMIDIServerStartErr; }
void JackMIDIBackend::clientDisposed(MIDIClientRef) {}
OSStatus JackMIDIBackend::inputPortCreated(MIDIClientRef, MIDIPortRef, const std::string&) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::outputPortCreated(MIDIClientRef, MIDIPortRef, const std::string&) { return kMIDIServerStartErr; }
void JackMIDIBackend::portDisposed(MIDIPortRef) {}
OSStatus JackMIDIBackend::connectSource(MIDIPortRef, MIDIEndpointRef) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::disconnectSource(MIDIPortRef, MIDIEndpointRef) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::virtualSourceCreated(MIDIClientRef, MIDIEndpointRef, const std::string&) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::virtualDestinationCreated(MIDIClientRef, MIDIEndpointRef, const std::string&) { return kMIDIServerStartErr; }
void JackMIDIBackend::virtualEndpointDisposed(MIDIEndpointRef) {}
OSStatus JackMIDIBackend::send(MIDIPortRef, MIDIEndpointRef, const MIDIPacketList*) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::received(MIDIEndpointRef, const MIDIPacketList*) { return kMIDIServerStartErr; }
OSStatus JackMIDIBackend::sendSysex(MIDIEndpointRef, const std::uint8_t*, std::uint32_t, const std::atomic<bool>&) { return kMIDIServerStartErr; }
void JackMIDIBackend::pollInput(MIDIClientRef, const Deliver&) {}
}  // namespace cm
