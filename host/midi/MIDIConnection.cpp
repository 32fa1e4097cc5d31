/*
 * Registers the app with Core MIDI, keeps lists of sources and destinations with their on/off
 * state, and moves messages in and out. `_initialize` has to succeed before ports can be used; a
 * ref of 0 means not created, and methods test for that. The lists are replaced whole, so a reader
 * keeps the snapshot it loaded, while the active flags change in place. Short messages go to the
 * refs in `activeOutputs_`, which must be published again after an output's flag changes. SysEx
 * messages wait in one process-wide queue on the main queue and go out one at a time.
 */
#include "host/midi/MIDIConnection.h"

#include <cstring>
#include <deque>

#include "platform/coremidi/MIDINetworkSession.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RealtimeThread.h"
#include "platform/foundation/RenderLog.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
const std::string kLog = "MIDIConnectivity::";

std::string mainBundleIdentifier() { return fnd::Bundle::main().bundleIdentifier(); }
}  // namespace

MIDIConnection& MIDIConnection::shared() {
    // The first call builds the object, once even if several threads arrive together. As no
    // destructor runs at exit, callbacks that captured `this` keep a live object.
    static MIDIConnection* connection = new MIDIConnection();  // never released
    return *connection;
}

// Only stores the identifier; nothing is registered with the system until `_initialize()` runs.
MIDIConnection::MIDIConnection(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {}

MIDIConnection::MIDIConnection() : MIDIConnection(mainBundleIdentifier()) {}

// The notification and MIDI callbacks hold a bare `this`, so they have to be taken down before the
// object goes.
MIDIConnection::~MIDIConnection() { close(); }

void MIDIConnection::registerNotifications() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // The tokens are kept because `close()` needs them to remove these observers.
    observers_.push_back(center.addObserver(cm::MIDINetworkNotificationSessionDidChange, nullptr,
                                            [this](const fnd::Notification& n) { midiNetworkChanged(n); }));
    observers_.push_back(center.addObserver(cm::MIDINetworkNotificationContactsDidChange, nullptr,
                                            [this](const fnd::Notification& n) { midiNetworkContactsChanged(n); }));
}

void MIDIConnection::enableNetwork() {
    // The session is only switched on when the user allows it; unless enabled it accepts no one.
    auto& session = cm::MIDINetworkSession::defaultSession();
    session.setEnabled(true);
    // The policy follows what the session reports after the request, not what was asked for: a
    // session that stayed off gets NoOne.
    session.setConnectionPolicy(session.isEnabled() ? cm::MIDINetworkConnectionPolicy_Anyone
                                                    : cm::MIDINetworkConnectionPolicy_NoOne);
    safeprint(kLog + "enableNetwork(): Info: Wir haben versucht, die MIDI Netzwerk Sitzung zu aktivieren. Resultat: ");
    safeprint(std::string("- [net session enabled]: ") + (session.isEnabled() ? "true" : "false"));
    safeprint("- [net session networkPort]: " + std::to_string(session.networkPort()));
    safeprint("- [net session networkName]: " + session.networkName());
    safeprint("- [net session localName]: " + session.localName());
}

void MIDIConnection::_initialize() {
    registerNotifications();
    enableNetwork();
    safeprint(kLog + "_initialize(): Info: MIDI Connections werden initialisiert.");
    // Prefix for the client and port names: the identifier a.b gives a.b.MIDIClient, a.b.MIDIInput
    // and a.b.MIDIOutput.
    const std::string base = bundleIdentifier_.empty() ? "com.Velkaro.MIDI" : bundleIdentifier_;

    cm::MIDIClientRef client = 0;
    cm::OSStatus status = cm::MIDIClientCreateWithBlock(
        base + ".MIDIClient", &client, [this](const cm::MIDINotification* n) { MyMIDINotifyBlock(n); });
    // The ports are made from the client, so nothing can follow without it. The three refs keep
    // their values, and the observers and the network setting made above stay until `close()`.
    if (status != cm::noErr) {
        safeprint(kLog + "_initialize(): Fehler: Die App konnte nicht als MIDI Klient registriert werden.");
        osStatusName(status);
        return;
    }
    // Each ref is stored only after its call succeeded, so a non-zero field can be taken as usable
    // elsewhere.
    midiClientRef_ = client;
    safeprint(kLog + "_initialize(): Info: Die App wurde erfolgreich als MIDI Klient registriert.");

    cm::MIDIPortRef in = 0;
    // The `source` handed to the block is the key given when the source was connected, see
    // `sourceKey`.
    status = cm::MIDIInputPortCreateWithBlock(client, base + ".MIDIInput", &in,
                                              [this](const cm::MIDIPacketList* list, void* source) { readPackets(list, source); });
    // A failure here does not end the method: the output port is still tried, so the app can send
    // without being able to receive.
    if (status != cm::noErr) {
        safeprint(kLog + "_initialize(): Fehler: Ein MIDI IN Port konnte nicht erzeugt werden.");
        osStatusName(status);
    } else {
        inputPortRef_ = in;
        safeprint(kLog + "_initialize(): Info: Ein globaler MIDI IN Port '" + base + ".MIDIInput' wurde erzeugt.");
    }

    cm::MIDIPortRef out = 0;
    status = cm::MIDIOutputPortCreate(client, base + ".MIDIOutput", &out);
    if (status != cm::noErr) {
        safeprint(kLog + "_initialize(): Fehler: Ein MIDI OUT Port konnte nicht erzeugt werden.");
        osStatusName(status);
    } else {
        outputPortRef_ = out;
        safeprint(kLog + "_initialize(): Info: Ein globaler MIDI OUT Port '" + base + ".MIDIOutput' wurde erzeugt.");
    }
}

// Needs the client and both ports, so it has to follow a fully successful `_initialize()`. The two
// endpoints do not depend on each other: if the destination fails, the source is still tried.
void MIDIConnection::createVirtualPorts() {
    if (midiClientRef_ == 0) {
        safeprint(kLog + "createVirtualPorts(): Fehler: MIDI ist nicht initialisiert.");
        return;
    }
    if (outputPortRef_ == 0) {
        safeprint(kLog + "createVirtualPorts(): Fehler: MIDI OUT ist nicht initialisiert.");
        return;
    }
    if (inputPortRef_ == 0) {
        safeprint(kLog + "createVirtualPorts(): Fehler: MIDI IN ist nicht initialisiert.");
        return;
    }
    const std::string base = bundleIdentifier_.empty() ? "com.Velkaro" : bundleIdentifier_;
    cm::MIDIEndpointRef dest = 0;
    // Other apps send to this endpoint, so for this app it is an input and shares `readPackets`
    // with the input port.
    cm::OSStatus status = cm::MIDIDestinationCreateWithBlock(
        midiClientRef_, base + ".VirtualDestination", &dest,
        [this](const cm::MIDIPacketList* list, void* source) { readPackets(list, source); });
    if (status != cm::noErr) {
        safeprint(kLog + "createVirtualPorts(): Fehler: Ein Virtueller MIDI Ziel Port konnte nicht erzeugt werden.");
        osStatusName(status);
    } else {
        virtualDestinationEndpointRef_ = dest;
        safeprint(kLog + "createVirtualPorts(): Info: Ein Virtueller MIDI Ziel Port '" + base +
                  ".VirtualDestination' wurde erzeugt.");
    }
    cm::MIDIEndpointRef source = 0;
    status = cm::MIDISourceCreate(midiClientRef_, base + ".VirtualSource", &source);
    if (status != cm::noErr) {
        safeprint(kLog + "createVirtualPorts(): Fehler: Ein Virtueller MIDI Quell Port konnte nicht erzeugt werden.");
        osStatusName(status);
    } else {
        virtualSourceEndpointRef_ = source;
        safeprint(kLog + "createVirtualPorts(): Info: Ein Virtueller MIDI Quell Port '" + base +
                  ".VirtualSource' wurde erzeugt.");
    }
}

// Takes things down in dependency order: observers first so that no notification starts new work,
// then connections, endpoints, ports and last the client they were made from. A second call, such
// as the destructor's after an explicit one, finds the refs at 0 and disposes nothing twice.
void MIDIConnection::close() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    for (auto token : observers_) center.removeObserver(token);
    observers_.clear();
    activeOutputs_.publish({});  // nothing is sent through the ports that go now
    // Has to come before the ports are disposed: it disconnects through the input port and returns
    // at once when that ref is 0.
    disconnectAllInputs();
    for (auto* field : {&virtualSourceEndpointRef_, &virtualDestinationEndpointRef_}) {
        if (*field != 0) {
            osStatusName(cm::MIDIEndpointDispose(*field));
            *field = 0;
        }
    }
    for (auto* field : {&inputPortRef_, &outputPortRef_}) {
        if (*field != 0) {
            osStatusName(cm::MIDIPortDispose(*field));
            *field = 0;
        }
    }
    if (midiClientRef_ != 0) {
        osStatusName(cm::MIDIClientDispose(midiClientRef_));
        midiClientRef_ = 0;
    }
}

// ---------------------------------------------------------------- lists

void MIDIConnection::refresh(bool sources) {
    // Rebuilds one list from the system and carries the on/off choices over. Say destination 7 is
    // on and disappears: its ref goes into the away set and stays there. When 7 is listed again it
    // starts active, is prepared for sending, and leaves the set.
    auto& list = sources ? inputs_ : outputs_;
    // The choices of the list being replaced, and of endpoints switched on when they went.
    auto& switchedOn = sources ? awayInputs_ : awayOutputs_;
    const MIDIObjectListPtr old = list.load();
    // Tells endpoints that were on in the replaced list from those that come back after an
    // absence; only the latter need preparing again.
    std::set<cm::MIDIEndpointRef> wasOnBefore;
    for (const auto& e : *old) {
        if (!e->active.load()) continue;
        switchedOn.insert(e->object);
        wasOnBefore.insert(e->object);
    }
    const std::size_t n = sources ? cm::MIDIGetNumberOfSources() : cm::MIDIGetNumberOfDestinations();
    // With no endpoints left the away set is kept as it is, so the choices outlast a time in which
    // everything is unplugged. For destinations the empty list is published too, so nothing more
    // is sent to the old refs.
    if (n == 0) {
        list.store(std::make_shared<const MIDIObjectList>());
        if (!sources) publishActiveOutputs();
        return;
    }
    auto fresh = std::make_shared<MIDIObjectList>();
    for (std::size_t i = 0; i < n; ++i) {
        const cm::MIDIEndpointRef ref = sources ? cm::MIDIGetSource(i) : cm::MIDIGetDestination(i);
        // A zero ref is no endpoint; one can vanish between the count above and this call.
        if (ref == 0) continue;
        auto o = std::make_shared<MIDIObject>();
        o->object = ref;
        o->io = sources ? 1 : 0;
        o->uid = getID(ref);
        std::string name;
        // An endpoint whose name cannot be read is still listed, with an empty name.
        if (cm::OSStatus s = cm::MIDIObjectGetStringProperty(ref, cm::kMIDIPropertyDisplayName, &name); s != cm::noErr) {
            osStatusName(s);
            name.clear();
        }
        o->name = name;
        o->thru = false;
        o->active = switchedOn.count(ref) != 0;
        // A destination back: what sending there needs is made again.
        if (o->active && !sources && wasOnBefore.count(ref) == 0 && outputPortRef_ != 0)
            if (const cm::OSStatus status = cm::MIDIPortPrepareSend(outputPortRef_, ref); status != cm::noErr) {
                safeprint(kLog + "setOutputActive(): Fehler: Das MIDI Ziel '" + o->name + "' ist nicht erreichbar.");
                osStatusName(status);
            }
        fresh->push_back(std::move(o));
    }
    for (const auto& e : *fresh) switchedOn.erase(e->object);  // only the absent ones wait
    // Stored before publishing, because `publishActiveOutputs` reads `outputs_` back.
    list.store(std::move(fresh));
    if (!sources) publishActiveOutputs();
}

// Reduces the destination list to the bare refs that are switched on, so that `sendMidiMessage` on
// the audio thread need not touch the list or its shared pointers.
void MIDIConnection::publishActiveOutputs() {
    std::vector<cm::MIDIEndpointRef> refs;
    for (const auto& e : *outputs_.load())
        if (e->active.load()) refs.push_back(e->object);
    activeOutputs_.publish(refs);
}

void MIDIConnection::refreshInputs() { refresh(true); }
void MIDIConnection::refreshOutputs() { refresh(false); }

void MIDIConnection::connectInput(cm::MIDIEndpointRef source) {
    if (inputPortRef_ == 0) {
        safeprint(kLog + "connectInput(): Warnung: Der MIDI IN Port ist nicht initialisiert.");
        return;
    }
    // The key travels with the connection and comes back as `source` in `readPackets`.
    const cm::OSStatus status = cm::MIDIPortConnectSource(inputPortRef_, source, sourceKey(source));
    if (status != cm::noErr) {
        safeprint(kLog + "connectInput(): Fehler: Eine MIDI Quelle (" + std::to_string(source) +
                  ") konnte nicht zum MIDI IN Port hinzugefügt werden.");
        osStatusName(status);
        return;
    }
    safeprint(kLog + "connectInput(): Info: Eine MIDI Quelle (" + std::to_string(source) +
              ") wurde zum MIDI IN Port hinzugefügt.");
    isInportConnected_ = true;
    // The flag is set only after the port accepted the source. If the list has no entry for it,
    // the connection stands but nothing is marked.
    for (const auto& e : *inputs_.load()) {
        if (e->object == source) {
            e->active = true;
            break;
        }
    }
}

void MIDIConnection::disconnectInput(cm::MIDIEndpointRef source) {
    if (inputPortRef_ == 0) {
        safeprint(kLog + "disconnectInput(): Warnung: Der MIDI IN Port ist nicht initialisiert.");
        return;
    }
    if (!isInportConnected_) return;
    const std::string port = std::to_string(inputPortRef_.load());
    const cm::OSStatus status = cm::MIDIPortDisconnectSource(inputPortRef_, source);
    // On failure the entry stays active and the remembered choice stays too, since the source may
    // still be delivering.
    if (status != cm::noErr) {
        safeprint(kLog + "disconnectInput(): Fehler: Die MIDI Quelle '" + std::to_string(source) +
                  "' konnte nicht von MIDI IN Port '" + port + "' getrennt werden.");
        osStatusName(status);
        return;
    }
    safeprint(kLog + "disconnectInput(): Info: Die MIDI Quelle '" + std::to_string(source) + "' wurde vom IN Port '" +
              port + "' getrennt.");
    // Forgets the choice also for a source that is not listed now; otherwise a later refresh would
    // switch it on again when it returns.
    awayInputs_.erase(source);
    for (const auto& e : *inputs_.load()) {
        if (e->object == source) {
            e->active = false;
            break;
        }
    }
}

void MIDIConnection::connectAllInputs() {
    if (inputPortRef_ == 0) {
        safeprint(kLog + "connectAllInputs(): Warnung: Der MIDI IN Port ist nicht initialisiert.");
        return;
    }
    const std::size_t n = cm::MIDIGetNumberOfSources();
    safeprint(kLog + "connectAllInputs(): Info: Es gibt momentan " + std::to_string(n) + " MIDI Quellen.");
    if (n == 0) return;
    // While this is null `inputs_` is untouched, so a failure at the very first source leaves the
    // old list in place.
    std::shared_ptr<MIDIObjectList> list;  // started at the first source connected in this call
    for (std::size_t i = 0; i < n; ++i) {
        const cm::MIDIEndpointRef source = cm::MIDIGetSource(i);
        const cm::OSStatus status = cm::MIDIPortConnectSource(inputPortRef_, source, sourceKey(source));
        if (status != cm::noErr) {
            safeprint(kLog + "connectAllInputs(): Fehler: (" + std::to_string(i) +
                      ") Eine MIDI Quelle konnte nicht zum MIDI IN Port hinzugefügt werden.");
            osStatusName(status);
            // The first failure ends the run: with three sources and an error at index 1, source 0
            // stays connected and listed, and source 2 is not tried.
            break;
        }
        safeprint(kLog + "connectAllInputs(): Info: (" + std::to_string(i) +
                  ") Eine MIDI Quelle wurde zum MIDI IN Port hinzugefügt.");
        isInportConnected_ = true;
        if (!list) list = std::make_shared<MIDIObjectList>();
        if (source != 0) {
            auto o = std::make_shared<MIDIObject>();
            o->object = source;
            o->io = 1;
            o->uid = getID(source);
            o->name = getName(source);
            o->active = true;
            list->push_back(o);
            safeprint(" MIDI INPUT " + o->name + " : true");
        }
        // Publishes a copy after each source, because the working list still grows and a list
        // already handed to readers must not change. The copies share their entries, so a flag set
        // later is seen in each of them.
        inputs_.store(std::make_shared<const MIDIObjectList>(*list));
    }
}

void MIDIConnection::disconnectAllInputs() {
    if (inputPortRef_ == 0) {
        safeprint(kLog + "disconnectAllInputs(): Warnung: Der MIDI IN Port ist nicht initialisiert.");
        return;
    }
    if (!isInportConnected_) return;
    const std::size_t n = cm::MIDIGetNumberOfSources();
    safeprint(kLog + "disconnectAllInputs(): Info: Es gibt momentan " + std::to_string(n) + " MIDI Quellen.");
    const std::string port = std::to_string(inputPortRef_.load());
    for (std::size_t i = 0; i < n; ++i) {
        const cm::MIDIEndpointRef source = cm::MIDIGetSource(i);
        const cm::OSStatus status = cm::MIDIPortDisconnectSource(inputPortRef_, source);
        // Unlike `connectAllInputs`, an error here does not end the loop; the remaining sources
        // are still disconnected.
        if (status == cm::noErr) {
            safeprint(kLog + "disconnectAllInputs(): Info: Die MIDI Quelle '" + std::to_string(source) +
                      "' wurde vom IN Port '" + port + "' getrennt.");
        } else {
            safeprint(kLog + "disconnectAllInputs(): Fehler: Die MIDI Quelle '" + std::to_string(source) +
                      "' konnte nicht von MIDI IN Port '" + port + "' getrennt werden.");
            osStatusName(status);
        }
    }
    // The list is emptied whatever the single results were. With the away set cleared as well, the
    // next `refreshInputs` lists the sources as switched off.
    inputs_.store(std::make_shared<const MIDIObjectList>());
    awayInputs_.clear();
}

void MIDIConnection::setOutputActive(cm::MIDIEndpointRef destination, bool active) {
    // Done before the search, so a destination that is absent at the moment can be switched off as
    // well and does not come back active.
    if (!active) awayOutputs_.erase(destination);
    for (const auto& e : *outputs_.load()) {
        if (e->object != destination) continue;
        // What sending there needs (a connected output port) is made here, not by the first message: that
        // may come from the audio thread, which must not wait for the server.
        if (active && outputPortRef_ != 0) {
            if (const cm::OSStatus status = cm::MIDIPortPrepareSend(outputPortRef_, destination); status != cm::noErr) {
                safeprint(kLog + "setOutputActive(): Fehler: Das MIDI Ziel '" + e->name + "' ist nicht erreichbar.");
                osStatusName(status);
            }
        }
        // Order matters on both ways: switching on prepares the connection before the ref is
        // published, and switching off publishes the list without it before the connection is
        // released. A failed preparation is only logged; the destination is switched on all the
        // same.
        e->active = active;
        publishActiveOutputs();
        // Switched off: the output port's connection to the destination goes too.
        if (!active && outputPortRef_ != 0) {
            if (const cm::OSStatus status = cm::MIDIPortReleaseSend(outputPortRef_, destination); status != cm::noErr) {
                safeprint(kLog + "setOutputActive(): Fehler: Die Verbindung zum MIDI Ziel '" + e->name +
                          "' konnte nicht getrennt werden.");
                osStatusName(status);
            }
        }
        return;
    }
}

// ---------------------------------------------------------------- properties

std::int64_t MIDIConnection::getID(cm::MIDIObjectRef object) {
    // The result 0 covers a failed query as well as a missing or non-integer property, so 0 cannot
    // be used to tell objects apart.
    fnd::PlistValue props;
    const cm::OSStatus status = cm::MIDIObjectGetProperties(object, &props, true);
    osStatusName(status);
    if (status != cm::noErr) {
        safeprint(kLog + "getID(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.");
        return 0;
    }
    const fnd::PlistValue* uid = props.find(cm::kMIDIPropertyUniqueID);
    return uid != nullptr && uid->integer() ? *uid->integer() : 0;
}

// Failures come back as placeholder texts, not as an empty string. `refresh` reads the display
// name instead, so the same source can carry another name depending on which method built the
// list.
std::string MIDIConnection::getName(cm::MIDIObjectRef object) {
    fnd::PlistValue props;
    const cm::OSStatus status = cm::MIDIObjectGetProperties(object, &props, true);
    osStatusName(status);
    if (status != cm::noErr) {
        safeprint(kLog + "getName(): Fehler: Die Eigenschaften des MIDI Objektes konnten nicht ermittelt werden.");
        return "<has no name>";
    }
    if (!props.isDictionary()) return "<has no name>";
    const fnd::PlistValue* name = props.find(cm::kMIDIPropertyName);
    if (name == nullptr) return "<no name property>";
    return name->string() ? *name->string() : "<has no name>";
}

// ---------------------------------------------------------------- input

void* MIDIConnection::sourceKey(cm::MIDIEndpointRef source) {
    // The ref's number itself is stored in the pointer. Nothing is allocated and it must never be
    // dereferenced, only cast back.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(source));
}

void MIDIConnection::readPackets(const cm::MIDIPacketList* list, const void* source) {
    const cm::MIDIPacket* packet = &list->packet[0];
    // Packets vary in length, so the next one is found from the current one and not by index. The
    // step after the last packet only computes a pointer that is not read.
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = cm::MIDIPacketNext(packet))
        handleMIDIMessageCallback(*packet, source);
    if (!midiThru_) return;
    for (const auto& e : *outputs_.load()) {
        if (!e->active) continue;
        osStatusName(cm::MIDIReceived(e->object, list));
    }
}

// ---------------------------------------------------------------- output

std::uint16_t MIDIConnection::shortMessageLength(std::uint8_t first) {
    // Counts the status byte too. The channel in the low four bits is masked off: 0xC5 becomes
    // 0xC0 and gives 2, while 0x95 gives 3.
    if (first >= 0x80 && first < 0xF0) return (first & 0xF0) == 0xC0 || (first & 0xF0) == 0xD0 ? 2 : 3;
    switch (first) {
        case 0xF1:
        case 0xF3: return 2;
        case 0xF2: return 3;
        // Other system messages are the status byte alone, so 0xF8 gives 1. A value below 0x80 is
        // no status byte and gets the full 3.
        default: return first >= 0xF0 ? 1 : 3;
    }
}

void MIDIConnection::sendPacket(cm::MIDIEndpointRef destination, const std::uint8_t* bytes, std::uint16_t length,
                                cm::MIDITimeStamp timestamp) {
    // A one-packet list of its own for every send, on the stack.
    alignas(8) std::uint8_t storage[sizeof(cm::MIDIPacketList)];
    auto* list = reinterpret_cast<cm::MIDIPacketList*>(storage);
    cm::MIDIPacket* packet = cm::MIDIPacketListInit(list);
    // The storage has room for one packet; `sendMidiMessage` passes 3 bytes at most, which fits.
    cm::MIDIPacketListAdd(list, sizeof storage, packet, timestamp, length, bytes);
    const cm::OSStatus status = cm::MIDISend(outputPortRef_, destination, list);
    if (status == cm::noErr) return;
    // Building the normal log line allocates strings, which the audio thread must not do, so there
    // the fixed text is posted without the status code.
    if (fnd::RealtimeThread::isCurrent()) {
        // No allocation here: the line goes through the render log's ring.
        fnd::RenderLog::post("MIDIConnectivity::sendMidiMessage(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.");
        return;
    }
    safeprint(kLog + "sendMidiMessage(): Fehler: Die MIDI Nachricht konnte nicht gesendet werden.");
    osStatusName(status);
}

void MIDIConnection::sendMidiMessage(cm::MIDIEndpointRef destination, std::uint8_t status, std::uint8_t channel,
                                     std::uint8_t data1, std::uint8_t data2, cm::MIDITimeStamp timestamp) {
    // The sum forms the status byte only if `status` has its low four bits clear and `channel` is
    // 0 to 15: 0x90 + 5 is 0x95, but 0x90 + 16 would be 0xA0, another kind of message.
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(status + channel), data1, data2};
    // The length decides what leaves: for 0xC5 it is 2, so `data2` is ignored.
    sendPacket(destination, bytes, shortMessageLength(bytes[0]), timestamp);
}

void MIDIConnection::sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                                     std::uint8_t data2, cm::MIDITimeStamp timestamp) {
    // Any thread, the audio thread included: the switched-on destinations are read without a lock.
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(status + channel), data1, data2};
    const std::uint16_t length = shortMessageLength(bytes[0]);
    activeOutputs_.forEach([&](cm::MIDIEndpointRef destination) { sendPacket(destination, bytes, length, timestamp); });
}

std::unique_ptr<std::uint8_t[]> MIDIConnection::copyBytes(const std::vector<std::uint8_t>& bytes) {
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

namespace {

bool sysExLengthAccepted(std::uint32_t length, const std::vector<std::uint8_t>& data) {
    // `length` may be smaller than the data, and then only the first bytes are sent: 4 of 6, for
    // instance. A larger one would make the service read past the copy.
    if (length == 0 || length > data.size() || length > cm::kMIDIMaxSysexBytes) {
        safeprint(kLog + "sendSysEx(): Fehler: Ungültige Länge " + std::to_string(length) + " einer SysEx Nachricht (" +
                  std::to_string(data.size()) + " Bytes).");
        return false;
    }
    return true;
}

// Core MIDI sends SysEx in the background and reads the request and its bytes until it completes.
// Both therefore live here together, and the queue holds the struct by pointer so that its address
// stays the same.
struct SysExRequest {
    cm::MIDISysexSendRequest request;
    std::shared_ptr<std::uint8_t[]> bytes;
};

// Process-wide, touched on the main queue only.
std::deque<std::unique_ptr<SysExRequest>>& sysExRequests() {
    static std::deque<std::unique_ptr<SysExRequest>> requests;
    return requests;
}

// Starts the request at the front and leaves it there while it is being sent; the completion
// removes it. The loop goes round only after a refusal: with three waiting and the first refused,
// the second is started and two remain queued.
void continueSysExQueue() {
    auto& requests = sysExRequests();
    while (!requests.empty()) {
        SysExRequest& first = *requests.front();
        const cm::OSStatus status = cm::MIDISendSysex(&first.request);
        if (status == cm::noErr) {
            safeprint("-> (STACK) MIDI SYSEX OUT");
            return;
        }
        // A refused request is dropped with its bytes, and the next one goes.
        safeprint("onSysExCompleteCallback() : ERROR: THE SYSEX message could not be sent.");
        MIDIConnection::osStatusName(status);
        // Frees what `first` refers to, so it must not be used after this.
        requests.pop_front();
    }
}

}  // namespace

void MIDIConnection::sendSysEx(cm::MIDIEndpointRef destination, std::uint32_t length,
                               const std::vector<std::uint8_t>& data) {
    if (!sysExLengthAccepted(length, data)) return;
    // The request is sent later from the main queue, so the bytes are copied now and the caller
    // may drop or change its vector at once.
    auto copy = copyBytes(data);
    if (!copy) return;
    fnd::MainQueue::async([this, destination, length, bytes = std::shared_ptr<std::uint8_t[]>(std::move(copy))] {
        enqueueSysExRequest(destination, bytes, length);
    });
}

void MIDIConnection::sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data) {
    const MIDIObjectListPtr list = outputs_.load();
    if (list->empty()) return;
    if (!sysExLengthAccepted(length, data)) return;
    for (const auto& e : *list) {
        if (!e->active) continue;
        // Each destination gets a copy and a request of its own, so one can finish and be freed
        // while another is still waiting.
        std::shared_ptr<std::uint8_t[]> copy = copyBytes(data);
        fnd::MainQueue::async(
            [this, destination = e->object, length, copy] { enqueueSysExRequest(destination, copy, length); });
    }
}

void MIDIConnection::enqueueSysExRequest(cm::MIDIEndpointRef destination, std::shared_ptr<std::uint8_t[]> data,
                                         std::uint32_t length) {
    auto request = std::make_unique<SysExRequest>();
    request->bytes = std::move(data);
    request->request.destination = destination;
    // Taken from the request's own shared pointer, so the bytes live exactly as long as the
    // request needs them.
    request->request.data = request->bytes.get();
    request->request.bytesToSend = length;
    request->request.complete = false;  // true would ask the service to stop sending at once
    request->request.completionProc = &MIDIConnection::sysExCompletionProc;
    auto& requests = sysExRequests();
    const bool wasEmpty = requests.empty();
    requests.push_back(std::move(request));
    // Only a request that finds the queue empty starts the sending. Otherwise the front one is
    // already on its way and would be sent twice; its completion gets to this one later.
    if (wasEmpty) onSysExCompleteCallback();
}

void MIDIConnection::onSysExCompleteCallback() { continueSysExQueue(); }

void MIDIConnection::sysExCompletionProc(cm::MIDISysexSendRequest* request) {
    // The queue belongs to the main queue, so the completion moves there before touching it.
    fnd::MainQueue::async([request] {
        auto& requests = sysExRequests();
        // The pointer is compared and not followed, so a completion for a request no longer at the
        // front is ignored without reading freed memory.
        if (requests.empty() || &requests.front()->request != request) return;
        // Removed before going on, or `continueSysExQueue` would send the same request again.
        requests.pop_front();
        continueSysExQueue();
    });
}

// Includes the request being sent at the moment. Call it on the main queue, as it reads the queue
// without a lock.
std::size_t MIDIConnection::pendingSysExRequests() { return sysExRequests().size(); }

}  // namespace zq
