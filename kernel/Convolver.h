#pragma once
// Partitioned FFT convolution. Convolver1 is a uniformly partitioned overlap-add convolver with a
// frequency-domain delay line; Convolver2 runs the start of the response with small blocks (head and
// first tail) and the rest with large blocks. Both work with zero latency, allocate nothing while
// processing, and can restrict every spectral product to a band of bins (setRange).

#include "kernel/PartConv.h"
#include "kernel/RealFFT.h"

#include <cstddef>
#include <vector>

namespace zq::partconv {

class Convolver1 {
public:
    Convolver1() = default;
    virtual ~Convolver1() = default;

    bool init(std::size_t blockSize, const float* ir, std::size_t irLen);
    void process(const float* input, float* output, std::size_t len);
    void reset();
    void setRange(float low, float high);
    bool empty() const { return segmentCount == 0; }

    float bandLow = 0.0f;
    float bandHigh = 1.0f;
    std::size_t blockSize = 0;
    std::size_t segmentSize = 0;
    std::size_t segmentCount = 0;
    std::size_t binCount = 0;
    std::vector<SplitComplex> inputSpectra;
    std::vector<SplitComplex> irSpectra;
    Buffer<float> fftBuffer;
    realfft::RealFFT fft;
    SplitComplex history;
    SplitComplex spectrum;
    Buffer<float> overlap;
    std::size_t currentSegment = 0;
    Buffer<float> inputBuffer;
    std::size_t inputFill = 0;
};

class Convolver2 {
public:
    Convolver2() = default;
    virtual ~Convolver2() = default;

    bool init(std::size_t head, std::size_t tail, const float* ir, std::size_t irLen);
    void process(const float* input, float* output, std::size_t len);
    void reset();
    void setRange(float low, float high);

    // The tail stage's work: runs on the calling thread; a subclass may move it to another thread.
    virtual void startBackgroundProcessing();
    virtual void waitForBackgroundProcessing();
    void doBackgroundProcessing();

    std::size_t headSize = 0;
    std::size_t tailSize = 0;
    Convolver1 headPart;
    Convolver1 firstTailPart;
    Buffer<float> firstTailOut;
    Buffer<float> firstTailReady;
    Convolver1 tailPart;
    Buffer<float> tailOut;
    Buffer<float> tailReady;
    Buffer<float> tailIn;
    std::size_t tailInFill = 0;
    std::size_t readyPos = 0;
    Buffer<float> tailWorkIn;
};

}  // namespace zq::partconv
