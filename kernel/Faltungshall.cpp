/*
 * Runs a stereo convolution hall: it loads an impulse response, prepares it, and processes audio
 * through gain, balance, filters, convolution, limiter and mix. A load goes from loadFile through
 * LoadedResponse, which keeps the file's data, to preprocess, which resamples, cuts, stretches,
 * shifts and shapes a copy into preparedBuffer and names it as the convolvers' source. Audio
 * enters at run, which splits it into blocks for processLRModel. The busy flag ties both sides
 * together: while it is set, processing returns early. Spectra are built only while the hall is in
 * the signal path.
 */
#include "kernel/Faltungshall.h"

#include "kernel/AIFFLoader.h"
#include "kernel/Freeverb.h"
#include "kernel/KernelLog.h"

#include <samplerate.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zq {

namespace Faltungshall {

// Zero or negative sizes give an empty slot and count as success. Arrays start as zeros, and if
// one of them cannot be had, all are given back, so a slot is either complete or empty.
bool slot::alloc(int f, int ch) {
    free();
    if (f <= 0 || ch <= 0) return true;
    try {
        arrays.assign(static_cast<std::size_t>(ch), nullptr);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "ERROR: slot::alloc(%d, %d) bad_alloc\n", f, ch);
        return false;
    }
    for (auto& a : arrays) {
        a = static_cast<float*>(hallmemory::fftwf_malloc(static_cast<std::size_t>(f) * sizeof(float)));
        if (!a) {
            free();
            return false;
        }
        std::memset(a, 0, static_cast<std::size_t>(f) * sizeof(float));
    }
    frames = f;
    channels = ch;
    ch0 = arrays[0];
    // A mono slot lets ch1 point at the same array as ch0, so readers of two channels need no
    // special case, but writing ch1 then changes ch0.
    ch1 = ch > 1 ? arrays[1] : arrays[0];
    return true;
}

void slot::free() {
    for (float* a : arrays) hallmemory::fftwf_free(a);
    arrays.clear();
    ch0 = ch1 = nullptr;
    frames = channels = 0;
}

float* slot::c(int i) const {
    if (arrays.empty()) return nullptr;
    return i >= 0 && i < channels ? arrays[static_cast<std::size_t>(i)] : arrays[0];
}

void slot::mute() { mute(frames); }

void slot::mute(int n) {
    if (n < 0) return;
    const int k = std::min(n, frames);
    for (float* a : arrays) std::memset(a, 0, static_cast<std::size_t>(k) * sizeof(float));
}

void slot::mute(int offset, int n) {
    if (offset < 0 || n < 0) return;
    const int from = std::min(offset, frames);
    const int k = std::min(n, frames - from);
    for (float* a : arrays) std::memset(a + from, 0, static_cast<std::size_t>(k) * sizeof(float));
}

float utils::dB2R(float x) { return std::pow(10.0f, x / 20.0f); }
// Dividing the natural logarithm by ln 10 gives the base-ten one, so this undoes dB2R: 10 gives 20
// dB, and 0 gives minus infinity.
float utils::R2dB(float x) { return std::log(x) * 20.0f / 2.3025851f; }
int utils::ms2sample(float ms, float rate) { return static_cast<int>(rate * ms / 1000.0f); }
void utils::mute(float* buffer, int n) {
    if (buffer && n > 0) std::memset(buffer, 0, static_cast<std::size_t>(n) * sizeof(float));
}
int utils::checkPow2(int n) {
    int p = 2;
    while (p < n && p < (1 << 30)) p <<= 1;
    return p;
}
bool utils::isPrime(int n) {
    if (n == 2) return true;
    if (n % 2 == 0) return false;
    const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
    for (int d = 3; d <= root; d += 2)
        if (n % d == 0) return false;
    return true;
}

}  // namespace Faltungshall

// ---------------------------------------------------------------------------------------------------
// ProcessBlock

void ProcessBlock::processLRModel(float* inL, float* inR, float* outL, float* outR, int frames) {
    // Returning here writes nothing. run clears its work buffers beforehand, so a block skipped at
    // this point comes out as silence there.
    if (busy || frames <= 0 || !inL || !inR) return;
    std::memcpy(outL, inL, static_cast<std::size_t>(frames) * sizeof(float));
    std::memcpy(outR, inR, static_cast<std::size_t>(frames) * sizeof(float));
}

bool ProcessBlock::allocProcessBlock(int frames) {
    freeProcessBlock();
    if (!work.alloc(frames, 2) || !inputs.alloc(frames, 2)) {
        freeProcessBlock();
        return false;
    }
    blockCapacity = frames > 0 ? frames : 0;
    return true;
}

void ProcessBlock::freeProcessBlock() {
    work.free();
    inputs.free();
    blockCapacity = 0;
}

void ProcessBlock::float2double(const float* in, double* out, int n) {
    if (!in || !out) return;
    for (int i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]);
}

void ProcessBlock::double2float(const double* in, float* out, int n) {
    if (!in || !out) return;
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

void ProcessBlock::p_process(float** in, float** out, int frames) { run(in, out, frames, false); }
void ProcessBlock::p_processReplacing(float** in, float** out, int frames) { run(in, out, frames, true); }

// Cuts the call into pieces of at most blockCapacity: 1200 frames at a capacity of 512 become 512,
// 512 and 176. The input is copied first because the model may change its input in place, and a
// missing channel is passed on as null. Replacing overwrites the output; otherwise the result is
// added to it.
void ProcessBlock::run(float** in, float** out, int frames, bool replacing) {
    if (busy || frames <= 0 || !out || !out[0] || !out[1] || blockCapacity <= 0) return;
    const float* srcL = in ? in[0] : nullptr;
    const float* srcR = in ? in[1] : nullptr;
    for (int done = 0; done < frames;) {
        const int n = std::min(blockCapacity, frames - done);
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
        float* inL = nullptr;
        float* inR = nullptr;
        if (srcL) std::memcpy(inL = inputs.ch0, srcL + done, bytes);
        if (srcR) std::memcpy(inR = inputs.ch1, srcR + done, bytes);
        work.mute(n);
        processLRModel(inL, inR, work.ch0, work.ch1, n);
        float* oL = out[0] + done;
        float* oR = out[1] + done;
        if (replacing) {
            std::memcpy(oL, work.ch0, bytes);
            std::memcpy(oR, work.ch1, bytes);
        } else {
            for (int i = 0; i < n; ++i) {
                oL[i] += work.ch0[i];
                oR[i] += work.ch1[i];
            }
        }
        done += n;
    }
}

// ---------------------------------------------------------------------------------------------------
// IRBuffer

void IRBuffer::release() {
    std::vector<float>().swap(left);
    std::vector<float>().swap(right);
    std::vector<float>().swap(halfLeft);
    std::vector<float>().swap(halfRight);
    length = capacity = 0;
    name.clear();
}

// resize frees or zeroes the arrays before the copy, so l and r must not point into this buffer.
// An n of 0 or less empties the buffer and counts as success, while resize reports the same case
// as failure.
bool IRBuffer::set(int n, const float* l, const float* r) {
    if (n <= 0) {
        release();
        return true;
    }
    if (!l || !r) return false;
    if (!resize(n)) return false;
    std::memcpy(left.data(), l, static_cast<std::size_t>(n) * sizeof(float));
    std::memcpy(right.data(), r, static_cast<std::size_t>(n) * sizeof(float));
    return true;
}

// Old samples do not survive a call, even when the arrays are reused. capacity counts frames
// without the kSlack extra ones; growing goes through release, which also drops the name and the
// half-rate copies.
bool IRBuffer::resize(int n) {
    try {
        if (n <= 0) {
            release();
            return false;
        }
        if (capacity < n) {
            release();
            left.resize(static_cast<std::size_t>(n) + kSlack);
            right.resize(static_cast<std::size_t>(n) + kSlack);
            capacity = n;
        } else {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
        }
        length = n;
        return true;
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
}

bool IRBuffer::resizeLeft(int n) {
    try {
        if (n <= 0) {
            release();
            return false;
        }
        std::vector<float>().swap(right);
        if (capacity < n || left.empty()) {
            std::vector<float>().swap(left);
            left.resize(static_cast<std::size_t>(n) + kSlack);
            capacity = n;
        } else {
            std::fill(left.begin(), left.end(), 0.0f);
        }
        length = n;
        return true;
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
}

// Half-rate responses are low-passed below the new Nyquist frequency before every second frame is
// kept; plain decimation would fold the response's highs back into the band. The filter is a
// linear-phase windowed sinc (cutoff at a quarter of the rate, Blackman window) centred on the kept
// frames, so the response keeps its timing.
void IRBuffer::makeHalfRate() {
    if (length == 0) return;
    const std::size_t half = static_cast<std::size_t>(length / 2);
    constexpr int kReach = 32;  // taps on each side of the centre
    std::array<double, 2 * kReach + 1> taps{};
    double sum = 0.0;
    // A half-band filter: every tap at an even distance from the centre but the centre itself is zero
    // (sin(pi k / 2) = 0), so only the centre and the odd taps are kept and summed.
    for (int k = -kReach; k <= kReach; ++k) {
        const double sinc = k == 0 ? 0.5 : k % 2 == 0 ? 0.0 : std::sin(M_PI * 0.5 * k) / (M_PI * k);
        const double x = double(k + kReach) / double(2 * kReach);
        // The window is 0 at both ends (0.42 - 0.5 + 0.08) and 1 at the centre (0.42 + 0.5 +
        // 0.08), which fades the sinc out instead of cutting it off.
        const double window = 0.42 - 0.5 * std::cos(2.0 * M_PI * x) + 0.08 * std::cos(4.0 * M_PI * x);
        taps[static_cast<std::size_t>(k + kReach)] = sinc * window;
        sum += sinc * window;
    }
    for (double& t : taps) t /= sum;  // unity gain at 0 Hz
    const std::int64_t frames = length;
    auto make = [&](const std::vector<float>& src, std::vector<float>& dst) {
        std::vector<float>().swap(dst);
        if (src.empty()) return;
        dst.assign(half + kSlack, 0.0f);
        for (std::size_t i = 0; i < half; ++i) {
            const std::int64_t centre = 2 * static_cast<std::int64_t>(i);  // below `frames`: i < frames / 2
            double acc = taps[kReach] * src[static_cast<std::size_t>(centre)];
            for (int k = 1; k <= kReach; k += 2) {
                if (centre - k >= 0) acc += taps[static_cast<std::size_t>(kReach - k)] * src[static_cast<std::size_t>(centre - k)];
                if (centre + k < frames) acc += taps[static_cast<std::size_t>(kReach + k)] * src[static_cast<std::size_t>(centre + k)];
            }
            dst[i] = static_cast<float>(acc);
        }
    };
    make(left, halfLeft);
    make(right, halfRight);
}

void IRBuffer::releaseHalfRate() {
    std::vector<float>().swap(halfLeft);
    std::vector<float>().swap(halfRight);
}

// ---------------------------------------------------------------------------------------------------
// LoadedResponse

void LoadedResponse::keep(std::vector<float>&& l, std::vector<float>&& r, double rate) {
    // Keeps the response as 16-bit values when each sample of both channels survives the trip
    // there and back unchanged, which halves the memory; otherwise the floats are moved in. For
    // example 0.5 * 32767 = 16383.5 rounds to 16384, and 16384 / 32767 is not 0.5, so that
    // response stays in floats. Empty, unequal or overlong channels leave the object empty.
    release();
    if (l.empty() || l.size() != r.size() || l.size() > static_cast<std::size_t>(kMaxAiffFrames)) return;
    const std::size_t n = l.size();
    sampleRate = rate;
    frames = static_cast<int>(n);
    auto as16 = [n](const std::vector<float>& from, std::vector<std::int16_t>& to) {
        to.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = from[i];
            // The bound is the magnitude of -32768 / 32767, the lowest value a 16-bit sample can
            // give; it also keeps the product small enough for lrint.
            if (!(std::fabs(v) <= 32768.0f / 32767.0f)) return false;  // also NaN
            const long q = std::lrint(v * 32767.0f);
            if (q < -32768 || q > 32767 || static_cast<float>(q) / 32767.0f != v) return false;
            to[i] = static_cast<std::int16_t>(q);
        }
        return true;
    };
    try {
        if (as16(l, left16) && as16(r, right16)) return;
    } catch (const std::bad_alloc&) {
    }
    std::vector<std::int16_t>().swap(left16);
    std::vector<std::int16_t>().swap(right16);
    left = std::move(l);
    right = std::move(r);
}

bool LoadedResponse::restore(std::vector<float>& l, std::vector<float>& r) const {
    if (empty()) return false;
    try {
        if (!left16.empty()) {
            auto widen = [](const std::vector<std::int16_t>& from, std::vector<float>& to) {
                to.resize(from.size());
                for (std::size_t i = 0; i < from.size(); ++i) to[i] = static_cast<float>(from[i]) / 32767.0f;
            };
            widen(left16, l);
            widen(right16, r);
        } else {
            l = left;
            r = right;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void LoadedResponse::release() {
    std::vector<std::int16_t>().swap(left16);
    std::vector<std::int16_t>().swap(right16);
    std::vector<float>().swap(left);
    std::vector<float>().swap(right);
    frames = 0;
    sampleRate = 0.0;
}

std::size_t LoadedResponse::bytes() const {
    return (left16.capacity() + right16.capacity()) * sizeof(std::int16_t) +
           (left.capacity() + right.capacity()) * sizeof(float);
}

// ---------------------------------------------------------------------------------------------------
// Stages

float ParameterSmoother::update(float t) {
    // A new target is reached in about 16 equal steps, one per call: from 0 to 1 the step is
    // 0.0625. A target that changes on the way starts new steps from the current value, and the
    // last step is pinned to the target so that it cannot run past. processLRModel calls this once
    // per block, so the glide is counted in blocks, whatever their length.
    if (t != target) {
        target = t;
        const float d = t - current;
        if (std::fabs(d) < 1e-6f) {
            current = t;
            step = 0.0f;
        } else {
            step = flushDenormal(d * 0.0625f);
        }
    }
    if (step != 0.0f) {
        current += step;
        if ((step > 0.0f && current >= target) || (step < 0.0f && current <= target)) {
            current = target;
            step = 0.0f;
        }
    }
    return current;
}

void GainStage::apply(float* l, float* r, int n) const {
    if (gain == 1.0f) return;
    for (int i = 0; i < n; ++i) {
        l[i] *= gain;
        r[i] *= gain;
    }
}

// ---------------------------------------------------------------------------------------------------
// FaltungshallProzessor

namespace {

// The order has to match the parameter indices, because the constructor copies the list straight
// into parameters.
constexpr float kStartValues[FaltungshallProzessor::kParameterCount] = {
    0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f, 3.0f, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f,
    1.0f, 0.0f, 0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};

// 0..1 -> 0.25..4, 1 at the midpoint.
float stretchOf(float v) {
    // Two straight lines meet at 1: an input of 0.25 gives 1 - 0.375 = 0.625, and 0.75 gives 1.5 +
    // 1 = 2.5.
    const float x = 2.0f * v - 1.0f;
    return x < 0.0f ? 1.0f - std::fabs(0.75f * x) : 3.0f * x + 1.0f;
}

bool resample(std::vector<float>& channel, double ratio) {
    const double outFrames = std::ceil(static_cast<double>(channel.size()) * ratio);
    // The negated test also turns away NaN. The length is rounded up to leave room for a last
    // partial frame, then cut to the count the converter reports; until the swap, channel is
    // untouched.
    if (!(outFrames >= 1.0) || outFrames > static_cast<double>(kMaxAiffFrames)) return false;
    std::vector<float> out(static_cast<std::size_t>(outFrames));
    SRC_DATA d{};
    d.data_in = channel.data();
    d.input_frames = static_cast<long>(channel.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = ratio;
    if (src_simple(&d, SRC_SINC_FASTEST, 1) != 0) return false;
    out.resize(static_cast<std::size_t>(d.output_frames_gen));
    channel.swap(out);
    return !channel.empty();
}

}  // namespace

FaltungshallProzessor::FaltungshallProzessor() {
    std::copy(std::begin(kStartValues), std::end(kStartValues), parameters);
    parameters[kUnused] = 0.0f;
    samplerL.init();
    samplerR.init();
    samplerL.setRepeatTime(120.0f, 1.0f);
    samplerR.setRepeatTime(120.0f, 1.0f);
    allocProcessBlock(kMaxBlock);
    init();
}

FaltungshallProzessor::~FaltungshallProzessor() {
    irBuffer.release();
    preparedBuffer.release();
    envelopeBuffer.release();
    freeProcessBlock();
}

void FaltungshallProzessor::init() {
    sampleRate = 48000.0f;
    setSampleRate(48000.0f);
    fragmentSize = 1024;
    factor = 16;
    irLength = 0;
    slotTargets[0] = nullptr;
    for (int family = 0; family < 2; ++family) {
        for (int i = 0; i < 8; ++i) {
            // Roles: input A L/R, input B L/R, output A L/R, output B L/R; A low-pass, B high-pass.
            const int mode = (i % 4) < 2 ? Filter0::kLowPass : Filter0::kHighPass;
            if (family == 0) filter24[i].setMode(mode);
            else filter6[i].setMode(mode);
        }
    }
    reset();
}

void FaltungshallProzessor::setSampleRate(float sr) {
    // The negated comparison rejects NaN too. A new rate reaches the processors but not the
    // prepared response, which changes with the next preprocess.
    if (!(sr > 0.0f) || !std::isfinite(sr) || sr == sampleRate) return;
    sampleRate = sr;
    envelope.setSamplerate(sr);
    samplerL.setSamplerate(sr);
    samplerR.setSamplerate(sr);
    pitchShiftL.setSamplerate(sr);
    pitchShiftR.setSamplerate(sr);
    for (auto& f : filter24) f.setSamplerate(sr);
    for (auto& f : filter6) f.setSamplerate(sr);
    limiter.setSamplerate(sr);
}

void FaltungshallProzessor::reset() {
    samplerL.reset();
    samplerR.reset();
    pitchShiftL.clear();
    pitchShiftR.clear();
    envelope.setSamplerate(sampleRate);
    envelope.init();
    inputGain.gain = outputGain.gain = masterGain.gain = 1.0f;
    inputBalance = outputBalance = 0.0f;
    width.fAdjust = 0.0f;
    mix = 1.0f;
    for (auto& f : filter24) f.reset();
    for (auto& f : filter6) f.reset();
    limiter.setSamplerate(sampleRate);
    limiter.init();
    silent = false;
    inputCountdown = outputCountdown = kGateBlocks;
    // The values stand in the order of the Smoothing indices. Resting there means that the first
    // blocks after a reset glide from neutral to the current parameters.
    static constexpr float kNeutral[kSmootherCount] = {1, 0, 1, 0, 1, 0, 1, 0, 0, 0.5f, 1};
    for (int i = 0; i < kSmootherCount; ++i) smoothers[i].rest(kNeutral[i]);
}

void FaltungshallProzessor::resume() {
    if (!resumed) resumed = true;
}

// Apart from the cases below, the value is just stored: the block loop reads mix, gains and
// cutoffs at its next block, while start, end, stretch, pitch, reverse and slopes wait for the
// next preprocess. Unknown indices and values that are not finite are dropped. attackShare and
// decayShare are set together so that they sum to 1.
void FaltungshallProzessor::setParameter(int index, float v) {
    if (index < 0 || index >= kParameterCount || index == kUnused || !std::isfinite(v)) return;
    parameters[index] = v;
    if (index == kAttackShare) {
        attackShare = v;
        decayShare = 1.0f - v;
    } else if (index == kRateModel) {
        samplerL.setSamplingFactor(v == kHalfRate ? 2.0f : 1.0f);
        samplerR.setSamplingFactor(v == kHalfRate ? 2.0f : 1.0f);
    } else if (index == kAudition && v != 0.0f) {
        samplerL.setActive(true);
        samplerR.setActive(true);
    }
}

float FaltungshallProzessor::getParameter(int index) const {
    if (index < 0 || index >= kParameterCount || index == kUnused) return 0.0f;
    return parameters[index];
}

void FaltungshallProzessor::emptyConvolvers() {
    convolverL.reset();
    convolverR.reset();
    convolverLength = 0;
    prepared = false;
    built = false;
    convolverSource = nullptr;
}

// Block sizes come from setConvolverSource: 1024 with a factor of 16 gives a head of 1024 and a
// tail of 16384. If either side fails, both are emptied, so the hall does not play on one channel.
bool FaltungshallProzessor::initConvolvers(const float* l, const float* r, int frames) {
    const std::size_t head = static_cast<std::size_t>(convolverBlocks[0]);
    const std::size_t tail = static_cast<std::size_t>(convolverBlocks[1]) * head;
    const std::size_t n = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    if (!convolverL.init(head, tail, l, n) || !convolverR.init(head, tail, r, n)) {
        KernelLog::print("ERROR: The convolvers could not be prepared for the IR.\n");
        emptyConvolvers();
        return false;
    }
    built = true;
    return true;
}

// Records what to convolve with, and leaves the costly transforms to a time when the hall is in
// the signal path. prepared means that a source is recorded, built that its spectra exist. The
// source is held by pointer, so it must keep its samples as long as a build may still come.
void FaltungshallProzessor::setConvolverSource(IRBuffer& source, bool halfRate) {
    convolverSource = &source;
    convolverHalfRate = halfRate;
    convolverBlocks[0] = fragmentSize;
    convolverBlocks[1] = factor;
    convolverLength = halfRate ? source.length / 2 : source.length;
    prepared = true;
    if (signalPath) buildConvolvers();
}

void FaltungshallProzessor::buildConvolvers() {
    IRBuffer* source = convolverSource;
    if (!source || source->length < 1 || !source->leftData() || !source->rightData()) {
        emptyConvolvers();
        return;
    }
    if (!convolverHalfRate) {
        initConvolvers(source->leftData(), source->rightData(), convolverLength);
        return;
    }
    source->makeHalfRate();
    if (!source->halfLeft.empty() && !source->halfRight.empty())
        initConvolvers(source->halfLeft.data(), source->halfRight.data(), convolverLength);
    else
        emptyConvolvers();
    // The half-rate copies serve the convolvers' spectra only; they are made again for the next build.
    source->releaseHalfRate();
}

void FaltungshallProzessor::setInSignalPath(bool on) {
    if (on == signalPath) return;
    signalPath = on;
    if (!prepared) return;
    if (on) {
        if (!built) buildConvolvers();
    } else {
        // Leaving the path frees the spectra but keeps prepared and the source, so that coming
        // back only has to rebuild them.
        convolverL.reset();
        convolverR.reset();
        built = false;
    }
}

void FaltungshallProzessor::finishLoad(bool) { busy = false; }

void FaltungshallProzessor::unloadFile(int slot) {
    busy = true;
    unloadSlot(slot, 0);
    irLength = 0;
    emptyConvolvers();
    busy = false;
}

// The samplers read preparedBuffer, so they are set back to their initial state before it is
// released. The convolvers are left alone here: loadFile and unloadFile empty them afterwards.
void FaltungshallProzessor::unloadSlot(int slot, int which) {
    if (slot != 0 || which < 0 || which > 1) return;
    slotTargets[which] = nullptr;
    slotFileName.clear();
    samplerL.init();
    samplerR.init();
    irBuffer.release();
    preparedBuffer.release();
    envelopeBuffer.release();
    loaded.release();
}

void FaltungshallProzessor::loadToSlot(int slot, int which, int, const float*, const float*) {
    if (slot != 0 || which < 0 || which > 1) return;
    if (!slotTargets[which]) KernelLog::print("ERROR: Target slot is zero.\n");
}

void FaltungshallProzessor::loadFile(int slot, const char* path) {
    if (!path) return;
    KernelLog::print("INFO: Following IR file will be loaded: '%s'\n", path);
    // The file's size and time are taken before it is read; should it be changed meanwhile, the
    // next load sees a difference and reads it again.
    const PreparedFrom from = preparedFrom(path);
    if (slot == 0 && slotFileName == path) {
        KernelLog::print("Warning: An IR file with this path (%s) is already loaded.\n", path);
        // The same file, unchanged, at the same rate and settings: preparing it again gives the same
        // response, so the one prepared is kept (the kernel loads it at every initialisation).
        if (prepared && from.fileSize >= 0 && from == preparedFromLast) return;
    }
    preparedFromLast = PreparedFrom{};
    busy = true;
    unloadSlot(slot, 0);
    irLength = 0;
    // A load that fails leaves an empty hall, never the previous response half replaced.
    emptyConvolvers();
    AiffFileData data = loadAiffFile(path);
    if (data.result < 1) {
        KernelLog::print("ERROR: The IR loader failed. No IR file could be loaded!\n");
        finishLoad(false);
        return;
    }
    // Kept as the file gave it; the preparation makes the response at the hall's rate from it.
    loaded.keep(std::move(data.left), std::move(data.right), data.sampleRate);
    loadedFrom = from;
    if (slot == 0) slotFileName = path;
    data.cleanAiffFile();
    preprocess(0);
}

// Rebuilds irBuffer at the hall's rate from the kept data. False means that the conversion failed;
// with nothing loaded the result is true and irBuffer stays empty, which preprocess then reports.
// A file at 44100 in a hall at 48000 is converted with a ratio of about 1.088.
bool FaltungshallProzessor::restoreLoadedResponse() {
    irBuffer.release();
    irLength = 0;
    std::vector<float> left, right;
    if (!loaded.restore(left, right)) return true;  // nothing loaded: the preparation says so
    // The response is used at the hall's rate.
    if (loaded.sampleRate > 0.0 && std::fabs(loaded.sampleRate - static_cast<double>(sampleRate)) > 1e-3) {
        const double ratio = static_cast<double>(sampleRate) / loaded.sampleRate;
        bool ok = false;
        try {
            ok = resample(left, ratio) && resample(right, ratio) && left.size() == right.size();
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (!ok) {
            KernelLog::print("ERROR: The IR could not be converted from %g Hz to %g Hz.\n", loaded.sampleRate,
                             static_cast<double>(sampleRate));
            return false;
        }
    }
    const int size = static_cast<int>(left.size());
    if (irBuffer.set(size, left.data(), right.data())) irLength = size;
    // Set after the copy, because growing the buffer clears the name.
    irBuffer.name = slotFileName;
    return true;
}

// Collects what a prepared response depends on, for loadFile to compare. Without a path, or when
// it is not a regular file, the file fields keep their defaults.
FaltungshallProzessor::PreparedFrom FaltungshallProzessor::preparedFrom(const char* path) const {
    PreparedFrom from;
    struct stat st {};
    if (path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        from.fileSize = st.st_size;
        from.fileTimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    from.sampleRate = sampleRate;
    from.fragmentSize = fragmentSize;
    from.factor = factor;
    std::copy(std::begin(parameters), std::end(parameters), from.parameters.begin());
    return from;
}

// Makes the playable response from the loaded one in a fixed order: restore at the hall's rate,
// cut and stretch through the samplers, shift the pitch, multiply by the envelope, then hand the
// result to the samplers and the convolvers. Starting from the kept data rather than the last
// result means that the effects of repeated calls do not pile up. busy is set at the start, and
// every way out goes through finishLoad, which clears it.
void FaltungshallProzessor::preprocess(int) {
    busy = true;
    preparedFromLast = PreparedFrom{};
    preparedBuffer.release();
    emptyConvolvers();
    // Every preparation starts from the loaded response as a load leaves it.
    samplerL.init();
    samplerR.init();
    if (!restoreLoadedResponse()) {
        finishLoad(false);
        return;
    }
    const int n = irBuffer.length;
    if (n < 1) {
        KernelLog::print("ERROR: We have a problem with the size of the IR sampler.");
        finishLoad(false);
        return;
    }
    // With 48000 frames, start 0.25 and end 0.75 select frames 12000 to 36000, and a stretch value
    // of 0.75 gives s = 2.5, so m is 60000. An end at or before the start makes mFrames 0 or
    // negative and stops the preparation; the upper bound allows for the largest stretch, 4.
    const int start =
        std::clamp(static_cast<int>(std::clamp(parameters[kStart], 0.0f, 1.0f) * static_cast<float>(n)), 0, n);
    const int end = std::clamp(static_cast<int>(std::clamp(parameters[kEnd], 0.0f, 1.0f) * static_cast<float>(n)), 0, n);
    const float s = stretchOf(std::clamp(parameters[kStretch], 0.0f, 1.0f));
    const double mFrames = std::trunc(static_cast<double>(end - start) * s);
    if (!(mFrames > 0.0) || mFrames > static_cast<double>(kMaxAiffFrames) * 4.0) {
        KernelLog::print("ERROR: We have a problem with the size of the IR sampler.\n");
        finishLoad(false);
        return;
    }
    const int m = static_cast<int>(mFrames);
    // The samplers read exactly the selected range, at ratio 1 to the hall's rate.
    const int range = end - start;
    samplerL.setWave(irBuffer.leftData() + start, range, sampleRate);
    samplerR.setWave(irBuffer.rightData() + start, range, sampleRate);
    samplerL.setSamplerate(sampleRate);
    samplerR.setSamplerate(sampleRate);
    samplerL.setActive(true);
    samplerR.setActive(true);
    if (!preparedBuffer.resize(m)) {
        KernelLog::print(
            "ERROR: The IR sampler could not create temporary memory. Fallback, using original IR file.\n");
        // irBuffer itself becomes the source here, and the early return skips its release below,
        // so the convolvers keep valid samples.
        if (parameters[kRateModel] == kFullRate) setConvolverSource(irBuffer, false);
        else if (parameters[kRateModel] == kHalfRate) setConvolverSource(irBuffer, true);
        finishLoad(prepared);
        return;
    }
    // A longer result needs a slower read: s = 2.5 gives a factor of 0.4, so 24000 source frames
    // fill 60000. The minus sign reads backwards.
    const float f = parameters[kReverse] != 0.0f ? -1.0f / s : 1.0f / s;
    samplerL.setSamplingFactor(f);
    samplerR.setSamplingFactor(f);
    // One frame at a time, so a one-shot sampler that has reached its end stops instead of wrapping.
    float* pl = preparedBuffer.leftData();
    float* pr = preparedBuffer.rightData();
    // If a sampler stops early, the remaining frames keep the zeros that resize put there.
    for (int k = 0; k < m && samplerL.active; ++k) samplerL.processReplacing(pl + k, 1);
    for (int k = 0; k < m && samplerR.active; ++k) samplerR.processReplacing(pr + k, 1);

    const float p = stretchOf(std::clamp(parameters[kPitch], 0.0f, 1.0f));
    if (p != 1.0f) {
        // clear() empties the taps only: the phases and the input line would carry the last
        // preparation's state into this one. Shifters as a new hall has them make it the same as
        // a load into a new hall at this rate.
        for (PSOLA::PitchShift* shifter : {&pitchShiftL, &pitchShiftR}) {
            std::destroy_at(shifter);
            std::construct_at(shifter, kPitchLowest, kPitchRate);
            if (sampleRate != kPitchRate) shifter->setSamplerate(sampleRate);
        }
        pitchShiftL.clear();
        pitchShiftR.clear();
        pitchShiftL.setShift(p);
        pitchShiftR.setShift(p);
        pitchShiftL.processBuffer(pl, m);
        pitchShiftR.processBuffer(pr, m);
    }
    createEnvelope(m);
    if (!envelopeBuffer.left.empty()) {
        const float* e = envelopeBuffer.left.data();
        for (int k = 0; k < m; ++k) {
            pl[k] *= e[k];
            pr[k] *= e[k];
        }
    }
    samplerL.setWave(pl, m, sampleRate);
    samplerR.setWave(pr, m, sampleRate);
    samplerL.setSamplerate(sampleRate);
    samplerR.setSamplerate(sampleRate);
    samplerL.setLoopPoints(0, m, true);
    samplerR.setLoopPoints(0, m, true);
    samplerL.setPlayPosition(0.0f);
    samplerR.setPlayPosition(0.0f);
    // Any other rate model records no source, which leaves prepared false and the convolvers
    // empty.
    if (parameters[kRateModel] == kFullRate) {
        setConvolverSource(preparedBuffer, false);
    } else if (parameters[kRateModel] == kHalfRate) {
        samplerL.setSamplingFactor(samplerL.samplingFactor * 2.0f);
        samplerR.setSamplingFactor(samplerR.samplingFactor * 2.0f);
        setConvolverSource(preparedBuffer, true);
    }
    // The samplers and the convolvers read the prepared response from here on: the loaded one at the
    // hall's rate and the envelope are not read again (a new preparation makes them from what is kept).
    irBuffer.release();
    envelopeBuffer.release();
    // A build that failed has cleared prepared, so nothing is recorded and the next load tries
    // again. The file's size and time come from the load, not from a fresh look at the disk,
    // because the samples in use are those read then.
    if (prepared) {
        preparedFromLast = preparedFrom(nullptr);
        preparedFromLast.fileSize = loadedFrom.fileSize;
        preparedFromLast.fileTimeNs = loadedFrom.fileTimeNs;
    }
    finishLoad(true);
}

// Turns shares of the response into rates in Hz: at 48000 Hz, 48000 frames and an attack share of
// 0.25 give 12000 frames and a rate of 4. A segment is at least one frame long, and the rates are
// kept below the sample rate.
void FaltungshallProzessor::createEnvelope(int frames) {
    if (!envelopeBuffer.resizeLeft(frames)) {
        KernelLog::print("ERROR: The IR envelope could not be created.\n");
        return;
    }
    const float fr = static_cast<float>(frames);
    const float attack = std::max(1.0f, attackShare * fr);
    const float decay = std::max(1.0f, decayShare * fr);
    float attackRate = sampleRate / attack;
    float decayRate = sampleRate / decay;
    if (attackRate >= sampleRate) attackRate = sampleRate - 1.0f;
    if (decayRate >= sampleRate) decayRate = sampleRate - 1.0f;
    envelope.attackSegment.restart();
    envelope.decaySegment.restart();
    envelope.setAttack(attackRate);
    envelope.setDecay(decayRate);
    envelope.setAttackSlope(1.0f - parameters[kAttackSlope]);
    envelope.setDecaySlope(1.0f - parameters[kDecaySlope]);
    envelope.buffer = envelopeBuffer.left.data();
    envelope.position = 0;
    envelope.length = frames;
    envelope.state = 0;
    envelope.attackSegment.render(envelope.buffer, nullptr, frames);
    // envelopeBuffer is released later, so the envelope must not keep a pointer into it.
    envelope.buffer = nullptr;
}

// The mean magnitude of every frame: a mean of every eighth frame only would take a loud tone of an
// eighth of the rate (or its harmonics), sampled at its zero crossings, for silence.
FaltungshallProzessor::Level FaltungshallProzessor::measure(const float* l, const float* r, int n) {
    // A first frame with both channels at 0.0008 or more decides without the sum. n has to be at
    // least 1. A NaN in the sum makes the final comparison false and counts as Loud.
    if (std::fabs(l[0]) >= 0.0008f && std::fabs(r[0]) >= 0.0008f) return Level::LoudAtOnce;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::fabs(l[i]) + std::fabs(r[i]);
    const double m = sum / (2.0 * n);
    return m <= 0.0008 ? Level::Quiet : Level::Loud;
}

// The channel that gains is computed first, since it needs the other one before that is turned
// down. b = 0.5 gives r = (r + 0.5 l) * 0.8 and l = 0.5 l; at 1 the left channel is silent and the
// right is 0.6 of the sum.
void FaltungshallProzessor::balance(float b, float* l, float* r, int n) {
    if (b > 0.0f) {
        for (int i = 0; i < n; ++i) {
            r[i] = (r[i] + b * l[i]) * (1.0f - 0.4f * b);
            l[i] = l[i] * (1.0f - b);
        }
    } else if (b < 0.0f) {
        for (int i = 0; i < n; ++i) {
            l[i] = (l[i] - b * r[i]) * (1.0f + 0.4f * b);
            r[i] = r[i] * (1.0f + b);
        }
    }
}

// Runs each channel through its low-pass at cutoff a and then its high-pass at cutoff b, using the
// four filters from base on. Input and output have their own sets, since a filter's state belongs
// to one signal. Other filter models leave the signal as it is.
void FaltungshallProzessor::runFilters(int base, float a, float b, float* l, float* r, int n) {
    const int model = static_cast<int>(parameters[kFilterModel]);
    if (model == kFilters6dB) {
        filter6[base].cutoff = filter6[base + 1].cutoff = a;
        filter6[base + 2].cutoff = filter6[base + 3].cutoff = b;
        filter6[base].processBuffer(l, n);
        filter6[base + 1].processBuffer(r, n);
        filter6[base + 2].processBuffer(l, n);
        filter6[base + 3].processBuffer(r, n);
    } else if (model == kFilters24dB) {
        filter24[base].cutoff = filter24[base + 1].cutoff = a;
        filter24[base + 2].cutoff = filter24[base + 3].cutoff = b;
        filter24[base].processBuffer(l, n);
        filter24[base + 1].processBuffer(r, n);
        filter24[base + 2].processBuffer(l, n);
        filter24[base + 3].processBuffer(r, n);
    }
}

// Works on one block and changes inL and inR in place; the mix at the end reads them in that
// changed state. Parameters are smoothed once per block, so a value is constant within it. The
// early returns leave the smoothers further down where they are.
void FaltungshallProzessor::processLRModel(float* inL, float* inR, float* outL, float* outR, int n) {
    if (busy || !resumed || n <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    const float* p = parameters;
    if (p[kAudition] != 0.0f) {
        if (inL) std::memset(inL, 0, bytes);
        if (inR) std::memset(inR, 0, bytes);
        samplerL.process(outL, n);
        samplerR.process(outR, n);
        return;
    }
    if (!inL || !inR) return;

    // Gain parameters map to 0 to 2 with 0.5 as unity, and balance parameters to -1 to 1 with 0.5
    // as the centre.
    inputGain.set(smoothers[Smoothing::kInputGain].update(2.0f * p[kInputGain]));
    inputGain.apply(inL, inR, n);

    // Quiet input alone does not stop the hall, or its tail would be cut. The countdown allows
    // kGateBlocks quiet blocks, and after that the block is skipped only if silent was set by the
    // output check further down, which needs the convolvers' output to have faded too. Blocks
    // shorter than kGateMinFrames are not judged and go through.
    if (n >= kGateMinFrames) {
        const Level level = measure(inL, inR, n);
        if (level == Level::Quiet) {
            if (inputCountdown > 0) {
                --inputCountdown;
                silent = false;
            } else if (silent) {
                std::memset(outL, 0, bytes);
                std::memset(outR, 0, bytes);
                return;
            }
        } else if (level == Level::Loud) {
            inputCountdown = kGateBlocks;
            silent = false;
        } else {
            silent = false;
        }
    } else {
        silent = false;
    }

    const float b = smoothers[Smoothing::kInputBalance].update(2.0f * p[kInputBalance] - 1.0f);
    if (b >= -1.0f && b <= 1.0f) inputBalance = b;
    balance(inputBalance, inL, inR, n);

    const int model = static_cast<int>(p[kFilterModel]);
    if (model == kFilters6dB || model == kFilters24dB) {
        const float a = smoothers[Smoothing::kInputCutoffA].update(p[kInputCutoffA]);
        const float f = smoothers[Smoothing::kInputCutoffB].update(p[kInputCutoffB]);
        runFilters(kInputFilters, a, f, inL, inR, n);
    }

    if (p[kWetMix] > 0.0f) {
        // Off-centre balance feeds some of the sum into both sides: at full balance each channel
        // gains 0.33 * (L + R). c is worked out before either sample changes.
        const double c0 = 0.33 * std::fabs(static_cast<double>(smoothers[Smoothing::kInputBalance].current));
        if (c0 != 0.0) {
            for (int i = 0; i < n; ++i) {
                const float c = static_cast<float>(c0 * static_cast<double>(inL[i] + inR[i]));
                inL[i] += c;
                inR[i] += c;
            }
        }
        if (model == kBandLimited) {
            // Here the two output cutoffs set the band of the convolvers instead of driving
            // filters. The cube gives finer control at the low end: 0.5 becomes 0.125. The other
            // branch opens the band again, because the convolvers keep the last range they were
            // given.
            const float low = smoothers[Smoothing::kOutputCutoffB].update(p[kOutputCutoffB]);
            const float high = smoothers[Smoothing::kOutputCutoffA].update(p[kOutputCutoffA]);
            convolverL.setRange(low * low * low, high * high * high);
            convolverR.setRange(low * low * low, high * high * high);
        } else {
            convolverL.setRange(0.0f, 1.0f);
            convolverR.setRange(0.0f, 1.0f);
        }
        convolverL.process(inL, outL, static_cast<std::size_t>(n));
        convolverR.process(inR, outR, static_cast<std::size_t>(n));
        // Long responses are turned down by the number of whole tail blocks in irLength: 480000
        // frames with blocks of 1024 and a factor of 16 give 468, then 29, so k is 1/29. Under
        // 16384 frames the integer divisions give 0 and the level stays.
        const int g = fragmentSize > 0 && factor > 0 ? (irLength / fragmentSize) / factor : 0;
        if (g != 0) {
            const float k = 1.0f / static_cast<float>(g);
            for (int i = 0; i < n; ++i) {
                outL[i] *= k;
                outR[i] *= k;
            }
        }
    }

    // Judges the convolvers' output before limiter and gains, so a low output gain is not taken
    // for silence. Once kGateBlocks quiet blocks are used up silent is set, and the input check
    // can then skip whole blocks while the input stays quiet.
    if (n >= kGateMinFrames) {
        const Level level = measure(outL, outR, n);
        if (level == Level::Quiet) {
            if (outputCountdown > 0) {
                --outputCountdown;
            } else {
                silent = true;
                std::memset(outL, 0, bytes);
                std::memset(outR, 0, bytes);
                return;
            }
        } else if (level == Level::Loud) {
            outputCountdown = kGateBlocks;
        }
    }
    silent = false;

    if (p[kLimiterOn] != 0.0f) {
        // The release is set in samples from the limiter's own rate: 0.33 s at 48000 Hz is 15840.
        // Left and right pass through one limiter in turn and so share its state.
        limiter.fReleaseTime = 0.33f;
        limiter.fRelease = 0.33f * limiter.fSamplerate;
        for (int i = 0; i < n; ++i) {
            limiter.processSample(outL[i]);
            limiter.processSample(outR[i]);
        }
    }

    if (model == kFilters6dB || model == kFilters24dB) {
        const float a = smoothers[Smoothing::kOutputCutoffA].update(p[kOutputCutoffA]);
        const float f = smoothers[Smoothing::kOutputCutoffB].update(p[kOutputCutoffB]);
        runFilters(kOutputFilters, a, f, outL, outR, n);
    }

    outputGain.set(smoothers[Smoothing::kOutputGain].update(2.0f * p[kOutputGain]));
    outputGain.apply(outL, outR, n);

    width.fAdjust = std::clamp(smoothers[Smoothing::kWidth].update(2.0f * p[kWidth] - 1.0f), -1.0f, 1.0f);
    width.processBuffer(outL, outR, static_cast<std::uint64_t>(n));

    const float ob = smoothers[Smoothing::kOutputBalance].update(2.0f * p[kOutputBalance] - 1.0f);
    if (ob >= -1.0f && ob <= 1.0f) outputBalance = ob;
    balance(outputBalance, outL, outR, n);

    if (p[kWetMix] != 0.0f) {
        for (int i = 0; i < n; ++i) {
            outL[i] -= inL[i];
            outR[i] -= inR[i];
        }
        // inL and inR carry the input gain, balance and filters by now, so the dry part is the
        // treated input and not the raw one. A smoothed value outside 0 to 1 leaves the last mix
        // in force.
        const float mv = smoothers[Smoothing::kMix].update(p[kWetMix]);
        if (mv >= 0.0f && mv <= 1.0f) mix = mv;
        if (mix != 0.0f) {
            for (int i = 0; i < n; ++i) {
                outL[i] = mix * outL[i] + (1.0f - mix) * inL[i];
                outR[i] = mix * outR[i] + (1.0f - mix) * inR[i];
            }
        }
    }

    // Applied last, to dry and wet alike, so it has no influence on the level checks above.
    masterGain.set(smoothers[Smoothing::kMasterGain].update(2.0f * p[kMasterGain]));
    masterGain.apply(outL, outR, n);
}

}  // namespace zq
