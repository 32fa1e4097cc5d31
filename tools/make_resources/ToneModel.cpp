#include "tools/make_resources/ToneModel.h"

#include <algorithm>
#include <cmath>

namespace zq::tools {

namespace {
constexpr double kPi = 3.14159265358979323846;

// Seconds of natural decay before the loop, and the loop's length: longer in the bass.
double loopStartSeconds(int key) { return 1.7 * std::pow(2.0, -(key - kLowestKey) / 40.0); }
double loopSeconds(int key) { return 0.40 - 0.18 * double(key - kLowestKey) / double(kHighestKey - kLowestKey); }

// The loudest layer's tone level: an eight-note chord at velocity 127 (its sum through the sampler) keeps
// below -1 dBFS.
constexpr double kToneLevelDB = -24.0;
// No written sample peaks above this (a hard strike's attack on top of its tone).
constexpr double kTonePeak = 0.7;

int stringCount(int key) { return key < 28 ? 1 : (key < 41 ? 2 : 3); }

std::uint64_t seedFor(const Timbre& timbre, int key, int layer, int roundRobin) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the set's name, then the note's numbers
    for (char c : timbre.name) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
    for (int v : {key, layer, roundRobin}) h = (h ^ std::uint64_t(v + 1000)) * 1099511628211ull;
    return h;
}
}  // namespace

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
double Random::uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
double Random::bipolar() { return 2.0 * uniform() - 1.0; }

const std::vector<Timbre>& baseTimbres() {
    //                         name       cutoff slope strike  inharm decay  damp  detune noise thump after
    static const std::vector<Timbre> sets = {
        {"bright", 5200, 1.8, 0.118, 1.15, 0.85, 0.55, 0.9, 0.045, 0.10, 0.22},
        {"mellow", 1300, 2.6, 0.140, 0.85, 1.15, 1.10, 1.4, 0.015, 0.14, 0.32},
        {"concert", 2400, 2.2, 0.125, 1.00, 1.00, 0.80, 1.0, 0.030, 0.12, 0.26},
        {"dark", 800, 3.0, 0.150, 0.95, 1.35, 1.60, 0.7, 0.010, 0.18, 0.35},
    };
    return sets;
}

const std::vector<VelocityLayer>& velocityLayers() {
    static const std::vector<VelocityLayer> layers = {
        {"p", 1, 50, 0.30, kToneLevelDB - 2},
        {"mf", 51, 95, 0.62, kToneLevelDB - 1},
        {"f", 96, 127, 1.00, kToneLevelDB},
    };
    return layers;
}

std::vector<int> sampleRootKeys() {
    std::vector<int> keys;
    for (int k = kLowestKey + 2; k + 1 <= kHighestKey; k += kRootSpacing) keys.push_back(k);
    return keys;
}

// The loop holds a whole number of periods of the first partial, so the looped pitch stays exact.
LoopPoints loopPoints(int key) {
    const std::int64_t start = std::llround(loopStartSeconds(key) * kSampleRate);
    const double f1 = fundamentalHz(key);
    const double periods = std::round(loopSeconds(key) * f1);
    return {start, start + std::llround(periods / f1 * kSampleRate)};
}

double toneFadeSeconds(int key) { return kToneFadeSeconds + 10.0 - 22.0 * key / 127.0; }

double stretchCents(int key) {
    const double x = (key - 64) / 12.0;
    return x > 0 ? 1.1 * x * x : -0.8 * x * x;
}

double fundamentalHz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0 + stretchCents(key) / 1200.0); }

double inharmonicity(int key, const Timbre& timbre) {
    return timbre.inharmonicity * 8e-5 * std::exp(0.06 * (key - kLowestKey));
}

ToneSample synthesizeTone(const Timbre& timbre, int key, int layer, int roundRobin) {
    const VelocityLayer& vl = velocityLayers().at(std::size_t(layer));
    Random rng(seedFor(timbre, key, layer, roundRobin));
    const double sr = kSampleRate;
    const double f1 = fundamentalHz(key);
    const double B = inharmonicity(key, timbre);
    const double strength = vl.strength * (1.0 + 0.03 * rng.bipolar());
    const double fc = timbre.hammerCutoff * (0.25 + 0.85 * strength) * std::pow(2.0, (key - 60) / 48.0);
    const double tau1 = timbre.decayScale * 3.0 * std::pow(2.0, -(key - kLowestKey) / 24.0);
    const int strings = stringCount(key);
    const double detune = timbre.detuneCents * (0.7 + 0.3 * rng.uniform()) * (roundRobin ? 1.12 : 1.0);
    static const double offsets3[] = {-1.0, 0.15, 0.85};
    static const double offsets2[] = {-0.5, 0.5};

    ToneSample out;
    out.rootKey = key;
    const LoopPoints loop = loopPoints(key);
    const std::int64_t loopStart = loop.start;
    const std::int64_t loopEnd = loop.end;
    const std::int64_t fade = (loopEnd - loopStart) * 2 / 5;
    const std::int64_t steadyFrom = loopStart - fade;  // decay stops here, so the looped part is level
    const std::int64_t total = loopEnd + 1;
    out.loopStart = loopStart;
    out.loopEnd = loopEnd;

    // One damped phasor per string and partial, plus the slow "aftersound" phasor of each partial.
    std::vector<double> re, im, decayRe, decayIm, steadyRe, steadyIm;
    std::vector<std::size_t> groupStart;  // the phasors of one partial (its strings and aftersound) in a row
    // Each partial starts at its own phase (its strings and aftersound together): partials all in phase
    // would add up to a needle at the onset, several times the tone's level, and a chord's notes would add
    // their needles up.
    // The phases are the same for both strikes and every velocity layer of a key (their own seed): the two
    // round-robin strikes keep the same crest and so the same level and peak, alone and against a recorded
    // part in a fusion, and differ in detune and jitter only; and where the layers switch, the reverbs' ring
    // of the key's notes before meets the new layer's note in the phase it met the old one's (with phases of
    // its own, up to 0.6 dB softer than the note before in a crescendo).
    // The loudest layer's, so that the fortissimo chords' peaks are its own.
    Random phases(seedFor(timbre, key, int(velocityLayers().size()) - 1, 0) ^ 0x9e3779b97f4a7c15ull);
    double phase = 0;
    auto addPhasor = [&](double freq, double amp, double tau) {
        const double w = 2.0 * kPi * freq / sr;
        const double r = std::exp(-1.0 / (tau * sr));
        re.push_back(amp * std::sin(phase));  // the output is the real part
        im.push_back(amp * std::cos(phase));
        decayRe.push_back(r * std::cos(w));
        decayIm.push_back(r * std::sin(w));
        steadyRe.push_back(std::cos(w));
        steadyIm.push_back(std::sin(w));
    };
    for (int n = 1; n <= 120; ++n) {
        const double fn = n * f1 * std::sqrt((1.0 + B * n * n) / (1.0 + B));
        if (fn > 0.45 * sr) break;
        const double comb = 0.2 + 0.8 * std::fabs(std::sin(kPi * n * timbre.strikePoint));
        const double hammer = 1.0 / (1.0 + std::pow(fn / fc, timbre.hammerSlope));
        const double radiation = fn / std::sqrt(fn * fn + 70.0 * 70.0);
        const double amp = comb * hammer * radiation / std::pow(double(n), 0.55);
        if (amp < 2e-4) continue;
        const double x = fn / 1500.0;
        const double tauN = tau1 / (1.0 + timbre.highDamping * x + 0.5 * timbre.highDamping * x * x);
        const double prompt = (1.0 - timbre.aftersound) * amp / strings;
        groupStart.push_back(re.size());
        phase = 2.0 * kPi * phases.uniform();
        for (int s = 0; s < strings; ++s) {
            const double off = strings == 3 ? offsets3[s] : (strings == 2 ? offsets2[s] : 0.0);
            const double f = fn * std::pow(2.0, off * detune / 1200.0);
            addPhasor(f, prompt * (1.0 + 0.05 * rng.bipolar()), 0.55 * tauN * (1.0 + 0.08 * rng.bipolar()));
        }
        addPhasor(fn * (1.0 + 0.2e-4 * rng.bipolar()), timbre.aftersound * amp, 2.2 * tauN);
    }

    // The tone's power every kHop frames up to the loop, coherent within each partial: its strings and
    // aftersound start in phase and drift apart, which a listener hears as the note's level.
    constexpr std::int64_t kHop = 64;
    groupStart.push_back(re.size());
    std::vector<double> coherentPower;
    auto measurePower = [&] {
        double coherent = 0;
        for (std::size_t g = 0; g + 1 < groupStart.size(); ++g) {
            double sumRe = 0, sumIm = 0;
            for (std::size_t j = groupStart[g]; j < groupStart[g + 1]; ++j) sumRe += re[j], sumIm += im[j];
            coherent += 0.5 * (sumRe * sumRe + sumIm * sumIm);
        }
        coherentPower.push_back(coherent);
    };

    std::vector<double> tone(std::size_t(total), 0.0);
    const std::size_t count = re.size();
    for (std::int64_t t = 0; t < total; ++t) {
        if (t % kHop == 0 && t <= steadyFrom + kHop) measurePower();
        const bool steady = t >= steadyFrom;
        const double* cr = steady ? steadyRe.data() : decayRe.data();
        const double* ci = steady ? steadyIm.data() : decayIm.data();
        double* r = re.data();
        double* i = im.data();
        // Independent rotations (vectorisable), then a sum in a fixed order.
        for (std::size_t j = 0; j < count; ++j) {
            const double a = r[j] * cr[j] - i[j] * ci[j];
            const double b = r[j] * ci[j] + i[j] * cr[j];
            r[j] = a;
            i[j] = b;
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t j = 0;
        for (; j + 4 <= count; j += 4) s0 += r[j], s1 += r[j + 1], s2 += r[j + 2], s3 += r[j + 3];
        for (; j < count; ++j) s0 += r[j];
        tone[std::size_t(t)] = (s0 + s1) + (s2 + s3);
    }
    // The recursion above rotates before output, so tone[0] is already one step in: harmless.

    // The tone holds its level from the start to the loop, where the decay stops anyway: the envelope does
    // the fading, at the documented pace. Over the last quarter second before the loop the gain moves from
    // the coherent power's to the one that brings the loop's own mean power (its partials beating as they
    // do there) to the same level. Gains are worked out every kHop frames and interpolated.
    const double startPower = coherentPower.front();
    std::vector<double> hopGain(coherentPower.size());
    {
        double loopPower = 0;
        for (std::int64_t t = loopStart; t < loopEnd; ++t) loopPower += tone[std::size_t(t)] * tone[std::size_t(t)];
        loopPower /= double(std::max<std::int64_t>(1, loopEnd - loopStart));
        const std::size_t steadyHop = std::size_t(steadyFrom / kHop);
        const double blendHops = std::max(1.0, std::min(0.25 * sr, 0.5 * double(steadyFrom)) / double(kHop));
        const double frozen = std::sqrt(startPower / std::max(loopPower, startPower * 1e-12));
        for (std::size_t h = 0; h < hopGain.size(); ++h) {
            const double g = std::sqrt(startPower / std::max(coherentPower[h], startPower * 1e-6));
            const double w = std::clamp((double(h) - (double(steadyHop) - blendHops)) / blendHops, 0.0, 1.0);
            hopGain[h] = std::exp((1.0 - w) * std::log(g) + w * std::log(frozen));
        }
    }
    for (std::int64_t t = 0; t < total; ++t) {
        const std::int64_t at = std::min(t, steadyFrom);
        const std::size_t h = std::size_t(at / kHop);
        const double f = double(at % kHop) / double(kHop);
        tone[std::size_t(t)] *= hopGain[h] + (hopGain[h + 1] - hopGain[h]) * f;
    }

    // Attack transient: hammer noise (low-passed, brighter when harder) and a short soundboard knock.
    double tonePeak = 1e-9;
    for (double v : tone) tonePeak = std::max(tonePeak, std::fabs(v));
    const double noiseCut = std::min(0.4 * sr, 1500.0 + 7000.0 * strength);
    const double g = 1.0 - std::exp(-2.0 * kPi * noiseCut / sr);
    const double knockHz = 60.0 + 0.15 * std::min(f1, 600.0);
    double lp1 = 0.0, lp2 = 0.0;
    const std::int64_t transient = std::min<std::int64_t>(steadyFrom, std::llround(0.12 * sr));
    for (std::int64_t t = 0; t < transient; ++t) {
        const double secs = double(t) / sr;
        lp1 += g * (rng.bipolar() - lp1);
        lp2 += g * (lp1 - lp2);
        const double noise = lp2 * timbre.attackNoise * strength * 6.0 * std::exp(-secs / 0.006);
        const double knock = timbre.thump * strength * std::exp(-secs / 0.03) * std::sin(2.0 * kPi * knockHz * secs);
        tone[std::size_t(t)] += tonePeak * (noise + knock);
    }

    // Seamless loop: the loop's last frames cross-fade into the frames before the loop start.
    for (std::int64_t i = 0; i <= fade; ++i) {
        const double p = double(i) / double(fade);
        const double out_ = std::cos(0.5 * kPi * p), in = std::sin(0.5 * kPi * p);
        const std::size_t dst = std::size_t(loopEnd - fade + i);
        tone[dst] = tone[dst] * out_ + tone[std::size_t(loopStart - fade + i)] * in;
    }

    // The tone at its layer's level; a sample whose attack would then peak too high is lowered.
    double peak = 1e-9;
    for (double v : tone) peak = std::max(peak, std::fabs(v));
    const double gain = std::min(std::pow(10.0, vl.levelDB / 20.0) / std::sqrt(startPower), kTonePeak / peak);
    out.frames.resize(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) out.frames[i] = float(tone[i] * gain);
    return out;
}

}  // namespace zq::tools
