/*
 * Keeps the clients, ports, devices, entities and endpoints in one table under one mutex and
 * routes packet lists between them and the backend. Lists for a virtual destination, or from a
 * virtual source to a connected input port, are copied and posted to the owning client's receive
 * thread; that thread also polls the backend for outside input. Notifications and system-exclusive
 * messages have a worker thread each. The mutex is released before backend methods and client
 * blocks run, since both may call back in. Sends from a real-time thread bypass the table and the
 * mutex.
 */
#include "platform/coremidi/MIDIServer.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "platform/coremidi/MIDIDriver.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "platform/foundation/RealtimeThread.h"

namespace cm {

namespace {

// A packet list copied into 4-byte aligned storage, for handing to another thread.
std::shared_ptr<const std::vector<std::uint32_t>> copyList(const MIDIPacketList* list) {
    const ByteCount size = MIDIPacketListSize(list);
    // Rounds up to whole words: 17 bytes take 5 words. The alignment matters beyond access speed,
    // because MIDIPacketNext rounds addresses and not offsets; on another alignment the walker
    // would look for the packets in the wrong places.
    auto copy = std::make_shared<std::vector<std::uint32_t>>((size + 3) / 4);
    std::memcpy(copy->data(), list, size);
    return copy;
}

const MIDIPacketList* asList(const std::vector<std::uint32_t>& storage) {
    // The result points into the storage, so whoever uses it must keep the storage alive; the
    // posted tasks do so by capturing the shared pointer.
    return reinterpret_cast<const MIDIPacketList*>(storage.data());
}

// An endpoint under an external entity carries the External variant of its type, so tests for the
// direction must accept both.
bool isSourceType(MIDIObjectType t) { return t == kMIDIObjectType_Source || t == kMIDIObjectType_ExternalSource; }
bool isDestinationType(MIDIObjectType t) {
    return t == kMIDIObjectType_Destination || t == kMIDIObjectType_ExternalDestination;
}

std::uint32_t fnv1a(const std::string& text) {
    // 32-bit FNV-1a: XOR each byte, then multiply modulo 2^32. The same text gives the same value
    // in every run, which keeps the unique IDs made from names stable.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

// ---------------------------------------------------------------- worker and receive threads

MIDIWorkerThread::MIDIWorkerThread(std::string name) : name_(std::move(name)) {
    // Started in the body and not in the initializer list, so that the name and the other members
    // exist before run() uses them.
    thread_ = std::thread([this] { run(); });
}

MIDIWorkerThread::~MIDIWorkerThread() {
    {
        // Set under the mutex, or the worker could test its condition just before the change, go
        // to sleep just after the wake-up and miss it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (isCurrent()) thread_.detach();
        else thread_.join();
    }
}

// Tasks run one at a time in the order posted; flush() relies on that.
void MIDIWorkerThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Posts a marker task and waits until it has run; as the queue is first in, first out, whatever
// was posted earlier is done by then. On the worker itself it returns at once, because the marker
// could not run while the worker waits for it.
void MIDIWorkerThread::flush() {
    if (isCurrent()) return;
    std::promise<void> done;
    auto future = done.get_future();
    post([&done] { done.set_value(); });
    future.wait();
}

void MIDIWorkerThread::run() {
    // Linux limits a thread name to 16 bytes with its terminator; a longer one would be refused,
    // so it is cut to 15.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Stopping takes effect only once the queue is empty, so tasks posted before the
        // destructor still run and a waiting flush() is released.
        if (tasks_.empty() && stopping_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked while the task runs, so that the task itself may post and other threads are not
        // held up.
        lock.unlock();
        task();
        lock.lock();
    }
}

// The semaphore starts at 0 and is private to the process: the thread sleeps until the first wake.
MIDIReceiveThread::State::State(MIDIServer& s, MIDIClientRef c) : server(s), client(c) { sem_init(&semaphore, 0, 0); }

MIDIReceiveThread::State::~State() { sem_destroy(&semaphore); }

MIDIReceiveThread::MIDIReceiveThread(MIDIServer& server, MIDIClientRef client)
    : state_(std::make_shared<State>(server, client)) {
    // The thread holds its own share of the state, not a pointer to this object, and so may
    // outlive it.
    thread_ = std::thread([state = state_] { run(state); });
}

MIDIReceiveThread::~MIDIReceiveThread() {
    stop();
    // Stopped from the thread itself (a client disposed in its own read block): it ends on its own,
    // with the state it shares.
    if (thread_.joinable()) thread_.detach();
}

void MIDIReceiveThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    wake();
}

void MIDIReceiveThread::flush() {
    // There is no wait on the receive thread itself, where it would never end, nor once stopping
    // has begun.
    if (isCurrent() || state_->stopping) return;
    std::promise<void> done;
    auto future = done.get_future();
    post([&done] { done.set_value(); });
    future.wait();
}

void MIDIReceiveThread::stop() {
    // Only the first call does the work; a later one returns at once, without waiting for the
    // thread to end.
    if (state_->stopping.exchange(true)) return;
    wake();
    // A thread cannot join itself. It leaves its loop after the current task or poll, and the
    // destructor detaches it.
    if (isCurrent()) return;
    if (thread_.joinable()) thread_.join();
}

// Each wake runs the queued tasks and then polls the backend once for the client's outside input,
// so both kinds of delivery reach the client's blocks on this one thread, one after the other.
void MIDIReceiveThread::run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), "midi-receive");
    for (;;) {
        // A signal can interrupt the wait without a wake having come; then it is simply repeated.
        while (sem_wait(&state->semaphore) != 0 && errno == EINTR) {
        }
        // Tested before the queue: when stopping, the tasks left are still run, but the backend is
        // not polled again.
        if (state->stopping.load()) {
            // Let waiting flushes go.
            std::deque<std::function<void()>> left;
            {
                std::lock_guard lock(state->mutex);
                // Swapped out so that the tasks run without the mutex, which a task needs if it
                // posts.
                left.swap(state->tasks);
            }
            for (auto& t : left) t();
            return;
        }
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(state->mutex);
                // One pass may empty the queue for several wakes; the later ones find nothing here
                // and only poll.
                if (state->tasks.empty()) break;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            task();
        }
        state->server.pollClient(state->client);
    }
}

// ---------------------------------------------------------------- input a renderer already took

namespace {
// One flag for each thread: a delivery marked on one client's receive thread does not mark those
// running on others.
thread_local bool renderedInput = false;
}  // namespace

bool MIDIInputIsRendered() { return renderedInput; }

// The old value is saved before it is overwritten, so scopes nest: an inner scope's end restores
// the outer one's value and not plain false.
MIDIRenderedInputScope::MIDIRenderedInputScope(bool rendered) : previous_(renderedInput) { renderedInput = rendered; }

MIDIRenderedInputScope::~MIDIRenderedInputScope() { renderedInput = previous_; }

// ---------------------------------------------------------------- server

MIDIServer& MIDIServer::shared() {
    static MIDIServer* server = new MIDIServer();  // lives until the process ends
    return *server;
}

MIDIServer::MIDIServer() {
    // Lets other code turn a reference into a name. The lookup takes namesMutex_ and not mutex_,
    // so it also works while the table is locked.
    fnd::setObjectNamer([this](std::uint32_t ref) { return rememberedName(ref); });
}
MIDIServer::~MIDIServer() = default;

// Names are kept apart from the objects and stay after an object is removed, so a late message can
// still name it. Callers may hold mutex_; the order is mutex_ first, then namesMutex_.
void MIDIServer::rememberName(MIDIObjectRef ref, const std::string& name) {
    std::lock_guard lock(namesMutex_);
    // At 4096 names a new reference empties the whole map, names of live objects included;
    // renaming a known reference does not.
    if (names_.size() >= 4096 && names_.count(ref) == 0) names_.clear();  // bounded over a long session
    names_[ref] = name;
}

std::optional<std::string> MIDIServer::rememberedName(MIDIObjectRef ref) const {
    std::lock_guard lock(namesMutex_);
    auto it = names_.find(ref);
    // An empty name counts as none, the same as an unknown reference.
    if (it == names_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Replaces the backend in a fixed order: dispose the clients while the old backend can still be
// told, finish the system-exclusive queue, shut out real-time senders, stop the old backend, clear
// the table, start the new one. A null backend only stops the service; the next call that needs a
// backend then chooses one from the environment.
OSStatus MIDIServer::use(std::unique_ptr<MIDIBackend> backend) {
    std::vector<MIDIClientRef> clients;
    {
        std::lock_guard lock(mutex_);
        // Only the references are collected here, because clientDispose takes the mutex itself and
        // changes clients_.
        for (auto& [ref, c] : clients_) clients.push_back(ref);
    }
    for (auto ref : clients) clientDispose(ref);
    std::unique_ptr<MIDIBackend> old;
    std::unique_ptr<MIDIWorkerThread> oldNotify, oldSysex;
    {
        std::lock_guard lock(mutex_);
        old = std::move(backend_);
        oldNotify = std::move(notifyThread_);
        oldSysex = std::move(sysexThread_);
        started_ = false;
    }
    // The queued tasks hold a plain pointer to the old backend, so they have to finish before it
    // is stopped and destroyed.
    if (oldSysex) oldSysex->flush();
    // A sender raises realtimeSenders_ before it loads this pointer. Once null is stored, a sender
    // has either been counted, and is waited for below, or will load null and be refused. Waiting
    // before storing would let a new sender slip in.
    realtimeBackend_.store(nullptr);
    while (realtimeSenders_.load() != 0) std::this_thread::yield();
    if (old) old->stop();
    // Ending the worker runs its remaining tasks, and those lock mutex_; it must therefore happen
    // with the mutex free.
    oldNotify.reset();
    oldSysex.reset();
    {
        std::lock_guard lock(mutex_);
        // What the old backend announced goes without removal notifications; there are no clients
        // left to tell.
        objects_.clear();
        sources_.clear();
        destinations_.clear();
        devices_.clear();
        externalDevices_.clear();
        backend_ = std::move(backend);
    }
    if (!backend_) return noErr;
    std::unique_lock lock(mutex_);
    return startedBackend(lock) != nullptr ? noErr : kMIDIServerStartErr;
}

// Called with the mutex held and returns with it held, but releases it while the backend starts. A
// caller must not rely on anything it read from the table before the call.
MIDIBackend* MIDIServer::startedBackend(std::unique_lock<std::mutex>& lock) {
    if (started_) return backend_.get();
    if (!backend_) {
        // A driver name in the environment that is not known does not stop the service: it is
        // logged and the virtual bus is used.
        auto kind = chooseMIDIDriver("");
        if (!kind) {
            fnd::Log::writeLine("MIDI: " + kind.error().description);
            kind = MIDIDriverKind::virtualBus;
        }
        backend_ = makeMIDIBackend(*kind);
    }
    // Made before the backend starts, because start() announces endpoints and notifyAll drops
    // messages while there is no notify thread.
    notifyThread_ = std::make_unique<MIDIWorkerThread>("midi-notify");
    sysexThread_ = std::make_unique<MIDIWorkerThread>("midi-sysex");
    // Set before the mutex is released, so that a call arriving during start() gets this backend
    // and does not start it a second time.
    started_ = true;
    MIDIBackend* backend = backend_.get();
    // start() calls addDevice and addEndpoint on this server, and those lock the mutex.
    lock.unlock();
    const OSStatus status = backend->start(*this);
    lock.lock();
    if (status != noErr) {
        // backend_ is kept, so a later call tries to start the same backend again.
        started_ = false;
        return nullptr;
    }
    // Only a backend that has started is opened to real-time senders; until then they get
    // kMIDINotPermitted.
    realtimeBackend_.store(backend);
    return backend;
}

MIDIBackend* MIDIServer::backend() {
    std::unique_lock lock(mutex_);
    return startedBackend(lock);
}

// Unlike backend(), this does not start anything: null means that the service is not running.
MIDIBackend* MIDIServer::runningBackend() const {
    std::lock_guard lock(mutex_);
    return started_ ? backend_.get() : nullptr;
}

// Needs the mutex held. A wanted reference is granted only if it is not 0 and not in use;
// otherwise the caller gets another one without being told, which is why addEndpoint compares the
// result with what it asked for.
MIDIObjectRef MIDIServer::newRef(MIDIObjectRef wanted) {
    if (wanted != 0 && objects_.count(wanted) == 0) return wanted;
    do {
        ++next_;
        // 0 means no object, so a counter that wraps round to 0 goes on at 0x10000, skipping
        // references still in use.
        if (next_ == 0) next_ = 0x10000;
    } while (objects_.count(next_) != 0);
    return next_;
}

// Called with the mutex held. The clients are chosen now, but each is looked up again when the
// task runs, so one disposed in between is not called. The client that caused the change is told
// as well.
void MIDIServer::notifyAll(std::shared_ptr<const MIDINotification> message, bool thenSetupChanged) {
    std::vector<MIDIClientRef> targets;
    for (auto& [ref, c] : clients_) targets.push_back(ref);
    if (!notifyThread_ || targets.empty()) return;
    auto setup = std::make_shared<MIDINotification>();
    setup->messageID = kMIDIMsgSetupChanged;
    notifyThread_->post([this, targets, message, setup, thenSetupChanged] {
        for (auto ref : targets) {
            std::shared_ptr<MIDINotifyBlock> block;
            {
                std::lock_guard lock(mutex_);
                auto it = clients_.find(ref);
                if (it != clients_.end()) block = it->second.notify;
            }
            // A client may have been created without a notify block.
            if (!block || !*block) continue;
            // Called unlocked on a shared copy: the block may call the service, and disposing the
            // client does not destroy the block under way.
            if (message) (*block)(message.get());
            if (thenSetupChanged) (*block)(setup.get());
        }
    });
}

void MIDIServer::notifyAdded(const Object& child, bool added) {
    auto n = std::make_shared<MIDIObjectAddRemoveNotification>();
    n->messageID = added ? kMIDIMsgObjectAdded : kMIDIMsgObjectRemoved;
    n->messageSize = sizeof(MIDIObjectAddRemoveNotification);
    n->child = child.ref;
    n->childType = child.type;
    // Needs the child's parent still in the table; a device or a virtual endpoint has none, and
    // the parent fields are then left as they were made.
    auto parent = objects_.find(child.parent);
    if (parent != objects_.end()) {
        n->parent = parent->second.ref;
        n->parentType = parent->second.type;
    }
    notifyAll(n, true);
}

// Makes a device together with one entity of the same name, to which addEndpoint can then attach
// endpoints. Only the device is announced.
MIDIDeviceRef MIDIServer::addDevice(const std::string& name, bool external, fnd::PlistDictionary properties,
                                    MIDIObjectRef wanted) {
    std::unique_lock lock(mutex_);
    Object device;
    device.ref = newRef(wanted);
    device.kind = Kind::device;
    device.type = external ? kMIDIObjectType_ExternalDevice : kMIDIObjectType_Device;
    device.properties = std::move(properties);
    device.properties[kMIDIPropertyName] = name;
    if (!device.properties.count(kMIDIPropertyUniqueID))
        device.properties[kMIDIPropertyUniqueID] = std::int64_t(std::int32_t(fnv1a("device:" + name)));
    Object entity;
    entity.ref = newRef(0);
    entity.kind = Kind::entity;
    entity.type = external ? kMIDIObjectType_ExternalEntity : kMIDIObjectType_Entity;
    entity.parent = device.ref;
    entity.properties[kMIDIPropertyName] = name;
    device.children.push_back(entity.ref);
    // Taken now because the device is moved into the table below.
    const MIDIDeviceRef ref = device.ref;
    rememberName(ref, name);
    (external ? externalDevices_ : devices_).push_back(ref);
    objects_[entity.ref] = std::move(entity);
    objects_[ref] = std::move(device);
    notifyAdded(objects_[ref], true);
    return ref;
}

MIDIEntityRef MIDIServer::firstEntity(MIDIDeviceRef device) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(device);
    if (it == objects_.end() || it->second.children.empty()) return 0;
    return it->second.children.front();
}

// Adds a source or destination and announces it. Entity 0 makes one without a parent, as
// virtualCreate does. A backend that passes the reference an outside source had before also brings
// back the connections to it.
MIDIEndpointRef MIDIServer::addEndpoint(MIDIEntityRef entity, MIDIObjectType type, const std::string& name,
                                        fnd::PlistDictionary properties, MIDIObjectRef wanted) {
    std::unique_lock lock(mutex_);
    Object e;
    e.ref = newRef(wanted);
    e.kind = Kind::endpoint;
    e.type = type;
    e.properties = std::move(properties);
    e.properties[kMIDIPropertyName] = name;
    auto parent = objects_.find(entity);
    if (parent != objects_.end()) {
        e.parent = entity;
        parent->second.children.push_back(e.ref);
        // Only the stored type becomes external. The parameter stays plain and goes on deciding
        // the list and the hash prefix below.
        if (parent->second.type == kMIDIObjectType_ExternalEntity)
            e.type = type == kMIDIObjectType_Source ? kMIDIObjectType_ExternalSource : kMIDIObjectType_ExternalDestination;
    }
    if (!e.properties.count(kMIDIPropertyDisplayName)) {
        std::string device = parent != objects_.end() ? nameLocked(parent->second.parent) : std::string();
        // Device Synth with endpoint Out shows as "Synth Out"; when both are called Synth it is
        // just "Synth".
        e.properties[kMIDIPropertyDisplayName] = device.empty() || device == name ? name : device + " " + name;
    }
    if (!e.properties.count(kMIDIPropertyUniqueID)) {
        // The prefix gives a source and a destination of the same name different starting values.
        auto id = std::int32_t(fnv1a((type == kMIDIObjectType_Source ? "source:" : "destination:") + name));
        // After each step the whole table is scanned again, since the next number may belong to an
        // object already passed: with 5 and 6 taken, a start at 5 ends at 7.
        for (bool clash = true; clash;) {
            clash = false;
            for (auto& [r, o] : objects_) {
                auto v = o.properties.find(kMIDIPropertyUniqueID);
                if (v != o.properties.end() && v->second.integer() && *v->second.integer() == id) {
                    clash = true;
                    ++id;
                    break;
                }
            }
        }
        e.properties[kMIDIPropertyUniqueID] = std::int64_t(id);
    }
    const MIDIEndpointRef ref = e.ref;
    if (const auto* shown = e.properties[kMIDIPropertyDisplayName].string()) rememberName(ref, *shown);
    // These lists hold external and virtual endpoints alike, in the order added; that order is the
    // index clients use.
    if (type == kMIDIObjectType_Source) sources_.push_back(ref);
    else destinations_.push_back(ref);
    objects_[ref] = std::move(e);
    notifyAdded(objects_[ref], true);
    // A source back under its old reference: the input ports that listened to it when it went listen again.
    std::vector<MIDIPortRef> listening;
    // Equal only if newRef granted the wanted reference. If another object had taken it, the
    // source gets a new one and nothing is reconnected.
    if (ref == wanted && isSourceType(objects_[ref].type)) {
        for (auto& [r, o] : objects_) {
            auto d = o.dormant.find(ref);
            if (o.kind != Kind::inputPort || d == o.dormant.end()) continue;
            // The reference constant given at the original connect is restored, so the read block
            // sees the same value as before.
            o.connections[ref] = d->second;
            o.dormant.erase(d);
            listening.push_back(r);
        }
    }
    // Also set during the backend's own start(), because started_ is already true then.
    MIDIBackend* backend = started_ ? backend_.get() : nullptr;
    lock.unlock();
    for (auto port : listening) {
        const OSStatus status = backend != nullptr ? backend->connectSource(port, ref) : kMIDIServerStartErr;
        if (status == noErr) continue;
        fnd::Log::writeLine(fmt::format("MIDI: the source \"{}\" came back but could not be connected again to the "
                                        "port \"{}\" (status {})",
                                        name, portName(port), status));
        // The connection entered above is taken out again. As its dormant entry is gone too, the
        // port does not wait for a further return of this source.
        std::lock_guard again(mutex_);
        if (auto p = objects_.find(port); p != objects_.end()) p->second.connections.erase(ref);
    }
    return ref;
}

// Removes an object and, first, its children; needs the mutex held. Since out stays filled through
// the recursion, removing a device with two sources yields one notification, for the device.
void MIDIServer::removeLocked(MIDIObjectRef ref, std::vector<std::shared_ptr<const MIDINotification>>& out) {
    auto it = objects_.find(ref);
    if (it == objects_.end()) return;
    if (out.empty() && (it->second.kind == Kind::endpoint || it->second.kind == Kind::device)) {
        // Only the object removed is announced; its entities and endpoints go with it.
        auto n = std::make_shared<MIDIObjectAddRemoveNotification>();
        n->messageID = kMIDIMsgObjectRemoved;
        n->messageSize = sizeof(MIDIObjectAddRemoveNotification);
        n->child = ref;
        n->childType = it->second.type;
        if (auto parent = objects_.find(it->second.parent); parent != objects_.end()) {
            n->parent = parent->first;
            n->parentType = parent->second.type;
        }
        out.push_back(n);
    }
    // Iterates over a copy, because each recursive call erases the child from this very list.
    for (auto child : std::vector<MIDIObjectRef>(it->second.children)) removeLocked(child, out);
    // The recursion erased entries from the table, so the iterator is looked up afresh.
    it = objects_.find(ref);
    std::erase(sources_, ref);
    std::erase(destinations_, ref);
    std::erase(devices_, ref);
    std::erase(externalDevices_, ref);
    if (auto parent = objects_.find(it->second.parent); parent != objects_.end())
        std::erase(parent->second.children, ref);
    // Input ports stop listening to a source that goes; one from outside may come back under the same
    // reference, and then they listen again.
    const bool outsideSource = it->second.kind == Kind::endpoint && it->second.owner == 0 && isSourceType(it->second.type);
    for (auto& [r, other] : objects_) {
        auto c = other.connections.find(ref);
        if (c == other.connections.end()) continue;
        // Keeps the reference constant until addEndpoint sees the source again or disconnect gives
        // it up.
        if (outsideSource) other.dormant[ref] = c->second;
        other.connections.erase(c);
    }
    objects_.erase(it);
}

void MIDIServer::removeObject(MIDIObjectRef object) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const MIDINotification>> notes;
    removeLocked(object, notes);
    // An unknown reference leaves the list empty, and nothing is sent.
    if (!notes.empty()) notifyAll(notes.front(), true);
}

// Sets the value without asking who owns the object; calls from clients go through
// setPropertyChecked first.
void MIDIServer::setProperty(MIDIObjectRef object, const std::string& key, fnd::PlistValue value) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return;
    it->second.properties[key] = std::move(value);
    // Read back from the table, as value has been moved from. An endpoint is remembered by its
    // display name, other objects by their plain name.
    if (const auto* text = it->second.properties[key].string();
        text != nullptr && (key == kMIDIPropertyDisplayName || (key == kMIDIPropertyName && it->second.kind != Kind::endpoint)))
        rememberName(object, *text);
    auto n = std::make_shared<MIDIObjectPropertyChangeNotification>();
    n->messageID = kMIDIMsgPropertyChanged;
    n->messageSize = sizeof(MIDIObjectPropertyChangeNotification);
    n->object = object;
    n->objectType = it->second.type;
    n->propertyName = key;
    notifyAll(n, true);
}

void MIDIServer::setPropertyReadsFail(MIDIObjectRef object, bool fail) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    // While set, getProperty and getProperties answer kMIDIObjectNotFound for the object, although
    // it still exists.
    if (it != objects_.end()) it->second.failReads = fail;
}

// The shared pointer keeps the thread object alive for the caller even if the client is disposed
// meanwhile; an unknown client gives null.
std::shared_ptr<MIDIReceiveThread> MIDIServer::receiveThread(MIDIClientRef client) const {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(client);
    return it == clients_.end() ? nullptr : it->second.receiver;
}

// The last step of a delivery. The target is looked up only now, so a list still queued when its
// port or endpoint was removed is dropped. The block runs unlocked on a shared copy and may
// therefore call the service, even to dispose of its own port.
void MIDIServer::deliverTo(MIDIObjectRef portOrDestination, const MIDIPacketList* list, void* refCon) {
    std::shared_ptr<MIDIReadBlock> block;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(portOrDestination);
        if (it != objects_.end()) block = it->second.read;
    }
    if (block && *block) (*block)(list, refCon);
}

// Runs on the client's receive thread after each wake; without a started backend there is nothing
// to fetch.
void MIDIServer::pollClient(MIDIClientRef client) {
    MIDIBackend* backend = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (started_) backend = backend_.get();
    }
    if (backend == nullptr) return;
    backend->pollInput(client, [this](MIDIObjectRef target, const MIDIPacketList* list, MIDIEndpointRef source) {
        // The source's connection gives the reference constant the read block gets.
        void* refCon = nullptr;
        if (source != 0) {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(target);
            if (it != objects_.end()) {
                // An unknown or unconnected source leaves the reference constant null; the list is
                // delivered all the same.
                auto c = it->second.connections.find(source);
                if (c != it->second.connections.end()) refCon = c->second;
            }
        }
        // deliverTo locks the mutex itself, so the lock above has to end first.
        deliverTo(target, list, refCon);
    });
}

// Passes what a virtual source emits to the input ports of this process connected to it. The
// targets are gathered under the mutex, then each list is posted to the receive thread of the
// port's owner, which keeps the order for each client.
void MIDIServer::deliverFromSource(MIDIEndpointRef source, const MIDIPacketList* list) {
    struct Target {
        std::shared_ptr<MIDIReceiveThread> receiver;
        MIDIPortRef port;
        void* refCon;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& [ref, o] : objects_) {
            if (o.kind != Kind::inputPort) continue;
            auto c = o.connections.find(source);
            if (c == o.connections.end()) continue;
            auto client = clients_.find(o.owner);
            if (client != clients_.end()) targets.push_back({client->second.receiver, ref, c->second});
        }
    }
    if (targets.empty()) return;
    // The caller's list need not outlive this call. One copy serves all targets; the last task to
    // finish frees it.
    auto copy = copyList(list);
    for (auto& t : targets)
        t.receiver->post([this, copy, port = t.port, refCon = t.refCon] { deliverTo(port, asList(*copy), refCon); });
}

std::string MIDIServer::nameLocked(MIDIObjectRef ref) const {
    auto it = objects_.find(ref);
    if (it == objects_.end()) return {};
    auto n = it->second.properties.find(kMIDIPropertyName);
    return n != it->second.properties.end() && n->second.string() ? *n->second.string() : std::string();
}

std::string MIDIServer::clientName(MIDIClientRef client) const {
    std::lock_guard lock(mutex_);
    return nameLocked(client);
}

// The lookup goes by reference and ignores the kind of object, so the client version serves ports
// too.
std::string MIDIServer::portName(MIDIPortRef port) const { return clientName(port); }

MIDIClientRef MIDIServer::ownerOf(MIDIObjectRef object) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    // 0 stands both for an unknown object and for one without an owner, such as an outside
    // endpoint.
    return it == objects_.end() ? 0 : it->second.owner;
}

bool MIDIServer::isVirtualEndpoint(MIDIObjectRef object) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    return it != objects_.end() && it->second.kind == Kind::endpoint && it->second.owner != 0;
}

bool MIDIServer::exists(MIDIObjectRef object) const {
    std::lock_guard lock(mutex_);
    return objects_.count(object) != 0;
}

void MIDIServer::flush() {
    std::vector<std::shared_ptr<MIDIReceiveThread>> receivers;
    MIDIWorkerThread* notify = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Shared pointers, so a client disposed during the flush does not take its thread object
        // away. The flushing itself is done unlocked, because the tasks waited for lock the mutex.
        for (auto& [ref, c] : clients_) receivers.push_back(c.receiver);
        notify = notifyThread_.get();
    }
    // Twice: a delivery may post a notification and the other way round.
    for (int round = 0; round < 2; ++round) {
        if (notify != nullptr) notify->flush();
        for (auto& r : receivers) r->flush();
    }
}

// ---------------------------------------------------------------- clients and ports

OSStatus MIDIServer::clientCreate(const std::string& name, MIDIClientRef* out, MIDINotifyBlock notify) {
    if (out == nullptr) return kMIDIParamErr;
    std::unique_lock lock(mutex_);
    // The first client starts the service. The mutex is released on the way, so nothing about the
    // table is read before this.
    MIDIBackend* backend = startedBackend(lock);
    if (backend == nullptr) return kMIDIServerStartErr;
    Object o;
    o.ref = newRef(0);
    o.kind = Kind::client;
    o.properties[kMIDIPropertyName] = name;
    const MIDIClientRef ref = o.ref;
    // Entered before the backend is told, so that the backend can look the client up during
    // clientCreated.
    objects_[ref] = std::move(o);
    clients_[ref] = Client{std::make_shared<MIDINotifyBlock>(std::move(notify)),
                           std::make_shared<MIDIReceiveThread>(*this, ref)};
    lock.unlock();
    const OSStatus status = backend->clientCreated(ref, name);
    if (status != noErr) {
        // Takes back what was entered above; *out is not written on failure.
        if (auto receiver = forgetClient(ref)) receiver->stop();
        return status;
    }
    *out = ref;
    return noErr;
}

// Erases the client and returns its receive thread for the caller to stop. Stopping joins the
// thread, whose running task may be waiting for the mutex, so it cannot be done under this lock.
std::shared_ptr<MIDIReceiveThread> MIDIServer::forgetClient(MIDIClientRef client) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<MIDIReceiveThread> receiver = clients_[client].receiver;
    clients_.erase(client);
    objects_.erase(client);
    return receiver;
}

// Disposes of the client's ports and virtual endpoints, tells the backend, takes the client out of
// the table and then waits for its threads. Once the client is out, posted notifications no longer
// find it.
OSStatus MIDIServer::clientDispose(MIDIClientRef client) {
    MIDIBackend* backend = nullptr;
    std::vector<MIDIObjectRef> owned;
    {
        // One disposal at a time. A second one waits until the first is done (the backend must not go
        // while a client of it is being closed), except on the client's own receive thread, which the
        // first one may be waiting for.
        std::unique_lock lock(mutex_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return kMIDIInvalidClient;
        if (it->second.disposing) {
            if (it->second.receiver && it->second.receiver->isCurrent()) return kMIDIInvalidClient;
            disposed_.wait(lock, [&] { return clients_.count(client) == 0; });
            return kMIDIInvalidClient;
        }
        it->second.disposing = true;
        backend = backend_.get();
        // Ports and virtual endpoints carry the client as owner. The client object has no owner
        // set and is handled last, by forgetClient.
        for (auto& [ref, o] : objects_)
            if (o.owner == client) owned.push_back(ref);
    }
    for (auto ref : owned) {
        auto kind = Kind::client;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(ref);
            // Another thread may have disposed of this object since the list was made.
            if (it == objects_.end()) continue;
            kind = it->second.kind;
        }
        if (kind == Kind::endpoint) endpointDispose(ref);
        else portDispose(ref);
    }
    if (backend != nullptr) backend->clientDisposed(client);
    const std::shared_ptr<MIDIReceiveThread> receiver = forgetClient(client);
    MIDIWorkerThread* notify = nullptr;
    {
        std::lock_guard lock(mutex_);
        notify = notifyThread_.get();
    }
    // The waiters' condition is that the client has left the table, so this must come after
    // forgetClient.
    disposed_.notify_all();
    // Joins the thread unless this is that thread. The mutex is free here, as the remaining tasks
    // need it.
    if (receiver) receiver->stop();
    // No notification of this client is being delivered once this returns.
    if (notify != nullptr) notify->flush();
    return noErr;
}

OSStatus MIDIServer::portCreate(MIDIClientRef client, const std::string& name, MIDIPortRef* out, MIDIReadBlock read,
                                bool input) {
    if (out == nullptr) return kMIDIParamErr;
    MIDIBackend* backend = nullptr;
    MIDIPortRef ref = 0;
    {
        std::lock_guard lock(mutex_);
        // A client is only created once a backend has started, so backend_ is set from here on.
        if (clients_.count(client) == 0) return kMIDIInvalidClient;
        backend = backend_.get();
        Object o;
        o.ref = ref = newRef(0);
        o.kind = input ? Kind::inputPort : Kind::outputPort;
        o.owner = client;
        o.properties[kMIDIPropertyName] = name;
        rememberName(ref, name);
        if (input) o.read = std::make_shared<MIDIReadBlock>(std::move(read));
        // The port is in the table before the backend hears of it and is erased again if the
        // backend refuses; *out is written only on success.
        objects_[ref] = std::move(o);
    }
    const OSStatus status =
        input ? backend->inputPortCreated(client, ref, name) : backend->outputPortCreated(client, ref, name);
    if (status != noErr) {
        std::lock_guard lock(mutex_);
        objects_.erase(ref);
        return status;
    }
    *out = ref;
    return noErr;
}

// The order matters: the backend lets the port go first, then the table entry is erased so that
// queued lists no longer find a block, and only then does the flush wait for a block still
// running. Flushed before the erase, a list posted in between could still reach the block.
OSStatus MIDIServer::portDispose(MIDIPortRef port) {
    MIDIBackend* backend = nullptr;
    std::shared_ptr<MIDIReceiveThread> receiver;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(port);
        if (it == objects_.end() || (it->second.kind != Kind::inputPort && it->second.kind != Kind::outputPort))
            return kMIDIInvalidPort;
        backend = backend_.get();
        auto client = clients_.find(it->second.owner);
        if (client != clients_.end()) receiver = client->second.receiver;
    }
    // Stands for the port's connections as well; disconnectSource is not called for each of them.
    backend->portDisposed(port);
    {
        std::lock_guard lock(mutex_);
        objects_.erase(port);
    }
    // No delivery to the port's block is under way once this returns.
    if (receiver) receiver->flush();
    return noErr;
}

OSStatus MIDIServer::connect(MIDIPortRef port, MIDIEndpointRef source, void* refCon) {
    MIDIBackend* backend = nullptr;
    bool outside = false;
    {
        std::lock_guard lock(mutex_);
        auto p = objects_.find(port);
        if (p == objects_.end() || p->second.kind != Kind::inputPort) return kMIDIInvalidPort;
        auto s = objects_.find(source);
        if (s == objects_.end() || s->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
        if (s->second.type != kMIDIObjectType_Source && s->second.type != kMIDIObjectType_ExternalSource)
            return kMIDIWrongEndpointType;
        backend = backend_.get();
        outside = s->second.owner == 0;
    }
    // Only an outside source concerns the backend. Lists from a virtual source are routed by
    // deliverFromSource through the table alone.
    if (outside) {
        if (OSStatus status = backend->connectSource(port, source); status != noErr) return status;
    }
    std::lock_guard lock(mutex_);
    auto p = objects_.find(port);
    // The mutex was free during the backend call, so the port may have gone meanwhile.
    if (p == objects_.end()) return kMIDIInvalidPort;
    // Connecting the same source again just replaces the reference constant.
    p->second.connections[source] = refCon;
    return noErr;
}

// Ends one connection. A list from a virtual source that is already posted still arrives, with the
// reference constant captured when it was posted, because deliverTo checks only that the port
// exists.
OSStatus MIDIServer::disconnect(MIDIPortRef port, MIDIEndpointRef source) {
    MIDIBackend* backend = nullptr;
    bool outside = false;
    {
        std::lock_guard lock(mutex_);
        auto p = objects_.find(port);
        if (p == objects_.end() || p->second.kind != Kind::inputPort) return kMIDIInvalidPort;
        auto s = objects_.find(source);
        // A source that went while connected is no longer waited for.
        if (s == objects_.end()) return p->second.dormant.erase(source) != 0 ? noErr : kMIDIUnknownEndpoint;
        if (p->second.connections.count(source) == 0) return kMIDINoConnection;
        backend = backend_.get();
        outside = s->second.owner == 0;
        p->second.connections.erase(source);
    }
    // The connection is out of the table by now, whatever status the backend returns.
    if (outside) return backend->disconnectSource(port, source);
    return noErr;
}

// ---------------------------------------------------------------- lookups

ItemCount MIDIServer::count(MIDIObjectType type, bool external) const {
    std::lock_guard lock(mutex_);
    // For sources and destinations the external flag is ignored, because their lists hold both
    // kinds.
    if (type == kMIDIObjectType_Source) return sources_.size();
    if (type == kMIDIObjectType_Destination) return destinations_.size();
    return external ? externalDevices_.size() : devices_.size();
}

MIDIObjectRef MIDIServer::at(MIDIObjectType type, bool external, ItemCount index) const {
    std::lock_guard lock(mutex_);
    const auto& list = type == kMIDIObjectType_Source        ? sources_
                       : type == kMIDIObjectType_Destination ? destinations_
                       : external                            ? externalDevices_
                                                             : devices_;
    // An index past the end gives 0. The list may change between count and at, so a caller has to
    // expect 0 even for an index below the count.
    return index < list.size() ? list[index] : 0;
}

// Counts direct children only: asking a device for sources gives 0, because its children are
// entities. A plain type also matches the external variant.
ItemCount MIDIServer::childCount(MIDIObjectRef parent, MIDIObjectType type) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(parent);
    if (it == objects_.end()) return 0;
    ItemCount n = 0;
    for (auto c : it->second.children) {
        auto o = objects_.find(c);
        if (o == objects_.end()) continue;
        if ((type == kMIDIObjectType_Source && isSourceType(o->second.type)) ||
            (type == kMIDIObjectType_Destination && isDestinationType(o->second.type)) ||
            (type == kMIDIObjectType_Entity && o->second.kind == Kind::entity))
            ++n;
    }
    return n;
}

MIDIObjectRef MIDIServer::child(MIDIObjectRef parent, MIDIObjectType type, ItemCount index) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(parent);
    if (it == objects_.end()) return 0;
    for (auto c : it->second.children) {
        auto o = objects_.find(c);
        if (o == objects_.end()) continue;
        if ((type == kMIDIObjectType_Source && isSourceType(o->second.type)) ||
            (type == kMIDIObjectType_Destination && isDestinationType(o->second.type)) ||
            (type == kMIDIObjectType_Entity && o->second.kind == Kind::entity)) {
            // The index counts matching children only: with a source, a destination and a source,
            // source 1 is the third child. The test is the same as in childCount, so the two
            // agree.
            if (index == 0) return c;
            --index;
        }
    }
    return 0;
}

OSStatus MIDIServer::parentOf(MIDIObjectRef object, MIDIObjectType, MIDIObjectRef* out) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return kMIDIObjectNotFound;
    // The type parameter is not looked at. An object without a parent, such as a virtual endpoint,
    // gives noErr and 0.
    if (out != nullptr) *out = it->second.parent;
    return noErr;
}

OSStatus MIDIServer::typeOf(MIDIObjectRef object, MIDIObjectType* out) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return kMIDIObjectNotFound;
    if (out != nullptr) *out = it->second.type;
    return noErr;
}

// ---------------------------------------------------------------- virtual endpoints

OSStatus MIDIServer::virtualCreate(MIDIClientRef client, const std::string& name, MIDIEndpointRef* out,
                                   MIDIReadBlock read, bool destination) {
    if (out == nullptr) return kMIDIParamErr;
    MIDIBackend* backend = nullptr;
    MIDIEndpointRef ref = 0;
    {
        std::lock_guard lock(mutex_);
        if (clients_.count(client) == 0) return kMIDIInvalidClient;
        // The lock ends here because addEndpoint takes the mutex itself.
        backend = backend_.get();
    }
    ref = addEndpoint(0, destination ? kMIDIObjectType_Destination : kMIDIObjectType_Source, name);
    {
        std::lock_guard lock(mutex_);
        Object& o = objects_[ref];
        // A non-zero owner is what makes the endpoint a virtual one: send and connect then route
        // within the process and endpointDispose accepts it.
        o.owner = client;
        if (destination) o.read = std::make_shared<MIDIReadBlock>(std::move(read));
    }
    const OSStatus status = destination ? backend->virtualDestinationCreated(client, ref, name)
                                        : backend->virtualSourceCreated(client, ref, name);
    if (status != noErr) {
        // The endpoint was already announced by addEndpoint, so it is removed with a notification
        // and not just erased.
        removeObject(ref);
        return status;
    }
    *out = ref;
    return noErr;
}

OSStatus MIDIServer::endpointDispose(MIDIEndpointRef endpoint) {
    MIDIBackend* backend = nullptr;
    std::shared_ptr<MIDIReceiveThread> receiver;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(endpoint);
        if (it == objects_.end() || it->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
        // Outside endpoints have no owner; they are announced and removed by the backend, not by
        // clients.
        if (it->second.owner == 0) return kMIDINotPermitted;
        backend = backend_.get();
        auto client = clients_.find(it->second.owner);
        if (client != clients_.end()) receiver = client->second.receiver;
    }
    // The same order as in portDispose: backend, table, then the flush, after which no delivery to
    // the endpoint's block is running unless this is the receive thread itself.
    backend->virtualEndpointDisposed(endpoint);
    removeObject(endpoint);
    if (receiver) receiver->flush();
    return noErr;
}

// ---------------------------------------------------------------- properties

OSStatus MIDIServer::getProperty(MIDIObjectRef object, const std::string& key, fnd::PlistValue* out) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.failReads) return kMIDIObjectNotFound;
    auto p = it->second.properties.find(key);
    // Tells a property that is not set from an object that does not exist.
    if (p == it->second.properties.end()) return kMIDIUnknownProperty;
    if (out != nullptr) *out = p->second;
    return noErr;
}

OSStatus MIDIServer::setPropertyChecked(MIDIObjectRef object, const std::string& key, fnd::PlistValue value) {
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(object);
        if (it == objects_.end()) return kMIDIObjectNotFound;
        // Clients may change only virtual endpoints, though not only their own: the owner just has
        // to be non-zero.
        if (it->second.kind != Kind::endpoint || it->second.owner == 0) return kMIDINotPermitted;
        if (key == kMIDIPropertyUniqueID) {
            for (auto& [r, o] : objects_) {
                auto v = o.properties.find(key);
                // Compared with every other object in the table, devices included. Setting an
                // endpoint's present ID again is allowed.
                if (r != object && v != o.properties.end() && v->second == value) return kMIDIIDNotUnique;
            }
        }
    }
    // Called after the lock has ended, since setProperty locks the same mutex.
    setProperty(object, key, std::move(value));
    return noErr;
}

// Shallow gives the object's own properties. Deep adds an array of entities to a device and arrays
// of sources and destinations to an entity, which are present even when empty; an endpoint looks
// the same either way. Needs the mutex held.
fnd::PlistDictionary MIDIServer::propertiesLocked(const Object& o, bool deep) const {
    fnd::PlistDictionary d = o.properties;
    if (!deep) return d;
    fnd::PlistArray entities, sources, destinations;
    for (auto c : o.children) {
        auto child = objects_.find(c);
        if (child == objects_.end()) continue;
        const auto& co = child->second;
        if (co.kind == Kind::entity) entities.push_back(propertiesLocked(co, true));
        else if (isSourceType(co.type)) sources.push_back(propertiesLocked(co, false));
        else if (isDestinationType(co.type)) destinations.push_back(propertiesLocked(co, false));
    }
    if (o.kind == Kind::device) d["entities"] = std::move(entities);
    if (o.kind == Kind::entity) {
        d["sources"] = std::move(sources);
        d["destinations"] = std::move(destinations);
    }
    return d;
}

OSStatus MIDIServer::getProperties(MIDIObjectRef object, fnd::PlistValue* out, bool deep) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.failReads) return kMIDIObjectNotFound;
    if (out != nullptr) *out = propertiesLocked(it->second, deep);
    return noErr;
}

// ---------------------------------------------------------------- sending

OSStatus MIDIServer::send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) {
    if (list == nullptr) return kMIDIParamErr;
    if (fnd::RealtimeThread::isCurrent()) {
        // No lock and no allocation here: the backend carries it on a prepared route or refuses it.
        realtimeSenders_.fetch_add(1);
        // Has to stay between the two counter changes: use() waits for the count to fall to 0
        // before it stops the backend, so the pointer loaded here remains valid for the call.
        MIDIBackend* backend = realtimeBackend_.load();
        const OSStatus status = backend != nullptr ? backend->sendRealtime(port, destination, list) : kMIDINotPermitted;
        realtimeSenders_.fetch_sub(1);
        return status;
    }
    MIDIBackend* backend = nullptr;
    std::shared_ptr<MIDIReceiveThread> receiver;
    {
        std::lock_guard lock(mutex_);
        auto p = objects_.find(port);
        if (p == objects_.end() || p->second.kind != Kind::outputPort) return kMIDIInvalidPort;
        auto d = objects_.find(destination);
        if (d == objects_.end() || d->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
        if (!isDestinationType(d->second.type)) return kMIDIWrongEndpointType;
        backend = backend_.get();
        // An owned destination is in this process: the list goes to its owner's receive thread and
        // not to the backend.
        if (d->second.owner != 0) {
            auto client = clients_.find(d->second.owner);
            if (client == clients_.end()) return kMIDIUnknownEndpoint;
            receiver = client->second.receiver;
        }
    }
    if (receiver) {
        auto copy = copyList(list);
        receiver->post([this, copy, destination] { deliverTo(destination, asList(*copy), nullptr); });
        // Means that the list is queued, not that the block has run.
        return noErr;
    }
    return backend->send(port, destination, list);
}

// Checks a port and an outside destination for the two calls below. There are three outcomes: an
// error, noErr with a backend to call, or noErr with a null backend when the destination is in
// this process.
OSStatus MIDIServer::outsideSend(MIDIPortRef port, MIDIEndpointRef destination, MIDIBackend** backend) const {
    *backend = nullptr;
    std::lock_guard lock(mutex_);
    auto p = objects_.find(port);
    if (p == objects_.end() || p->second.kind != Kind::outputPort) return kMIDIInvalidPort;
    auto d = objects_.find(destination);
    if (d == objects_.end() || d->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
    if (!isDestinationType(d->second.type)) return kMIDIWrongEndpointType;
    if (d->second.owner != 0) return noErr;  // a destination of this process: nothing to make or let go
    *backend = backend_.get();
    return backend_ != nullptr ? noErr : kMIDIServerStartErr;
}

OSStatus MIDIServer::prepareSend(MIDIPortRef port, MIDIEndpointRef destination) {
    MIDIBackend* backend = nullptr;
    // A null backend with noErr means there is nothing to prepare, and the call succeeds.
    if (OSStatus status = outsideSend(port, destination, &backend); status != noErr || backend == nullptr) return status;
    return backend->prepareSend(port, destination);
}

OSStatus MIDIServer::releaseSend(MIDIPortRef port, MIDIEndpointRef destination) {
    MIDIBackend* backend = nullptr;
    if (OSStatus status = outsideSend(port, destination, &backend); status != noErr || backend == nullptr) return status;
    backend->releaseSend(port, destination);
    return noErr;
}

OSStatus MIDIServer::received(MIDIEndpointRef source, const MIDIPacketList* list) {
    if (list == nullptr) return kMIDIParamErr;
    MIDIBackend* backend = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto s = objects_.find(source);
        if (s == objects_.end() || s->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
        // A virtual source has no entity and so keeps the plain type; an outside source is
        // refused, because only its backend emits for it.
        if (s->second.type != kMIDIObjectType_Source || s->second.owner == 0) return kMIDIWrongEndpointType;
        backend = backend_.get();
    }
    // Ports in this process get the list first, then the outside world; the status returned is the
    // backend's alone.
    deliverFromSource(source, list);
    return backend->received(source, list);
}

// Queues a message for the system-exclusive thread and returns. The request and its data are not
// copied, so the caller must keep both until the request completes. Its complete flag works both
// ways: set by the caller it aborts, set here it reports the end.
OSStatus MIDIServer::sendSysex(MIDISysexSendRequest* request) {
    if (request == nullptr || request->data == nullptr || request->bytesToSend == 0) return kMIDIParamErr;
    if (request->bytesToSend > kMIDIMaxSysexBytes) return kMIDIParamErr;
    MIDIBackend* backend = nullptr;
    std::shared_ptr<MIDIReceiveThread> receiver;
    MIDIWorkerThread* thread = nullptr;
    const MIDIEndpointRef destination = request->destination;
    {
        std::lock_guard lock(mutex_);
        auto d = objects_.find(destination);
        if (d == objects_.end() || d->second.kind != Kind::endpoint) return kMIDIUnknownEndpoint;
        if (!isDestinationType(d->second.type)) return kMIDIWrongEndpointType;
        backend = backend_.get();
        thread = sysexThread_.get();
        if (d->second.owner != 0) {
            auto client = clients_.find(d->second.owner);
            if (client != clients_.end()) receiver = client->second.receiver;
        }
    }
    if (thread == nullptr) return kMIDIServerStartErr;
    if (!receiver) {
        // Asked before anything is queued: a refused request is answered by the status alone, and
        // its completionProc is not called.
        if (OSStatus refused = backend->acceptSysex(destination, request->bytesToSend); refused != noErr)
            return refused;
    }
    thread->post([this, request, backend, receiver, destination] {
        // A request aborted while it waited in the queue sends nothing but still gets its
        // completionProc call below.
        if (!request->complete.load()) {
            if (receiver) {
                // A virtual destination of this process gets the message in packets of up to 256 bytes.
                for (std::uint32_t at = 0; at < request->bytesToSend && !request->complete.load(); at += 256) {
                    // 4 + 10 + 256 = 270 bytes at most, so the buffer does not grow. A message of
                    // 600 bytes goes out as packets of 256, 256 and 88.
                    MIDIPacketListBuffer buffer(512);
                    buffer.add(0, request->data + at, std::min<std::uint32_t>(256, request->bytesToSend - at));
                    auto copy = std::make_shared<std::vector<std::uint32_t>>((MIDIPacketListSize(buffer.list()) + 3) / 4);
                    std::memcpy(copy->data(), buffer.list(), MIDIPacketListSize(buffer.list()));
                    // Only posted here: the request may be complete before the destination's block
                    // has seen the last packet.
                    receiver->post([this, copy, destination] { deliverTo(destination, asList(*copy), nullptr); });
                }
            } else {
                const OSStatus status =
                    backend->sendSysex(destination, request->data, request->bytesToSend, request->complete);
                // The caller already has noErr from the queueing, so a failure shows only in the
                // log; the request completes all the same.
                if (status != noErr)
                    fnd::Log::writeLine(fmt::format("MIDI: a system-exclusive message of {} bytes to {} was not sent "
                                                    "completely (status {})",
                                                    request->bytesToSend, destination, status));
            }
        }
        // Set before the call, so that completionProc finds the request complete. The request is
        // not touched after completionProc returns.
        request->complete.store(true);
        if (request->completionProc != nullptr) request->completionProc(request);
    });
    return noErr;
}

// ---------------------------------------------------------------- the calls

OSStatus MIDIClientCreateWithBlock(const std::string& name, MIDIClientRef* outClient, MIDINotifyBlock notifyBlock) {
    return MIDIServer::shared().clientCreate(name, outClient, std::move(notifyBlock));
}
OSStatus MIDIClientDispose(MIDIClientRef client) { return MIDIServer::shared().clientDispose(client); }
OSStatus MIDIInputPortCreateWithBlock(MIDIClientRef client, const std::string& portName, MIDIPortRef* outPort,
                                      MIDIReadBlock readBlock) {
    return MIDIServer::shared().portCreate(client, portName, outPort, std::move(readBlock), true);
}
OSStatus MIDIOutputPortCreate(MIDIClientRef client, const std::string& portName, MIDIPortRef* outPort) {
    // An output port receives nothing, so its read block is empty.
    return MIDIServer::shared().portCreate(client, portName, outPort, {}, false);
}
OSStatus MIDIPortDispose(MIDIPortRef port) { return MIDIServer::shared().portDispose(port); }
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) {
    return MIDIServer::shared().connect(port, source, connRefCon);
}
OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
    return MIDIServer::shared().disconnect(port, source);
}

namespace {
MIDIServer& started() {
    auto& server = MIDIServer::shared();
    // Starts the service if needed, so that the first count already includes the backend's
    // endpoints. The result is ignored: if the start fails, the calls below answer from the table
    // as it is.
    server.backend();
    return server;
}
}  // namespace

ItemCount MIDIGetNumberOfSources() { return started().count(kMIDIObjectType_Source, false); }
MIDIEndpointRef MIDIGetSource(ItemCount i) { return started().at(kMIDIObjectType_Source, false, i); }
ItemCount MIDIGetNumberOfDestinations() { return started().count(kMIDIObjectType_Destination, false); }
MIDIEndpointRef MIDIGetDestination(ItemCount i) { return started().at(kMIDIObjectType_Destination, false, i); }
ItemCount MIDIGetNumberOfDevices() { return started().count(kMIDIObjectType_Device, false); }
MIDIDeviceRef MIDIGetDevice(ItemCount i) { return started().at(kMIDIObjectType_Device, false, i); }
// External devices are asked for with the plain device type and the flag; count and at pick the
// list by the flag.
ItemCount MIDIGetNumberOfExternalDevices() { return started().count(kMIDIObjectType_Device, true); }
MIDIDeviceRef MIDIGetExternalDevice(ItemCount i) { return started().at(kMIDIObjectType_Device, true, i); }
ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef d) {
    // Starts nothing, unlike the calls above: a valid reference can only come from a service that
    // has been started, and an unknown one gives 0.
    return MIDIServer::shared().childCount(d, kMIDIObjectType_Entity);
}
MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef d, ItemCount i) {
    return MIDIServer::shared().child(d, kMIDIObjectType_Entity, i);
}
ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef e) {
    return MIDIServer::shared().childCount(e, kMIDIObjectType_Source);
}
MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef e, ItemCount i) {
    return MIDIServer::shared().child(e, kMIDIObjectType_Source, i);
}
ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef e) {
    return MIDIServer::shared().childCount(e, kMIDIObjectType_Destination);
}
MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef e, ItemCount i) {
    return MIDIServer::shared().child(e, kMIDIObjectType_Destination, i);
}
OSStatus MIDIEndpointGetEntity(MIDIEndpointRef e, MIDIEntityRef* out) {
    // For a virtual endpoint this is noErr with 0, since it belongs to no entity.
    return MIDIServer::shared().parentOf(e, kMIDIObjectType_Entity, out);
}
OSStatus MIDIEntityGetDevice(MIDIEntityRef e, MIDIDeviceRef* out) {
    return MIDIServer::shared().parentOf(e, kMIDIObjectType_Device, out);
}
OSStatus MIDIObjectGetType(MIDIObjectRef o, MIDIObjectType* out) { return MIDIServer::shared().typeOf(o, out); }

OSStatus MIDIDestinationCreateWithBlock(MIDIClientRef client, const std::string& name, MIDIEndpointRef* outDest,
                                        MIDIReadBlock readBlock) {
    return MIDIServer::shared().virtualCreate(client, name, outDest, std::move(readBlock), true);
}
OSStatus MIDISourceCreate(MIDIClientRef client, const std::string& name, MIDIEndpointRef* outSource) {
    return MIDIServer::shared().virtualCreate(client, name, outSource, {}, false);
}
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint) { return MIDIServer::shared().endpointDispose(endpoint); }

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, const std::string& propertyID, std::string* outValue) {
    fnd::PlistValue v;
    if (OSStatus s = MIDIServer::shared().getProperty(object, propertyID, &v); s != noErr) return s;
    // The property exists but holds another type, which is told apart from kMIDIUnknownProperty.
    if (!v.string()) return kMIDIWrongPropertyType;
    if (outValue != nullptr) *outValue = *v.string();
    return noErr;
}

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, const std::string& propertyID, std::int32_t* outValue) {
    fnd::PlistValue v;
    if (OSStatus s = MIDIServer::shared().getProperty(object, propertyID, &v); s != noErr) return s;
    if (!v.integer()) return kMIDIWrongPropertyType;
    // Integers are stored in 64 bits and narrowed here; the unique IDs made by this service fit,
    // as they began as signed 32-bit values.
    if (outValue != nullptr) *outValue = static_cast<std::int32_t>(*v.integer());
    return noErr;
}

OSStatus MIDIObjectSetStringProperty(MIDIObjectRef object, const std::string& propertyID, const std::string& value) {
    return MIDIServer::shared().setPropertyChecked(object, propertyID, value);
}

OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef object, const std::string& propertyID, std::int32_t value) {
    // Widened to the 64-bit form the service stores, so that the uniqueness test compares like
    // with like.
    return MIDIServer::shared().setPropertyChecked(object, propertyID, std::int64_t(value));
}

OSStatus MIDIObjectGetProperties(MIDIObjectRef object, fnd::PlistValue* outProperties, bool deep) {
    return MIDIServer::shared().getProperties(object, outProperties, deep);
}

OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) {
    return MIDIServer::shared().send(port, destination, list);
}
OSStatus MIDIPortPrepareSend(MIDIPortRef port, MIDIEndpointRef destination) {
    return MIDIServer::shared().prepareSend(port, destination);
}
OSStatus MIDIPortReleaseSend(MIDIPortRef port, MIDIEndpointRef destination) {
    return MIDIServer::shared().releaseSend(port, destination);
}
OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* list) {
    return MIDIServer::shared().received(source, list);
}
OSStatus MIDISendSysex(MIDISysexSendRequest* request) { return MIDIServer::shared().sendSysex(request); }

}  // namespace cm
