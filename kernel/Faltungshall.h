#pragma once
// The convolution hall: holds an impulse response, prepares it (trim, stretch or reverse, pitch,
// envelope, optional half rate) and convolves a stereo signal with it through two partitioned
// convolvers, with gain, balance, filter, limiter, width and mix stages around the convolution.

#include "kernel/AGC2.h"
#include "kernel/Convolver.h"
#include "kernel/FileLog.h"
#include "kernel/Filters.h"
#include "kernel/Modulator.h"
#include "kernel/PitchShift.h"
#include "kernel/Sampler.h"
#include "kernel/StereoProcessor.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

namespace Faltungshall {

// `channels` float arrays of `frames` floats each, zeroed when allocated.
class slot {
public:
    virtual ~slot() { free(); }
    // Releases what is held, then allocates when both arguments are positive. False on failure (the slot
    // is then empty).
    bool alloc(int frames, int channels);
    void free();
    float* c(int i) const;
    float* const* getArray() const { return arrays.empty() ? nullptr : arrays.data(); }
    void mute();
    void mute(int n);
    void mute(int offset, int n);

    float* ch0 = nullptr;
    float* ch1 = nullptr;
    int frames = 0;
    int channels = 0;
    std::vector<float*> arrays;
};

struct utils {
    static float dB2R(float x);
    static float R2dB(float x);
    static int ms2sample(float ms, float rate);
    static void mute(float* buffer, int n);
    static int checkPow2(int n);
    static bool isPrime(int n);
    static unsigned getMXCSR() { return 0; }
    static void setMXCSR(unsigned) {}
};

}  // namespace Faltungshall

// Stereo block processor with work buffers allocated ahead of time. The caller's inputs are copied
// before processing, so a processor may change its inputs without touching the caller's arrays.
class ProcessBlock {
public:
    virtual ~ProcessBlock() = default;
    virtual void processLRModel(float* inL, float* inR, float* outL, float* outR, int frames);

    // Allocates the work buffers for blocks of up to `frames` frames (not on the render thread).
    bool allocProcessBlock(int frames);
    void freeProcessBlock();
    // Adds the processed block to the outputs (p_process) or replaces them (p_processReplacing). Blocks
    // longer than the work buffers are processed in pieces.
    void p_process(float** in, float** out, int frames);
    void p_processReplacing(float** in, float** out, int frames);
    // Convert n values between float and double arrays (nothing for n <= 0 or a missing array).
    static void float2double(const float* in, double* out, int n);
    static void double2float(const double* in, float* out, int n);

    std::atomic<bool> busy{false};
    int blockCapacity = 0;
    Faltungshall::slot work;
    Faltungshall::slot inputs;

private:
    void run(float** in, float** out, int frames, bool replacing);
};

// The impulse-response record of one buffer role.
struct IRBuffer {
    static constexpr std::size_t kSlack = 1024;  // zeroed floats after the frames in use

    int length = 0;
    int capacity = 0;
    std::vector<float> left, right, halfLeft, halfRight;
    std::string name;

    float* leftData() { return left.empty() ? nullptr : left.data(); }
    float* rightData() { return right.empty() ? nullptr : right.data(); }
    void release();
    // n = 0 empties the record; otherwise copies n frames when both sources are present.
    bool set(int n, const float* l, const float* r);
    bool resize(int n);
    bool resizeLeft(int n);
    void makeHalfRate();
    void releaseHalfRate();
};

// A loaded response as its file gave it (at the file's rate), kept for the next preparation. Samples
// that are all 16-bit values over 32767 (as a 16-bit file's are) are kept as those values, half the size
// of floats; others as floats.
struct LoadedResponse {
    std::vector<std::int16_t> left16, right16;
    std::vector<float> left, right;
    int frames = 0;
    double sampleRate = 0.0;  // the file's; 0 when it gave none

    bool empty() const { return frames == 0; }
    // Takes both channels (of equal length); an empty or uneven pair keeps nothing.
    void keep(std::vector<float>&& l, std::vector<float>&& r, double rate);
    // The channels as floats, exactly as they were given to keep().
    bool restore(std::vector<float>& l, std::vector<float>& r) const;
    void release();
    std::size_t bytes() const;
};

struct ParameterSmoother {
    float target = 0.0f;
    float current = 0.0f;
    float step = 0.0f;
    void rest(float v) {
        target = current = v;
        step = 0.0f;
    }
    float update(float t);
};

struct GainStage {
    float gain = 1.0f;
    void set(float v) {
        if (v >= 0.0f && v <= 4.0f) gain = v;
    }
    void apply(float* l, float* r, int n) const;
};

class FaltungshallProzessor : public ProcessBlock, public FileLog {
public:
    static constexpr int kParameterCount = 28;
    // Indexes of the parameter table; values run 0 to 1 unless said otherwise.
    enum Parameter : int {
        kInputGain = 0,     // applied as 2v
        kInputBalance = 1,  // applied as 2v - 1; also the share of the mono blend
        kMasterGain = 2,    // applied as 2v
        kStored3 = 3,
        kInputCutoffA = 4,
        kInputCutoffB = 5,
        kFilterModel = 6,    // a FilterModel
        kOutputCutoffA = 7,  // also the upper band edge (cubed) of kBandLimited
        kOutputCutoffB = 8,  // also the lower band edge (cubed) of kBandLimited
        kStored9 = 9,
        kOutputGain = 10,     // applied as 2v
        kOutputBalance = 11,  // applied as 2v - 1
        kWidth = 12,          // applied as 2v - 1
        kWetMix = 13,         // 0 switches the convolution off
        kLimiterOn = 14,      // the output limiter runs when not 0
        kStored15 = 15,
        kStretch = 16,  // 0.25 to 4 times the length, 1 at 0.5
        kReverse = 17,  // not 0: the response is read backwards
        kPitch = 18,    // mapped as kStretch
        kStored19 = 19,
        kStart = 20,        // start of the response, as a fraction of its length
        kAttackShare = 21,  // the envelope's attack share; the decay share is 1 - v
        kEnd = 22,          // end of the response, as a fraction of its length
        kAttackSlope = 23,  // used as 1 - v
        kDecaySlope = 24,   // used as 1 - v
        kRateModel = 25,    // kHalfRate or kFullRate
        kUnused = 26,       // ignored when set, 0 when read
        kAudition = 27,     // not 0: the prepared response is played instead of convolved
    };
    // Values of kFilterModel. Each filter stage holds an A filter (low-pass) and a B filter (high-pass)
    // per channel; any value but these runs no filters.
    enum FilterModel : int { kNoFilters = 0, kFilters6dB = 1, kFilters24dB = 2, kBandLimited = 3 };
    // Values of kRateModel; any other value prepares nothing for the convolvers.
    static constexpr float kHalfRate = 0.0f;
    static constexpr float kFullRate = 1.0f;
    // Indexes of the smoothers, one per smoothed control.
    struct Smoothing {
        enum : int {
            kInputGain = 0,
            kInputBalance = 1,
            kOutputGain = 2,
            kOutputBalance = 3,
            kInputCutoffA = 4,
            kInputCutoffB = 5,
            kOutputCutoffA = 6,  // or the upper band edge
            kOutputCutoffB = 7,  // or the lower band edge
            kWidth = 8,
            kMix = 9,
            kMasterGain = 10,
        };
    };
    static constexpr int kSmootherCount = 11;
    // The first of the four filters of each stage in `filter24` and `filter6`: A left, A right, B left,
    // B right.
    static constexpr int kInputFilters = 0;
    static constexpr int kOutputFilters = 4;
    // Blocks of at least this many frames are measured by the silence gates.
    static constexpr int kGateMinFrames = 33;
    // Quiet blocks each gate lets pass before it closes.
    static constexpr int kGateBlocks = 120;
    // Longest block the signal path takes in one piece; longer blocks are split.
    static constexpr int kMaxBlock = 4096;

    FaltungshallProzessor();
    ~FaltungshallProzessor() override;

    void init();
    void setSampleRate(float sr);
    float getSampleRate() const { return sampleRate; }
    void setFragmentSize(int n) { fragmentSize = n > 0 ? n : 1024; }
    void setFactor(int n) { factor = n > 0 ? n : 16; }
    void reset();
    void suspend() { resumed = false; }
    void resume();
    int processEvents(void*) { return 1; }
    void setParameter(int index, float v);
    float getParameter(int index) const;

    void loadFile(int slot, const char* path);
    void unloadFile(int slot);
    void unloadSlot(int slot, int which);
    const char* getSlotFileNameA(int slot) const { return slot == 0 ? slotFileName.c_str() : nullptr; }
    void setSlotFileNameA(int slot, const char* name) {
        if (slot == 0 && name) slotFileName = name;
    }
    void loadToSlot(int slot, int which, int frames, const float* left, const float* right);
    // Prepares the loaded response again with the settings of this moment (parameters, rate, block
    // sizes), as a load of the same file with them would. The loaded response is kept, compactly, from
    // the load until the slot is emptied; without one it says so and leaves the hall without a prepared
    // response. The argument is not used. Allocates: not on the render thread, nor while a block is
    // being processed.
    void preprocess(int);
    void createEnvelope(int frames);
    void process(float** in, float** out, int frames) { p_process(in, out, frames); }
    void processReplacing(float** in, float** out, int frames) { p_processReplacing(in, out, frames); }

    void processLRModel(float* inL, float* inR, float* outL, float* outR, int n) override;

    // True when a response is prepared for the convolvers.
    bool hasResponse() const { return prepared; }
    // Bytes held by the loaded response kept for preprocess().
    std::size_t loadedResponseBytes() const { return loaded.bytes(); }

    // Whether audio is sent through the hall; on after construction. While it is off, a load prepares the
    // response as ever but leaves the convolvers empty: their spectra are most of the hall's memory.
    // Turning it on builds them from the prepared response, exactly as a load would have, on the calling
    // thread: it allocates, so never from the render thread, and before the first block is sent. Turning
    // it off empties them again and keeps the prepared response. Not while a block is being processed.
    void setInSignalPath(bool on);
    bool inSignalPath() const { return signalPath; }
    // True when the convolvers hold the prepared response.
    bool convolversBuilt() const { return built; }

    Sampler samplerL, samplerR;
    static constexpr float kPitchLowest = 43.0f;  // the pitch shifters' lowest frequency and start rate
    static constexpr float kPitchRate = 48000.0f;
    PSOLA::PitchShift pitchShiftL{kPitchLowest, kPitchRate};
    PSOLA::PitchShift pitchShiftR{kPitchLowest, kPitchRate};
    EnvelopeTwo envelope;
    GainStage inputGain, masterGain, outputGain;
    float inputBalance = 0.0f, outputBalance = 0.0f, mix = 1.0f;
    StereoProcessor width;
    SVFilter24 filter24[8];
    SVFilter6 filter6[8];
    AGC2 limiter;
    int inputCountdown = kGateBlocks;
    int outputCountdown = kGateBlocks;
    IRBuffer irBuffer, preparedBuffer, envelopeBuffer;
    float sampleRate = 48000.0f;
    int irLength = 0;
    bool resumed = false;
    bool silent = false;
    bool prepared = false;
    int fragmentSize = 1024;
    int factor = 16;
    void* slotTargets[2] = {nullptr, nullptr};
    std::string slotFileName;
    partconv::Convolver2 convolverL, convolverR;
    ParameterSmoother smoothers[kSmootherCount];
    float parameters[kParameterCount] = {};
    float attackShare = 0.0f, decayShare = 1.0f;
    // Frames of the prepared response for the convolvers (at half rate: half of the prepared length).
    int convolverLength = 0;

private:
    // What a prepared response was made from: the file (size and time of change; size -1 when it could
    // not be told), the rate and the settings.
    struct PreparedFrom {
        std::int64_t fileSize = -1;
        std::int64_t fileTimeNs = 0;
        float sampleRate = 0.0f;
        int fragmentSize = 0;
        int factor = 0;
        std::array<float, kParameterCount> parameters{};
        bool operator==(const PreparedFrom&) const = default;
    };
    PreparedFrom preparedFrom(const char* path) const;
    PreparedFrom preparedFromLast;
    // The file stamp of the kept response (the settings part unused).
    PreparedFrom loadedFrom;
    LoadedResponse loaded;

    enum class Level { Quiet, Loud, LoudAtOnce };
    static Level measure(const float* l, const float* r, int n);
    static void balance(float b, float* l, float* r, int n);
    void runFilters(int base, float a, float b, float* l, float* r, int n);
    // Makes `irBuffer` from the kept response at the hall's rate; false (with a line) when it cannot.
    bool restoreLoadedResponse();
    bool initConvolvers(const float* l, const float* r, int frames);
    // The convolvers are made from `source`'s channels (halved in rate when `halfRate`) with the block
    // sizes of this moment; built now when the hall is in the signal path, else when it is put there.
    void setConvolverSource(IRBuffer& source, bool halfRate);
    void buildConvolvers();
    void emptyConvolvers();

    bool signalPath = true;
    bool built = false;
    IRBuffer* convolverSource = nullptr;
    bool convolverHalfRate = false;
    int convolverBlocks[2] = {1024, 16};  // fragmentSize and factor
    void finishLoad(bool ok);
};

}  // namespace zq
