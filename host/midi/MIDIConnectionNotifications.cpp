/*
 * Turns MIDI service and network-session notifications into German log text and passes the
 * service's changes on to the rest of the program. MyMIDINotifyBlock picks the record type from
 * the message ID, logs it through the matching print method, calls the current delegate and queues
 * one collapsed main-queue post. The two network handlers take Foundation notifications instead
 * and go into detail only for the default session. The diagnostics walk the service's devices and
 * endpoints and print each property dictionary through one recursive formatter. Nothing here
 * changes the connection's endpoint lists or ports; the only state kept is the flag that limits
 * the posts.
 */
#include <atomic>

#include <fmt/format.h>

#include "host/midi/MIDIConnection.h"
#include "platform/coremidi/MIDINetworkSession.h"
#include "platform/foundation/Dispatch.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Prefix of the log lines that name their method; detail lines start with "- " instead.
const std::string kLog = "MIDIConnectivity::";

// An ID outside the list keeps its number in the text, so 42 gives
// "MIDINotificationMessageID(rawValue: 42)" and an unknown message can still be told apart in the
// log.
std::string messageIDText(cm::MIDINotificationMessageID id) {
    switch (id) {
        case cm::kMIDIMsgSetupChanged: return "msgSetupChanged";
        case cm::kMIDIMsgObjectAdded: return "msgObjectAdded";
        case cm::kMIDIMsgObjectRemoved: return "msgObjectRemoved";
        case cm::kMIDIMsgPropertyChanged: return "msgPropertyChanged";
        case cm::kMIDIMsgThruConnectionsChanged: return "msgThruConnectionsChanged";
        case cm::kMIDIMsgSerialPortOwnerChanged: return "msgSerialPortOwnerChanged";
        case cm::kMIDIMsgIOError: return "msgIOError";
        default: return fmt::format("MIDINotificationMessageID(rawValue: {})", id);
    }
}

// Same scheme as messageIDText: an unlisted type is shown by its raw value. The cast gives fmt a
// plain signed integer to format in place of the enumeration.
std::string objectTypeText(cm::MIDIObjectType type) {
    switch (type) {
        case cm::kMIDIObjectType_Other: return "other";
        case cm::kMIDIObjectType_Device: return "device";
        case cm::kMIDIObjectType_Entity: return "entity";
        case cm::kMIDIObjectType_Source: return "source";
        case cm::kMIDIObjectType_Destination: return "destination";
        case cm::kMIDIObjectType_ExternalDevice: return "externalDevice";
        case cm::kMIDIObjectType_ExternalEntity: return "externalEntity";
        case cm::kMIDIObjectType_ExternalSource: return "externalSource";
        case cm::kMIDIObjectType_ExternalDestination: return "externalDestination";
        default: return fmt::format("MIDIObjectType(rawValue: {})", std::int32_t(type));
    }
}

// The recordText overloads are chosen by the static type of the argument. A larger record passed
// as its MIDINotification base prints only the two header fields, so callers cast to the full type
// first.
std::string recordText(const cm::MIDINotification& n) {
    return fmt::format("MIDINotification(messageID: {}, messageSize: {})", messageIDText(n.messageID), n.messageSize);
}

// Covers both the added and the removed message, which share this layout; the message ID in the
// text tells which one it was.
std::string recordText(const cm::MIDIObjectAddRemoveNotification& n) {
    return fmt::format(
        "MIDIObjectAddRemoveNotification(messageID: {}, messageSize: {}, parent: {}, parentType: {}, child: {}, "
        "childType: {})",
        messageIDText(n.messageID), n.messageSize, n.parent, objectTypeText(n.parentType), n.child,
        objectTypeText(n.childType));
}

std::string recordText(const cm::MIDIObjectPropertyChangeNotification& n) {
    return fmt::format(
        "MIDIObjectPropertyChangeNotification(messageID: {}, messageSize: {}, object: {}, objectType: {}, "
        "propertyName: \"{}\")",
        messageIDText(n.messageID), n.messageSize, n.object, objectTypeText(n.objectType), n.propertyName);
}

std::string recordText(const cm::MIDIIOErrorNotification& n) {
    return fmt::format("MIDIIOErrorNotification(messageID: {}, messageSize: {}, driverDevice: {}, errorCode: {})",
                       messageIDText(n.messageID), n.messageSize, n.driverDevice, n.errorCode);
}

// Gives userInfo by its number of entries alone, so the contents of a notification don't reach the
// log here.
std::string notificationText(const fnd::Notification& n) {
    return fmt::format("NSNotification name = {}, object = {}, userInfo = {} entries", n.name, n.object,
                       n.userInfo.size());
}

// Compares addresses only and never casts the notification's untyped object. A notification from
// any other object, or with none, gives null, and both network handlers then stop after their
// general lines.
const cm::MIDINetworkSession* sessionOf(const fnd::Notification& n) {
    return n.object == &cm::MIDINetworkSession::defaultSession() ? &cm::MIDINetworkSession::defaultSession() : nullptr;
}

// The first accessor that yields a value decides the form. The tests ask whether a value is
// present, not whether it is non-zero, so an integer 0 prints as "0" and an empty string as
// nothing at all.
std::string valueText(const fnd::PlistValue& v) {
    if (auto s = v.string()) return *s;
    if (auto i = v.integer()) return std::to_string(*i);
    if (auto r = v.real()) return fmt::format("{}", *r);
    if (auto b = v.boolean()) return *b ? "1" : "0";
    // Elements are formatted recursively, so nesting is kept: an array of 1 and "a" becomes "(1,
    // a)", and an empty one "()".
    if (auto a = v.array()) {
        std::string out = "(";
        for (std::size_t k = 0; k < a->size(); ++k) out += (k ? ", " : "") + valueText((*a)[k]);
        return out + ")";
    }
    // Entries are joined by "; " and follow the dictionary's own iteration order: a = 1 and b = 2
    // become "{a = 1; b = 2}".
    if (auto d = v.dictionary()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : *d) {
            out += (first ? "" : "; ") + key + " = " + valueText(value);
            first = false;
        }
        return out + "}";
    }
    // Reached by a value that none of the accessors above accepts; its content is left out of the
    // log.
    return "<data>";
}

}  // namespace

// The message must be non-null and its ID must match the record really behind the pointer, because
// the ID alone decides which derived type the pointer is cast to. An unknown ID is therefore read
// only through the common header.
void MIDIConnection::MyMIDINotifyBlock(const cm::MIDINotification* message) {
    safeprint("\n" + kLog + "MyMIDINotifyBlock(): Info: Wir haben eine MIDI Notifikation erhalten.");
    safeprint("- MIDI Notify, messageId= " + messageIDText(message->messageID));
    safeprint("- MIDI Notify, messageSize= " + std::to_string(message->messageSize));
    switch (message->messageID) {
        // The ID and size are all that is printed for this message, so the base record is enough
        // and no cast is needed.
        case cm::kMIDIMsgSetupChanged:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: MIDI Configuration geändert: ");
            safeprint(recordText(*message));
            safeprint("- id " + messageIDText(message->messageID));
            safeprint("- size " + std::to_string(message->messageSize));
            break;
        case cm::kMIDIMsgObjectAdded:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: MIDI Objekt hinzugefügt: ");
            printObjectAdded(*static_cast<const cm::MIDIObjectAddRemoveNotification*>(message));
            break;
        case cm::kMIDIMsgObjectRemoved:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: MIDI Objekt entfernt: ");
            printObjectRemoved(*static_cast<const cm::MIDIObjectAddRemoveNotification*>(message));
            break;
        case cm::kMIDIMsgPropertyChanged:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: MIDI Objekt Eigenschaft geändert: ");
            printPropertyChanged(*static_cast<const cm::MIDIObjectPropertyChangeNotification*>(message));
            break;
        case cm::kMIDIMsgThruConnectionsChanged:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: MIDI THRU hat sich geändert.");
            break;
        case cm::kMIDIMsgSerialPortOwnerChanged:
            safeprint(kLog + "MyMIDINotifyBlock(): Info: Der Serielle Port hat sich geändert.");
            break;
        case cm::kMIDIMsgIOError:
            safeprint(kLog + "MyMIDINotifyBlock(): Fehler: Ein MIDI I/O Fehler ist aufgetreten.");
            printIOError(*static_cast<const cm::MIDIIOErrorNotification*>(message));
            break;
        default: safeprint("- unknown -"); break;
    }
    // Runs for each notification, unknown IDs included, directly on the calling thread and before
    // the post is queued. Unlike the post below, these calls are not collapsed: five notifications
    // make five calls.
    if (MIDIMessageDelegate* d = currentDelegate()) d->onSetupChanged();
    // The screens that list endpoints hear of it on the main thread; a burst of notifications (a
    // client's ports arriving one by one) makes one post, not one each.
    static std::atomic<bool> waiting{false};
    // The exchange sets the flag and returns its old value in one step, so of several threads
    // arriving together just one sees false and queues the block. The flag is a function static
    // and the block captures nothing: all connections share one waiting post, and it doesn't
    // depend on this object still existing when it runs.
    if (!waiting.exchange(true))
        fnd::MainQueue::async([] {
            // Cleared before the post, not after. A notification arriving while the observers are
            // already counting endpoints then queues another post; with the order reversed it
            // would find the flag still set and its change would go unannounced.
            waiting.store(false);
            fnd::NotificationCenter::defaultCenter().post(kMIDISetupChangedNotification, nullptr, {});
        });
}

namespace {
// Keeps a missing name apart from an empty one: no name gives nil, an empty name gives
// Optional("").
std::string optionalText(const std::optional<std::string>& name) {
    return name ? "Optional(\"" + *name + "\")" : std::string("nil");
}
}  // namespace

// Types are logged twice on purpose of detail: objectTypeText keeps the number of an unlisted
// type, while printObjectType writes just "- unknown -" for it. The name comes last because it
// needs a call to the service, which can add error lines of its own.
void MIDIConnection::printObjectAdded(const cm::MIDIObjectAddRemoveNotification& n) {
    safeprint(recordText(n));
    safeprint("- id " + messageIDText(n.messageID));
    safeprint("- size " + std::to_string(n.messageSize));
    safeprint("- child " + std::to_string(n.child));
    safeprint("- child type " + objectTypeText(n.childType));
    printObjectType(n.childType);
    safeprint("- parent " + std::to_string(n.parent));
    safeprint("- parentType " + objectTypeText(n.parentType));
    printObjectType(n.parentType);
    safeprint("- childName " + optionalText(getDeviceName(n.child)));
}

// The name is asked for after the object has gone, so the lookup may fail; the log then shows
// getDeviceName's error lines followed by "nil", and the rest of the record is already written.
void MIDIConnection::printObjectRemoved(const cm::MIDIObjectAddRemoveNotification& n) {
    safeprint(recordText(n));
    safeprint("- id " + messageIDText(n.messageID));
    safeprint("- size " + std::to_string(n.messageSize));
    safeprint("- child " + std::to_string(n.child));
    safeprint("- child type " + objectTypeText(n.childType));
    safeprint("- parent " + std::to_string(n.parent));
    safeprint("- parentType " + objectTypeText(n.parentType));
    safeprint("- childName " + optionalText(getDeviceName(n.child)));
}

void MIDIConnection::printPropertyChanged(const cm::MIDIObjectPropertyChangeNotification& n) {
    safeprint(recordText(n));
    safeprint("- id " + messageIDText(n.messageID));
    safeprint("- size " + std::to_string(n.messageSize));
    safeprint("- object " + std::to_string(n.object));
    safeprint("- objectType  " + objectTypeText(n.objectType));
    safeprint("- propertyName  \"" + n.propertyName + "\"");
    safeprint("- propertyName  " + n.propertyName);
    // Needs an exact match of the property name; it adds one log line and changes nothing else.
    if (n.propertyName == "apple.midirtp.session")
        safeprint(kLog + "MyMIDINotifyBlock(): Info: 'apple.midirtp.session' hat sich geändert.");
}

// The error code is written as a bare number and isn't passed to osStatusName.
void MIDIConnection::printIOError(const cm::MIDIIOErrorNotification& n) {
    safeprint(recordText(n));
    safeprint("- id " + messageIDText(n.messageID));
    safeprint("- size " + std::to_string(n.messageSize));
    safeprint("- driverDevice " + std::to_string(n.driverDevice));
    safeprint("- errorCode " + std::to_string(n.errorCode));
}

void MIDIConnection::printObjectType(cm::MIDIObjectType type) {
    switch (type) {
        case cm::kMIDIObjectType_Other: safeprint("- (midiObjectType) Other"); break;
        case cm::kMIDIObjectType_Device: safeprint("- (midiObjectType) Device"); break;
        case cm::kMIDIObjectType_Entity: safeprint("- (midiObjectType) Entity"); break;
        case cm::kMIDIObjectType_Source: safeprint("- (midiObjectType) Source"); break;
        case cm::kMIDIObjectType_Destination: safeprint("- (midiObjectType) Destination"); break;
        case cm::kMIDIObjectType_ExternalDevice: safeprint("- (midiObjectType) ExternalDevice"); break;
        case cm::kMIDIObjectType_ExternalEntity: safeprint("- (midiObjectType) ExternalEntity"); break;
        case cm::kMIDIObjectType_ExternalSource: safeprint("- (midiObjectType) ExternalSource"); break;
        case cm::kMIDIObjectType_ExternalDestination: safeprint("- (midiObjectType) ExternalDestination"); break;
        default: safeprint("- unknown -"); break;
    }
}

// Nothing is returned only when the service reports a failure, which is logged here with its
// status, so callers needn't log it again. A name that is present but empty counts as success.
std::optional<std::string> MIDIConnection::getDeviceName(cm::MIDIObjectRef object) {
    std::string name;
    const cm::OSStatus status = cm::MIDIObjectGetStringProperty(object, cm::kMIDIPropertyName, &name);
    if (status != cm::noErr) {
        safeprint(kLog + "getDeviceName(): Fehler: Der Gerätename konnte nicht ermittelt werden.");
        osStatusName(status);
        return std::nullopt;
    }
    return name;
}

void MIDIConnection::midiNetworkChanged(const fnd::Notification& notification) {
    safeprint("midiNetworkChanged(notification:)");
    safeprint(notificationText(notification));
    const cm::MIDINetworkSession* session = sessionOf(notification);
    // For a foreign sender the log keeps the notification itself, but no session details.
    if (session == nullptr) return;
    safeprint(kLog + "midiNetworkChanged(): Diagnose: Die MIDI Netzwerk Sitzung hat sich geändert: " +
              session->description());
    for (const auto& c : session->connections()) safeprint("Diagnose: Verbindung: " + c.description());
    safeprint(std::string("- [isEnabled]: ") + (session->isEnabled() ? "true" : "false"));
    safeprint("- [sourceEndpoint]: " + std::to_string(session->sourceEndpoint()));
    safeprint("- [destinationEndpoint]: " + std::to_string(session->destinationEndpoint()));
    safeprint("- [networkName]: " + session->networkName());
    safeprint("- [localName]: " + session->localName());
    // The names are looked up separately from the endpoint numbers above. If one lookup fails, its
    // line is left out and the other is still tried.
    if (auto name = getDeviceName(session->sourceEndpoint())) safeprint("Diagnose: Quelle: " + *name);
    if (auto name = getDeviceName(session->destinationEndpoint())) safeprint("Diagnose: Ziel: " + *name);
}

// Works like midiNetworkChanged with the same session check, but lists the session's contacts
// instead of its open connections and reads no endpoints.
void MIDIConnection::midiNetworkContactsChanged(const fnd::Notification& notification) {
    safeprint("midiNetworkContactsChanged(notification:)");
    safeprint(notificationText(notification));
    const cm::MIDINetworkSession* session = sessionOf(notification);
    if (session == nullptr) return;
    safeprint(kLog + "midiNetworkContactsChanged(): Diagnose: Die MIDI Netzwerk Verbindung hat sich geändert:  " +
              session->description());
    for (const auto& h : session->contacts()) safeprint("Diagnose: Verbindung: " + h.description());
}

// An endpoint can show up more than once in the output: nested in its device's properties, which
// are fetched deep, and again in the pass over destinations or sources.
void MIDIConnection::diagnostics() {
    safeprint(kLog + "diagnostics(): Diagnose: Alle (externen) MIDI Geräte -------");
    allExternalDeviceProps();
    safeprint(kLog + "diagnostics(): Diagnose: Alle (internen) MIDI Geräte -----");
    allDeviceProps();
    safeprint(kLog + "diagnostics(): Diagnose: Alle MIDI Ziele -----------------");
    allDestinationProps();
    safeprint(kLog + "diagnostics(): Diagnose: Alle MIDI Quellen ---------------");
    allSourceProps();
}

// The count is read once before the loop. If the setup shrinks meanwhile, an index past the end
// yields reference 0, which printProperties skips. The three methods below work the same way.
void MIDIConnection::allExternalDeviceProps() {
    const std::size_t n = cm::MIDIGetNumberOfExternalDevices();
    safeprint(kLog + "allExternalDeviceProps(): Diagnose: Die Anzahl der externen Geräte beträgt: " + std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) printProperties(cm::MIDIGetExternalDevice(i));
}

void MIDIConnection::allDeviceProps() {
    const std::size_t n = cm::MIDIGetNumberOfDevices();
    safeprint(kLog + "allDeviceProps(): Diagnose: Die Anzahl der internen Geräte beträgt: " + std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) printProperties(cm::MIDIGetDevice(i));
}

void MIDIConnection::allDestinationProps() {
    const std::size_t n = cm::MIDIGetNumberOfDestinations();
    safeprint(kLog + "allDestinationProps(): Diagnose: Die Anzahl der internen MIDI Ziele beträgt: " +
              std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) printProperties(cm::MIDIGetDestination(i));
}

void MIDIConnection::allSourceProps() {
    const std::size_t n = cm::MIDIGetNumberOfSources();
    safeprint(kLog + "allSourceProps(): Diagnose: Die Anzahl der internen MIDI Quellen beträgt: " + std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) printProperties(cm::MIDIGetSource(i));
}

void MIDIConnection::printProperties(cm::MIDIObjectRef object) {
    // Reference 0 stands for no object, so it is dropped without a log line.
    if (object == 0) return;
    fnd::PlistValue props;
    // The last argument asks for a deep copy: the properties of child objects, such as a device's
    // entities and their endpoints, come nested inside the result.
    const cm::OSStatus status = cm::MIDIObjectGetProperties(object, &props, true);
    // Called for success as well, ahead of the check, so the status is handed on for every object
    // asked.
    osStatusName(status);
    if (status != cm::noErr) {
        safeprint(kLog + "printProperties(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.");
        return;
    }
    const fnd::PlistDictionary* dict = props.dictionary();
    // A result that isn't a dictionary ends the call without a message of its own.
    if (dict == nullptr) return;
    safeprint(kLog + "printProperties(): Diagnose: Die Eigenschaften des MIDI Objektes sind:");
    // One log line for each top-level key; whatever is nested below it is flattened into that line
    // by valueText.
    for (const auto& [key, value] : *dict) safeprint("- Schlüssel: '" + key + "', Wert: '" + valueText(value) + "'");
}

}  // namespace zq
