#pragma once
// Sample data read from audio files and shared process-wide by path, so every sampler that plays the
// same file holds one copy of it. 16-bit recordings stay 16-bit in memory (the voice converts them to
// float as it plays); other formats are held as float. A decoded copy of every sample is kept in a cache
// file in the user's private cache folder, from which later loads read it without decoding; in the
// loading mode "as needed" only each sample's head is read at load and the rest on a background thread
// once a voice asks for it, while the sample can already play (see docs/sample-loading.md).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/sampler/SamplerKinds.h"
#include "platform/foundation/Result.h"

namespace av {

enum class SampleFormat : std::uint32_t { float32 = 1, int16 = 2 };

struct SampleDecoder;
struct SampleSource;

// One decoded sample: interleaved frames of one or two channels, as 16-bit integers or floats.
struct SampleData {
    SampleData() = default;
    ~SampleData();
    SampleData(const SampleData&) = delete;
    SampleData& operator=(const SampleData&) = delete;

    std::string path;                // absolute path it was read from
    SampleFormat format = SampleFormat::float32;
    std::vector<float> frames;       // float32 data read whole: interleaved, `channels` values per frame
    std::vector<std::int16_t> pcm16; // int16 data read whole
    std::uint32_t channels = 1;      // 1 or 2 (further channels of a file are dropped)
    std::int64_t frameCount = 0;
    double sampleRate = 44100;
    // Loop points of the file's instrument chunk, when it has one (frames, end inclusive).
    bool hasFileLoop = false;
    std::int64_t fileLoopStart = 0;
    std::int64_t fileLoopEnd = 0;
    LoopMode fileLoopMode = LoopMode::forward;
    int fileRootKey = -1;            // instrument chunk base note, -1 when absent

    // The first value of the data, `frameCount * channels` values of `format`.
    const void* values() const {
        if (loaded_) return loaded_;
        return format == SampleFormat::int16 ? static_cast<const void*>(pcm16.data()) : frames.data();
    }
    // Frames [0, readyFrames()) are in memory; the render thread reads no further. All of them unless
    // the sample is still being loaded.
    std::int64_t readyFrames() const { return loaded_ ? ready_.load(std::memory_order_acquire) : frameCount; }
    std::size_t bytesPerFrame() const { return channels * (format == SampleFormat::int16 ? 2u : 4u); }
    // A value as float (tests and tools): frame `i`, channel `c`, within the ready frames.
    float valueAt(std::int64_t i, std::uint32_t c) const;
    // Asks the background reader to read this sample next; the render thread calls it when a voice
    // needs frames that are not in memory yet.
    void want() const;

private:
    friend class SampleCache;
    void* loaded_ = nullptr;          // anonymous memory filled from the cache file, when not read whole
    std::size_t loadedBytes_ = 0;
    std::atomic<std::int64_t> ready_{0};
    mutable std::atomic<bool> wanted_{false};
};

class SampleCache {
public:
    static SampleCache& shared();

    // How a sample's data comes into memory: read whole before `load` returns; or only its head at load
    // and the rest once a voice asks for it, read by the background reader (what a program that plays in
    // real time uses; a sample without a cache file is decoded whole there anyway, to write that file);
    // or only its head at load and the rest once a voice asks for it, read by `readWanted` (offline
    // renders, which call it between render calls).
    enum class Loading { whole, asNeeded, onDemand };
    void setLoading(Loading loading) { loading_.store(loading); }
    Loading loading() const { return loading_.load(); }

    // The sample at `path`, read on first use and shared while anyone holds it, whatever path reaches
    // the file (it is kept under its real path). A file changed on disk (size or modification time) is
    // read again.
    fnd::Result<std::shared_ptr<const SampleData>> load(const std::string& path);

    // Reads the rest of every sample a voice has asked for since the last call, on the calling thread.
    // Cheap when none has been asked for.
    void readWanted();

    // Waits until the background reader has read every sample a voice asked for and every one decoded
    // from its source (it reads no other), at most `seconds`; true when done.
    bool waitUntilLoaded(double seconds);

    // Times the background reader woke from its sleep to look for work (for tests: it sleeps while
    // nothing is asked).
    static std::uint64_t readerWakes();

    // Holds the background reader before its next read, and lets it go on (for tests of what plays
    // while a sample is still being loaded).
    void holdReader(bool held);

    // Samples resident now (held by at least one instrument) and the bytes of their data in memory.
    std::size_t residentCount();
    std::size_t residentBytes();

    // Times a voice needed frames that were not in memory yet (it played silence for them).
    static std::uint64_t misses();
    static void countMiss();

    // Cache files made or remade since the program started.
    std::uint64_t rebuiltCount() const { return rebuilt_.load(); }

private:
    SampleCache() = default;
    struct Entry {
        std::weak_ptr<const SampleData> data;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
    };
    struct Job {
        std::weak_ptr<SampleData> sample;
        // Where the rest comes from: the cache file (opened only while the reader reads from it) or the
        // source file, decoded as it plays (no cache file yet, or one found damaged).
        std::shared_ptr<SampleSource> source;
        bool asked = false;  // a voice asked for the rest of the sample
    };
    fnd::Result<std::shared_ptr<SampleData>> loadUncached(const std::string& path, std::int64_t size, std::int64_t mtime);
    // A 16-bit sample without a cache file, its head decoded at once and the rest on the background reader,
    // which then writes the cache file; null when the sample is not such a one (it is read whole then).
    std::shared_ptr<SampleData> startDecoding(const std::string& path, const std::string& cachePath, std::int64_t size,
                                              std::int64_t mtime, const std::string& why);
    static std::int64_t decodeFrames(SampleDecoder& decoder, SampleData& sample, std::int64_t from, std::int64_t to);
    // Writes the cache file of a sample decoded from its source; says why it was made unless `quiet`.
    void cacheFileMade(const std::string& cachePath, const SampleData& sample, std::int64_t size, std::int64_t mtime,
                       const std::string& why, bool quiet = false);
    void enqueue(Job job);
    void readInBackground();
    std::deque<Job>::iterator nextJob();
    // Whether a sample is still to be read that a voice asked for or that is decoded from its source.
    bool readerHasWork();
    // Reads the next chunk of a job's sample; false when that job is done.
    bool advance(const Job& job, const std::shared_ptr<SampleData>& sample, std::int64_t& ready);
    bool readChunk(SampleSource& source, const std::shared_ptr<SampleData>& sample, std::int64_t& ready);
    bool decodeChunk(SampleDecoder& decoder, const std::shared_ptr<SampleData>& sample, std::int64_t& ready);
    // The cache file could not give the rest of the sample (`why`): says so, and decodes the rest from
    // the source file instead, from the frames already in memory on.
    bool decodeRestFromSource(SampleSource& source, const std::shared_ptr<SampleData>& sample, std::int64_t& ready,
                              const std::string& why, bool removeFile);

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::atomic<Loading> loading_{Loading::whole};
    std::atomic<std::uint64_t> rebuilt_{0};
    // The background reader: jobs in the order they came, the wanted ones first.
    std::mutex jobsMutex_;
    std::condition_variable jobsDone_;
    std::condition_variable readerResumed_;
    bool readerHeld_ = false;
    std::deque<Job> jobs_;
    bool readerRunning_ = false;
};

// Reads one audio file (AIFF, AIFF-C, WAV, CAF, FLAC, ...) whole, without any cache: 16-bit PCM as
// int16, anything else as float.
fnd::Result<std::shared_ptr<SampleData>> readSampleFile(const std::string& path);

// The private cache folder of this user ($XDG_CACHE_HOME/zov-quintara, else ~/.cache/zov-quintara), made
// with mode 0700 and refused unless it is a real folder owned by the user that others cannot write in.
// With neither variable set, a private folder made for this process under the temporary folder (never a
// shared, predictable name), removed when the program ends. Empty (with the reason in `why`) when no
// such folder can be had.
std::string privateCacheFolder(std::string* why = nullptr);

// Makes a folder (and its parents) private to the user: mode 0700, owned by the user, no symbolic link
// (fnd::makePrivatePath); with `narrow` false a folder already there keeps its mode.
bool makePrivateFolder(const std::string& path, std::string* why = nullptr, bool narrow = true);

// Where decoded samples are cached: `<privateCacheFolder()>/samples`, or ZQ_SAMPLE_CACHE when set
// ("off" keeps no cache files). Empty for none, also when the user has no cache folder of their own;
// `why` then says why there is none (left empty for "off").
std::string sampleCacheFolder(std::string* why = nullptr);

// The cache file of a sample file (empty when no cache is kept): one for every path that reaches the file.
std::string sampleCacheFile(const std::string& source);

// The status of a sample refused for what its file says: a file that reads, but whose sound would be
// wrong. Instruments keep the zones that play it silent.
constexpr int kSampleRefused = static_cast<int>(au::fourCC("dta?"));  // an invalid file
// Sample rates a sample may state.
constexpr double kMinSampleRate = 1000;
constexpr double kMaxSampleRate = 384000;
// Channels a sample may declare (the first two are played): as many as the file reader takes at all, so
// a header claiming more is called what it is rather than a file cut short.
constexpr int kMaxSampleChannels = 1024;

// Checks the header of an AIFF or AIFF-C file before it is read: a sample rate from 1 kHz to 384 kHz (not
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
    int bits = 24;                    // 16 or 24
};
fnd::Result<void> writeSampleFile(const std::string& path, const float* interleaved, std::int64_t frameCount,
                                  int channels, int sampleRate, const SampleFileInfo& info = {});

// Writes interleaved 16-bit frames as they are into a 16-bit WAV file.
fnd::Result<void> writeSampleFile16(const std::string& path, const std::int16_t* interleaved, std::int64_t frameCount,
                                    int channels, int sampleRate);

}  // namespace av
