#pragma once
// The engine's delay and time-pitch nodes: they host the built-in delay unit ("dely") and the time
// and pitch unit ("nutp") and give their main parameters as properties.

#include <memory>

#include "platform/avfoundation/AVAudioUnit.h"

namespace av {

// A parameter of a node's hosted unit by address (0 when it has none), and setting one.
float nodeParameter(const AVAudioUnit& node, au::AUParameterAddress address);
void setNodeParameter(const AVAudioUnit& node, au::AUParameterAddress address, float value);

class AVAudioUnitDelay : public AVAudioUnitEffect {
public:
    static std::shared_ptr<AVAudioUnitDelay> create();
    using AVAudioUnitEffect::AVAudioUnitEffect;

    float wetDryMix() const { return nodeParameter(*this, 0); }  // %
    void setWetDryMix(float v) { setNodeParameter(*this, 0, v); }
    float delayTime() const { return nodeParameter(*this, 1); }  // s
    void setDelayTime(float v) { setNodeParameter(*this, 1, v); }
    float feedback() const { return nodeParameter(*this, 2); }  // %
    void setFeedback(float v) { setNodeParameter(*this, 2, v); }
    float lowPassCutoff() const { return nodeParameter(*this, 3); }  // Hz
    void setLowPassCutoff(float v) { setNodeParameter(*this, 3, v); }
};

class AVAudioUnitTimePitch : public AVAudioUnitEffect {
public:
    static std::shared_ptr<AVAudioUnitTimePitch> create();
    using AVAudioUnitEffect::AVAudioUnitEffect;

    float rate() const { return nodeParameter(*this, 0); }
    void setRate(float v) { setNodeParameter(*this, 0, v); }
    float pitch() const { return nodeParameter(*this, 1); }  // cents
    void setPitch(float v) { setNodeParameter(*this, 1, v); }
    float overlap() const { return nodeParameter(*this, 4); }
    void setOverlap(float v) { setNodeParameter(*this, 4, v); }
};

}  // namespace av
