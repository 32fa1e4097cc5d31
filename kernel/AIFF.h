#pragma once
// A small AIFF kit over libsndfile: open a file for reading or writing, read its format, its samples
// (raw integers in host byte order, or floats scaled to -1..1) and its markers, and write samples with
// markers. The frame count is the one the COMM chunk states, so a file whose sound data is shorter
// than its header says reads short instead of silently shrinking.

#include <cstddef>
#include <cstdint>

namespace zq {

struct AIFFFile;
using AIFF_Ref = AIFFFile*;

constexpr int F_RDONLY = 1;
constexpr int F_WRONLY = 2;

// A handle, or null when the file cannot be opened (reading: not a readable AIFF/AIFF-C file).
AIFF_Ref AIFF_OpenFile(const char* path, int flags);
// Releases the handle; a handle open for writing writes its file first. 1 on success, -1 on failure.
int AIFF_CloseFile(AIFF_Ref ref);

// 1 on success. Frames from the COMM chunk; bits: 8, 16, 24, 32 (integers and 32-bit float), 64 (double),
// 14 (mu-law), 13 (A-law). Segment size: bytes of one sample point. Any out-pointer may be null.
int AIFF_GetAudioFormat(AIFF_Ref ref, std::uint64_t* frames, int* channels, double* sampleRate,
                        int* bitsPerSample, int* segmentSize);
// Raw interleaved samples in host byte order for 8-, 16- and 32-bit integer files; returns the bytes
// read (0 at the end), or -1 for other encodings or a bad argument.
int AIFF_ReadSamples(AIFF_Ref ref, void* buffer, std::size_t bytes);
// Interleaved samples as floats: integers divided by 2^(bits-1), floats unchanged. `points` must be a
// multiple of the channel count; returns the sample points read, or -1.
int AIFF_ReadSamplesFloat(AIFF_Ref ref, float* buffer, int points);
// The next marker in file order: 1 when one was read, 0 when none is left, -1 on error. The name stays
// valid until the next call on this handle.
int AIFF_ReadMarker(AIFF_Ref ref, int* id, std::uint64_t* position, char** name);

// Writing: format, then samples (raw host-order integers of the given width), then markers. The file is
// written when the handle is closed. Each call returns 1 on success, -1 on failure.
int AIFF_SetAudioFormat(AIFF_Ref ref, int channels, double sampleRate, int bitsPerSample);
int AIFF_StartWritingSamples(AIFF_Ref ref);
int AIFF_WriteSamples(AIFF_Ref ref, const void* data, std::size_t bytes);
int AIFF_EndWritingSamples(AIFF_Ref ref);
int AIFF_StartWritingMarkers(AIFF_Ref ref);
int AIFF_WriteMarker(AIFF_Ref ref, std::uint64_t position, const char* name);
int AIFF_EndWritingMarkers(AIFF_Ref ref);

}  // namespace zq
