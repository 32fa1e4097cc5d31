#pragma once
// Small signal measurements for the generator's tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace zq::tools::test {

// Magnitude of the Hann-windowed DFT of x[from, from + n) at frequency f.
inline double dftMagnitude(const std::vector<float>& x, std::size_t from, std::size_t n, double f, double sr) {
    double re = 0, im = 0;
    const double w = 2.0 * M_PI * f / sr;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        re += hann * x[from + i] * std::cos(w * double(i));
        im -= hann * x[from + i] * std::sin(w * double(i));
    }
    return std::hypot(re, im);
}

// Frequency of the strongest spectral peak within +-range cents of `guess`, to about 0.2 cents.
inline double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t n, double guess, double sr,
                            double rangeCents = 60) {
    double best = guess, bestMag = -1;
    for (double c = -rangeCents; c <= rangeCents; c += 2.0) {
        const double f = guess * std::pow(2.0, c / 1200.0);
        const double m = dftMagnitude(x, from, n, f, sr);
        if (m > bestMag) bestMag = m, best = f;
    }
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

inline double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// Spectral centroid (Hz) of x[from, from + n), from a plain DFT on a coarse grid.
inline double spectralCentroid(const std::vector<float>& x, std::size_t from, std::size_t n, double sr) {
    double num = 0, den = 0;
    for (double f = 20; f < sr / 2 * 0.9; f *= 1.03) {
        const double m = dftMagnitude(x, from, n, f, sr);
        num += f * m * f;  // weight by f: the grid is logarithmic
        den += m * f;
    }
    return den > 0 ? num / den : 0;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}

}  // namespace zq::tools::test
