#include "platform/coremidi/JackMIDIBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/coremidi/MIDIServer.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RealtimeThread.h"

namespace cm {

namespace {

constexpr std::size_t kMaxRoutes = 64;       // output ports of one client (one per destination)
constexpr std::size_t kMaxPrepared = 64;     // routes real-time senders may use, over all clients
constexpr std::size_t kRealtimeRingBytes = 1 << 14;
constexpr std::size_t kMaxRealtimeRecordBytes = 256;
constexpr std::size_t kMaxInputs = 64;       // input ports, their sources and virtual destinations of one client
constexpr std::size_t kRouteRingBytes = 1 << 18;
constexpr std::size_t kInputRingBytes = 1 << 18;
constexpr std::uint32_t kMaxRecordBytes = 1 << 16;  // one event at most; longer system exclusive is split
constexpr const char* kRenderPortName = "render";  // passes input on to the renderer

void quietJack(const char*) {}

std::uint64_t hostNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// What a sender puts into a route's ring before the bytes.
struct OutHeader {
    MIDITimeStamp time;
    std::uint64_t sequence;
    std::uint32_t length;
    std::uint32_t pad;
};

// What the process callback puts into the input ring before the bytes.
struct InHeader {
    MIDITimeStamp time;
    std::uint32_t slot;
    std::uint32_t length;
    std::uint32_t rendered;  // the renderer took it in its cycle
    std::uint32_t pad;
};

// One whole message a renderer takes as it is: a channel message of its status's length, or system
// exclusive from 0xF0 to its 0xF7.
bool isWholeInstrumentMessage(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return false;
    const std::uint8_t status = bytes[0];
    if (status == 0xF0) {
        if (length < 2 || bytes[length - 1] != 0xF7) return false;
        for (std::size_t i = 1; i + 1 < length; ++i)
            if (bytes[i] >= 0x80) return false;
        return true;
    }
    if (status < 0x80 || status >= 0xF0) return false;
    const std::size_t need = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    if (length != need) return false;
    for (std::size_t i = 1; i < length; ++i)
        if (bytes[i] >= 0x80) return false;
    return true;
}

// Splits bytes into whole messages, one JACK event each: status-derived lengths, running status
// written out, real-time bytes on their own, system exclusive up to its 0xF7.
template <typename Emit>
void splitMessages(const std::uint8_t* bytes, std::size_t length, std::uint8_t& running, Emit&& emit) {
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t b = bytes[i];
        if (b >= 0xF8) {
            emit(&bytes[i], 1);
            ++i;
            continue;
        }
        if (b == 0xF0 || (b < 0x80 && running == 0xF0)) {
            std::size_t end = i + 1;
            while (end < length && bytes[end] != 0xF7 && (bytes[end] < 0x80)) ++end;
            if (end < length && bytes[end] == 0xF7) ++end;
            emit(&bytes[i], end - i);
            running = (end > i && bytes[end - 1] == 0xF7) ? 0 : 0xF0;
            i = end;
            continue;
        }
        std::uint8_t status = b;
        std::size_t start = i;
        if (b < 0x80) {
            if (running == 0 || running >= 0xF0) {
                ++i;  // a data byte with nothing to belong to
                continue;
            }
            status = running;
        } else {
            ++start;
            running = b < 0xF0 ? b : 0;
        }
        std::size_t need = 0;
        if (status < 0xF0) need = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        else if (status == 0xF1 || status == 0xF3) need = 1;
        else if (status == 0xF2) need = 2;
        if (start + need > length) break;  // incomplete: dropped
        std::uint8_t message[3] = {status, 0, 0};
        std::size_t taken = 0;
        for (; taken < need && bytes[start + taken] < 0x80; ++taken) message[1 + taken] = bytes[start + taken];
        if (taken == need) emit(message, need + 1);
        i = start + taken;
    }
}

// The first empty slot of a table the process callback reads without locks; the table's size when
// every slot is taken.
template <typename T, std::size_t N>
std::size_t firstFreeSlot(const std::array<std::atomic<T*>, N>& slots) {
    for (std::size_t i = 0; i < N; ++i)
        if (slots[i].load() == nullptr) return i;
    return N;
}

}  // namespace

struct JackMIDIBackend::Impl {
    struct Route {
        jack_port_t* port = nullptr;
        jack_ringbuffer_t* ring = nullptr;
        // Single producer (a real-time sender, `realtimeWriting` held), single consumer (the process
        // callback): messages from a thread that must not wait for `writeMutex`.
        jack_ringbuffer_t* realtimeRing = nullptr;
        std::atomic<bool> realtimeWriting{false};
        std::uint8_t realtimeRunning = 0;  // under realtimeWriting
        std::atomic<MIDIObjectRef> owner{0};  // output port or virtual source
        MIDIEndpointRef destination = 0;      // set before the route is published
        std::mutex writeMutex;          // senders
        std::uint64_t nextSequence = 1;  // senders, under writeMutex
        std::atomic<std::uint64_t> done{0};
        std::uint8_t running = 0;
        // Process thread only.
        bool live = false;  // the server's graph has had the route's connection
        bool partial = false;
        std::uint32_t written = 0;
        OutHeader current{};
        ~Route() {
            if (ring != nullptr) jack_ringbuffer_free(ring);
            if (realtimeRing != nullptr) jack_ringbuffer_free(realtimeRing);
        }
    };
    struct Input {
        jack_port_t* port = nullptr;
        MIDIObjectRef target = 0;  // input port or virtual destination
        // The source this JACK port listens to alone (0: the port's own, which anyone may connect to).
        MIDIEndpointRef source = 0;
    };
    struct Client {
        Impl* impl = nullptr;
        MIDIClientRef ref = 0;
        jack_client_t* jack = nullptr;
        std::shared_ptr<MIDIReceiveThread> receiver;
        std::array<std::atomic<Route*>, kMaxRoutes> routes{};
        std::array<std::atomic<Input*>, kMaxInputs> inputs{};
        jack_ringbuffer_t* inRing = nullptr;
        std::atomic<std::uint64_t> cycles{0};
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> dropped{0};
        // The port that passes input on to the renderer, connected downstream of ours (null: none).
        std::atomic<jack_port_t*> render{nullptr};
        std::string renderTarget;  // under Impl::mutex
        // Other threads, under Impl::mutex.
        std::vector<std::unique_ptr<Route>> ownedRoutes;
        std::vector<std::unique_ptr<Input>> ownedInputs;
        int sourcePorts = 0;  // JACK ports made for sources so far (their names' numbers)
        MIDIPacketListBuffer pollBuffer{4096};  // receive thread
        ~Client() {
            if (inRing != nullptr) jack_ringbuffer_free(inRing);
        }
    };
    struct Known {
        MIDIEndpointRef ref = 0;
        std::string fullName;
        std::string client;
    };

    MIDIServer* server = nullptr;
    std::string serverName;
    jack_client_t* watcher = nullptr;
    std::int64_t jackToHostMicros = 0;  // host microseconds = jack microseconds + this
    std::unique_ptr<MIDIWorkerThread> worker;
    mutable std::mutex mutex;
    std::set<std::string> ourClientNames;
    std::map<MIDIClientRef, std::shared_ptr<Client>> clients;
    std::string renderer;  // JACK input port that takes our clients' input in its cycle ("" none)
    // Routes that real-time senders may use (made ready by prepareSend), read without locks; the
    // senders inside `sendRealtime` are counted, so that a route is let go only once none is.
    std::array<std::atomic<Route*>, kMaxPrepared> prepared{};
    std::atomic<int> realtimeSenders{0};
    std::atomic<std::uint64_t> realtimeDropped{0};
    // Takes routes out of `prepared` (under mutex or not) and waits until no real-time sender can
    // still hold one.
    void unpublish(const std::vector<Route*>& routes) {
        for (auto& slot : prepared) {
            Route* r = slot.load();
            if (r != nullptr && std::find(routes.begin(), routes.end(), r) != routes.end()) slot.store(nullptr);
        }
        while (realtimeSenders.load() != 0) std::this_thread::yield();
    }
    std::map<MIDIObjectRef, std::pair<Client*, jack_port_t*>> ourPorts;  // input and output ports, virtual endpoints
    std::map<jack_uuid_t, Known> known;
    std::map<std::string, MIDIDeviceRef> devices;

    static int process(jack_nframes_t frames, void* arg);
    void rescan();
    std::string fullName(MIDIEndpointRef ref) const {
        for (const auto& [uuid, k] : known)
            if (k.ref == ref) return k.fullName;
        return {};
    }
    Client* clientOf(MIDIObjectRef portOrEndpoint) const {
        auto it = ourPorts.find(portOrEndpoint);
        return it == ourPorts.end() ? nullptr : it->second.first;
    }
    // The route from `owner` to `destination`, made and connected on first use (nullptr when it cannot be).
    Route* route(Client& client, MIDIObjectRef owner, MIDIEndpointRef destination, OSStatus& status);
    // The same for a port of ours named by its reference.
    Route* routeFor(MIDIPortRef port, MIDIEndpointRef destination, OSStatus& status);
    OSStatus push(Route& route, MIDITimeStamp time, const std::uint8_t* bytes, std::size_t length,
                  std::uint64_t* sequence, const std::atomic<bool>* abort);
    // Points the client's render port at `renderer` (under mutex).
    void connectRenderer(Client& client);
    void waitCycles(Client& client, int n) const {
        const auto start = client.cycles.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (client.cycles.load() < start + std::uint64_t(n) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

int JackMIDIBackend::Impl::process(jack_nframes_t frames, void* arg) {
    const fnd::RealtimeThread::Scope realtime;
    auto& c = *static_cast<Client*>(arg);
    Impl& impl = *c.impl;
    // The cycle's place in time, from the server's own estimate: frames <-> microseconds by the period.
    jack_nframes_t cycleStart = 0;
    jack_time_t cycleMicros = 0, nextMicros = 0;
    float periodMicros = 0;
    if (jack_get_cycle_times(c.jack, &cycleStart, &cycleMicros, &nextMicros, &periodMicros) != 0 ||
        nextMicros <= cycleMicros) {
        cycleStart = jack_last_frame_time(c.jack);
        cycleMicros = jack_get_time();
        nextMicros = cycleMicros + 1;
    }
    const double microsPerFrame = double(nextMicros - cycleMicros) / double(frames);
    bool received = false;
    // Input goes on to the renderer in this very cycle: the server runs it after us, as it is connected
    // downstream. A port the graph does not connect yet takes nothing.
    jack_port_t* renderPort = c.render.load(std::memory_order_acquire);
    void* renderBuffer = nullptr;
    if (renderPort != nullptr) {
        renderBuffer = jack_port_get_buffer(renderPort, frames);
        jack_midi_clear_buffer(renderBuffer);
        if (jack_port_connected(renderPort) == 0) renderBuffer = nullptr;
    }
    for (std::size_t i = 0; i < kMaxInputs; ++i) {
        Input* in = c.inputs[i].load(std::memory_order_acquire);
        if (in == nullptr) continue;
        void* buffer = jack_port_get_buffer(in->port, frames);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) != 0) continue;
            const auto at = std::int64_t(cycleMicros) + std::int64_t(double(event.time) * microsPerFrame);
            InHeader h{std::uint64_t(at + impl.jackToHostMicros) * 1000u, std::uint32_t(i),
                       std::uint32_t(event.size), 0, 0};
            if (jack_ringbuffer_write_space(c.inRing) < sizeof h + event.size) {
                c.dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // Only whole messages go on as they are; anything else reaches the instrument the usual way,
            // decoded on the receive thread.
            if (renderBuffer != nullptr && isWholeInstrumentMessage(event.buffer, event.size)) {
                jack_midi_data_t* out = jack_midi_event_reserve(renderBuffer, event.time, event.size);
                if (out != nullptr) {
                    std::memcpy(out, event.buffer, event.size);
                    h.rendered = 1;
                }
            }
            jack_ringbuffer_write(c.inRing, reinterpret_cast<const char*>(&h), sizeof h);
            jack_ringbuffer_write(c.inRing, reinterpret_cast<const char*>(event.buffer), event.size);
            received = true;
        }
    }
    if (received && c.receiver) c.receiver->wake();

    for (std::size_t i = 0; i < kMaxRoutes; ++i) {
        Route* r = c.routes[i].load(std::memory_order_acquire);
        if (r == nullptr) continue;
        void* buffer = jack_port_get_buffer(r->port, frames);
        jack_midi_clear_buffer(buffer);
        // Until the server's graph has the route's connection what the port carries reaches no one: its
        // messages wait in the ring. A destination that went away later loses them, as with any port.
        if (r->destination == 0 || jack_port_connected(r->port) != 0) r->live = true;
        if (!r->live) continue;
        jack_nframes_t last = 0;
        // Real-time senders' messages are due at once: at the cycle's first frame, whole, unless a
        // system-exclusive message split over cycles is on its way.
        OutHeader rh{};
        while (r->realtimeRing != nullptr && !r->partial &&
               jack_ringbuffer_read_space(r->realtimeRing) >= sizeof rh) {
            jack_ringbuffer_peek(r->realtimeRing, reinterpret_cast<char*>(&rh), sizeof rh);
            if (jack_ringbuffer_read_space(r->realtimeRing) < sizeof rh + rh.length) break;
            jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, rh.length);
            if (out == nullptr) break;
            jack_ringbuffer_read_advance(r->realtimeRing, sizeof rh);
            jack_ringbuffer_read(r->realtimeRing, reinterpret_cast<char*>(out), rh.length);
            c.written.fetch_add(1, std::memory_order_relaxed);
        }
        for (;;) {
            if (!r->partial) {
                if (jack_ringbuffer_read_space(r->ring) < sizeof(OutHeader)) break;
                jack_ringbuffer_peek(r->ring, reinterpret_cast<char*>(&r->current), sizeof(OutHeader));
                r->written = 0;
            }
            jack_nframes_t offset = 0;
            if (r->current.time != 0) {
                const auto jackMicros = std::int64_t(r->current.time / 1000u) - impl.jackToHostMicros;
                const double ahead = double(jackMicros - std::int64_t(cycleMicros)) / microsPerFrame;
                if (ahead >= double(frames)) break;  // due in a later cycle
                offset = ahead > 0 ? jack_nframes_t(ahead) : 0;
            }
            offset = std::max(offset, last);
            const std::uint32_t remaining = r->current.length - r->written;
            const std::size_t room = jack_midi_max_event_size(buffer);
            if (room == 0) break;
            // A message larger than the room left goes whole into a fresh buffer when it fits one,
            // else split, one share per cycle.
            if (remaining > room && last != 0) break;
            const auto chunk = std::uint32_t(std::min<std::size_t>(remaining, room));
            jack_midi_data_t* out = jack_midi_event_reserve(buffer, offset, chunk);
            if (out == nullptr) break;
            if (!r->partial) {
                jack_ringbuffer_read_advance(r->ring, sizeof(OutHeader));
                r->partial = true;
            }
            jack_ringbuffer_read(r->ring, reinterpret_cast<char*>(out), chunk);
            r->written += chunk;
            last = offset;
            if (r->written < r->current.length) break;
            r->partial = false;
            r->done.store(r->current.sequence, std::memory_order_release);
            c.written.fetch_add(1, std::memory_order_relaxed);
        }
    }
    c.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

JackMIDIBackend::Impl::Route* JackMIDIBackend::Impl::route(Client& client, MIDIObjectRef owner,
                                                           MIDIEndpointRef destination, OSStatus& status) {
    std::lock_guard lock(mutex);
    for (auto& r : client.ownedRoutes)
        if (r->owner == owner && r->destination == destination && r->port != nullptr) return r.get();
    const std::size_t slot = firstFreeSlot(client.routes);
    if (slot == kMaxRoutes) {
        status = kMIDIMessageSendErr;
        return nullptr;
    }
    const std::string destinationName = fullName(destination);
    if (destinationName.empty()) {
        status = kMIDIUnknownEndpoint;
        return nullptr;
    }
    auto r = std::make_unique<Route>();
    r->owner = owner;
    r->destination = destination;
    const std::string name = fmt::format("{} {}", server->portName(owner), client.ownedRoutes.size() + 1);
    r->port = jack_port_register(client.jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (r->port == nullptr) {
        status = kMIDIMessageSendErr;
        return nullptr;
    }
    r->ring = jack_ringbuffer_create(kRouteRingBytes);
    r->realtimeRing = jack_ringbuffer_create(kRealtimeRingBytes);
    if (jack_connect(client.jack, jack_port_name(r->port), destinationName.c_str()) != 0) {
        jack_port_unregister(client.jack, r->port);
        status = kMIDINoConnection;
        return nullptr;
    }
    // The server takes the connection into its graph a cycle or more later: the process callback writes
    // the route only from then on, and sends meanwhile wait in its ring.
    Route* raw = r.get();
    client.ownedRoutes.push_back(std::move(r));
    client.routes[slot].store(raw, std::memory_order_release);
    return raw;
}

OSStatus JackMIDIBackend::Impl::push(Route& route, MIDITimeStamp time, const std::uint8_t* bytes, std::size_t length,
                                     std::uint64_t* sequence, const std::atomic<bool>* abort) {
    std::lock_guard lock(route.writeMutex);
    const std::size_t need = sizeof(OutHeader) + length;
    if (need > kRouteRingBytes - 1) return kMIDIMessageSendErr;
    // Wait (bounded) for room: the process callback empties the ring every cycle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (jack_ringbuffer_write_space(route.ring) < need) {
        if ((abort != nullptr && abort->load()) || std::chrono::steady_clock::now() > deadline)
            return kMIDIMessageSendErr;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    OutHeader h{time, route.nextSequence++, std::uint32_t(length), 0};
    // One record becomes visible at once: write both parts, then advance.
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_write_vector(route.ring, vec);
    auto copy = [&](const std::uint8_t* src, std::size_t n, std::size_t& at) {
        for (std::size_t k = 0; k < n; ++k, ++at) {
            if (at < vec[0].len) vec[0].buf[at] = char(src[k]);
            else vec[1].buf[at - vec[0].len] = char(src[k]);
        }
    };
    std::size_t at = 0;
    copy(reinterpret_cast<const std::uint8_t*>(&h), sizeof h, at);
    copy(bytes, length, at);
    jack_ringbuffer_write_advance(route.ring, need);
    if (sequence != nullptr) *sequence = h.sequence;
    return noErr;
}

void JackMIDIBackend::Impl::rescan() {
    if (watcher == nullptr) return;
    const char** ports = jack_get_ports(watcher, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    std::map<jack_uuid_t, Known> now;
    std::vector<std::pair<jack_uuid_t, bool>> order;  // new ports in the server's order
    {
        std::lock_guard lock(mutex);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            const std::string full = *p;
            const std::string client = full.substr(0, full.find(':'));
            if (ourClientNames.count(client) != 0) continue;
            jack_port_t* port = jack_port_by_name(watcher, *p);
            if (port == nullptr) continue;
            const jack_uuid_t uuid = jack_port_uuid(port);
            const bool source = (jack_port_flags(port) & JackPortIsOutput) != 0;
            now[uuid] = Known{0, full, client};
            order.emplace_back(uuid, source);
        }
    }
    if (ports != nullptr) jack_free(ports);

    // Gone.
    std::vector<Known> gone;
    {
        std::lock_guard lock(mutex);
        for (auto it = known.begin(); it != known.end();) {
            if (now.count(it->first) == 0) {
                gone.push_back(it->second);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& k : gone) server->removeObject(k.ref);
    // Devices left without endpoints go too.
    std::vector<MIDIDeviceRef> emptyDevices;
    {
        std::lock_guard lock(mutex);
        for (auto it = devices.begin(); it != devices.end();) {
            bool used = false;
            for (const auto& [u, k] : now)
                if (k.client == it->first) used = true;
            if (!used) {
                emptyDevices.push_back(it->second);
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto d : emptyDevices) server->removeObject(d);

    // New and renamed.
    for (const auto& [uuid, source] : order) {
        Known fresh = now[uuid];
        MIDIEndpointRef existing = 0;
        std::string oldName;
        MIDIDeviceRef device = 0;
        {
            std::lock_guard lock(mutex);
            auto k = known.find(uuid);
            if (k != known.end()) {
                existing = k->second.ref;
                oldName = k->second.fullName;
                k->second.fullName = fresh.fullName;
            }
            auto d = devices.find(fresh.client);
            if (d != devices.end()) device = d->second;
        }
        const std::string shortName = fresh.fullName.substr(fresh.fullName.find(':') + 1);
        if (existing != 0) {
            if (oldName != fresh.fullName) {
                // The display name first: whoever hears of the new name finds both changed.
                server->setProperty(existing, kMIDIPropertyDisplayName, fresh.fullName);
                server->setProperty(existing, kMIDIPropertyName, shortName);
            }
            continue;
        }
        if (device == 0) {
            device = server->addDevice(fresh.client, false, {{kMIDIPropertyDriverOwner, std::string("jack")}});
            std::lock_guard lock(mutex);
            devices[fresh.client] = device;
        }
        fnd::PlistDictionary props;
        props[kMIDIPropertyDisplayName] = fresh.fullName;
        const MIDIEndpointRef ref = server->addEndpoint(
            server->firstEntity(device), source ? kMIDIObjectType_Source : kMIDIObjectType_Destination, shortName,
            std::move(props));
        std::lock_guard lock(mutex);
        fresh.ref = ref;
        known[uuid] = fresh;
    }
}

JackMIDIBackend::JackMIDIBackend(std::string serverName)
    : serverName_(std::move(serverName)), impl_(std::make_unique<Impl>()) {
    if (serverName_.empty()) {
        const char* env = std::getenv("JACK_DEFAULT_SERVER");
        serverName_ = env != nullptr && *env != '\0' ? env : "default";
    }
}

JackMIDIBackend::~JackMIDIBackend() { stop(); }

OSStatus JackMIDIBackend::start(MIDIServer& server) {
    impl_->server = &server;
    impl_->serverName = serverName_;
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    jack_status_t status{};
    const std::string name = fmt::format("zq-midi-{}", getpid());
    impl_->watcher = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                      &status, serverName_.c_str());
    if (impl_->watcher == nullptr) {
        fnd::Log::writeLine(fmt::format("MIDI: no JACK server \"{}\" is running; start jackd or PipeWire's JACK, or "
                                        "choose the virtual MIDI driver (ZQ_MIDI_DRIVER=virtual)",
                                        serverName_));
        return kMIDIServerStartErr;
    }
    impl_->ourClientNames.insert(jack_get_client_name(impl_->watcher));
    impl_->jackToHostMicros = std::int64_t(hostNanoseconds() / 1000u) - std::int64_t(jack_get_time());
    impl_->worker = std::make_unique<MIDIWorkerThread>("midi-jack");
    Impl* impl = impl_.get();
    // JACK's callbacks must not wait on the server: the graph is read again on our own thread.
    static const auto rescanLater = [](void* arg) {
        auto* i = static_cast<Impl*>(arg);
        i->worker->post([i] { i->rescan(); });
    };
    jack_set_port_registration_callback(
        impl_->watcher, [](jack_port_id_t, int, void* arg) { rescanLater(arg); }, impl);
    jack_set_port_rename_callback(
        impl_->watcher, [](jack_port_id_t, const char*, const char*, void* arg) { rescanLater(arg); }, impl);
    jack_set_client_registration_callback(impl_->watcher, [](const char*, int, void* arg) { rescanLater(arg); }, impl);
    jack_activate(impl_->watcher);
    impl_->rescan();
    return noErr;
}

void JackMIDIBackend::stop() {
    if (!impl_) return;
    std::vector<MIDIClientRef> refs;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [ref, c] : impl_->clients) refs.push_back(ref);
    }
    for (auto ref : refs) clientDisposed(ref);
    if (impl_->watcher != nullptr) {
        // No callback posts another rescan; the queued ones finish while the watcher is still open.
        jack_deactivate(impl_->watcher);
        impl_->worker.reset();
        jack_client_close(impl_->watcher);
        impl_->watcher = nullptr;
    }
    impl_->worker.reset();
}

std::string JackMIDIBackend::jackPortName(MIDIObjectRef object) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->ourPorts.find(object);
    if (it != impl_->ourPorts.end()) return jack_port_name(it->second.second);
    return impl_->fullName(object);
}

std::string JackMIDIBackend::jackClientName(MIDIClientRef client) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    return it == impl_->clients.end() ? std::string() : jack_get_client_name(it->second->jack);
}

std::uint64_t JackMIDIBackend::eventsWritten(MIDIClientRef client) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    return it == impl_->clients.end() ? 0 : it->second->written.load();
}

std::uint64_t JackMIDIBackend::cyclesRun(MIDIClientRef client) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    return it == impl_->clients.end() ? 0 : it->second->cycles.load();
}

OSStatus JackMIDIBackend::clientCreated(MIDIClientRef ref, const std::string& name) {
    auto c = std::make_shared<Impl::Client>();
    c->impl = impl_.get();
    c->ref = ref;
    c->receiver = impl_->server->receiveThread(ref);
    c->inRing = jack_ringbuffer_create(kInputRingBytes);
    jack_status_t status{};
    std::string jackName = name.empty() ? std::string("midi") : name;
    if (jackName.size() > std::size_t(jack_client_name_size() - 1)) jackName.resize(jack_client_name_size() - 1);
    // Our own clients are known before they appear, so their ports never become endpoints.
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ourClientNames.insert(jackName);
    }
    c->jack = jack_client_open(jackName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               &status, serverName_.c_str());
    if (c->jack == nullptr) return kMIDIServerStartErr;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ourClientNames.insert(jack_get_client_name(c->jack));
    }
    jack_set_process_callback(c->jack, &Impl::process, c.get());
    jack_on_info_shutdown(
        c->jack,
        [](jack_status_t, const char* reason, void*) {
            fnd::Log::writeLine(fmt::format("MIDI: the JACK server has closed a client of ours: {}", reason));
        },
        nullptr);
    if (jack_activate(c->jack) != 0) {
        jack_client_close(c->jack);
        return kMIDIServerStartErr;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->connectRenderer(*c);
    impl_->clients[ref] = std::move(c);
    return noErr;
}

void JackMIDIBackend::clientDisposed(MIDIClientRef ref) {
    // The receive thread may be polling the client (even disposing it from a read block): it keeps its
    // own reference while it does.
    std::shared_ptr<Impl::Client> c;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->clients.find(ref);
        if (it == impl_->clients.end()) return;
        c = std::move(it->second);
        impl_->clients.erase(it);
        for (auto p = impl_->ourPorts.begin(); p != impl_->ourPorts.end();)
            p = p->second.first == c.get() ? impl_->ourPorts.erase(p) : std::next(p);
    }
    std::vector<Impl::Route*> routes;
    for (auto& r : c->ownedRoutes) routes.push_back(r.get());
    impl_->unpublish(routes);
    jack_deactivate(c->jack);
    jack_client_close(c->jack);
    c->jack = nullptr;
}

OSStatus JackMIDIBackend::inputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    Impl::Client& c = *it->second;
    const std::size_t slot = firstFreeSlot(c.inputs);
    if (slot == kMaxInputs) return kMIDINotPermitted;
    auto in = std::make_unique<Impl::Input>();
    in->target = port;
    in->port = jack_port_register(c.jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (in->port == nullptr) return kMIDIInvalidPort;
    impl_->ourPorts[port] = {&c, in->port};
    c.inputs[slot].store(in.get(), std::memory_order_release);
    c.ownedInputs.push_back(std::move(in));
    return noErr;
}

OSStatus JackMIDIBackend::outputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string&) {
    // The port's JACK ports are made per destination, on the first send.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    impl_->ourPorts[port] = {it->second.get(), nullptr};
    return noErr;
}

void JackMIDIBackend::portDisposed(MIDIPortRef port) {
    Impl::Client* c = nullptr;
    std::vector<jack_port_t*> unregister;
    std::vector<Impl::Route*> retired;
    {
        std::lock_guard lock(impl_->mutex);
        c = impl_->clientOf(port);
        if (c == nullptr) return;
        impl_->ourPorts.erase(port);
        for (auto& slot : c->inputs) {
            Impl::Input* in = slot.load();
            if (in != nullptr && in->target == port) {
                slot.store(nullptr);
                unregister.push_back(in->port);
            }
        }
        for (auto& slot : c->routes) {
            Impl::Route* r = slot.load();
            if (r != nullptr && r->owner == port) {
                slot.store(nullptr);
                unregister.push_back(r->port);
                retired.push_back(r);
            }
        }
    }
    impl_->unpublish(retired);
    // The process callback may still hold a slot it read before: let it finish a cycle or two.
    impl_->waitCycles(*c, 2);
    std::lock_guard lock(impl_->mutex);
    for (auto* r : retired) {
        r->port = nullptr;
        r->owner = 0;
    }
    for (auto* p : unregister) jack_port_unregister(c->jack, p);
}

OSStatus JackMIDIBackend::connectSource(MIDIPortRef port, MIDIEndpointRef source) {
    // Each source gets a JACK port of its own beside the input port's: JACK merges what reaches one port,
    // and the decoder keeps one stream per source.
    std::string theirs, ours;
    jack_client_t* jack = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->ourPorts.find(port);
        if (it == impl_->ourPorts.end() || it->second.second == nullptr) return kMIDIInvalidPort;
        Impl::Client& c = *it->second.first;
        jack = c.jack;
        theirs = impl_->fullName(source);
        if (theirs.empty()) return kMIDIUnknownEndpoint;
        for (const auto& slot : c.inputs) {
            const Impl::Input* in = slot.load();
            if (in != nullptr && in->target == port && in->source == source) ours = jack_port_name(in->port);
        }
        if (ours.empty()) {
            const std::size_t slot = firstFreeSlot(c.inputs);
            if (slot == kMaxInputs) return kMIDINotPermitted;
            auto in = std::make_unique<Impl::Input>();
            in->target = port;
            in->source = source;
            const std::string name = fmt::format("{} {}", jack_port_short_name(it->second.second), ++c.sourcePorts);
            in->port = jack_port_register(c.jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            if (in->port == nullptr) return kMIDIInvalidPort;
            ours = jack_port_name(in->port);
            c.inputs[slot].store(in.get(), std::memory_order_release);
            c.ownedInputs.push_back(std::move(in));
        }
    }
    const int r = jack_connect(jack, theirs.c_str(), ours.c_str());
    if (r != 0 && r != EEXIST) return kMIDINoConnection;
    // Connected once the server's graph has it, a cycle or more later (longer on a busy machine).
    jack_port_t* mine = jack_port_by_name(jack, ours.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (mine != nullptr && jack_port_connected_to(mine, theirs.c_str()) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    return noErr;
}

OSStatus JackMIDIBackend::disconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
    Impl::Client* c = nullptr;
    jack_port_t* mine = nullptr;
    std::string theirs;
    {
        std::lock_guard lock(impl_->mutex);
        c = impl_->clientOf(port);
        if (c == nullptr) return kMIDIInvalidPort;
        theirs = impl_->fullName(source);
        if (theirs.empty()) return kMIDIUnknownEndpoint;
        for (auto& slot : c->inputs) {
            Impl::Input* in = slot.load();
            if (in != nullptr && in->target == port && in->source == source) {
                mine = in->port;
                slot.store(nullptr);
            }
        }
    }
    if (mine == nullptr) return kMIDINoConnection;
    const int r = jack_disconnect(c->jack, theirs.c_str(), jack_port_name(mine));
    // The process callback may still hold the slot it read before: let it finish a cycle or two.
    impl_->waitCycles(*c, 2);
    std::lock_guard lock(impl_->mutex);
    jack_port_unregister(c->jack, mine);
    return r == 0 ? noErr : kMIDINoConnection;
}

OSStatus JackMIDIBackend::virtualSourceCreated(MIDIClientRef client, MIDIEndpointRef source, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    Impl::Client& c = *it->second;
    const std::size_t slot = firstFreeSlot(c.routes);
    if (slot == kMaxRoutes) return kMIDINotPermitted;
    auto r = std::make_unique<Impl::Route>();
    r->owner = source;
    r->port = jack_port_register(c.jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (r->port == nullptr) return kMIDIInvalidPort;
    r->ring = jack_ringbuffer_create(kRouteRingBytes);
    impl_->ourPorts[source] = {&c, r->port};
    c.routes[slot].store(r.get(), std::memory_order_release);
    c.ownedRoutes.push_back(std::move(r));
    return noErr;
}

OSStatus JackMIDIBackend::virtualDestinationCreated(MIDIClientRef client, MIDIEndpointRef destination,
                                                    const std::string& name) {
    return inputPortCreated(client, destination, name);
}

void JackMIDIBackend::virtualEndpointDisposed(MIDIEndpointRef endpoint) { portDisposed(endpoint); }

// The route from a port of ours to a destination, made on first use (not on the real-time path).
JackMIDIBackend::Impl::Route* JackMIDIBackend::Impl::routeFor(MIDIPortRef port, MIDIEndpointRef destination, OSStatus& status) {
    Client* c = nullptr;
    {
        std::lock_guard lock(mutex);
        c = clientOf(port);
    }
    if (c == nullptr) {
        status = kMIDIInvalidPort;
        return nullptr;
    }
    return route(*c, port, destination, status);
}

OSStatus JackMIDIBackend::send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) {
    OSStatus status = noErr;
    Impl::Route* r = impl_->routeFor(port, destination, status);
    if (r == nullptr) return status;
    const MIDIPacket* p = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets && status == noErr; ++i, p = MIDIPacketNext(p)) {
        splitMessages(MIDIPacketData(p), p->length, r->running, [&](const std::uint8_t* bytes, std::size_t n) {
            if (status == noErr) status = impl_->push(*r, p->timeStamp, bytes, n, nullptr, nullptr);
        });
    }
    return status;
}

OSStatus JackMIDIBackend::prepareSend(MIDIPortRef port, MIDIEndpointRef destination) {
    OSStatus status = noErr;
    Impl::Route* r = impl_->routeFor(port, destination, status);
    if (r == nullptr) return status;
    std::lock_guard lock(impl_->mutex);
    for (auto& slot : impl_->prepared)
        if (slot.load() == r) return noErr;
    for (auto& slot : impl_->prepared) {
        if (slot.load() == nullptr) {
            slot.store(r);
            return noErr;
        }
    }
    return kMIDINotPermitted;
}

OSStatus JackMIDIBackend::sendRealtime(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list) {
    impl_->realtimeSenders.fetch_add(1);
    Impl::Route* r = nullptr;
    for (auto& slot : impl_->prepared) {
        Impl::Route* candidate = slot.load();
        if (candidate != nullptr && candidate->destination == destination && candidate->owner.load() == port) {
            r = candidate;
            break;
        }
    }
    OSStatus status = noErr;
    if (r == nullptr || r->realtimeRing == nullptr) {
        status = kMIDINotPermitted;
    } else if (r->realtimeWriting.exchange(true, std::memory_order_acquire)) {
        // Another real-time thread is writing to this route: the message is dropped, not waited for.
        impl_->realtimeDropped.fetch_add(1, std::memory_order_relaxed);
        status = kMIDIMessageSendErr;
    } else {
        const MIDIPacket* p = &list->packet[0];
        for (std::uint32_t i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p)) {
            splitMessages(MIDIPacketData(p), p->length, r->realtimeRunning, [&](const std::uint8_t* bytes, std::size_t n) {
                const OutHeader h{0, 0, std::uint32_t(n), 0};
                if (n > kMaxRealtimeRecordBytes || jack_ringbuffer_write_space(r->realtimeRing) < sizeof h + n) {
                    impl_->realtimeDropped.fetch_add(1, std::memory_order_relaxed);
                    status = kMIDIMessageSendErr;
                    return;
                }
                // The header and the bytes become visible together.
                jack_ringbuffer_data_t vec[2];
                jack_ringbuffer_get_write_vector(r->realtimeRing, vec);
                std::size_t at = 0;
                auto copy = [&](const std::uint8_t* src, std::size_t count) {
                    for (std::size_t k = 0; k < count; ++k, ++at) {
                        if (at < vec[0].len) vec[0].buf[at] = char(src[k]);
                        else vec[1].buf[at - vec[0].len] = char(src[k]);
                    }
                };
                copy(reinterpret_cast<const std::uint8_t*>(&h), sizeof h);
                copy(bytes, n);
                jack_ringbuffer_write_advance(r->realtimeRing, sizeof h + n);
            });
        }
        r->realtimeWriting.store(false, std::memory_order_release);
    }
    impl_->realtimeSenders.fetch_sub(1);
    return status;
}

std::uint64_t JackMIDIBackend::realtimeDropped() const { return impl_->realtimeDropped.load(); }

OSStatus JackMIDIBackend::received(MIDIEndpointRef source, const MIDIPacketList* list) {
    Impl::Route* r = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        Impl::Client* c = impl_->clientOf(source);
        if (c == nullptr) return kMIDIUnknownEndpoint;
        for (auto& owned : c->ownedRoutes)
            if (owned->owner == source) r = owned.get();
    }
    if (r == nullptr) return kMIDIUnknownEndpoint;
    OSStatus status = noErr;
    const MIDIPacket* p = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets && status == noErr; ++i, p = MIDIPacketNext(p)) {
        splitMessages(MIDIPacketData(p), p->length, r->running, [&](const std::uint8_t* bytes, std::size_t n) {
            if (status == noErr) status = impl_->push(*r, p->timeStamp, bytes, n, nullptr, nullptr);
        });
    }
    return status;
}

OSStatus JackMIDIBackend::sendSysex(MIDIEndpointRef destination, const std::uint8_t* data, std::uint32_t length,
                                    const std::atomic<bool>& abort) {
    // System exclusive goes out through the first output port of this process.
    Impl::Client* c = nullptr;
    MIDIPortRef port = 0;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [ref, entry] : impl_->ourPorts) {
            if (entry.second == nullptr) {  // an output port
                c = entry.first;
                port = ref;
                break;
            }
        }
    }
    if (c == nullptr) return kMIDINoConnection;
    OSStatus status = noErr;
    Impl::Route* r = impl_->route(*c, port, destination, status);
    if (r == nullptr) return status;
    std::uint64_t last = 0;
    for (std::uint32_t at = 0; at < length && status == noErr && !abort.load(); at += kMaxRecordBytes)
        status = impl_->push(*r, 0, data + at, std::min(kMaxRecordBytes, length - at), &last, &abort);
    if (status != noErr) return status;
    // Done when the process callback has written the last byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r->done.load(std::memory_order_acquire) < last && !abort.load()) {
        if (std::chrono::steady_clock::now() > deadline) return kMIDIMessageSendErr;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return noErr;
}

void JackMIDIBackend::pollInput(MIDIClientRef client, const Deliver& deliver) {
    std::shared_ptr<Impl::Client> c;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->clients.find(client);
        if (it != impl_->clients.end()) c = it->second;
    }
    if (c == nullptr) return;
    MIDIPacketListBuffer& buffer = c->pollBuffer;
    buffer.clear();
    MIDIObjectRef target = 0;
    MIDIEndpointRef source = 0;
    bool rendered = false;
    std::vector<std::uint8_t> bytes;
    auto flush = [&] {
        if (target != 0 && buffer.list()->numPackets > 0) {
            MIDIRenderedInputScope scope(rendered);
            deliver(target, buffer.list(), source);
        }
        buffer.clear();
    };
    InHeader h{};
    while (jack_ringbuffer_read_space(c->inRing) >= sizeof h) {
        // The process callback writes the header before the bytes: take a record once it is whole (the
        // thread is woken again after the next cycle).
        jack_ringbuffer_peek(c->inRing, reinterpret_cast<char*>(&h), sizeof h);
        if (jack_ringbuffer_read_space(c->inRing) < sizeof h + h.length) break;
        jack_ringbuffer_read_advance(c->inRing, sizeof h);
        bytes.resize(h.length);
        jack_ringbuffer_read(c->inRing, reinterpret_cast<char*>(bytes.data()), h.length);
        Impl::Input* in = h.slot < kMaxInputs ? c->inputs[h.slot].load(std::memory_order_acquire) : nullptr;
        if (in == nullptr) continue;
        if (in->target != target || in->source != source || (h.rendered != 0) != rendered) {
            flush();
            target = in->target;
            source = in->source;
            rendered = h.rendered != 0;
        }
        for (std::size_t at = 0; at < bytes.size(); at += 0xFFFF)
            buffer.add(h.time, bytes.data() + at, std::min<std::size_t>(0xFFFF, bytes.size() - at));
    }
    flush();
}

void JackMIDIBackend::setInputRenderer(const std::string& jackPortName) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->renderer = jackPortName;
        // The renderer belongs to this program and takes our input: its ports are no endpoints (sending
        // the instrument's own MIDI output back into it would go round in circles).
        if (!jackPortName.empty()) impl_->ourClientNames.insert(jackPortName.substr(0, jackPortName.find(':')));
        for (auto& [ref, c] : impl_->clients) impl_->connectRenderer(*c);
    }
    Impl* impl = impl_.get();
    if (impl->worker) impl->worker->post([impl] { impl->rescan(); });
}

void JackMIDIBackend::Impl::connectRenderer(Client& c) {
    if (c.jack == nullptr) return;
    jack_port_t* port = c.render.load();
    if (renderer.empty() && port == nullptr) return;
    if (port == nullptr) {
        port = jack_port_register(c.jack, kRenderPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) {
            fnd::Log::writeLine("MIDI: could not make the port that passes input on to the instrument");
            return;
        }
        c.render.store(port, std::memory_order_release);
    }
    // One renderer at a time; asking again connects again (a client that deactivates loses its
    // connections).
    if (!c.renderTarget.empty() && c.renderTarget != renderer)
        jack_disconnect(c.jack, jack_port_name(port), c.renderTarget.c_str());
    c.renderTarget = renderer;
    if (renderer.empty()) return;
    const int r = jack_connect(c.jack, jack_port_name(port), renderer.c_str());
    if (r != 0 && r != EEXIST)
        fnd::Log::writeLine(fmt::format("MIDI: could not pass input on to \"{}\"", renderer));
}

}  // namespace cm
