/*
 * Hosts a music device in the engine, gives it a sound bank and loads patches ahead of playing.
 * create() stores one node both as midiSynth and as the base's avAudioUnit; the loading methods
 * then reach the unit through synthUnit(), which is null until that has happened. Patches are
 * loaded by switching the unit to preload mode, sending program changes and switching back.
 * initialize() runs bank and patches in the order they need, so call it after create().
 */
#include "shared/sampler/AudioUnitMIDISynth.h"

#include "platform/avfoundation/AVAudioUnitMIDISynth.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
const char* kNoSynth = "AudioUnitMIDISynth::ERROR: The MIDI synth has not been created.";
}

// The subtype is four characters packed into one integer, the first in the top byte: "msyn" is
// 0x6D73796E, which the diagnostics print as 1836284270.
AudioUnitMIDISynth::AudioUnitMIDISynth(std::shared_ptr<av::AVAudioEngine> engine)
    : AudioUnitBase(std::move(engine)),
      cd_{au::kAudioUnitType_MusicDevice, au::fourCC("msyn"), au::kAudioUnitManufacturer_Apple, 0, 0} {}

fnd::Result<std::shared_ptr<av::AVAudioUnit>> AudioUnitMIDISynth::makeNode() {
    av::AVAudioUnitMIDISynth::registerComponent();
    auto node = av::AVAudioUnitMIDIInstrument::make(cd_);
    if (!node) return node.error();
    return std::shared_ptr<av::AVAudioUnit>(node.value());
}

void AudioUnitMIDISynth::create(const std::string& name) {
    if (!engine) {
        debugprint("AudioUnitMIDISynth::ERROR: Engine is nil.");
        return;
    }
    contextName = name;
    auto node = makeNode();
    // An override of makeNode() may return some other kind of unit. Then node holds a value but
    // instrument is null, and there is no error to quote in the log.
    auto instrument = node ? std::dynamic_pointer_cast<av::AVAudioUnitMIDIInstrument>(node.value()) : nullptr;
    if (!instrument) {
        debugprint("AudioUnitMIDISynth::ERROR: The MIDI synth could not be made: " +
                   (node ? std::string("not a music device") : node.error().description));
        return;
    }
    midiSynth = instrument;
    avAudioUnit = instrument;
    if (auto unit = audioUnit()) unit->setContextName(name);
    if (isMIDIGenerator()) {
        debugprint("AudioUnitMIDISynth::create(): The audio unit reports MIDI output names. Assigning a handling block.");
        installMIDIOutputHandler();
    }
    engine->attach(midiSynth);
    // Here the delegate is told before makeParameters() runs, the reverse of the base class. On a
    // first creation getParameter() and setParameter() therefore find no tree inside
    // onFoundComponent().
    if (delegate) delegate->onFoundComponent(this);
    nodeDiagnostics();
    makeParameters();
}

void AudioUnitMIDISynth::destroy() {
    if (!engine) {
        debugprint("AudioUnitMIDISynth::ERROR: Engine is nil.");
    } else if (avAudioUnit) {
        engine->disconnectNodeInput(avAudioUnit);
        engine->disconnectNodeOutput(avAudioUnit);
        engine->detach(avAudioUnit);
        avAudioUnit.reset();
    }
    midiSynth.reset();
}

au::AUAudioUnit* AudioUnitMIDISynth::synthUnit() const {
    return midiSynth ? midiSynth->AUAudioUnit().get() : nullptr;
}

// The bank comes first because patches are taken from the loaded bank. Number 0 selects the
// default resource; then programs 0 to 127 are loaded on channel 0 with bank 0/0 and again on
// channel 9.
void AudioUnitMIDISynth::initialize() {
    loadSoundFont(0);
    std::vector<std::uint32_t> all(128);
    for (std::uint32_t i = 0; i < 128; ++i) all[i] = i;
    preloadPatches(0, all, 0, 0);
    preloadPatches2(all);
}

// 6 gives soundfont6.sf2; a number without a case, such as 0 or 3, gives gs_instruments.dls, so no
// number is refused.
std::pair<std::string, std::string> AudioUnitMIDISynth::soundFontResource(int number) {
    switch (number) {
        case 1: return {"soundfont2", "sf2"};
        case 2: return {"soundfont1", "sf2"};
        case 6: return {"soundfont6", "sf2"};
        case 7: return {"soundfont7", "sf2"};
        case 9: return {"soundfont9", "sf2"};
        default: return {"gs_instruments", "dls"};
    }
}

void AudioUnitMIDISynth::loadSoundFont(int number) {
    const auto [name, ext] = soundFontResource(number);
    const fnd::Bundle& bundle = resourceBundle ? *resourceBundle : fnd::Bundle::main();
    const fnd::URL url = bundle.url(name, ext);
    if (url.isEmpty()) {
        debugprint("AudioUnitMIDISynth::ERROR: The soundfont could not be found.");
        return;
    }
    (void)loadSoundFont(url);
}

bool AudioUnitMIDISynth::loadSoundFont(const fnd::URL& url) {
    au::AUAudioUnit* unit = synthUnit();
    if (!unit) {
        debugprint(kNoSynth);
        return false;
    }
    // The property's value is a URL reference, so the call gets the address of a pointer and the
    // size of that pointer, not of the URL object.
    const fnd::URL* ref = &url;
    const au::OSStatus status = av::AudioUnitSetProperty(unit, av::kMusicDeviceProperty_SoundBankURL,
                                                         av::kAudioUnitScope_Global, 0, &ref, sizeof ref);
    if (status != au::noErr) {
        debugprint("error " + std::to_string(status));
        return false;
    }
    debugprint("AudioUnitMIDISynth: The soundfont at " + url.absoluteString() + " was successfully loaded.");
    return true;
}

au::OSStatus AudioUnitMIDISynth::setPreload(std::uint32_t on) {
    return av::AudioUnitSetProperty(synthUnit(), av::kAUMIDISynthProperty_EnablePreload, av::kAudioUnitScope_Global,
                                    0, &on, sizeof on);
}

// channel must be 0 to 15, since it is ORed into the status byte: 9 gives 0xB9 and 0xC9, but 16
// would turn the program change 0xC0 into 0xD0, a different message.
void AudioUnitMIDISynth::preload(std::uint8_t channel, const std::vector<std::uint32_t>& patches, bool bankSelect,
                                 std::uint8_t msb, std::uint8_t lsb, const std::string& doneLine) {
    au::AUAudioUnit* unit = synthUnit();
    if (!unit) {
        debugprint(kNoSynth);
        return;
    }
    au::OSStatus status = setPreload(1);
    if (status != au::noErr) {
        debugprint("AudioUnitMIDISynth::ERROR: Preloading patches could not be enabled. " + std::to_string(status));
        return;
    }
    for (std::uint32_t patch : patches) {
        // Controllers 0 and 32 carry the high and low part of the bank number. They go before the
        // program change, since a bank choice takes effect with the next one.
        if (bankSelect) {
            av::MusicDeviceMIDIEvent(unit, 0xB0u | channel, 0, msb, 0);
            av::MusicDeviceMIDIEvent(unit, 0xB0u | channel, 32, lsb, 0);
        }
        // A patch that fails is logged and the loop goes on, so preload mode is still switched off
        // below.
        status = av::MusicDeviceMIDIEvent(unit, 0xC0u | channel, patch, 0, 0);
        if (status != au::noErr)
            debugprint("AudioUnitMIDISynth::ERROR: A patch could not be preloaded. " + std::to_string(status));
    }
    status = setPreload(0);
    if (status == au::noErr) debugprint(doneLine);
    else debugprint("AudioUnitMIDISynth::ERROR: Preloading patches could not be disabled. " + std::to_string(status));
}

void AudioUnitMIDISynth::preloadPatches(std::uint8_t channel, const std::vector<std::uint32_t>& patches,
                                        std::uint8_t msb, std::uint8_t lsb) {
    preload(channel, patches, true, msb, lsb, "AudioUnitMIDISynth::Sound patch(es) (melodic) was/where preloaded.");
}

// Channel 9 counts from 0 and is MIDI channel 10, the percussion channel of General MIDI; no bank
// select is sent for it.
void AudioUnitMIDISynth::preloadPatches2(const std::vector<std::uint32_t>& patches) {
    preload(9, patches, false, 0, 0, "AudioUnitMIDISynth::Sound patch(es) (rhythmic) was/where preloaded.");
}

// All four arguments are bytes, so a swap compiles: the channel comes last here but first in
// preloadPatches().
void AudioUnitMIDISynth::preloadPatch(std::uint8_t msb, std::uint8_t lsb, std::uint8_t patch, std::uint8_t channel) {
    au::AUAudioUnit* unit = synthUnit();
    if (!unit) {
        debugprint(kNoSynth);
        return;
    }
    au::OSStatus status = setPreload(1);
    if (status != au::noErr) {
        debugprint("AudioUnitMIDISynth::ERROR: Preloading patches could not be enabled. " + std::to_string(status));
        return;
    }
    av::MusicDeviceMIDIEvent(unit, 0xB0u | channel, 0, msb, 0);
    av::MusicDeviceMIDIEvent(unit, 0xB0u | channel, 32, lsb, 0);
    status = av::MusicDeviceMIDIEvent(unit, 0xC0u | channel, patch, 0, 0);
    if (status != au::noErr) {
        debugprint("AudioUnitMIDISynth::ERROR: A patch could not be preloaded. " + std::to_string(status));
        // Leave preload mode, or later program changes would only preload.
        if (au::OSStatus off = setPreload(0); off != au::noErr)
            debugprint("AudioUnitMIDISynth::ERROR: Preloading patches could not be disabled. " + std::to_string(off));
        return;
    }
    status = setPreload(0);
    if (status == au::noErr)
        debugprint("AudioUnitMIDISynth::Sound patch " + std::to_string(msb) + ", " + std::to_string(lsb) + ", " +
                   std::to_string(patch) + " was preloaded.");
    else
        debugprint("AudioUnitMIDISynth::ERROR: Preloading patches could not be disabled. " + std::to_string(status));
}

}  // namespace zq
