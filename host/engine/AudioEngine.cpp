/*
 * Hosts one instrument unit inside an audio graph and carries MIDI to and from it. Setup is
 * asynchronous: init starts the instantiation, Relay passes its completion to onFoundComponent,
 * and that requests the view and has setupEngine build and start the graph. Outgoing calls funnel
 * through send into the unit's schedule block, while JACK input is handed over directly by the
 * driver callback. MIDI from the instrument enters onMIDI on the render thread and crosses to the
 * main queue through InstrumentMIDIRing, which drainInstrumentMIDI empties. Effect nodes are
 * shared between threads under nodesMutex_.
 */
#include "host/engine/AudioEngine.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/avfoundation/AVAudioSession.h"
#include "platform/avfoundation/drivers/AudioDriver.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

const au::AudioComponentDescription AudioEngine::kInstrumentDescription{
    au::kAudioUnitType_MusicDevice, au::fourCC("zqnt"), au::fourCC("RKVN"), 2, 0};

// The wrapper's delegate: holds the engine weakly, so engine and wrapper do not keep each other.
class AudioEngine::Relay final : public AudioUnitBaseDelegate {
public:
    explicit Relay(std::weak_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}
    void onFoundComponent(AudioUnitBase* unit) override {
        // The locked pointer keeps the engine alive for the whole callback. If the engine is
        // already gone, the completion is dropped.
        if (auto e = engine_.lock()) e->onFoundComponent(unit);
    }
    void onMIDI(AudioUnitBase* unit, std::int64_t time, std::uint8_t cable, std::int64_t length,
                const std::uint8_t* data) override {
        // Render thread: a plain pointer, cleared once the engine no longer renders.
        if (auto* e = raw_.load(std::memory_order_acquire)) e->onMIDI(unit, time, cable, length, data);
    }
    void onParameter(AudioUnitBase*, std::uint64_t, float) override {}  // the host ignores them
    // Set in init before the instrument is created and cleared in the destructor after rendering
    // has stopped. The JACK input callback reads it as well, so both real-time paths depend on
    // that order.
    std::atomic<AudioEngine*> raw_{nullptr};

private:
    std::weak_ptr<AudioEngine> engine_;
};

// Instrument MIDI for the main queue: a single-producer (render thread), single-consumer (main
// queue) ring of length-prefixed messages. A message that does not fit is dropped and counted.
class AudioEngine::InstrumentMIDIRing {
public:
    // Must stay a power of two: put and get wrap positions with the mask kBytes - 1 instead of a
    // division.
    static constexpr std::size_t kBytes = 1 << 16;

    // Render thread only. Writes a four-byte length and then the message, and moves head_ once at
    // the end, so the consumer sees a message whole or not at all. It neither blocks nor
    // allocates.
    bool push(const std::uint8_t* data, std::uint32_t length) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        // head and tail count bytes without being wrapped, so their difference is the number of
        // bytes in use. With head 70000 and tail 5000, 65000 are used and 536 free: a message of
        // 532 bytes plus its prefix just fits, one of 533 is dropped.
        if (kBytes - (head - tail) < length + 4) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        std::uint8_t size[4];
        std::memcpy(size, &length, 4);
        put(head, size, 4);
        put(head + 4, data, length);
        // The release store publishes the bytes written above and pairs with the acquire load in
        // pop. Storing head_ any earlier would let the consumer read a half-written message.
        head_.store(head + 4 + length, std::memory_order_release);
        return true;
    }
    // Main queue: the next message, or false.
    bool pop(std::vector<std::uint8_t>& out) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        // Equal positions mean empty. A full ring cannot be mistaken for that, because its
        // positions differ by kBytes.
        if (tail == head_.load(std::memory_order_acquire)) return false;
        std::uint32_t length = 0;
        std::uint8_t size[4];
        get(tail, size, 4);
        std::memcpy(&length, size, 4);
        // The caller's vector is reused from message to message, so it allocates only when one
        // exceeds its capacity.
        out.resize(length);
        get(tail + 4, out.data(), length);
        // Frees the space only after the copy is finished; push acquires tail_ and may overwrite
        // these bytes from here on.
        tail_.store(tail + 4 + length, std::memory_order_release);
        return true;
    }
    // Reads and clears in one atomic step, so a drop counted at the same moment lands in this
    // report or the next and is never lost.
    std::uint64_t takeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

private:
    void put(std::size_t at, const std::uint8_t* data, std::size_t n) {
        // Each byte is masked separately, so a block may run over the end: four bytes at 65534 go
        // to 65534, 65535, 0 and 1.
        for (std::size_t i = 0; i < n; ++i) bytes_[(at + i) & (kBytes - 1)] = data[i];
    }
    void get(std::size_t at, std::uint8_t* data, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) data[i] = bytes_[(at + i) & (kBytes - 1)];
    }
    std::array<std::uint8_t, kBytes> bytes_{};
    // The two positions are written by different threads; separate 64-byte alignment keeps those
    // writes from contending for one cache line.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// A supplied engine is returned untouched, with whatever driver or rendering mode it has. For a
// new one, a failed driver choice is logged and the engine is still returned, without a driver
// being set here.
std::shared_ptr<av::AVAudioEngine> AudioEngine::withDriver(std::shared_ptr<av::AVAudioEngine> engine) {
    if (engine) return engine;
    engine = std::make_shared<av::AVAudioEngine>();
    auto kind = av::chooseAudioDriver("");
    if (kind) engine->setAudioDriver(av::makeAudioDriver(*kind));
    else safeprint("AudioEngine::init() : ERROR: " + kind.error().description);
    return engine;
}

// Only stores its arguments. The rest waits for init, because weak_from_this yields nothing until
// make has put the object into a shared_ptr.
AudioEngine::AudioEngine(std::shared_ptr<av::AVAudioEngine> engine, std::shared_ptr<AudioEngineViewHost> viewHost)
    : engine_(std::move(engine)), viewHost_(viewHost), instrumentMIDI_(std::make_unique<InstrumentMIDIRing>()) {}

// A drain tick that still fires during destruction finds its weak pointer expired and does
// nothing. The real-time paths hold a plain pointer instead, which is why the engine must be
// stopped before raw_ is cleared.
AudioEngine::~AudioEngine() {
    if (drainTimer_) drainTimer_->invalidate();
    if (timer_) timer_->invalidate();
    // Rendering ends before the relay lets go of this engine.
    if (engine_) engine_->stop();
    if (relay_) relay_->raw_.store(nullptr, std::memory_order_release);
    if (instrument_) instrument_->delegate.reset();
}

void AudioEngine::init() {
    // The device's format: the driver is opened first so the output node knows its rate.
    if (!engine_->isInManualRenderingMode()) {
        if (auto prepared = engine_->prepare(); !prepared)
            safeprint("AudioEngine::init() : ERROR: " + prepared.error().description);
    }
    // Read once, after prepare, and used by setupEngine for each connection in the chain.
    hardwareFormat_ = engine_->outputNode()->outputFormatForBus(0);
    // The relay must be complete before createInstrument at the end, since the completion can
    // arrive on another thread at once.
    relay_ = std::make_shared<Relay>(weak_from_this());
    relay_->raw_.store(this, std::memory_order_release);
    // The timer's closure must not own the engine, or the repeating timer would keep it alive and
    // the destructor that invalidates it would not run.
    std::weak_ptr<AudioEngine> weak = weak_from_this();
    drainTimer_ = fnd::Timer::scheduledTimer(0.02, true, [weak](fnd::Timer&) {
        if (auto self = weak.lock()) self->drainInstrumentMIDI();
    });
    drainTimer_->setTolerance(0.017);  // shares the main loop's wakes (the window's tick) where it can
    createInstrument();
}

// The delegate is assigned before createAsync, so a quick completion cannot find the wrapper
// without one.
void AudioEngine::createInstrument() {
    instrument_ = AudioUnitBase::make<ExternalAudioUnit>(engine_);
    instrument_->delegate = relay_;
    instrument_->createAsync(kInstrumentDescription, kInstrumentName);
}

// Returns a copy taken under the lock, because setupEngine assigns the nodes on the completion
// thread. The copy keeps the node alive after the lock is released; it is null until the graph is
// built.
std::shared_ptr<av::AVAudioUnitReverb> AudioEngine::reverb() const {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    return reverb_;
}
std::shared_ptr<av::AVAudioUnitEQ> AudioEngine::eq() const {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    return eq_;
}
std::shared_ptr<av::AVAudioUnitEffect> AudioEngine::limiter() const {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    return limiter_;
}

// Runs on the platform callback thread. The view is requested before the graph is built and does
// not wait for it; the graph is built only if the wrapper actually holds a unit.
void AudioEngine::onFoundComponent(AudioUnitBase* unit) {
    if (!instrument_) {
        safeprint("AudioEngine::onFoundComponent() : ERROR: Instrument is nil.");
        return;
    }
    if (unit != nullptr && unit == instrument_.get()) {
        if (auto host = viewHost_.lock()) openAUView(unit, host);
    }
    if (instrument_->avAudioUnit) {
        setupEngine();
    } else {
        safeprint("AudioEngine::onFoundComponent() : ERROR: AVAudiounit is nil.");
    }
}

void AudioEngine::openAUView(AudioUnitBase* unit, const std::shared_ptr<AudioEngineViewHost>& container) {
    auto au = unit != nullptr ? unit->audioUnit() : nullptr;
    if (!au) {
        fnd::Log::writeLine("AudioEngine::openAUView(): ERROR: The audio unit is not initialized to load the user interface.");
        return;
    }
    // Held weakly through both the request and the hop to the main queue, so a container closed in
    // the meantime is not kept alive and the embedding is skipped.
    std::weak_ptr<AudioEngineViewHost> host = container;
    au->requestViewController([host](std::shared_ptr<au::AUAudioUnitFactory> viewController) {
        if (!viewController) {
            fnd::Log::writeLine("AudioEngine::openAUView(): ERROR: VC is nil.");
            return;
        }
        // Embedding is user-interface work: on the main queue.
        fnd::MainQueue::async([host, viewController] {
            if (auto h = host.lock()) h->embedViewController(viewController);
        });
    });
}

// The order matters: nodes are attached before they are connected, published before the engine
// starts, and ready_ is set last.
void AudioEngine::setupEngine() {
    if (!instrument_) {
        safeprint("AudioEngine::setupEngine() ERROR: We do not have an instrument.");
        return;
    }
    auto reverb = av::AVAudioUnitReverb::create();
    engine_->attach(reverb);
    reverb->loadFactoryPreset(av::AVAudioUnitReverbPreset::Plate);
    // A mix of 0 passes the dry signal only, so the reverb is inaudible until setReverbMix raises
    // it.
    reverb->setWetDryMix(0);

    auto eq = av::AVAudioUnitEQ::create(3);
    engine_->attach(eq);
    // The positions here are the band indexes behind the gain methods: 0 for low, 1 for mid, 2 for
    // high. Reordering them would redirect those methods to other frequencies.
    const float frequencies[3] = {40, 440, 12000};
    for (std::size_t b = 0; b < 3; ++b) {
        auto& band = eq->bands()[b];
        band.setFilterType(av::AVAudioUnitEQFilterType::parametric);
        band.setFrequency(frequencies[b]);
        band.setBandwidth(3.0f);
        // The width is in octaves. With the gain at 0 dB below, the band is active but leaves the
        // sound unchanged.
        band.setGain(0);
        band.setBypass(false);
    }

    auto limiter = av::AVAudioUnitEffect::make(av::kPeakLimiterDescription).value();  // built in: always there
    engine_->attach(limiter);
    {
        std::lock_guard<std::mutex> lock(nodesMutex_);
        reverb_ = reverb;
        eq_ = eq;
        limiter_ = limiter;
    }
    const auto instrument = instrument_->avAudioUnit;
    // Each pair is one link of the chain, source first. A link that fails is logged and the loop
    // goes on to the next.
    for (const auto& [from, to] : {std::pair<std::shared_ptr<av::AVAudioNode>, std::shared_ptr<av::AVAudioNode>>{instrument, reverb},
                                   {reverb, eq}, {eq, limiter}, {limiter, engine_->mainMixerNode()}}) {
        if (auto connected = engine_->connect(from, to, hardwareFormat_); !connected)
            safeprint("AudioEngine::setupEngine() ERROR: " + connected.error().description);
    }
    startEngine();
    // A file path recorded before the graph existed is loaded now that there is an engine to play
    // it.
    if (!currentMIDIFile_.empty()) loadMIDIFile(fnd::URL::fileURL(currentMIDIFile_));
    ready_.store(true, std::memory_order_release);  // last: callers that waited for it own the player
}

// `started` carries the first failure through: if prepare fails, start is not tried, and the same
// error reaches the log at the end. An engine already running is left as it is.
void AudioEngine::startEngine() {
    if (engine_->isRunning()) {
        safeprint("AudioEngine::startEngine() : WARNING: The audio system is actually active.");
        return;
    }
    auto started = engine_->prepare();
    // Sits between prepare and start because the input callback may be set only while the driver
    // is stopped.
    if (started) prepareLiveInput();
    if (started) started = engine_->start();
    if (started) {
        // Repeated after each successful start, since JACK drops a client's port connections when
        // it is deactivated.
        connectLiveInput();
        safeprint("AudioEngine::startEngine() : The audio system was started.");
        // The delegate is read on the main queue, where it is set.
        fnd::MainQueue::async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                if (auto d = self->delegate()) d->onEngineStarted();
        });
    } else {
        safeprint("AudioEngine::startEngine() : ERROR: " + started.error().description + ". \n" +
                  "The audio system could not be started.");
    }
}

// Does nothing for other drivers, or when the JACK driver is already running.
void AudioEngine::prepareLiveInput() {
    auto* jack = dynamic_cast<av::JackDriver*>(&engine_->audioDriver());
    if (jack == nullptr || jack->isRunning()) return;
    // The callback owns the relay, not the engine. The relay therefore stays valid for as long as
    // the driver keeps the callback, and its raw pointer tells whether the engine is still there.
    std::shared_ptr<Relay> relay = relay_;
    jack->setMIDIInputCallback([relay](std::uint32_t offset, const std::uint8_t* bytes, std::size_t length) {
        // Driver thread, before the render of the slice: channel messages and system exclusive, as the
        // main screen forwards them, at their frame in the slice.
        AudioEngine* self = relay->raw_.load(std::memory_order_acquire);
        if (self == nullptr || length == 0 || !self->instrument_) return;
        const std::uint8_t status = bytes[0];
        // Lets through 0x80 to 0xEF and 0xF0. A note-on 0x90 passes; a stray data byte 0x45 and a
        // clock 0xF8 do not.
        if (status < 0x80 || (status >= 0xF0 && status != 0xF0)) return;
        au::AUAudioUnit* unit = self->instrument_->audioUnit0ForMIDI();
        if (unit == nullptr) return;
        const auto& block = unit->scheduleMIDIEventBlock();
        // The offset places the event inside the slice about to be rendered: 64 means 64 frames
        // after its start, rather than at its first frame.
        if (block) block(au::AUEventSampleTimeImmediate + au::AUEventSampleTime(offset), 0, length, bytes);
    });
}

// Points the MIDI service at the driver's port. Both must be clients of the same JACK server, as
// ports cannot be connected across servers; otherwise the input keeps its ordinary route through
// sendMIDI.
void AudioEngine::connectLiveInput() {
    auto* jack = dynamic_cast<av::JackDriver*>(&engine_->audioDriver());
    if (jack == nullptr) return;
    auto* midi = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().runningBackend());
    if (midi == nullptr || midi->serverName() != jack->serverName()) return;
    // JACK addresses a port by its full name, client and port joined by a colon.
    midi->setInputRenderer(jack->clientName() + ":" + av::JackDriver::kMIDIPortName);
}

// The player is stopped first, while the engine is still running; pauseEngine keeps the same
// order.
void AudioEngine::stopEngine() {
    stopSequencer();
    engine_->stop();
    safeprint("AudioEngine::stopEngine() : The audio engine was stopped.");
}

void AudioEngine::pauseEngine() {
    stopSequencer();
    engine_->pause();
    safeprint("AudioEngine::pauseEngine() : The audio engine was paused.");
}

// Asks the shared session at each call, so it can differ from hardwareFormat_, which init reads
// once.
double AudioEngine::sessionSampleRate() { return av::AVAudioSession::sharedInstance().sampleRate(); }

// ---- MIDI to the instrument

namespace {
const char* const kSendWarning = "AudioEngine::sendMIDI() : WARNING: Audio Unit not available yet for MIDI messges.";
const char* const kSendError = "AudioEngine::sendMIDI() : ERROR: Audio Unit not available.";
}  // namespace

// Common path of the methods below. `warning` is logged when there is no wrapper yet, and null
// keeps that case silent; `error` is logged when the wrapper exists but has no unit, and must not
// be null.
void AudioEngine::send(const std::uint8_t* bytes, std::size_t length, au::AUEventSampleTime time, const char* warning,
                       const char* error) {
    if (!instrument_) {
        if (warning != nullptr) safeprint(warning);
        return;
    }
    au::AUAudioUnit* unit = instrument_->audioUnit0ForMIDI();
    if (unit == nullptr) {
        safeprint(error);
        return;
    }
    // Live input the driver has already handed to the instrument in its cycle: the main screen
    // forwards it again from the MIDI thread.
    if (cm::MIDIInputIsRendered()) return;
    const auto& block = unit->scheduleMIDIEventBlock();
    if (block) block(time, 0, length, bytes);  // the unit copies the bytes
}

void AudioEngine::sendMIDI(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    const std::uint8_t bytes[3] = {status, data1, data2};
    send(bytes, 3, au::AUEventSampleTimeImmediate, kSendWarning, kSendError);
}

void AudioEngine::sendMIDI(const std::uint8_t* bytes, std::size_t length) {
    send(bytes, length, au::AUEventSampleTimeImmediate, kSendWarning, kSendError);
}

// In these forms the stamp is ignored and delivery is immediate. Data bytes the caller leaves out
// are sent as 0.
void AudioEngine::sendMIDIStamped(std::uint64_t, std::uint8_t status) { sendMIDI(status, 0, 0); }
void AudioEngine::sendMIDIStamped(std::uint64_t, std::uint8_t status, std::uint8_t data1) { sendMIDI(status, data1, 0); }
void AudioEngine::sendMIDIStamped(std::uint64_t, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    sendMIDI(status, data1, data2);
}
void AudioEngine::sendMIDIStamped(std::uint64_t, const std::uint8_t* bytes, std::size_t length) { sendMIDI(bytes, length); }

// Controller 123 is All Notes Off and acts on one channel, hence sixteen messages; channel 9 gets
// B9 7B 00.
void AudioEngine::sendAllNotesOff() {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        const std::uint8_t bytes[3] = {std::uint8_t(0xB0 + channel), 123, 0};
        send(bytes, 3, au::AUEventSampleTimeImmediate,
             "AudioEngine::sendAllNotesOff() : WARNING: Audio Unit not available yet for MIDI messges.",
             "AudioEngine::sendAllNotesOff() : ERROR: Audio Unit not available.");
    }
}

void AudioEngine::resetAllControllers() {
    for (std::uint8_t channel = 0; channel < 16; ++channel) resetAllControllers(channel);
}

// Controller 121 is Reset All Controllers. The mask keeps the channel from spilling into the
// status bits: 17 becomes 1, giving B1 79 00.
void AudioEngine::resetAllControllers(std::uint8_t channel) {
    const std::uint8_t bytes[3] = {std::uint8_t(0xB0 + (channel & 0x0F)), 121, 0};
    send(bytes, 3, au::AUEventSampleTimeImmediate,
         "AudioEngine::resetAllControllers() : WARNING: Audio Unit not available yet for MIDI messges.",
         "AudioEngine::resetAllControllers() : ERROR: Audio Unit not available.");
}

// Unlike sendMIDI, this takes the caller's sample time, and it says nothing when there is no
// wrapper yet.
void AudioEngine::sendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t sampleTime) {
    const std::uint8_t bytes[3] = {std::uint8_t(0x90 + (channel & 0x0F)), note, velocity};
    send(bytes, 3, sampleTime, nullptr, "AudioEngine::sendNoteOn() : ERROR: Audio Unit not available.");
}

void AudioEngine::sendNoteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t sampleTime) {
    const std::uint8_t bytes[3] = {std::uint8_t(0x80 + (channel & 0x0F)), note, velocity};
    send(bytes, 3, sampleTime, nullptr, "AudioEngine::sendNoteOff() : ERROR: Audio Unit not available.");
}

void AudioEngine::playTestNote() {
    if (sampler) sampler->startNote(60, 100, 0);
}

void AudioEngine::stopTestNote() {
    if (sampler) sampler->stopNote(60, 0);
}

// ---- MIDI from the instrument

void AudioEngine::onMIDI(AudioUnitBase*, std::int64_t, std::uint8_t, std::int64_t length, const std::uint8_t* data) {
    // Refuses empty messages and those that do not begin with a status byte. drainInstrumentMIDI
    // relies on this when it reads message[0] unchecked.
    if (length < 1 || data == nullptr || data[0] < 0x80) return;
    const auto n = static_cast<std::uint32_t>(length);
    instrumentMIDI_->push(data, n);  // copied for the main queue
    // Only short messages go out from the render thread. Longer ones need a vector, whose
    // allocation does not belong here, so they reach the output from the drain.
    if (n <= 3) {
        if (auto* out = midiOutput_.load(std::memory_order_acquire)) {
            const std::uint8_t d1 = n > 1 ? data[1] : 0, d2 = n > 2 ? data[2] : 0;
            // Status and channel are passed separately: 0x93 becomes 0x90 and 3. Absent data bytes
            // are 0.
            out->sendMidiMessage(data[0] & 0xF0, data[0] & 0x0F, d1, d2, 0);
        }
    }
}

// The delegate is locked once for the whole batch. The ring is emptied even without a delegate, so
// old messages do not pile up and crowd out new ones.
void AudioEngine::drainInstrumentMIDI() {
    std::vector<std::uint8_t> message;
    auto delegate = delegate_.lock();
    while (instrumentMIDI_->pop(message)) {
        // Short messages go to the delegate alone, because onMIDI has already sent them to the
        // MIDI output; sending them here too would double them.
        if (message.size() <= 3) {
            if (delegate) {
                delegate->onInstrumentMIDI(message[0], message.size() > 1 ? message[1] : 0,
                                           message.size() > 2 ? message[2] : 0);
            }
        } else {
            if (delegate) delegate->onInstrumentSysEx(message);
            if (auto* out = midiOutput_.load(std::memory_order_acquire))
                out->sendSysExToActiveOutputs(static_cast<std::uint32_t>(message.size()), message);
        }
    }
    // What is dropped is the copy for the keyboard display and the MIDI outputs, never what the instrument
    // plays. A render to a file runs faster than this queue is taken, and shows no keyboard: there it is no fault.
    if (const auto lost = instrumentMIDI_->takeDropped())
        safeprint(fmt::format("AudioEngine::onMIDI() : {}{} of the instrument's outgoing MIDI messages were not passed to "
                              "the keyboard display and the MIDI outputs (they came faster than they were taken); the "
                              "sound is not affected.",
                              engine_->isInManualRenderingMode() ? "" : "WARNING: ", lost));
}

// ---- effect values

void AudioEngine::setReverbMix(float percent) {
    // Works on its own reference to the node, so nodesMutex_ is not held while the value is set.
    if (auto r = reverb()) r->setWetDryMix(percent);
}
float AudioEngine::reverbMix() {
    auto r = reverb();
    return r ? r->wetDryMix() : 0.0f;
}

namespace {
// The equaliser is null until setupEngine has run; then, or for a band out of range, the call does
// nothing and bandGain reads 0.
void setBandGain(const std::shared_ptr<av::AVAudioUnitEQ>& eq, std::size_t band, float dB) {
    if (eq && band < eq->bands().size()) eq->bands()[band].setGain(dB);
}
float bandGain(const std::shared_ptr<av::AVAudioUnitEQ>& eq, std::size_t band) {
    return eq && band < eq->bands().size() ? eq->bands()[band].gain() : 0.0f;
}
}  // namespace

// Band 0 is centred on 40 Hz, band 1 on 440 Hz and band 2 on 12000 Hz, as set in setupEngine.
void AudioEngine::setLowGain(float dB) { setBandGain(eq(), 0, dB); }
float AudioEngine::lowGain() { return bandGain(eq(), 0); }
void AudioEngine::setMidGain(float dB) { setBandGain(eq(), 1, dB); }
float AudioEngine::midGain() { return bandGain(eq(), 1); }
void AudioEngine::setHighGain(float dB) { setBandGain(eq(), 2, dB); }
float AudioEngine::highGain() { return bandGain(eq(), 2); }

// Needs only the engine's main mixer, so unlike the effect values it works before the instrument
// is found. The log shows the value read back from the mixer, not the argument.
void AudioEngine::setVolume(float volume) {
    engine_->mainMixerNode()->setOutputVolume(volume);
    safeprint(fnd::shortest(double(engine_->mainMixerNode()->outputVolume())));
}

float AudioEngine::volume() { return engine_->mainMixerNode()->outputVolume(); }

}  // namespace zq
