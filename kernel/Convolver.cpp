/*
 * Convolves a signal with a long response without added delay, by cutting the response into equal
 * blocks and multiplying spectra. Convolver1 keeps the spectra of the last input blocks in a ring
 * and sums their products with the response's block spectra. Convolver2 shares one response
 * between three Convolver1 objects and plays the later two from buffers whose input came one or
 * two tail blocks earlier. init must succeed before process gives sound; a convolver left empty
 * writes zeros.
 */
#include "kernel/Convolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zq::partconv {

namespace {

std::size_t nextPow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Length of the response without its trailing samples below 1e-6 in magnitude.
std::size_t trimmedLength(const float* ir, std::size_t len) {
    if (!ir) return 0;
    while (len > 0 && !(std::fabs(ir[len - 1]) >= 1e-6f)) --len;
    // A NaN fails the comparison as well, so NaNs at the end are trimmed like silence.
    return len;
}

float clampUnit(float v) {
    if (!(v >= 0.0f)) return 0.0f;  // NaN counts as 0
    return v > 1.0f ? 1.0f : v;
}

}  // namespace

// segmentCount 0 is the mark of an empty convolver. The band goes back to full range here, and
// init begins with reset, so setRange has to follow init.
void Convolver1::reset() {
    bandLow = 0.0f;
    bandHigh = 1.0f;
    blockSize = segmentSize = segmentCount = binCount = 0;
    inputSpectra.clear();
    irSpectra.clear();
    fftBuffer.release();
    fft.init(0);
    history.release();
    spectrum.release();
    overlap.release();
    inputBuffer.release();
    currentSegment = 0;
    inputFill = 0;
}

bool Convolver1::init(std::size_t block, const float* ir, std::size_t irLen) {
    reset();
    if (block == 0) return false;
    irLen = trimmedLength(ir, irLen);
    if (irLen == 0) return true;

    // A block of 500 and a response of 1200 samples give bs 512, segSize 1024, count 3 and 513
    // bins; the last block then holds 1200 - 1024 = 176 samples. The doubled transform leaves room
    // for the full product of two blocks, 1023 samples, so nothing wraps round.
    const std::size_t bs = nextPow2(block);
    const std::size_t segSize = 2 * bs;
    const std::size_t count = (irLen + bs - 1) / bs;
    const std::size_t bins = segSize / 2 + 1;
    if (!fft.init(segSize) || !fftBuffer.resize(segSize)) {
        reset();
        return false;
    }
    inputSpectra.resize(count);
    irSpectra.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!inputSpectra[i].resize(bins) || !irSpectra[i].resize(bins)) {
            reset();
            return false;
        }
        const std::size_t n = std::min(bs, irLen - i * bs);
        fftBuffer.clear();
        std::memcpy(fftBuffer.data, ir + i * bs, n * sizeof(float));
        fft.fft(fftBuffer.data, irSpectra[i].re.data, irSpectra[i].im.data);
    }
    if (!history.resize(bins) || !spectrum.resize(bins) || !overlap.resize(bs) || !inputBuffer.resize(bs)) {
        reset();
        return false;
    }
    // The counts are published last, so process sees either a complete set or an empty convolver.
    blockSize = bs;
    segmentSize = segSize;
    segmentCount = count;
    binCount = bins;
    inputFill = 0;
    currentSegment = 0;
    return true;
}

void Convolver1::setRange(float low, float high) {
    bandLow = clampUnit(low);
    bandHigh = clampUnit(high);
}

void Convolver1::process(const float* input, float* output, std::size_t len) {
    if (segmentCount == 0) {
        if (len) std::memset(output, 0, len * sizeof(float));
        return;
    }
    std::size_t done = 0;
    while (done < len) {
        const bool wasEmpty = inputFill == 0;
        const std::size_t n = std::min(len - done, blockSize - inputFill);
        const std::size_t pos = inputFill;
        std::memmove(inputBuffer.data + pos, input + done, n * sizeof(float));

        // The block is transformed again on each pass with zeros for the samples still to come,
        // which is how output appears without waiting for a full block.
        std::memcpy(fftBuffer.data, inputBuffer.data, blockSize * sizeof(float));
        std::memset(fftBuffer.data + blockSize, 0, blockSize * sizeof(float));
        SplitComplex& current = inputSpectra[currentSegment];
        fft.fft(fftBuffer.data, current.re.data, current.im.data);

        // Products with older blocks do not change while a block fills, so they are summed once at
        // its start.
        if (wasEmpty) {
            history.clear();
            for (std::size_t i = 1; i < segmentCount; ++i)
                ComplexMultiplyAccumulate(history, irSpectra[i], inputSpectra[(currentSegment + i) % segmentCount],
                                          bandLow, bandHigh);
        }
        spectrum.copyFrom(history);
        ComplexMultiplyAccumulate(spectrum, current, irSpectra[0], bandLow, bandHigh);
        fft.ifft(fftBuffer.data, spectrum.re.data, spectrum.im.data);
        Sum(output + done, fftBuffer.data + pos, overlap.data + pos, n, 0);

        inputFill += n;
        done += n;
        if (inputFill == blockSize) {
            inputBuffer.clear();
            inputFill = 0;
            // Only a full block's transform has a final second half, so overlap is saved here and
            // not after partial passes.
            std::memcpy(overlap.data, fftBuffer.data + blockSize, blockSize * sizeof(float));
            // The ring runs backwards, which puts the block from i blocks ago at currentSegment +
            // i: with three segments the index goes 0, 2, 1, and at 2 the previous block sits at
            // (2 + 1) % 3 = 0.
            currentSegment = currentSegment == 0 ? segmentCount - 1 : currentSegment - 1;
        }
    }
}

void Convolver2::reset() {
    headSize = tailSize = 0;
    headPart.reset();
    firstTailPart.reset();
    tailPart.reset();
    firstTailOut.release();
    firstTailReady.release();
    tailOut.release();
    tailReady.release();
    tailIn.release();
    tailWorkIn.release();
    tailInFill = 0;
    readyPos = 0;
}

bool Convolver2::init(std::size_t head, std::size_t tail, const float* ir, std::size_t irLen) {
    reset();
    if (head == 0 || tail == 0) return false;
    irLen = trimmedLength(ir, irLen);
    if (irLen == 0) return true;
    headSize = nextPow2(std::min(head, tail));
    tailSize = nextPow2(std::max(head, tail));
    // headPart takes the first tailSize samples, firstTailPart the next tailSize and tailPart the
    // rest. With sizes 1024 and 16384 and 40000 samples that is 16384, 16384 and 7232.
    bool ok = headPart.init(headSize, ir, std::min(irLen, tailSize));
    if (ok && irLen > tailSize) {
        ok = firstTailPart.init(headSize, ir + tailSize, std::min(tailSize, irLen - tailSize)) &&
             firstTailOut.resize(tailSize) && firstTailReady.resize(tailSize);
        // A first-tail stretch that is all near-silence leaves nothing to add.
        if (ok && firstTailPart.empty()) {
            firstTailOut.release();
            firstTailReady.release();
        }
    }
    if (ok && irLen > 2 * tailSize) {
        ok = tailPart.init(tailSize, ir + 2 * tailSize, irLen - 2 * tailSize) && tailOut.resize(tailSize) &&
             tailReady.resize(tailSize) && tailWorkIn.resize(tailSize);
    }
    if (ok && (firstTailReady.size || tailReady.size)) ok = tailIn.resize(tailSize);
    if (!ok) {
        reset();
        return false;
    }
    tailInFill = 0;
    readyPos = 0;
    return true;
}

void Convolver2::setRange(float low, float high) {
    headPart.setRange(low, high);
    firstTailPart.setRange(low, high);
    tailPart.setRange(low, high);
}

void Convolver2::startBackgroundProcessing() { doBackgroundProcessing(); }

void Convolver2::waitForBackgroundProcessing() {}

void Convolver2::doBackgroundProcessing() { tailPart.process(tailWorkIn.data, tailOut.data, tailSize); }

void Convolver2::process(const float* input, float* output, std::size_t len) {
    if (tailIn.size == 0 || len == 0) {
        headPart.process(input, output, len);
        return;
    }
    // Chunks end where the head's blocks end, so the head does the same transforms as over the whole call;
    // the input of each chunk is collected before the head writes its output, so input and output may be
    // the same array.
    std::size_t done = 0;
    while (done < len) {
        const std::size_t n = std::min(len - done, headSize - (tailInFill % headSize));
        std::memmove(tailIn.data + tailInFill, input + done, n * sizeof(float));
        headPart.process(input + done, output + done, n);
        if (firstTailReady.size) dsp::vadd(output + done, firstTailReady.data + readyPos, output + done, n);
        if (tailReady.size) dsp::vadd(output + done, tailReady.data + readyPos, output + done, n);
        readyPos += n;
        tailInFill += n;
        if (firstTailReady.size && tailInFill % headSize == 0) {
            const std::size_t at = tailInFill - headSize;
            firstTailPart.process(tailIn.data + at, firstTailOut.data + at, headSize);
            // The swap waits for a whole tail block, which delays this part by tailSize, its
            // offset in the response.
            if (tailInFill == tailSize) firstTailReady.swap(firstTailOut);
        }
        if (tailReady.size && tailInFill == tailSize && tailWorkIn.size == tailSize && tailOut.size == tailSize) {
            // A subclass may still be filling tailOut, so the wait comes before the swap, and the
            // input is copied before new work starts. Input from one tail block is worked on at
            // its end, swapped in at the end of the next block and played in the one after, which
            // matches the tail's offset of 2 * tailSize.
            waitForBackgroundProcessing();
            tailReady.swap(tailOut);
            std::memcpy(tailWorkIn.data, tailIn.data, tailSize * sizeof(float));
            startBackgroundProcessing();
        }
        if (tailInFill == tailSize) {
            tailInFill = 0;
            readyPos = 0;
        }
        done += n;
    }
}

}  // namespace zq::partconv

