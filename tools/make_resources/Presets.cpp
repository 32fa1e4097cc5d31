#include "tools/make_resources/Presets.h"

#include <algorithm>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "kernel/revmodel.h"
#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace {

using fnd::PlistArray;
using fnd::PlistDictionary;
using fnd::PlistValue;

constexpr std::int64_t kFirstSampleId = 268435457;  // "Sample:" numbers start after 0x10000000

// Sample pool of one preset: file-reference ids handed out in order of first use.
class Pool {
public:
    std::int64_t idFor(const std::string& fileName) {
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (files_[i] == fileName) return kFirstSampleId + std::int64_t(i);
        files_.push_back(fileName);
        return kFirstSampleId + std::int64_t(files_.size() - 1);
    }
    PlistValue references() const {
        PlistDictionary refs;
        for (std::size_t i = 0; i < files_.size(); ++i)
            refs[fmt::format("Sample:{}", kFirstSampleId + std::int64_t(i))] = samplePresetPath(files_[i]);
        return refs;
    }

private:
    std::vector<std::string> files_;
};

PlistValue connection(int id, const char* description, int transform, int destination, int source, int control,
                      bool inverse, double scaleOrMin, double max, bool useMinMax) {
    PlistDictionary c{{"ID", id},
                      {"enabled", true},
                      {"transform", transform},
                      {"destination", destination},
                      {"source", source},
                      {"control", control},
                      {"control-inverse", false},
                      {"inverse", inverse},
                      {"description", description}};
    if (useMinMax) {
        c["min value"] = scaleOrMin;
        c["max value"] = max;
    } else {
        c["scale"] = scaleOrMin;
    }
    return c;
}

// The layer's connections: the usual controller routing, with the tone controls (brightness, presence,
// decay, release) centred so that their middle position leaves the piano as it is, and the key number
// shortening the release up the keyboard. The tone model's layers: a velocity curve of 30 dB and the key
// number shortening the decay too. The recorded layers: a velocity curve of 40 dB with the filter
// following the velocity, and a decay control that moves the hold and the decay together, from the
// recording's own (middle) to no hold and a decay kRecordedDecayLowFactor as long (low end).
// The "max value" that puts a controller's middle position (63) at no change, given its "min value".
double centred(double minValue) { return -minValue * 64.0 / 63.0; }

PlistValue connections(bool recorded) {
    const double kDecayLow = -(1.0 - kRecordedDecayLowFactor) * kRecordedDecaySeconds;
    constexpr int kPitch = 0x30B00000, kGain = 0x50100000, kPan = 0x50200000, kCutoff = 0x41500000,
                  kResonance = 0x41600000, kAttack = 0x22000000, kHold = 0x22100000, kDecay = 0x22200000,
                  kRelease = 0x22300000;
    constexpr int kKey = 300, kVelocity = 301, kEnvelope1 = 0x20000000, kLFO1 = 0x10000000, kBend = 224,
                  kUPN1 = 242;
    PlistArray out{
        connection(0, "Key number to Pitch", 1, kPitch, kKey, 0, false, 12800, 0, false),
        connection(1, "Velocity to Gain", 1, kGain, kVelocity, 0, false, recorded ? kRecordedVelocityGain : -30, 0, true),
        connection(2, "Controller 007 to Gain", 2, kGain, 7, 0, true, -96, 0, false),
        connection(3, "Controller 011 to Gain", 2, kGain, 11, 0, true, -96, 0, false),
        connection(4, "Controller 010 to Pan", 1, kPan, 10, 0, false, -0.508, 0.508, true),
        connection(5, "Envelope1 to Gain", 1, kGain, kEnvelope1, 0, true, -96, 0, false),
        connection(6, "LFO1 to Pitch", 1, kPitch, kLFO1, 1, false, -50, 50, true),
        connection(7, "Pitch Bend to Pitch", 1, kPitch, kBend, kUPN1, false, -1200, 1200, true),
        connection(8, "UPN 1 to Pitch", 1, kPitch, kUPN1, 0, false, -100, 100, true),
        connection(9, "Controller 074 to Cutoff", 1, kCutoff, 74, 0, false, 0, 12000, true),
        connection(10, "Controller 071 to Resonance", 1, kResonance, 71, 0, false, -6, 6, true),
        connection(11, "Controller 073 to Attack", 1, kAttack, 73, 0, false, 10, 0, false),
        recorded ? connection(12, "Controller 075 to Decay", 1, kDecay, 75, 0, false, kDecayLow, centred(kDecayLow), true)
                 : connection(12, "Controller 075 to Decay", 1, kDecay, 75, 0, false, -8, 8, true),
        connection(13, "Controller 072 to Release", 1, kRelease, 72, 0, false, -0.3, 0.3, true),
    };
    if (!recorded) {
        // The key's distance from its zone's root, at the documented pace of 22 s over the keyboard (each
        // zone scales the decay to its root's own time).
        out.push_back(connection(14, "Key number to Decay", 1, kDecay, kKey, 0, false, 22, -22, true));
        out.push_back(connection(15, "Key number to Release", 1, kRelease, kKey, 0, false, 0.35, -0.2, true));
    }
    if (recorded) {
        out.push_back(connection(16, "Velocity to Cutoff", 1, kCutoff, kVelocity, 0, false, kRecordedVelocityCutoff, 0, true));
        out.push_back(connection(17, "Controller 075 to Hold", 1, kHold, 75, 0, false, -kRecordedHoldSeconds,
                                 centred(-kRecordedHoldSeconds), true));
    }
    return out;
}

PlistValue stage(int number, double time, int curve) {
    return PlistDictionary{{"stage", number}, {"time", time}, {"curve", curve}};
}

// Piano envelope: a damper release, and an attack of 1 ms for the tone model; none for a recording,
// whose own attack starts at its first frame (faded in over a few frames by the generator), so that
// its onset is the recording's, not the envelope's. While the key is held the tone model's samples
// hold their level and the envelope fades them, linearly in dB, 80 dB over 12 s (each zone scales that
// to its key's time, toneFadeSeconds); a recording carries its own fade up to its loop, where the zone's
// hold ends and its decay goes on at the recording's late pace (linear in dB, 96 dB over the zone's
// decay), as the bank plays it.
PlistValue envelopes(bool recorded) {
    PlistArray stages{stage(0, 0.0, 20),
                      stage(1, recorded ? 0.0 : 0.001, 22),
                      stage(2, recorded ? kRecordedHoldSeconds : 0.0, 20),
                      recorded ? stage(3, kRecordedDecaySeconds, 20) : stage(3, kToneFadeSeconds, 20),
                      PlistDictionary{{"stage", 4}, {"level", recorded ? -96.0 : -kToneFadeDB}},
                      recorded ? stage(5, kRecordedReleaseSeconds, 20) : stage(5, 0.25, 22),
                      stage(6, 0.005, 20)};
    return PlistArray{PlistDictionary{{"ID", 0}, {"enabled", true}, {"Stages", stages}}};
}

struct ZoneSource {
    const std::vector<PianoZone>* zones;
    double gain;
    double fineTune;
};

PlistDictionary zoneEntry(const PianoZone& z, int id, std::int64_t waveform, double gain, double fineTune) {
    PlistDictionary out{{"ID", id},
                        {"enabled", true},
                        {"waveform", waveform},
                        {"name", z.file.substr(0, z.file.size() - 4)},
                        {"root key", z.rootKey},
                        {"min key", z.minKey},
                        {"max key", z.maxKey},
                        {"min vel", z.minVelocity},
                        {"max vel", z.maxVelocity},
                        {"gain", z.gainDB + gain},
                        {"pan", z.pan},
                        {"loop enabled", z.loopEnd > z.loopStart},
                        {"looping mode", 0},
                        {"loop start", z.loopStart},
                        {"loop end", z.loopEnd},
                        {"key group", 0},
                        {"pitch tracking", true}};
    if (z.fineTuneCents + fineTune != 0.0) out["fine tune"] = z.fineTuneCents + fineTune;
    if (z.holdSeconds >= 0) out["hold scale"] = z.holdSeconds / kRecordedHoldSeconds;
    if (z.decaySeconds >= 0) out["decay scale"] = z.decaySeconds / kRecordedDecaySeconds;
    if (!z.gainCurve.empty()) {
        PlistArray curve;
        for (const auto& [seconds, db] : z.gainCurve) curve.push_back(seconds), curve.push_back(db);
        out["gain curve"] = curve;
    }
    return out;
}

// Zones of one layer: every zone of each source. A zone without an envelope of its own (the tone
// model's) fades at its key's documented pace: in a tone layer the layer's 12 s scaled to its root's
// time; in a recorded layer with no hold and the same pace (96 dB over 96/80 of that time). In a recorded
// layer every zone releases as the bank releases its key (`releases`, the layer's recorded set's): a zone
// is split where the bank's release changes by more than kReleaseRatio within its velocities (both banks'
// releases lengthen with the velocity), each part at the geometric middle of its velocities' releases.
PlistArray zones(const std::vector<ZoneSource>& sources, Pool& pool, bool recordedLayer,
                 const std::vector<std::array<float, 128>>* releases = nullptr) {
    PlistArray out;
    auto add = [&](const PianoZone& z, const ZoneSource& src, double release, bool tone) {
        PlistDictionary entry = zoneEntry(z, int(out.size()), pool.idFor(z.file), src.gain, src.fineTune);
        if (!recordedLayer && tone) entry["decay scale"] = toneFadeSeconds(z.rootKey) / kToneFadeSeconds;
        if (release > 0) entry["release scale"] = release / kRecordedReleaseSeconds;
        // The models' hundreds of zones leave out what a reader takes by default.
        for (const char* key : {"enabled", "looping mode", "key group", "pitch tracking"}) entry.erase(key);
        if (z.pan == 0.0) entry.erase("pan");
        out.push_back(std::move(entry));
    };
    for (const ZoneSource& src : sources)
        for (PianoZone z : *src.zones) {
            const bool tone = z.holdSeconds < 0;
            if (recordedLayer && tone) z.holdSeconds = 0, z.decaySeconds = toneFadeSeconds(z.rootKey) * 96.0 / kToneFadeDB;
            if (!recordedLayer || !releases || releases->empty()) {
                add(z, src, 0, tone);
                continue;
            }
            const std::size_t key = std::size_t(std::clamp(z.minKey, kLowestKey, kHighestKey) - kLowestKey);
            const std::array<float, 128>& byVelocity = releases->at(std::min(key, releases->size() - 1));
            const int lo = std::clamp(z.minVelocity, 0, 127), hi = std::clamp(z.maxVelocity, 0, 127);
            for (int v = lo; v <= hi;) {
                int end = v;
                float least = byVelocity[std::size_t(v)], most = least;
                while (end < hi && std::max(most, byVelocity[std::size_t(end + 1)]) <= kReleaseRatio * std::min(least, byVelocity[std::size_t(end + 1)]))
                    ++end, least = std::min(least, byVelocity[std::size_t(end)]), most = std::max(most, byVelocity[std::size_t(end)]);
                PianoZone part = z;
                if (v != lo || end != hi) part.minVelocity = v, part.maxVelocity = end;
                add(part, src, std::round(std::sqrt(double(least) * most) * 1000.0) / 1000.0, tone);
                v = end + 1;
            }
        }
    return out;
}

// The release table of a layer sounding `primary` (with `partner`): the first recorded set's.
const std::vector<std::array<float, 128>>* layerReleases(const PianoSet& primary, const PianoSet* partner = nullptr) {
    if (primary.recorded) return &primary.releaseSeconds;
    if (partner && partner->recorded) return &partner->releaseSeconds;
    return nullptr;
}

PlistDictionary layer(int id, const std::string& name, PlistArray layerZones, bool roundRobin, bool recorded) {
    PlistDictionary l{{"Amplifier", PlistDictionary{{"ID", 0}, {"enabled", true}}},
                      {"Connections", connections(recorded)},
                      {"Envelopes", envelopes(recorded)},
                      {"Filters", PlistDictionary{{"ID", 0},
                                                  {"enabled", true},
                                                  {"type", 40},
                                                  {"cutoff", 7200.0},
                                                  {"resonance", -3.0}}},
                      {"LFOs", PlistArray{PlistDictionary{{"ID", 0}, {"enabled", false}}}},
                      {"Oscillator", PlistDictionary{{"ID", 0}, {"enabled", true}}},
                      {"Zones", std::move(layerZones)},
                      {"ID", id},
                      {"enabled", true},
                      {"name", name},
                      {"min key", 0},
                      {"max key", 127},
                      {"key offset", 0},
                      {"vel offset", 0},
                      {"gain", 0.0},
                      {"pan", 0.0},
                      {"self exclusive", true},
                      {"voice count", 64}};
    if (roundRobin) l["zone select"] = 1;
    return l;
}

PlistValue preset(const std::string& name, PlistArray layers, const Pool& pool) {
    return PlistDictionary{
        {"Instrument", PlistDictionary{{"Layers", std::move(layers)}, {"name", name}, {"output", 0}}},
        {"file-references", pool.references()},
        {"data", fnd::PlistData{}},
        {"AU version", 1.0},
        {"name", name},
        {"type", std::int64_t(1635085685)},
        {"subtype", std::int64_t(1935764848)},
        {"manufacturer", std::int64_t(1634758764)},
        {"version", 0},
        {"voice count", 64},
        {"output", 0},
        {"coarse tune", 0},
        {"fine tune", 0.0},
        {"pan", 0.0},
        {"gain", 0.0},
    };
}

}  // namespace

std::string sampleFileName(int set, int key, int layer, int roundRobin) {
    return fmt::format("{:03}-{}-{}-{}.aif", key, baseTimbres().at(std::size_t(set)).name,
                       velocityLayers().at(std::size_t(layer)).name, char('a' + roundRobin));
}

std::string samplePresetPath(const std::string& fileName) { return "/*SOUNDS*/Piano/" + fileName; }

const std::vector<ModelEntry>& modelTable() {
    static const std::vector<ModelEntry> table = [] {
        std::vector<ModelEntry> t;
        for (int s = 1; s <= 4; ++s) t.push_back({s, fmt::format("Base Model {:02}", s), ModelKind::Base, s - 1, -1});
        for (int x = 1; x <= 4; ++x) {
            t.push_back({x * 10, fmt::format("Base Model {} (RR)", x * 10), ModelKind::BaseRoundRobin, x - 1, -1});
            for (int y = 1; y <= 4; ++y)
                t.push_back({x * 10 + y, fmt::format("Fusion Model {} (RR)", x * 10 + y), ModelKind::Fusion, x - 1,
                             y - 1});
        }
        return t;
    }();
    return table;
}

std::vector<PianoZone> toneZones(int timbre, int roundRobin) {
    std::vector<PianoZone> out;
    const std::vector<int> roots = sampleRootKeys();
    for (std::size_t r = 0; r < roots.size(); ++r) {
        const int key = roots[r];
        const LoopPoints loop = loopPoints(key);
        for (std::size_t l = 0; l < velocityLayers().size(); ++l) {
            const VelocityLayer& vl = velocityLayers()[l];
            PianoZone z;
            z.file = sampleFileName(timbre, key, int(l), roundRobin);
            z.rootKey = key;
            z.minKey = r == 0 ? 0 : key - 2;
            z.maxKey = r + 1 == roots.size() ? 127 : key + 1;
            z.minVelocity = vl.minVelocity;
            z.maxVelocity = vl.maxVelocity;
            z.pan = 0.2 * (key - 64.5) / 43.5;
            z.loopStart = loop.start;
            z.loopEnd = loop.end;
            out.push_back(z);
        }
    }
    return out;
}

const std::vector<double>& fusionTimes() {
    static const std::vector<double> times = [] {
        std::vector<double> t;
        for (int i = 1; i <= 20; ++i) t.push_back(0.1 * i);
        for (int i = 5; i <= 40; ++i) t.push_back(0.5 * i);
        return t;
    }();
    return times;
}

namespace {

// A zone's gain curve (dB) `seconds` after the note-on: linear from 0 dB through its points, the last held.
double curveDB(const std::vector<std::pair<double, double>>& curve, double seconds) {
    double t0 = 0, g0 = 0;
    for (const auto& [t, g] : curve) {
        if (seconds <= t) return t > t0 ? g0 + (g - g0) * (seconds - t0) / (t - t0) : g;
        t0 = t, g0 = g;
    }
    return g0;
}

// Levels (dBFS) of each recorded sample, played at its root through its loop and the layers' filter at
// kFusionMeasureVelocity, in 0.2 s windows around the fusionTimes().
std::map<std::string, std::vector<double>> sampleLevels(const RecordedPianos& recorded) {
    std::map<std::string, std::vector<double>> out;
    const std::vector<double>& times = fusionTimes();
    for (const RecordedSample& sample : recorded.samples) {
        const double rate = sample.data.sampleRate;
        const std::vector<float> heard =
            soundAsPlayed(sample.data, 0, recordedCutoffHz(kFusionMeasureVelocity), times.back() + 0.1, true);
        std::vector<double>& levels = out[sample.file];
        for (double t : times) {
            const std::size_t a = std::size_t(std::max(0.0, t - 0.1) * rate), b = std::min(heard.size(), std::size_t((t + 0.1) * rate));
            double sum = 0;
            for (std::size_t i = a; i < b; ++i) sum += double(heard[i]) * heard[i];
            levels.push_back(10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, b > a ? b - a : 1)))));
        }
    }
    return out;
}

// The tone part of a fusion layer (the partner's zones, kFusionSecondaryGain softer) kept
// kFusionToneMarginDB below every recorded zone it sounds with, at every one of the fusionTimes(): a gain
// curve of eight points, each no higher than what the times on either side of it allow, so that the lines
// between them stay below too.
std::vector<PianoZone> toneBelowRecorded(std::vector<PianoZone> tone, const std::vector<PianoZone>& recordedZones,
                                         const std::vector<std::vector<double>>& recordedLevels) {
    static const double knots[] = {0.1, 0.4, 1, 2, 4, 8, 13, 20};
    constexpr std::size_t kKnots = std::size(knots);
    const std::vector<double>& times = fusionTimes();
    for (PianoZone& z : tone) {
        const double decay = toneFadeSeconds(z.rootKey) * 96.0 / kToneFadeDB;  // as zones() gives it in a recorded layer
        double level = velocityLayers().back().levelDB;
        for (const VelocityLayer& vl : velocityLayers())
            if (vl.minVelocity == z.minVelocity) level = vl.levelDB;
        std::vector<double> allowed(times.size(), 0.0);
        for (std::size_t r = 0; r < recordedZones.size(); ++r) {
            const PianoZone& rz = recordedZones[r];
            if (rz.maxKey < z.minKey || rz.minKey > z.maxKey || rz.maxVelocity < z.minVelocity || rz.minVelocity > z.maxVelocity)
                continue;
            for (std::size_t i = 0; i < times.size(); ++i) {
                const double toneDB = level + z.gainDB + kFusionSecondaryGain - 96.0 * std::min(times[i], decay) / decay;
                allowed[i] = std::min(allowed[i], recordedLevels[r][i] - kFusionToneMarginDB - toneDB);
            }
        }
        std::vector<std::pair<double, double>> curve;
        bool any = false;
        for (std::size_t k = 0; k < kKnots; ++k) {
            const double from = k == 0 ? 0.0 : knots[k - 1], to = k + 1 < kKnots ? knots[k + 1] : 1e9;
            double g = 0;
            for (std::size_t i = 0; i < times.size(); ++i)
                if (times[i] >= from && times[i] <= to) g = std::min(g, allowed[i]);
            g = std::max(g, -120.0);
            any = any || g < -0.05;
            curve.emplace_back(knots[k], std::round(g * 10.0) / 10.0);
        }
        if (any) z.gainCurve = std::move(curve);
    }
    return tone;
}

// How a zone sounds at `key` in a fusion's onset: its sample as a voice plays it, with its gain, gain curve
// and envelope (a tone zone in a recorded layer falls from the strike, as zones() gives it) and the layer's
// `gainDB` and `cents`.
constexpr double kFusedRate = 48000;
// Velocities between the hearings of a fusion's band.
constexpr int kFusedVelocityStep = 16;
VoiceAsPlayed voiceOf(const PianoZone& z, const SampleData& sound, int key, double gainDB, double cents) {
    const bool tone = z.holdSeconds < 0;
    const double hold = tone ? 0.0 : z.holdSeconds, decay = tone ? toneFadeSeconds(z.rootKey) * 96.0 / kToneFadeDB : z.decaySeconds;
    return {&sound, key - z.rootKey + (z.fineTuneCents + cents) / 100.0, [&z, gainDB, hold, decay](double t) {
                return z.gainDB + gainDB + curveDB(z.gainCurve, t) + 20.0 * std::log10(std::max(1e-12, envelopeGain(t, hold, decay)));
            }};
}

// The instrument's two reverbs at the panel's defaults (its room, "Tonal Balance", and its strings' ring,
// "String Resonance"), through which every note is heard: each rings a partial in a phase against the
// note's own that hangs on the partial's pitch, so two pianos' partials, in tune a little apart, sum there
// otherwise than they do dry; and each side has its own lines, so what a recording holds apart in its two
// channels reaches the middle too.
constexpr float kDefaultTonalBalance = 0.5f, kDefaultStringResonance = 0.5f;
void heardThroughTheReverbs(std::vector<float>& left, std::vector<float>& right) {
    const auto n = std::int64_t(std::min(left.size(), right.size()));
    // Each thread's pair, silenced before every sound (their lines are large to make each time).
    thread_local const auto room = std::make_unique<revmodel1>();
    thread_local const auto strings = std::make_unique<revmodelC>();
    room->mute();
    room->setTonalBalance(kDefaultTonalBalance);
    room->processmix(left.data(), right.data(), left.data(), right.data(), n, 1);
    strings->mute();
    strings->setStringResonance(kDefaultStringResonance);
    strings->processmix(left.data(), right.data(), left.data(), right.data(), n, 1);
}

// The zones of a fusion layer, `primary` with `partner` (kFusionSecondaryGain softer, kFusionSecondaryDetune
// sharp), parted by key and velocity band, each band's zones of both parts raised or lowered together so that
// the band sounds over its first kFusedOnsetSeconds as loud as its two parts' powers together, whatever the
// phase their samples meet in, as heard through the effects at the panel's defaults; within a band that
// amount moves by at most kFusedBandDB with the velocity (the filter hears the two otherwise). Keys that play
// what the key below plays share their zones again.
std::pair<std::vector<PianoZone>, std::vector<PianoZone>> fusedOnsets(const std::vector<PianoZone>& primary, const PianoSet& primarySet,
                                                                      const std::vector<PianoZone>& partner, const PianoSet& partnerSet,
                                                                      int threads) {
    struct Band {
        int minVelocity, maxVelocity;
        double gainDB;
    };
    std::vector<std::vector<Band>> bands(std::size_t(kHighestKey - kLowestKey + 1));
    auto covering = [](const std::vector<PianoZone>& zones, int key, int velocity) -> const PianoZone* {
        for (const PianoZone& z : zones)
            if (key >= z.minKey && key <= z.maxKey && velocity >= z.minVelocity && velocity <= z.maxVelocity) return &z;
        return nullptr;
    };
    auto soundOf = [](const PianoSet& set, const PianoZone* z) -> const SampleData* {
        if (!z) return nullptr;
        auto it = set.sounds.find(z->file);
        return it == set.sounds.end() ? nullptr : it->second;
    };
    // What the strike sounds like (its first moments): the same for zones that differ only later.
    auto sameOnset = [](const PianoZone* a, const PianoZone* b) {
        if (!a || !b) return a == b;
        const bool early = a->holdSeconds >= kFusedOnsetSeconds && b->holdSeconds >= kFusedOnsetSeconds;
        auto curveEarly = [](const PianoZone* z) {
            return z->gainCurve.empty() || (z->gainCurve.front().first >= kFusedOnsetSeconds && z->gainCurve.front().second == 0.0);
        };
        return a->file == b->file && a->fineTuneCents == b->fineTuneCents && a->gainDB == b->gainDB &&
               (early ? curveEarly(a) && curveEarly(b) : a->holdSeconds == b->holdSeconds && a->decaySeconds == b->decaySeconds &&
                                                               a->gainCurve == b->gainCurve);
    };
    auto playKey = [&](int key) {
        std::vector<Band>& out = bands[std::size_t(key - kLowestKey)];
        // How much louder (dB) the two parts' powers together are than the two together at each of `velocities`,
        // where they play zones `a` and `c` (or none), as the effects sound them; `dry`: as the samplers do.
        auto shortfalls = [&](const PianoZone* a, const PianoZone* c, const std::vector<int>& velocities, std::vector<double>& dry) {
            const SampleData* sa = soundOf(primarySet, a);
            const SampleData* sc = soundOf(partnerSet, c);
            if (!sa || !sc) {
                dry.assign(velocities.size(), 0.0);
                return dry;
            }
            std::vector<double> cutoffs;
            for (int v : velocities) cutoffs.push_back(recordedCutoffHz(v));
            return pairShortfallsDB(voiceOf(*a, *sa, key, 0.0, 0.0), voiceOf(*c, *sc, key, kFusionSecondaryGain, kFusionSecondaryDetune),
                                    cutoffs, kFusedOnsetSeconds, kFusedRate, heardThroughTheReverbs, &dry);
        };
        // Where either part changes its sample the band is raised by at least as much more than the band
        // below as the samplers alone ask, so the switch rises with the effects bypassed too; the bands
        // above keep their steps from it.
        double raised = 0, drySoFar = 0, heardSoFar = 0;
        for (int lo = 1; lo <= 127;) {
            const PianoZone* a = covering(primary, key, lo);
            const PianoZone* c = covering(partner, key, lo);
            int hi = lo;
            while (hi < 127 && sameOnset(covering(primary, key, hi + 1), a) && sameOnset(covering(partner, key, hi + 1), c)) ++hi;
            // Heard every few velocities and at the run's ends; in between the filter moves it smoothly.
            std::vector<int> measured;
            for (int v = lo; v < hi; v += kFusedVelocityStep) measured.push_back(v);
            measured.push_back(hi);
            std::vector<double> dry;
            const std::vector<double> heard = shortfalls(a, c, measured, dry);
            if (lo > 1) raised += std::max(0.0, (dry.front() - drySoFar) - (heard.front() - heardSoFar));
            drySoFar = dry.back(), heardSoFar = heard.back();
            std::vector<double> byVelocity;
            for (std::size_t m = 0; m < measured.size(); ++m)
                for (int v = measured[m]; v == measured[m] || (m + 1 < measured.size() && v < measured[m + 1]); ++v) {
                    const double w = m + 1 < measured.size() ? (v - measured[m]) / double(measured[m + 1] - measured[m]) : 0.0;
                    byVelocity.push_back(heard[m] + w * (heard[std::min(m + 1, measured.size() - 1)] - heard[m]));
                }
            for (int from = lo; from <= hi;) {
                double least = byVelocity[std::size_t(from - lo)], most = least;
                int to = from;
                while (to < hi && std::max(most, byVelocity[std::size_t(to + 1 - lo)]) - std::min(least, byVelocity[std::size_t(to + 1 - lo)]) <=
                                      kFusedBandDB)
                    ++to, least = std::min(least, byVelocity[std::size_t(to - lo)]), most = std::max(most, byVelocity[std::size_t(to - lo)]);
                out.push_back({from, to, std::round(50.0 * (least + most) + 100.0 * raised) / 100.0});
                from = to + 1;
            }
            lo = hi + 1;
        }
    };
    std::atomic<int> next{kLowestKey};
    auto work = [&] {
        for (int key; (key = next.fetch_add(1)) <= kHighestKey;) playKey(key);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    // Each part's zones cut to the bands, key by key; a zone that goes on from the key below joins it.
    auto cut = [&](const std::vector<PianoZone>& zones) {
        std::vector<PianoZone> out;
        // A zone beyond the keys voiced keeps its own.
        for (const PianoZone& z : zones)
            if (z.maxKey < kLowestKey || z.minKey > kHighestKey) out.push_back(z);
        std::vector<std::size_t> below;  // the zones the key below ended with
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
            std::vector<std::size_t> here;
            for (const PianoZone& z : zones) {
                if (key < z.minKey || key > z.maxKey) continue;
                for (const Band& b : bands[std::size_t(key - kLowestKey)]) {
                    if (b.maxVelocity < z.minVelocity || b.minVelocity > z.maxVelocity) continue;
                    PianoZone part = z;
                    part.minKey = key == kLowestKey ? z.minKey : key;
                    part.maxKey = key == kHighestKey ? z.maxKey : key;
                    part.minVelocity = std::max(z.minVelocity, b.minVelocity);
                    part.maxVelocity = std::min(z.maxVelocity, b.maxVelocity);
                    part.gainDB = std::round((z.gainDB + b.gainDB) * 100.0) / 100.0;
                    auto joins = std::find_if(below.begin(), below.end(), [&](std::size_t i) {
                        const PianoZone& o = out[i];
                        return o.file == part.file && o.rootKey == part.rootKey && o.minVelocity == part.minVelocity &&
                               o.maxVelocity == part.maxVelocity && o.gainDB == part.gainDB && o.fineTuneCents == part.fineTuneCents &&
                               o.pan == part.pan && o.loopStart == part.loopStart && o.loopEnd == part.loopEnd &&
                               o.holdSeconds == part.holdSeconds && o.decaySeconds == part.decaySeconds && o.gainCurve == part.gainCurve;
                    });
                    if (joins != below.end()) {
                        out[*joins].maxKey = part.maxKey;
                        here.push_back(*joins);
                    } else {
                        here.push_back(out.size());
                        out.push_back(std::move(part));
                    }
                }
            }
            below = std::move(here);
        }
        return out;
    };
    return {cut(primary), cut(partner)};
}

}  // namespace

PianoSets pianoSets(const RecordedPianos& recorded, int threads, bool sounds) {
    const std::map<std::string, std::vector<double>> sampleLevel = sampleLevels(recorded);
    PianoSets sets;
    for (int s = 0; s < 4; ++s) {
        PianoSet set;
        const RecordedSet* found = nullptr;
        if (s < int(recordedSources().size()))
            for (const RecordedSet& r : recorded.sets)
                if (r.source == &recordedSources()[std::size_t(s)]) found = &r;
        if (found) {
            set.name = found->source->setName;
            set.recorded = true;
            for (int rr = 0; rr < kRoundRobins; ++rr) {
                set.alternates[rr] = found->alternates[rr];
                for (const PianoZone& z : set.alternates[rr]) {
                    std::vector<double> levels(fusionTimes().size(), -240.0);
                    if (auto it = sampleLevel.find(z.file); it != sampleLevel.end())
                        for (std::size_t i = 0; i < levels.size(); ++i) {
                            const double t = fusionTimes()[i];
                            levels[i] = it->second[i] + z.gainDB + curveDB(z.gainCurve, t) +
                                        20.0 * std::log10(std::max(1e-12, envelopeGain(t, z.holdSeconds < 0 ? kRecordedHoldSeconds : z.holdSeconds,
                                                                                        z.decaySeconds < 0 ? kRecordedDecaySeconds : z.decaySeconds)));
                        }
                    set.levels[rr].push_back(std::move(levels));
                }
            }
            set.releaseSeconds = found->releaseSeconds;
            for (const RecordedSample& sample : recorded.samples) set.sounds[sample.file] = &sample.data;
        } else {
            set.name = baseTimbres()[std::size_t(s)].name;
            for (int rr = 0; rr < kRoundRobins; ++rr) set.alternates[rr] = toneZones(s, rr);
            // Only a fusion with a recorded set hears them.
            if (!sounds || recorded.sets.empty()) {
                sets.push_back(std::move(set));
                continue;
            }
            struct Job {
                int key, layer, roundRobin;
            };
            std::vector<Job> jobs;
            for (int key : sampleRootKeys())
                for (int l = 0; l < int(velocityLayers().size()); ++l)
                    for (int rr = 0; rr < kRoundRobins; ++rr) jobs.push_back({key, l, rr});
            auto made = std::make_shared<std::vector<SampleData>>(jobs.size());
            std::atomic<std::size_t> next{0};
            auto work = [&] {
                for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                    const Job& j = jobs[i];
                    const ToneSample tone = synthesizeTone(baseTimbres()[std::size_t(s)], j.key, j.layer, j.roundRobin);
                    const VelocityLayer& vl = velocityLayers()[std::size_t(j.layer)];
                    SampleData& data = (*made)[i];
                    data.sampleRate = tone.sampleRate;
                    data.channels = 1;
                    data.frames = tone.frames;
                    data.instrument = SampleInstrument{j.key, std::max(0, j.key - 2), std::min(127, j.key + 1),
                                                       vl.minVelocity, vl.maxVelocity, SampleLoop{tone.loopStart, tone.loopEnd}};
                }
            };
            std::vector<std::thread> pool;
            for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(work);
            work();
            for (std::thread& t : pool) t.join();
            for (std::size_t i = 0; i < jobs.size(); ++i)
                set.sounds[sampleFileName(s, jobs[i].key, jobs[i].layer, jobs[i].roundRobin)] = &(*made)[i];
            set.synthesised = made;
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

fnd::PlistValue makeModelPreset(const ModelEntry& model, const PianoSets& sets, int threads) {
    Pool pool;
    PlistArray layers;
    const PianoSet& primary = sets.at(std::size_t(model.primarySet));
    switch (model.kind) {
    case ModelKind::Base:
        layers.push_back(layer(0, "Piano", zones({{&primary.alternates[0], 0.0, 0.0}}, pool, primary.recorded, layerReleases(primary)),
                               false, primary.recorded));
        break;
    case ModelKind::BaseRoundRobin:
        for (int rr = 0; rr < kRoundRobins; ++rr)
            layers.push_back(layer(rr, fmt::format("Piano {}", char('A' + rr)),
                                   zones({{&primary.alternates[rr], 0.0, 0.0}}, pool, primary.recorded, layerReleases(primary)),
                                   true, primary.recorded));
        break;
    case ModelKind::Fusion: {
        // Each alternate sounds the primary set with the other alternate of the partner set, a little
        // softer and a little sharp, so that even a set fused with itself sounds wider than its base model.
        // With a recorded primary set and the tone model as its partner, the tone part stays below the
        // recorded part over the whole note.
        const PianoSet& partner = sets.at(std::size_t(model.secondarySet));
        std::pair<std::vector<PianoZone>, std::vector<PianoZone>> fusedBefore;
        for (int rr = 0; rr < kRoundRobins; ++rr) {
            const std::vector<PianoZone>& partnerZones = partner.alternates[(rr + 1) % kRoundRobins];
            const std::vector<PianoZone> below = primary.recorded && !partner.recorded
                                                     ? toneBelowRecorded(partnerZones, primary.alternates[rr], primary.levels[rr])
                                                     : std::vector<PianoZone>{};
            const bool recordedLayer = primary.recorded || partner.recorded;
            const std::vector<PianoZone>& partnerPart = below.empty() ? partnerZones : below;
            // Two sets apart meet in another phase wherever either changes its sample; a set fused with itself
            // meets its own sample in one phase at every velocity. The recorded sets' two alternates are
            // alike: the second layer is then the first again.
            const bool asBefore = rr > 0 && primary.alternates[rr] == primary.alternates[rr - 1] &&
                                  partner.alternates[(rr + 1) % kRoundRobins] == partner.alternates[rr % kRoundRobins] && below.empty();
            const auto fused = !recordedLayer || &primary == &partner ? std::make_pair(primary.alternates[rr], partnerPart)
                               : asBefore                          ? fusedBefore
                                                                   : fusedOnsets(primary.alternates[rr], primary, partnerPart, partner, threads);
            fusedBefore = fused;
            layers.push_back(layer(rr, fmt::format("Fusion {}", char('A' + rr)),
                                   zones({{&fused.first, 0.0, 0.0}, {&fused.second, kFusionSecondaryGain, kFusionSecondaryDetune}},
                                         pool, primary.recorded || partner.recorded, layerReleases(primary, &partner)),
                                   true, primary.recorded || partner.recorded));
            // A set fused with itself sounds both strikes' onsets in phase (the strikes share their phases).
            if (primary.recorded || partner.recorded || &primary == &partner)
                (*layers.back().dictionary())["gain"] = kFusionRecordedGain;
        }
        break;
    }
    }
    return preset(model.name, std::move(layers), pool);
}

namespace {

// The template set's zone that sounds `key` at a middle velocity, spread over [minKey, maxKey].
PianoZone templateZone(const PianoSets& sets, int key, int minKey, int maxKey) {
    for (const PianoZone& z : sets.at(kTemplateSet).alternates[0]) {
        if (key < z.minKey || key > z.maxKey || 80 < z.minVelocity || 80 > z.maxVelocity) continue;
        PianoZone out = z;
        out.minKey = minKey, out.maxKey = maxKey, out.minVelocity = 1, out.maxVelocity = 127, out.pan = 0;
        return out;
    }
    return {};
}

}  // namespace

fnd::PlistValue makeDefaultPreset(const PianoSets& sets) {
    Pool pool;
    PlistArray z;
    const PianoZone low = templateZone(sets, 47, 0, 63), high = templateZone(sets, 79, 64, 127);
    for (const PianoZone* zone : {&low, &high}) {
        PlistDictionary entry = zoneEntry(*zone, int(z.size()), pool.idFor(zone->file), 0.0, 0.0);
        entry["name"] = zone == &low ? "Low" : "High";
        entry.erase("min vel");
        entry.erase("max vel");
        z.push_back(entry);
    }
    return preset("default", PlistArray{layer(0, "Piano", z, false, false)}, pool);
}

fnd::PlistValue makeMinimalPreset(const PianoSets& sets) {
    Pool pool;
    const PianoZone zone = templateZone(sets, 63, 0, 127);
    PlistDictionary entry = zoneEntry(zone, 0, pool.idFor(zone.file), 0.0, 0.0);
    entry["name"] = "Zone";
    entry.erase("min vel");
    entry.erase("max vel");
    return preset("minimal", PlistArray{layer(0, "Piano", PlistArray{entry}, false, false)}, pool);
}

}  // namespace zq::tools
