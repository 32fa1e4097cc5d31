#pragma once
// One sounding zone: plays its sample at a pitch through its envelope, modulation, gains and filter
// into the slice's mix. Control-rate work (envelope, modulation, gain targets, filter, pitch) runs at
// the start of each control block; blocks end on a fixed grid of absolute sample times, so what a
// voice plays does not depend on where slices or events split the stream. Render thread only.

#include <algorithm>
#include <cstdint>

#include "platform/avfoundation/sampler/SamplerFilter.h"
#include "platform/avfoundation/sampler/SamplerInstrument.h"
#include "platform/avfoundation/sampler/SamplerMidiState.h"
#include "platform/avfoundation/sampler/SamplerModulation.h"
#include "platform/avfoundation/sampler/SamplerVoiceEnvelope.h"

namespace av {

// What every voice reads from its engine.
struct VoiceContext {
    const SamplerMidiState* midi = nullptr;
    double rate = 44100;
    float masterGain = 0, stereoPan = 0, globalTuning = 0;  // the unit's parameters
};

class SamplerVoice {
public:
    static constexpr int kControlBlock = 64;  // control blocks end at sample times that are multiples of this

    // Starts `zone` of `layer` for a note; `order` ranks voices by age.
    void start(const SamplerInstrument& instrument, const SamplerLayer& layer, const SamplerZone& zone, int channel,
               int key, int note, int velocity, std::uint64_t order, const VoiceContext& context);

    // Renders frames [from, to) of the slice starting at sample time `start` into the mix. The voice
    // ends when its sample runs out, or at the end of the control block in which its envelope finished.
    void render(std::int64_t start, int from, int to, float* mixL, float* mixR, const VoiceContext& context);

    // Note-off (or the pedal let go): the envelope's release.
    void release(const VoiceContext& context);
    // Stolen or cut: a short fade. Like a finished voice it no longer counts as sounding.
    void fastRelease();
    // Held by the sustain pedal after its note-off.
    void hold() { sustained = true; }
    // Silenced at once, no fade.
    void stop() { active = false; }

    bool fading() const { return envelope_.fading(); }

    bool active = false;
    bool released = false, sustained = false;
    const SamplerInstrument* instrument = nullptr;
    const SamplerLayer* layer = nullptr;
    const SamplerZone* zone = nullptr;
    int channel = 0, key = 0;
    std::uint64_t order = 0;

private:
    ModulationSources sources(double lfo) const { return {zone, note_, velocity_, envelope_.value(), lfo}; }
    void modulate(double lfo, const VoiceContext& context, Modulation& m) {
        modulation_.evaluate(*layer, *context.midi, sources(lfo), m);
    }
    void controlStep(int length, const VoiceContext& context);
    void targetGains(const Modulation& m, const VoiceContext& context, float& l, float& r) const;
    void updateFilter(const Modulation& m, const VoiceContext& context);
    bool renderFrames(float* outL, float* outR, int n);
    float sampleAt(std::int64_t i, int ch) const;

    // the sample
    const void* data_ = nullptr;   // int16 or float values
    bool pcm16_ = false;
    std::int64_t frames_ = 0;
    std::int64_t ready_ = 0;       // frames in memory when last looked at
    mutable bool missed_ = false;  // a frame not yet in memory was needed in this call
    int channels_ = 1;
    int note_ = 0, velocity_ = 0;
    double pos_ = 0;
    int dir_ = 1;
    double rateFactor_ = 1;  // sample rate over output rate
    double lastCents_ = 1e300, step_ = 0;
    float baseCents_ = 0, baseGainDB_ = 0, basePan_ = 0;
    std::int64_t played_ = 0;  // frames since the note-on, at the end of the current control block
    float curveDB_ = 0;        // the zone's gain curve there
    // control rate
    VoiceEnvelope envelope_;
    VoiceModulation modulation_;
    double lfoPhase_ = 0;
    float gainL_ = 0, gainR_ = 0;  // gains now, ramping by dl_, dr_ per frame
    float targetL_ = 0, targetR_ = 0, dl_ = 0, dr_ = 0;
    int blockLeft_ = 0;            // frames to the end of the control block
    // filter
    bool filterOn_ = false;
    float lastCutoff_ = -1e9f, lastResonance_ = -1e9f;
    Biquad filter_;
};

// In the header so that the loop over the voices holds it: it runs for every voice in every slice.
inline void SamplerVoice::render(std::int64_t start, int from, int to, float* mixL, float* mixR,
                                 const VoiceContext& context) {
    for (int at = from; at < to && active;) {
        if (blockLeft_ == 0) {
            const std::int64_t t = start + at;
            controlStep(kControlBlock - int(((t % kControlBlock) + kControlBlock) % kControlBlock), context);
        }
        const int n = std::min(blockLeft_, to - at);
        if (!renderFrames(mixL + at, mixR + at, n)) {
            active = false;
            break;
        }
        at += n;
        blockLeft_ -= n;
        if (blockLeft_ == 0) {
            gainL_ = targetL_;
            gainR_ = targetR_;
            if (envelope_.finished()) active = false;
        }
    }
}

}  // namespace av
