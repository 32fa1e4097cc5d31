/*
 * Splits the work of a backend in two: devices, endpoints and input are forwarded to the shared
 * MIDIServer, while connections, prepared sends and outgoing messages are recorded here for
 * callers to read back. One mutex guards the records, the fault settings and the hold state, and
 * it is not held across calls into the server. Connects, disconnects and sends look up their fault
 * before they touch a record, so a refused call changes nothing. System-exclusive requests pass a
 * gate made of `hold_`, `released_` and `waiting_`, with one condition variable signalling in both
 * directions.
 */
#include "platform/coremidi/VirtualMIDIBus.h"

#include <algorithm>
#include <chrono>

#include "platform/coremidi/MIDIServer.h"

namespace cm {

VirtualMIDIBus& VirtualMIDIBus::install() {
    auto bus = std::make_unique<VirtualMIDIBus>();
    // Taken before the move: handing over the unique_ptr changes the owner but not the object's
    // address, so the reference stays good after `use`.
    VirtualMIDIBus& ref = *bus;
    MIDIServer::shared().use(std::move(bus));
    return ref;
}

OSStatus VirtualMIDIBus::start(MIDIServer& server) {
    server_ = &server;
    return noErr;
}

MIDIDeviceRef VirtualMIDIBus::addDevice(const std::string& name, bool external, MIDIObjectRef wanted) {
    fnd::PlistDictionary props;
    props[kMIDIPropertyManufacturer] = "ZQ";
    props[kMIDIPropertyModel] = "Virtual";
    return MIDIServer::shared().addDevice(name, external, std::move(props), wanted);
}

MIDIEndpointRef VirtualMIDIBus::addSource(MIDIDeviceRef device, const std::string& name, MIDIObjectRef wanted) {
    auto& server = MIDIServer::shared();
    return server.addEndpoint(server.firstEntity(device), kMIDIObjectType_Source, name, {}, wanted);
}

MIDIEndpointRef VirtualMIDIBus::addDestination(MIDIDeviceRef device, const std::string& name, MIDIObjectRef wanted) {
    auto& server = MIDIServer::shared();
    return server.addEndpoint(server.firstEntity(device), kMIDIObjectType_Destination, name, {}, wanted);
}

// The records are purged in their own scope so that the mutex is free before the server is called;
// it is not recursive, and a call from there back into an override such as `portDisposed` would
// lock it again.
void VirtualMIDIBus::remove(MIDIObjectRef object) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [object](const auto& c) { return c.second == object; });
        std::erase_if(prepared_, [object](const auto& c) { return c.second == object; });
    }
    MIDIServer::shared().removeObject(object);
}

void VirtualMIDIBus::rename(MIDIObjectRef object, const std::string& name) {
    MIDIServer::shared().setProperty(object, kMIDIPropertyName, name);
}

void VirtualMIDIBus::failPropertyReads(MIDIObjectRef object, bool fail) {
    MIDIServer::shared().setPropertyReadsFail(object, fail);
}

void VirtualMIDIBus::inject(MIDIEndpointRef source, const MIDIPacketList* list) {
    MIDIServer::shared().deliverFromSource(source, list);
}

// Wraps all the bytes in one packet stamped `time` and passes it to the list overload.
void VirtualMIDIBus::inject(MIDIEndpointRef source, const std::vector<std::uint8_t>& bytes, MIDITimeStamp time) {
    MIDIPacketListBuffer buffer(bytes.size() + 64);
    buffer.add(time, bytes.data(), bytes.size());
    inject(source, buffer.list());
}

// Returns a copy, so a test can walk it while other threads go on sending.
std::vector<VirtualMIDIBus::Sent> VirtualMIDIBus::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<VirtualMIDIBus::SysexSent> VirtualMIDIBus::sysexSent() const {
    std::lock_guard lock(mutex_);
    return sysex_;
}

// Empties the two captures only; faults, connections, prepared sends and the hold state stay as
// they are.
void VirtualMIDIBus::clearCaptured() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    sysex_.clear();
}

// A later call for the same source replaces the status, and noErr lifts the fault because
// `connectSource` ignores such an entry.
void VirtualMIDIBus::failConnect(MIDIEndpointRef source, OSStatus status) {
    std::lock_guard lock(mutex_);
    faults_.connect[source] = status;
}

void VirtualMIDIBus::failDisconnect(MIDIEndpointRef source, OSStatus status) {
    std::lock_guard lock(mutex_);
    faults_.disconnect[source] = status;
}

// Also refuses system-exclusive requests to this destination, since `acceptSysex` reads the same
// table.
void VirtualMIDIBus::failSend(MIDIEndpointRef destination, OSStatus status) {
    std::lock_guard lock(mutex_);
    faults_.send[destination] = status;
}

void VirtualMIDIBus::holdSysex(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    sysexWake_.notify_all();
}

// Releases add up and are kept until held requests use them: `releaseSysex(2)` before anything
// waits lets the next two held requests through, and the third blocks.
void VirtualMIDIBus::releaseSysex(int count) {
    {
        std::lock_guard lock(mutex_);
        released_ += count;
    }
    sysexWake_.notify_all();
}

// Returns false when the time runs out first. Each request entering the gate in `sendSysex`
// signals the condition, which rechecks `waiting_`.
bool VirtualMIDIBus::waitForHeldSysex(std::size_t count, double seconds) {
    std::unique_lock lock(mutex_);
    return sysexWake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return waiting_ >= count; });
}

std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> VirtualMIDIBus::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void VirtualMIDIBus::flush() { MIDIServer::shared().flush(); }

void VirtualMIDIBus::portDisposed(MIDIPortRef port) {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [port](const auto& c) { return c.first == port; });
    std::erase_if(prepared_, [port](const auto& c) { return c.first == port; });
}

std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> VirtualMIDIBus::preparedSends() const {
    std::lock_guard lock(mutex_);
    return prepared_;
}

OSStatus VirtualMIDIBus::prepareSend(MIDIPortRef port, MIDIEndpointRef destination) {
    std::lock_guard lock(mutex_);
    // A pair is stored once however often it is prepared, so a single `releaseSend` undoes
    // repeated calls.
    if (std::find(prepared_.begin(), prepared_.end(), std::make_pair(port, destination)) == prepared_.end())
        prepared_.emplace_back(port, destination);
    return noErr;
}

void VirtualMIDIBus::releaseSend(MIDIPortRef port, MIDIEndpointRef destination) {
    std::lock_guard lock(mutex_);
    std::erase(prepared_, std::make_pair(port, destination));
}

OSStatus VirtualMIDIBus::connectSource(MIDIPortRef port, MIDIEndpointRef source) {
    std::lock_guard lock(mutex_);
    if (auto f = faults_.connect.find(source); f != faults_.connect.end() && f->second != noErr) return f->second;
    if (std::find(connections_.begin(), connections_.end(), std::make_pair(port, source)) == connections_.end())
        connections_.emplace_back(port, source);
    return noErr;
}

// With a fault set the connection stays recorded; disconnecting a pair that was not connected
// succeeds.
OSStatus VirtualMIDIBus::disconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
    std::lock_guard lock(mutex_);
    if (auto f = faults_.disconnect.find(source); f != faults_.disconnect.end() && f->second != noErr)
        return f->second;
    std::erase(connections_, std::make_pair(port, source));
    return noErr;
}

OSStatus VirtualMIDIBus::send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) {
    std::lock_guard lock(mutex_);
    if (auto f = faults_.send.find(destination); f != faults_.send.end() && f->second != noErr) return f->second;
    // Copies every packet's bytes, because the caller's list need not outlive the call. An empty
    // list is still captured, as a `Sent` without packets.
    Sent s{port, destination, {}};
    const MIDIPacket* p = &list->packet[0];
    // Packets vary in length, so the next one is found from the current one rather than by
    // indexing.
    for (std::uint32_t i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p))
        s.packets.push_back({p->timeStamp, std::vector<std::uint8_t>(MIDIPacketData(p), MIDIPacketData(p) + p->length)});
    sent_.push_back(std::move(s));
    return noErr;
}

OSStatus VirtualMIDIBus::acceptSysex(MIDIEndpointRef destination, std::uint32_t) {
    std::lock_guard lock(mutex_);
    // The bus-wide refusal takes precedence over the fault of a single destination.
    if (faults_.sysexRefusal != noErr) return faults_.sysexRefusal;
    if (auto f = faults_.send.find(destination); f != faults_.send.end() && f->second != noErr) return f->second;
    return noErr;
}

OSStatus VirtualMIDIBus::sendSysex(MIDIEndpointRef destination, const std::uint8_t* data, std::uint32_t length,
                                   const std::atomic<bool>& abort) {
    std::unique_lock lock(mutex_);
    if (hold_) {
        ++waiting_;
        // Wakes `waitForHeldSysex`, which shares this condition variable with the held requests.
        sysexWake_.notify_all();
        // The wait gives up the mutex so that `holdSysex` and `releaseSysex` can get in. It is cut
        // into 5 ms slices because `abort` is a plain atomic whose setter does not signal the
        // condition.
        while (hold_ && released_ == 0 && !abort.load())
            sysexWake_.wait_for(lock, std::chrono::milliseconds(5));
        --waiting_;
        // Uses up one release. The check is needed because the loop can also end through `abort`
        // or the hold being lifted, with the count at 0.
        if (released_ > 0) --released_;
    }
    // An aborted request, held or not, reports success but is left out of the capture.
    if (abort.load()) return noErr;
    sysex_.push_back({destination, std::vector<std::uint8_t>(data, data + length)});
    return noErr;
}

}  // namespace cm
