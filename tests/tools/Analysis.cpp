// The signal measurements of Analysis.h, compiled optimised in every build.

#include "tests/tools/Analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "tools/make_resources/RecordedPiano.h"

namespace zq::tools::test {

// Correlates the windowed frames with a cosine and a sine at f, so f need not fall on an FFT bin.
// Reads of x are unchecked: the caller keeps from + n within it, and n at least 2, since n - 1
// divides. The sum is not normalised, so only magnitudes taken with the same n compare.
double dftMagnitude(const std::vector<float>& x, std::size_t from, std::size_t n, double f, double sr) {
    double re = 0, im = 0;
    const double w = 2.0 * M_PI * f / sr;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        re += hann * x[from + i] * std::cos(w * double(i));
        im -= hann * x[from + i] * std::sin(w * double(i));
    }
    return std::hypot(re, im);
}

double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t n, double guess, double sr,
                     double rangeCents) {
    // Starting below zero lets the first probe win even in silence, where the result is the low
    // end of the range, not `guess`.
    double best = guess, bestMag = -1;
    for (double c = -rangeCents; c <= rangeCents; c += 2.0) {
        const double f = guess * std::pow(2.0, c / 1200.0);
        const double m = dftMagnitude(x, from, n, f, sr);
        if (m > bestMag) bestMag = m, best = f;
    }
    // Two finer passes: +-8 cents in steps of 0.5, then +-1.6 cents in steps of 0.1. `centre`
    // stays fixed because `best` moves during a pass; bestMag carries over, so a finer probe must
    // beat the coarse one.
    for (double step : {0.5, 0.1}) {
        const double centre = best;
        for (double c = -4 * step * 4; c <= 4 * step * 4; c += step) {
            const double f = centre * std::pow(2.0, c / 1200.0);
            const double m = dftMagnitude(x, from, n, f, sr);
            if (m > bestMag) bestMag = m, best = f;
        }
    }
    return best;
}

double spectralCentroid(const std::vector<float>& x, std::size_t from, std::size_t n, double sr) {
    double num = 0, den = 0;
    // A step of 3% is about 51 cents: some 230 transforms at 44.1 kHz.
    for (double f = 20; f < sr / 2 * 0.9; f *= 1.03) {
        const double m = dftMagnitude(x, from, n, f, sr);
        num += f * m * f;  // weight by f: the grid is logarithmic
        den += m * f;
    }
    return den > 0 ? num / den : 0;
}

// Divides by n even where x ends early, so missing frames count as silence: a steady tone filling
// half the window reads 3 dB low. n must not be 0.
double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}

double levelDB(const std::vector<float>& x, std::size_t from, std::size_t n) {
    return 20.0 * std::log10(std::max(1e-12, rms(x, from, n)));
}

// Silence gives 0: the peak is 0 and no frame is below it.
std::size_t onsetFrames(const std::vector<float>& x, std::size_t from, std::size_t n) {
    float peak = 0;
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    std::size_t i = from;
    while (i < from + n && i < x.size() && std::fabs(x[i]) < 0.1f * peak) ++i;
    return i - from;
}

double fallDB(const std::vector<float>& x, std::size_t from, double seconds, double sr) {
    const std::size_t w = std::size_t(0.1 * sr);
    const double reference = rms(x, from + std::size_t(0.3 * sr), std::size_t(0.3 * sr));
    // Centres the window on `seconds`; that point must lie at least 50 ms after frame 0, as the
    // subtraction is unsigned.
    const std::size_t at = from + std::size_t(seconds * sr) - w / 2;
    return 20.0 * std::log10(std::max(1e-12, rms(x, at, w)) / std::max(1e-12, reference));
}

double releaseSeconds(const std::vector<float>& x, std::size_t keyUp, double dropDB, double sr, double limit) {
    const std::size_t w = std::size_t(0.02 * sr), step = std::size_t(0.001 * sr), before = std::size_t(0.1 * sr);
    // Without 100 ms before the key-up there is no reference level, and the unsigned subtraction
    // below would wrap.
    if (keyUp < before) return limit;
    const double threshold = rms(x, keyUp - before, before) * std::pow(10.0, -dropDB / 20.0);
    // sr must be at least 1000, or step truncates to 0 and the search never advances.
    for (std::size_t centre = keyUp; centre + w / 2 <= x.size() && double(centre - keyUp) < limit * sr; centre += step)
        if (rms(x, centre - w / 2, w) <= threshold) return double(centre - keyUp) / sr;
    return limit;
}

double releaseSecondsAgainstHeld(const std::vector<float>& x, const std::vector<float>& held, std::size_t keyUp,
                                 double dropDB, double sr, double limit) {
    const std::size_t w = std::size_t(0.02 * sr), step = std::size_t(0.001 * sr);
    const double factor = std::pow(10.0, -dropDB / 20.0);
    // Both recordings are read at the same frame, so their notes must start together. keyUp must
    // be at least w / 2, or the unsigned subtraction wraps.
    for (std::size_t centre = keyUp; centre + w / 2 <= std::min(x.size(), held.size()) && double(centre - keyUp) < limit * sr; centre += step)
        if (rms(x, centre - w / 2, w) <= rms(held, centre - w / 2, w) * factor) return double(centre - keyUp) / sr;
    return limit;
}

double pitchCents(const std::vector<float>& x, std::size_t from, std::size_t n, int key, double sr,
                         bool threePartials) {
    return cents(zq::tools::measureFundamental(x, from, n, equalTempered(key), sr, threePartials), equalTempered(key));
}

double pitchSpreadCents(const std::vector<float>& x, std::size_t from, double seconds, int key, double sr) {
    const std::size_t w = std::size_t(0.25 * sr);
    double lo = 1e9, hi = -1e9;
    // Windows lie end to end and a shorter remainder is left out: 1.1 s gives four, from 0.1,
    // 0.35, 0.6 and 0.85 s. The 1e-9 keeps rounding from losing the last. `seconds` must be at
    // least 0.35: with no window the result is -2e9.
    for (double t = 0.1; t + 0.25 <= seconds + 1e-9; t += 0.25) {
        const double c = pitchCents(x, from + std::size_t(t * sr), w, key, sr, true);
        lo = std::min(lo, c), hi = std::max(hi, c);
    }
    return hi - lo;
}

std::vector<double> magnitudeSpectrum(const std::vector<float>& x, std::size_t from, std::size_t n, std::size_t& size) {
    size = 1;
    while (size < n) size *= 2;
    std::vector<std::complex<double>> a(size);
    for (std::size_t i = 0; i < n && from + i < x.size(); ++i)
        a[i] = (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(std::max<std::size_t>(1, n - 1)))) * x[from + i];
    // Bit-reversed order, which the in-place stages below need: j counts up from the top bit (for
    // size 8, i = 1, 2, 3 gives j = 4, 2, 6), and i < j swaps each pair once.
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // The twiddle factors of the largest stage, every smaller stage taking every other one; products
    // written out (std::complex's operator* checks for infinities at every multiply).
    std::vector<std::complex<double>> twiddle(size / 2);
    for (std::size_t k = 0; k < twiddle.size(); ++k) twiddle[k] = std::polar(1.0, -2.0 * M_PI * double(k) / double(size));
    // Each stage joins transforms of len / 2 into ones of len. For size 8 the stages use twiddles
    // 0, then 0 and 2, then 0 to 3.
    for (std::size_t len = 2; len <= size; len <<= 1) {
        const std::size_t stride = size / len;
        for (std::size_t i = 0; i < size; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = twiddle[k * stride], b = a[i + k + len / 2], u = a[i + k];
                const std::complex<double> v(b.real() * w.real() - b.imag() * w.imag(), b.real() * w.imag() + b.imag() * w.real());
                a[i + k] = u + v, a[i + k + len / 2] = u - v;
            }
    }
    // The input is real, so the bins above size / 2 would only mirror these.
    std::vector<double> m(size / 2 + 1);
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = std::sqrt(a[k].real() * a[k].real() + a[k].imag() * a[k].imag());
    return m;
}

StereoFigures stereoFigures(const std::vector<float>& left, const std::vector<float>& right, std::size_t from,
                            std::size_t n, double sr) {
    StereoFigures f;
    const double l = rms(left, from, n), r = rms(right, from, n);
    f.powerDB = 10.0 * std::log10(std::max(1e-24, l * l + r * r));
    // The floors keep the ratio finite when a channel is silent; both silent gives 0 dB.
    f.balanceDB = 20.0 * std::log10(std::max(1e-12, l) / std::max(1e-12, r));
    std::size_t size = 0;
    const std::vector<double> ml = magnitudeSpectrum(left, from, n, size), mr = magnitudeSpectrum(right, from, n, size);
    double num = 0, den = 0;
    for (std::size_t k = 0; k < ml.size(); ++k) {
        const double hz = double(k) * sr / double(size);
        if (hz < 20) continue;
        // These bins are evenly spaced, so they need no weight by frequency as in
        // spectralCentroid.
        num += hz * (ml[k] + mr[k]), den += ml[k] + mr[k];
    }
    f.centroidHz = den > 0 ? num / den : 0;
    return f;
}

}  // namespace zq::tools::test
