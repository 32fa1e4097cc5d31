#pragma once
// Small signal measurements for the generator's tests. They are compiled optimised in every build
// (Analysis.cpp): under the sanitizers the test files compile unoptimised, and these loops over whole
// spectra took most of the long sound tests' time there.

#include <cmath>
#include <cstddef>
#include <vector>

namespace zq::tools::test {

// Magnitude of the Hann-windowed DFT of x[from, from + n) at frequency f.
double dftMagnitude(const std::vector<float>& x, std::size_t from, std::size_t n, double f, double sr);

// Frequency of the strongest spectral peak within +-range cents of `guess`, to about 0.2 cents.
double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t n, double guess, double sr,
                     double rangeCents = 60);

inline double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// Spectral centroid (Hz) of x[from, from + n), from a plain DFT on a coarse grid.
double spectralCentroid(const std::vector<float>& x, std::size_t from, std::size_t n, double sr);

double rms(const std::vector<float>& x, std::size_t from, std::size_t n);

double levelDB(const std::vector<float>& x, std::size_t from, std::size_t n);

// Frames from `from` to the first crossing of a tenth of the peak of x[from, from + n): a note's onset.
std::size_t onsetFrames(const std::vector<float>& x, std::size_t from, std::size_t n);

// How far a held note starting at `from` has fallen `seconds` in: the 100 ms RMS there against the RMS
// from 0.3 s to 0.6 s, in dB (negative). Measured from past the attack, so that an envelope's attack (a
// SoundFont's, say) does not count, and over windows long enough to even out most of the unison
// strings' beating.
double fallDB(const std::vector<float>& x, std::size_t from, double seconds, double sr);

// Seconds from a key-up at frame `keyUp` until the note has fallen by `dropDB` (positive) from its level
// just before it: the first 20 ms window (in steps of 1 ms, centred from the key-up on) whose RMS is that
// far below the RMS of the 100 ms before the key-up. `limit` when it does not fall so far within `limit`
// seconds (or the end of `x`).
double releaseSeconds(const std::vector<float>& x, std::size_t keyUp, double dropDB, double sr, double limit);

// The same against the note held on (`held`, the same note without its key-up): the first window after
// the key-up whose RMS is `dropDB` below the held note's there. What the recording does meanwhile (its own
// fall, its unison strings' beating) is in both and drops out; what is left is the release.
double releaseSecondsAgainstHeld(const std::vector<float>& x, const std::vector<float>& held, std::size_t keyUp,
                                 double dropDB, double sr, double limit);

inline double equalTempered(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// Fundamental of key `key` in x[from, from + n), cents from equal temperament: the power-weighted centre
// of its lobe (below 200 Hz of the first three partials), so unison strings' beating does not move it.
double pitchCents(const std::vector<float>& x, std::size_t from, std::size_t n, int key, double sr,
                         bool threePartials = false);

// Spread (largest less smallest, cents) of the pitch of a held note in 0.25 s windows from 0.1 s to
// `seconds` after its start, the pitch as heard: from the first three partials together, so that a
// beat that empties the first partial for a moment does not move it.
double pitchSpreadCents(const std::vector<float>& x, std::size_t from, double seconds, int key, double sr);

// Magnitude spectrum (bins 0 ... size/2) of x[from, from + n) under a Hann window, zero-padded to the
// next power of two (`size`): an iterative radix-2 FFT.
std::vector<double> magnitudeSpectrum(const std::vector<float>& x, std::size_t from, std::size_t n, std::size_t& size);

// A stereo sound's figures over [from, from + n): its power (both channels' mean square summed, dB), its
// balance (left against right, dB) and its spectral centroid (Hz, of both channels' magnitude spectra
// summed, from 20 Hz up).
struct StereoFigures {
    double powerDB = 0, balanceDB = 0, centroidHz = 0;
};

StereoFigures stereoFigures(const std::vector<float>& left, const std::vector<float>& right, std::size_t from,
                            std::size_t n, double sr);

}  // namespace zq::tools::test
