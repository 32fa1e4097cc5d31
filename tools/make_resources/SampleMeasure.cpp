// The recorded pianos' measurements: plain arithmetic over whole samples, the generator's hot spot, built
// optimised and without sanitizers (see CMakeLists.txt).
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "platform/avfoundation/sampler/SamplerFilter.h"
#include "tools/make_resources/RecordedPiano.h"

namespace zq::tools {

double recordedCutoffHz(int velocity) {
    const double cents = kRecordedCutoffCents + kRecordedVelocityCutoff * (1.0 - velocity / 127.0);
    return 8.175798915643707 * std::exp2(cents / 1200.0);
}

int attackLeadFrames(int sampleRate) { return std::max(2, int(4.0 * sampleRate / 44100.0)); }

float attackFadeGain(std::size_t frame, int lead) {
    return frame >= std::size_t(lead) ? 1.0f : float(0.5 - 0.5 * std::cos(M_PI * double(frame) / double(lead)));
}

std::int64_t attackTrim(const std::vector<float>& mono, int sampleRate) {
    // Heard through the layers' filter at a middle velocity: a recording's first click may cross a
    // tenth of the peak long before the tone does, and the filter takes most of it away.
    const std::size_t span = std::min(mono.size(), std::size_t(sampleRate / 2));
    const double hz = std::min(recordedCutoffHz(kAttackVelocity), 0.45 * sampleRate), q = std::pow(10.0, -3.0 / 20.0);
    av::Biquad filter;
    filter.setLowPass(hz, q, sampleRate);
    float peak = 0;
    for (std::size_t i = 0; i < span; ++i) peak = std::max(peak, std::fabs(filter.process(mono[i], 0)));
    if (peak <= 0) return 0;
    const int lead = attackLeadFrames(sampleRate);
    // The first crossing of the recording cut at `trim` and faded in, as the filter hears it.
    auto crossing = [&](std::size_t trim) {
        av::Biquad f;
        f.setLowPass(hz, q, sampleRate);
        for (std::size_t i = 0; trim + i < span; ++i)
            if (std::fabs(f.process(mono[trim + i] * attackFadeGain(i, lead), 0)) >= 0.1f * peak) return std::int64_t(i);
        return std::int64_t(span);
    };
    const std::int64_t first = crossing(0);
    if (first <= lead) return 0;
    // A click that crosses for a frame or two may fade away with the lead-in: then the next crossing
    // is the attack's.
    for (std::int64_t trim = first - lead; trim < std::int64_t(span) && trim < first + sampleRate / 50; ++trim) {
        const std::int64_t c = crossing(std::size_t(trim));
        if (c <= lead + 1) return trim;
        if (c > lead + 1) trim += c - lead - 2;
    }
    return first - lead;
}

namespace {

// The first `seconds` of `mono` (at `sampleRate`) from frame `from`, faded in over `lead` frames, as a
// voice plays it `semitones` from its root at `outputRate` (cubic interpolation) through the layers'
// low-pass at `cutoffHz`.
std::vector<float> headAsPlayed(const std::vector<float>& mono, int sampleRate, std::int64_t from, int lead, double semitones,
                                double cutoffHz, double outputRate, double seconds) {
    std::vector<float> out;
    av::Biquad filter;
    const bool filtered = cutoffHz < 0.45 * outputRate;
    if (filtered) filter.setLowPass(cutoffHz, std::pow(10.0, -3.0 / 20.0), outputRate);
    auto x = [&](std::int64_t i) {
        return i < 0 ? 0.0 : double(mono[std::size_t(from + i)]) * (lead > 0 ? attackFadeGain(std::size_t(i), lead) : 1.0f);
    };
    const double step = std::exp2(semitones / 12.0) * sampleRate / outputRate;
    double pos = 0;
    for (std::size_t i = 0; i < std::size_t(seconds * outputRate); ++i, pos += step) {
        const auto idx = std::int64_t(pos);
        if (std::size_t(from + idx + 2) >= mono.size()) break;
        const double f = pos - double(idx);
        const double xm1 = x(idx - 1), x0 = x(idx), x1 = x(idx + 1), x2 = x(idx + 2);
        const double c1 = 0.5 * (x1 - xm1), c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2, c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
        const float v = float(((c3 * f + c2) * f + c1) * f + x0);
        out.push_back(filtered ? filter.process(v, 0) : v);
    }
    return out;
}

std::size_t firstCrossing(const std::vector<float>& x, float level) {
    std::size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < level) ++i;
    return i;
}

float peakOf(const std::vector<float>& x) {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace

std::int64_t attackTrim(const std::vector<float>& mono, int sampleRate, const std::vector<AttackAlignment>& where,
                        double outputRate) {
    const std::int64_t start = attackTrim(mono, sampleRate);
    const int lead = attackLeadFrames(sampleRate);
    if (mono.size() < std::size_t(start) + std::size_t(sampleRate / 2)) return start;
    // The peak of each hearing (the half second from the first cut; a few frames more hardly move it).
    std::vector<float> thresholds;
    for (const AttackAlignment& a : where)
        thresholds.push_back(kAttackMargin * 0.1f *
                             peakOf(headAsPlayed(mono, sampleRate, start, lead, a.semitones, recordedCutoffHz(a.velocity), outputRate, 0.5)));
    // The first cut from which every hearing crosses (by the margin) within its frames: a recording whose
    // first bump stays near a tenth of its peak would otherwise speak with it in some places and with a
    // later bump elsewhere. The bounds that are not firm count where some cut keeps them all.
    const std::int64_t last = std::min<std::int64_t>(start + sampleRate / 50, std::int64_t(mono.size()) - sampleRate / 2);
    for (bool loose : {true, false})
        for (std::int64_t cut = start; cut < last; ++cut) {
            bool all = true;
            for (std::size_t h = 0; h < where.size() && all; ++h) {
                const AttackAlignment& a = where[h];
                if (!a.firm && !loose) continue;
                const double seconds = double(std::max(a.latestFrame, a.earliestFrame) + 1) / outputRate;
                const std::vector<float> head =
                    headAsPlayed(mono, sampleRate, cut, lead, a.semitones, recordedCutoffHz(a.velocity), outputRate, seconds);
                // Not too early by the margin the other way, so that a recording that only just speaks in
                // time elsewhere is not taken as too soon.
                all = (a.latestFrame < 0 || firstCrossing(head, thresholds[h]) <= std::size_t(a.latestFrame)) &&
                      (a.earliestFrame < 0 || firstCrossing(head, thresholds[h] / (kAttackMargin * kAttackMargin)) >= std::size_t(a.earliestFrame));
            }
            if (all) return cut;
        }
    return start;
}

double onsetAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double outputRate) {
    const int chs = sample.channels;
    if (chs < 1 || sample.frameCount() < 3 || !(outputRate > 0)) return 0;
    // The frames the first half second at the output reads.
    const double need = std::ceil(0.5 * sample.sampleRate * std::exp2(semitones / 12.0)) + 4;
    std::vector<float> mono(std::size_t(std::min(double(sample.frameCount()), need)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float v = 0;
        for (int ch = 0; ch < chs; ++ch) v += sample.frames[i * std::size_t(chs) + std::size_t(ch)];
        mono[i] = v / float(chs);
    }
    const std::vector<float> heard = headAsPlayed(mono, sample.sampleRate, 0, 0, semitones, cutoffHz, outputRate, 0.5);
    return double(firstCrossing(heard, 0.1f * peakOf(heard)));
}

std::vector<float> soundAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double seconds, bool looped,
                                 double outputRate, int channel) {
    std::vector<float> out;
    const int chs = sample.channels;
    const std::int64_t frames = sample.frameCount();
    if (chs < 1 || frames < 3) return out;
    const double rate = outputRate > 0 ? outputRate : sample.sampleRate;
    const double step = std::exp2(semitones / 12.0) * sample.sampleRate / rate;
    const std::size_t n = std::size_t(seconds * rate);
    av::Biquad filter;
    const bool filtered = cutoffHz < 0.45 * rate;
    if (filtered) filter.setLowPass(cutoffHz, std::pow(10.0, -3.0 / 20.0), rate);
    // Through its loop when asked, as a held voice plays it.
    std::int64_t loopStart = 0, loopEnd = 0;
    if (looped && sample.instrument && sample.instrument->loop)
        loopStart = sample.instrument->loop->start, loopEnd = sample.instrument->loop->end;
    const bool wraps = loopStart >= 0 && loopEnd > loopStart && loopEnd < frames;
    const std::int64_t loopLength = wraps ? loopEnd - loopStart + 1 : 0;
    const int only = channel < 0 ? -1 : std::min(channel, chs - 1);
    auto mono = [&](std::int64_t i) {
        if (wraps && i > loopEnd) i = loopStart + (i - loopStart) % loopLength;
        if (only >= 0) return double(sample.frames[std::size_t(i * chs + only)]);
        double v = 0;
        for (int ch = 0; ch < chs; ++ch) v += sample.frames[std::size_t(i * chs + ch)];
        return v / chs;
    };
    out.reserve(n);
    double pos = 0;
    for (std::size_t i = 0; i < n; ++i, pos += step) {
        if (wraps && pos >= double(loopEnd + 1)) pos -= double(loopLength);
        const auto idx = std::int64_t(pos);
        if (!wraps && idx + 2 >= frames) break;
        const double f = pos - double(idx);
        const double xm1 = mono(std::max<std::int64_t>(0, idx - 1)), x0 = mono(idx), x1 = mono(idx + 1), x2 = mono(idx + 2);
        const double c1 = 0.5 * (x1 - xm1), c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2, c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
        float v = float(((c3 * f + c2) * f + c1) * f + x0);
        if (filtered) v = filter.process(v, 0);
        out.push_back(v);
    }
    return out;
}

std::int64_t alignmentCut(const SampleData& softer, const SampleData& harder, double seconds, std::int64_t maxCut,
                          double* alike) {
    auto mono = [](const SampleData& d) {
        std::vector<double> out(std::size_t(d.frameCount()));
        for (std::size_t i = 0; i < out.size(); ++i) {
            double v = 0;
            for (int ch = 0; ch < d.channels; ++ch) v += d.frames[i * std::size_t(d.channels) + std::size_t(ch)];
            out[i] = v / d.channels;
        }
        return out;
    };
    const std::vector<double> a = mono(softer), b = mono(harder);
    const auto n = std::int64_t(seconds * softer.sampleRate);
    std::vector<double> alikeAt(std::size_t(maxCut + 1), -2.0);
    for (std::int64_t cut = 0; cut <= maxCut; ++cut) {
        const std::int64_t count = std::min({n, std::int64_t(a.size()), std::int64_t(b.size()) - cut});
        if (count <= 0) continue;
        double ab = 0, aa = 0, bb = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const double x = a[std::size_t(i)], y = b[std::size_t(cut + i)];
            ab += x * y, aa += x * x, bb += y * y;
        }
        alikeAt[std::size_t(cut)] = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    }
    // A cut a whole period longer lines up the same partials again, and a later part of a strike can be a
    // little more like the other's start (its brightest partials gone): of the peaks of likeness within
    // kAsAlike of the best, the first.
    constexpr double kAsAlike = 0.03;
    const double best = *std::max_element(alikeAt.begin(), alikeAt.end());
    auto at = [&](std::int64_t c) { return c < 0 || c > maxCut ? -2.0 : alikeAt[std::size_t(c)]; };
    for (std::int64_t cut = 0; cut <= maxCut; ++cut)
        if (at(cut) >= best - kAsAlike && at(cut) >= at(cut - 1) && at(cut) >= at(cut + 1)) {
            if (alike) *alike = at(cut);
            return cut;
        }
    if (alike) *alike = at(0);
    return 0;
}

std::vector<double> pairShortfallsDB(const VoiceAsPlayed& a, const VoiceAsPlayed& b, const std::vector<double>& cutoffsHz,
                                     double seconds, double outputRate,
                                     const std::function<void(std::vector<float>&, std::vector<float>&)>& heard,
                                     std::vector<double>* dry) {
    constexpr std::size_t kStride = 64;
    // Each sound's left and right, or mono when nothing hears them in stereo.
    auto read = [&](const VoiceAsPlayed& voice) {
        std::vector<std::vector<float>> out;
        for (int ch = heard ? 0 : -1; ch < (heard ? 2 : 0); ++ch)
            out.push_back(soundAsPlayed(*voice.sample, voice.semitones, 1e9, seconds, true, outputRate, ch));
        return out;
    };
    const std::vector<std::vector<float>> x = read(a), y = read(b);
    std::size_t n = x[0].size();
    for (const auto* sides : {&x, &y})
        for (const std::vector<float>& side : *sides) n = std::min(n, side.size());
    std::vector<float> gx, gy;
    for (std::size_t i = 0; i < n; i += kStride) {
        gx.push_back(float(std::pow(10.0, a.gainDB(double(i) / outputRate) / 20.0)));
        gy.push_back(float(std::pow(10.0, b.gainDB(double(i) / outputRate) / 20.0)));
    }
    std::vector<double> out;
    if (dry) dry->clear();
    auto shortfall = [](const std::vector<float>& u, const std::vector<float>& v) {
        double px = 0, py = 0, both = 0;
        for (std::size_t i = 0; i < u.size() && i < v.size(); ++i) {
            const double p = u[i], q = v[i];
            px += p * p, py += q * q, both += (p + q) * (p + q);
        }
        return both > 0 && px + py > 0 ? 10.0 * std::log10((px + py) / both) : 0.0;
    };
    // The middle of the two sides.
    auto middle = [&](const std::vector<std::vector<float>>& sides) {
        std::vector<float> m = sides[0];
        if (sides.size() == 2)
            for (std::size_t i = 0; i < n; ++i) m[i] = 0.5f * (sides[0][i] + sides[1][i]);
        return m;
    };
    // One sound through the low-pass under its gains, each side.
    auto played = [&](const std::vector<std::vector<float>>& sound, const std::vector<float>& gains, double hz) {
        std::vector<std::vector<float>> out;
        const bool filtered = hz < 0.45 * outputRate;
        for (const std::vector<float>& side : sound) {
            av::Biquad f;
            if (filtered) f.setLowPass(hz, std::pow(10.0, -3.0 / 20.0), outputRate);
            std::vector<float>& o = out.emplace_back(n);
            for (std::size_t i = 0; i < n; ++i) o[i] = (filtered ? f.process(side[i], 0) : side[i]) * gains[i / kStride];
        }
        return out;
    };
    // The stage is linear and time-invariant: under a steady gain a sound is heard once, and low-passed
    // after it as before it, for every cutoff.
    auto steady = [](const std::vector<float>& gains) {
        return std::all_of(gains.begin(), gains.end(), [&](float g) { return g == gains.front(); });
    };
    auto heardOnce = [&](const std::vector<std::vector<float>>& sound, const std::vector<float>& gains) {
        std::vector<std::vector<float>> out;
        if (!heard || !steady(gains)) return out;
        out = sound;
        for (std::vector<float>& side : out) side.resize(n);
        heard(out[0], out[1]);
        return out;
    };
    const std::vector<std::vector<float>> hx = heardOnce(x, gx), hy = heardOnce(y, gy);
    for (double hz : cutoffsHz) {
        std::vector<std::vector<float>> u = played(x, gx, hz), v = played(y, gy, hz);
        if (dry) dry->push_back(shortfall(middle(u), middle(v)));
        if (heard) {  // linear: the sum heard is the sum of the two heard
            if (hx.empty()) heard(u[0], u[1]);
            else u = played(hx, gx, hz);
            if (hy.empty()) heard(v[0], v[1]);
            else v = played(hy, gy, hz);
        }
        out.push_back(shortfall(middle(u), middle(v)));
    }
    return out;
}

double levelAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double seconds, double fromSeconds) {
    const std::vector<float> heard = soundAsPlayed(sample, semitones, cutoffHz, fromSeconds + seconds);
    const std::size_t skip = std::size_t(fromSeconds * sample.sampleRate), n = std::size_t(seconds * sample.sampleRate);
    double sum = 0;
    for (std::size_t i = skip; i < heard.size(); ++i) sum += double(heard[i]) * heard[i];
    return 10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, n))));
}

double fallAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double holdSeconds, double decaySeconds,
                    double atSeconds) {
    const std::vector<float> heard = soundAsPlayed(sample, semitones, cutoffHz, atSeconds + 0.05, true);
    const double rate = sample.sampleRate;
    auto level = [&](double from, double to) {
        const std::size_t a = std::size_t(from * rate), b = std::min(heard.size(), std::size_t(to * rate));
        double sum = 0;
        for (std::size_t i = a; i < b; ++i) sum += double(heard[i]) * heard[i];
        return 10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, b > a ? b - a : 1))));
    };
    const double envelope = atSeconds <= holdSeconds ? 0.0 : -96.0 * (atSeconds - holdSeconds) / std::max(1e-3, decaySeconds);
    return level(atSeconds - 0.05, atSeconds + 0.05) - level(0.3, 0.6) + std::max(-240.0, envelope);
}

namespace {

// A held note's sound (soundAsPlayed through the loop, at the sample's rate) heard up to any time without
// rendering all of it: past the loop's first round (and the filter's settling) the sound repeats with the
// loop's period, so a frame beyond what is rendered is read whole periods earlier. A sample without a
// loop is silent past its end.
class HeldSound {
public:
    HeldSound(const SampleData& sample, double semitones, double cutoffHz, double seconds) {
        const double rate = sample.sampleRate, speed = std::exp2(semitones / 12.0);
        const std::int64_t frames = sample.frameCount();
        std::size_t n = std::size_t(seconds * rate);
        if (sample.instrument && sample.instrument->loop && sample.instrument->loop->start >= 0 &&
            sample.instrument->loop->end > sample.instrument->loop->start && sample.instrument->loop->end < frames) {
            const double reached = double(sample.instrument->loop->start) / speed;
            period_ = double(sample.instrument->loop->end - sample.instrument->loop->start + 1) / speed;
            usable_ = std::size_t(reached + period_ + kSettle * rate) + 1;
            n = std::min(n, usable_ + std::size_t(kTail * rate));
        }
        x_ = soundAsPlayed(sample, semitones, cutoffHz, double(n) / rate + 1.0 / rate, true);
        if (period_ <= 0 || usable_ > x_.size()) usable_ = x_.size(), period_ = usable_ < n ? 0 : period_;
        if (period_ > 0 && double(usable_) < period_ + kSettle * rate) period_ = 0;
    }
    // The whole rendered sound, for a filter that runs over it (and whose tail past `usable` is not read).
    std::vector<float>& frames() { return x_; }
    float at(std::size_t i) const {
        if (i < usable_) return x_[i];
        if (period_ <= 0) return 0.0f;
        const double back = std::ceil((double(i) - double(usable_) + 1.0) / period_) * period_;
        const auto j = std::int64_t(std::llround(double(i) - back));
        return j >= 0 && std::size_t(j) < usable_ ? x_[std::size_t(j)] : 0.0f;
    }

private:
    static constexpr double kSettle = 0.05;  // s past the loop's first round before the sound repeats
    static constexpr double kTail = 0.3;     // s rendered past that, so a backward filter pass starts off it
    std::vector<float> x_;
    std::size_t usable_ = 0;
    double period_ = 0;
};

}  // namespace

std::vector<double> fallsAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double holdSeconds,
                                  double decaySeconds, const std::vector<double>& atSeconds) {
    return fallsAsPlayed(sample, semitones, std::vector<double>{cutoffHz}, holdSeconds, decaySeconds, atSeconds)[0];
}

std::vector<std::vector<double>> fallsAsPlayed(const SampleData& sample, double semitones, const std::vector<double>& cutoffsHz,
                                               double holdSeconds, double decaySeconds, const std::vector<double>& atSeconds) {
    double last = 0.6;
    for (double t : atSeconds) last = std::max(last, t);
    // Heard once unfiltered, then through each cutoff: the low-pass follows the interpolation, as in a voice.
    const HeldSound plain(sample, semitones, 1e12, last + 0.05);
    const double rate = sample.sampleRate;
    std::vector<std::vector<double>> falls;
    for (double cutoffHz : cutoffsHz) {
        HeldSound heard = plain;
        if (cutoffHz < 0.45 * rate) {
            av::Biquad filter;
            filter.setLowPass(cutoffHz, std::pow(10.0, -3.0 / 20.0), rate);
            for (float& v : heard.frames()) v = filter.process(v, 0);
        }
        auto level = [&](double from, double to) {
            const std::size_t a = std::size_t(from * rate), b = std::size_t(to * rate);
            double sum = 0;
            for (std::size_t i = a; i < b; ++i) sum += double(heard.at(i)) * heard.at(i);
            return 10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, b > a ? b - a : 1))));
        };
        const double reference = level(0.3, 0.6);
        std::vector<double> out;
        for (double t : atSeconds)
            out.push_back(level(t - 0.05, t + 0.05) - reference + 20.0 * std::log10(envelopeGain(t, holdSeconds, decaySeconds)));
        falls.push_back(std::move(out));
    }
    return falls;
}

double envelopeGain(double seconds, double holdSeconds, double decaySeconds) {
    if (seconds <= holdSeconds) return 1.0;
    return std::pow(10.0, std::max(-240.0, -96.0 * (seconds - holdSeconds) / std::max(1e-3, decaySeconds)) / 20.0);
}

double stackedFallAsPlayed(const SampleData& sample, const SampleData& swellSound, const RecordedSwell& swell,
                           double semitones, double cutoffHz, double holdSeconds, double decaySeconds, double atSeconds) {
    const std::vector<float> own = soundAsPlayed(sample, semitones, cutoffHz, atSeconds + 0.05, true);
    const std::vector<float> rising = soundAsPlayed(swellSound, semitones, cutoffHz, atSeconds + 0.05, true);
    const double rate = sample.sampleRate;
    auto level = [&](double from, double to) {
        const std::size_t a = std::size_t(from * rate), b = std::min({own.size(), rising.size(), std::size_t(to * rate)});
        double sum = 0;
        for (std::size_t i = a; i < b; ++i) {
            const double t = double(i) / rate;
            const double rise = swell.attackSeconds > 0 ? std::min(1.0, t / swell.attackSeconds) : 1.0;
            const double v = own[i] * envelopeGain(t, holdSeconds, decaySeconds) +
                             rising[i] * rise * envelopeGain(t, swell.attackSeconds + swell.holdSeconds, swell.decaySeconds);
            sum += v * v;
        }
        return 10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, b > a ? b - a : 1))));
    };
    return level(atSeconds - 0.05, atSeconds + 0.05) - level(0.3, 0.6);
}

std::vector<std::vector<double>> stackedFallsAsPlayed(const SampleData& sample, const std::vector<RecordedSwell>& swells,
                                                      double semitones, double holdSeconds, double decaySeconds,
                                                      const std::vector<double>& atSeconds) {
    double last = 0.6;
    for (double t : atSeconds) last = std::max(last, t);
    // A little past the last window (or past the loop's first round, beyond which the sound repeats), so
    // that the low-passes have settled on the frames that are read again.
    const HeldSound plain(sample, semitones, 1e12, last + 0.3);
    const double rate = sample.sampleRate;
    // The recording through a player's low-pass: one pass, at 1/sqrt(Q) (none above 0.45 of the rate).
    auto lowPassed = [&](HeldSound& into, double cutoff, double q) {
        into = plain;
        av::Biquad filter;
        const bool filtered = cutoff > 0 && cutoff < 0.45 * rate;
        if (filtered) filter.setLowPass(cutoff, q, rate);
        const float level = float(1.0 / std::sqrt(q));
        for (float& v : into.frames()) v = level * (filtered ? filter.process(v, 0) : v);
    };
    std::vector<std::vector<double>> falls;
    HeldSound own = plain, rising = plain;
    double ownCutoff = -1, ownQ = -1, cutoff = -1, q = -1;
    for (const RecordedSwell& swell : swells) {
        if (swell.voiceCutoffHz != ownCutoff || swell.voiceQ != ownQ)
            ownCutoff = swell.voiceCutoffHz, ownQ = swell.voiceQ, lowPassed(own, ownCutoff, ownQ);
        if (swell.cutoffHz != cutoff || swell.q != q) cutoff = swell.cutoffHz, q = swell.q, lowPassed(rising, cutoff, q);
        const double gain = std::pow(10.0, swell.gainDB / 20.0);
        const double hold = swell.voiceHoldSeconds >= 0 ? swell.voiceHoldSeconds : holdSeconds;
        const double decay = swell.voiceDecaySeconds > 0 ? swell.voiceDecaySeconds : decaySeconds;
        auto level = [&](double from, double to) {
            const std::size_t a = std::size_t(from * rate), b = std::size_t(to * rate);
            double sum = 0;
            for (std::size_t i = a; i < b; ++i) {
                const double t = double(i) / rate;
                const double rise = swell.attackSeconds > 0 ? std::min(1.0, t / swell.attackSeconds) : 1.0;
                const double v = own.at(i) * envelopeGain(t, hold, decay) +
                                 gain * rising.at(i) * rise * envelopeGain(t, swell.attackSeconds + swell.holdSeconds, swell.decaySeconds);
                sum += v * v;
            }
            return 10.0 * std::log10(std::max(1e-24, sum / double(std::max<std::size_t>(1, b > a ? b - a : 1))));
        };
        const double reference = level(0.3, 0.6);
        std::vector<double> row;
        for (double t : atSeconds) row.push_back(level(t - 0.05, t + 0.05) - reference);
        falls.push_back(std::move(row));
    }
    return falls;
}

SampleData mixSwell(SampleData& sample, const RecordedSwell& swell) {
    SampleData sound = sample;
    const int chs = sample.channels;
    const std::int64_t frames = sample.frameCount();
    const double gain = std::pow(10.0, swell.gainDB / 20.0);
    const bool filtered = swell.cutoffHz > 0 && swell.cutoffHz < 0.45 * sample.sampleRate;
    std::int64_t loopStart = -1, loopEnd = -1;
    if (sample.instrument && sample.instrument->loop && sample.instrument->loop->start >= 0 &&
        sample.instrument->loop->end > sample.instrument->loop->start && sample.instrument->loop->end < frames)
        loopStart = sample.instrument->loop->start, loopEnd = sample.instrument->loop->end;
    // Low-passed forwards and backwards, so that the swell keeps the phase of the recording's partials
    // (a phase that moved against them as the swell rises would bend the pitch). The loop is filtered as
    // it plays, going on past its end from its start, so that its wrap stays as it was.
    const std::int64_t tail = loopEnd >= 0 ? std::min<std::int64_t>(loopEnd - loopStart + 1, sample.sampleRate / 10) : 0;
    std::vector<float> x;
    for (int ch = 0; ch < chs && filtered; ++ch) {
        const std::int64_t body = loopEnd >= 0 ? loopEnd + 1 : frames;
        x.assign(std::size_t(body + tail), 0.0f);
        for (std::int64_t i = 0; i < body; ++i) x[std::size_t(i)] = sample.frames[std::size_t(i * chs + ch)];
        for (std::int64_t i = 0; i < tail; ++i) x[std::size_t(body + i)] = sample.frames[std::size_t((loopStart + i) * chs + ch)];
        for (int pass = 0; pass < 2; ++pass) {
            av::Biquad filter;
            filter.setLowPass(swell.cutoffHz, swell.q, sample.sampleRate);
            if (pass == 0) for (float& v : x) v = filter.process(v, 0);
            else for (std::size_t i = x.size(); i-- > 0;) x[i] = filter.process(x[i], 0);
        }
        for (std::int64_t i = 0; i < body; ++i) sound.frames[std::size_t(i * chs + ch)] = x[std::size_t(i)];
        // Past the loop's end (never heard while a note is held): as it comes.
        av::Biquad after;
        after.setLowPass(swell.cutoffHz, swell.q, sample.sampleRate);
        for (std::int64_t i = body; i < frames; ++i) {
            float& v = sound.frames[std::size_t(i * chs + ch)];
            v = after.process(v, 0);
        }
    }
    for (float& v : sound.frames) v = float(gain * v);
    // It rises as the bank lets it, but from the strike's end on (by then the bank's has risen by 2 %), so
    // that the strike's peak and onset stay the recording's; where the loop starts before it has risen,
    // the loop holds the level it has reached there.
    const double rise = swell.attackSeconds * sample.sampleRate, from = std::min(rise, 0.05 * sample.sampleRate);
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t at = loopStart >= 0 ? std::min(i, loopStart) : i;
        const float g = rise > from ? float(std::clamp((double(at) - from) / (rise - from), 0.0, 1.0)) : 1.0f;
        for (int ch = 0; ch < chs; ++ch) sample.frames[std::size_t(i * chs + ch)] += g * sound.frames[std::size_t(i * chs + ch)];
    }
    return sound;
}

double tuneAsPlayed(const SampleData& sample, double semitones, int key, double cutoffHz, double outputRate,
                    double holdSeconds, double decaySeconds) {
    if (!(outputRate > 0)) return 0;
    const double et = 440.0 * std::pow(2.0, (key - 69) / 12.0), rate = outputRate;
    const std::size_t from = std::size_t(0.1 * rate), n = tuningWindow(et, rate);
    // Through the loop and under the zone's envelope, as a held voice sounds: where the loop or the
    // envelope's fall begins within the window, either moves the measured centre by a fraction of a cent.
    std::vector<float> heard = soundAsPlayed(sample, semitones, cutoffHz, double(from + n) / rate, true, rate);
    if (heard.size() < from + n / 2) return 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double t = double(i) / rate;
        if (t > holdSeconds) heard[i] *= float(envelopeGain(t, holdSeconds, decaySeconds));
    }
    return 1200.0 * std::log2(et / measureFundamental(heard, from, std::min(n, heard.size() - from), et, rate));
}

std::size_t tuningWindow(double frequency, double sampleRate) {
    return std::size_t(std::clamp(40.0 / frequency, 0.5, 1.5) * sampleRate);
}

double measureFundamental(const std::vector<float>& x, std::size_t from, std::size_t n, double guess, double sampleRate,
                          bool threePartials) {
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[from + i];
    mean /= double(n);
    std::vector<double> window(n);
    for (std::size_t i = 0; i < n; ++i)
        window[i] = (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1))) * (x[from + i] - mean);
    auto magnitude = [&](double f) {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / sampleRate);
        std::complex<double> phasor = 1.0, acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            acc += window[i] * phasor;
            phasor *= step;
            if ((i & 1023) == 1023) phasor /= std::abs(phasor);  // keep the rotation on the unit circle
        }
        return std::abs(acc);
    };
    // The first partial is all but missing from the lowest strings, so there the first three partials are
    // measured, each divided by its number (their inharmonic stretch is below a cent down there), and
    // averaged by their power.
    double sumF0 = 0, sumPower = 0;
    for (int partial = 1; partial <= 3; ++partial) {
        const double centre = guess * partial;
        if (centre > 0.45 * sampleRate) break;
        // A partial of two or three unison strings is one lobe with several crests; its pitch is the lobe's
        // power-weighted centre, which the window's length does not move (its highest crest it would).
        // Every crest above a quarter of the highest counts, also across a notch between them: two strings
        // a few cents apart beat into crests of nearly equal height, and a centre that followed whichever
        // is a hair higher would jump by their distance on the slightest change of level or filter. What
        // lies between an eighth and a quarter fades in, so that nothing jumps as the sound changes.
        const double lobeCents = 1200.0 * std::log2(1.0 + 2.0 * sampleRate / (double(n) * centre));
        const double step = std::clamp(lobeCents / 8.0, 0.25, 4.0);
        std::vector<double> power;
        for (double c = -60; c <= 60 + 1e-9; c += step) {
            const double m = magnitude(centre * std::pow(2.0, c / 1200.0));
            power.push_back(m * m);
        }
        const double top = *std::max_element(power.begin(), power.end());
        double sum = 0, weighted = 0;
        for (std::size_t i = 0; i < power.size() && top > 0; ++i) {
            const double w = power[i] * std::clamp((power[i] / top - 0.125) / 0.125, 0.0, 1.0);
            sum += w, weighted += w * (-60 + step * double(i));
        }
        if (sum > 0) sumF0 += top * centre * std::pow(2.0, weighted / sum / 1200.0) / partial, sumPower += top;
        if (partial == 1 && centre > 200 && !threePartials) break;  // above the bass the first partial leads
    }
    return sumPower > 0 ? sumF0 / sumPower : guess;
}

}  // namespace zq::tools
