// The recorded pianos' measurements: plain arithmetic over whole samples, the generator's hot spot, built
// optimised and without sanitizers (see CMakeLists.txt).
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "tools/make_resources/RecordedPiano.h"

namespace zq::tools {

double heldDecaySeconds(int key) { return 12.0 + 10.0 - 22.0 * key / 127.0; }

std::size_t tuningWindow(double frequency, double sampleRate) {
    return std::size_t(std::clamp(40.0 / frequency, 0.2, 1.5) * sampleRate);
}

double measureFundamental(const std::vector<float>& x, std::size_t from, std::size_t n, double guess, double sampleRate) {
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
        const double lobeCents = 1200.0 * std::log2(1.0 + 2.0 * sampleRate / (double(n) * centre));
        const double step = std::clamp(lobeCents / 8.0, 0.25, 4.0);
        std::vector<double> power;
        for (double c = -60; c <= 60 + 1e-9; c += step) {
            const double m = magnitude(centre * std::pow(2.0, c / 1200.0));
            power.push_back(m * m);
        }
        const std::size_t top = std::size_t(std::max_element(power.begin(), power.end()) - power.begin());
        std::size_t lo = top, hi = top;
        while (lo > 0 && power[lo - 1] >= 0.25 * power[top]) --lo;
        while (hi + 1 < power.size() && power[hi + 1] >= 0.25 * power[top]) ++hi;
        double sum = 0, weighted = 0;
        for (std::size_t i = lo; i <= hi; ++i) sum += power[i], weighted += power[i] * (-60 + step * double(i));
        const double best = centre * std::pow(2.0, weighted / sum / 1200.0);
        const double bestMag = std::sqrt(power[top]);
        sumF0 += bestMag * bestMag * best / partial, sumPower += bestMag * bestMag;
        if (partial == 1 && centre > 200) break;  // above the bass the first partial leads
    }
    return sumPower > 0 ? sumF0 / sumPower : guess;
}

}  // namespace zq::tools
