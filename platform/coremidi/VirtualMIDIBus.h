#pragma once
// An in-process MIDI bus: outside sources and destinations made by code (tests, or a program without
// a MIDI server). Input is injected on a source and reaches the connected input ports on their
// clients' receive threads; what is sent to a destination is captured. Faults can be injected: failing
// creations, connections and sends, refused or held system-exclusive requests, failing property
// reads, endpoints that go and come back (with the same or a new reference).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremidi/MIDIBackend.h"

namespace cm {

class VirtualMIDIBus final : public MIDIBackend {
public:
    // Makes a new bus the service's backend (every client of the process is disposed first). The bus
    // belongs to the service and lives until the next backend is installed.
    static VirtualMIDIBus& install();

    std::string_view name() const override { return "virtual"; }

    // ---- the outside world
    MIDIDeviceRef addDevice(const std::string& name, bool external = false, MIDIObjectRef wanted = 0);
    MIDIEndpointRef addSource(MIDIDeviceRef device, const std::string& name, MIDIObjectRef wanted = 0);
    MIDIEndpointRef addDestination(MIDIDeviceRef device, const std::string& name, MIDIObjectRef wanted = 0);
    // Removes an endpoint or a device (with everything on it).
    void remove(MIDIObjectRef object);
    void rename(MIDIObjectRef object, const std::string& name);
    void failPropertyReads(MIDIObjectRef object, bool fail = true);

    // Input from an outside source, delivered to the connected ports on their receive threads.
    void inject(MIDIEndpointRef source, const MIDIPacketList* list);
    void inject(MIDIEndpointRef source, const std::vector<std::uint8_t>& bytes, MIDITimeStamp time = 0);

    struct Packet {
        MIDITimeStamp time = 0;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Packet&) const = default;
    };
    struct Sent {
        MIDIPortRef port = 0;
        MIDIEndpointRef destination = 0;
        std::vector<Packet> packets;  // the list as it was sent
    };
    struct SysexSent {
        MIDIEndpointRef destination = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Sent> sent() const;
    std::vector<SysexSent> sysexSent() const;
    void clearCaptured();

    // ---- faults (0 = no fault)
    void failClientCreation(OSStatus status) { set(faults_.client, status); }
    void failInputPortCreation(OSStatus status) { set(faults_.inputPort, status); }
    void failOutputPortCreation(OSStatus status) { set(faults_.outputPort, status); }
    void failVirtualEndpointCreation(OSStatus status) { set(faults_.virtualEndpoint, status); }
    void failConnect(MIDIEndpointRef source, OSStatus status);
    void failDisconnect(MIDIEndpointRef source, OSStatus status);
    void failSend(MIDIEndpointRef destination, OSStatus status);
    // Refuses system-exclusive requests as they are queued.
    void refuseSysex(OSStatus status) { set(faults_.sysexRefusal, status); }
    // While held, system-exclusive requests wait before they are sent; `releaseSysex` lets one go.
    void holdSysex(bool hold);
    void releaseSysex(int count = 1);
    // Requests waiting while held (bounded wait up to `seconds` for at least `count`).
    bool waitForHeldSysex(std::size_t count, double seconds);

    // Input ports connected to outside sources: (port, source).
    std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> connections() const;
    // Output ports made ready to send to outside destinations and not let go since: (port, destination).
    std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> preparedSends() const;

    // Waits until the service's notify and receive threads are idle.
    static void flush();

    // ---- MIDIBackend
    OSStatus start(MIDIServer& server) override;
    OSStatus clientCreated(MIDIClientRef, const std::string&) override { return get(faults_.client); }
    OSStatus inputPortCreated(MIDIClientRef, MIDIPortRef, const std::string&) override {
        return get(faults_.inputPort);
    }
    OSStatus outputPortCreated(MIDIClientRef, MIDIPortRef, const std::string&) override {
        return get(faults_.outputPort);
    }
    void portDisposed(MIDIPortRef port) override;
    OSStatus connectSource(MIDIPortRef port, MIDIEndpointRef source) override;
    OSStatus disconnectSource(MIDIPortRef port, MIDIEndpointRef source) override;
    OSStatus virtualSourceCreated(MIDIClientRef, MIDIEndpointRef, const std::string&) override {
        return get(faults_.virtualEndpoint);
    }
    OSStatus virtualDestinationCreated(MIDIClientRef, MIDIEndpointRef, const std::string&) override {
        return get(faults_.virtualEndpoint);
    }
    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) override;
    OSStatus prepareSend(MIDIPortRef port, MIDIEndpointRef destination) override;
    void releaseSend(MIDIPortRef port, MIDIEndpointRef destination) override;
    OSStatus acceptSysex(MIDIEndpointRef destination, std::uint32_t bytes) override;
    OSStatus sendSysex(MIDIEndpointRef destination, const std::uint8_t* data, std::uint32_t length,
                       const std::atomic<bool>& abort) override;

private:
    struct Faults {
        OSStatus client = 0, inputPort = 0, outputPort = 0, virtualEndpoint = 0, sysexRefusal = 0;
        std::map<MIDIEndpointRef, OSStatus> connect, disconnect, send;
    };
    void set(OSStatus& field, OSStatus status) {
        std::lock_guard lock(mutex_);
        field = status;
    }
    OSStatus get(const OSStatus& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }

    MIDIServer* server_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable sysexWake_;
    Faults faults_;
    std::vector<Sent> sent_;
    std::vector<SysexSent> sysex_;
    std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> connections_;
    std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> prepared_;
    bool hold_ = false;
    int released_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace cm
