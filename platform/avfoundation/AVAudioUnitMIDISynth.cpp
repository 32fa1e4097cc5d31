/*
 * Plays MIDI through a FluidSynth synthesizer that is built when a host sets the sound-bank
 * property. Loading prepares a complete new synthesizer on the calling thread and publishes it
 * through the atomic active_, while rendering_ tells the loader when the old one can be freed.
 * MIDI events are checked, then queued through the schedule block; the render block reads them
 * from its event list and plays them between stretches of audio. In preload mode, program changes
 * are answered on the calling thread and are not queued. Without a loaded bank, or without
 * FluidSynth built in, the unit renders silence.
 */
#include "platform/avfoundation/AVAudioUnitMIDISynth.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/SharedLibrary.h"

#if defined(ZQ_HAVE_FLUIDSYNTH)
#include <fluidsynth.h>
#endif

namespace av {

namespace {

constexpr const char* kComponentName = "Quintara: MIDI Synth";
constexpr std::uint32_t kComponentVersion = 0x10000;

class MIDISynthFactory : public au::AUAudioUnitFactory {
public:
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& d) override {
        auto unit = au::AUAudioUnit::make<AVAudioUnitMIDISynth>(d, 0);
        if (!unit) return unit.error();
        // Rewrapped because the factory interface returns a Result holding the base pointer, not
        // the derived one.
        return std::shared_ptr<au::AUAudioUnit>(unit.value());
    }
};

#if defined(ZQ_HAVE_FLUIDSYNTH)
void fluidLog(int level, const char* message, void*) {
    // FluidSynth's level numbers grow as severity falls, so this keeps panics and errors and drops
    // warnings, info and debug output.
    if (level <= FLUID_ERR) fnd::Log::writeLine(std::string("FluidSynth: ") + message);
}

// FluidSynth (and the audio and file libraries it pulls in) is opened when the first bank is loaded.
#define ZQ_FLUIDSYNTH_FUNCTIONS(X)                                                                           \
    X(fluid_set_log_function) X(new_fluid_settings) X(delete_fluid_settings) X(fluid_settings_setnum)         \
    X(fluid_settings_getnum) X(fluid_settings_setint) X(new_fluid_synth) X(delete_fluid_synth)                \
    X(fluid_synth_sfload) X(fluid_synth_get_sfont_by_id) X(fluid_sfont_get_preset) X(fluid_synth_system_reset) \
    X(fluid_synth_write_float) X(fluid_synth_noteon) X(fluid_synth_noteoff) X(fluid_synth_key_pressure)       \
    X(fluid_synth_cc) X(fluid_synth_program_change) X(fluid_synth_channel_pressure) X(fluid_synth_pitch_bend)
// The function list is expanded here to declare the members and again in fluidsynth() to bind
// them, so a function added to the list is covered in both places.
struct FluidSynthFunctions {
    ZQ_FLUIDSYNTH_FUNCTIONS(ZQ_LIBRARY_FUNCTION)
};

const FluidSynthFunctions* fluidsynth() {
    // The static is initialized once, even with several threads calling. A null result is kept as
    // well, so a failed load is not tried again in this process.
    static const FluidSynthFunctions* const table = fnd::loadLibrary<FluidSynthFunctions>(
        ZQ_SONAME_FLUIDSYNTH, "the MIDI synthesizer's sound banks",
        [](fnd::SharedLibrary& lib, FluidSynthFunctions& f) {
            // Binding comes first because the log calls below go through the bound pointers; they
            // are skipped when the library is not ok.
            ZQ_FLUIDSYNTH_FUNCTIONS(ZQ_BIND_LIBRARY_FUNCTION)
            if (!lib.ok()) return;
            // Taking over all levels also keeps FluidSynth's default logger from printing the
            // messages that fluidLog drops.
            for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
                f.fluid_set_log_function(level, fluidLog, nullptr);
        });
    return table;
}
#endif

// SoundFont bank of a bank select: 128 is the percussion bank.
int bankNumber(int channel, int msb, int lsb) {
    // MSB 120 selects percussion on any channel, and channel 9 is percussion unless MSB 121 asks
    // for a melodic bank, whose number is then the LSB. Channel 9 with MSB 0 gives 128, channel 9
    // with 121 and LSB 3 gives 3, and channel 0 with MSB 8 gives 8 whatever the LSB.
    if (msb == 120 || (channel == 9 && msb != 121)) return 128;
    if (msb == 121) return lsb;
    return msb;
}

}  // namespace

// Owns one synthesizer together with its settings, so that a bank swap replaces both at once.
struct AVAudioUnitMIDISynth::Synth {
#if defined(ZQ_HAVE_FLUIDSYNTH)
    // Made only once the library's functions are at hand.
    const FluidSynthFunctions& fluid;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    // Id of the loaded bank, which preloadMessage needs to look up its presets.
    int sfont = -1;
    explicit Synth(const FluidSynthFunctions& functions) : fluid(functions) {}
    ~Synth() {
        // The synthesizer goes before the settings it was built from. The null checks cover a
        // loadBank that gave up halfway.
        if (synth) fluid.delete_fluid_synth(synth);
        if (settings) fluid.delete_fluid_settings(settings);
    }
#endif
};

bool AVAudioUnitMIDISynth::available() {
#if defined(ZQ_HAVE_FLUIDSYNTH)
    return true;
#else
    return false;
#endif
}

au::OSStatus AudioUnitSetProperty(au::AUAudioUnit* unit, AudioUnitPropertyID property, AudioUnitScopeID scope,
                                  AudioUnitElement element, const void* data, std::uint32_t size) {
    // A cross-cast: MusicDevice is a separate base, not a parent of AUAudioUnit. A null unit also
    // ends up as null here and gets the same error.
    auto* device = dynamic_cast<MusicDevice*>(unit);
    if (!device) return au::kAudioUnitErr_InvalidProperty;
    return device->setProperty(property, scope, element, data, size);
}

au::OSStatus MusicDeviceMIDIEvent(au::AUAudioUnit* unit, std::uint32_t status, std::uint32_t data1,
                                  std::uint32_t data2, std::uint32_t offsetSampleFrame) {
    auto* device = dynamic_cast<MusicDevice*>(unit);
    if (!device) return au::kAudioUnitErr_InvalidProperty;
    return device->midiEvent(status, data1, data2, offsetSampleFrame);
}

AVAudioUnitMIDISynth::AVAudioUnitMIDISynth() {
    // 44100 is only the starting rate. loadBank reads the rate from this bus, and
    // allocateRenderResources reloads the bank if the format has changed since.
    auto bus = std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat::standard(44100, 2));
    bus->setName("MIDI Synth Output");
    bus->setMaximumChannelCount(2);
    bus->setShouldAllocateBuffer(true);
    outputBusses().replaceBusses({bus});
}

AVAudioUnitMIDISynth::~AVAudioUnitMIDISynth() { active_.store(nullptr); }

const au::AudioComponentDescription& AVAudioUnitMIDISynth::registerComponent() {
    static std::once_flag once;
    std::call_once(once, [] {
        au::AudioComponentRegistry::shared().registerComponent(kComponentDescription, kComponentName, kComponentVersion,
                                                               [] { return std::make_shared<MIDISynthFactory>(); });
    });
    return kComponentDescription;
}

fnd::Result<void> AVAudioUnitMIDISynth::init(const au::AudioComponentDescription& description,
                                             au::AudioComponentInstantiationOptions options) {
    return AUAudioUnit::init(description, options);
}

double AVAudioUnitMIDISynth::sampleRate() const {
    // The cast is needed because outputBusses() is not const; the bus is only read here.
    auto& outputs = const_cast<AVAudioUnitMIDISynth*>(this)->outputBusses();
    return outputs.count() > 0 ? outputs[0].format().sampleRate : 44100;
}

void AVAudioUnitMIDISynth::install(std::unique_ptr<Synth> synth) {
    // Publish first, then wait, then free. The render block raises rendering_ before it reads
    // active_, so once the flag is seen down, any later slice picks up the new pointer and the old
    // synthesizer can go. Called from inside a slice, this would wait forever on its own flag.
    active_.store(synth.get());
    // A slice that started before the swap may still use the old synthesizer.
    while (rendering_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    owned_ = std::move(synth);
}

au::OSStatus AVAudioUnitMIDISynth::loadBank(const fnd::URL& url) {
    // The synthesizer opens the path itself: what it would wait on (a FIFO) or cannot read is refused here.
    if (auto opened = fnd::openRegularFile(url.path()); !opened)
        return opened.error().code == ENOENT ? au::kAudioUnitErr_InvalidFilePath : au::kAudioUnitErr_InvalidFile;
#if defined(ZQ_HAVE_FLUIDSYNTH)
    const FluidSynthFunctions* fluid = fluidsynth();
    if (!fluid) return au::kAudioUnitErr_InvalidFile;
    auto synth = std::make_unique<Synth>(*fluid);
    // From here on, an early return lets the unique_ptr delete whatever has been made so far.
    synth->settings = fluid->new_fluid_settings();
    if (!synth->settings) return au::kAudioUnitErr_FailedInitialization;
    // Settings must be complete before new_fluid_synth, which reads them while building the
    // synthesizer.
    fluid->fluid_settings_setnum(synth->settings, "synth.sample-rate", sampleRate());
    // The render thread is the only one that plays the synthesizer: no locks inside it.
    fluid->fluid_settings_setint(synth->settings, "synth.threadsafe-api", 0);
    fluid->fluid_settings_setint(synth->settings, "synth.reverb.active", 0);
    fluid->fluid_settings_setint(synth->settings, "synth.chorus.active", 0);
    synth->synth = fluid->new_fluid_synth(synth->settings);
    if (!synth->synth) return au::kAudioUnitErr_FailedInitialization;
    // The final 1 resets the channels' presets, so that they resolve against the bank just loaded.
    synth->sfont = fluid->fluid_synth_sfload(synth->synth, url.path().c_str(), 1);
    if (synth->sfont == FLUID_FAILED) return au::kAudioUnitErr_InvalidFile;
    // Only a fully loaded bank gets this far; after a failure above, the previous synthesizer, URL
    // and preloaded patches are all still in place.
    install(std::move(synth));
    bankURL_ = url;
    // These patches were found in the previous bank and say nothing about the new one.
    preloaded_.clear();
    return au::noErr;
#else
    return au::kAudioUnitErr_InvalidFile;
#endif
}

au::OSStatus AVAudioUnitMIDISynth::setProperty(AudioUnitPropertyID property, AudioUnitScopeID scope,
                                               AudioUnitElement element, const void* data, std::uint32_t size) {
    if (property != kMusicDeviceProperty_SoundBankURL && property != kAUMIDISynthProperty_EnablePreload)
        return au::kAudioUnitErr_InvalidProperty;
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (element != 0) return au::kAudioUnitErr_InvalidElement;
    if (data == nullptr) return au::kAudio_ParamError;
    if (property == kMusicDeviceProperty_SoundBankURL) {
        if (size != sizeof(const fnd::URL*)) return au::kAudio_ParamError;
        const fnd::URL* url = nullptr;
        // The data holds the address of a URL, not the URL itself. Copying the bytes avoids
        // assuming that the caller's buffer is aligned for a pointer.
        std::memcpy(&url, data, sizeof url);
        if (url == nullptr) return au::kAudio_ParamError;
        return loadBank(*url);
    }
    if (size != sizeof(std::uint32_t)) return au::kAudio_ParamError;
    std::uint32_t on = 0;
    std::memcpy(&on, data, sizeof on);
    // Any nonzero value turns the mode on. Patches already found stay listed when it is switched
    // off.
    preload_ = on != 0;
    return au::noErr;
}

au::OSStatus AVAudioUnitMIDISynth::preloadMessage(std::uint8_t status, std::uint8_t program) {
#if defined(ZQ_HAVE_FLUIDSYNTH)
    const int channel = status & 0x0F;
    // Without a loaded bank there is nothing to check the patch against.
    if (!owned_) return au::kAudioUnitErr_InvalidPropertyValue;
    const FluidSynthFunctions& fluid = owned_->fluid;
    fluid_sfont_t* sfont = fluid.fluid_synth_get_sfont_by_id(owned_->synth, owned_->sfont);
    // Uses the last bank selects that midiEvent recorded for this channel. With none received both
    // are 0, which means bank 0, or bank 128 on channel 9.
    const int bank = bankNumber(channel, bankMSB_[channel], bankLSB_[channel]);
    if (!sfont || !fluid.fluid_sfont_get_preset(sfont, bank, program)) return au::kAudioUnitErr_InvalidPropertyValue;
    preloaded_.insert({bank, program});
    return au::noErr;
#else
    (void)status;
    (void)program;
    return au::kAudioUnitErr_InvalidPropertyValue;
#endif
}

au::OSStatus AVAudioUnitMIDISynth::midiEvent(std::uint32_t status, std::uint32_t data1, std::uint32_t data2,
                                             std::uint32_t offsetSampleFrame) {
    // Only channel messages pass: a data byte in place of a status, or a system message from 0xF0
    // up, is refused.
    if (status < 0x80 || status > 0xEF) return au::kAudio_ParamError;
    const std::uint8_t bytes[3] = {std::uint8_t(status), std::uint8_t(data1 & 0x7F), std::uint8_t(data2 & 0x7F)};
    const int kind = bytes[0] & 0xF0;
    const int channel = bytes[0] & 0x0F;
    // Recorded in either mode, so that a preload switched on later still knows which bank each
    // channel had selected.
    if (kind == 0xB0 && bytes[1] == 0) bankMSB_[channel] = bytes[2];
    if (kind == 0xB0 && bytes[1] == 32) bankLSB_[channel] = bytes[2];
    if (preload_) {
        // The answer goes straight back to the caller and nothing is queued, so the channel keeps
        // its current program.
        if (kind == 0xC0) return preloadMessage(bytes[0], bytes[1]);
        if (kind == 0xB0 && (bytes[1] == 0 || bytes[1] == 32)) return au::noErr;
    }
    // Program change and channel pressure carry a single data byte; the other channel messages
    // carry two.
    const std::size_t length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    const auto& schedule = scheduleMIDIEventBlock();
    if (!schedule) return au::kAudioUnitErr_Uninitialized;
    // The offset travels inside the immediate time, and the render block gets it back with
    // immediateOffset: 128 means frame 128 of the slice.
    schedule(au::AUEventSampleTimeImmediate + au::AUEventSampleTime(offsetSampleFrame), 0, length, bytes);
    return au::noErr;
}

fnd::Result<void> AVAudioUnitMIDISynth::allocateRenderResources() {
    // The base goes first; if the bank reload below fails, its allocation is undone so the unit
    // does not stay half prepared.
    if (auto base = AUAudioUnit::allocateRenderResources(); !base) return base;
#if defined(ZQ_HAVE_FLUIDSYNTH)
    // A bank loaded at another rate is loaded again for the rate the unit renders at.
    if (owned_) {
        double rate = 0;
        owned_->fluid.fluid_settings_getnum(owned_->settings, "synth.sample-rate", &rate);
        // An exact comparison works because the stored value was set from sampleRate() too. A bank
        // loaded at 44100 is reloaded when the bus now says 48000.
        if (rate != sampleRate()) {
            // A copy, because loadBank takes a reference and assigns bankURL_ itself.
            const fnd::URL url = bankURL_;
            if (loadBank(url) != au::noErr) {
                AUAudioUnit::deallocateRenderResources();
                return fnd::Error{au::kAudioUnitErr_FailedInitialization, "The sound bank could not be loaded again."};
            }
        }
    }
#endif
    return {};
}

void AVAudioUnitMIDISynth::deallocateRenderResources() { AUAudioUnit::deallocateRenderResources(); }

void AVAudioUnitMIDISynth::reset() {
#if defined(ZQ_HAVE_FLUIDSYNTH)
    // Skipped while render resources are allocated: the render thread may then be playing the
    // synthesizer, which was made without internal locking.
    if (owned_ && !renderResourcesAllocated()) owned_->fluid.fluid_synth_system_reset(owned_->synth);
#endif
}

au::AUInternalRenderBlock AVAudioUnitMIDISynth::internalRenderBlock() {
    return [this](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp* timestamp, au::AUAudioFrameCount frames,
                  au::NSInteger, au::AudioBufferList* output, const au::AURenderEvent* events,
                  const au::AURenderPullInputBlock&) -> au::OSStatus {
        float* left = static_cast<float*>(output->mBuffers[0].mData);
        float* right = output->mNumberBuffers > 1 ? static_cast<float*>(output->mBuffers[1].mData) : nullptr;
        // Must come before active_ is read; in the other order, install could free the synthesizer
        // between the read and the flag.
        rendering_.store(true);
        Synth* synth = active_.load();
#if defined(ZQ_HAVE_FLUIDSYNTH)
        if (synth) {
            fluid_synth_t* s = synth->synth;
            const FluidSynthFunctions& fluid = synth->fluid;
            au::AUAudioFrameCount done = 0;
            auto renderTo = [&](au::AUAudioFrameCount end) {
                // Several events on one frame, or one on frame 0, leave nothing to render between
                // them.
                if (end <= done) return;
                const int n = int(end - done);
                // Each channel has its own buffer, so writing starts at index done with a stride
                // of 1.
                if (right) fluid.fluid_synth_write_float(s, n, left, int(done), 1, right, int(done), 1);
                else fluid.fluid_synth_write_float(s, n, left, int(done), 1, left, int(done), 1);
                done = end;
            };
            for (const au::AURenderEvent* e = events; e; e = e->head.next) {
                if (e->head.eventType != au::AURenderEventMIDI || e->MIDI.length < 1) continue;
                const au::AUEventSampleTime t = e->head.eventSampleTime;
                // Both kinds of time become a frame within this slice: an absolute time of 48100
                // in a slice starting at 48000 gives 100.
                std::int64_t at = au::isImmediateSampleTime(t) ? au::immediateOffset(t)
                                                               : t - std::int64_t(timestamp->mSampleTime);
                // A late event plays at frame 0 and one past the end at the last frame: in a
                // 512-frame slice, 600 becomes 511.
                at = std::clamp<std::int64_t>(at, 0, std::int64_t(frames) - 1);
                // Audio before the event is written first, so the event affects only what follows.
                // Events at 100 and 300 in a 512-frame slice split it into runs of 100, 200 and
                // 212 frames.
                renderTo(au::AUAudioFrameCount(at));
                const std::uint8_t* d = e->MIDI.data;
                const int channel = d[0] & 0x0F;
                // Data bytes missing from a short message count as 0.
                const int d1 = e->MIDI.length > 1 ? d[1] : 0;
                const int d2 = e->MIDI.length > 2 ? d[2] : 0;
                switch (d[0] & 0xF0) {
                    case 0x80: fluid.fluid_synth_noteoff(s, channel, d1); break;
                    case 0x90:
                        // In MIDI, a note-on with velocity 0 means note-off.
                        if (d2 == 0) fluid.fluid_synth_noteoff(s, channel, d1);
                        else fluid.fluid_synth_noteon(s, channel, d1, d2);
                        break;
                    case 0xA0: fluid.fluid_synth_key_pressure(s, channel, d1, d2); break;
                    case 0xB0: fluid.fluid_synth_cc(s, channel, d1, d2); break;
                    case 0xC0: fluid.fluid_synth_program_change(s, channel, d1); break;
                    case 0xD0: fluid.fluid_synth_channel_pressure(s, channel, d1); break;
                    // Rebuilds the 14-bit value from its low and high halves: 0 and 64 give 8192,
                    // the centre.
                    case 0xE0: fluid.fluid_synth_pitch_bend(s, channel, d1 | (d2 << 7)); break;
                    default: break;
                }
            }
            // Fills the rest of the slice after the last event, or all of it when there were none.
            renderTo(frames);
            // Lowered only after the last use of the synthesizer, since install may free it as
            // soon as this is seen.
            rendering_.store(false);
            return au::noErr;
        }
#else
        (void)events;
        (void)timestamp;
        (void)synth;
#endif
        // No synthesizer is in use on this path, so the flag can drop before the buffers are
        // cleared. Events of such a slice are not played.
        rendering_.store(false);
        std::fill(left, left + frames, 0.0f);
        if (right) std::fill(right, right + frames, 0.0f);
        return au::noErr;
    };
}

}  // namespace av
