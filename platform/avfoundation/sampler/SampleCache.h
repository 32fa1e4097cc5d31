#pragma once
// Sample data read from audio files, converted to float once and shared process-wide by path, so
// every sampler that plays the same file holds one copy of it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/sampler/SamplerKinds.h"
#include "platform/foundation/Result.h"

namespace av {

// One decoded sample: interleaved float frames, one or two channels.
struct SampleData {
    std::string path;                // absolute path it was read from
    std::vector<float> frames;       // interleaved, `channels` values per frame
    std::uint32_t channels = 1;      // 1 or 2 (further channels of a file are dropped)
    std::int64_t frameCount = 0;
    double sampleRate = 44100;
    // Loop points of the file's instrument chunk, when it has one (frames, end inclusive).
    bool hasFileLoop = false;
    std::int64_t fileLoopStart = 0;
    std::int64_t fileLoopEnd = 0;
    LoopMode fileLoopMode = LoopMode::forward;
    int fileRootKey = -1;            // instrument chunk base note, -1 when absent
};

class SampleCache {
public:
    static SampleCache& shared();

    // The sample at `path`, read on first use and shared while anyone holds it. A file changed on disk
    // (size or modification time) is read again.
    fnd::Result<std::shared_ptr<const SampleData>> load(const std::string& path);

    // Samples resident now (held by at least one instrument) and their float data in bytes.
    std::size_t residentCount();
    std::size_t residentBytes();

private:
    struct Entry {
        std::weak_ptr<const SampleData> data;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Reads one audio file (AIFF, AIFF-C, WAV, CAF, FLAC, ...) without the cache.
fnd::Result<std::shared_ptr<SampleData>> readSampleFile(const std::string& path);

// The status of a sample refused for what its file says: a file that reads, but whose sound would be
// wrong. Instruments keep the zones that play it silent.
constexpr int kSampleRefused = static_cast<int>(au::fourCC("dta?"));  // an invalid file
// Highest sample rate a sample may state.
constexpr double kMaxSampleRate = 1'000'000;

// Checks the header of an AIFF or AIFF-C file before it is read: a sample rate from 1 Hz to 1 MHz (not
// 0, NaN or infinite), at least one channel, and every chunk and all the sound its COMM chunk counts
// inside the file. Other files pass; their reader judges them.
fnd::Result<void> checkAiffFile(const std::string& path);

// Writes interleaved float frames as a 24-bit AIFF or WAV file (by extension; ".wav" is WAV, anything
// else AIFF), with an instrument chunk when a root key or a loop is given (libsndfile writes that chunk
// into WAV files only). For tools, loaders and tests.
struct SampleFileInfo {
    int rootKey = -1;                 // -1: no base note
    bool loop = false;
    std::int64_t loopStart = 0;
    std::int64_t loopEnd = 0;         // inclusive
};
fnd::Result<void> writeSampleFile(const std::string& path, const float* interleaved, std::int64_t frameCount,
                                  int channels, int sampleRate, const SampleFileInfo& info = {});

}  // namespace av
