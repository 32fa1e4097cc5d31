#include "tools/make_resources/ImpulseResponse.h"

#include <algorithm>
#include <cmath>

#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

SampleData makeImpulseResponse() {
    constexpr double kPi = 3.14159265358979323846;
    const int sr = kImpulseSampleRate;
    const std::size_t n = std::size_t(kImpulseSeconds * sr);
    SampleData ir;
    ir.sampleRate = sr;
    ir.channels = 2;
    ir.frames.assign(n * 2, 0.0f);
    Random rng(0x5eedu);
    const double tauLow = kImpulseRT60 / std::log(1000.0);
    const double tauHigh = tauLow * 0.45;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<double> y(n, 0.0);
        y[0] = 1.0;  // direct sound
        // Early reflections between 4 and 70 ms, falling off with distance, alternating in sign.
        for (int i = 0; i < 14; ++i) {
            const double t = 0.004 + 0.066 * (i + rng.uniform()) / 14.0;
            const std::size_t at = std::size_t(t * sr);
            y[at] += (i % 2 ? -1.0 : 1.0) * 0.55 * std::exp(-t / 0.05) * (0.6 + 0.4 * rng.uniform());
        }
        // Diffuse tail from 12 ms: noise split into a low and a high band with their own decays.
        double low = 0.0;
        const double g = 1.0 - std::exp(-2.0 * kPi * 1800.0 / sr);
        for (std::size_t t = std::size_t(0.012 * sr); t < n; ++t) {
            const double secs = double(t) / sr;
            const double noise = rng.bipolar() + rng.bipolar() + rng.bipolar();  // roughly Gaussian
            low += g * (noise - low);
            const double high = noise - low;
            const double onset = std::min(1.0, (secs - 0.012) / 0.03);
            y[t] += 0.09 * onset * (low * std::exp(-secs / tauLow) + 0.5 * high * std::exp(-secs / tauHigh));
        }
        // Fade out the last 50 ms so the file ends in silence.
        const std::size_t fade = std::size_t(0.05 * sr);
        for (std::size_t i = 0; i < fade; ++i) y[n - fade + i] *= 1.0 - double(i) / double(fade);
        for (std::size_t t = 0; t < n; ++t) ir.frames[t * 2 + std::size_t(ch)] = float(y[t]);
    }
    float peak = 1e-9f;
    for (float v : ir.frames) peak = std::max(peak, std::fabs(v));
    for (float& v : ir.frames) v *= 0.9f / peak;
    return ir;
}

}  // namespace zq::tools
