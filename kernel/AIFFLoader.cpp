/*
 * Turns AIFF files into float channel buffers, splits stereo files into headerless one-channel
 * files, and writes sample points out as AIFF with loop markers. The readers open the file in a
 * guard that closes it on every way out, ask for the format first, and return a struct whose
 * result stays at failure until the work is done. Samples are read in chunks, so a header stating
 * more frames than the file holds ends in an error, not a huge allocation. The AIFF writer closes
 * its handle by hand at the end, since the close produces the file.
 */
#include "kernel/AIFFLoader.h"

#include "kernel/KernelLog.h"
#include "platform/foundation/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace zq {

namespace {

constexpr std::size_t kChunkFrames = 16384;

// Closes the handle on every return path; setting ref to null gives the handle up. The guard must
// not be copied, since both copies would close the same handle.
struct Closer {
    AIFF_Ref ref;
    ~Closer() {
        if (ref) AIFF_CloseFile(ref);
    }
};

// The audio format of a file opened for reading; false, with the reason said, when it was not opened or
// its format cannot be read.
bool readFormat(const Closer& file, const char* path, std::uint64_t& frames, int& channels, double& rate, int& bits) {
    if (!file.ref) {
        KernelLog::print("ERROR: File '%s' could not be opened.\n", path ? path : "");
        // Why, when the path names something that is no readable regular file (a FIFO is refused, never
        // waited on).
        if (auto opened = fnd::openRegularFile(path ? path : ""); !opened && opened.error().code != ENOENT)
            KernelLog::print("ERROR: %s.\n", opened.error().description.c_str());
        return false;
    }
    int segment = 0;
    if (AIFF_GetAudioFormat(file.ref, &frames, &channels, &rate, &bits, &segment) < 1) {
        KernelLog::print("ERROR: The audio format could not be read.\n");
        return false;
    }
    return true;
}

// Reads `frames` frames in chunks, so what is allocated never exceeds what the file really holds.
// False when the file ends early.
bool readInterleaved(AIFF_Ref ref, int channels, int bits, std::uint64_t frames, std::vector<float>& out) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    std::vector<short> raw;
    std::vector<float> chunk;
    std::uint64_t done = 0;
    while (done < frames) {
        // Counts in frames: 40000 frames are read as 16384, 16384 and 7232.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, frames - done));
        const std::size_t points = n * ch;
        std::size_t got = 0;
        // 16-bit files are read raw to divide by 32767 here, where libsndfile's own float scaling
        // divides by 32768. Full scale 32767 becomes exactly 1.0, and -32768 lands just below -1.
        if (bits == 16) {
            raw.resize(points);
            const int bytes = AIFF_ReadSamples(ref, raw.data(), points * sizeof(short));
            if (bytes < 0) return false;
            got = static_cast<std::size_t>(bytes) / sizeof(short);
            for (std::size_t i = 0; i < got; ++i) out.push_back(static_cast<float>(raw[i]) / 32767.0f);
        } else {
            chunk.resize(points);
            const int read = AIFF_ReadSamplesFloat(ref, chunk.data(), static_cast<int>(points));
            if (read < 0) return false;
            got = static_cast<std::size_t>(read);
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        // A short chunk means the sound data ends before the count in the COMM chunk. What was
        // read is still in the output vector, so the caller must not use it after false.
        if (got != points) return false;
        done += n;
    }
    return true;
}

}  // namespace

AiffFileData loadAiffFile(const char* path) {
    AiffFileData data;
    Closer file{path ? AIFF_OpenFile(path, F_RDONLY) : nullptr};
    std::uint64_t frames = 0;
    int channels = 0, bits = 0;
    double rate = 0;
    if (!readFormat(file, path, frames, channels, rate, bits)) return data;
    data.sampleLen = static_cast<std::uint32_t>(frames);
    data.sampleRate = rate;
    data.channels = channels;
    data.bits = bits;
    // No frames is a success with both buffers empty, tested ahead of the channel and encoding
    // checks, which such a file therefore need not pass.
    if (frames == 0) {
        data.result = kAiffOK;
        return data;
    }
    if (channels < 1 || channels > 2) {
        KernelLog::print("ERROR: The IR file has %d channels; only mono and stereo files can be loaded.\n",
                         channels);
        return data;
    }
    if (bits == 0) {
        KernelLog::print("ERROR: The sample format of the IR file is not supported.\n");
        return data;
    }
    // The limit of 2^24 frames keeps the later cast of the frame count to int in range and caps
    // the interleaved stereo data at 2^25 floats, 128 MiB.
    if (frames > kMaxAiffFrames) {
        KernelLog::print("ERROR: The IR file is too long (%llu frames).\n", static_cast<unsigned long long>(frames));
        return data;
    }
    std::vector<float> interleaved;
    try {
        if (!readInterleaved(file.ref, channels, bits, frames, interleaved)) {
            KernelLog::print("ERROR: The file could not be read completely.\n");
            return data;
        }
    } catch (const std::bad_alloc&) {
        data.cleanAiffFile();
        KernelLog::print("ERROR: TCould not allocate sample buffer.\n");
        return data;
    }
    const std::size_t n = static_cast<std::size_t>(frames);
    // Each channel's buffer has its own line when it cannot be had.
    auto allocate = [&](std::vector<float>& buffer, const char* failure) {
        try {
            buffer.resize(n);
            return true;
        } catch (const std::bad_alloc&) {
            // Gives back the left buffer too when the right one fails, so a failed load never
            // returns samples.
            data.cleanAiffFile();
            KernelLog::print("%s", failure);
            return false;
        }
    };
    if (!allocate(data.left, "ERROR: Could not allocate left buffer.\n")) return data;
    if (!allocate(data.right, "ERROR: Could not allocate right buffer.\n")) return data;
    for (std::size_t i = 0; i < n; ++i) {
        // Stereo frame 3 comes from points 6 and 7; a mono frame has one point, which goes to both
        // channels.
        data.left[i] = interleaved[i * static_cast<std::size_t>(channels)];
        data.right[i] = channels == 2 ? interleaved[i * 2 + 1] : data.left[i];
    }
    data.result = static_cast<int>(frames);
    return data;
}

AiffMarkers findMarkers(const char* path) {
    AiffMarkers m;
    Closer file{path ? AIFF_OpenFile(path, F_RDONLY) : nullptr};
    std::uint64_t frames = 0;
    int channels = 0, bits = 0;
    double rate = 0;
    if (!readFormat(file, path, frames, channels, rate, bits)) return m;
    m.sampleLen = static_cast<std::uint32_t>(frames);
    int id = 0;
    std::uint64_t position = 0;
    char* name = nullptr;
    // A file without markers is still a success, with both fields at 0.
    if (AIFF_ReadMarker(file.ref, &id, &position, &name) > 0) {
        m.marker1 = static_cast<int>(static_cast<std::uint32_t>(position));
        if (AIFF_ReadMarker(file.ref, &id, &position, &name) > 0) {
            m.marker2 = static_cast<int>(static_cast<std::uint32_t>(position));
            KernelLog::print("WARNING: Unsupported additional markers in audio file. Ignoring.\n");
        }
    }
    m.result = kAiffOK;
    return m;
}

AiffMarkers convertToMonoFiles(const char* path, const char* directory, const char* name, int format) {
    AiffMarkers m;
    Closer file{path ? AIFF_OpenFile(path, F_RDONLY) : nullptr};
    std::uint64_t frames = 0;
    int channels = 0, bits = 0;
    double rate = 0;
    if (!readFormat(file, path, frames, channels, rate, bits)) return m;
    m.sampleLen = static_cast<std::uint32_t>(frames);
    int id = 0;
    std::uint64_t position = 0;
    char* markerName = nullptr;
    // Read before the checks below, so the markers and the frame count are in the struct even when
    // the split is refused.
    if (AIFF_ReadMarker(file.ref, &id, &position, &markerName) > 0) {
        m.marker1 = static_cast<int>(static_cast<std::uint32_t>(position));
        if (AIFF_ReadMarker(file.ref, &id, &position, &markerName) > 0)
            m.marker2 = static_cast<int>(static_cast<std::uint32_t>(position));
    }
    if (channels != 2) {
        KernelLog::print("ERROR: The channel count of the file is not supported.\n");
        return m;
    }
    if (bits != 16 && bits != 32) {
        m.result = kAiffOK;  // nothing to split
        return m;
    }
    // The names are built in 1024-byte buffers: longer ones cannot be made.
    const std::string base = std::string(directory ? directory : "") + (name ? name : "");
    const std::string leftPath = base + " (L).pcm", rightPath = base + " (R).pcm";
    // The left and right suffixes are equally long, so testing one path covers both.
    if (rightPath.size() >= 1024) {
        KernelLog::print("ERROR: The file for left channel could not be opened.\n");
        return m;
    }
    // Both outputs are created, emptying existing files, before any sample is read; a later
    // failure leaves them behind with what was written.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> left(std::fopen(leftPath.c_str(), "w+b"), &std::fclose);
    if (!left) {
        KernelLog::print("ERROR: The file for left channel could not be opened.\n");
        return m;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> right(std::fopen(rightPath.c_str(), "w+b"), &std::fclose);
    if (!right) return m;
    if (frames > kMaxAiffFrames) {
        KernelLog::print("ERROR: Could not allocate sample buffer.\n");
        return m;
    }
    // Chunk by chunk: what is held never exceeds what the file really gives.
    std::vector<short> raw;
    std::vector<float> samples;
    // Latches the first failed write: put does nothing afterwards and the loop condition ends the
    // run.
    bool ok = true;
    const auto put = [&](std::FILE* out, const void* value, std::size_t size) {
        ok = ok && std::fwrite(value, size, 1, out) == 1;
    };
    for (std::uint64_t done = 0; done < frames && ok;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, frames - done));
        if (bits == 16) {
            raw.resize(n * 2);
            const int got = AIFF_ReadSamples(file.ref, raw.data(), raw.size() * sizeof(short));
            if (got < 0 || static_cast<std::size_t>(got) != raw.size() * sizeof(short)) {
                KernelLog::print("ERROR: The file could not be read completely.\n");
                return m;
            }
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Interleaved stereo alternates, so even indices are left and odd ones right. This
                // holds per chunk because every chunk starts on a frame boundary.
                std::FILE* out = i % 2 == 0 ? left.get() : right.get();
                if (format == 16) {
                    put(out, &raw[i], sizeof(short));
                } else {
                    const float v = static_cast<float>(raw[i]) / 32767.0f;
                    put(out, &v, sizeof v);
                }
            }
        } else {
            samples.resize(n * 2);
            const int got = AIFF_ReadSamplesFloat(file.ref, samples.data(), static_cast<int>(samples.size()));
            if (got < 0 || static_cast<std::size_t>(got) != samples.size()) {
                KernelLog::print("ERROR: The file could not be read completely.\n");
                return m;
            }
            for (std::size_t i = 0; i < samples.size(); ++i) {
                std::FILE* out = i % 2 == 0 ? left.get() : right.get();
                if (format == 32) {
                    put(out, &samples[i], sizeof(float));
                } else {
                    // Truncated towards zero, within what 16 bits hold (float samples may exceed 1).
                    const float scaled = std::isfinite(samples[i]) ? samples[i] * 32767.0f : 0.0f;
                    // The clamp comes before the cast, since converting an out-of-range float to
                    // short is undefined: 1.5 scales to 49150.5 and is held at 32767, while 0.5
                    // gives 16383.5 and then 16383.
                    const auto v = static_cast<short>(std::clamp(scaled, -32768.0f, 32767.0f));
                    put(out, &v, sizeof v);
                }
            }
        }
        done += n;
    }
    if (!ok) return m;
    m.result = kAiffOK;
    return m;
}

int convert2Aiff(const char* path, const void* samples, int count, int channels, int bits, int loopStart,
                 int loopEnd, float sampleRate, int* marker1, int* marker2) {
    Closer file{path ? AIFF_OpenFile(path, F_WRONLY) : nullptr};
    // A file that cannot be created is a failure.
    if (!file.ref) return kAiffFailed;
    if (AIFF_SetAudioFormat(file.ref, channels, static_cast<double>(sampleRate), bits) < 1) return kAiffFailed;
    // Returning here still closes the handle through the guard; the format is already set, so the
    // file gets a header and no samples.
    if (count < 0 || (count > 0 && !samples)) return kAiffFailed;
    if (AIFF_StartWritingSamples(file.ref) > 0) {
        // The count is in sample points, not frames: 1000 frames of 16-bit stereo are a count of
        // 2000 and 4000 bytes.
        const std::size_t bytes = static_cast<std::size_t>(bits / 8) * static_cast<std::size_t>(count);
        if (AIFF_WriteSamples(file.ref, samples, bytes) < 1) return kAiffFailed;
        if (AIFF_EndWritingSamples(file.ref) < 1) return kAiffFailed;
    }
    if (loopStart != kAiffNoLoop && loopEnd > loopStart) {
        bool ok = AIFF_StartWritingMarkers(file.ref) > 0;
        if (ok) {
            if (marker1) *marker1 = loopStart;
            if (marker2) *marker2 = loopEnd;
            ok = AIFF_WriteMarker(file.ref, static_cast<std::uint64_t>(loopStart), "loop begin") > 0;
            if (ok) {
                AIFF_WriteMarker(file.ref, static_cast<std::uint64_t>(loopEnd), "loop end");
                ok = AIFF_EndWritingMarkers(file.ref) > 0;
            }
        }
        // A marker failure is logged and does not fail the call; the samples are still written at
        // the close.
        if (!ok) KernelLog::print("ERROR: Could not set loop markers!.");
    }
    const AIFF_Ref ref = file.ref;
    // Disarms the guard so that the handle is closed once, here, where the result can be returned.
    file.ref = nullptr;
    return AIFF_CloseFile(ref) > 0 ? kAiffOK : kAiffFailed;
}

// Leaves the handle open: the caller owns it, and the markers reach the file when it is closed. No
// sample block may be open at this point.
int setMarkers(AIFF_Ref ref, int loopStart, int loopEnd, int* marker1, int* marker2) {
    if (!ref || AIFF_StartWritingMarkers(ref) < 1) return kAiffFailed;
    if (marker1) *marker1 = loopStart;
    if (marker2) *marker2 = loopEnd;
    // A negative start or end is written as frame 0, since the cast to unsigned would otherwise
    // turn it into a huge position.
    const int begin = AIFF_WriteMarker(ref, static_cast<std::uint64_t>(std::max(0, loopStart)), "loop begin");
    if (begin < 1) return begin;
    AIFF_WriteMarker(ref, static_cast<std::uint64_t>(std::max(0, loopEnd)), "loop end");
    return AIFF_EndWritingMarkers(ref) > 0 ? kAiffOK : kAiffFailed;
}

namespace hallmemory {
void* fftwf_kernel_malloc(std::size_t size) { return std::malloc(size); }
void fftwf_kernel_free(void* p) { std::free(p); }
// Passes through the kernel function, so blocks from either allocator may go to either free. The
// memory is uninitialised, aligned as malloc aligns it, and null when none is available.
void* fftwf_malloc(std::size_t size) { return fftwf_kernel_malloc(size); }
void fftwf_free(void* p) { fftwf_kernel_free(p); }
}  // namespace hallmemory

}  // namespace zq
