/*
 * Takes a sampler test from a file on disk to a measured result: a tone is written into a
 * temporary directory, a property-list preset is built around its path, an engine loads the
 * preset, timed MIDI events are rendered slice by slice, and the output is measured for level,
 * pitch or silence. The preset builders nest, zone into layer into preset, and one number ties
 * them together: a zone's waveform has to match the number after "Sample:" in the file references.
 * Helpers that write, load or render record failures through gtest and still return their value.
 */
#pragma once
// Fixture samples, presets and measurements for the sampler engine tests.

// GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies of property-list trees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/avfoundation/sampler/SamplerKinds.h"

namespace samplertest {

namespace fs = std::filesystem;
using fnd::PlistArray;
using fnd::PlistDictionary;
using fnd::PlistValue;
using av::EnvelopeCurve;
using av::EnvelopeStage;
using av::LoopMode;
using av::presetNumber;
namespace controller = av::controller;

constexpr double kRate = 48000;

// Owns one uniquely named directory for the length of a test. Declared ahead of the engines, it is
// destroyed after them.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "zq-sampler-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// A mono sine (or DC when hz is 0, or noise when hz < 0) written as a 24-bit file.
inline std::string writeTone(const std::string& path, double hz, double seconds, int rate = 44100,
                             float amplitude = 0.25f, const av::SampleFileInfo& info = {}) {
    const auto frames = std::int64_t(seconds * rate);
    std::vector<float> data(std::size_t(frames), 0.0f);
    std::uint32_t seed = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        if (hz > 0) {
            data[std::size_t(i)] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
        } else if (hz == 0) {
            data[std::size_t(i)] = amplitude;
        } else {
            // The seed starts from a constant and the unsigned arithmetic wraps, so the noise is
            // the same on every run. The top 24 bits are scaled to 0 up to just below 1, then
            // stretched to -1 up to just below 1.
            seed = seed * 1664525u + 1013904223u;
            data[std::size_t(i)] = amplitude * (float(seed >> 8) / float(1u << 24) * 2.0f - 1.0f);
        }
    }
    auto written = av::writeSampleFile(path, data.data(), frames, 1, rate, info);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().description);
    return path;
}

// The default waveform is the id that simplePreset files its path under. Tests also fill this by
// position, as in ZoneSpec{268435458, 81, 70, 127}, so the order of the first fields has to stay.
struct ZoneSpec {
    std::int64_t waveform = 268435457;
    int root = 69, minKey = 0, maxKey = 127, minVel = 1, maxVel = 127;
    bool loop = false;
    LoopMode loopMode = LoopMode::forward;
    std::int64_t loopStart = -1, loopEnd = -1;  // -1: not written
    int keyGroup = 0;
};

inline PlistValue zone(const ZoneSpec& z) {
    PlistDictionary d;
    d["waveform"] = z.waveform;
    d["name"] = "Zone";
    d["root key"] = z.root;
    d["min key"] = z.minKey;
    d["max key"] = z.maxKey;
    // Velocity limits at their full range are left out of the dictionary, so the loader has to
    // supply them itself.
    if (z.minVel != 1) d["min vel"] = z.minVel;
    if (z.maxVel != 127) d["max vel"] = z.maxVel;
    d["loop enabled"] = z.loop;
    if (z.loop) d["looping mode"] = presetNumber(z.loopMode);
    if (z.loopStart >= 0) d["loop start"] = z.loopStart;
    if (z.loopEnd >= 0) d["loop end"] = z.loopEnd;
    d["key group"] = z.keyGroup;
    return d;
}

// The seven envelope stages with the given times (seconds) and sustain level (dB).
inline PlistValue envelope(double attack, double decay, double sustainDB, double release,
                           EnvelopeCurve attackCurve = EnvelopeCurve::linear, double hold = 0.0) {
    PlistArray stages;
    auto stage = [&](EnvelopeStage n, double time, EnvelopeCurve curve) {
        PlistDictionary s;
        s["stage"] = presetNumber(n);
        s["time"] = time;
        s["curve"] = presetNumber(curve);
        stages.push_back(s);
    };
    stage(EnvelopeStage::delay, 0.0, EnvelopeCurve::linear);
    stage(EnvelopeStage::attack, attack, attackCurve);
    stage(EnvelopeStage::hold, hold, EnvelopeCurve::linear);
    stage(EnvelopeStage::decay, decay, EnvelopeCurve::linear);
    // Sustain is built apart from the lambda because it carries a level and has neither time nor
    // curve.
    PlistDictionary sustain;
    sustain["stage"] = presetNumber(EnvelopeStage::sustain);
    sustain["level"] = sustainDB;
    stages.push_back(sustain);
    stage(EnvelopeStage::release, release, EnvelopeCurve::linear);
    stage(EnvelopeStage::fastRelease, 0.005, EnvelopeCurve::linear);
    PlistDictionary env;
    env["ID"] = 0;
    env["enabled"] = true;
    env["Stages"] = stages;
    return PlistArray{PlistValue(env)};
}

// An "Envelopes" entry in the extras wins over the default one, whereas "Zones" and "name" in the
// extras are overwritten.
inline PlistValue layer(PlistArray zones, PlistDictionary extra = {}) {
    PlistDictionary d = std::move(extra);
    d["Zones"] = std::move(zones);
    d["name"] = "L1";
    if (!d.count("Envelopes")) d["Envelopes"] = envelope(0.0, 0.0, 0.0, 0.05);
    return d;
}

inline PlistValue preset(PlistArray layers, PlistDictionary refs, int voiceCount = 64) {
    PlistDictionary instrument;
    instrument["Layers"] = std::move(layers);
    instrument["name"] = "Fixture";
    PlistDictionary d;
    d["Instrument"] = instrument;
    d["file-references"] = std::move(refs);
    d["name"] = "Fixture";
    d["voice count"] = voiceCount;
    return d;
}

// One layer, one full-range zone playing `path` rooted at `root`.
inline PlistValue simplePreset(const std::string& path, int root = 69, PlistDictionary layerExtra = {},
                               int voiceCount = 64, ZoneSpec spec = {}) {
    // The root argument replaces whatever root the given spec holds.
    spec.root = root;
    PlistDictionary refs;
    refs["Sample:268435457"] = path;
    return preset(PlistArray{layer(PlistArray{zone(spec)}, std::move(layerExtra))}, refs, voiceCount);
}

struct Event {
    std::int64_t frame;  // absolute frame of the rendered stream
    std::uint8_t b0, b1, b2;
};

// Renders `frames` frames in slices of `slice`, delivering events through the render list at their
// absolute sample times. Returns left and right.
struct Rendered {
    std::vector<float> left, right;
};
// Events are handed over in the order given, without sorting, and one outside 0 to frames is not
// delivered. Successive calls on one engine each start at startTime, 0 by default, while voices
// left over from the earlier call can still sound.
inline Rendered renderEvents(av::SamplerEngine& engine, std::int64_t frames, const std::vector<Event>& events,
                             au::AUAudioFrameCount slice = 64, double startTime = 0) {
    Rendered out;
    out.left.resize(std::size_t(frames));
    out.right.resize(std::size_t(frames));
    // Sized once for all events, because the linked list points into it and growing it would leave
    // those pointers dangling. Each slice starts again at the first record.
    std::vector<au::AURenderEvent> list(events.size());
    for (std::int64_t at = 0; at < frames;) {
        // The last slice takes what is left: 100 frames in slices of 64 render as 64 and 36.
        const auto n = au::AUAudioFrameCount(std::min<std::int64_t>(slice, frames - at));
        au::AURenderEvent* head = nullptr;
        au::AURenderEvent** tail = &head;
        std::size_t used = 0;
        for (const Event& e : events) {
            // The window is half open, so with slices of 64 an event at frame 64 belongs to the
            // second slice and is delivered once.
            if (e.frame >= at && e.frame < at + n) {
                au::AURenderEvent& r = list[used++];
                // Clearing the record also clears its next pointer, which may still hold a link
                // from an earlier slice and would otherwise keep the list from ending here.
                r = {};
                r.MIDI.eventSampleTime = std::int64_t(startTime) + e.frame;
                r.MIDI.eventType = au::AURenderEventMIDI;
                r.MIDI.length = 3;
                r.MIDI.data[0] = e.b0, r.MIDI.data[1] = e.b1, r.MIDI.data[2] = e.b2;
                *tail = &r;
                tail = &r.head.next;
            }
        }
        au::AudioTimeStamp ts;
        ts.mSampleTime = startTime + double(at);
        ts.mFlags = au::kAudioTimeStampSampleTimeValid;
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0].mData = out.left.data() + at;
        abl.mBuffers[0].mDataByteSize = n * 4;
        abl.mBuffers[1].mData = out.right.data() + at;
        abl.mBuffers[1].mDataByteSize = n * 4;
        EXPECT_EQ(engine.render(ts, n, head, &abl), au::noErr);
        at += n;
    }
    return out;
}

// The end is clamped to the signal, and the floor of 1e-12 turns pure silence into -240 dB instead
// of minus infinity.
inline double rmsDB(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    const double rms = std::sqrt(sum / double(std::max<std::size_t>(1, to - from)));
    return 20.0 * std::log10(std::max(rms, 1e-12));
}

// Magnitude of one frequency over a window (Goertzel).
inline double magnitudeAt(const std::vector<float>& x, std::size_t from, std::size_t count, double hz,
                          double rate = kRate) {
    // The recurrence acts as a resonator tuned to hz. With the window's mean of one half, a steady
    // sine of amplitude A reads about A / 4, so 0.25 gives roughly 0.06.
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count && from + i < x.size(); ++i) {
        // Hann window against leakage
        const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count));
        const double s0 = x[from + i] * win + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can leave the power slightly below zero, which the square root would turn into NaN.
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / double(count);
}

// Frequency of the strongest spectral peak between lo and hi: a 1 Hz scan refined to 0.05 Hz.
inline double spectralPeak(const std::vector<float>& x, std::size_t from, std::size_t count, double lo, double hi) {
    double best = lo, bestMag = -1;
    for (double f = lo; f <= hi; f += 1.0) {
        const double m = magnitudeAt(x, from, count, f);
        if (m > bestMag) bestMag = m, best = f;
    }
    // The centre is copied because best moves during the second scan and would shift that loop's
    // end with it.
    const double center = best;
    for (double f = center - 1.0; f <= center + 1.0; f += 0.05) {
        const double m = magnitudeAt(x, from, count, f);
        if (m > bestMag) bestMag = m, best = f;
    }
    return best;
}

// Returns the length of the signal when nothing exceeds the threshold, so a result equal to size()
// means silence.
inline std::size_t firstNonZero(const std::vector<float>& x, float threshold = 1e-6f) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) return i;
    }
    return x.size();
}

// A failed ASSERT leaves this helper at the first bad sample, but the calling test goes on.
inline void expectCleanSignal(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(std::isfinite(x[i])) << "non-finite at " << i;
        ASSERT_LE(std::fabs(x[i]), 1.0f) << "above full scale at " << i;
    }
}

// Rendering is limited to maxFrames per slice, and the rate is fixed at kRate, so frame counts in
// the tests are at 48000 Hz whatever the rate of the sample file.
inline std::unique_ptr<av::SamplerEngine> makeEngine(const PlistValue& p, au::AUAudioFrameCount maxFrames = 512) {
    auto engine = std::make_unique<av::SamplerEngine>();
    EXPECT_TRUE(engine->allocateRenderResources(kRate, maxFrames).ok());
    auto loaded = engine->loadInstrument(p);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().description);
    return engine;
}

}  // namespace samplertest
