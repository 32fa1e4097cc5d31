/*
 * Ties a host-facing instrument unit to two samplers, a MIDI player and a DSP kernel. init() makes
 * the kernel adapter first, then the parameters, the presets and the internal engine, and then
 * pushes the parameter values out. Values from presets, render records and callers meet in
 * setParameter(), which turns them into controllers, model loads or velocity entries and hands
 * them to the kernel. Records waiting in the render rings are applied by drainRenderQueues(), run
 * by a timer and by some calls. Sounds go into sampler 1 and then sampler 2, and sampler 1 answers
 * queries for both.
 */
#include "extension/audiounit/ZOVQuintara_AudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "kernel/ParameterAddresses.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"
#include "shared/midi/Globals.h"
#include "shared/midi/MIDIConstants.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

// Counts the init() calls of this process for all units together and is not lowered when a unit is
// destroyed. logPrefix() reads the current count, so after a third init() the older units print 3
// as well.
std::atomic<std::int64_t> ZOVQuintara_AudioUnit::instanceCounter_{0};

namespace {

// The fallback of loadPreset() for a number that has no row in kModels. It names the same resource
// as model 10, so renaming that file means changing both places.
constexpr const char* kDefaultModel = "Presets/Base Model 10 (RR)";

// The number is the whole part of the model parameter's value. The resource is a path below the
// resources folder without its extension; loadPreset() adds "aupreset".
struct Model {
    std::int64_t number;
    const char* resource;
};
// modelResource() takes the first row with an equal number, so the numbers have to stay unique.
// They have gaps: 5 or 15 has no row and leads to kDefaultModel.
constexpr Model kModels[] = {
    {1, "Presets/Base Model 01"},          {2, "Presets/Base Model 02"},
    {3, "Presets/Base Model 03"},          {4, "Presets/Base Model 04"},
    {10, "Presets/Base Model 10 (RR)"},    {11, "Presets/Fusion Model 11 (RR)"},
    {12, "Presets/Fusion Model 12 (RR)"},  {13, "Presets/Fusion Model 13 (RR)"},
    {14, "Presets/Fusion Model 14 (RR)"},  {20, "Presets/Base Model 20 (RR)"},
    {21, "Presets/Fusion Model 21 (RR)"},  {22, "Presets/Fusion Model 22 (RR)"},
    {23, "Presets/Fusion Model 23 (RR)"},  {24, "Presets/Fusion Model 24 (RR)"},
    {30, "Presets/Base Model 30 (RR)"},    {31, "Presets/Fusion Model 31 (RR)"},
    {32, "Presets/Fusion Model 32 (RR)"},  {33, "Presets/Fusion Model 33 (RR)"},
    {34, "Presets/Fusion Model 34 (RR)"},  {40, "Presets/Base Model 40 (RR)"},
    {41, "Presets/Fusion Model 41 (RR)"},  {42, "Presets/Fusion Model 42 (RR)"},
    {43, "Presets/Fusion Model 43 (RR)"},  {44, "Presets/Fusion Model 44 (RR)"},
};

// The controller each of the first global parameters is sent as, in address order.
constexpr std::uint8_t kControllers[kControllerParameterCount] = {
    CONTROLLER_VOLUME,    CONTROLLER_EXPRESSION, CONTROLLER_PAN,    CONTROLLER_CUTOFF,
    CONTROLLER_RESONANCE, CONTROLLER_DECAY,      CONTROLLER_RELEASE};

// A resource of the bundle: "name.ext" below the resources folder, if it exists.
std::optional<fnd::URL> resource(const fnd::URL& resources, const std::string& name, const std::string& ext) {
    // The name may hold a subfolder: "Presets/Base Model 01" with "aupreset" becomes "Presets/Base
    // Model 01.aupreset". holds() builds its URL in the same way and compares the two, so both
    // have to change together.
    const fnd::URL url = resources.appendingPathComponent(name + "." + ext);
    if (resources.isEmpty() || !fnd::FileManager::defaultManager().fileExists(url.path())) return std::nullopt;
    return url;
}

}  // namespace

ZOVQuintara_AudioUnit::Locations ZOVQuintara_AudioUnit::defaultLocations() {
    // The documents folder is the first one the file manager knows for this module, as the preset
    // browser and the view controller take it.
    const auto documents =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    // A missing documents folder gives an empty URL here, not an error.
    return {fnd::Bundle::main().resourceURL(), documents.empty() ? fnd::URL() : documents.front()};
}

ZOVQuintara_AudioUnit::ZOVQuintara_AudioUnit(Locations locations)
    : locations_(std::move(locations)), alive_(std::make_shared<std::atomic<bool>>(true)) {
    // sendLive() and the transport calls use the player without a null check, so it has to exist
    // from construction on, before init() runs.
    sequencer_ = std::make_unique<AUMIDISequencer>();
    // The controller settings a new unit queues take effect before the host's first slice.
    sequencer_->setSettingsLeadFirstSlice(true);
    // setParameter() calls the mixers unchecked, so none of them may stay null.
    for (auto& m : mixers_) m = std::make_unique<AUMIDIEventListMixer>();
}

ZOVQuintara_AudioUnit::~ZOVQuintara_AudioUnit() {
    // The flag is shared, so whoever holds a copy can still read it after the unit is gone. It
    // turns false before the engine is stopped.
    alive_->store(false);
    if (engine_ && engine_->isRunning()) engine_->stop();
}

std::string ZOVQuintara_AudioUnit::logPrefix() const {
    return fmt::format("{} : ZOV Quintara Vozer ({})", internalName_, instanceCounter_.load());
}

// The order follows what the parts need from each other: the kernel adapter supplies the output
// bus, the parameters take the adapter, and the engine takes its format from the bus. If the base
// init fails, the call returns with presets_ and the samplers still null.
fnd::Result<void> ZOVQuintara_AudioUnit::init(const au::AudioComponentDescription& description,
                                              au::AudioComponentInstantiationOptions options) {
    instanceCounter_.fetch_add(1);
    debugprint(logPrefix() + "::init()");
    kernelAdapter_ = std::shared_ptr<ZOVQuintaraDSPKernelAdapter>(
        ZOVQuintaraDSPKernelAdapter::create(locations_.resources.path()).release());
    parameters_ = std::make_unique<ZOVQuintara_Parameters>(kernelAdapter_);
    if (auto base = au::AUAudioUnit::init(description, options); !base) return base;

    // The hooks capture the unit as a plain pointer, which relies on presets_, owned by the unit,
    // being their user. They go through the unit's own methods, so a preset value gets the same
    // limits and side effects as any other.
    InstrumentPresets::Hooks hooks;
    hooks.parameterTree = [this] { return parameterTree(); };
    hooks.setParameter = [this](std::int64_t index, float value) { setParameter(index, value); };
    hooks.updateParameters = [this] { updateParameters(); };
    hooks.sampler1PresetPath = [this]() -> std::optional<std::string> {
        if (!sampler1_) return std::nullopt;
        auto url = sampler1_->currentPresetURL();
        return url ? std::optional<std::string>(url->path()) : std::nullopt;
    };
    hooks.logPrefix = [this] { return logPrefix(); };
    hooks.internalName = [this] { return internalName_; };
    presets_ = std::make_unique<InstrumentPresets>(componentDescription(), locations_.documents, hooks);

    // Has to come before updateParameters(), because applying the model parameter loads files into
    // the samplers made here.
    internalInit();
    monitor_.setAutoClear(true);
    // A fresh instance sounds right: the model and the velocity curve reach the samplers and mixers.
    updateParameters();
    scheduleDrainTimer();
    return {};
}

// Builds the engine and both samplers. A failed sampler connection or engine start is only logged,
// so init() still succeeds and the unit exists without a running engine.
void ZOVQuintara_AudioUnit::internalInit() {
    debugprint(logPrefix() + "::internalInit(): Creating internal audio engine.");
    // On a repeated call the player is stopped and sustain lifted while the old engine still
    // exists; after that the engine is released.
    if (engine_) {
        sequencer_->stop();
        soundsOff();
        if (engine_->isRunning()) engine_->stop();
        engine_.reset();
    }
    engine_ = std::make_shared<av::AVAudioEngine>();
    safeprint("ZOV Quintara Vozer :: " + internalName_ + " : ENGINE:" + engine_->description());
    debugprint(logPrefix() + "::internalInit(): Creating internal Piano unit.");
    const std::string sounds = locations_.resources.appendingPathComponent("Sounds", true).path();
    // Each wrapper makes its sampler node and attaches it to the engine.
    auto s1 = std::make_unique<NodeSampler>(engine_, "Internal Piano Synth 1", sounds);
    auto s2 = std::make_unique<NodeSampler>(engine_, "Internal Piano Synth 2", sounds);
    // Bus 0 comes from the kernel adapter, so the adapter must have been made before this line.
    const au::AUAudioFormat& format = outputBusses()[0].format();
    const av::AVAudioFormat engineFormat(format.sampleRate, format.channelCount);
    safeprint("hardwareFormat -----------------------------");
    safeprint(fmt::format("{} Hz, {} ch, float32, deinterleaved", fnd::shortest(format.sampleRate), format.channelCount));
    safeprint("hardwareFormat -----------------------------");
    // Connected once so that the engine configures them, then pulled by the render block itself.
    for (NodeSampler* s : {s1.get(), s2.get()}) {
        if (auto connected = engine_->connect(s->node(), engine_->mainMixerNode(), engineFormat); !connected)
            safeprint("ZOV Quintara Vozer :: " + internalName_ + " : ERROR: " + connected.error().description);
        s->wrapper().nodeDiagnostics();
    }
    engine_->disconnectNodeOutput(s1->node());
    engine_->disconnectNodeOutput(s2->node());
    // With both sampler nodes disconnected, the mixer and the output still form a graph the engine
    // can start, but no sampler sound runs through it.
    engine_->connect(engine_->mainMixerNode(), engine_->outputNode(), engineFormat);
    // Until here the locals own the samplers. These assignments destroy an earlier pair, after the
    // unit has let go of the old engine.
    sampler1_ = std::move(s1);
    sampler2_ = std::move(s2);
    if (auto started = engine_->start(); started) {
        safeprint("ZOV Quintara Vozer :: " + internalName_ + " : The internal audio engine was started: " +
                  (engine_->isRunning() ? "true" : "false"));
    } else {
        safeprint("ZOV Quintara Vozer :: " + internalName_ + " : ERROR: Could not start the internal audio engine : " +
                  started.error().description + ". ");
    }
    internalSampletime_ = 0;
    currentSampletime_ = 0;
    currentFrameCount_ = 0;
}

void ZOVQuintara_AudioUnit::scheduleDrainTimer() {
    // Empties the render rings on the main run loop while the unit lives; with a tolerance, so that
    // it shares the loop's wakes (the panel's 60 Hz tick) where it can.
    std::weak_ptr<au::AUAudioUnit> weak = weak_from_this();
    // The timer holds the unit weakly: it does not keep it alive and cancels itself at the first
    // tick after the unit is gone. weak_from_this() needs a shared owner, which does not exist yet
    // inside the constructor, so this runs from init().
    auto drain = fnd::Timer::scheduledTimer(0.02, true, [weak](fnd::Timer& timer) {
        auto self = weak.lock();
        if (!self) {
            timer.invalidate();
            return;
        }
        static_cast<ZOVQuintara_AudioUnit*>(self.get())->drainRenderQueues();
    });
    // Ticks are due every 20 ms and may come up to 17 ms late, so a record can wait about 37 ms
    // unless another call drains the rings sooner.
    drain->setTolerance(0.017);
}

// The unit keeps ownership. The pointer becomes invalid when internalInit() or
// setSamplerForTesting() replaces the sampler, so callers should not store it.
InstrumentSampler* ZOVQuintara_AudioUnit::getSampler1() const {
    if (!sampler1_) safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : ERROR: The internal piano synth 1 is nil.");
    return sampler1_.get();
}

InstrumentSampler* ZOVQuintara_AudioUnit::getSampler2() const {
    if (!sampler2_) safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : ERROR: The internal piano synth 2 is nil.");
    return sampler2_.get();
}

// An index other than 1 replaces sampler 2. The earlier sampler is destroyed, and null is
// accepted.
void ZOVQuintara_AudioUnit::setSamplerForTesting(int index, std::unique_ptr<InstrumentSampler> sampler) {
    (index == 1 ? sampler1_ : sampler2_) = std::move(sampler);
}

// Returns positions in the given list, not the entries. Only the height counts and it must exceed
// 270, so heights of 270 and 400 give {1}.
std::set<std::size_t> ZOVQuintara_AudioUnit::supportedViewConfigurations(
    const std::vector<au::AUAudioUnitViewConfiguration>& configurations) const {
    debugprint(logPrefix() + "::supportedViewConfigurations()");
    std::set<std::size_t> result;
    for (std::size_t i = 0; i < configurations.size(); ++i)
        if (configurations[i].height > 270) result.insert(i);
    return result;
}

// ---- live events

void ZOVQuintara_AudioUnit::sendLive(std::uint8_t channel, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    // The mask folds the channel into 0-15, so 16 becomes 0. Status and data bytes pass as they
    // are; callers limit them where needed.
    sequencer_->sendEvent(channel & 0x0F, status, d1, d2);
}

// Sends sustain 0 on all sixteen channels, so that notes held by the pedal alone can end. Callers
// stop the player first, since its next pedal event could switch sustain on again.
void ZOVQuintara_AudioUnit::soundsOff() {
    for (std::uint8_t c = 0; c < 16; ++c) sendLive(c, STATUS_CONTROLLER, CONTROLLER_SUSTAIN, 0);
}

void ZOVQuintara_AudioUnit::sendAllNotesOff() {
    for (std::uint8_t c = 0; c < 16; ++c) sendLive(c, STATUS_CONTROLLER, CONTROLLER_NOTES_OFF, 0);
    safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : sendAllNotesOff");
}

void ZOVQuintara_AudioUnit::sendAllSoundsOff() {
    for (std::uint8_t c = 0; c < 16; ++c) sendLive(c, STATUS_CONTROLLER, CONTROLLER_NOTES_OFF, 0);
    safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : sendAllSoundsOff");
}

void ZOVQuintara_AudioUnit::resetAllControllers() {
    for (std::uint8_t c = 0; c < 16; ++c) sendLive(c, STATUS_CONTROLLER, CONTROLLER_RESET_CONTROLLERS, 0);
}

void ZOVQuintara_AudioUnit::resetPrograms() {
    for (std::uint8_t c = 0; c < 16; ++c) sendLive(c, STATUS_PROGRAM, 0, 0);
}

void ZOVQuintara_AudioUnit::sendAllNotesOff(std::uint8_t channel) { sendLive(channel, STATUS_CONTROLLER, CONTROLLER_NOTES_OFF, 0); }
void ZOVQuintara_AudioUnit::resetAllControllers(std::uint8_t channel) { sendLive(channel, STATUS_CONTROLLER, CONTROLLER_RESET_CONTROLLERS, 0); }

void ZOVQuintara_AudioUnit::resetProgram(std::uint8_t channel) {
    // Only channels 0-15 have a program-change status.
    if (channel < 16) sendLive(0, static_cast<std::uint8_t>(STATUS_PROGRAM + channel), 0, 0);
}

// The last argument is unused, as live events carry no time here. The 7-bit mask wraps and does
// not limit: a velocity of 200 becomes 72, and 128 becomes 0, which MIDI reads as a note-off.
void ZOVQuintara_AudioUnit::sendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t) {
    sendLive(channel, STATUS_NOTEON, note & 0x7F, velocity & 0x7F);
}
void ZOVQuintara_AudioUnit::sendNoteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t) {
    sendLive(channel, STATUS_NOTEOFF, note & 0x7F, velocity & 0x7F);
}
void ZOVQuintara_AudioUnit::sendController(std::uint8_t channel, std::uint8_t controller, std::uint8_t value,
                                           std::int64_t) {
    sendLive(channel, STATUS_CONTROLLER, controller & 0x7F, value & 0x7F);
}
// The bytes are not masked here, unlike in the note and controller calls, so the caller has to
// supply a valid status and 7-bit data.
void ZOVQuintara_AudioUnit::sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t value1,
                                      std::uint8_t value2, std::int64_t) {
    sendLive(channel, status, value1, value2);
}

// ---- transport and queries

void ZOVQuintara_AudioUnit::startSequencer() {
    currentSampletime_ = 0;
    sequencer_->start(0);
}
void ZOVQuintara_AudioUnit::stopSequencer() {
    sequencer_->stop();
    soundsOff();
}
void ZOVQuintara_AudioUnit::pauseSequencer() { sequencer_->pause(); }
void ZOVQuintara_AudioUnit::continueSequencer() { sequencer_->_continue(); }
// A stopped player is continued, not started again from 0, so the toggle leaves currentSampletime_
// alone.
void ZOVQuintara_AudioUnit::toggleSequencer() {
    if (sequencer_->stopped()) continueSequencer();
    else pauseSequencer();
}
void ZOVQuintara_AudioUnit::seekSequencer(double value) { sequencer_->seekToPosition(value); }
void ZOVQuintara_AudioUnit::setRate(double value) {
    // NaN would pass std::clamp unchanged, so it is dropped here; infinity is ignored too and not
    // limited to 10. Finite rates stay within 0.1 to 10: 25 becomes 10 and 0 becomes 0.1.
    if (!std::isfinite(value)) return;
    sequencer_->setRate(std::clamp(value, 0.1, 10.0));
}
double ZOVQuintara_AudioUnit::getRate() const { return sequencer_->getRate(); }

void ZOVQuintara_AudioUnit::loadMIDIFile(const fnd::URL& url) {
    // The player must be at rest and sustain lifted before its event list is replaced.
    sequencer_->stop();
    soundsOff();
    sequencer_->loadMIDIFile(url, true);
    // The file's opening tempo applies from its first slice on (its tempo record only falls due
    // within that slice).
    for (const auto& record : sequencer_->getEventList()) {
        // Ends the search at the first event after sample 0, which relies on the list being in
        // time order. Of several tempo records at 0, the last one stays in force.
        if (record->pEvent()->eventSampleTime > 0) break;
        if (auto factor = tempoFactorFromRecord(record->data(), record->length())) sequencer_->setTempoFactor(*factor);
    }
    // Sends every parameter again, the model included, so both samplers reload their piano with
    // each MIDI file.
    updateParameters();
}
bool ZOVQuintara_AudioUnit::isSequencerPlaying() const { return !sequencer_->stopped(); }

double ZOVQuintara_AudioUnit::getSequencerPositionInBeats() const {
    // Progress is taken as a fraction of the whole: 0.25 of a piece of 64 beats gives beat 16.
    return sequencer_->getProgress() * sequencer_->getDurationInBeats();
}
double ZOVQuintara_AudioUnit::getSequenceerDurationInBeats() const { return sequencer_->getDurationInBeats(); }
std::int64_t ZOVQuintara_AudioUnit::getSequencerPositionInSamples() const {
    return sequencer_->getCurrentPositionInSamples();
}
std::int64_t ZOVQuintara_AudioUnit::getSequenceerDurationInSamples() const { return sequencer_->getDurationInSamples(); }
double ZOVQuintara_AudioUnit::getSequencerPositionInSeconds() const { return sequencer_->getPositionInSeconds(); }
double ZOVQuintara_AudioUnit::getSequencerDurationInSeconds() const { return sequencer_->getDurationInSeconds(); }
std::int64_t ZOVQuintara_AudioUnit::getSequencerCurrentEventIndex() const {
    return sequencer_->getCurrentEventIndex();
}
double ZOVQuintara_AudioUnit::getSequencerProgress() const { return sequencer_->getProgress(); }
std::int64_t ZOVQuintara_AudioUnit::getRunningNotesCount() const { return sequencer_->runningNoteCount(); }
std::vector<std::shared_ptr<AUMIDIEventEx>> ZOVQuintara_AudioUnit::getRunningNotes() const {
    return sequencer_->getRunningNotes();
}
const AUMIDIEventList& ZOVQuintara_AudioUnit::getEvents() const { return sequencer_->getEventList(); }
std::optional<fnd::URL> ZOVQuintara_AudioUnit::getCurrentFile() const { return sequencer_->currentFile(); }
std::uint8_t ZOVQuintara_AudioUnit::getPatchForChannel(std::uint8_t channel) {
    return sequencer_->getPatchForChannel(channel);
}

std::shared_ptr<AUMIDIEventEx> ZOVQuintara_AudioUnit::getMonitorEvents() {
    // Moves the waiting render events to the monitor first, so that the pop can see them. Waiting
    // parameter records are applied as a side effect.
    drainRenderQueues();
    return monitor_.popMonitoring();
}
void ZOVQuintara_AudioUnit::clearMonitoring() { monitor_.reset(); }
bool ZOVQuintara_AudioUnit::isEngineRunning() const { return engine_ && engine_->isRunning(); }
std::optional<fnd::URL> ZOVQuintara_AudioUnit::getPresetURL() const {
    return sampler1_ ? sampler1_->currentPresetURL() : std::nullopt;
}
double ZOVQuintara_AudioUnit::getSamplerate() { return outputBusses()[0].format().sampleRate; }

void ZOVQuintara_AudioUnit::onFoundComponent(AudioUnitBase* unit) {
    const std::string text =
        unit ? fmt::format("AudioUnitBase(\"{}\", index: {})", unit->contextName, unit->index) : std::string("nil");
    safeprint("ZOVQuintara_AudioUnit::onFoundComponent() : " + internalName_ + " : The inernal unit " + text +
              " was found");
}
void ZOVQuintara_AudioUnit::onMIDI(AudioUnitBase*, std::int64_t, std::uint8_t, std::int64_t, const std::uint8_t*) {}
void ZOVQuintara_AudioUnit::onParameter(AudioUnitBase*, std::uint64_t, float) {}

std::size_t ZOVQuintara_AudioUnit::drainRenderQueues() {
    // The result counts the records taken from both rings, including parameter records whose
    // address is refused; the player commands flushed at the end are not counted.
    std::size_t n = 0;
    ParameterRecord p;
    while (parameterRing_.try_dequeue(p)) {
        // Addresses beyond the 32-bit range are dropped, which also keeps the cast from turning a
        // huge unsigned number negative. setParameter() checks and limits the rest.
        if (p.address <= static_cast<std::uint64_t>(INT32_MAX)) setParameter(static_cast<std::int64_t>(p.address), p.value);
        ++n;
    }
    // Every waiting event in one trip to the monitor's queue: a trip wakes the queue's thread and waits
    // for it, and a dense piece sends a few hundred events a second. The monitor adds them in place there.
    if (monitorRing_.peek() != nullptr) {
        // Capturing by reference holds because sync() returns only after the block has run. peek()
        // and pop() are separate steps, so no other thread may take from this ring in between.
        auto moveIn = [&] {
            MonitorRecord* m = nullptr;
            while ((m = monitorRing_.peek()) != nullptr) {
                // The event has to be built before pop() gives the slot back, as the producer may
                // write to a freed slot.
                monitor_.addMonitoring(AUMIDIEventEx(m->type, m->bytes, m->length, m->time));
                monitorRing_.pop();
                ++n;
            }
        };
        // A sync() onto the queue that is already running this code would wait for itself, so the
        // block is called directly in that case.
        if (monitor_.queue().isCurrent()) moveIn();
        else monitor_.queue().sync(moveIn);
    }
    // Player commands of a burst that found the ring full move in without waiting for the next one.
    if (sequencer_) sequencer_->flushCommands();
    return n;
}

// ---- buses, resources, fixed answers

au::AUAudioUnitBusArray& ZOVQuintara_AudioUnit::inputBusses() {
    if (!inputBusArray_) inputBusArray_ = std::make_unique<au::AUAudioUnitBusArray>(this, au::AUAudioUnitBusType::Input);
    return *inputBusArray_;
}

au::AUAudioUnitBusArray& ZOVQuintara_AudioUnit::outputBusses() {
    // The array is made once. If the first call came before the kernel adapter existed, it would
    // stay empty and index 0 would have no bus; init() therefore makes the adapter ahead of the
    // base init.
    if (!outputBusArray_) {
        std::vector<std::shared_ptr<au::AUAudioUnitBus>> busses;
        if (kernelAdapter_) busses.push_back(kernelAdapter_->outputBus1());
        outputBusArray_ = std::make_unique<au::AUAudioUnitBusArray>(this, au::AUAudioUnitBusType::Output, busses);
    }
    return *outputBusArray_;
}

fnd::Result<void> ZOVQuintara_AudioUnit::allocateRenderResources() {
    debugprint(logPrefix() + "::allocateRenderResources()");
    // A refusal by the base returns before anything of this class has changed.
    if (auto base = au::AUAudioUnit::allocateRenderResources(); !base) return base;
    internalSampletime_ = 0;
    currentSampletime_ = 0;
    currentFrameCount_ = 0;
    const double rate = outputBusses()[0].format().sampleRate;
    const au::AUAudioFrameCount frames = maximumFramesToRender();
    kernelAdapter_->setSamplerate(rate);
    kernelAdapter_->setMaximumFramesToRender(frames);
    // The player places its events by sample position, so it needs the same rate as the kernel and
    // the samplers; with another rate its events would fall at the wrong times.
    sequencer_->setSamplerate(rate);
    for (auto& bus : outputBusses()) bus->setShouldAllocateBuffer(true);
    kernelAdapter_->allocateRenderResources();
    // Sized to the largest slice ahead of rendering, so a slice needs no allocation for them.
    scratchL_.assign(frames, 0.0f);
    scratchR_.assign(frames, 0.0f);
    // The samplers render at the host's rate.
    for (InstrumentSampler* s : {sampler1_.get(), sampler2_.get()}) {
        if (!s) continue;
        if (auto allocated = s->allocateRenderResources(rate, frames); !allocated) {
            au::AUAudioUnit::deallocateRenderResources();
            return allocated;
        }
    }
    if (presets_) presets_->writeDefaultPresetIfNeeded();
    // Set after every step that can return an error, so a failed call does not mark the resources
    // as allocated.
    resourcesAllocated_ = true;
    return {};
}

void ZOVQuintara_AudioUnit::deallocateRenderResources() {
    debugprint(logPrefix() + "::deallocateRenderResources()");
    // The player stops and sustain is lifted while the kernel still has its resources.
    sequencer_->stop();
    soundsOff();
    kernelAdapter_->deallocateRenderResources();
    au::AUAudioUnit::deallocateRenderResources();
    resourcesAllocated_ = false;
}

bool ZOVQuintara_AudioUnit::renderResourcesAllocated() const {
    const bool allocated = resourcesAllocated_.load();
    debugprint(logPrefix() + "::renderResourcesAllocated: " + (allocated ? "true" : "false"));
    return allocated;
}

void ZOVQuintara_AudioUnit::reset() {
    debugprint(logPrefix() + "::reset()");
    kernelAdapter_->reset();
    if (sampler1_) sampler1_->reset();
    if (sampler2_) sampler2_->reset();
    // Has to run before the monitor is cleared: events left in the ring would otherwise show up in
    // the emptied monitor at the next timer tick. Waiting parameter values are applied and not
    // lost.
    drainRenderQueues();
    monitor_.reset();
}

// The scratch buffers keep their size here; allocateRenderResources() sizes them from the same
// maximum.
void ZOVQuintara_AudioUnit::setMaximumFramesToRender(au::AUAudioFrameCount frames) {
    au::AUAudioUnit::setMaximumFramesToRender(frames);
    debugprint(logPrefix() + "::maximumFramesToRender (set): " + std::to_string(maximumFramesToRender()));
    // The unit's value (unchanged while it is allocated) goes to the kernel and both samplers.
    const au::AUAudioFrameCount taken = maximumFramesToRender();
    if (kernelAdapter_) kernelAdapter_->setMaximumFramesToRender(taken);
    if (sampler1_) sampler1_->setMaximumFramesToRender(taken);
    if (sampler2_) sampler2_->setMaximumFramesToRender(taken);
}

void ZOVQuintara_AudioUnit::setShouldBypassEffect(bool bypass) {
    au::AUAudioUnit::setShouldBypassEffect(bypass);
    debugprint(logPrefix() + "::shouldBypassEffect (did set)");
    // The value is read back from the base, so the kernel follows what the unit reports and not
    // the argument.
    if (kernelAdapter_) kernelAdapter_->setBypass(shouldBypassEffect());
}

bool ZOVQuintara_AudioUnit::isMusicDeviceOrEffect() const {
    debugprint(fmt::format("{} ZOVQuintara ({})::isMusicDeviceOrEffect: true", internalName_, instanceCounter_.load()));
    return true;
}

au::NSInteger ZOVQuintara_AudioUnit::virtualMIDICableCount() const {
    debugprint(logPrefix() + "::virtualMIDICableCount: " + std::to_string(midiOutputs_.size()));
    return static_cast<au::NSInteger>(midiOutputs_.size());
}

std::vector<std::string> ZOVQuintara_AudioUnit::MIDIOutputNames() const {
    std::string list = "[";
    for (std::size_t i = 0; i < midiOutputs_.size(); ++i) list += (i ? ", \"" : "\"") + midiOutputs_[i] + "\"";
    debugprint(logPrefix() + "::midiOutputNames: " + list + "]");
    return midiOutputs_;
}

void ZOVQuintara_AudioUnit::setMIDIOutputEventBlock(au::AUMIDIOutputEventBlock block) {
    debugprint(logPrefix() + "::midiOutputEventBlock (set) ");
    midiOutputEventBlock_ = block;
    // The block is moved only after the unit has kept its own copy. An empty block is passed on as
    // well.
    if (kernelAdapter_) kernelAdapter_->setAUMIDIOutputEventBlock(std::move(block));
}

// Null until init() has made the parameters; setParameter(), getParameter() and updateParameters()
// then log and return.
std::shared_ptr<au::AUParameterTree> ZOVQuintara_AudioUnit::parameterTree() const {
    return parameters_ ? parameters_->parameterTree : nullptr;
}

void ZOVQuintara_AudioUnit::setParameterTree(std::shared_ptr<au::AUParameterTree> tree) {
    debugprint(logPrefix() + "::parameterTree (set)");
    // A null tree is ignored, so this call cannot take the tree away from a unit that has one.
    if (tree && parameters_) parameters_->parameterTree = std::move(tree);
}

std::vector<au::AUParameterAddress> ZOVQuintara_AudioUnit::parametersForOverview(au::NSInteger count) const {
    debugprint(logPrefix() + "::parametersForOverview(count : " + std::to_string(count));
    // Offers one address however many are asked for: address 0, which setParameter() sends as the
    // volume controller.
    if (count > 0) return {0};
    return {};
}

double ZOVQuintara_AudioUnit::latency() const {
    debugprint(logPrefix() + "::latency: 0");
    return 0;
}
double ZOVQuintara_AudioUnit::tailTime() const {
    debugprint(logPrefix() + "::tailTime: 8.0");
    // In seconds: a host may go on pulling audio for this long after the last event, so that
    // releasing notes can fade out.
    return 8.0;
}
std::vector<int> ZOVQuintara_AudioUnit::channelCapabilities() const {
    debugprint(logPrefix() + "::channelCapabilities");
    // Read as a pair of input and output channel counts: no input, stereo output.
    return {0, 2};
}
bool ZOVQuintara_AudioUnit::canPerformInput() const {
    debugprint(logPrefix() + "::canPerformInput: false");
    return false;
}
bool ZOVQuintara_AudioUnit::canPerformOutput() const {
    debugprint(logPrefix() + "::canPerformOutput: true");
    return true;
}
bool ZOVQuintara_AudioUnit::canProcessInPlace() const {
    debugprint(logPrefix() + "::canProcessInPlace() true");
    return false;
}

// ---- parameters and models

void ZOVQuintara_AudioUnit::setParameter(std::int64_t index, float value) {
    // Side effects run on the calling thread, and a model change loads files, so this does not
    // belong in a render callback. Rendering leaves its parameter records in a ring for
    // drainRenderQueues() instead.
    auto tree = parameterTree();
    if (!tree) {
        debugprint("ZOVQuintara_AudioUnit::setParameter() : ERROR: The parameter tree is nil.");
        return;
    }
    // Values from outside (presets, host events) are kept within the parameter's range; values that
    // are not numbers are ignored.
    if (!std::isfinite(value)) {
        debugprint(fmt::format("ZOVQuintara_AudioUnit::setParameter() : ERROR: The value for parameter {} is not a "
                               "number.",
                               index));
        return;
    }
    // A negative index would become a huge address in the cast, so it counts as not found.
    auto param = index >= 0 ? tree->parameterWithAddress(static_cast<au::AUParameterAddress>(index)) : nullptr;
    if (!param) {
        debugprint(fmt::format("ZOVQuintara_AudioUnit::setParameter() : ERROR: A parameter with ID {} could not be set.",
                               index));
    } else {
        // Has to precede the integer casts below, since converting a float that does not fit the
        // target type is undefined.
        value = std::clamp(value, param->minValue(), param->maxValue());
        param->setValue(value);
        const auto address = static_cast<std::uint64_t>(index);
        if (address < kControllerParameterCount) {
            // Scales 0-1 to a 7-bit data byte and drops the fraction: 0.5 gives 63.5 and is sent
            // as 63, 1 gives 127, and larger values stay at 127.
            const auto data = static_cast<std::uint8_t>(std::clamp(value * 127.0f, 0.0f, 127.0f));
            sendLive(0, STATUS_CONTROLLER, kControllers[address], data);
        } else if (address == kClavorineModel) {
            // The fraction is cut, so 11.9 still means model 11. Nothing compares the value with
            // the earlier one, so setting the same model again loads it again.
            loadPreset(static_cast<std::int64_t>(value));
        } else if (isVelocityAddress(address)) {
            auto v = static_cast<std::uint8_t>(value);
            // The mixers get at least 1, because a MIDI note-on with velocity 0 means note-off.
            // The tree and the kernel keep the 0.
            if (v == 0) v = 1;
            for (auto& m : mixers_) m->setVelocity(static_cast<std::size_t>(address - kVelocityTableBase), v);
        }
    }
    // Also reached when the tree has no such parameter, with the value not limited in that case.
    // The range test guards the narrowing to 32 bits, which could otherwise hit a different
    // address.
    if (index >= INT32_MIN && index <= INT32_MAX) kernelAdapter_->setParameterEx(static_cast<std::int32_t>(index), value);
}

float ZOVQuintara_AudioUnit::getParameter(std::int64_t index) {
    auto tree = parameterTree();
    if (!tree) {
        debugprint("ZOVQuintara_AudioUnit::getParameter() : ERROR: The parameter tree is nil.");
        return 0;
    }
    auto param = index >= 0 ? tree->parameterWithAddress(static_cast<au::AUParameterAddress>(index)) : nullptr;
    if (!param) {
        debugprint(fmt::format("ZOVQuintara_AudioUnit::getParameter() : ERROR: A parameter with ID {} could not be found.",
                               index));
        return 0;
    }
    // The answer is the kernel's value, not the one stored in the tree. The 0 returned by the
    // error paths above differs from a real 0 only by the log line.
    return kernelAdapter_->valueForParameter(*param);
}

void ZOVQuintara_AudioUnit::updateParameters() {
    auto tree = parameterTree();
    if (!tree) {
        debugprint("ZOVQuintara_AudioUnit::updateParameters() : ERROR: The parameter tree is nil.");
        return;
    }
    // Going through setParameter() gives each value its side effects too: controllers are sent,
    // the model is loaded and the velocity slots are written.
    for (const auto& p : tree->allParameters()) setParameter(static_cast<std::int64_t>(p->address()), p->value());
}

// Stops at the shorter of table and vector: ten values set slots 0 to 9 and leave the others
// alone, and surplus values are ignored.
void ZOVQuintara_AudioUnit::setVelocities(const std::vector<std::uint8_t>& values) {
    for (std::size_t i = 0; i < kVelocityTableSize && i < values.size(); ++i)
        setParameter(static_cast<std::int64_t>(velocityAddress(i)), static_cast<float>(values[i]));
}

std::optional<std::string> ZOVQuintara_AudioUnit::modelResource(std::int64_t number) {
    for (const auto& m : kModels)
        if (m.number == number) return std::string(m.resource);
    return std::nullopt;
}

// Loads the default piano and then the model over it, so a sampler that cannot take the model
// still has something to play. Number 11 loads "default" and then "Presets/Fusion Model 11 (RR)";
// number 5 has no row, so kDefaultModel follows instead.
void ZOVQuintara_AudioUnit::loadPreset(std::int64_t number) {
    // What each sampler plays should the default preset and the model both fail: what it held before.
    const std::array<bool, 2> before{sampler1_ && sampler1_->holdsInstrument(), sampler2_ && sampler2_->holdsInstrument()};
    // What the samplers held must be read ahead of this load, and the substitutes between it and
    // the model load, because each load changes the state being asked for.
    loadBundledPreset("default", "aupreset");
    std::array<Instead, 2> instead{};
    for (std::size_t i = 0; i < 2; ++i)
        instead[i] = holds(i == 0 ? sampler1_.get() : sampler2_.get(), "default") ? Instead::defaultPiano
                     : before[i]                                                   ? Instead::earlierPiano
                                                                                   : Instead::nothing;
    if (auto name = modelResource(number)) {
        loadBundledPreset(*name, "aupreset");
        warnIfModelNotLoaded(number, *name, instead);
        return;
    }
    loadBundledPreset(kDefaultModel, "aupreset");
    safeprint(fmt::format("{} : WARNING: The piano model with number {} does not exist. Loading a default model : {}.",
                          internalName_, number, kDefaultModel));
}

// Judged by URL alone, so it relies on a sampler changing its current URL only when a load
// succeeds. A null sampler or one without a URL holds nothing.
bool ZOVQuintara_AudioUnit::holds(const InstrumentSampler* sampler, const std::string& name) const {
    if (!sampler) return false;
    const auto current = sampler->currentPresetURL();
    return current && *current == locations_.resources.appendingPathComponent(name + ".aupreset");
}

// A sampler that did not load the model plays what it held before: the default piano loaded just
// before, or, when that failed too, the piano it played until then, or nothing when it never held one.
// One line when both samplers play the same instead, else one for each sampler that missed the model,
// saying which keys play what.
void ZOVQuintara_AudioUnit::warnIfModelNotLoaded(std::int64_t number, const std::string& name,
                                                 const std::array<Instead, 2>& instead) const {
    const std::array<const InstrumentSampler*, 2> samplers{sampler1_.get(), sampler2_.get()};
    std::array<bool, 2> missed{};
    // A sampler that does not exist has missed nothing and gets no line. A missing model file
    // counts as a miss, since loadBundledPreset() then returns without touching the samplers.
    for (std::size_t i = 0; i < 2; ++i) missed[i] = samplers[i] && !holds(samplers[i], name);
    const auto piano = [&](std::size_t i) {
        return instead[i] == Instead::defaultPiano ? "the default piano ('default.aupreset')" : "the piano loaded before it";
    };
    const std::string head =
        fmt::format("ZOVQuintara_AudioUnit::loadPreset() : WARNING: The piano model {} ('{}') was not loaded", number, name);
    // One line is enough only when both missed and have the same substitute, so that piano(0)
    // speaks for both. If one has the default piano and the other an earlier one, the loop below
    // writes two lines.
    if (missed[0] && missed[1] && instead[0] == instead[1]) {
        if (instead[0] == Instead::nothing)
            safeprint(fmt::format("{}, nor the default piano ('default.aupreset'), and no piano was loaded before: "
                                  "nothing plays.",
                                  head));
        else
            safeprint(fmt::format("{}: {} plays instead.", head, piano(0)));
        return;
    }
    // Slot 0 stands for engine 1 and the even keys, slot 1 for engine 2 and the odd keys. The text
    // has to match how notes are split between the samplers.
    constexpr const char* keys[2] = {"even", "odd"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!missed[i]) continue;
        std::string line =
            instead[i] == Instead::nothing
                ? fmt::format("{} into polyphonic engine {}, nor the default piano, and it held no piano before: the {} "
                              "keys play nothing",
                              head, i + 1, keys[i])
                : fmt::format("{} into polyphonic engine {}: the {} keys play {} instead", head, i + 1, keys[i], piano(i));
        // Here 1 - i is the other sampler. When only engine 2 missed, the line says what the odd
        // keys play and adds that the even keys play the model.
        if (samplers[1 - i] && !missed[1 - i]) line += fmt::format(", the {} keys play the model", keys[1 - i]);
        safeprint(line + ".");
    }
}

void ZOVQuintara_AudioUnit::loadBundledPreset(const std::string& name, const std::string& ext) {
    const std::string head = "ZOV Quintara Vozer  :: " + internalName_ + " : ";
    safeprint(head + "Attempt for loading a new preset with name '" + name + "'.");
    // Looked up before a sampler is touched, so a missing file leaves both as they were.
    auto url = resource(locations_.resources, name, ext);
    if (!url) {
        safeprint(head + "ERROR: Resource for preset not found. ('" + name + "." + ext + "')");
        return;
    }
    if (!sampler1_) {
        safeprint(head + "ERROR: The internal sampler 1 is nil.");
        return;
    }
    safeprint(head + "Loading resources at '" + url->path() + "' into polyphonic engine 1.");
    // Whatever sampler 1 made of the file, sampler 2 loads it too: each keeps what it could load.
    sampler1_->loadPreset(*url);
    if (!sampler2_) {
        safeprint(head + "ERROR: The internal sampler 2 is nil.");
        return;
    }
    safeprint(head + "Loading resources at '" + url->path() + "' into polyphonic engine 2.");
    sampler2_->loadPreset(*url);
}

// The default piano goes in first, as a substitute if op cannot load its file. op runs once for
// each sampler, so it must not use up its arguments; it is not kept after the call, which lets the
// callers below capture by reference.
void ZOVQuintara_AudioUnit::loadIntoBoth(const std::function<void(InstrumentSampler&)>& op) {
    loadBundledPreset("default", "aupreset");
    const std::string head = "ZOV Quintara Vozer  :: " + internalName_ + " : ";
    if (!sampler1_) {
        safeprint(head + "ERROR: The internal sampler 1 is nil.");
        return;
    }
    op(*sampler1_);
    if (!sampler2_) {
        safeprint(head + "ERROR: The internal sampler 2 is nil.");
        return;
    }
    op(*sampler2_);
}

void ZOVQuintara_AudioUnit::loadPreset(const fnd::URL& url) {
    loadIntoBoth([&](InstrumentSampler& s) { s.loadPreset(url); });
}
void ZOVQuintara_AudioUnit::loadPreset(const fnd::URL& url, const fnd::URL& to) {
    loadIntoBoth([&](InstrumentSampler& s) { s.loadPreset(url, to); });
}
void ZOVQuintara_AudioUnit::loadAudioFile(const fnd::URL& url, const fnd::URL& to) {
    loadIntoBoth([&](InstrumentSampler& s) { s.loadAudioFile(url, to); });
}
void ZOVQuintara_AudioUnit::loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to) {
    loadIntoBoth([&](InstrumentSampler& s) { s.loadAudioFiles(urls, to); });
}
void ZOVQuintara_AudioUnit::loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB,
                                           std::uint8_t program, const fnd::URL& to) {
    loadIntoBoth([&](InstrumentSampler& s) { s.loadSoundPatch(url, bankMSB, bankLSB, program, to); });
}

// This call, getPreset() and savePreset() work on sampler 1 alone. It stands for both because the
// load methods hand the same files to the two samplers.
void ZOVQuintara_AudioUnit::analyzePreset(const std::string& path) {
    if (!sampler1_) {
        safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : ERROR: The internal sampler 1 is nil.");
        return;
    }
    sampler1_->analyzePreset(path);
}

std::shared_ptr<AU_Preset> ZOVQuintara_AudioUnit::getPreset() {
    if (!sampler1_) {
        safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : ERROR: The internal sampler 1 is nil.");
        return nullptr;
    }
    return sampler1_->preset();
}

void ZOVQuintara_AudioUnit::savePreset(const fnd::URL& url) {
    if (!sampler1_) {
        safeprint("ZOV Quintara Vozer  :: " + internalName_ + " : ERROR: The internal sampler 1 is nil.");
        return;
    }
    sampler1_->saveFullState(url);
}

// ---- state and presets

std::optional<fnd::PlistDictionary> ZOVQuintara_AudioUnit::fullState() const {
    // presets_ exists only once the base init has succeeded. Until then reading gives an empty
    // answer and setting does nothing.
    if (!presets_) return std::nullopt;
    return presets_->fullState();
}

void ZOVQuintara_AudioUnit::setFullState(const std::optional<fnd::PlistDictionary>& state) {
    if (presets_) presets_->setFullState(state);
}

std::vector<au::AUAudioUnitPreset> ZOVQuintara_AudioUnit::factoryPresets() const {
    return presets_ ? presets_->factoryPresets() : std::vector<au::AUAudioUnitPreset>{};
}

std::optional<au::AUAudioUnitPreset> ZOVQuintara_AudioUnit::currentPreset() const {
    return presets_ ? presets_->currentPreset() : std::nullopt;
}

void ZOVQuintara_AudioUnit::setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset) {
    if (presets_) presets_->setCurrentPreset(preset);
}

fnd::Result<fnd::PlistDictionary> ZOVQuintara_AudioUnit::presetState(const au::AUAudioUnitPreset& preset) {
    // An error, unlike an empty dictionary, cannot be mistaken for a preset's state.
    if (!presets_) return fnd::Error{au::kAudioUnitErr_InvalidFilePath, au::NSOSStatusErrorDomain};
    return presets_->presetState(preset);
}

bool ZOVQuintara_AudioUnit::supportsUserPresets() const {
    debugprint(logPrefix() + "::supportsUserPresets: true");
    return true;
}

fnd::Result<void> ZOVQuintara_AudioUnit::saveUserPreset(const std::string& filename) {
    if (!presets_) return fnd::Error{-1, "the instrument has no presets"};
    return presets_->saveUserPreset(filename);
}
void ZOVQuintara_AudioUnit::loadPresetFile(const fnd::URL& url) {
    if (presets_) presets_->loadPresetFile(url);
}
void ZOVQuintara_AudioUnit::loadFactoryPreset(const std::string& filename) {
    if (presets_) presets_->loadFactoryPreset(filename);
}
bool ZOVQuintara_AudioUnit::loadUserPreset(const std::string& filename) {
    return presets_ && presets_->loadUserPreset(filename);
}

void ZOVQuintara_AudioUnit::onFoundParameter(std::int64_t, const std::string&, std::uint64_t address, float value) {
    // Preset entries are applied by address alone, as they are read, so a model entry loads its
    // piano in the middle of the document. Addresses above INT64_MAX are skipped, as the cast
    // would make them negative.
    if (address <= static_cast<std::uint64_t>(INT64_MAX)) setParameter(static_cast<std::int64_t>(address), value);
}

}  // namespace zq
