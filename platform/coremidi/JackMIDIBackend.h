#pragma once
// The MIDI service on a JACK server. Every MIDI output port of another JACK client is a source and
// every MIDI input port a destination; each JACK client is a device with one entity. An input port of
// ours is a JACK input port connected to the sources it listens to. Sending to a destination goes out
// through an output port of ours connected to that destination alone (one per destination, made on
// the first send), at the frame its time stamp falls on inside the cycle. Port registration, removal
// and renaming become notifications. A client registers its ports before it runs, and the server refuses
// to connect them until it does: a connection refused so (a keyboard plugged in again, seen in between)
// waits and is made when the server's graph changes, as the client's start changes it.
//
// The process callback allocates nothing and takes no lock: it reads input into a ring and wakes the
// client's receive thread, and writes output from the rings of each route: one filled by ordinary
// senders, one by real-time senders (a JACK process thread, for example the instrument's MIDI output).
// A real-time sender only reaches routes made beforehand (`prepareSend`, when a destination is switched
// on): it takes no lock and never waits; what does not fit is dropped and counted.
//
// One JACK client per program: while the audio driver of this process runs on the same server, the
// oldest client of ours lives on the driver's JACK client (av::JackSharedClient). Its ports move there
// (same short names, same connections) and its cycle becomes a hook the driver's process callback runs
// first, so live input reaches the instrument in the cycle it arrived, at its frame, whatever order the
// server would give two clients. When the driver stops, the client moves back to a JACK client of its
// own first, so MIDI never stops. A move makes the new ports and connections, then hands the cycles over
// at a frame: both sides see the same frame time in a cycle, so every cycle is handled once.
//
// Another client of ours passes live input on to a renderer of this process through a port: with
// `setInputRenderer`, each client on its own JACK client passes every whole channel or system-exclusive
// message it reads on to that client's MIDI input port, in the same cycle at the same frame. The
// connection puts the renderer after us in the server's graph, so it reads them before it renders that
// cycle. The receive thread still hands everything to the read blocks, with `MIDIInputIsRendered()` true
// for what the renderer took.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremidi/MIDIBackend.h"

namespace cm {

class JackMIDIBackend final : public MIDIBackend {
public:
    explicit JackMIDIBackend(std::string serverName = {});
    ~JackMIDIBackend() override;

    std::string_view name() const override { return "jack"; }
    const std::string& serverName() const { return serverName_; }

    // The JACK port name ("client:port") of an endpoint or of our port (empty when none).
    std::string jackPortName(MIDIObjectRef object) const;
    // The JACK client name of one of our clients (the driver's while the client lives on it).
    std::string jackClientName(MIDIClientRef client) const;
    // Events a client's process callback has written to its output ports, and cycles it has run (for
    // diagnosis).
    std::uint64_t eventsWritten(MIDIClientRef client) const;
    std::uint64_t cyclesRun(MIDIClientRef client) const;

    OSStatus start(MIDIServer& server) override;
    void stop() override;
    OSStatus clientCreated(MIDIClientRef client, const std::string& name) override;
    void clientDisposed(MIDIClientRef client) override;
    OSStatus inputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string& name) override;
    OSStatus outputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string& name) override;
    void portDisposed(MIDIPortRef port) override;
    OSStatus connectSource(MIDIPortRef port, MIDIEndpointRef source) override;
    OSStatus disconnectSource(MIDIPortRef port, MIDIEndpointRef source) override;
    OSStatus virtualSourceCreated(MIDIClientRef client, MIDIEndpointRef source, const std::string& name) override;
    OSStatus virtualDestinationCreated(MIDIClientRef client, MIDIEndpointRef destination,
                                       const std::string& name) override;
    void virtualEndpointDisposed(MIDIEndpointRef endpoint) override;
    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) override;
    OSStatus prepareSend(MIDIPortRef port, MIDIEndpointRef destination) override;
    void releaseSend(MIDIPortRef port, MIDIEndpointRef destination) override;
    OSStatus sendRealtime(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) override;
    // Messages real-time senders could not queue (their ring full, or another real-time thread on it).
    std::uint64_t realtimeDropped() const;
    OSStatus received(MIDIEndpointRef source, const MIDIPacketList* list) override;
    OSStatus sendSysex(MIDIEndpointRef destination, const std::uint8_t* data, std::uint32_t length,
                       const std::atomic<bool>& abort) override;
    void pollInput(MIDIClientRef client, const Deliver& deliver) override;

    // The JACK input port ("client:port") that takes our clients' input in the cycle it arrives; empty
    // stops it. Call again after the renderer's client was deactivated (it lost its connections). The
    // renderer's client counts as ours from then on: its ports are no endpoints.
    void setInputRenderer(const std::string& jackPortName);

    struct Impl;

private:
    std::string serverName_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cm
