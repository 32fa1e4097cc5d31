#pragma once
// A JACK client (works with jackd and PipeWire's JACK): two audio output ports and a MIDI input
// port. JACK's process callback renders the engine; missed cycles are counted. Once started the client
// stays in the server's graph until it is closed: a stop only silences it, so the connections anyone made
// to its ports survive a pause. While it runs, the client
// is offered to the MIDI service of the same process (JackSharedClient): its ports then live on this
// client and its per-cycle work runs first in this process callback, so live input reaches the render
// of the cycle it arrived in. Live input reaches the render callback at most
// au::kScheduledMessagesPerSlice messages a slice; the rest follow in the next slices (LiveMIDIPacer).

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/avfoundation/drivers/AudioDriver.h"
#include "platform/avfoundation/drivers/LiveMIDIPacer.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace av {

// Deactivates and closes a JACK client of a running server. Closing stops the client's notification
// thread before the server lets the client go; a server that misses cycle after cycle (a loaded machine)
// tells each client that asked of every one, and the notices still on their way then fill the client's
// socket: the server, writing the next, waits for good and every client of it stalls. So the client
// stops asking first, and one request the server answers only after what it wrote before lets those
// notices arrive while the thread still takes them.
void closeJackClient(jack_client_t* client);

class JackDriver final : public AudioDriver {
public:
    explicit JackDriver(const AudioDriverOptions& options);
    ~JackDriver() override;

    std::string_view name() const override { return "jack"; }
    // Connects to the server. With no server running, or too few descriptors left to join it, it writes
    // one line saying which and fails.
    fnd::Result<void> open() override;
    // Why the last `open` failed: no server by that name, too few descriptors left for a client under the
    // limit on open files (whether a server runs is not known then), a server that took the request and
    // never answered (kJackAnswerSeconds), or what the server's status said.
    enum class OpenFailure { none, noServer, tooFewDescriptors, noAnswer, other };
    OpenFailure openFailure() const { return openFailure_; }
    fnd::Result<void> start(RenderCallback render) override;
    void stop() override;
    void close() override;
    bool isRunning() const override { return running_; }
    double sampleRate() const override { return sampleRate_; }
    AVAudioFrameCount maximumFramesPerSlice() const override { return bufferSize_; }
    std::uint64_t framesRendered() const override { return framesRendered_; }
    std::uint64_t xrunCount() const override { return xruns_; }
    // The server shut down (or closed this client) since the driver was opened.
    bool deviceLost() const override { return serverGone_.load(); }

    // Live MIDI messages handed to the render callback in a later slice than their own (a crowded
    // slice), and messages lost because too many waited, since the driver was made.
    std::uint64_t deferredMIDIMessages() const { return pacer_->deferred(); }
    std::uint64_t lostMIDIMessages() const { return pacer_->lost(); }
    // Process cycles that rendered since the driver was opened.
    std::uint64_t processCycles() const { return cycles_; }
    // The client's name as the server knows it (it may add a suffix to make it unique).
    std::string clientName() const;
    // Full names of the ports that one of this client's ports (by short name) is connected to.
    std::vector<std::string> connectionsOf(const char* portShortName) const;
    // The server name this driver connects to.
    const std::string& serverName() const { return serverName_; }

    static constexpr const char* kLeftPortName = "out_L";
    static constexpr const char* kRightPortName = "out_R";
    static constexpr const char* kMIDIPortName = "midi_in";

private:
    static int processThunk(std::uint32_t frames, void* self);
    static int xrunThunk(void* self);
    static int bufferSizeThunk(std::uint32_t frames, void* self);
    static void shutdownThunk(void* self);
    static bool takeMIDI(void* self, std::uint32_t frame, const std::uint8_t* bytes, std::size_t length);
    int process(std::uint32_t frames);
    void connectToPlayback();

    std::string requestedName_;
    std::string serverName_;
    bool autoConnect_;
    OpenFailure openFailure_ = OpenFailure::none;

    jack_client_t* client_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    jack_port_t* midiIn_ = nullptr;
    double sampleRate_ = 0;
    std::atomic<AVAudioFrameCount> bufferSize_{0};

    RenderCallback render_;
    std::unique_ptr<LiveMIDIPacer> pacer_ = std::make_unique<LiveMIDIPacer>();
    bool lostInSlice_ = false;  // process thread
    std::atomic<bool> running_{false};
    std::atomic<bool> rendering_{false};  // a process cycle is inside the render callback
    bool active_ = false;                 // the client is in the server's graph (from the first start to close)
    std::atomic<bool> serverGone_{false};
    std::atomic<std::uint64_t> framesRendered_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> xruns_{0};
};

}  // namespace av
