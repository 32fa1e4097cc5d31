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

#include "platform/avfoundation/drivers/JackClientOpen.h"
#include "platform/avfoundation/drivers/JackSharedClient.h"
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

// A client of ours lives on one of two sides: its own JACK client (kOwn), or the audio driver's client of
// this process (kHosted), where the driver's process callback runs its cycle. Moving between them, both
// sides run and the cycle that starts at `switchFrame` or later belongs to the new side: both see the
// same frame time in a cycle, so every cycle is handled once.
constexpr int kOwn = 0;
constexpr int kHosted = 1;
enum Mode : int { kModeOwn, kModeToHosted, kModeHosted, kModeToOwn };

struct JackMIDIBackend::Impl final : av::JackSharedClientGuest {
    struct Route {
        std::array<std::atomic<jack_port_t*>, 2> ports{};  // by side
        bool retired = false;                 // under Impl::mutex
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
        std::array<bool, 2> live{};  // the server's graph has had the route's connection, by side
        bool partial = false;
        std::uint32_t written = 0;
        OutHeader current{};
        ~Route() {
            if (ring != nullptr) jack_ringbuffer_free(ring);
            if (realtimeRing != nullptr) jack_ringbuffer_free(realtimeRing);
        }
    };
    struct Input {
        std::array<std::atomic<jack_port_t*>, 2> ports{};  // by side
        MIDIObjectRef target = 0;  // input port or virtual destination
    };
    struct Client {
        Impl* impl = nullptr;
        MIDIClientRef ref = 0;
        std::string name;  // the JACK client name asked for
        std::array<std::atomic<jack_client_t*>, 2> jacks{};  // by side
        int side = kOwn;  // where ports are made and looked up; under Impl::mutex
        std::atomic<int> mode{kModeOwn};
        std::atomic<jack_nframes_t> switchFrame{0};
        std::array<std::atomic<std::uint64_t>, 2> sideCycles{};  // cycles each side handled
        av::JackCycleHook hook;
        jack_client_t* jack() const { return jacks[side].load(); }
        // Whether the cycle that started at frame `now` is this side's to handle.
        bool handles(int onSide, jack_nframes_t now) const {
            const int m = mode.load(std::memory_order_acquire);
            if (m == kModeOwn || m == kModeHosted) return (m == kModeHosted) == (onSide == kHosted);
            const int target = m == kModeToHosted ? kHosted : kOwn;
            const bool after = std::int32_t(now - switchFrame.load(std::memory_order_acquire)) >= 0;
            return (onSide == target) == after;
        }
        std::shared_ptr<MIDIReceiveThread> receiver;
        std::array<std::atomic<Route*>, kMaxRoutes> routes{};
        std::array<std::atomic<Input*>, kMaxInputs> inputs{};
        jack_ringbuffer_t* inRing = nullptr;
        std::atomic<std::uint64_t> cycles{0};
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> dropped{0};
        // The port that passes input on to the renderer, connected downstream of ours (null: none); on
        // the own side only.
        std::atomic<jack_port_t*> render{nullptr};
        std::string renderTarget;  // under Impl::mutex
        // Other threads, under Impl::mutex.
        std::vector<std::unique_ptr<Route>> ownedRoutes;
        std::vector<std::unique_ptr<Input>> ownedInputs;
        MIDIPacketListBuffer pollBuffer{4096};  // receive thread
        ~Client() {
            if (inRing != nullptr) jack_ringbuffer_free(inRing);
        }
    };
    struct Known {
        MIDIEndpointRef ref = 0;
        std::string fullName;
        std::string client;
        bool source = false;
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
    // Input and output ports, virtual endpoints: the client, and the JACK port's holder (neither for an
    // output port, whose JACK ports are its routes).
    struct OurPort {
        Client* client = nullptr;
        Input* input = nullptr;  // input port, virtual destination
        Route* route = nullptr;  // virtual source
        jack_port_t* jackPort() const {
            if (input != nullptr) return input->ports[client->side].load();
            return route != nullptr ? route->ports[client->side].load() : nullptr;
        }
    };
    std::map<MIDIObjectRef, OurPort> ourPorts;
    std::map<jack_uuid_t, Known> known;
    std::map<std::string, MIDIDeviceRef> devices;
    // The references of ports and clients that went, by their names: one that comes back under the same
    // name (a keyboard plugged in again) gets its old reference, so the choices made for it hold.
    std::map<std::string, MIDIObjectRef> former;
    static std::string formerKey(bool source, const std::string& fullName) {
        return (source ? "source " : "destination ") + fullName;
    }
    void remember(const std::string& key, MIDIObjectRef ref) {
        if (former.size() >= 4096) former.erase(former.begin());  // bounded over a long session
        former[key] = ref;
    }
    MIDIObjectRef formerRef(const std::string& key) const {
        auto it = former.find(key);
        return it == former.end() ? 0 : it->second;
    }
    // Routes of ours to a destination that came back under its old reference are connected to it again.
    void reconnectRoutes(MIDIEndpointRef destination, const std::string& fullName);
    // Connections the server refused because the other side's JACK client was not active yet: a client
    // registers its ports before it runs, and one seen in between (a keyboard plugged in again) cannot be
    // connected until it does. A source switched on for an input port of ours, and destinations whose
    // routes are to be connected again; tried again whenever the server's graph changes, as a client's
    // activation changes it (under mutex).
    std::set<std::pair<MIDIPortRef, MIDIEndpointRef>> waitingSources;
    std::set<MIDIEndpointRef> waitingDestinations;
    enum class Link { made, refused, failed };
    // Connects `source` to our input port `port`. `refused`: both ports are there and the server still
    // refused (the source's client is not active yet). `status` says why it was not made.
    Link linkSource(MIDIPortRef port, MIDIEndpointRef source, OSStatus& status);
    // Tries the waiting connections again (on the worker thread).
    void connectWaiting();

    static int process(jack_nframes_t frames, void* arg);
    static void hostedProcess(void* arg, std::uint32_t frames, av::JackRendererSink sink, void* owner);
    // One cycle of a client on one side; `sink` takes whole messages for the renderer (hosted side).
    static void cycle(Client& c, int onSide, jack_nframes_t frames, av::JackRendererSink sink, void* owner);

    // The audio driver's client, offered to us (null when none), and our client on it (null when none).
    jack_client_t* host = nullptr;
    Client* hosted = nullptr;
    bool adoptSharedClient(jack_client_t* client, const std::string& serverName) override;
    void releaseSharedClient(jack_client_t* client) override;
    // Opens a JACK client of the client's own, active (under mutex). False when the server refuses.
    bool openOwn(Client& c);
    // Makes the client's ports on `target` (side `to`), connected as they are now, and hands the cycles
    // over at a frame; the side left behind is let go (under mutex). False, with nothing changed, when the
    // ports could not be made.
    bool moveTo(Client& c, int to, jack_client_t* target);
    // Takes the client's ports off the driver's client `driver` and stops its cycle there (under mutex).
    static void leaveDriver(Client& c, jack_client_t* driver);
    void rescan();
    std::string fullName(MIDIEndpointRef ref) const {
        for (const auto& [uuid, k] : known)
            if (k.ref == ref) return k.fullName;
        // An outside port's endpoint is visible in the server a moment before the graph reader has
        // written it down here; its display name is its JACK name. (The server never calls the backend
        // while it holds its own lock, so asking it under ours cannot deadlock.)
        fnd::PlistValue name;
        if (server != nullptr && server->ownerOf(ref) == 0 && !server->isVirtualEndpoint(ref) &&
            server->getProperty(ref, kMIDIPropertyDisplayName, &name) == noErr)
            if (const auto* text = name.string(); text != nullptr && text->find(':') != std::string::npos)
                return *text;
        return {};
    }
    Client* clientOf(MIDIObjectRef portOrEndpoint) const {
        auto it = ourPorts.find(portOrEndpoint);
        return it == ourPorts.end() ? nullptr : it->second.client;
    }
    // The route from `owner` to `destination`, made and connected on first use (nullptr when it cannot be).
    Route* route(Client& client, MIDIObjectRef owner, MIDIEndpointRef destination, OSStatus& status);
    // The same for a port of ours named by its reference.
    Route* routeFor(MIDIPortRef port, MIDIEndpointRef destination, OSStatus& status);
    // Takes `retired` routes of `c` out of use once the process callback can no longer hold them, and
    // unregisters their ports (`unregister`).
    void retireRoutes(Client& c, const std::vector<Route*>& retired, const std::vector<jack_port_t*>& unregister);
    OSStatus push(Route& route, MIDITimeStamp time, const std::uint8_t* bytes, std::size_t length,
                  std::uint64_t* sequence, const std::atomic<bool>* abort);
    // Points the client's render port at `renderer` (under mutex).
    void connectRenderer(Client& client);
    // The server shut down: no process cycle runs any more.
    std::atomic<bool> serverGone{false};
    // Waits until the server has run `n` more cycles of `client`, or has gone; false when it ran none of
    // them for 200 ms (a stalled server), which the caller does not wait for any longer.
    bool waitCycles(Client& client, int n) const {
        const auto start = client.cycles.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (client.cycles.load() < start + std::uint64_t(n) && !serverGone.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return client.cycles.load() >= start + std::uint64_t(n) || serverGone.load();
    }
};

int JackMIDIBackend::Impl::process(jack_nframes_t frames, void* arg) {
    cycle(*static_cast<Client*>(arg), kOwn, frames, nullptr, nullptr);
    return 0;
}

void JackMIDIBackend::Impl::hostedProcess(void* arg, std::uint32_t frames, av::JackRendererSink sink, void* owner) {
    cycle(*static_cast<Client*>(arg), kHosted, frames, sink, owner);
}

void JackMIDIBackend::Impl::cycle(Client& c, int onSide, jack_nframes_t frames, av::JackRendererSink sink, void* owner) {
    const fnd::RealtimeThread::Scope realtime;
    jack_client_t* jack = c.jacks[onSide].load(std::memory_order_acquire);
    if (jack == nullptr) return;
    Impl& impl = *c.impl;
    // The other side handles this cycle: this side's outputs carry nothing.
    if (!c.handles(onSide, jack_last_frame_time(jack))) {
        for (std::size_t i = 0; i < kMaxRoutes; ++i) {
            Route* r = c.routes[i].load(std::memory_order_acquire);
            if (r != nullptr && r->ports[onSide] != nullptr) jack_midi_clear_buffer(jack_port_get_buffer(r->ports[onSide], frames));
        }
        jack_port_t* renderPort = onSide == kOwn ? c.render.load(std::memory_order_acquire) : nullptr;
        if (renderPort != nullptr) jack_midi_clear_buffer(jack_port_get_buffer(renderPort, frames));
        return;
    }
    // What the other side did in the cycles before is seen here (the server orders the cycles).
    c.cycles.load(std::memory_order_acquire);
    // The cycle's place in time, from the server's own estimate: frames <-> microseconds by the period.
    jack_nframes_t cycleStart = 0;
    jack_time_t cycleMicros = 0, nextMicros = 0;
    float periodMicros = 0;
    if (jack_get_cycle_times(jack, &cycleStart, &cycleMicros, &nextMicros, &periodMicros) != 0 ||
        nextMicros <= cycleMicros) {
        cycleStart = jack_last_frame_time(jack);
        cycleMicros = jack_get_time();
        nextMicros = cycleMicros + 1;
    }
    const double microsPerFrame = double(nextMicros - cycleMicros) / double(frames);
    bool received = false;
    // Input goes on to the renderer in this very cycle: on the driver's client through its sink, before
    // it renders; on our own, through the render port, which the server runs before the renderer as it is
    // connected downstream. A port the graph does not connect yet takes nothing.
    jack_port_t* renderPort = onSide == kOwn ? c.render.load(std::memory_order_acquire) : nullptr;
    void* renderBuffer = nullptr;
    if (renderPort != nullptr) {
        renderBuffer = jack_port_get_buffer(renderPort, frames);
        jack_midi_clear_buffer(renderBuffer);
        if (jack_port_connected(renderPort) == 0) renderBuffer = nullptr;
    }
    for (std::size_t i = 0; i < kMaxInputs; ++i) {
        Input* in = c.inputs[i].load(std::memory_order_acquire);
        if (in == nullptr) continue;
        if (in->ports[onSide] == nullptr) continue;
        void* buffer = jack_port_get_buffer(in->ports[onSide], frames);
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
            if (sink != nullptr && isWholeInstrumentMessage(event.buffer, event.size)) {
                if (sink(owner, event.time, event.buffer, event.size)) h.rendered = 1;
            } else if (renderBuffer != nullptr && isWholeInstrumentMessage(event.buffer, event.size)) {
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
        if (r == nullptr || r->ports[onSide] == nullptr) continue;
        void* buffer = jack_port_get_buffer(r->ports[onSide], frames);
        jack_midi_clear_buffer(buffer);
        // Until the server's graph has the route's connection what the port carries reaches no one: its
        // messages wait in the ring. A destination that went away later loses them, as with any port.
        if (r->destination == 0 || jack_port_connected(r->ports[onSide]) != 0) r->live[onSide] = true;
        if (!r->live[onSide]) continue;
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
    c.sideCycles[onSide].fetch_add(1, std::memory_order_relaxed);
    c.cycles.fetch_add(1, std::memory_order_release);
}

JackMIDIBackend::Impl::Route* JackMIDIBackend::Impl::route(Client& client, MIDIObjectRef owner,
                                                           MIDIEndpointRef destination, OSStatus& status) {
    std::lock_guard lock(mutex);
    for (auto& r : client.ownedRoutes)
        if (r->owner == owner && r->destination == destination && !r->retired) return r.get();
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
    jack_client_t* jack = client.jack();
    if (jack == nullptr) {
        status = kMIDINoConnection;
        return nullptr;
    }
    auto r = std::make_unique<Route>();
    r->owner = owner;
    r->destination = destination;
    const std::string name = fmt::format("{} {}", server->portName(owner), client.ownedRoutes.size() + 1);
    jack_port_t* port = jack_port_register(jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) {
        status = kMIDIMessageSendErr;
        return nullptr;
    }
    r->ports[client.side] = port;
    r->ring = jack_ringbuffer_create(kRouteRingBytes);
    r->realtimeRing = jack_ringbuffer_create(kRealtimeRingBytes);
    if (jack_connect(jack, jack_port_name(port), destinationName.c_str()) != 0) {
        jack_port_unregister(jack, port);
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
            now[uuid] = Known{0, full, client, source};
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
                remember(formerKey(it->second.source, it->second.fullName), it->second.ref);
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
                remember("device " + it->first, it->second);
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
        MIDIObjectRef wantedDevice = 0, wanted = 0;
        {
            std::lock_guard lock(mutex);
            wantedDevice = formerRef("device " + fresh.client);
            wanted = formerRef(formerKey(source, fresh.fullName));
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
            device = server->addDevice(fresh.client, false, {{kMIDIPropertyDriverOwner, std::string("jack")}},
                                       wantedDevice);
            std::lock_guard lock(mutex);
            devices[fresh.client] = device;
        }
        fnd::PlistDictionary props;
        props[kMIDIPropertyDisplayName] = fresh.fullName;
        const MIDIEndpointRef ref = server->addEndpoint(
            server->firstEntity(device), source ? kMIDIObjectType_Source : kMIDIObjectType_Destination, shortName,
            std::move(props), wanted);
        std::lock_guard lock(mutex);
        fresh.ref = ref;
        known[uuid] = fresh;
        if (!source && ref == wanted) reconnectRoutes(ref, fresh.fullName);
    }
}

void JackMIDIBackend::Impl::reconnectRoutes(MIDIEndpointRef destination, const std::string& fullName) {
    for (auto& [ref, c] : clients) {
        jack_client_t* jack = c->jack();
        if (jack == nullptr) continue;
        for (auto& r : c->ownedRoutes) {
            jack_port_t* port = r->ports[c->side].load();
            if (r->retired || r->destination != destination || port == nullptr) continue;
            if (const int rc = jack_connect(jack, jack_port_name(port), fullName.c_str()); rc == 0 || rc == EEXIST) continue;
            if (jack_port_by_name(jack, fullName.c_str()) != nullptr) waitingDestinations.insert(destination);
            else fnd::Log::writeLine(fmt::format("MIDI: the destination \"{}\" came back but could not be connected again", fullName));
        }
    }
}

JackMIDIBackend::Impl::Link JackMIDIBackend::Impl::linkSource(MIDIPortRef port, MIDIEndpointRef source, OSStatus& status) {
    // The source is connected to the input port's own JACK port: the port keeps its one name whatever is
    // switched on. JACK hands every event as one whole message, so what several sources send merges
    // without mixing their bytes; it arrives without a source (no reference constant).
    std::string theirs, ours;
    jack_client_t* jack = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = ourPorts.find(port);
        jack = it == ourPorts.end() || it->second.input == nullptr ? nullptr : it->second.client->jack();
        jack_port_t* mine = jack == nullptr ? nullptr : it->second.jackPort();
        if (mine == nullptr) {
            status = kMIDIInvalidPort;
            return Link::failed;
        }
        theirs = fullName(source);
        if (theirs.empty()) {
            status = kMIDIUnknownEndpoint;
            return Link::failed;
        }
        ours = jack_port_name(mine);
    }
    if (const int r = jack_connect(jack, theirs.c_str(), ours.c_str()); r != 0 && r != EEXIST) {
        status = kMIDINoConnection;
        return jack_port_by_name(jack, theirs.c_str()) != nullptr ? Link::refused : Link::failed;
    }
    // Connected once the server's graph has it, a cycle or more later (longer on a busy machine).
    jack_port_t* mine = jack_port_by_name(jack, ours.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (mine != nullptr && jack_port_connected_to(mine, theirs.c_str()) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    status = noErr;
    return Link::made;
}

void JackMIDIBackend::Impl::connectWaiting() {
    std::vector<std::pair<MIDIPortRef, MIDIEndpointRef>> sources;
    {
        std::lock_guard lock(mutex);
        std::set<MIDIEndpointRef> destinations;
        destinations.swap(waitingDestinations);
        for (const MIDIEndpointRef d : destinations)
            if (const std::string name = fullName(d); !name.empty()) reconnectRoutes(d, name);  // waits again if refused
        sources.assign(waitingSources.begin(), waitingSources.end());
    }
    for (const auto& waiting : sources) {
        {
            std::lock_guard lock(mutex);
            if (waitingSources.count(waiting) == 0) continue;  // switched off meanwhile
        }
        OSStatus status = noErr;
        if (linkSource(waiting.first, waiting.second, status) == Link::refused) continue;
        std::lock_guard lock(mutex);
        waitingSources.erase(waiting);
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
    const av::JackClientOpening opening = av::openJackClient(fmt::format("zq-midi-{}", getpid()), serverName_);
    impl_->watcher = opening.client;
    if (impl_->watcher == nullptr) {
        fnd::Log::writeLine(opening.noServer ? fmt::format("MIDI: {}; start jackd or PipeWire's JACK, or choose the "
                                                           "virtual MIDI driver (ZQ_MIDI_DRIVER=virtual)",
                                                           opening.why)
                                             : "MIDI: " + opening.why);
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
    // A client's activation changes the graph: what its ports were refused before is connected then.
    jack_set_graph_order_callback(
        impl_->watcher,
        [](void* arg) {
            auto* i = static_cast<Impl*>(arg);
            i->worker->post([i] { i->connectWaiting(); });
            return 0;
        },
        impl);
    // Once the server has gone nothing waits for its cycles (closing the program among others).
    jack_on_shutdown(impl_->watcher, [](void* arg) { static_cast<Impl*>(arg)->serverGone.store(true); }, impl);
    jack_activate(impl_->watcher);
    impl_->rescan();
    // The audio driver of this process, on this server, takes our ports onto its client while it runs.
    av::JackSharedClient::setGuest(impl_.get());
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
    av::JackSharedClient::removeGuest(impl_.get());
    if (impl_->watcher != nullptr) {
        // No callback posts another rescan; the queued ones finish while the watcher is still open.
        jack_deactivate(impl_->watcher);
        impl_->worker.reset();
        jack_client_close(impl_->watcher);
        impl_->watcher = nullptr;
    }
    impl_->worker.reset();
    std::lock_guard lock(impl_->mutex);
    impl_->waitingSources.clear();
    impl_->waitingDestinations.clear();
}

std::string JackMIDIBackend::jackPortName(MIDIObjectRef object) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->ourPorts.find(object);
    if (it != impl_->ourPorts.end()) {
        jack_port_t* port = it->second.jackPort();
        return port != nullptr ? jack_port_name(port) : std::string();
    }
    return impl_->fullName(object);
}

std::string JackMIDIBackend::jackClientName(MIDIClientRef client) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    jack_client_t* jack = it == impl_->clients.end() ? nullptr : it->second->jack();
    return jack == nullptr ? std::string() : jack_get_client_name(jack);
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
    c->name = name.empty() ? std::string("midi") : name;
    if (c->name.size() > std::size_t(jack_client_name_size() - 1)) c->name.resize(jack_client_name_size() - 1);
    OSStatus result = noErr;
    av::JackSharedClient::withOffer([&](jack_client_t* offered, const std::string&) {
        std::lock_guard lock(impl_->mutex);
        // Our own clients are known before they appear, so their ports never become endpoints.
        impl_->ourClientNames.insert(c->name);
        if (offered != nullptr && offered == impl_->host && impl_->hosted == nullptr) {
            // Born on the audio driver's client: its process callback runs our cycle.
            c->jacks[kHosted].store(offered);
            c->side = kHosted;
            c->mode.store(kModeHosted);
            c->hook = {&Impl::hostedProcess, c.get()};
            impl_->hosted = c.get();
            av::JackSharedClient::setHook(&c->hook);
        } else if (impl_->openOwn(*c)) {
            impl_->connectRenderer(*c);
        } else {
            result = kMIDIServerStartErr;
            return;
        }
        impl_->clients[ref] = std::move(c);
    });
    return result;
}

bool JackMIDIBackend::Impl::openOwn(Client& c) {
    const av::JackClientOpening opening = av::openJackClient(c.name, serverName);
    jack_client_t* jack = opening.client;
    if (jack == nullptr) {
        if (opening.tooFewDescriptors) fnd::Log::writeLine("MIDI: " + opening.why);
        return false;
    }
    ourClientNames.insert(jack_get_client_name(jack));
    jack_set_process_callback(jack, &Impl::process, &c);
    jack_on_info_shutdown(
        jack,
        [](jack_status_t, const char* reason, void*) {
            fnd::Log::writeLine(fmt::format("MIDI: the JACK server has closed a client of ours: {}", reason));
        },
        nullptr);
    c.jacks[kOwn].store(jack, std::memory_order_release);
    if (jack_activate(jack) != 0) {
        c.jacks[kOwn].store(nullptr);
        jack_client_close(jack);
        return false;
    }
    return true;
}

bool JackMIDIBackend::Impl::moveTo(Client& c, int to, jack_client_t* target) {
    const int from = c.side;
    jack_client_t* source = c.jacks[from].load();
    std::vector<jack_port_t*> made;
    std::vector<std::pair<std::string, std::string>> links;  // our new port, the peer it is connected to
    // A port like `old` on the target, connected to what `old` is connected to.
    auto copy = [&](jack_port_t* old, unsigned long flags) -> jack_port_t* {
        jack_port_t* p = jack_port_register(target, jack_port_short_name(old), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        if (p == nullptr) return nullptr;
        made.push_back(p);
        const char** peers = source != nullptr ? jack_port_get_all_connections(source, old) : nullptr;
        for (const char** q = peers; q != nullptr && *q != nullptr; ++q) {
            const std::string mine = jack_port_name(p);
            const bool output = (flags & JackPortIsOutput) != 0;
            const int r = jack_connect(target, output ? mine.c_str() : *q, output ? *q : mine.c_str());
            if (r == 0 || r == EEXIST) links.emplace_back(mine, *q);
        }
        if (peers != nullptr) jack_free(peers);
        return p;
    };
    bool ok = true;
    for (auto& slot : c.inputs) {
        Input* in = slot.load();
        if (in == nullptr || in->ports[from].load() == nullptr) continue;
        jack_port_t* p = copy(in->ports[from], JackPortIsInput);
        if (p == nullptr) ok = false;
        if (!ok) break;
        in->ports[to].store(p);
    }
    for (auto& slot : c.routes) {
        Route* r = slot.load();
        if (!ok || r == nullptr || r->ports[from].load() == nullptr) continue;
        jack_port_t* p = copy(r->ports[from], JackPortIsOutput);
        if (p == nullptr) ok = false;
        else r->ports[to].store(p);
    }
    if (!ok) {
        for (auto& in : c.ownedInputs) in->ports[to].store(nullptr);
        for (auto& r : c.ownedRoutes) r->ports[to].store(nullptr);
        for (auto* p : made) jack_port_unregister(target, p);
        fnd::Log::writeLine(fmt::format("MIDI: could not move the ports of \"{}\" to another JACK client", c.name));
        return false;
    }
    // The new connections count once the server's graph has them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& [mine, theirs] : links) {
        jack_port_t* p = jack_port_by_name(target, mine.c_str());
        while (p != nullptr && jack_port_connected_to(p, theirs.c_str()) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (to == kHosted) {
        c.jacks[kHosted].store(target, std::memory_order_release);
        c.hook = {&Impl::hostedProcess, &c};
        av::JackSharedClient::setHook(&c.hook);
    }
    // The cycles from the next period's start on are the new side's; wait until it has handled one.
    const std::uint64_t before = c.sideCycles[to].load();
    c.switchFrame.store(jack_frame_time(target) + jack_get_buffer_size(target), std::memory_order_release);
    c.mode.store(to == kHosted ? kModeToHosted : kModeToOwn, std::memory_order_release);
    const auto handed = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (c.sideCycles[to].load() == before && std::chrono::steady_clock::now() < handed)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    c.mode.store(to == kHosted ? kModeHosted : kModeOwn, std::memory_order_release);
    c.side = to;
    if (from == kOwn) {
        // Our own client goes, its ports with it.
        c.render.store(nullptr);
        c.renderTarget.clear();
        if (source != nullptr) {
            jack_deactivate(source);
            jack_client_close(source);
        }
        c.jacks[kOwn].store(nullptr);
        for (auto& in : c.ownedInputs) in->ports[kOwn].store(nullptr);
        for (auto& r : c.ownedRoutes) r->ports[kOwn].store(nullptr);
    } else {
        // The driver's process callback no longer runs our cycle; our ports leave its client.
        leaveDriver(c, source);
    }
    return true;
}

void JackMIDIBackend::Impl::leaveDriver(Client& c, jack_client_t* driver) {
    av::JackSharedClient::setHook(nullptr);
    for (auto& in : c.ownedInputs)
        if (jack_port_t* p = in->ports[kHosted].exchange(nullptr); p != nullptr) jack_port_unregister(driver, p);
    for (auto& r : c.ownedRoutes)
        if (jack_port_t* p = r->ports[kHosted].exchange(nullptr); p != nullptr) jack_port_unregister(driver, p);
    c.jacks[kHosted].store(nullptr);
}

bool JackMIDIBackend::Impl::adoptSharedClient(jack_client_t* client, const std::string& offeredServer) {
    if (offeredServer != serverName || watcher == nullptr) return false;
    std::lock_guard lock(mutex);
    host = client;
    // The driver's ports are this program's own, no endpoints.
    ourClientNames.insert(jack_get_client_name(client));
    // One client of ours lives on it: the oldest (the host's MIDI connection, in the program).
    if (hosted == nullptr && !clients.empty()) {
        Client& c = *clients.begin()->second;
        if (c.side == kOwn && c.jack() != nullptr && moveTo(c, kHosted, client)) hosted = &c;
    }
    if (worker) worker->post([this] { rescan(); });
    return true;
}

void JackMIDIBackend::Impl::releaseSharedClient(jack_client_t* client) {
    std::lock_guard lock(mutex);
    if (client != host) return;
    host = nullptr;
    if (hosted == nullptr) return;
    Client& c = *hosted;
    hosted = nullptr;
    // A loaded server may refuse a new client for a moment (its clients' table busy, a slow cycle): a few
    // tries over two seconds before the client's MIDI is given up.
    for (int attempt = 0; attempt < 8 && !serverGone.load(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!openOwn(c)) continue;
        if (moveTo(c, kOwn, c.jacks[kOwn].load())) return;
        jack_client_t* own = c.jacks[kOwn].exchange(nullptr);
        jack_deactivate(own);
        jack_client_close(own);
    }
    // Nowhere to go (the server refuses a client): the ports leave the driver's client all the same.
    fnd::Log::writeLine(fmt::format("MIDI: \"{}\" has no JACK client of its own; its MIDI stops", c.name));
    c.mode.store(kModeOwn);
    leaveDriver(c, client);
    c.side = kOwn;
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
            p = p->second.client == c.get() ? impl_->ourPorts.erase(p) : std::next(p);
    }
    std::vector<Impl::Route*> routes;
    for (auto& r : c->ownedRoutes) routes.push_back(r.get());
    impl_->unpublish(routes);
    std::lock_guard lock(impl_->mutex);
    if (impl_->hosted == c.get()) {
        // On the driver's client: its callback stops running our cycle, and our ports leave it.
        impl_->hosted = nullptr;
        av::JackSharedClient::setHook(nullptr);
        jack_client_t* host = c->jacks[kHosted].exchange(nullptr);
        for (auto& in : c->ownedInputs)
            if (jack_port_t* p = in->ports[kHosted].exchange(nullptr); p != nullptr) jack_port_unregister(host, p);
        for (auto& r : c->ownedRoutes)
            if (jack_port_t* p = r->ports[kHosted].exchange(nullptr); p != nullptr) jack_port_unregister(host, p);
    }
    if (jack_client_t* own = c->jacks[kOwn].exchange(nullptr); own != nullptr) {
        jack_deactivate(own);
        jack_client_close(own);
    }
}

OSStatus JackMIDIBackend::inputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    Impl::Client& c = *it->second;
    const std::size_t slot = firstFreeSlot(c.inputs);
    if (slot == kMaxInputs) return kMIDINotPermitted;
    if (c.jack() == nullptr) return kMIDIInvalidPort;
    auto in = std::make_unique<Impl::Input>();
    in->target = port;
    in->ports[c.side] = jack_port_register(c.jack(), name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (in->ports[c.side] == nullptr) return kMIDIInvalidPort;
    impl_->ourPorts[port] = {&c, in.get(), nullptr};
    c.inputs[slot].store(in.get(), std::memory_order_release);
    c.ownedInputs.push_back(std::move(in));
    return noErr;
}

OSStatus JackMIDIBackend::outputPortCreated(MIDIClientRef client, MIDIPortRef port, const std::string&) {
    // The port's JACK ports are made per destination, on the first send.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    impl_->ourPorts[port] = {it->second.get(), nullptr, nullptr};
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
        std::erase_if(impl_->waitingSources, [&](const auto& waiting) { return waiting.first == port; });
        for (auto& slot : c->inputs) {
            Impl::Input* in = slot.load();
            if (in != nullptr && in->target == port) {
                slot.store(nullptr);
                unregister.push_back(in->ports[c->side]);
            }
        }
        for (auto& slot : c->routes) {
            Impl::Route* r = slot.load();
            if (r != nullptr && r->owner == port) {
                slot.store(nullptr);
                unregister.push_back(r->ports[c->side]);
                retired.push_back(r);
            }
        }
    }
    impl_->retireRoutes(*c, retired, unregister);
}

OSStatus JackMIDIBackend::connectSource(MIDIPortRef port, MIDIEndpointRef source) {
    OSStatus status = noErr;
    if (impl_->linkSource(port, source, status) != Impl::Link::refused) return status;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->waitingSources.insert({port, source});
    }
    // Its client may have started since the refusal, before the connection waited for it.
    if (impl_->worker) impl_->worker->post([impl = impl_.get()] { impl->connectWaiting(); });
    return noErr;
}

OSStatus JackMIDIBackend::disconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
    std::string theirs, ours;
    jack_client_t* jack = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->waitingSources.erase({port, source}) != 0) return noErr;  // never connected on the server
        auto it = impl_->ourPorts.find(port);
        if (it == impl_->ourPorts.end() || it->second.input == nullptr) return kMIDIInvalidPort;
        jack = it->second.client->jack();
        jack_port_t* mine = it->second.jackPort();
        if (jack == nullptr || mine == nullptr) return kMIDINoConnection;
        theirs = impl_->fullName(source);
        if (theirs.empty()) return kMIDIUnknownEndpoint;
        ours = jack_port_name(mine);
    }
    return jack_disconnect(jack, theirs.c_str(), ours.c_str()) == 0 ? noErr : kMIDINoConnection;
}

OSStatus JackMIDIBackend::virtualSourceCreated(MIDIClientRef client, MIDIEndpointRef source, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->clients.find(client);
    if (it == impl_->clients.end()) return kMIDIInvalidClient;
    Impl::Client& c = *it->second;
    const std::size_t slot = firstFreeSlot(c.routes);
    if (slot == kMaxRoutes) return kMIDINotPermitted;
    if (c.jack() == nullptr) return kMIDIInvalidPort;
    auto r = std::make_unique<Impl::Route>();
    r->owner = source;
    r->ports[c.side] = jack_port_register(c.jack(), name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (r->ports[c.side] == nullptr) return kMIDIInvalidPort;
    r->ring = jack_ringbuffer_create(kRouteRingBytes);
    impl_->ourPorts[source] = {&c, nullptr, r.get()};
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
void JackMIDIBackend::Impl::retireRoutes(Client& c, const std::vector<Route*>& retired,
                                         const std::vector<jack_port_t*>& unregister) {
    unpublish(retired);
    // The process callback may still hold a slot it read before: let it finish a cycle or two. A wait
    // that ran out says so: what the program waited for in vain (a server gone is not waited for).
    if (!waitCycles(c, 2))
        fnd::Log::writeLine(fmt::format("MIDI: \"{}\": the JACK server ran no cycle for 0.2 s; its ports are let go "
                                        "without waiting for it",
                                        c.name));
    std::lock_guard lock(mutex);
    for (auto* r : retired) {
        r->retired = true;
        r->owner = 0;
    }
    for (auto* p : unregister)
        if (p != nullptr && c.jack() != nullptr) jack_port_unregister(c.jack(), p);
}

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

void JackMIDIBackend::releaseSend(MIDIPortRef port, MIDIEndpointRef destination) {
    // The route's JACK port goes, and with it its connection to the destination.
    Impl::Client* c = nullptr;
    std::vector<jack_port_t*> unregister;
    std::vector<Impl::Route*> retired;
    {
        std::lock_guard lock(impl_->mutex);
        c = impl_->clientOf(port);
        if (c == nullptr) return;
        for (auto& slot : c->routes) {
            Impl::Route* r = slot.load();
            if (r != nullptr && r->owner == port && r->destination == destination) {
                slot.store(nullptr);
                unregister.push_back(r->ports[c->side]);
                retired.push_back(r);
            }
        }
    }
    if (retired.empty()) return;
    impl_->retireRoutes(*c, retired, unregister);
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
            if (entry.input == nullptr && entry.route == nullptr) {  // an output port
                c = entry.client;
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
    bool rendered = false;
    std::vector<std::uint8_t> bytes;
    // What reaches a JACK port comes from whatever is connected to it: no one source.
    auto flush = [&] {
        if (target != 0 && buffer.list()->numPackets > 0) {
            MIDIRenderedInputScope scope(rendered);
            deliver(target, buffer.list(), 0);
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
        if (in->target != target || (h.rendered != 0) != rendered) {
            flush();
            target = in->target;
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
    // On the driver's client the renderer takes input through the driver's own callback.
    jack_client_t* jack = c.side == kOwn ? c.jack() : nullptr;
    if (jack == nullptr) return;
    jack_port_t* port = c.render.load();
    if (renderer.empty() && port == nullptr) return;
    if (port == nullptr) {
        port = jack_port_register(jack, kRenderPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) {
            fnd::Log::writeLine("MIDI: could not make the port that passes input on to the instrument");
            return;
        }
        c.render.store(port, std::memory_order_release);
    }
    // One renderer at a time; asking again connects again (a client that deactivates loses its
    // connections).
    if (!c.renderTarget.empty() && c.renderTarget != renderer)
        jack_disconnect(jack, jack_port_name(port), c.renderTarget.c_str());
    c.renderTarget = renderer;
    if (renderer.empty()) return;
    const int r = jack_connect(jack, jack_port_name(port), renderer.c_str());
    if (r != 0 && r != EEXIST)
        fnd::Log::writeLine(fmt::format("MIDI: could not pass input on to \"{}\"", renderer));
}

}  // namespace cm
