#pragma once
// The platform sampler as an engine node: a MIDI instrument whose unit plays sampler presets, audio
// files and sound-bank patches through the sample-playback engine.

#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"
#include "platform/avfoundation/sampler/SamplerAudioUnit.h"
#include "platform/foundation/URL.h"

namespace av {

class AVAudioUnitSampler : public AVAudioUnitMIDIInstrument {
public:
    // A new sampler with an empty instrument.
    AVAudioUnitSampler();

    SamplerAudioUnit& samplerUnit() const { return *sampler_; }

    // ".aupreset" files (XML or binary property lists). EXS instruments and other files are refused.
    // Blocking; on failure the previous instrument keeps playing.
    fnd::Result<void> loadInstrument(const fnd::URL& url);
    // A sampler preset made from an instrument file of another format (EXS), whose samples are also
    // looked for in `folder` and its "Sounds" subfolder. Blocking, like the file form.
    fnd::Result<void> loadInstrument(const fnd::PlistDictionary& preset, const fnd::URL& folder);
    // One patch of a sound bank.
    fnd::Result<void> loadSoundBankInstrument(const fnd::URL& url, std::uint8_t program, std::uint8_t bankMSB,
                                              std::uint8_t bankLSB);
    // One zone per file (root key from the file's instrument chunk, else the first digits of its name,
    // else 60 plus its index); the key ranges tile the keyboard.
    fnd::Result<void> loadAudioFiles(const std::vector<fnd::URL>& urls);

    // dB, -90 .. +12
    float masterGain() const { return sampler_->masterGain(); }
    void setMasterGain(float dB) { sampler_->setMasterGain(dB); }
    // -100 (left) .. 100 (right)
    float stereoPan() const { return sampler_->stereoPan(); }
    void setStereoPan(float pan) { sampler_->setStereoPan(pan); }
    // cents, -2400 .. 2400
    float globalTuning() const { return sampler_->globalTuning(); }
    void setGlobalTuning(float cents) { sampler_->setGlobalTuning(cents); }
    // Another name for the master gain (dB).
    float globalGain() const { return masterGain(); }
    void setGlobalGain(float dB) { setMasterGain(dB); }

private:
    explicit AVAudioUnitSampler(std::shared_ptr<SamplerAudioUnit> unit);
    std::shared_ptr<SamplerAudioUnit> sampler_;
};

}  // namespace av
