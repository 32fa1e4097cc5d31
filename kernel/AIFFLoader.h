#pragma once
// Reads an impulse response from an AIFF file into two float channels. Re-entrant: each call returns
// what it read, and nothing is kept between calls.

#include "kernel/AIFF.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

// Status codes of the loader and writers.
inline constexpr int kAiffOK = 0;
inline constexpr int kAiffFailed = -1;
// A loop start that asks for no loop markers.
inline constexpr int kAiffNoLoop = -1;

struct AiffFileData {
    // The file's frame count on success, kAiffOK for a file without frames, kAiffFailed on failure.
    int result = kAiffFailed;
    std::uint32_t sampleLen = 0;  // frames stated by the file (0 before its format was read)
    double sampleRate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<float> left;   // left (or mono) channel
    std::vector<float> right;  // right channel; a copy of the left one for a mono file

    int getAiffFileSize() const { return static_cast<int>(left.size()); }
    const float* getAiffFileLeft() const { return left.empty() ? nullptr : left.data(); }
    const float* getAiffFileRight() const { return right.empty() ? nullptr : right.data(); }
    void cleanAiffFile() {
        std::vector<float>().swap(left);
        std::vector<float>().swap(right);
    }
};

// Longest response accepted, in frames per channel (about 350 s at 48 kHz).
constexpr std::uint64_t kMaxAiffFrames = std::uint64_t{1} << 24;

// Stereo or mono files of any sample encoding the kit reads: 16-bit samples are divided by 32767, other
// encodings are read as floats in -1..1 (float files unchanged). Three or more channels are refused.
AiffFileData loadAiffFile(const char* path);

struct AiffMarkers {
    int result = kAiffFailed;  // or kAiffOK
    int marker1 = 0;
    int marker2 = 0;
    std::uint32_t sampleLen = 0;
};
// The frame count and the positions of the first two markers.
AiffMarkers findMarkers(const char* path);

// Splits a stereo file into two headerless files of host-order samples, `directory` + `name` +
// " (L).pcm" and " (R).pcm", one channel each: 32-bit input (read as floats) becomes floats when
// `format` is 32, else 16-bit integers (the sample times 32767, truncated and kept within 16 bits);
// 16-bit input stays 16-bit when `format` is 16, else becomes floats (the sample divided by 32767).
// Stereo of another width writes nothing and succeeds. Also reads the frame count and the first two
// markers, as findMarkers does (without its warning). result kAiffOK or kAiffFailed.
AiffMarkers convertToMonoFiles(const char* path, const char* directory, const char* name, int format);

// Writes `count` interleaved sample points (raw host-order integers of `bits`) as an AIFF file, with
// "loop begin"/"loop end" markers when loopStart is not kAiffNoLoop and loopEnd > loopStart. kAiffOK or
// kAiffFailed. The marker positions written are stored in *marker1/*marker2 when given.
int convert2Aiff(const char* path, const void* samples, int count, int channels, int bits, int loopStart,
                 int loopEnd, float sampleRate, int* marker1 = nullptr, int* marker2 = nullptr);
// Writes the two loop markers into a file open for writing: kAiffOK, kAiffFailed, or the kit's failing
// result.
int setMarkers(AIFF_Ref ref, int loopStart, int loopEnd, int* marker1 = nullptr, int* marker2 = nullptr);
inline int convert2Aiff2() { return 0; }

// Allocation of the hall's slot arrays: plain malloc and free behind the names the hall calls. No FFT
// library stands behind them; the namespace keeps them apart from one that is linked in.
namespace hallmemory {
void* fftwf_kernel_malloc(std::size_t size);
void fftwf_kernel_free(void* p);
void* fftwf_malloc(std::size_t size);
void fftwf_free(void* p);
}  // namespace hallmemory

}  // namespace zq
