#pragma once
// The MIDI service: clients, ports, endpoints (sources and destinations), devices and entities with
// their properties, sending and receiving packet lists, system-exclusive requests and notifications.
// Object references are 32-bit, never 0, and stay the same while the object lives.
//
// Threads: each client has one receive thread on which the read blocks of its input ports and virtual
// destinations run; one notify thread delivers every client's notifications; one system-exclusive
// thread sends requests one after the other and calls their completion procedures.
//
// What lies behind (the backend) is chosen once, before the first client is made: see MIDIDriver.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/coremidi/MIDIPacketList.h"
#include "platform/foundation/PropertyList.h"

namespace cm {

using OSStatus = std::int32_t;
using ItemCount = std::size_t;
using MIDIObjectRef = std::uint32_t;
using MIDIClientRef = MIDIObjectRef;
using MIDIPortRef = MIDIObjectRef;
using MIDIDeviceRef = MIDIObjectRef;
using MIDIEntityRef = MIDIObjectRef;
using MIDIEndpointRef = MIDIObjectRef;
using MIDIUniqueID = std::int32_t;

constexpr OSStatus noErr = 0;
constexpr OSStatus kMIDIInvalidClient = -10830;
constexpr OSStatus kMIDIInvalidPort = -10831;
constexpr OSStatus kMIDIWrongEndpointType = -10832;
constexpr OSStatus kMIDINoConnection = -10833;
constexpr OSStatus kMIDIUnknownEndpoint = -10834;
constexpr OSStatus kMIDIUnknownProperty = -10835;
constexpr OSStatus kMIDIWrongPropertyType = -10836;
constexpr OSStatus kMIDINoCurrentSetup = -10837;
constexpr OSStatus kMIDIMessageSendErr = -10838;
constexpr OSStatus kMIDIServerStartErr = -10839;
constexpr OSStatus kMIDISetupFormatErr = -10840;
constexpr OSStatus kMIDIWrongThread = -10841;
constexpr OSStatus kMIDIObjectNotFound = -10842;
constexpr OSStatus kMIDIIDNotUnique = -10843;
constexpr OSStatus kMIDINotPermitted = -10844;
constexpr OSStatus kMIDIParamErr = -50;

// Largest system-exclusive request the service accepts.
constexpr std::uint32_t kMIDIMaxSysexBytes = 1u << 20;

enum MIDIObjectType : std::int32_t {
    kMIDIObjectType_Other = -1,
    kMIDIObjectType_Device = 0,
    kMIDIObjectType_Entity = 1,
    kMIDIObjectType_Source = 2,
    kMIDIObjectType_Destination = 3,
    kMIDIObjectType_ExternalDevice = 0x10,
    kMIDIObjectType_ExternalEntity = 0x11,
    kMIDIObjectType_ExternalSource = 0x12,
    kMIDIObjectType_ExternalDestination = 0x13,
};

// Property names.
inline constexpr const char* kMIDIPropertyName = "name";
inline constexpr const char* kMIDIPropertyDisplayName = "displayName";
inline constexpr const char* kMIDIPropertyUniqueID = "uniqueID";
inline constexpr const char* kMIDIPropertyManufacturer = "manufacturer";
inline constexpr const char* kMIDIPropertyModel = "model";
inline constexpr const char* kMIDIPropertyOffline = "offline";
inline constexpr const char* kMIDIPropertyDriverOwner = "driver";

// Notifications.
using MIDINotificationMessageID = std::int32_t;
constexpr MIDINotificationMessageID kMIDIMsgSetupChanged = 1;
constexpr MIDINotificationMessageID kMIDIMsgObjectAdded = 2;
constexpr MIDINotificationMessageID kMIDIMsgObjectRemoved = 3;
constexpr MIDINotificationMessageID kMIDIMsgPropertyChanged = 4;
constexpr MIDINotificationMessageID kMIDIMsgThruConnectionsChanged = 5;
constexpr MIDINotificationMessageID kMIDIMsgSerialPortOwnerChanged = 6;
constexpr MIDINotificationMessageID kMIDIMsgIOError = 7;

struct MIDINotification {
    MIDINotificationMessageID messageID = 0;
    std::uint32_t messageSize = sizeof(MIDINotification);
};

struct MIDIObjectAddRemoveNotification : MIDINotification {
    MIDIObjectRef parent = 0;
    MIDIObjectType parentType = kMIDIObjectType_Other;
    MIDIObjectRef child = 0;
    MIDIObjectType childType = kMIDIObjectType_Other;
};

struct MIDIObjectPropertyChangeNotification : MIDINotification {
    MIDIObjectRef object = 0;
    MIDIObjectType objectType = kMIDIObjectType_Other;
    std::string propertyName;
};

struct MIDIIOErrorNotification : MIDINotification {
    MIDIDeviceRef driverDevice = 0;
    OSStatus errorCode = 0;
};

// The record of a notification is valid during the call only.
using MIDINotifyBlock = std::function<void(const MIDINotification* message)>;
// The list is valid during the call only.
using MIDIReadBlock = std::function<void(const MIDIPacketList* list, void* srcConnRefCon)>;

struct MIDISysexSendRequest;
using MIDICompletionProc = void (*)(MIDISysexSendRequest* request);

// A system-exclusive message to send. The bytes must stay valid until the completion procedure has
// been called. `complete` set to true, by the caller at any time, stops the sending; the service sets
// it to true when it is done, and then calls the completion procedure once.
struct MIDISysexSendRequest {
    MIDIEndpointRef destination = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t bytesToSend = 0;
    std::atomic<bool> complete{false};
    MIDICompletionProc completionProc = nullptr;
    void* completionRefCon = nullptr;
};

// ---- clients and ports
OSStatus MIDIClientCreateWithBlock(const std::string& name, MIDIClientRef* outClient, MIDINotifyBlock notifyBlock);
OSStatus MIDIClientDispose(MIDIClientRef client);
OSStatus MIDIInputPortCreateWithBlock(MIDIClientRef client, const std::string& portName, MIDIPortRef* outPort,
                                      MIDIReadBlock readBlock);
OSStatus MIDIOutputPortCreate(MIDIClientRef client, const std::string& portName, MIDIPortRef* outPort);
OSStatus MIDIPortDispose(MIDIPortRef port);
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);
OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source);

// ---- endpoints, devices, entities (0 for an index out of range)
ItemCount MIDIGetNumberOfSources();
MIDIEndpointRef MIDIGetSource(ItemCount index);
ItemCount MIDIGetNumberOfDestinations();
MIDIEndpointRef MIDIGetDestination(ItemCount index);
ItemCount MIDIGetNumberOfDevices();
MIDIDeviceRef MIDIGetDevice(ItemCount index);
ItemCount MIDIGetNumberOfExternalDevices();
MIDIDeviceRef MIDIGetExternalDevice(ItemCount index);
ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device);
MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount index);
ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount index);
ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount index);
OSStatus MIDIEndpointGetEntity(MIDIEndpointRef endpoint, MIDIEntityRef* outEntity);
OSStatus MIDIEntityGetDevice(MIDIEntityRef entity, MIDIDeviceRef* outDevice);
OSStatus MIDIObjectGetType(MIDIObjectRef object, MIDIObjectType* outType);

OSStatus MIDIDestinationCreateWithBlock(MIDIClientRef client, const std::string& name, MIDIEndpointRef* outDest,
                                        MIDIReadBlock readBlock);
OSStatus MIDISourceCreate(MIDIClientRef client, const std::string& name, MIDIEndpointRef* outSource);
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint);

// ---- properties
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, const std::string& propertyID, std::string* outValue);
OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, const std::string& propertyID, std::int32_t* outValue);
// Only the owner of a virtual endpoint may change its properties (kMIDINotPermitted otherwise).
OSStatus MIDIObjectSetStringProperty(MIDIObjectRef object, const std::string& propertyID, const std::string& value);
OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef object, const std::string& propertyID, std::int32_t value);
// The object's properties as a dictionary keyed by property name; `deep` adds the children of
// devices and entities under "entities", "sources" and "destinations".
OSStatus MIDIObjectGetProperties(MIDIObjectRef object, fnd::PlistValue* outProperties, bool deep);

// ---- sending
// Sends to a destination through an output port. The list is copied before the call returns. On a
// real-time thread (fnd::RealtimeThread) it neither blocks nor allocates: only destinations made ready
// with MIDIPortPrepareSend are reached from there, others are refused.
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list);
// Makes what sending from `port` to `destination` needs ready now, on the calling (ordinary) thread: an
// output port connected to the destination. Sending makes it on first use otherwise.
OSStatus MIDIPortPrepareSend(MIDIPortRef port, MIDIEndpointRef destination);
// Lets go of what sending from `port` to `destination` made (on an ordinary thread): the output port's
// connection to the destination is taken down, and messages still waiting for it are dropped. A later send
// makes it anew.
OSStatus MIDIPortReleaseSend(MIDIPortRef port, MIDIEndpointRef destination);
// Makes a virtual source of this process emit the list, to every port connected to it.
OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* list);
// Queues a system-exclusive request; it is sent on the system-exclusive thread (see the struct).
OSStatus MIDISendSysex(MIDISysexSendRequest* request);

}  // namespace cm
