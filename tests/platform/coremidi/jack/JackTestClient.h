#pragma once
// The outside world on a JACK server: a plain JACK client with a MIDI output port ("keys") whose
// events the test schedules at frame offsets, and a MIDI input port ("synth") that records every
// event with the absolute frame it arrived at. The process callback only moves bytes through rings.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/avfoundation/drivers/JackDriver.h"
#include "support/Patience.h"

namespace zq::test {

class JackTestClient {
public:
    struct Event {
        std::uint64_t frame = 0;  // absolute
        std::uint64_t cycleStart = 0;
        std::vector<std::uint8_t> bytes;
    };

    // `active`: the client runs at once; else its ports are there but it runs only once `activate` is
    // called (as a program registers its ports before it starts).
    JackTestClient(const std::string& server, const std::string& name, bool withOutput = true, bool withInput = true,
                   bool active = true) {
        client_ = open(server, name);
        if (client_ == nullptr) return;
        // The count of missed cycles is kept by a second client with no process callback (see
        // `settledXruns`); it runs at once, whether or not this one does.
        watch_ = open(server, jack_get_client_name(client_) + std::string("-count"));
        if (watch_ == nullptr) {
            jack_client_close(client_);
            client_ = nullptr;
            return;
        }
        jack_set_xrun_callback(
            watch_, [](void* arg) { return static_cast<JackTestClient*>(arg)->xruns_.fetch_add(1), 0; }, this);
        jack_set_port_registration_callback(watch_, &JackTestClient::portRegistered, this);
        jack_activate(watch_);
        toSend_ = jack_ringbuffer_create(1 << 16);
        received_ = jack_ringbuffer_create(1 << 20);
        if (withOutput) out_ = jack_port_register(client_, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (withInput) in_ = jack_port_register(client_, "synth", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackTestClient::process, this);
        jack_on_info_shutdown(
            client_,
            [](jack_status_t, const char* reason, void*) { std::fprintf(stderr, "test client closed by JACK: %s\n", reason); },
            nullptr);
        if (active) activate();
    }
    void activate() { jack_activate(client_); }
    ~JackTestClient() { close(); }
    void close() {
        if (client_ == nullptr) return;
        av::closeJackClient(client_);
        av::closeJackClient(watch_);
        client_ = watch_ = nullptr;
        jack_ringbuffer_free(toSend_);
        jack_ringbuffer_free(received_);
    }

    bool ok() const { return client_ != nullptr; }
    jack_client_t* jack() const { return client_; }
    std::string name() const { return jack_get_client_name(client_); }
    std::string outName() const { return jack_port_name(out_); }
    std::string inName() const { return jack_port_name(in_); }
    jack_port_t* outPort() const { return out_; }
    jack_port_t* inPort() const { return in_; }

    // Sent in the next cycle at `offset` frames into it. False (nothing queued) when the messages still
    // waiting leave no room for it whole: a part would garble everything queued after it.
    bool send(std::vector<std::uint8_t> bytes, std::uint32_t offset = 0) {
        const std::uint32_t header[2] = {offset, std::uint32_t(bytes.size())};
        if (jack_ringbuffer_write_space(toSend_) < sizeof header + bytes.size()) return false;
        jack_ringbuffer_write(toSend_, reinterpret_cast<const char*>(header), sizeof header);
        jack_ringbuffer_write(toSend_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    // The frame of the cycle in which the last scheduled message went out (0 before).
    std::uint64_t lastSendCycle() const { return lastSendCycle_.load(); }
    // Process cycles run so far, and the count of the cycle the last scheduled message went out in (a
    // clock that skipped cycles cannot move).
    std::uint64_t processCount() const { return processCount_.load(); }
    // The cycles the server missed since this client joined, as the server tells its clients (its xruns).
    std::uint64_t xruns() const { return xruns_.load(); }
    // The same once every miss the server saw before this call has been told. A loaded machine delays
    // the server's notifications (a count read at once can lag seconds behind), and they reach a client
    // in the order sent: two ports registered one after the other, each waited for in the counting
    // client's notification thread, put this call after every miss already noted. The ports come and go
    // on that client, which has no process callback: the JACK library walks the port list of a client
    // with one, in its notification thread, whenever the server's graph changes, and a port added or
    // removed on another thread meanwhile can crash it.
    std::uint64_t settledXruns() {
        for (int round = 0; round < 2; ++round) {
            const int n = syncAsked_ + 1;
            syncAsked_ = n;
            const std::string name = "sync-" + std::to_string(n);
            jack_port_t* port = jack_port_register(watch_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            if (port == nullptr) break;
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
            while (syncSeen_.load() < n && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            jack_port_unregister(watch_, port);
        }
        return xruns_.load();
    }
    std::uint64_t lastSendCount() const { return lastSendCount_.load(); }
    // The host time (ns) of the last message's frame, by the server's clock in the cycle it went out.
    std::uint64_t lastSendHostTime() const { return lastSendHostTime_.load(); }

    // Waits up to `seconds` until `count` events have arrived; returns all so far.
    std::vector<Event> waitForEvents(std::size_t count, double seconds = kHangSeconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            drain();
            if (events_.size() >= count || std::chrono::steady_clock::now() > deadline) return events_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Host time (ns, CLOCK_MONOTONIC) of an absolute frame.
    std::uint64_t hostTimeOfFrame(std::uint64_t frame) const {
        return std::uint64_t(std::int64_t(jack_frames_to_time(client_, jack_nframes_t(frame))) + jackToHost()) * 1000u;
    }
    // Absolute frame of a host time.
    std::uint64_t frameOfHostTime(std::uint64_t ns) const {
        return jack_time_to_frames(client_, jack_time_t(std::int64_t(ns / 1000u) - jackToHost()));
    }
    static std::int64_t jackToHost() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) - std::int64_t(jack_get_time());
    }

private:
    // A server on a loaded machine may give up on a client's opening before the client's side of it
    // ran: asked again, within the hang bound. Each refusal is said with the server's status.
    static jack_client_t* open(const std::string& server, const std::string& name) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
        for (;;) {
            jack_status_t status{};
            jack_client_t* client = jack_client_open(
                name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.c_str());
            if (client != nullptr) return client;
            std::fprintf(stderr, "test client \"%s\" not made by the JACK server \"%s\" (status 0x%x)\n", name.c_str(),
                         server.c_str(), unsigned(status));
            if (std::chrono::steady_clock::now() >= until) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    void drain() {
        std::uint64_t header[3];
        while (jack_ringbuffer_read_space(received_) >= sizeof header) {
            // The process callback writes the header before the bytes: take an event once it is whole.
            jack_ringbuffer_peek(received_, reinterpret_cast<char*>(header), sizeof header);
            if (jack_ringbuffer_read_space(received_) < sizeof header + header[2]) break;
            jack_ringbuffer_read_advance(received_, sizeof header);
            Event e;
            e.frame = header[0];
            e.cycleStart = header[1];
            e.bytes.resize(header[2]);
            jack_ringbuffer_read(received_, reinterpret_cast<char*>(e.bytes.data()), header[2]);
            events_.push_back(std::move(e));
        }
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<JackTestClient*>(arg);
        const jack_nframes_t start = jack_last_frame_time(self.client_);
        const std::uint64_t count = self.processCount_.fetch_add(1) + 1;
        if (self.out_ != nullptr) {
            void* out = jack_port_get_buffer(self.out_, frames);
            jack_midi_clear_buffer(out);
            std::uint32_t header[2];
            jack_nframes_t last = 0;
            while (jack_ringbuffer_read_space(self.toSend_) >= sizeof header) {
                jack_ringbuffer_peek(self.toSend_, reinterpret_cast<char*>(header), sizeof header);
                if (jack_ringbuffer_read_space(self.toSend_) < sizeof header + header[1]) break;
                jack_ringbuffer_read_advance(self.toSend_, sizeof header);
                // A cycle's events stand in the order they were queued: one queued after a later frame's
                // goes at that frame (JACK takes them in time order only).
                header[0] = std::max(std::min(header[0], frames - 1), last);
                last = header[0];
                jack_midi_data_t* data = jack_midi_event_reserve(out, header[0], header[1]);
                if (data != nullptr) jack_ringbuffer_read(self.toSend_, reinterpret_cast<char*>(data), header[1]);
                else jack_ringbuffer_read_advance(self.toSend_, header[1]);
                self.lastSendCycle_.store(start);
                self.lastSendCount_.store(count);
                jack_nframes_t cycleFrames = 0;
                jack_time_t now = 0, next = 0;
                float period = 0;
                if (jack_get_cycle_times(self.client_, &cycleFrames, &now, &next, &period) == 0 && next > now) {
                    const double micros = double(now) + double(header[0]) *
                                                            double(next - now) / double(frames);
                    self.lastSendHostTime_.store(std::uint64_t(std::int64_t(micros) + jackToHost()) * 1000u);
                }
            }
        }
        if (self.in_ != nullptr) {
            void* in = jack_port_get_buffer(self.in_, frames);
            const std::uint32_t n = jack_midi_get_event_count(in);
            for (std::uint32_t i = 0; i < n; ++i) {
                jack_midi_event_t e;
                if (jack_midi_event_get(&e, in, i) != 0) continue;
                const std::uint64_t header[3] = {std::uint64_t(start) + e.time, start, e.size};
                if (jack_ringbuffer_write_space(self.received_) < sizeof header + e.size) continue;
                jack_ringbuffer_write(self.received_, reinterpret_cast<const char*>(header), sizeof header);
                jack_ringbuffer_write(self.received_, reinterpret_cast<const char*>(e.buffer), e.size);
            }
        }
        return 0;
    }

    static void portRegistered(jack_port_id_t id, int registered, void* arg) {
        auto& self = *static_cast<JackTestClient*>(arg);
        jack_port_t* port = registered != 0 ? jack_port_by_id(self.watch_, id) : nullptr;
        if (port == nullptr || jack_port_is_mine(self.watch_, port) == 0) return;
        const std::string name = jack_port_short_name(port);
        if (name.rfind("sync-", 0) == 0) self.syncSeen_.store(std::atoi(name.c_str() + 5));
    }

    jack_client_t* client_ = nullptr;
    jack_client_t* watch_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_ringbuffer_t* toSend_ = nullptr;
    jack_ringbuffer_t* received_ = nullptr;
    std::atomic<std::uint64_t> lastSendCycle_{0};
    std::atomic<std::uint64_t> lastSendHostTime_{0};
    std::atomic<std::uint64_t> processCount_{0};
    std::atomic<std::uint64_t> xruns_{0};
    int syncAsked_ = 0;
    std::atomic<int> syncSeen_{0};
    std::atomic<std::uint64_t> lastSendCount_{0};
    std::vector<Event> events_;
};

}  // namespace zq::test
