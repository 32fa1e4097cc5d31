#include "platform/avfoundation/sampler/SamplerEngine.h"

#include <readerwriterqueue/readerwriterqueue.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <map>

#include "platform/foundation/ScopedFlushDenormals.h"

namespace av {

namespace {
constexpr int kPoolSize = SamplerEngine::kMaxVoices + 64;  // extra slots for voices fading out after a steal
constexpr int kControlBlock = 64;  // control blocks end at sample times that are multiples of this
constexpr int kMaxPending = 512;
constexpr int kMaxDue = 1024;

#if defined(__x86_64__)
// Decided when the library loads, so the render thread never runs a guarded first-time initialisation.
const bool kFusedMultiplyAdd = [] {
    __builtin_cpu_init();
    return bool(__builtin_cpu_supports("fma"));
}();
#endif

enum Stage : int { kDelay, kAttack, kHold, kDecay, kSustain, kRelease, kFastRelease, kDone };

// Direct form I: everything but the last feedback term is ready before the previous output is, so
// a frame waits for one multiply and one subtraction on that output, not for the whole chain.
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};
    float process(float x, int ch) {
        const float partial = b0 * x + b1 * x1[ch] + b2 * x2[ch] - a2 * y2[ch];
        const float y = partial - a1 * y1[ch];
        x2[ch] = x1[ch];
        x1[ch] = x;
        y2[ch] = y1[ch];
        y1[ch] = y;
        return y;
    }
    void clear() {
        for (int ch = 0; ch < 2; ++ch) x1[ch] = x2[ch] = y1[ch] = y2[ch] = 0;
    }
};

struct Voice {
    bool active = false;
    const SamplerInstrument* instrument = nullptr;
    const SamplerLayer* layer = nullptr;
    const SamplerZone* zone = nullptr;
    const float* data = nullptr;
    std::int64_t frames = 0;
    int channels = 1;
    int channel = 0, key = 0, note = 0, velocity = 0;
    std::uint64_t order = 0;
    double pos = 0;
    int dir = 1;
    double rateFactor = 1;
    float baseCents = 0, baseGainDB = 0, basePan = 0;
    // envelope
    int stage = kDelay;
    double env = 0, stageStart = 0, stageTarget = 0;
    std::int64_t stageLength = 0, stageCount = 0;
    int curve = 20;
    bool released = false, sustained = false;
    bool releaseAfterAttack = false;  // released before its attack was through
    float gainL = 0, gainR = 0;          // gains now, ramping by dl, dr per frame
    float targetL = 0, targetR = 0, dl = 0, dr = 0;
    int blockLeft = 0;                   // frames to the end of the control block
    // filter
    bool filterOn = false;
    float lastCutoff = -1e9f, lastResonance = -1e9f;
    Biquad filter;
    double lfoPhase = 0;
    struct {
        double cents = 0, gainDB = 0, pan = 0, cutoff = 0, resonance = 0, attack = 0, decay = 0, release = 0;
    } staticMod;
    std::uint32_t staticGeneration = 0;  // controller generation staticMod was computed for
    double lastCents = 1e300, step = 0;
};

struct Mod {
    double cents = 0, gainDB = 0, pan = 0, cutoff = 0, resonance = 0, attack = 0, decay = 0, release = 0;
};

struct QueuedEvent {
    au::AUEventSampleTime time = 0;
    std::uint8_t length = 0;
    std::uint8_t bytes[3] = {0, 0, 0};
};

struct DueEvent {
    std::int64_t offset = 0;
    std::uint8_t length = 0;
    std::uint8_t bytes[3] = {0, 0, 0};
};

// A stable insertion sort: linear on the already ordered lists that are the rule, and it needs no
// buffer, so the render thread never allocates for it.
void sortByOffset(DueEvent* d, int n) {
    for (int i = 1; i < n; ++i) {
        if (d[i].offset >= d[i - 1].offset) continue;
        const DueEvent e = d[i];
        int j = i;
        for (; j > 0 && d[j - 1].offset > e.offset; --j) d[j] = d[j - 1];
        d[j] = e;
    }
}

double shape(double p, int curve) {
    if (curve == 22) {  // exponential: fast start, settles at the end
        constexpr double k = 5.0;
        static const double norm = 1.0 / (1.0 - std::exp(-k));
        return (1.0 - std::exp(-k * p)) * norm;
    }
    return p;
}

}  // namespace

struct SamplerEngine::Impl {
    SamplerEngine& owner;
    std::array<Voice, kPoolSize> voices{};
    std::uint64_t orderCounter = 0;
    SamplerInstrument* active = nullptr;   // render-owned
    // Previous instruments whose voices are fading out, oldest first. Loads in quick succession can
    // leave several fading at once; only when all slots are taken is the oldest cut short.
    std::array<SamplerInstrument*, 8> fading{};
    moodycamel::ReaderWriterQueue<QueuedEvent> midiQueue{1024};
    moodycamel::ReaderWriterQueue<SamplerInstrument*> retired{64};
    std::array<QueuedEvent, kMaxPending> pending{};
    int pendingCount = 0;
    std::array<DueEvent, kMaxDue> due{};
    std::vector<float> mixL, mixR, ownL, ownR;
    // controller state, shared by all channels
    std::array<float, 128> cc{};
    int pitchBend = 8192;
    std::uint32_t controlGeneration = 1;  // bumped whenever a controller or the pitch bend changes
    bool sustainPedal = false;
    std::array<std::uint32_t, 256> roundRobin{};
    double rate = 44100;
    float masterGain = 0, stereoPan = 0, globalTuning = 0;

    explicit Impl(SamplerEngine& o) : owner(o) { resetControllers(true); }

    void resetControllers(bool all) {
        if (all) {
            cc.fill(0);
            cc[7] = 127;   // volume
            cc[10] = 64;   // pan centre
            cc[74] = 127;  // brightness: filter open
        }
        cc[1] = 0;
        cc[11] = 127;
        cc[64] = 0;
        pitchBend = 8192;
        ++controlGeneration;
        setSustain(false);
    }

    void retire(SamplerInstrument* inst) {
        if (!inst) return;
        for (Voice& v : voices) {
            if (v.active && v.instrument == inst) v.active = false;
        }
        // The queue was sized for far more swaps than a collector lets pile up; should it ever be
        // full the instrument is leaked rather than freed on the render thread.
        retired.try_enqueue(inst);
    }

    // ---- modulation -------------------------------------------------------------------------
    bool sourceValue(std::uint32_t src, const Voice& v, double lfo, double& x, bool& bipolar) const {
        bipolar = false;
        if (src < 128) {
            x = cc[src] / 127.0;
        } else if (src == conn::kSourceKey) {
            x = v.zone->pitchTracking ? (v.note - v.zone->rootKey) / 128.0 : 0.0;
            bipolar = true;
        } else if (src == conn::kSourceVelocity) {
            x = v.velocity / 127.0;
        } else if (src == conn::kSourcePitchBend) {
            x = 0.5 + (pitchBend - 8192) / 16384.0;
        } else if (src == conn::kSourceEnvelope1) {
            x = v.env;
        } else if (src == conn::kSourceLFO1) {
            x = lfo;
            bipolar = true;
        } else {
            return false;  // sources we do not model contribute nothing
        }
        return true;
    }

    // Sums every connection of the voice's layer into `m`. The part that follows only controllers,
    // key and velocity is cached per voice until a controller changes.
    void evaluate(Voice& v, double lfo, Mod& m) const {
        if (v.staticGeneration != controlGeneration) {
            Mod s;
            accumulate(v, v.layer->staticConnections, lfo, s);
            v.staticMod = {s.cents, s.gainDB, s.pan, s.cutoff, s.resonance, s.attack, s.decay, s.release};
            v.staticGeneration = controlGeneration;
        }
        const auto& s = v.staticMod;
        m = Mod{s.cents, s.gainDB, s.pan, s.cutoff, s.resonance, s.attack, s.decay, s.release};
        accumulate(v, v.layer->dynamicConnections, lfo, m);
    }

    void accumulate(const Voice& v, const std::vector<SamplerConnection>& connections, double lfo, Mod& m) const {
        for (const SamplerConnection& c : connections) {
            double x;
            bool bipolar;
            if (!sourceValue(c.source, v, lfo, x, bipolar)) continue;
            if (c.inverse) x = bipolar ? -x : 1.0 - x;
            if (c.transform == 2 && !bipolar) {  // concave gain curve: amplitude follows the square
                const double rest = 1.0 - std::clamp(x, 0.0, 1.0);
                x = rest <= 1e-10 ? 1.0 : std::min(1.0, -(40.0 / 96.0) * std::log10(rest));
            }
            double out = c.useRange ? (bipolar ? c.minValue + (c.maxValue - c.minValue) * (x + 1.0) * 0.5
                                               : c.minValue + (c.maxValue - c.minValue) * x)
                                    : c.scale * x;
            if (c.control != 0) {
                double cx;
                bool cb;
                if (sourceValue(c.control, v, lfo, cx, cb)) out *= c.controlInverse ? 1.0 - cx : cx;
            }
            switch (c.destination) {
                case conn::kDestPitch: m.cents += out; break;
                case conn::kDestGain: m.gainDB += out; break;
                case conn::kDestPan: m.pan += out; break;
                case conn::kDestCutoff: m.cutoff += out; break;
                case conn::kDestResonance: m.resonance += out; break;
                case conn::kDestAttack: m.attack += out; break;
                case conn::kDestDecay: m.decay += out; break;
                case conn::kDestRelease: m.release += out; break;
                default: break;
            }
        }
    }

    // ---- envelope ---------------------------------------------------------------------------
    void enterStage(Voice& v, int stage, const Mod* m) {
        const SamplerEnvelope& e = v.layer->envelope;
        for (;;) {
            v.stage = stage;
            v.stageStart = v.env;
            v.stageCount = 0;
            double seconds = 0;
            switch (stage) {
                case kDelay: v.stageTarget = 0, seconds = e.delay, v.curve = 20; break;
                case kAttack:
                    v.stageTarget = 1, seconds = e.attack + (m ? m->attack : 0), v.curve = e.attackCurve;
                    break;
                case kHold: v.stageTarget = 1, seconds = e.hold, v.curve = 20; break;
                case kDecay:
                    v.stageTarget = e.sustain, seconds = e.decay + (m ? m->decay : 0), v.curve = e.decayCurve;
                    break;
                case kSustain: v.env = e.sustain, v.stageLength = 0; return;
                case kRelease:
                    v.stageTarget = 0, seconds = e.release + (m ? m->release : 0), v.curve = e.releaseCurve;
                    break;
                case kFastRelease: v.stageTarget = 0, seconds = e.fastRelease, v.curve = 20; break;
                default: v.env = 0; return;
            }
            v.stageLength = std::int64_t(std::clamp(seconds, 0.0, 600.0) * rate + 0.5);
            if (v.stageLength > 0) return;
            v.env = v.stageTarget;
            stage = stage == kRelease || stage == kFastRelease ? kDone : stage + 1;
        }
    }

    void advanceEnvelope(Voice& v, int frames) {
        while (frames > 0 && v.stage != kSustain && v.stage != kDone) {
            const std::int64_t step = std::min<std::int64_t>(frames, v.stageLength - v.stageCount);
            v.stageCount += step;
            frames -= int(step);
            const double p = double(v.stageCount) / double(v.stageLength);
            v.env = v.stageStart + (v.stageTarget - v.stageStart) * shape(p, v.curve);
            if (v.stageCount >= v.stageLength) {
                v.env = v.stageTarget;
                const int next = v.stage == kRelease || v.stage == kFastRelease ? kDone : v.stage + 1;
                Mod m;
                evaluate(v, 0, m);
                enterStage(v, next, &m);
                if (v.releaseAfterAttack && v.stage > kAttack && v.stage < kRelease) {
                    v.releaseAfterAttack = false;
                    enterStage(v, kRelease, &m);
                }
            }
        }
    }

    // A note released before its attack is through (a note-off on the frame of its note-on) still
    // sounds its attack, then releases from there.
    void release(Voice& v) {
        if (v.released) return;
        v.released = true;
        v.sustained = false;
        if (v.stage == kDelay || v.stage == kAttack) {
            v.releaseAfterAttack = true;
            return;
        }
        Mod m;
        evaluate(v, 0, m);
        enterStage(v, kRelease, &m);
    }

    void fastRelease(Voice& v) {
        if (v.stage == kFastRelease || v.stage == kDone) return;
        v.released = true;
        v.releaseAfterAttack = false;
        v.sustained = false;
        enterStage(v, kFastRelease, nullptr);
    }

    // ---- gains, pitch, filter --------------------------------------------------------------
    void targetGains(const Voice& v, const Mod& m, float& l, float& r) const {
        double db = v.baseGainDB + masterGain + m.gainDB;
        double amp = std::exp(float(std::clamp(db, -200.0, 40.0) * (M_LN10 / 20.0)));
        if (!v.layer->envelopeToGain) amp *= v.env;
        const double pan = std::clamp(v.basePan + stereoPan / 200.0 + m.pan, -0.5, 0.5);
        l = float(amp * std::min(1.0, 1.0 - 2.0 * pan));
        r = float(amp * std::min(1.0, 1.0 + 2.0 * pan));
    }

    void updateFilter(Voice& v, const Mod& m) {
        const SamplerLayer& layer = *v.layer;
        if (!layer.filterEnabled || layer.filterType != 40) return;
        const float cutoff = float(layer.cutoffCents + m.cutoff);
        const float resonance = float(layer.resonanceDB + m.resonance);
        if (std::fabs(cutoff - v.lastCutoff) < 1.0f && std::fabs(resonance - v.lastResonance) < 0.05f) return;
        v.lastCutoff = cutoff;
        v.lastResonance = resonance;
        const double limit = std::min(20000.0, 0.45 * rate);
        double hz = 8.175798915643707 * std::exp2(std::clamp(double(cutoff), -1200.0, 20000.0) / 1200.0);
        if (hz >= limit && !v.filterOn) return;  // wide open: pass untouched
        hz = std::clamp(hz, 10.0, limit);
        const double q = std::clamp(std::pow(10.0, std::clamp(double(resonance), -40.0, 40.0) / 20.0), 0.3, 40.0);
        const double w = 2.0 * M_PI * hz / rate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double cw = std::cos(w);
        const double a0 = 1.0 + alpha;
        Biquad& f = v.filter;
        f.b0 = float((1.0 - cw) * 0.5 / a0);
        f.b1 = float((1.0 - cw) / a0);
        f.b2 = f.b0;
        f.a1 = float(-2.0 * cw / a0);
        f.a2 = float((1.0 - alpha) / a0);
        if (!v.filterOn) {
            v.filterOn = true;
            f.clear();
        }
    }

    // ---- voices -------------------------------------------------------------------------------
    // A voice whose envelope has finished plays out the rest of its control block at a gain falling
    // to zero; like a fast-released voice it no longer counts as sounding.
    static bool isFading(const Voice& v) { return v.stage == kFastRelease || v.stage == kDone; }

    int soundingCount() const {
        int n = 0;
        for (const Voice& v : voices) n += v.active && !isFading(v);
        return n;
    }

    Voice* freeSlot() {
        Voice* oldestFading = nullptr;
        for (Voice& v : voices) {
            if (!v.active) return &v;
            if (isFading(v) && (!oldestFading || v.order < oldestFading->order)) oldestFading = &v;
        }
        if (oldestFading) return oldestFading;
        Voice* oldest = &voices[0];
        for (Voice& v : voices) {
            if (v.order < oldest->order) oldest = &v;
        }
        return oldest;
    }

    void stealFor(const SamplerInstrument& inst) {
        const int limit = std::min(inst.voiceCount, SamplerEngine::kMaxVoices);
        while (soundingCount() >= limit) {
            Voice* victim = nullptr;
            for (Voice& v : voices) {  // the oldest released voice first
                if (v.active && !isFading(v) && v.released && (!victim || v.order < victim->order)) victim = &v;
            }
            if (!victim) {
                for (Voice& v : voices) {
                    if (v.active && !isFading(v) && (!victim || v.order < victim->order)) victim = &v;
                }
            }
            if (!victim) return;
            fastRelease(*victim);
        }
    }

    void startVoice(const SamplerInstrument& inst, const SamplerLayer& layer, const SamplerZone& zone, int channel,
                    int key, int note, int velocity) {
        stealFor(inst);
        Voice& v = *freeSlot();
        v = Voice{};
        v.active = true;
        v.instrument = &inst;
        v.layer = &layer;
        v.zone = &zone;
        v.data = zone.sample->frames.data();
        v.frames = zone.sample->frameCount;
        v.channels = int(zone.sample->channels);
        v.channel = channel, v.key = key, v.note = note, v.velocity = velocity;
        v.order = ++orderCounter;
        v.rateFactor = zone.sample->sampleRate / rate;
        v.baseCents = inst.tuneCents + layer.tuneCents + zone.tuneCents;
        v.baseGainDB = inst.gainDB + layer.gainDB + zone.gainDB;
        v.basePan = inst.pan + layer.pan + zone.pan;
        Mod m;
        evaluate(v, 0, m);
        enterStage(v, kDelay, &m);
        evaluate(v, 0, m);
        targetGains(v, m, v.gainL, v.gainR);
        updateFilter(v, m);
    }

    void noteOn(int channel, int key, int velocity) {
        SamplerInstrument* inst = active;
        if (!inst) return;
        struct Pick {
            const SamplerLayer* layer;
            const SamplerZone* zone;
            int note, velocity;
        };
        std::array<Pick, 64> picks;
        int pickCount = 0;
        std::uint64_t touched[4] = {0, 0, 0, 0};
        for (const SamplerLayer& layer : inst->layers) {
            if (!layer.enabled) continue;
            const int note = key + layer.keyOffset;
            const int vel = std::clamp(velocity + layer.velOffset, 1, 127);
            if (note < layer.minKey || note > layer.maxKey || vel < layer.minVel || vel > layer.maxVel) continue;
            if (layer.roundRobinGroup >= 0 && layer.roundRobinGroup < 256) {
                const int g = layer.roundRobinGroup;
                touched[g / 64] |= std::uint64_t(1) << (g % 64);
                const auto size = std::uint32_t(std::max(1, inst->roundRobinSizes[std::size_t(g)]));
                if (std::uint32_t(layer.roundRobinIndex) != roundRobin[std::size_t(g)] % size) continue;
            }
            for (const SamplerZone& zone : layer.zones) {
                if (note < zone.minKey || note > zone.maxKey || vel < zone.minVel || vel > zone.maxVel) continue;
                if (pickCount < int(picks.size())) picks[std::size_t(pickCount++)] = Pick{&layer, &zone, note, vel};
            }
        }
        for (int g = 0; g < 256; ++g) {
            if (touched[g / 64] & (std::uint64_t(1) << (g % 64))) ++roundRobin[std::size_t(g)];
        }
        // Cut what the new note replaces before starting it: the same key in a self-exclusive layer,
        // and every voice of the same key group.
        for (int i = 0; i < pickCount; ++i) {
            const Pick& p = picks[std::size_t(i)];
            for (Voice& v : voices) {
                if (!v.active || v.instrument != inst) continue;
                const bool sameKey = p.layer->selfExclusive && v.layer == p.layer && v.key == key && v.channel == channel;
                const bool sameGroup = p.zone->keyGroup != 0 && v.zone->keyGroup == p.zone->keyGroup;
                if (sameKey || sameGroup) fastRelease(v);
            }
        }
        for (int i = 0; i < pickCount; ++i) {
            const Pick& p = picks[std::size_t(i)];
            startVoice(*inst, *p.layer, *p.zone, channel, key, p.note, p.velocity);
        }
    }

    void noteOff(int channel, int key) {
        for (Voice& v : voices) {
            if (!v.active || v.released || v.channel != channel || v.key != key) continue;
            if (sustainPedal) {
                v.sustained = true;
            } else {
                release(v);
            }
        }
    }

    void setSustain(bool down) {
        sustainPedal = down;
        if (down) return;
        for (Voice& v : voices) {
            if (v.active && v.sustained) release(v);
        }
    }

    void controller(int number, int value) {
        cc[std::size_t(number)] = float(value);
        ++controlGeneration;
        switch (number) {
            case 64: setSustain(value >= 64); break;
            case 120:
                for (Voice& v : voices) {
                    if (v.active) fastRelease(v);
                }
                break;
            case 121: resetControllers(false); break;
            case 123:
                for (Voice& v : voices) {
                    if (v.active && !v.released) release(v);
                    v.sustained = false;
                }
                break;
            default: break;
        }
    }

    void midi(const std::uint8_t* b, int length) {
        if (length < 1) return;
        const int status = b[0] & 0xF0;
        const int channel = b[0] & 0x0F;
        const int d1 = length > 1 ? b[1] & 0x7F : 0;
        const int d2 = length > 2 ? b[2] & 0x7F : 0;
        switch (status) {
            case 0x90:
                if (length < 3) return;
                if (d2 == 0) {
                    noteOff(channel, d1);
                } else {
                    noteOn(channel, d1, d2);
                }
                break;
            case 0x80:
                if (length >= 2) noteOff(channel, d1);
                break;
            case 0xB0:
                if (length >= 3) controller(d1, d2);
                break;
            case 0xE0:
                if (length >= 3) pitchBend = d1 | (d2 << 7), ++controlGeneration;
                break;
            default: break;  // program change, pressure and system messages are ignored
        }
    }

    // ---- rendering ------------------------------------------------------------------------------
    static float hermite(float xm1, float x0, float x1, float x2, float f) {
        const float c1 = 0.5f * (x1 - xm1);
        const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
        const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
        return ((c3 * f + c2) * f + c1) * f + x0;
    }

    // A sample value at any index, wrapping through the loop and silent past the end.
    float at(const Voice& v, std::int64_t i, int ch) const {
        const SamplerZone& z = *v.zone;
        if (z.loop && i > z.loopEnd) {
            const std::int64_t len = z.loopEnd - z.loopStart + 1;
            i = z.loopMode == 1 ? std::max(z.loopStart, 2 * z.loopEnd - i) : z.loopStart + (i - z.loopEnd - 1) % len;
        }
        if (i < 0) i = 0;
        if (i >= v.frames) return 0.0f;
        return v.data[i * v.channels + ch];
    }

    // a * b + c, fused where the processor has it.
    template <bool Fma>
    [[gnu::always_inline]] static inline float mad(float a, float b, float c) {
        if constexpr (Fma) {
            return __builtin_fmaf(a, b, c);
        } else {
            return a * b + c;
        }
    }

    template <bool Fma>
    [[gnu::always_inline]] static inline float hermiteAt(const float* p, int stride, float f) {
        const float xm1 = p[0], x0 = p[stride], x1 = p[2 * stride], x2 = p[3 * stride];
        const float c1 = 0.5f * (x1 - xm1);
        const float c2 = mad<Fma>(-2.5f, x0, xm1) + mad<Fma>(2.0f, x1, -0.5f * x2);
        const float c3 = mad<Fma>(1.5f, x0 - x1, 0.5f * (x2 - xm1));
        return mad<Fma>(mad<Fma>(mad<Fma>(c3, f, c2), f, c1), f, x0);
    }

    // One direct-form-I step; only the last multiply-add waits for the previous output.
    template <bool Fma>
    [[gnu::always_inline]] static inline float filterStep(const Biquad& c, float x, float& x1, float& x2, float& y1,
                                                          float& y2) {
        const float partial = mad<Fma>(c.b0, x, mad<Fma>(c.b1, x1, mad<Fma>(c.b2, x2, -c.a2 * y2)));
        const float y = mad<Fma>(-c.a1, y1, partial);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    // Forward playback where every interpolation point lies inside the sample and no loop turn or end
    // can occur: the hot path. The filter state lives in locals for the loop: kept in the voice it would
    // round-trip through memory on every frame, since the output buffers might alias it.
    template <bool Stereo, bool Filter, bool Fma>
    [[gnu::always_inline]] static inline void runFastBody(Voice& v, const float* d, double& pos, double step,
                                                          int count, float& gl, float& gr, float dl, float dr,
                                                          float* outL, float* outR) {
        Biquad f = v.filter;
        for (int i = 0; i < count; ++i) {
            const std::int64_t idx = std::int64_t(pos);
            const float frac = float(pos - double(idx));
            gl += dl;
            gr += dr;
            if constexpr (Stereo) {
                const float* p = d + (idx - 1) * 2;
                float s0 = hermiteAt<Fma>(p, 2, frac);
                float s1 = hermiteAt<Fma>(p + 1, 2, frac);
                if constexpr (Filter) {
                    s0 = filterStep<Fma>(f, s0, f.x1[0], f.x2[0], f.y1[0], f.y2[0]);
                    s1 = filterStep<Fma>(f, s1, f.x1[1], f.x2[1], f.y1[1], f.y2[1]);
                }
                outL[i] = mad<Fma>(s0, gl, outL[i]);
                outR[i] = mad<Fma>(s1, gr, outR[i]);
            } else {
                float s0 = hermiteAt<Fma>(d + (idx - 1), 1, frac);
                if constexpr (Filter) s0 = filterStep<Fma>(f, s0, f.x1[0], f.x2[0], f.y1[0], f.y2[0]);
                outL[i] = mad<Fma>(s0, gl, outL[i]);
                outR[i] = mad<Fma>(s0, gr, outR[i]);
            }
            pos += step;
        }
        if constexpr (Filter) v.filter = f;
    }

    template <bool Stereo, bool Filter>
    static void runFastPlain(Voice& v, const float* d, double& pos, double step, int count, float& gl, float& gr,
                             float dl, float dr, float* outL, float* outR) {
        runFastBody<Stereo, Filter, false>(v, d, pos, step, count, gl, gr, dl, dr, outL, outR);
    }

#if defined(__x86_64__)
    template <bool Stereo, bool Filter>
    [[gnu::target("fma")]] static void runFastFused(Voice& v, const float* d, double& pos, double step, int count,
                                                    float& gl, float& gr, float dl, float dr, float* outL,
                                                    float* outR) {
        runFastBody<Stereo, Filter, true>(v, d, pos, step, count, gl, gr, dl, dr, outL, outR);
    }
    static bool fusedMultiplyAdd() { return kFusedMultiplyAdd; }
#endif

    template <bool Stereo, bool Filter>
    static void runFast(Voice& v, const float* d, double& pos, double step, int count, float& gl, float& gr,
                        float dl, float dr, float* outL, float* outR) {
#if defined(__x86_64__)
        if (fusedMultiplyAdd()) {
            runFastFused<Stereo, Filter>(v, d, pos, step, count, gl, gr, dl, dr, outL, outR);
            return;
        }
#endif
        runFastPlain<Stereo, Filter>(v, d, pos, step, count, gl, gr, dl, dr, outL, outR);
    }

    // Control-rate work of one voice at the start of a control block of `length` frames: envelope,
    // modulation, gain targets (reached by a linear ramp over the block), filter and pitch step.
    // Blocks end on a fixed grid of absolute sample times, so what a voice plays does not depend on
    // where slices or events split the stream.
    void controlStep(Voice& v, int length) {
        double lfo = 0;
        if (v.layer->lfoEnabled) {
            v.lfoPhase += v.layer->lfoRateHz * length / rate;
            v.lfoPhase -= std::floor(v.lfoPhase);
            lfo = std::sin(2.0 * M_PI * v.lfoPhase);
        }
        advanceEnvelope(v, length);
        Mod m;
        evaluate(v, lfo, m);
        targetGains(v, m, v.targetL, v.targetR);
        if (v.stage == kDone) v.targetL = v.targetR = 0;
        updateFilter(v, m);
        const double cents = v.baseCents + globalTuning + m.cents;
        if (cents != v.lastCents) {
            v.lastCents = cents;
            v.step = std::exp2(std::clamp(cents, -9600.0, 9600.0) / 1200.0) * v.rateFactor;
        }
        v.dl = (v.targetL - v.gainL) / float(length);
        v.dr = (v.targetR - v.gainR) / float(length);
        v.blockLeft = length;
    }

    // Renders `n` frames of one voice into the mix at `offset`, within one control block. Returns
    // false when the sample ran out.
    bool renderFrames(Voice& v, int offset, int n) {
        const SamplerZone& z = *v.zone;
        const double step = v.step;
        const float dl = v.dl, dr = v.dr;
        float gl = v.gainL, gr = v.gainR;
        float* outL = mixL.data() + offset;
        float* outR = mixR.data() + offset;
        const std::int64_t fastHi = z.loop ? z.loopEnd : v.frames - 1;
        const std::int64_t loopLen = z.loopEnd - z.loopStart + 1;
        const int chs = v.channels;
        const float* d = v.data;
        double pos = v.pos;
        int dir = v.dir;
        bool ended = false;
        for (int i = 0; i < n;) {
            if (dir > 0 && pos >= 1.0) {
                const double room = (double(fastHi - 1) - pos) / step;
                const int count = room > 0 ? int(std::min<double>(n - i, std::ceil(room))) : 0;
                if (count > 0) {
                    if (chs == 2) {
                        if (v.filterOn) runFast<true, true>(v, d, pos, step, count, gl, gr, dl, dr, outL + i, outR + i);
                        else runFast<true, false>(v, d, pos, step, count, gl, gr, dl, dr, outL + i, outR + i);
                    } else {
                        if (v.filterOn) runFast<false, true>(v, d, pos, step, count, gl, gr, dl, dr, outL + i, outR + i);
                        else runFast<false, false>(v, d, pos, step, count, gl, gr, dl, dr, outL + i, outR + i);
                    }
                    i += count;
                    continue;
                }
            }
            // Near the edges and loop turns: one frame at a time with wrapped neighbours.
            const std::int64_t idx = std::int64_t(pos);
            const float f = float(pos - double(idx));
            float s0 = hermite(at(v, idx - 1, 0), at(v, idx, 0), at(v, idx + 1, 0), at(v, idx + 2, 0), f);
            float s1 = chs == 2 ? hermite(at(v, idx - 1, 1), at(v, idx, 1), at(v, idx + 1, 1), at(v, idx + 2, 1), f) : s0;
            gl += dl;
            gr += dr;
            if (v.filterOn) {
                s0 = v.filter.process(s0, 0);
                s1 = chs == 2 ? v.filter.process(s1, 1) : s0;
            }
            outL[i] += s0 * gl;
            outR[i] += s1 * gr;
            ++i;
            pos += step * dir;
            if (z.loop) {
                if (z.loopMode == 0) {
                    if (pos >= double(z.loopEnd + 1)) pos -= double(loopLen);
                } else if (dir > 0) {
                    if (pos >= double(z.loopEnd)) {
                        pos = 2.0 * double(z.loopEnd) - pos;
                        dir = -1;
                    }
                } else if (pos <= double(z.loopStart)) {
                    if (z.loopMode == 1) {
                        pos = 2.0 * double(z.loopStart) - pos;
                        dir = 1;
                    } else {
                        pos += double(loopLen - 1);
                    }
                }
            } else if (pos >= double(v.frames)) {
                ended = true;
                break;
            }
        }
        v.pos = pos;
        v.dir = dir;
        v.gainL = gl;
        v.gainR = gr;
        return !ended;
    }

    // Renders frames [from, to) of the slice starting at sample time `start` for every voice,
    // crossing control blocks where the grid says. A voice ends when its sample runs out or at the
    // end of the block in which its envelope finished.
    void renderVoices(std::int64_t start, int from, int to) {
        for (Voice& v : voices) {
            for (int at = from; at < to && v.active;) {
                if (v.blockLeft == 0) {
                    const std::int64_t t = start + at;
                    controlStep(v, kControlBlock - int(((t % kControlBlock) + kControlBlock) % kControlBlock));
                }
                const int n = std::min(v.blockLeft, to - at);
                if (!renderFrames(v, at, n)) {
                    v.active = false;
                    break;
                }
                at += n;
                v.blockLeft -= n;
                if (v.blockLeft == 0) {
                    v.gainL = v.targetL;
                    v.gainR = v.targetR;
                    if (v.stage == kDone) v.active = false;
                }
            }
        }
    }
};

SamplerEngine::SamplerEngine() : impl_(std::make_unique<Impl>(*this)) {}

SamplerEngine::~SamplerEngine() {
    collectGarbage();
    delete next_.exchange(nullptr);
    delete impl_->active;
    for (SamplerInstrument* inst : impl_->fading) delete inst;
}

fnd::Result<void> SamplerEngine::allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) {
    if (!(sampleRate >= 1000 && sampleRate <= 768000)) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("unsupported sample rate {}", sampleRate)};
    }
    if (maximumFrames == 0 || maximumFrames > 65536) {
        return fnd::Error{au::kAudio_ParamError, fmt::format("unsupported maximum frame count {}", maximumFrames)};
    }
    allocated_.store(false, std::memory_order_release);
    sampleRate_ = sampleRate;
    maxFrames_ = maximumFrames;
    Impl& s = *impl_;
    s.rate = sampleRate;
    s.mixL.assign(maximumFrames, 0.0f);
    s.mixR.assign(maximumFrames, 0.0f);
    s.ownL.assign(maximumFrames, 0.0f);
    s.ownR.assign(maximumFrames, 0.0f);
    for (Voice& v : s.voices) v.active = false;
    allocated_.store(true, std::memory_order_release);
    return {};
}

void SamplerEngine::deallocateRenderResources() { allocated_.store(false, std::memory_order_release); }

void SamplerEngine::reset() { resetRequested_.store(true, std::memory_order_release); }

void SamplerEngine::setMasterGain(float dB) {
    masterGain_.store(std::isfinite(dB) ? std::clamp(dB, -90.0f, 12.0f) : 0.0f, std::memory_order_relaxed);
}
void SamplerEngine::setStereoPan(float pan) {
    stereoPan_.store(std::isfinite(pan) ? std::clamp(pan, -100.0f, 100.0f) : 0.0f, std::memory_order_relaxed);
}
void SamplerEngine::setGlobalTuning(float cents) {
    globalTuning_.store(std::isfinite(cents) ? std::clamp(cents, -2400.0f, 2400.0f) : 0.0f,
                        std::memory_order_relaxed);
}

void SamplerEngine::collectGarbage() {
    SamplerInstrument* old = nullptr;
    while (impl_->retired.try_dequeue(old)) delete old;
}

void SamplerEngine::publish(std::unique_ptr<SamplerInstrument> instrument, fnd::PlistValue state) {
    collectGarbage();
    // An instrument still waiting was never seen by the render thread: free it here.
    delete next_.exchange(instrument.release(), std::memory_order_acq_rel);
    state_ = std::move(state);
    hasState_ = true;
}

fnd::Result<void> SamplerEngine::loadInstrument(const fnd::PlistValue& preset, const SampleSearch& search) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto built = buildInstrument(preset, search);
    if (!built) return built.error();
    publish(std::move(built.value().instrument), std::move(built.value().state));
    return {};
}

fnd::Result<void> SamplerEngine::loadInstrumentFile(const std::string& path, const std::string& soundsFolder) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    if (extension == ".exs") {
        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("EXS instruments are not supported: \"{}\"", path)};
    }
    if (extension != ".aupreset") {
        return fnd::Error{au::kAudioUnitErr_InvalidFile,
                          fmt::format("not a sampler preset (unknown extension \"{}\"): \"{}\"", extension, path)};
    }
    auto plist = fnd::PropertyList::readFile(path);
    if (!plist) {
        return fnd::Error{au::kAudioUnitErr_InvalidFile,
                          fmt::format("cannot read sampler preset \"{}\": {}", path, plist.error().description)};
    }
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return loadInstrument(plist.value(), SampleSearch{(ec ? std::filesystem::path(path) : abs).parent_path().string(),
                                                      soundsFolder});
}

fnd::Result<void> SamplerEngine::loadAudioFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return fnd::Error{au::kAudio_ParamError, "no audio files to load"};
    struct File {
        std::string path;
        int root;
    };
    std::vector<File> files;
    std::vector<std::shared_ptr<const SampleData>> held;  // keeps the cache warm until the build
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(paths[i], ec);
        const std::string path = (ec ? std::filesystem::path(paths[i]) : abs).lexically_normal().string();
        auto sample = SampleCache::shared().load(path);
        if (!sample) return sample.error();
        held.push_back(sample.value());
        int root = sample.value()->fileRootKey;
        if (root < 0) {
            const std::string name = std::filesystem::path(path).stem().string();
            auto digit = std::find_if(name.begin(), name.end(), [](char c) { return std::isdigit(uint8_t(c)); });
            if (digit != name.end()) {
                int value = 0, count = 0;
                for (auto it = digit; it != name.end() && std::isdigit(uint8_t(*it)) && count < 3; ++it, ++count)
                    value = value * 10 + (*it - '0');
                if (value <= 127) root = value;
            }
        }
        if (root < 0) root = int(std::min<std::size_t>(60 + i, 127));
        files.push_back(File{path, root});
    }
    std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.root < b.root; });
    fnd::PlistDictionary refs;
    fnd::PlistArray zones;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::int64_t uid = 268435457 + std::int64_t(i);
        refs[fmt::format("Sample:{}", uid)] = files[i].path;
        const int lo = i == 0 ? 0 : (files[i - 1].root + files[i].root) / 2 + 1;
        const int hi = i + 1 == files.size() ? 127 : (files[i].root + files[i + 1].root) / 2;
        fnd::PlistDictionary zone;
        zone["ID"] = std::int64_t(i);
        zone["enabled"] = true;
        zone["waveform"] = uid;
        zone["name"] = std::filesystem::path(files[i].path).stem().string();
        zone["root key"] = files[i].root;
        zone["min key"] = std::min(lo, hi);
        zone["max key"] = hi;
        zone["loop enabled"] = false;
        zones.push_back(std::move(zone));
    }
    fnd::PlistDictionary layer;
    layer["Zones"] = std::move(zones);
    layer["name"] = "New Layer";
    fnd::PlistDictionary instrument;
    instrument["Layers"] = fnd::PlistArray{fnd::PlistValue(std::move(layer))};
    instrument["name"] = "New Instrument";
    fnd::PlistDictionary preset;
    preset["Instrument"] = std::move(instrument);
    preset["file-references"] = std::move(refs);
    preset["name"] = std::filesystem::path(files.front().path).stem().string();
    return loadInstrument(fnd::PlistValue(std::move(preset)));
}

fnd::PlistValue SamplerEngine::fullState() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

bool SamplerEngine::hasInstrument() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return hasState_;
}

bool SamplerEngine::sendMIDIEvent(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    const std::uint8_t bytes[3] = {status, data1, data2};
    return scheduleMIDIEvent(au::AUEventSampleTimeImmediate, 0, 3, bytes);
}

bool SamplerEngine::scheduleMIDIEvent(au::AUEventSampleTime eventSampleTime, std::uint8_t /*cable*/,
                                      std::size_t length, const std::uint8_t* bytes) {
    if (!bytes || length == 0 || bytes[0] < 0x80 || bytes[0] >= 0xF0) return false;
    QueuedEvent e;
    e.time = eventSampleTime;
    e.length = std::uint8_t(std::min<std::size_t>(length, 3));
    for (int i = 0; i < e.length; ++i) e.bytes[i] = bytes[i];
    std::lock_guard<std::mutex> lock(sendMutex_);
    return impl_->midiQueue.try_enqueue(e);
}

au::OSStatus SamplerEngine::render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frameCount,
                                   const au::AURenderEvent* events, au::AudioBufferList* output) {
    if (!allocated_.load(std::memory_order_acquire)) return au::kAudioUnitErr_Uninitialized;
    if (frameCount > maxFrames_) return au::kAudioUnitErr_TooManyFramesToProcess;
    if (!output) return au::kAudio_ParamError;
    const fnd::ScopedFlushDenormals flush;
    Impl& s = *impl_;
    s.masterGain = masterGain_.load(std::memory_order_relaxed);
    s.stereoPan = stereoPan_.load(std::memory_order_relaxed);
    s.globalTuning = globalTuning_.load(std::memory_order_relaxed);

    if (SamplerInstrument* fresh = next_.exchange(nullptr, std::memory_order_acq_rel)) {
        if (s.fading.back()) s.retire(s.fading.back());
        std::copy_backward(s.fading.begin(), s.fading.end() - 1, s.fading.end());
        s.fading.front() = s.active;
        for (Voice& v : s.voices) {
            if (v.active) s.fastRelease(v);
        }
        s.active = fresh;
        s.roundRobin.fill(0);
    }
    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) {
        for (Voice& v : s.voices) v.active = false;
        s.sustainPedal = false;
        s.pendingCount = 0;
    }

    const std::int64_t start = std::int64_t(std::llround(timestamp.mSampleTime));
    const std::int64_t end = start + std::int64_t(frameCount);
    // Queued events become pending at absolute times; "immediate + k" counts from this slice.
    QueuedEvent q;
    while (s.pendingCount < kMaxPending && s.midiQueue.try_dequeue(q)) {
        if (au::isImmediateSampleTime(q.time)) q.time = start + au::immediateOffset(q.time);
        s.pending[std::size_t(s.pendingCount++)] = q;
    }
    // Due events leave the pending list in the order they came; the rest close up behind them.
    int dueCount = 0;
    int kept = 0;
    for (int i = 0; i < s.pendingCount; ++i) {
        const QueuedEvent& p = s.pending[std::size_t(i)];
        if (p.time < end && dueCount < kMaxDue) {
            DueEvent& d = s.due[std::size_t(dueCount++)];
            d.offset = std::max<std::int64_t>(0, p.time - start);
            d.length = p.length;
            std::copy(p.bytes, p.bytes + 3, d.bytes);
        } else {
            s.pending[std::size_t(kept++)] = p;
        }
    }
    s.pendingCount = kept;
    for (const au::AURenderEvent* e = events; e && dueCount < kMaxDue; e = e->head.next) {
        if (e->head.eventType != au::AURenderEventMIDI) continue;
        const std::int64_t t = e->head.eventSampleTime;
        std::int64_t offset = au::isImmediateSampleTime(t) ? au::immediateOffset(t) : t - start;
        offset = std::clamp<std::int64_t>(offset, 0, frameCount > 0 ? frameCount - 1 : 0);
        DueEvent& d = s.due[std::size_t(dueCount++)];
        d.offset = offset;
        d.length = std::uint8_t(std::min<std::uint16_t>(e->MIDI.length, 3));
        std::copy(e->MIDI.data, e->MIDI.data + 3, d.bytes);
    }
    // Events of one frame keep the order they came in, queued ones before the list's.
    sortByOffset(s.due.data(), dueCount);
    std::fill(s.mixL.begin(), s.mixL.begin() + frameCount, 0.0f);
    std::fill(s.mixR.begin(), s.mixR.begin() + frameCount, 0.0f);
    int at = 0;
    for (int i = 0; i < dueCount; ++i) {
        const DueEvent& d = s.due[std::size_t(i)];
        const int offset = int(std::min<std::int64_t>(d.offset, frameCount));
        if (offset > at) {
            s.renderVoices(start, at, offset);
            at = offset;
        }
        s.midi(d.bytes, d.length);
    }
    if (int(frameCount) > at) s.renderVoices(start, at, int(frameCount));

    for (SamplerInstrument*& inst : s.fading) {
        if (!inst) continue;
        bool inUse = false;
        for (const Voice& v : s.voices) inUse = inUse || (v.active && v.instrument == inst);
        if (!inUse) {
            s.retire(inst);
            inst = nullptr;
        }
    }
    int sounding = 0;
    for (const Voice& v : s.voices) sounding += v.active;
    activeVoices_.store(sounding, std::memory_order_relaxed);

    // Write (not add) the mix into the caller's buffers.
    const std::uint32_t buffers = std::min(output->mNumberBuffers, au::AudioBufferList::kMaxBuffers);
    for (std::uint32_t b = 0; b < buffers; ++b) {
        au::AudioBuffer& buf = output->mBuffers[b];
        if (!buf.mData) {
            buf.mData = b == 0 ? s.ownL.data() : s.ownR.data();
            buf.mDataByteSize = frameCount * sizeof(float);
        }
        float* dst = static_cast<float*>(buf.mData);
        const std::uint32_t capacity = std::min<std::uint32_t>(frameCount, buf.mDataByteSize / sizeof(float));
        if (buffers == 1) {
            for (std::uint32_t i = 0; i < capacity; ++i) dst[i] = 0.5f * (s.mixL[i] + s.mixR[i]);
        } else {
            std::copy(b == 0 ? s.mixL.begin() : s.mixR.begin(),
                      (b == 0 ? s.mixL.begin() : s.mixR.begin()) + capacity, dst);
        }
    }
    return au::noErr;
}

}  // namespace av
