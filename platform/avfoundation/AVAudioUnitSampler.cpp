/*
 * Connects the sampler node to its audio unit, passing loads on with URLs turned into file paths
 * and handing the unit's result back unchanged. The base class and sampler_ share one unit, so
 * MIDI sent through the node plays what was loaded here.
 */
#include "platform/avfoundation/AVAudioUnitSampler.h"

namespace av {

AVAudioUnitSampler::AVAudioUnitSampler() : AVAudioUnitSampler(SamplerAudioUnit::makeUnit()) {}

// The base is built before sampler_, so it copies the pointer before the move empties it.
AVAudioUnitSampler::AVAudioUnitSampler(std::shared_ptr<SamplerAudioUnit> unit)
    : AVAudioUnitMIDIInstrument(unit), sampler_(std::move(unit)) {}

fnd::Result<void> AVAudioUnitSampler::loadInstrument(const fnd::URL& url) {
    return sampler_->loadInstrumentFile(url.path());
}

fnd::Result<void> AVAudioUnitSampler::loadInstrument(const fnd::PlistDictionary& preset, const fnd::URL& folder) {
    return sampler_->loadInstrument(preset, folder.path());
}

fnd::Result<void> AVAudioUnitSampler::loadSoundBankInstrument(const fnd::URL& url, std::uint8_t program,
                                                              std::uint8_t bankMSB, std::uint8_t bankLSB) {
    return sampler_->loadSoundBankInstrument(url.path(), program, bankMSB, bankLSB);
}

fnd::Result<void> AVAudioUnitSampler::loadAudioFiles(const std::vector<fnd::URL>& urls) {
    std::vector<std::string> paths;
    paths.reserve(urls.size());
    // Order matters: a file's index can decide its root key.
    for (const auto& url : urls) paths.push_back(url.path());
    return sampler_->loadAudioFiles(paths);
}

}  // namespace av
