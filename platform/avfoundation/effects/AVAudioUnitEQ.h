#pragma once
// The engine's equaliser node: hosts the built-in n-band equaliser (EQUnit.h). Each band is a view
// onto the unit's parameters, so a band's values and the unit's parameter tree always agree.

#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/Biquad.h"

namespace av {

using AVAudioUnitEQFilterType = dsp::FilterType;

class AVAudioUnitEQFilterParameters {
public:
    AVAudioUnitEQFilterType filterType() const;
    void setFilterType(AVAudioUnitEQFilterType type);
    float frequency() const;          // Hz
    void setFrequency(float hz);
    float bandwidth() const;          // octaves
    void setBandwidth(float octaves);
    float gain() const;               // dB
    void setGain(float dB);
    bool bypass() const;
    void setBypass(bool bypass);

private:
    friend class AVAudioUnitEQ;
    AVAudioUnitEQFilterParameters(std::shared_ptr<au::AUParameterTree> tree, std::uint32_t band)
        : tree_(std::move(tree)), band_(band) {}
    float get(au::AUParameterAddress base) const;
    void set(au::AUParameterAddress base, float value);

    std::shared_ptr<au::AUParameterTree> tree_;
    std::uint32_t band_;
};

class AVAudioUnitEQ : public AVAudioUnitEffect {
public:
    static std::shared_ptr<AVAudioUnitEQ> create(std::uint32_t numberOfBands = 1);

    std::vector<AVAudioUnitEQFilterParameters>& bands() { return bands_; }
    // dB, applied after the bands.
    float globalGain() const;
    void setGlobalGain(float dB);

    AVAudioUnitEQ(std::shared_ptr<au::AUAudioUnit> unit);

private:
    std::vector<AVAudioUnitEQFilterParameters> bands_;
};

}  // namespace av
