#pragma once
// A voice's modulation: every connection of its layer read from its source (controller, key,
// velocity, pitch bend, envelope, LFO), shaped, scaled and summed into its destination.

#include <cstdint>
#include <vector>

#include "platform/avfoundation/sampler/SamplerInstrument.h"
#include "platform/avfoundation/sampler/SamplerMidiState.h"

namespace av {

// The sums of one evaluation, per destination.
struct Modulation {
    double cents = 0, gainDB = 0, pan = 0, cutoff = 0, resonance = 0;
    double attack = 0, hold = 0, decay = 0, release = 0;  // seconds added to the envelope's stages
};

// What a voice's connections read besides the MIDI state.
struct ModulationSources {
    const SamplerZone* zone = nullptr;  // root key and pitch tracking
    int note = 0, velocity = 0;
    double envelope = 0;                // envelope 1, 0 .. 1
    double lfo = 0;                     // LFO 1, -1 .. 1
};

class VoiceModulation {
public:
    // Sums every connection of `layer` into `out`. The part that follows only controllers, key and
    // velocity is kept until the MIDI state changes.
    void evaluate(const SamplerLayer& layer, const SamplerMidiState& midi, const ModulationSources& sources,
                  Modulation& out) {
        if (generation_ != midi.generation()) {
            fixed_ = Modulation{};
            accumulate(layer.staticConnections, midi, sources, fixed_);
            generation_ = midi.generation();
        }
        out = fixed_;
        accumulate(layer.dynamicConnections, midi, sources, out);
    }

private:
    static void accumulate(const std::vector<SamplerConnection>& connections, const SamplerMidiState& midi,
                           const ModulationSources& sources, Modulation& m);

    Modulation fixed_;
    std::uint32_t generation_ = 0;  // MIDI state generation `fixed_` was summed for; 0: never
};

}  // namespace av
