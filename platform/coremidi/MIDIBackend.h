#pragma once
// What lies behind the MIDI service: the outside world of sources and destinations. The service keeps
// the objects, threads and routing inside the process; a backend tells it which outside endpoints
// exist (through MIDIServer) and carries bytes to and from them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/coremidi/MIDIServices.h"

namespace cm {

class MIDIServer;

// True while a read block runs for input that the backend has already passed on to a renderer in the
// cycle it arrived (JackMIDIBackend::setInputRenderer); what the block forwards to that renderer again
// would sound twice.
bool MIDIInputIsRendered();

// Marks the deliveries made on this thread during its life (backends only).
class MIDIRenderedInputScope {
public:
    explicit MIDIRenderedInputScope(bool rendered);
    ~MIDIRenderedInputScope();
    MIDIRenderedInputScope(const MIDIRenderedInputScope&) = delete;
    MIDIRenderedInputScope& operator=(const MIDIRenderedInputScope&) = delete;

private:
    bool previous_;
};

class MIDIBackend {
public:
    virtual ~MIDIBackend() = default;
    virtual std::string_view name() const = 0;

    // Called once when the service starts with this backend: announce the outside endpoints.
    virtual OSStatus start(MIDIServer& server) = 0;
    // Called when the service stops: no call follows.
    virtual void stop() {}

    virtual OSStatus clientCreated(MIDIClientRef /*client*/, const std::string& /*name*/) { return noErr; }
    virtual void clientDisposed(MIDIClientRef /*client*/) {}
    virtual OSStatus inputPortCreated(MIDIClientRef, MIDIPortRef, const std::string& /*name*/) { return noErr; }
    virtual OSStatus outputPortCreated(MIDIClientRef, MIDIPortRef, const std::string& /*name*/) { return noErr; }
    virtual void portDisposed(MIDIPortRef) {}
    // An input port of ours starts or stops listening to an outside source.
    virtual OSStatus connectSource(MIDIPortRef, MIDIEndpointRef /*source*/) { return noErr; }
    virtual OSStatus disconnectSource(MIDIPortRef, MIDIEndpointRef /*source*/) { return noErr; }
    // Virtual endpoints of this process as the outside world sees them.
    virtual OSStatus virtualSourceCreated(MIDIClientRef, MIDIEndpointRef, const std::string& /*name*/) { return noErr; }
    virtual OSStatus virtualDestinationCreated(MIDIClientRef, MIDIEndpointRef, const std::string& /*name*/) {
        return noErr;
    }
    virtual void virtualEndpointDisposed(MIDIEndpointRef) {}

    // Bytes for an outside destination, from an output port of ours.
    virtual OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) = 0;
    // Makes ready, on an ordinary thread, what sending from `port` to an outside destination needs (a
    // connected output port), so that `sendRealtime` can carry messages there.
    virtual OSStatus prepareSend(MIDIPortRef /*port*/, MIDIEndpointRef /*destination*/) { return noErr; }
    // Takes down what sending from `port` to the destination made (by `prepareSend` or a send), on an
    // ordinary thread; messages still waiting for it are dropped.
    virtual void releaseSend(MIDIPortRef /*port*/, MIDIEndpointRef /*destination*/) {}
    // Sends from a thread that must not block (fnd::RealtimeThread): no lock, no allocation, no wait. Only
    // to destinations made ready with `prepareSend`; anything else is refused.
    virtual OSStatus sendRealtime(MIDIPortRef /*port*/, MIDIEndpointRef /*destination*/,
                                  const MIDIPacketList* /*list*/) {
        return kMIDINotPermitted;
    }
    // Bytes that a virtual source of ours emits, for the outside world.
    virtual OSStatus received(MIDIEndpointRef /*source*/, const MIDIPacketList* /*list*/) { return noErr; }
    // Asked when a system-exclusive request is queued: non-zero refuses it.
    virtual OSStatus acceptSysex(MIDIEndpointRef /*destination*/, std::uint32_t /*bytes*/) { return noErr; }
    // Sends a whole system-exclusive message to an outside destination, on the system-exclusive thread;
    // returns when it is out (or `abort` became true).
    virtual OSStatus sendSysex(MIDIEndpointRef destination, const std::uint8_t* data, std::uint32_t length,
                               const std::atomic<bool>& abort) = 0;

    // Input that arrived for a client, handed over on that client's receive thread: the backend calls
    // `deliver` for each list (with the input port or virtual destination it is for, and the source it
    // came from when the backend knows it, else 0).
    using Deliver =
        std::function<void(MIDIObjectRef portOrDestination, const MIDIPacketList* list, MIDIEndpointRef source)>;
    virtual void pollInput(MIDIClientRef /*client*/, const Deliver& /*deliver*/) {}
};

}  // namespace cm
