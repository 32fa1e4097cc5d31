#pragma once
// Resizable aligned float arrays: DynaBuffer (owned array), CircularBuffer and Latency (a delay line whose
// length can be changed while it runs; the change takes effect at the next wrap).

namespace zq {

class DynaBuffer {
public:
    DynaBuffer() = default;
    explicit DynaBuffer(int n) { setSize(n); }
    virtual ~DynaBuffer() { release(); }
    DynaBuffer(const DynaBuffer&) = delete;
    DynaBuffer& operator=(const DynaBuffer&) = delete;

    virtual float* data() { return data_; }
    virtual int size() const { return size_; }
    virtual void grow(int n) { resize(n); }
    virtual void resize(int n);   // grow only; n < 1 releases
    virtual void setSize(int n);  // exact
    virtual void clear();
    virtual void release();

protected:
    int size_ = 0;
    float* data_ = nullptr;
};

class CircularBuffer : public DynaBuffer {
public:
    using DynaBuffer::DynaBuffer;
};

class Latency : public CircularBuffer {
public:
    Latency() = default;
    explicit Latency(int n) : CircularBuffer(n), length(size_), targetLength(size_) {}

    int size() const override { return targetLength; }
    virtual void restart();
    virtual void setReadBack(int v);
    virtual void write(const float* block, int n);
    virtual void process(float* block, int n);
    virtual void idle() {}
    virtual void setTargetLength(int n) { targetLength = n > 0 ? n : 1; }

    // One sample through the line: stores x and returns the sample written `length` samples before.
    float processSample(float x, float previous);

    int pos = 0;
    int length = 0;
    int targetLength = 0;

private:
    void wrap(float previous);
};

}  // namespace zq
