#pragma once
// The playable form of a sampler preset: layers, zones, connections, envelope and filter, with every
// sample resolved and loaded. Built off the render thread and never changed once built, so the render
// thread can read it without locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/avfoundation/sampler/SamplerKinds.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"

namespace av {

// Connection sources and destinations as the preset stores them.
namespace conn {
constexpr std::uint32_t kSourceKey = 300;
constexpr std::uint32_t kSourceVelocity = 301;
constexpr std::uint32_t kSourcePitchBend = 224;
constexpr std::uint32_t kSourceEnvelope1 = 0x20000000;
constexpr std::uint32_t kSourceLFO1 = 0x10000000;
// Stored by the default connections. As a connection's control it is the pitch wheel's range: the
// connection's span is the span at a range of 12 semitones, scaled to the range registered parameter 0
// sets (2 semitones by default); a connection without it keeps the span its preset gives. As a source it
// is not modelled and adds nothing.
constexpr std::uint32_t kSourceUPN1 = 242;
constexpr std::uint32_t kSourceBendRange = kSourceUPN1;
constexpr double kBendRangeSpanCents = 1200;
constexpr std::uint32_t kDestPitch = 0x30B00000;      // cents
constexpr std::uint32_t kDestGain = 0x50100000;       // dB
constexpr std::uint32_t kDestPan = 0x50200000;        // -0.5 (left) .. 0.5 (right)
constexpr std::uint32_t kDestCutoff = 0x41500000;     // cents above MIDI note 0
constexpr std::uint32_t kDestResonance = 0x41600000;  // dB
constexpr std::uint32_t kDestAttack = 0x22000000;     // seconds added
constexpr std::uint32_t kDestHold = 0x22100000;
constexpr std::uint32_t kDestDecay = 0x22200000;
constexpr std::uint32_t kDestRelease = 0x22300000;
constexpr double kNotSet = -12345678.0;
}  // namespace conn

struct SamplerConnection {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    ConnectionTransform transform = ConnectionTransform::linear;
    bool inverse = false;
    bool useRange = false;   // map to [minValue, maxValue] instead of scaling
    float scale = 1;
    float minValue = 0;
    float maxValue = 0;
    std::uint32_t control = 0;  // a second source multiplied in (mod wheel for the LFO); 0 none
    bool controlInverse = false;
};

// Envelope 1. Values are normalised on the gain connection's range: 1 is full level, 0 silence.
struct SamplerEnvelope {
    float delay = 0, attack = 0.011f, hold = 0, decay = 0.011f, release = 0.011f, fastRelease = 0.005f;
    float sustain = 1;   // normalised from the sustain stage's "level" in dB
    EnvelopeCurve attackCurve = EnvelopeCurve::exponential;
    EnvelopeCurve decayCurve = EnvelopeCurve::linear, releaseCurve = EnvelopeCurve::linear;
};

// A zone's own gain over the time of its note (our addition to the preset's zone, "gain curve": seconds
// after the note-on and dB, in pairs): linear in dB from 0 dB at the note-on through the points, then
// held at the last. A round-robin alternate played from a neighbouring key's recording fades at that
// recording's pace; its curve brings it to the fade of the key's own.
struct GainCurve {
    static constexpr int kMaxPoints = 8;
    int points = 0;
    float seconds[kMaxPoints] = {}, db[kMaxPoints] = {};
    float at(double t) const {
        double t0 = 0, g0 = 0;
        for (int i = 0; i < points; ++i) {
            if (t < seconds[i]) return float(g0 + (db[i] - g0) * (t - t0) / (seconds[i] - t0));
            t0 = seconds[i], g0 = db[i];
        }
        return float(g0);
    }
};

struct SamplerZone {
    const SampleData* sample = nullptr;
    int rootKey = 69, minKey = 0, maxKey = 127, minVel = 1, maxVel = 127;
    float gainDB = 0, pan = 0;
    float tuneCents = 0;       // coarse * 100 + fine
    bool pitchTracking = true;
    bool loop = false;
    LoopMode loopMode = LoopMode::forward;
    std::int64_t loopStart = 0, loopEnd = 0;  // frames, end inclusive
    int keyGroup = 0;
    // Factors on the layer envelope's hold and decay times (with what the connections add to them), so
    // that zones of one layer can hold and fade as their own recordings do.
    float holdScale = 1, decayScale = 1;
    // Factor on the layer envelope's release time (with what the connections add to it). A zone that
    // carries one releases at the pace of a full fall whatever level the key-up finds it at, as a
    // SoundFont player does: the release lasts its time times the envelope's value at the key-up.
    float releaseScale = 1;
    bool pacedRelease = false;
    GainCurve gainCurve;
};

struct SamplerLayer {
    bool enabled = true;
    int minKey = 0, maxKey = 127, minVel = 1, maxVel = 127, keyOffset = 0, velOffset = 0;
    float gainDB = 0, pan = 0, tuneCents = 0;
    bool selfExclusive = true;
    ZoneSelect zoneSelect = ZoneSelect::notSet;
    int roundRobinGroup = -1;  // index of the round-robin group, -1 none
    int roundRobinIndex = 0;   // position inside the group
    std::vector<SamplerZone> zones;
    std::vector<SamplerConnection> connections;
    // The same connections split by whether they follow the envelope or LFO (evaluated every block)
    // or only controllers, key and velocity (evaluated when those change).
    std::vector<SamplerConnection> staticConnections, dynamicConnections;
    bool envelopeToGain = false;  // a connection maps envelope 1 to gain
    SamplerEnvelope envelope;
    bool filterEnabled = true;
    FilterType filterType = FilterType::resonantLowPass;
    float cutoffCents = 0, resonanceDB = -3;
    bool lfoEnabled = false;
    float lfoRateHz = 5;
};

struct SamplerInstrument {
    std::string name;
    std::vector<SamplerLayer> layers;
    std::vector<std::shared_ptr<const SampleData>> samples;  // keeps the zones' sample data alive
    int voiceCount = 64;
    float gainDB = 0, pan = 0, tuneCents = 0;
    int roundRobinGroups = 0;
    std::vector<int> roundRobinSizes;
};

// Where samples named by a preset are looked for.
struct SampleSearch {
    std::string presetFolder;  // folder of the preset file, empty when loaded from memory
    std::string soundsFolder;  // what "/*SOUNDS*/" stands for (the bundle's Sounds/), may be empty
};

struct BuiltInstrument {
    std::unique_ptr<SamplerInstrument> instrument;
    fnd::PlistValue state;  // the preset with every key, absolute sample paths and known loop points
    std::uint64_t soundingZones = 0;  // zones that play a sample it holds
};

// The most a preset may ask for; a preset beyond any of these is refused, with the count, before
// anything is built or any sample is read.
constexpr std::size_t kMaxPresetLayers = 128;
constexpr std::size_t kMaxPresetZones = 16384;           // in all layers together
constexpr std::size_t kMaxPresetFileReferences = 16384;
constexpr std::size_t kMaxLayerConnections = 1024;
constexpr std::size_t kMaxLayerEnvelopes = 64;
constexpr std::size_t kMaxEnvelopeStages = 64;
constexpr std::size_t kMaxLayerLFOs = 64;

// Builds an instrument from a sampler preset dictionary. A sample that cannot be found fails the whole
// build with an error that names it; one that is found but cannot be read, or is refused, leaves the
// zones that play it silent, with one log line naming the file. A preset moved in becomes the built
// state without being copied.
fnd::Result<BuiltInstrument> buildInstrument(fnd::PlistValue preset, const SampleSearch& search);

// What the instrument built last in this process can play: the offline renderers read it to say why
// a render stayed silent. `built` counts the instruments built so far.
struct InstrumentLoadReport {
    std::uint64_t built = 0;
    std::uint64_t samples = 0;         // sample files its preset names
    std::uint64_t refusedSamples = 0;  // of those, missing, unreadable or refused
    std::uint64_t soundingZones = 0;   // zones that play a sample it holds
};
InstrumentLoadReport lastInstrumentLoad();

// Finds a sample file named by a preset; empty when none of the places holds it.
std::string resolveSamplePath(const std::string& written, const SampleSearch& search);

}  // namespace av
