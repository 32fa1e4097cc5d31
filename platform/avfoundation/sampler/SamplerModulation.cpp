/*
 * Turns a list of connections into summed offsets per destination. For each connection, accumulate
 * reads the source through sourceValue, inverts and shapes it, maps it to a range or scale,
 * applies the control source and adds the result. It adds to what the sums already hold, so
 * evaluate can put the dynamic connections on top of a copy of the cached static ones.
 */
#include "platform/avfoundation/sampler/SamplerModulation.h"

#include <algorithm>
#include <cmath>

namespace av {

namespace {

// The normalised value of a source: 0 .. 1, or -1 .. 1 when `bipolar`. False for sources we do not
// model; they contribute nothing.
bool sourceValue(std::uint32_t src, const SamplerMidiState& midi, const ModulationSources& s, double& x,
                 bool& bipolar) {
    bipolar = false;
    if (src < 128) {
        x = midi.controller(src) / 127.0;
    } else if (src == conn::kSourceKey) {
        // Signed distance from the root key: note 72 over root 60 gives 12 / 128 = 0.09375.
        x = s.zone->pitchTracking ? (s.note - s.zone->rootKey) / 128.0 : 0.0;
        bipolar = true;
    } else if (src == conn::kSourceVelocity) {
        x = s.velocity / 127.0;
    } else if (src == conn::kSourcePitchBend) {
        // The centred wheel reads 0.5, not 0, so a connection with a range from -R to R yields 0
        // at rest.
        x = 0.5 + (midi.pitchBend() - SamplerMidiState::kCenteredPitchBend) / 16384.0;
    } else if (src == conn::kSourceEnvelope1) {
        x = s.envelope;
    } else if (src == conn::kSourceLFO1) {
        x = s.lfo;
        bipolar = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

void VoiceModulation::accumulate(const std::vector<SamplerConnection>& connections, const SamplerMidiState& midi,
                                 const ModulationSources& s, Modulation& m) {
    for (const SamplerConnection& c : connections) {
        double x;
        bool bipolar;
        if (!sourceValue(c.source, midi, s, x, bipolar)) continue;
        if (c.inverse) x = bipolar ? -x : 1.0 - x;
        if (c.transform == ConnectionTransform::concave && !bipolar) {  // gain curve: amplitude follows the square
            const double rest = 1.0 - std::clamp(x, 0.0, 1.0);
            // An x of 0.5 becomes about 0.125 and 0.9 about 0.417. The test on rest keeps log10
            // away from zero at full scale.
            x = rest <= 1e-10 ? 1.0 : std::min(1.0, -(40.0 / 96.0) * std::log10(rest));
        }
        // A bipolar source is first moved from -1..1 to 0..1, so its 0 lands midway between the
        // two limits.
        double out = c.useRange ? (bipolar ? c.minValue + (c.maxValue - c.minValue) * (x + 1.0) * 0.5
                                           : c.minValue + (c.maxValue - c.minValue) * x)
                                : c.scale * x;
        if (c.control == conn::kSourceBendRange) {
            out *= midi.bendRangeCents() / conn::kBendRangeSpanCents;
        } else if (c.control != 0) {
            double cx;
            bool cb;
            // A control source that sourceValue does not model leaves the output unscaled, while
            // an unmodelled main source drops the whole connection.
            if (sourceValue(c.control, midi, s, cx, cb)) out *= c.controlInverse ? 1.0 - cx : cx;
        }
        switch (c.destination) {
            case conn::kDestPitch: m.cents += out; break;
            case conn::kDestGain: m.gainDB += out; break;
            case conn::kDestPan: m.pan += out; break;
            case conn::kDestCutoff: m.cutoff += out; break;
            case conn::kDestResonance: m.resonance += out; break;
            case conn::kDestAttack: m.attack += out; break;
            case conn::kDestHold: m.hold += out; break;
            case conn::kDestDecay: m.decay += out; break;
            case conn::kDestRelease: m.release += out; break;
            default: break;
        }
    }
}

}  // namespace av
