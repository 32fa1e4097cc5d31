#pragma once
// Listens to another client's audio output ports on a JACK server, as a recorder would: keeps the
// loudest sample heard, the loudest of the latest period, and measures a sound from its onset (the
// absolute frame and the moment it was heard, and its loudest sample over a stretch of audio), and
// keeps the last second before a sound ends in digital silence, to see how it ends.

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::test {

class JackListener {
public:
    explicit JackListener(const std::string& server, const char* name = "zq-listener") {
        client_ = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
                                   server.c_str());
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackListener::process, this);
        jack_activate(client_);
    }
    ~JackListener() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    JackListener(const JackListener&) = delete;
    JackListener& operator=(const JackListener&) = delete;

    bool ok() const { return client_ != nullptr; }
    jack_client_t* jack() const { return client_; }
    // Connects every audio output port of `client` to the listener; returns how many it connected.
    int listenTo(const std::string& client) {
        int n = 0;
        const char** ports = jack_get_ports(client_, (client + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            const int r = jack_connect(client_, *p, jack_port_name(in_));
            n += r == 0 || r == EEXIST;
        }
        if (ports != nullptr) jack_free(ports);
        return n;
    }
    float peak() const { return peak_.load(); }
    float latest() const { return latest_.load(); }
    // The periods heard so far.
    std::uint64_t cycles() const { return cycles_.load(); }

    // Arms a measurement: from the first sample louder than `onset`, the loudest sample of the `frames`
    // frames that follow.
    void measure(float onset, jack_nframes_t frames) {
        measured_.store(0);
        onset_ = onset;
        frames_ = frames;
        state_.store(kArmed);
    }
    bool sounded() const { return state_.load() >= kCounting; }
    bool measured() const { return state_.load() == kDone; }
    float measuredPeak() const { return measured_.load(); }
    // The absolute frame of the onset, and the steady clock's time of the period it was heard in.
    std::uint64_t onsetFrame() const { return onsetFrame_.load(); }
    std::chrono::steady_clock::time_point onsetTime() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(onsetTime_.load()));
    }

    // Arms a recording of how the sound ends: from now on the last second heard is kept, until a sound
    // has been followed by `silentFrames` frames of digital silence.
    void captureEnding(jack_nframes_t silentFrames) {
        endState_.store(kIdle);
        ring_.assign(std::size_t(jack_get_sample_rate(client_)), 0.0f);
        written_ = 0;
        silentRun_ = 0;
        heard_ = false;
        silentFrames_ = silentFrames;
        endState_.store(kArmed);
    }
    bool ended() const { return endState_.load() == kDone; }
    // The frames kept since `captureEnding` (at most a second's are held).
    std::size_t keptFrames() const { return written_.load(); }
    // Once ended: the samples kept, oldest first, up to the last one that was not silent.
    std::vector<float> ending() const {
        std::vector<float> kept;
        if (!ended()) return kept;
        const std::size_t written = written_.load();
        const std::size_t n = std::min<std::size_t>(written, ring_.size());
        for (std::size_t i = written - n; i < written; ++i) kept.push_back(ring_[i % ring_.size()]);
        while (!kept.empty() && kept.back() == 0.0f) kept.pop_back();
        return kept;
    }
    jack_nframes_t sampleRate() const { return jack_get_sample_rate(client_); }

private:
    enum { kIdle, kArmed, kCounting, kDone };
    void keepEnding(const float* samples, jack_nframes_t frames) {
        if (endState_.load(std::memory_order_acquire) != kArmed) return;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            ring_[written_.fetch_add(1, std::memory_order_relaxed) % ring_.size()] = samples[i];
            if (samples[i] != 0.0f) {
                heard_ = true;
                silentRun_ = 0;
            } else if (heard_ && ++silentRun_ >= silentFrames_) {
                endState_.store(kDone, std::memory_order_release);
                return;
            }
        }
    }
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackListener*>(arg);
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        float block = 0;
        for (jack_nframes_t i = 0; i < frames; ++i) block = std::max(block, std::fabs(samples[i]));
        self->latest_.store(block, std::memory_order_relaxed);
        self->keepEnding(samples, frames);
        self->cycles_.fetch_add(1, std::memory_order_relaxed);
        self->peak_.store(std::max(self->peak_.load(std::memory_order_relaxed), block), std::memory_order_relaxed);
        int state = self->state_.load();
        if (state == kArmed && block > self->onset_) {
            jack_nframes_t first = 0;
            while (first < frames && std::fabs(samples[first]) <= self->onset_) ++first;
            self->onsetFrame_.store(std::uint64_t(jack_last_frame_time(self->client_)) + first);
            self->onsetTime_.store(std::chrono::steady_clock::now().time_since_epoch().count());
            self->remaining_ = std::int64_t(self->frames_);
            state = kCounting;
        }
        if (state == kCounting) {
            self->measured_.store(std::max(self->measured_.load(std::memory_order_relaxed), block));
            self->remaining_ -= frames;
            self->state_.store(self->remaining_ <= 0 ? kDone : kCounting);
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::atomic<float> peak_{0}, latest_{0}, measured_{0};
    std::atomic<int> state_{kIdle};
    std::atomic<std::uint64_t> onsetFrame_{0}, cycles_{0};
    std::atomic<std::chrono::steady_clock::rep> onsetTime_{0};
    float onset_ = 0;
    jack_nframes_t frames_ = 0;
    std::int64_t remaining_ = 0;
    std::atomic<int> endState_{kIdle};
    std::vector<float> ring_;
    std::atomic<std::size_t> written_{0};
    jack_nframes_t silentRun_ = 0, silentFrames_ = 0;
    bool heard_ = false;
};

}  // namespace zq::test
