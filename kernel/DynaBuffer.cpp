/*
 * Manages aligned float arrays and a delay line built on them. New arrays are allocated before the
 * old one is freed and start as zeros, so old contents do not carry over and a failed allocation
 * leaves the old array in place. The delay line reads a cell, overwrites it and steps on; a new
 * target length is adopted only in wrap, when pos reaches length.
 */
#include "kernel/DynaBuffer.h"

#include "platform/accelerate/FFT.h"

#include <cstring>

namespace zq {

void DynaBuffer::resize(int n) {
    if (n == size_) return;
    if (n < 1) {
        release();
        return;
    }
    if (n > size_) {
        float* p = dsp::alignedFloats(static_cast<std::size_t>(n));
        if (!p) return;  // keeps the old array and size
        release();
        data_ = p;
        size_ = n;
        clear();
    }
}

void DynaBuffer::setSize(int n) {
    if (n == size_) return;
    if (n <= 0) {
        release();
        return;
    }
    float* p = dsp::alignedFloats(static_cast<std::size_t>(n));
    if (!p) return;
    release();
    data_ = p;
    size_ = n;
    clear();
}

void DynaBuffer::clear() {
    if (size_ > 0) std::memset(data_, 0, sizeof(float) * static_cast<std::size_t>(size_));
}

void DynaBuffer::release() {
    dsp::alignedFree(data_);
    data_ = nullptr;
    size_ = 0;
}

void Latency::restart() {
    clear();
    // Puts pos at the end so that the next sample goes through wrap.
    pos = size_;
}

void Latency::setReadBack(int v) {
    if (v >= 0 && v <= size_) pos = size_ - v;
}

// Growing gives a zeroed array, while shrinking keeps the larger one and shortens length: going
// from 100 to 60 leaves size_ at 100. If the allocation fails, length stays within size_.
void Latency::wrap(float previous) {
    pos = 0;
    if (length != targetLength) {
        resize(targetLength);
        length = size_ < targetLength ? size_ : targetLength;
        if (size_ > 0) data_[0] = previous;
    }
}

float Latency::processSample(float x, float previous) {
    if (pos >= length) wrap(previous);
    if (length <= 0 || size_ <= 0) return x;  // no line: passes straight through
    const float d = data_[pos];
    data_[pos] = x;
    ++pos;
    return d;
}

void Latency::write(const float* block, int n) {
    float previous = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (pos >= length) wrap(previous);
        if (length > 0 && size_ > 0) data_[pos++] = block[i];
        previous = block[i];
    }
}

void Latency::process(float* block, int n) {
    float previous = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float x = block[i];
        block[i] = processSample(x, previous);
        previous = x;
    }
}

}  // namespace zq
