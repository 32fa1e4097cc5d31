// Forward + inverse real FFT (with the 1/N scale a round trip needs) at 2048 and 32768:
// our layer, FFTW called plainly (interleaved r2c/c2r, same planning flags) and KissFFT.
#include "platform/accelerate/FFT.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fftr.h>

#include <vector>

namespace {

// Three benchmarks take a real signal to its spectrum and back in every iteration, and the result
// overwrites the input for the next pass. FFTW and KissFFT leave a round trip multiplied by n, so
// those two loops scale by 1/n themselves, while the layer's loop has no such step. The frame
// count credits n samples per round trip, not per transform.
void report(benchmark::State& state, std::size_t n) {
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()) * double(n), benchmark::Counter::kIsRate);
}

void BM_Layer(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    dsp::RealFFTSetup setup;
    setup.init(n);
    float* x = dsp::alignedFloats(n);
    // A real transform of n samples has n/2 + 1 distinct bins: 1025 for 2048. Real and imaginary
    // parts lie in separate arrays here.
    float* re = dsp::alignedFloats(n / 2 + 1);
    float* im = dsp::alignedFloats(n / 2 + 1);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(i % 17) * 0.01f;
    for (auto _ : state) {
        setup.fft(x, re, im);
        setup.ifft(x, re, im);
        benchmark::DoNotOptimize(x);
    }
    report(state, n);
    dsp::alignedFree(x);
    dsp::alignedFree(re);
    dsp::alignedFree(im);
}

void BM_FFTWPlain(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    float* x = fftwf_alloc_real(n);
    fftwf_complex* c = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, x, c, FFTW_ESTIMATE);
    // The inverse overwrites c, which does no harm because the next forward transform fills it
    // again.
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, c, x, FFTW_ESTIMATE);
    // Filled after planning, the order FFTW asks for, since some planning modes overwrite the
    // arrays.
    for (int i = 0; i < n; ++i) x[i] = float(i % 17) * 0.01f;
    const float scale = 1.0f / float(n);
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(inv);
        // Without this the signal would grow 2048-fold per pass and overflow a float after about a
        // dozen passes.
        for (int i = 0; i < n; ++i) x[i] *= scale;
        benchmark::DoNotOptimize(x);
    }
    report(state, std::size_t(n));
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(x);
    fftwf_free(c);
}

void BM_KissFFT(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    // The second argument picks the direction, 1 for inverse; the null pointers make KissFFT
    // allocate the state itself, so it is freed below.
    kiss_fftr_cfg inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    std::vector<float> x(n);
    std::vector<kiss_fft_cpx> c(n / 2 + 1);
    for (int i = 0; i < n; ++i) x[i] = float(i % 17) * 0.01f;
    const float scale = 1.0f / float(n);
    for (auto _ : state) {
        kiss_fftr(fwd, x.data(), c.data());
        kiss_fftri(inv, c.data(), x.data());
        for (float& v : x) v *= scale;
        benchmark::DoNotOptimize(x.data());
    }
    report(state, std::size_t(n));
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
}

BENCHMARK(BM_Layer)->Arg(2048)->Arg(32768);
BENCHMARK(BM_FFTWPlain)->Arg(2048)->Arg(32768);
BENCHMARK(BM_KissFFT)->Arg(2048)->Arg(32768);

}  // namespace

BENCHMARK_MAIN();
