#pragma once
// The host's MIDI connection: one client with an input and an output port named after the bundle
// identifier, the lists of sources and destinations with the user's on/off choices, connecting
// sources, sending to the active destinations (short messages at once, system exclusive queued on the
// main queue one request at a time), the log account of notifications, and diagnostics. Every failing
// call is logged with its status code and name.
//
// The lists are immutable snapshots replaced as a whole; readers on other threads take the current one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/midi/MIDIMessageCallback.h"
#include "host/midi/MIDIObject.h"
#include "platform/coremidi/MIDIServices.h"
#include "platform/foundation/NotificationCenter.h"

namespace zq {

// Posted on the main queue after the MIDI service's notifications (sources or destinations came, went or
// changed), at most one waiting at a time: screens that list the endpoints count them again.
inline constexpr const char* kMIDISetupChangedNotification = "MIDISetupChangedNotification";

class MIDIConnection : public MIDIMessageCallback {
public:
    // The process-wide connection, made on first use.
    static MIDIConnection& shared();

    // `bundleIdentifier`: the name base; empty means none (the fallback names are used).
    explicit MIDIConnection(std::string bundleIdentifier);
    MIDIConnection();  // the main bundle's identifier
    ~MIDIConnection() override;

    virtual void _initialize();
    virtual void close();
    virtual void createVirtualPorts();
    virtual void registerNotifications();
    void enableNetwork();

    // ---- endpoint lists (main thread)
    virtual void refreshInputs();
    virtual void refreshOutputs();
    virtual void connectInput(cm::MIDIEndpointRef source);
    virtual void disconnectInput(cm::MIDIEndpointRef source);
    virtual void connectAllInputs();
    virtual void disconnectAllInputs();
    virtual void setOutputActive(cm::MIDIEndpointRef destination, bool active);
    MIDIObjectListPtr inputs() const { return inputs_.load(); }
    MIDIObjectListPtr outputs() const { return outputs_.load(); }

    // ---- output (any thread; the short-message senders also on the audio thread: there they take no
    // lock and allocate nothing, and reach the destinations switched on with `setOutputActive`)
    // The message's length follows from its first byte (status + channel): 1, 2 or 3 bytes.
    virtual void sendMidiMessage(cm::MIDIEndpointRef destination, std::uint8_t status, std::uint8_t channel,
                                 std::uint8_t data1, std::uint8_t data2, cm::MIDITimeStamp timestamp);
    virtual void sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1, std::uint8_t data2,
                                 cm::MIDITimeStamp timestamp);
    virtual std::unique_ptr<std::uint8_t[]> copyBytes(const std::vector<std::uint8_t>& bytes);
    virtual void sendSysEx(cm::MIDIEndpointRef destination, std::uint32_t length, const std::vector<std::uint8_t>& data);
    virtual void sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data);
    // Main queue.
    void enqueueSysExRequest(cm::MIDIEndpointRef destination, std::shared_ptr<std::uint8_t[]> data,
                             std::uint32_t length);
    void onSysExCompleteCallback();
    static void sysExCompletionProc(cm::MIDISysexSendRequest* request);
    // Requests in the process-wide queue (main queue).
    static std::size_t pendingSysExRequests();

    // ---- input
    // The read procedure of the input port and of the virtual destination. `source`: the reference
    // constant of the source's connection (`sourceKey`), which keeps each source's stream apart.
    void readPackets(const cm::MIDIPacketList* list, const void* source = nullptr);
    static void* sourceKey(cm::MIDIEndpointRef source);

    // ---- notifications and diagnostics
    virtual void MyMIDINotifyBlock(const cm::MIDINotification* message);
    void midiNetworkChanged(const fnd::Notification& notification);
    void midiNetworkContactsChanged(const fnd::Notification& notification);
    virtual std::optional<std::string> getDeviceName(cm::MIDIObjectRef object);
    void printObjectAdded(const cm::MIDIObjectAddRemoveNotification& n);
    void printObjectRemoved(const cm::MIDIObjectAddRemoveNotification& n);
    void printPropertyChanged(const cm::MIDIObjectPropertyChangeNotification& n);
    void printIOError(const cm::MIDIIOErrorNotification& n);
    void printObjectType(cm::MIDIObjectType type);
    void diagnostics();
    void allExternalDeviceProps();
    void allDeviceProps();
    void allDestinationProps();
    void allSourceProps();
    void printProperties(cm::MIDIObjectRef object);

    // ---- helpers
    static void osStatusName(cm::OSStatus status);
    static std::optional<std::string> fourCharCodeText(std::uint32_t code);
    // The symbolic name of a status, or nothing.
    static std::optional<std::string> statusSymbol(cm::OSStatus status);
    std::int64_t getID(cm::MIDIObjectRef object);
    std::string getName(cm::MIDIObjectRef object);

    // References and flags (read anywhere, written on the main thread).
    cm::MIDIClientRef midiClientRef() const { return midiClientRef_.load(); }
    cm::MIDIPortRef inputPortRef() const { return inputPortRef_.load(); }
    cm::MIDIPortRef outputPortRef() const { return outputPortRef_.load(); }
    cm::MIDIEndpointRef virtualSourceEndpointRef() const { return virtualSourceEndpointRef_.load(); }
    cm::MIDIEndpointRef virtualDestinationEndpointRef() const { return virtualDestinationEndpointRef_.load(); }
    bool isInportConnected() const { return isInportConnected_.load(); }
    bool midiThru() const { return midiThru_.load(); }
    void setMidiThru(bool on) { midiThru_.store(on); }
    const std::string& nameBase() const { return bundleIdentifier_; }

    // Length of a short message from its first byte.
    static std::uint16_t shortMessageLength(std::uint8_t first);

private:
    void refresh(bool sources);
    // Publishes the switched-on destinations of `outputs_` for the senders (main thread).
    void publishActiveOutputs();
    void sendPacket(cm::MIDIEndpointRef destination, const std::uint8_t* bytes, std::uint16_t length,
                    cm::MIDITimeStamp timestamp);

    std::string bundleIdentifier_;
    std::atomic<cm::MIDIClientRef> midiClientRef_{0};
    std::atomic<cm::MIDIPortRef> outputPortRef_{0};
    std::atomic<cm::MIDIPortRef> inputPortRef_{0};
    std::atomic<bool> isInportConnected_{false};
    std::atomic<cm::MIDIEndpointRef> virtualSourceEndpointRef_{0};
    std::atomic<cm::MIDIEndpointRef> virtualDestinationEndpointRef_{0};
    std::atomic<bool> midiThru_{false};
    MIDIObjectListCell inputs_;
    MIDIObjectListCell outputs_;
    // Endpoints that were switched on when they went (main thread): one that comes back under the same
    // reference (the service keeps it for a device plugged in again) comes back switched on.
    std::set<cm::MIDIEndpointRef> awayInputs_;
    std::set<cm::MIDIEndpointRef> awayOutputs_;
    ActiveOutputTable activeOutputs_;
    std::vector<fnd::NotificationCenter::ObserverToken> observers_;
};

}  // namespace zq
