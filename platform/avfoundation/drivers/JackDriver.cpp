#include "platform/avfoundation/drivers/JackDriver.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include "platform/avfoundation/AVAudioTime.h"
#include "platform/avfoundation/drivers/JackClientOpen.h"
#include "platform/avfoundation/drivers/JackSharedClient.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RealtimeThread.h"
#include "platform/foundation/RenderLog.h"

namespace av {

namespace {

// libjack prints its own connection errors to stderr; the driver reports failures in its own words.
// ZQ_JACK_VERBOSE=1 passes libjack's messages on to the log for diagnosis.
void quietJack(const char*) {}
void verboseJack(const char* text) { fnd::Log::writeLine(fmt::format("libjack: {}", text)); }

std::string effectiveServerName(const std::string& requested) {
    if (!requested.empty()) return requested;
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    if (env != nullptr && *env != '\0') return env;
    return "default";
}

}  // namespace

void closeJackClient(jack_client_t* client) {
    jack_deactivate(client);
    jack_set_xrun_callback(client, nullptr, nullptr);
    if (char* uuid = jack_get_uuid_for_client_name(client, jack_get_client_name(client)); uuid != nullptr) jack_free(uuid);
    jack_client_close(client);
}

JackDriver::JackDriver(const AudioDriverOptions& options)
    : requestedName_(options.clientName.empty() ? std::string("ZOV Quintara") : options.clientName),
      serverName_(effectiveServerName(options.serverName)),
      autoConnect_(options.autoConnect) {}

JackDriver::~JackDriver() { close(); }

fnd::Result<void> JackDriver::open() {
    if (client_ != nullptr) return {};
    const char* verbose = std::getenv("ZQ_JACK_VERBOSE");
    const bool chatty = verbose != nullptr && *verbose != '\0' && *verbose != '0';
    jack_set_error_function(chatty ? verboseJack : quietJack);
    jack_set_info_function(chatty ? verboseJack : quietJack);
    JackClientOpening opening = openJackClient(requestedName_, serverName_);
    client_ = opening.client;
    if (client_ == nullptr) {
        openFailure_ = opening.noServer             ? OpenFailure::noServer
                       : opening.tooFewDescriptors ? OpenFailure::tooFewDescriptors
                       : opening.noAnswer          ? OpenFailure::noAnswer
                                                   : OpenFailure::other;
        const std::string text =
            opening.noServer ? fmt::format("jack: {}; start jackd or PipeWire's JACK, or choose the file or null audio "
                                           "driver (ZQ_AUDIO_DRIVER)",
                                           opening.why)
                             : "jack: " + opening.why;
        fnd::Log::writeLine(text);
        return fnd::Error{au::kAudioUnitErr_FailedInitialization, text};
    }
    openFailure_ = OpenFailure::none;
    left_ = jack_port_register(client_, kLeftPortName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    right_ = jack_port_register(client_, kRightPortName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    midiIn_ = jack_port_register(client_, kMIDIPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (left_ == nullptr || right_ == nullptr || midiIn_ == nullptr) {
        std::string text = fmt::format("jack: could not register the ports of client \"{}\"", clientName());
        fnd::Log::writeLine(text);
        close();
        return fnd::Error{au::kAudioUnitErr_FailedInitialization, text};
    }
    jack_set_process_callback(client_, &JackDriver::processThunk, this);
    jack_set_xrun_callback(client_, &JackDriver::xrunThunk, this);
    jack_set_buffer_size_callback(client_, &JackDriver::bufferSizeThunk, this);
    jack_on_shutdown(client_, &JackDriver::shutdownThunk, this);
    sampleRate_ = double(jack_get_sample_rate(client_));
    bufferSize_ = jack_get_buffer_size(client_);
    serverGone_ = false;
    framesRendered_ = 0;
    cycles_ = 0;
    xruns_ = 0;
    return {};
}

fnd::Result<void> JackDriver::start(RenderCallback render) {
    if (running_) return {};
    if (auto opened = open(); !opened) return opened;
    if (serverGone_) {
        return fnd::Error{au::kAudioUnitErr_FailedInitialization,
                          fmt::format("jack: server \"{}\" has shut down", serverName_)};
    }
    // No cycle renders while stopped (stop waited for the last one): the callbacks can be replaced.
    render_ = std::move(render);
    pacer_->clear();
    if (active_) {
        // Stopped before: the client stayed in the server's graph, its connections (the user's too) and
        // the MIDI service's ports on it as they were; rendering goes on.
        running_.store(true, std::memory_order_seq_cst);
        return {};
    }
    running_.store(true, std::memory_order_seq_cst);
    if (jack_activate(client_) != 0) {
        running_ = false;
        std::string text = fmt::format("jack: could not activate client \"{}\"", clientName());
        fnd::Log::writeLine(text);
        return fnd::Error{au::kAudioUnitErr_FailedInitialization, text};
    }
    active_ = true;
    if (autoConnect_) connectToPlayback();
    // The MIDI service of this process moves onto this client while it is active.
    JackSharedClient::offer(client_, serverName_);
    return {};
}

void JackDriver::connectToPlayback() {
    const char** ports =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (ports == nullptr || ports[0] == nullptr) {
        fnd::Log::writeLine("jack: no system playback ports to connect to");
    } else {
        const char* second = ports[1] != nullptr ? ports[1] : ports[0];
        if (jack_connect(client_, jack_port_name(left_), ports[0]) != 0 ||
            jack_connect(client_, jack_port_name(right_), second) != 0) {
            fnd::Log::writeLine(fmt::format("jack: could not connect to {} and {}", ports[0], second));
        }
    }
    if (ports != nullptr) jack_free(ports);
}

void JackDriver::stop() {
    if (!running_.exchange(false, std::memory_order_seq_cst)) return;
    // The client stays active and keeps its connections; its cycles output silence from now on. Returns
    // once no cycle renders any more.
    while (rendering_.load(std::memory_order_seq_cst) && !serverGone_.load()) std::this_thread::yield();
}

void JackDriver::close() {
    stop();
    if (client_ != nullptr) {
        // The MIDI service goes back to a client of its own first, while this one still runs its work (a
        // server that went away leaves nothing to hand back).
        JackSharedClient::withdraw(client_);
        if (serverGone_) jack_client_close(client_);
        else closeJackClient(client_);
        active_ = false;
        client_ = nullptr;
        left_ = right_ = midiIn_ = nullptr;
    }
}

std::string JackDriver::clientName() const {
    if (client_ == nullptr) return requestedName_;
    return jack_get_client_name(client_);
}

std::vector<std::string> JackDriver::connectionsOf(const char* portShortName) const {
    std::vector<std::string> names;
    if (client_ == nullptr) return names;
    jack_port_t* port = std::strcmp(portShortName, kLeftPortName) == 0    ? left_
                        : std::strcmp(portShortName, kRightPortName) == 0 ? right_
                        : std::strcmp(portShortName, kMIDIPortName) == 0  ? midiIn_
                                                                          : nullptr;
    if (port == nullptr) return names;
    const char** connections = jack_port_get_all_connections(client_, port);
    for (const char** c = connections; c != nullptr && *c != nullptr; ++c) names.emplace_back(*c);
    if (connections != nullptr) jack_free(connections);
    return names;
}

int JackDriver::processThunk(std::uint32_t frames, void* self) {
    return static_cast<JackDriver*>(self)->process(frames);
}

int JackDriver::xrunThunk(void* self) {
    static_cast<JackDriver*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int JackDriver::bufferSizeThunk(std::uint32_t frames, void* self) {
    static_cast<JackDriver*>(self)->bufferSize_.store(frames, std::memory_order_relaxed);
    return 0;
}

void JackDriver::shutdownThunk(void* self) {
    auto* driver = static_cast<JackDriver*>(self);
    driver->serverGone_ = true;
    driver->running_ = false;
}

bool JackDriver::takeMIDI(void* self, std::uint32_t frame, const std::uint8_t* bytes, std::size_t length) {
    auto* driver = static_cast<JackDriver*>(self);
    if (!driver->midiInput_ || length == 0) return false;
    if (driver->pacer_->offer(frame, bytes, length, driver->midiInput_)) return true;
    driver->lostInSlice_ = true;
    return false;
}

int JackDriver::process(std::uint32_t frames) {
    const fnd::RealtimeThread::Scope realtime;
    auto* left = static_cast<float*>(jack_port_get_buffer(left_, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(right_, frames));
    // Marked before the state is read: `stop` sees either this cycle rendering or the state it left.
    rendering_.store(true, std::memory_order_seq_cst);
    const bool rendering = running_.load(std::memory_order_seq_cst) && render_;
    if (!rendering) rendering_.store(false, std::memory_order_release);
    // What waited from crowded slices goes first, then the guest's work (the MIDI service's ports on this
    // client: input read and passed on for this very cycle, output written), then this client's own port.
    if (rendering && midiInput_) pacer_->beginSlice(midiInput_);
    JackSharedClient::runHook(client_, frames, rendering ? &JackDriver::takeMIDI : nullptr, this);
    if (!rendering) {
        std::memset(left, 0, frames * sizeof(float));
        std::memset(right, 0, frames * sizeof(float));
        return 0;
    }
    void* midi = jack_port_get_buffer(midiIn_, frames);
    if (midiInput_) {
        const std::uint32_t count = jack_midi_get_event_count(midi);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, midi, i) == 0) takeMIDI(this, event.time, event.buffer, event.size);
        }
    }
    if (lostInSlice_) {
        lostInSlice_ = false;
        // What went: the kinds lost so far (no note-off, pedal release or all-notes-off is ever among them).
        fnd::RenderLog::post(pacer_->lostNoteOns() > 0
                                 ? "jack: a flood of live MIDI: controllers and other messages, and some note-ons, were "
                                   "dropped (too many waited for the following slices); no note-off was lost"
                                 : "jack: a flood of live MIDI: controllers and other messages were dropped (too many "
                                   "waited for the following slices); every note was kept");
    }
    au::AudioTimeStamp ts;
    ts.mSampleTime = double(framesRendered_.load(std::memory_order_relaxed));
    ts.mHostTime = AVAudioTime::currentHostTime();
    ts.mFlags = au::kAudioTimeStampSampleTimeValid | AVAudioTime::kHostTimeValidFlag;
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0] = {1, frames * 4u, left};
    list.mBuffers[1] = {1, frames * 4u, right};
    render_(ts, frames, list);
    // A render call that pointed the buffers at its own storage leaves the result there.
    if (list.mBuffers[0].mData != left) std::memcpy(left, list.mBuffers[0].mData, frames * sizeof(float));
    if (list.mBuffers[1].mData != right) std::memcpy(right, list.mBuffers[1].mData, frames * sizeof(float));
    framesRendered_.fetch_add(frames, std::memory_order_relaxed);
    cycles_.fetch_add(1, std::memory_order_relaxed);
    rendering_.store(false, std::memory_order_release);
    return 0;
}

}  // namespace av
