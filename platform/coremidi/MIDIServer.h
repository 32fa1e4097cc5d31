#pragma once
// The process's MIDI service behind the MIDI* calls: the object registry, the threads and the
// routing inside the process. Backends announce outside endpoints and deliver input through it;
// tests install a backend and wait for the threads with `flush`.

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/coremidi/MIDIBackend.h"
#include "platform/coremidi/MIDIServices.h"

namespace cm {

// A thread that runs posted tasks in order.
class MIDIWorkerThread {
public:
    explicit MIDIWorkerThread(std::string name);
    ~MIDIWorkerThread();
    void post(std::function<void()> task);
    // Waits until every task posted before the call has run (at once on the worker itself).
    void flush();
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// The receive thread of one client: runs posted deliveries in order and, whenever it is woken, asks
// the backend for the client's input.
class MIDIReceiveThread {
public:
    MIDIReceiveThread(class MIDIServer& server, MIDIClientRef client);
    ~MIDIReceiveThread();
    void post(std::function<void()> task);
    // Realtime-safe (a semaphore post): no lock, no allocation.
    void wake() { sem_post(&state_->semaphore); }
    // Waits until what was posted before has run (at once on the thread itself).
    void flush();
    // Ends the thread; tasks still queued are dropped. Called by the thread itself, it only marks it.
    void stop();
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // What the thread works with: shared with it, so that the thread may outlive this object (a client
    // disposed in its own read block lets go of its receive thread on that very thread).
    struct State {
        State(class MIDIServer& s, MIDIClientRef c);
        ~State();
        class MIDIServer& server;
        MIDIClientRef client;
        sem_t semaphore;
        std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        std::atomic<bool> stopping{false};
    };
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class MIDIServer {
public:
    static MIDIServer& shared();

    // Stops the running backend (disposing every client, port and virtual endpoint) and starts
    // `backend`. Null goes back to the default choice on next use (MIDIDriver.h).
    OSStatus use(std::unique_ptr<MIDIBackend> backend);
    // The running backend, started on first use.
    MIDIBackend* backend();
    // The running backend, or null when none has started yet (starts nothing).
    MIDIBackend* runningBackend() const;

    // ---- for backends (any non-realtime thread)
    // A device with one entity. `wanted`: reuse this reference when it is free (0: a new one).
    MIDIDeviceRef addDevice(const std::string& name, bool external, fnd::PlistDictionary properties = {},
                            MIDIObjectRef wanted = 0);
    MIDIEntityRef firstEntity(MIDIDeviceRef device) const;
    // A source or destination of `entity` (0: an endpoint without device). A source that comes back
    // under the reference it had (`wanted`) is connected again to the input ports it was connected to.
    MIDIEndpointRef addEndpoint(MIDIEntityRef entity, MIDIObjectType type, const std::string& name,
                                fnd::PlistDictionary properties = {}, MIDIObjectRef wanted = 0);
    // Removes an endpoint, or a device with its entities and endpoints, with notifications.
    void removeObject(MIDIObjectRef object);
    // Changes a property and notifies.
    void setProperty(MIDIObjectRef object, const std::string& key, fnd::PlistValue value);
    // Makes property reads of the object fail (kMIDIUnknownEndpoint... as if it had just gone).
    void setPropertyReadsFail(MIDIObjectRef object, bool fail);
    // Sends a list from a source to every input port of this process connected to it.
    void deliverFromSource(MIDIEndpointRef source, const MIDIPacketList* list);
    // The client's receive thread; a backend keeps it to wake the thread from its realtime thread
    // (`wake` takes no lock), after which the thread asks the backend for input (`pollInput`).
    std::shared_ptr<class MIDIReceiveThread> receiveThread(MIDIClientRef client) const;
    // The name a client was created with ("" when there is none).
    std::string clientName(MIDIClientRef client) const;
    std::string portName(MIDIPortRef port) const;
    // The client that owns a port or virtual endpoint (0 when none).
    MIDIClientRef ownerOf(MIDIObjectRef object) const;
    bool isVirtualEndpoint(MIDIObjectRef object) const;
    bool exists(MIDIObjectRef object) const;

    // Waits until the notify thread and every receive thread have handled what was queued before.
    void flush();

    // ---- the calls of MIDIServices.h
    OSStatus clientCreate(const std::string& name, MIDIClientRef* out, MIDINotifyBlock notify);
    OSStatus clientDispose(MIDIClientRef client);
    OSStatus portCreate(MIDIClientRef client, const std::string& name, MIDIPortRef* out, MIDIReadBlock read,
                        bool input);
    OSStatus portDispose(MIDIPortRef port);
    OSStatus connect(MIDIPortRef port, MIDIEndpointRef source, void* refCon);
    OSStatus disconnect(MIDIPortRef port, MIDIEndpointRef source);
    ItemCount count(MIDIObjectType type, bool external) const;
    MIDIObjectRef at(MIDIObjectType type, bool external, ItemCount index) const;
    ItemCount childCount(MIDIObjectRef parent, MIDIObjectType type) const;
    MIDIObjectRef child(MIDIObjectRef parent, MIDIObjectType type, ItemCount index) const;
    OSStatus parentOf(MIDIObjectRef object, MIDIObjectType type, MIDIObjectRef* out) const;
    OSStatus typeOf(MIDIObjectRef object, MIDIObjectType* out) const;
    OSStatus virtualCreate(MIDIClientRef client, const std::string& name, MIDIEndpointRef* out, MIDIReadBlock read,
                           bool destination);
    OSStatus endpointDispose(MIDIEndpointRef endpoint);
    OSStatus getProperty(MIDIObjectRef object, const std::string& key, fnd::PlistValue* out) const;
    OSStatus setPropertyChecked(MIDIObjectRef object, const std::string& key, fnd::PlistValue value);
    OSStatus getProperties(MIDIObjectRef object, fnd::PlistValue* out, bool deep) const;
    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list);
    OSStatus prepareSend(MIDIPortRef port, MIDIEndpointRef destination);
    OSStatus releaseSend(MIDIPortRef port, MIDIEndpointRef destination);
    OSStatus received(MIDIEndpointRef source, const MIDIPacketList* list);
    OSStatus sendSysex(MIDISysexSendRequest* request);

    // Asks the backend for the client's input (on its receive thread).
    void pollClient(MIDIClientRef client);

private:
    // For a send to `destination` through `port`: the status of the pair, and the backend that makes or lets
    // go of the way to it (none for a destination of this process).
    OSStatus outsideSend(MIDIPortRef port, MIDIEndpointRef destination, MIDIBackend** backend) const;
    MIDIServer();
    ~MIDIServer();

    enum class Kind { client, inputPort, outputPort, device, entity, endpoint };
    struct Object {
        MIDIObjectRef ref = 0;
        Kind kind = Kind::device;
        MIDIObjectType type = kMIDIObjectType_Other;
        MIDIObjectRef parent = 0;
        MIDIClientRef owner = 0;  // ports and virtual endpoints
        bool failReads = false;
        fnd::PlistDictionary properties;
        std::vector<MIDIObjectRef> children;
        std::shared_ptr<MIDIReadBlock> read;          // input ports, virtual destinations
        std::map<MIDIEndpointRef, void*> connections;  // input ports: source -> reference constant
        // Input ports: outside sources connected when they went; the connection is made again when a
        // source comes back under the same reference (a device plugged in again).
        std::map<MIDIEndpointRef, void*> dormant;
    };
    struct Client {
        std::shared_ptr<MIDINotifyBlock> notify;
        std::shared_ptr<MIDIReceiveThread> receiver;
        bool disposing = false;
    };

    MIDIBackend* startedBackend(std::unique_lock<std::mutex>& lock);
    MIDIObjectRef newRef(MIDIObjectRef wanted);
    // Removes a client and its object; returns its receive thread, to be stopped outside the lock.
    std::shared_ptr<MIDIReceiveThread> forgetClient(MIDIClientRef client);
    void notifyAll(std::shared_ptr<const MIDINotification> message, bool thenSetupChanged);
    void notifyAdded(const Object& child, bool added);
    void removeLocked(MIDIObjectRef ref, std::vector<std::shared_ptr<const MIDINotification>>& out);
    void deliverTo(MIDIObjectRef portOrDestination, const MIDIPacketList* list, void* refCon);
    std::string nameLocked(MIDIObjectRef ref) const;
    fnd::PlistDictionary propertiesLocked(const Object& o, bool deep) const;

    // The names objects had, for log lines that name them by number (kept after an object goes, bounded);
    // under its own lock, which nothing holds while it logs.
    void rememberName(MIDIObjectRef ref, const std::string& name);
    std::optional<std::string> rememberedName(MIDIObjectRef ref) const;
    mutable std::mutex namesMutex_;
    std::unordered_map<MIDIObjectRef, std::string> names_;

    mutable std::mutex mutex_;
    std::condition_variable disposed_;  // a client's disposal has finished
    std::unordered_map<MIDIObjectRef, Object> objects_;
    std::map<MIDIClientRef, Client> clients_;
    std::vector<MIDIEndpointRef> sources_, destinations_;
    std::vector<MIDIDeviceRef> devices_, externalDevices_;
    MIDIObjectRef next_ = 0x10000;
    std::unique_ptr<MIDIBackend> backend_;
    bool started_ = false;
    // The started backend for real-time senders, read without the lock; `realtimeSenders_` counts those
    // inside it, so that a backend is let go only once none is.
    std::atomic<MIDIBackend*> realtimeBackend_{nullptr};
    std::atomic<int> realtimeSenders_{0};
    std::unique_ptr<MIDIWorkerThread> notifyThread_;
    std::unique_ptr<MIDIWorkerThread> sysexThread_;
};

}  // namespace cm
