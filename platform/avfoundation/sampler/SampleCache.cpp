#include "platform/avfoundation/sampler/SampleCache.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
// Header only: the hash is inlined, no library is loaded for it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PrivateFolder.h"

#include "platform/audiotoolbox/MusicSequence.h"

namespace av {

namespace {
// Longest sample we accept: 5 minutes at 192 kHz, far above any instrument sample, so no file can make
// us hold unbounded memory.
constexpr std::int64_t kMaxFrames = std::int64_t(192000) * 60 * 5;

// Wakes the background reader, which sleeps while nothing is asked of it: posted when a voice asks for a
// sample (on the render thread: a semaphore's post neither blocks nor takes a lock), when a sample comes
// to be read and when one is let go. The reader takes every post made while it looked for work at once.
struct ReaderWake {
    sem_t sem;
    ReaderWake() { ::sem_init(&sem, 0, 0); }
    void post() { ::sem_post(&sem); }
    void wait() {
        while (::sem_wait(&sem) != 0 && errno == EINTR) {
        }
        while (::sem_trywait(&sem) == 0) {
        }
    }
};
ReaderWake readerWake;
std::atomic<std::uint64_t> readerWakeCount{0};

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The 80-bit extended float of an AIFF COMM chunk, NaN and infinities included.
double extendedToDouble(const unsigned char* p) {
    const bool negative = p[0] & 0x80;
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | p[2 + i];
    double value;
    if (exponent == 0x7FFF) {
        value = (mantissa << 1) == 0 ? HUGE_VAL : std::nan("");
    } else {
        value = std::ldexp(double(mantissa), exponent - 16383 - 63);
    }
    return negative ? -value : value;
}

// Bytes per sample frame of an AIFF-C compression type whose data is stored sample by sample; 0 for
// the others, whose size cannot be checked from the header.
int storedSampleBytes(const unsigned char* type, int bits) {
    const auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };
    if (is("NONE") || is("twos") || is("sowt") || is("raw ")) return (bits + 7) / 8;
    if (is("fl32") || is("FL32")) return 4;
    if (is("fl64") || is("FL64")) return 8;
    if (is("ulaw") || is("ULAW") || is("alaw") || is("ALAW")) return 1;
    return 0;
}

// The path of the file `path` names with no link or "." / ".." left; `path` itself when that cannot be
// told (no such file).
std::string realPathOf(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

// Opens a file for reading without blocking on a FIFO or device, and checks on the opened descriptor
// that it is a regular file. -1 with the reason in `why` otherwise.
int openRegular(const std::string& path, std::string& why, std::int64_t* size = nullptr, std::int64_t* mtime = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (size) *size = st.st_size;
    if (mtime) *mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return fd;
}

}  // namespace

fnd::Result<void> checkAiffFile(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        return fnd::Error{kSampleRefused, fmt::format("refused sample \"{}\": {}", path, why)};
    };
    std::string why;
    const int fd = openRegular(path, why);
    if (fd < 0) return {};  // the reader says why it cannot open it
    std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
    if (!f) {
        ::close(fd);
        return {};
    }
    unsigned char head[12];
    if (std::fread(head, 1, 12, f.get()) != 12 || std::memcmp(head, "FORM", 4) != 0) return {};
    const bool aifc = std::memcmp(head + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(head + 8, "AIFF", 4) != 0) return {};
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return refuse("its size cannot be read");
    const long fileSize = std::ftell(f.get());
    bool haveComm = false, haveSound = false;
    std::uint32_t frames = 0;
    int channels = 0, bits = 0, frameBytes = 0;
    std::uint64_t soundBytes = 0;
    double rate = 0;
    long at = 12;
    // A bounded number of chunks; each must lie inside the file.
    for (int chunk = 0; chunk < 4096 && fileSize - at >= 8; ++chunk) {
        unsigned char ch[8];
        if (std::fseek(f.get(), at, SEEK_SET) != 0 || std::fread(ch, 1, 8, f.get()) != 8) break;
        const std::uint32_t size = be32(ch + 4);
        const std::string id(reinterpret_cast<const char*>(ch), 4);
        if (std::uint64_t(size) > std::uint64_t(fileSize - at - 8))
            return refuse(fmt::format("the file is cut short: its \"{}\" chunk holds {} bytes, the file has {} left",
                                      id, size, fileSize - at - 8));
        if (id == "COMM") {
            unsigned char comm[22] = {};
            const std::size_t want = aifc ? 22 : 18;
            if (size < want || std::fread(comm, 1, want, f.get()) != want) return refuse("its COMM chunk is too short");
            channels = (comm[0] << 8) | comm[1];
            frames = be32(comm + 2);
            bits = (comm[6] << 8) | comm[7];
            rate = extendedToDouble(comm + 8);
            frameBytes = channels * (aifc ? storedSampleBytes(comm + 18, bits) : (bits + 7) / 8);
            haveComm = true;
        } else if (id == "SSND") {
            unsigned char offset[4];
            if (size < 8 || std::fread(offset, 1, 4, f.get()) != 4) return refuse("its SSND chunk is too short");
            const std::uint64_t skip = be32(offset);
            soundBytes = size - 8 > skip ? size - 8 - skip : 0;
            haveSound = true;
        }
        at += 8 + long(size) + long(size & 1);
    }
    if (!haveComm) return refuse("it has no COMM chunk");
    if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate))
        return refuse(fmt::format("its sample rate {} Hz is not between {} Hz and {} Hz", rate, kMinSampleRate,
                                  kMaxSampleRate));
    if (channels < 1) return refuse("it has no channels");
    if (channels > kMaxSampleChannels)
        return refuse(fmt::format("it declares {} channels, more than a sample may have ({})", channels, kMaxSampleChannels));
    if (frames > 0 && !haveSound) return refuse("the file is cut short: it has no SSND chunk");
    if (frameBytes > 0 && soundBytes < std::uint64_t(frames) * std::uint64_t(frameBytes))
        return refuse(fmt::format("the file is cut short: {} frames need {} bytes of sound, it holds {}", frames,
                                  std::uint64_t(frames) * std::uint64_t(frameBytes), soundBytes));
    return {};
}

namespace {

std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The container a file's name says it is, 0 for names that say none we know.
int formatNamedBy(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF;
    if (ext == ".wav" || ext == ".wave") return SF_FORMAT_WAV;
    if (ext == ".caf") return SF_FORMAT_CAF;
    if (ext == ".flac") return SF_FORMAT_FLAC;
    if (ext == ".ogg" || ext == ".oga") return SF_FORMAT_OGG;
    return 0;
}

bool sameContainer(int named, int major) {
    if (named == SF_FORMAT_WAV) return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    return named == major;
}

const char* containerName(int major) {
    switch (major) {
        case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_RF64: return "WAV";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_CAF: return "CAF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return "Ogg";
        default: return "another format";
    }
}

// Bytes one stored value takes for the encodings stored value by value; 0 for compressed ones.
int storedBytes(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

}  // namespace

SampleData::~SampleData() {
    if (!loaded_) return;
    ::munmap(loaded_, loadedBytes_);
    // The background reader lets go of the sample's file.
    if (ready_.load(std::memory_order_relaxed) < frameCount) readerWake.post();
}

float SampleData::valueAt(std::int64_t i, std::uint32_t c) const {
    if (i < 0 || i >= readyFrames() || c >= channels) return 0.0f;
    const std::size_t at = std::size_t(i) * channels + c;
    if (format == SampleFormat::int16) return float(static_cast<const std::int16_t*>(values())[at]) * (1.0f / 32768.0f);
    return static_cast<const float*>(values())[at];
}

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// A RIFF WAVE file whose chunks run past its end is cut short (the reader would play what is left).
// A size of 0xFFFFFFFF is a streaming writer's "up to the end" and passes.
fnd::Result<void> checkWavFd(int fd, std::int64_t fileSize, const std::string& path) {
    unsigned char head[12];
    if (::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {};
    std::int64_t at = 12;
    for (int chunk = 0; chunk < 4096 && fileSize - at >= 8; ++chunk) {
        unsigned char ch[8];
        if (::pread(fd, ch, 8, at) != 8) break;
        const std::uint32_t size = le32(ch + 4);
        if (size != 0xFFFFFFFFu && std::int64_t(size) > fileSize - at - 8)
            return fnd::Error{kSampleRefused,
                              fmt::format("refused sample \"{}\": the file is cut short: its \"{}\" chunk holds {} bytes, "
                                          "the file has {} left",
                                          path, std::string(reinterpret_cast<const char*>(ch), 4), size, fileSize - at - 8)};
        // The format chunk's channels and rate, said plainly: libsndfile only calls such a header incomplete.
        if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 16 && size != 0xFFFFFFFFu) {
            unsigned char fmtChunk[8];
            if (::pread(fd, fmtChunk, 8, at + 8) == 8) {
                const unsigned channels = unsigned(fmtChunk[2]) | (unsigned(fmtChunk[3]) << 8);
                const std::uint32_t rate = le32(fmtChunk + 4);
                if (channels < 1)
                    return fnd::Error{kSampleRefused, fmt::format("refused sample \"{}\": it has no channels", path)};
                if (channels > kMaxSampleChannels)
                    return fnd::Error{kSampleRefused,
                                      fmt::format("refused sample \"{}\": it declares {} channels, more than a sample "
                                                  "may have ({})",
                                                  path, channels, kMaxSampleChannels)};
                if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate))
                    return fnd::Error{kSampleRefused,
                                      fmt::format("refused sample \"{}\": its sample rate {} Hz is not between {} Hz "
                                                  "and {} Hz",
                                                  path, rate, kMinSampleRate, kMaxSampleRate)};
            }
        }
        if (size == 0xFFFFFFFFu) break;
        at += 8 + std::int64_t(size) + std::int64_t(size & 1);
    }
    return {};
}

// A sample file opened with libsndfile and checked: what it says about itself is sound. Shared by the
// whole read and by the decoding of a sample while it already plays.
struct OpenedSample {
    std::unique_ptr<SNDFILE, SndFileCloser> file;
    SF_INFO info{};
    int subtype = 0;
    bool compressed = false;
};

fnd::Result<std::shared_ptr<OpenedSample>> openSampleFile(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        return fnd::Error{kSampleRefused, fmt::format("refused sample \"{}\": {}", path, why)};
    };
    const auto unreadable = [&](const std::string& why) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("cannot read sample \"{}\": {}", path, why)};
    };
    std::string why;
    std::int64_t fileSize = 0;
    const int fd = openRegular(path, why, &fileSize);
    if (fd < 0) return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot read sample \"{}\": {}", path, why)};
    if (fileSize == 0) {
        ::close(fd);
        return refuse("the file is empty (0 bytes)");
    }
    if (auto checked = checkAiffFile(path); !checked) {
        ::close(fd);
        return checked.error();
    }
    if (auto checked = checkWavFd(fd, fileSize, path); !checked) {
        ::close(fd);
        return checked.error();
    }
    auto opened = std::make_shared<OpenedSample>();
    SF_INFO& info = opened->info;
    // libsndfile closes the descriptor with the file.
    std::unique_ptr<SNDFILE, SndFileCloser>& file = opened->file;
    file.reset(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!file) return unreadable(sf_strerror(nullptr));
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (const int named = formatNamedBy(path); named != 0 && !sameContainer(named, major))
        return refuse(fmt::format("its name says {} but it holds {}", containerName(named), containerName(major)));
    if (info.channels < 1) return refuse("it has no channels");
    if (info.channels > kMaxSampleChannels)
        return refuse(fmt::format("it declares {} channels, more than a sample may have ({})", info.channels,
                                  kMaxSampleChannels));
    if (!(info.samplerate >= kMinSampleRate && info.samplerate <= kMaxSampleRate))
        return refuse(fmt::format("its sample rate {} Hz is not between {} Hz and {} Hz", info.samplerate,
                                  kMinSampleRate, kMaxSampleRate));
    if (info.frames < 0) return refuse("its length is negative");
    // A file that stores values one by one holds no more frames than its size allows; compressed ones
    // may claim anything, and are read as their frames come, never sized by the claim.
    const bool compressed = major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || storedBytes(subtype) == 0;
    if (!compressed &&
        std::uint64_t(info.frames) * std::uint64_t(info.channels) * std::uint64_t(storedBytes(subtype)) >
            std::uint64_t(fileSize))
        return refuse(fmt::format("its header claims {} frames, more than its {} bytes can hold", info.frames, fileSize));
    if (info.frames > kMaxFrames)
        return refuse(fmt::format("its header claims {} frames, more than a sample may have ({})", info.frames, kMaxFrames));
    opened->subtype = subtype;
    opened->compressed = compressed;
    return opened;
}

// The instrument chunk's root key and first loop, when the file has them and the loop lies within
// `frames`.
void readInstrumentChunk(SNDFILE* file, std::int64_t frames, SampleData& data) {
    SF_INSTRUMENT inst{};
    if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE) return;
    if (inst.basenote > 0) data.fileRootKey = int(inst.basenote);
    if (inst.loop_count > 0 && inst.loops[0].mode != SF_LOOP_NONE) {
        const std::int64_t s = inst.loops[0].start;
        const std::int64_t e = inst.loops[0].end;
        if (s >= 0 && e > s && e < frames) {
            data.hasFileLoop = true;
            data.fileLoopStart = s;
            data.fileLoopEnd = e;
            data.fileLoopMode = inst.loops[0].mode == SF_LOOP_ALTERNATING ? LoopMode::alternating
                                : inst.loops[0].mode == SF_LOOP_BACKWARD  ? LoopMode::backward
                                                                          : LoopMode::forward;
        }
    }
}

}  // namespace

fnd::Result<std::shared_ptr<SampleData>> readSampleFile(const std::string& path) {
    const auto unreadable = [&](const std::string& why) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("cannot read sample \"{}\": {}", path, why)};
    };
    const auto refuse = [&](const std::string& why) {
        return fnd::Error{kSampleRefused, fmt::format("refused sample \"{}\": {}", path, why)};
    };
    auto opened = openSampleFile(path);
    if (!opened) return opened.error();
    const SF_INFO& info = (*opened)->info;
    const int subtype = (*opened)->subtype;
    std::unique_ptr<SNDFILE, SndFileCloser>& file = (*opened)->file;

    auto data = std::make_shared<SampleData>();
    data->path = path;
    data->sampleRate = info.samplerate;
    data->channels = std::uint32_t(std::min(info.channels, 2));
    data->format = subtype == SF_FORMAT_PCM_16 ? SampleFormat::int16 : SampleFormat::float32;
    const std::size_t kept = data->channels;
    const std::size_t all = std::size_t(info.channels);

    // Read in blocks of the file's layout as they come, keeping the first one or two channels. A file
    // that stores values one by one holds the frames its header claims (checked against its size when
    // opened), so its buffer is sized once; a compressed one's grows as its frames come.
    constexpr sf_count_t kBlock = 4096;
    std::int64_t done = 0;
    const auto readAll = [&](auto& out, auto readBlock, auto keep) -> fnd::Result<void> {
        using Value = typename std::decay_t<decltype(out)>::value_type;
        if (!(*opened)->compressed) out.reserve(std::size_t(info.frames) * kept);
        std::vector<Value> block(std::size_t(kBlock) * all);
        for (;;) {
            const sf_count_t got = readBlock(block.data(), kBlock);
            if (got <= 0) break;
            if (done + got > kMaxFrames) return refuse(fmt::format("it holds more frames than a sample may have ({})", kMaxFrames));
            const std::size_t at = out.size();
            out.resize(at + std::size_t(got) * kept);
            Value* to = out.data() + at;
            for (std::size_t i = 0; i < std::size_t(got); ++i)
                for (std::size_t c = 0; c < kept; ++c) to[i * kept + c] = keep(block[i * all + c]);
            done += got;
        }
        out.shrink_to_fit();
        return {};
    };
    fnd::Result<void> read;
    if (data->format == SampleFormat::int16) {
        read = readAll(
            data->pcm16, [&](std::int16_t* to, sf_count_t n) { return sf_readf_short(file.get(), to, n); },
            [](std::int16_t v) { return v; });
    } else {
        // Non-finite values would poison the mix: silence instead.
        read = readAll(
            data->frames, [&](float* to, sf_count_t n) { return sf_readf_float(file.get(), to, n); },
            [](float v) { return std::isfinite(v) ? v : 0.0f; });
    }
    if (!read) return read.error();
    data->frameCount = done;
    if (done == 0) return unreadable("no audio frames");

    readInstrumentChunk(file.get(), done, *data);
    return data;
}

// ---- private folders ----

namespace {

// Makes `path` (its parents as needed) and checks that it is a folder of ours that others cannot write
// in; a folder of ours that others can only read or enter is narrowed to 0700.
bool makePrivate(const std::string& path, std::string& why, bool narrow = true) {
    why = fnd::makePrivatePath(path, narrow);
    return why.empty();
}

// The user's own cache base ($XDG_CACHE_HOME, else ~/.cache), empty without either; `from` names the
// variable it came from.
std::string userCacheBase(const char** from = nullptr) {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        if (from) *from = "XDG_CACHE_HOME";
        return xdg;
    }
    if (from) *from = "HOME";
    if (const char* home = std::getenv("HOME"); home && *home == '/') return (std::filesystem::path(home) / ".cache").string();
    return {};
}

// Why a cache base cannot hold the cache folder (empty when it can): the nearest of it and its parents
// that is there is not a folder.
std::string cacheBaseProblem(const std::string& base, const char* from) {
    std::error_code ec;
    for (std::filesystem::path p(base); !p.empty(); p = p.parent_path()) {
        const auto status = std::filesystem::status(p, ec);
        if (std::filesystem::exists(status)) {
            if (std::filesystem::is_directory(status)) return {};
            return fmt::format("\"{}\" ({}) is not a folder", fnd::printable(p.string()), from);
        }
        if (p == p.parent_path()) break;
    }
    return {};
}

}  // namespace

std::string privateCacheFolder(std::string* why) {
    std::string reason;
    std::string folder;
    const char* from = nullptr;
    if (const std::string base = userCacheBase(&from); !base.empty()) {
        if (const std::string problem = cacheBaseProblem(base, from); !problem.empty()) {
            if (why) *why = problem;
            return {};
        }
        folder = (std::filesystem::path(base) / "zov-quintara").string();
    } else {
        // No home at all: a folder of this process's own, never a shared predictable name; removed when
        // the program ends.
        static const std::string own = [] {
            std::string pattern = (std::filesystem::temp_directory_path() / "zov-quintara-cache-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) return std::string();
            static std::string removeAtExit;
            removeAtExit = pattern;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(removeAtExit, ec);
            });
            return pattern;
        }();
        if (own.empty()) {
            if (why) *why = "no home folder and no temporary folder for a private cache";
            return {};
        }
        folder = own;
    }
    if (!makePrivate(folder, reason)) {
        if (why) *why = reason;
        return {};
    }
    return folder;
}

bool makePrivateFolder(const std::string& path, std::string* why, bool narrow) {
    std::string reason;
    const bool ok = makePrivate(path, reason, narrow);
    if (!ok && why) *why = reason;
    return ok;
}

std::string sampleCacheFolder(std::string* why) {
    if (const char* chosen = std::getenv("ZQ_SAMPLE_CACHE"); chosen && *chosen) {
        if (std::strcmp(chosen, "off") == 0) return {};
        return chosen;
    }
    // Without a cache folder of the user's own a cache would not outlive the program: none is kept.
    if (userCacheBase().empty()) {
        if (why) *why = "neither XDG_CACHE_HOME nor HOME names a folder to keep it in";
        return {};
    }
    const std::string base = privateCacheFolder(why);
    return base.empty() ? std::string() : (std::filesystem::path(base) / "samples").string();
}

// ---- cache files ----

namespace {

// Frames of every sample read at load in the loading mode "as needed": what plays while the rest comes.
constexpr double kHeadSeconds = 0.2;
// What the background reader reads at a time.
constexpr std::size_t kChunkBytes = std::size_t(256) << 10;

// A cache file: this header, then the checksums of the data's parts (padded to a whole page), then the
// decoded values (native byte order). The data is checked part by part as it is read: the head (what
// loading as needed reads at load), then parts of `partFrames` (what the background reader reads at a
// time), so a damaged file is noticed before any of its values play.
struct CacheHeader {
    char magic[8];
    std::uint32_t byteOrder;
    std::uint32_t version;
    std::uint32_t format;
    std::uint32_t channels;
    std::int64_t frames;
    std::int64_t sourceSize;
    std::int64_t sourceMtime;
    double sampleRate;
    std::int32_t rootKey;
    std::uint32_t hasLoop;
    std::int64_t loopStart;
    std::int64_t loopEnd;
    std::uint32_t loopMode;
    std::uint32_t pathLength;
    std::int64_t headFrames;
    std::int64_t partFrames;
    std::int64_t partCount;
    std::uint64_t partsChecksum;  // of the checksums that follow the header
    char path[3968];
    std::uint64_t checksum;  // of every byte before it
};
static_assert(sizeof(CacheHeader) == 4096 && offsetof(CacheHeader, checksum) == 4088);
constexpr char kMagic[8] = {'Z', 'Q', 'S', 'M', 'P', 'L', '\r', '\n'};
constexpr std::uint32_t kVersion = 2;
constexpr std::int64_t kHeaderBytes = sizeof(CacheHeader);
constexpr std::int64_t kPageBytes = 4096;

std::uint64_t fnv1a(const void* bytes, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The checksum of cache data: XXH3, some ten times faster than reading the bytes from the page cache.
std::uint64_t checksumOf(const void* bytes, std::size_t n) { return XXH3_64bits(bytes, n); }

}  // namespace

// How a sample's values are cut into checked parts, and where they start in the cache file.
struct CacheLayout {
    std::int64_t frames = 0, headFrames = 0, partFrames = 0, partCount = 0, dataOffset = 0;
    std::int64_t partStart(std::int64_t part) const {
        return part == 0 ? 0 : std::min(frames, headFrames + (part - 1) * partFrames);
    }
    std::int64_t partEnd(std::int64_t part) const { return part == 0 ? headFrames : partStart(part + 1); }
    // The part that starts at `frame` (a frame where a read starts: 0, the head's end, or a part's start).
    std::int64_t partAt(std::int64_t frame) const { return frame < headFrames ? 0 : 1 + (frame - headFrames) / partFrames; }
};

namespace {

CacheLayout cacheLayoutFor(std::int64_t frames, double sampleRate, std::size_t bytesPerFrame) {
    CacheLayout l;
    l.frames = frames;
    l.headFrames = std::min<std::int64_t>(frames, std::int64_t(std::ceil(kHeadSeconds * sampleRate)));
    l.partFrames = std::max<std::int64_t>(1, std::int64_t(kChunkBytes / bytesPerFrame));
    l.partCount = 1 + (frames - l.headFrames + l.partFrames - 1) / l.partFrames;
    const std::int64_t tableBytes = l.partCount * std::int64_t(sizeof(std::uint64_t));
    l.dataOffset = kHeaderBytes + (tableBytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    return l;
}

// Whether parts [first, end) of the values at `values` match their checksums; the first that does not
// in `bad`.
bool partsCheck(const void* values, std::size_t bytesPerFrame, const CacheLayout& l,
                const std::vector<std::uint64_t>& sums, std::int64_t first, std::int64_t end, std::int64_t& bad) {
    for (std::int64_t part = first; part < end; ++part) {
        const std::int64_t from = l.partStart(part), to = l.partEnd(part);
        if (checksumOf(static_cast<const char*>(values) + std::size_t(from) * bytesPerFrame,
                       std::size_t(to - from) * bytesPerFrame) != sums[std::size_t(part)]) {
            bad = part;
            return false;
        }
    }
    return true;
}

bool readAll(int fd, void* into, std::size_t bytes, std::int64_t offset) {
    auto* p = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, p, bytes, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, bytes -= std::size_t(got), offset += got;
    }
    return true;
}

// Reads into a sample's anonymous memory. Its pages are first touched here, in the program: pages that
// the kernel's read brings into being themselves were measured to make the voices' reads of them about
// twice as slow for the rest of the program's life on the virtual machines this runs on.
void touchPages(void* into, std::size_t bytes) {
    auto* p = static_cast<volatile char*>(into);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (page - reinterpret_cast<std::uintptr_t>(into) % page) % page;
    if (bytes > 0) p[0] = 0;
    for (std::size_t at = first; at < bytes; at += page) p[at] = 0;
}

bool readIntoSampleMemory(int fd, void* into, std::size_t bytes, std::int64_t offset) {
    touchPages(into, bytes);
    return readAll(fd, into, bytes, offset);
}

bool writeAll(int fd, const void* from, std::size_t bytes) {
    const auto* p = static_cast<const char*>(from);
    while (bytes > 0) {
        const ssize_t put = ::write(fd, p, bytes);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put, bytes -= std::size_t(put);
    }
    return true;
}

// Opens the cache file of `source` when it matches the source as it is now, with the checksums of its
// parts in `sums` (when given); -1 with the reason ("missing" when there is none) otherwise.
int openCacheFile(const std::string& cachePath, const std::string& source, std::int64_t size, std::int64_t mtime,
                  CacheHeader& h, CacheLayout& layout, std::vector<std::uint64_t>* sums, std::string& why) {
    const int fd = ::open(cachePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "missing" : fmt::format("unreadable ({})", std::strerror(errno));
        return -1;
    }
    const auto fail = [&](std::string reason) {
        why = std::move(reason);
        ::close(fd);
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail("not a file of ours");
    if (st.st_size < kHeaderBytes || !readAll(fd, &h, sizeof h, 0)) return fail("truncated (no whole header)");
    if (std::memcmp(h.magic, kMagic, 8) == 0 && h.byteOrder == 0x01020304 && h.version != kVersion)
        return fail(fmt::format("written in another format (version {})", h.version));
    if (std::memcmp(h.magic, kMagic, 8) != 0 || h.byteOrder != 0x01020304 ||
        h.checksum != checksumOf(&h, offsetof(CacheHeader, checksum)))
        return fail("damaged (its header does not check)");
    if (h.pathLength != source.size() || std::memcmp(h.path, source.data(), source.size()) != 0)
        return fail("stale (made for another file)");
    if (h.sourceSize != size || h.sourceMtime != mtime) return fail("stale (its source changed)");
    if ((h.format != std::uint32_t(SampleFormat::int16) && h.format != std::uint32_t(SampleFormat::float32)) ||
        h.channels < 1 || h.channels > 2 || h.frames < 1 || h.frames > kMaxFrames ||
        !(h.sampleRate >= kMinSampleRate && h.sampleRate <= kMaxSampleRate))
        return fail("damaged (its header does not check)");
    const std::size_t perFrame = h.channels * (h.format == std::uint32_t(SampleFormat::int16) ? 2u : 4u);
    layout = cacheLayoutFor(h.frames, h.sampleRate, perFrame);
    if (h.headFrames != layout.headFrames || h.partFrames != layout.partFrames || h.partCount != layout.partCount)
        return fail("damaged (its header does not check)");
    if (st.st_size != layout.dataOffset + h.frames * std::int64_t(perFrame))
        return fail("truncated (its size does not match its header)");
    if (sums) {
        sums->assign(std::size_t(layout.partCount), 0);
        const std::size_t tableBytes = sums->size() * sizeof(std::uint64_t);
        if (!readAll(fd, sums->data(), tableBytes, kHeaderBytes)) return fail("truncated (no whole header)");
        if (checksumOf(sums->data(), tableBytes) != h.partsChecksum) return fail("damaged (its checksums do not check)");
    }
    return fd;
}

// Removes the temporary files that programs which ended while writing this cache file left behind
// ("<cache file>.<pid>-<n>.tmp" of a process that no longer runs).
void removeLeftTemporaries(const std::string& cachePath) {
    const std::filesystem::path file(cachePath);
    const std::string prefix = file.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove(e.path(), ec);
    }
}

// Writes the decoded sample as the cache file of `source`: to a temporary file of its own, renamed
// over the cache file when complete, so two programs making it at once leave one whole file.
bool writeCacheFile(const std::string& cachePath, const SampleData& s, std::int64_t size, std::int64_t mtime,
                    std::string& why) {
    if (s.path.size() > sizeof(CacheHeader::path)) {
        why = "the path is too long";
        return false;
    }
    const CacheLayout layout = cacheLayoutFor(s.frameCount, s.sampleRate, s.bytesPerFrame());
    // The checksums of the parts, then zeros up to the data.
    std::vector<std::uint64_t> table(std::size_t(layout.dataOffset - kHeaderBytes) / sizeof(std::uint64_t), 0);
    const auto* values = static_cast<const char*>(s.values());
    for (std::int64_t part = 0; part < layout.partCount; ++part) {
        const std::int64_t from = layout.partStart(part), to = layout.partEnd(part);
        table[std::size_t(part)] =
            checksumOf(values + std::size_t(from) * s.bytesPerFrame(), std::size_t(to - from) * s.bytesPerFrame());
    }
    CacheHeader h{};
    std::memcpy(h.magic, kMagic, 8);
    h.byteOrder = 0x01020304;
    h.version = kVersion;
    h.format = std::uint32_t(s.format);
    h.channels = s.channels;
    h.frames = s.frameCount;
    h.sourceSize = size;
    h.sourceMtime = mtime;
    h.sampleRate = s.sampleRate;
    h.rootKey = s.fileRootKey;
    h.hasLoop = s.hasFileLoop;
    h.loopStart = s.fileLoopStart;
    h.loopEnd = s.fileLoopEnd;
    h.loopMode = std::uint32_t(presetNumber(s.fileLoopMode));
    h.pathLength = std::uint32_t(s.path.size());
    h.headFrames = layout.headFrames;
    h.partFrames = layout.partFrames;
    h.partCount = layout.partCount;
    h.partsChecksum = checksumOf(table.data(), std::size_t(layout.partCount) * sizeof(std::uint64_t));
    std::memcpy(h.path, s.path.data(), s.path.size());
    h.checksum = checksumOf(&h, offsetof(CacheHeader, checksum));
    removeLeftTemporaries(cachePath);
    static std::atomic<unsigned> counter{0};
    const std::string temporary = fmt::format("{}.{}-{}.tmp", cachePath, ::getpid(), counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool ok = writeAll(fd, &h, sizeof h) && writeAll(fd, table.data(), table.size() * sizeof(std::uint64_t)) &&
                    writeAll(fd, values, std::size_t(s.frameCount) * s.bytesPerFrame());
    const int err = errno;
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), cachePath.c_str()) != 0) {
        why = std::strerror(ok ? errno : err);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::atomic<std::uint64_t> missCount{0};
std::atomic<bool> anyWanted{false};

}  // namespace

namespace {

// The cache file of the sample at `real` (a path with no link left) in `folder`.
std::string cacheFileIn(const std::string& folder, const std::string& real) {
    return (std::filesystem::path(folder) / fmt::format("{:016x}.pcm", fnv1a(real.data(), real.size()))).string();
}

// The sample cache folder made and checked once for the environment that names it: the samples of a
// model look their cache files up there without checking the folder and its parents again each time.
// Forgotten when a cache file cannot be written there, so the next sample checks it again.
std::mutex checkedFolderMutex;
std::string checkedFolderKey;
std::string checkedFolder;

std::string environmentKey() {
    std::string key;
    for (const char* name : {"ZQ_SAMPLE_CACHE", "XDG_CACHE_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        key += value ? value : "";
        key += '\0';
    }
    return key;
}

std::string checkedSampleCacheFolder(std::string& why) {
    const std::string key = environmentKey();
    {
        std::lock_guard<std::mutex> lock(checkedFolderMutex);
        if (!checkedFolder.empty() && checkedFolderKey == key) return checkedFolder;
    }
    const std::string folder = sampleCacheFolder(&why);
    // A folder the user named (ZQ_SAMPLE_CACHE) is checked but keeps its mode: it may be any folder.
    const char* chosen = std::getenv("ZQ_SAMPLE_CACHE");
    const bool named = chosen && *chosen && folder == chosen;
    if (folder.empty() || !makePrivateFolder(folder, &why, !named)) return {};
    std::lock_guard<std::mutex> lock(checkedFolderMutex);
    checkedFolderKey = key;
    checkedFolder = folder;
    return folder;
}

void forgetCheckedFolder() {
    std::lock_guard<std::mutex> lock(checkedFolderMutex);
    checkedFolder.clear();
}

}  // namespace

std::string sampleCacheFile(const std::string& source) {
    const std::string folder = sampleCacheFolder();
    if (folder.empty()) return {};
    return cacheFileIn(folder, realPathOf(source));
}

void SampleData::want() const {
    if (!wanted_.exchange(true, std::memory_order_relaxed)) {
        anyWanted.store(true, std::memory_order_release);
        readerWake.post();
    }
}

std::uint64_t SampleCache::misses() { return missCount.load(std::memory_order_relaxed); }
void SampleCache::countMiss() { missCount.fetch_add(1, std::memory_order_relaxed); }

SampleCache& SampleCache::shared() {
    // Never destroyed: the background reader may still run while the program exits.
    static SampleCache& cache = *new SampleCache;
    return cache;
}

// What a sample decoded from its source needs until its cache file is written: no cache file yet, or
// the cache file failed while the rest was read. The source file is open only while the reader
// decodes from it.
struct SampleDecoder {
    std::shared_ptr<OpenedSample> opened;
    std::string cachePath;
    std::int64_t size = 0, mtime = 0;  // of the source file when the sample was loaded
    std::string why;    // why the cache file is made ("missing", "stale ...")
    bool said = false;  // a line already said why
    std::vector<short> block;
    std::vector<float> floats;
};

// Where the rest of a sample comes from: its cache file, checked part by part, or its source.
struct SampleSource {
    std::string cachePath;
    std::uint64_t headerChecksum = 0;  // the cache file's as it was at load: the same file when reopened
    CacheLayout layout;
    std::vector<std::uint64_t> sums;
    std::int64_t size = 0, mtime = 0;  // of the source file the cache file was made from
    // The cache file, open only while the reader reads from it, so samples waiting to be asked for hold
    // no descriptor.
    int fd = -1;
    std::shared_ptr<SampleDecoder> decoder;  // set once the rest is decoded from the source file (reader only)
    std::atomic<bool> decoding{false};        // whether it is: read by any thread

    ~SampleSource() { release(); }
    // Closes what is open; the next read opens it again.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (decoder) decoder->opened.reset();
    }
};

namespace {

std::int64_t mtimeOf(const struct stat& st) { return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Opens the source of a sample again to decode its rest from frame `at`: the file as it was when the
// sample was loaded, holding the same kind of values. Empty with the reason in `why` otherwise.
bool reopenSource(SampleDecoder& decoder, const SampleData& sample, std::int64_t at, std::string& why) {
    struct stat st {};
    if (::stat(sample.path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (st.st_size != decoder.size || mtimeOf(st) != decoder.mtime) {
        why = "the file changed since it was loaded";
        return false;
    }
    auto opened = openSampleFile(sample.path);
    if (!opened) {
        why = opened.error().description;
        return false;
    }
    const OpenedSample& o = **opened;
    const bool int16 = o.subtype == SF_FORMAT_PCM_16;
    if (std::uint32_t(std::min(o.info.channels, 2)) != sample.channels ||
        int16 != (sample.format == SampleFormat::int16)) {
        why = "it no longer holds what was loaded";
        return false;
    }
    if (at > 0 && sf_seek(o.file.get(), at, SEEK_SET) != at) {
        // Not seekable: read up to the frame.
        std::vector<float> skip(std::size_t(4096) * std::size_t(o.info.channels));
        for (std::int64_t left = at; left > 0;) {
            const sf_count_t got = sf_readf_float(o.file.get(), skip.data(), std::min<std::int64_t>(left, 4096));
            if (got <= 0) {
                why = "it ends before the frame";
                return false;
            }
            left -= got;
        }
    }
    decoder.opened = *opened;
    return true;
}

}  // namespace

fnd::Result<std::shared_ptr<SampleData>> SampleCache::loadUncached(const std::string& path, std::int64_t size,
                                                                   std::int64_t mtime) {
    std::string why;
    const std::string folder = checkedSampleCacheFolder(why);
    if (folder.empty()) {
        // Said once for each reason (the environment may change while the program runs).
        static std::mutex saidMutex;
        static std::string said;
        {
            std::lock_guard<std::mutex> lock(saidMutex);
            if (!why.empty() && why != said) {
                said = why;
                fnd::Log::writeLine(fmt::format("SampleCache: WARNING: no sample cache ({}); samples are read whole", why));
            }
        }
        return readSampleFile(path);
    }
    const std::string cachePath = cacheFileIn(folder, path);  // `path` is already the real one
    CacheHeader h{};
    CacheLayout layout;
    std::vector<std::uint64_t> sums;
    const int fd = openCacheFile(cachePath, path, size, mtime, h, layout, &sums, why);
    std::shared_ptr<SampleData> data;
    if (fd >= 0) {
        data = std::make_shared<SampleData>();
        data->path = path;
        data->format = SampleFormat(h.format);
        data->channels = h.channels;
        data->frameCount = h.frames;
        data->sampleRate = h.sampleRate;
        data->fileRootKey = h.rootKey;
        data->hasFileLoop = h.hasLoop != 0 && h.loopStart >= 0 && h.loopEnd > h.loopStart && h.loopEnd < h.frames;
        data->fileLoopStart = h.loopStart;
        data->fileLoopEnd = h.loopEnd;
        data->fileLoopMode = h.loopMode == std::uint32_t(presetNumber(LoopMode::alternating)) ? LoopMode::alternating
                             : h.loopMode == std::uint32_t(presetNumber(LoopMode::backward))  ? LoopMode::backward
                                                                                              : LoopMode::forward;
        const std::size_t bytes = std::size_t(h.frames) * data->bytesPerFrame();
        // Anonymous memory, filled from the file: once read it stays in memory, so the render thread never
        // waits for a page of the file.
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ::close(fd);
            return fnd::Error{au::kAudioUnitErr_FormatNotSupported,
                              fmt::format("cannot read sample \"{}\": {}", path, std::strerror(errno))};
        }
        data->loaded_ = memory;
        data->loadedBytes_ = bytes;
        // The head, or everything; each part checked before it may play.
        const std::int64_t parts = loading() == Loading::whole ? layout.partCount : 1;
        const std::int64_t head = layout.partEnd(parts - 1);
        std::int64_t bad = 0;
        if (!readIntoSampleMemory(fd, memory, std::size_t(head) * data->bytesPerFrame(), layout.dataOffset)) {
            why = "truncated (it could not be read whole)";
            data.reset();
        } else if (!partsCheck(memory, data->bytesPerFrame(), layout, sums, 0, parts, bad)) {
            why = fmt::format("damaged (its data does not check from frame {})", layout.partStart(bad));
            ::unlink(cachePath.c_str());
            data.reset();
        }
        ::close(fd);
        if (data) {
            data->ready_.store(head, std::memory_order_release);
            if (head < h.frames) {
                auto source = std::make_shared<SampleSource>();
                source->cachePath = cachePath;
                source->headerChecksum = h.checksum;
                source->layout = layout;
                source->sums = std::move(sums);
                source->size = size;
                source->mtime = mtime;
                enqueue(Job{data, std::move(source)});
            }
            return data;
        }
    }
    // Played live, a sample need not wait for the whole decoding either.
    if (loading() == Loading::asNeeded)
        if (auto playing = startDecoding(path, cachePath, size, mtime, why)) return playing;
    auto read = readSampleFile(path);
    if (!read) return read;
    cacheFileMade(cachePath, **read, size, mtime, why);
    return read;
}

// Writes the cache file of a sample decoded from its source, with one log line.
void SampleCache::cacheFileMade(const std::string& cachePath, const SampleData& sample, std::int64_t size,
                                std::int64_t mtime, const std::string& why, bool quiet) {
    std::string writeWhy;
    if (!writeCacheFile(cachePath, sample, size, mtime, writeWhy)) {
        forgetCheckedFolder();
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            fnd::Log::writeLine(
                fmt::format("SampleCache: WARNING: cannot write the sample cache in \"{}\" ({}); "
                            "samples are read whole",
                            fnd::printable(std::filesystem::path(cachePath).parent_path().string()), writeWhy));
        return;
    }
    rebuilt_.fetch_add(1);
    static std::atomic<bool> saidNew{false};
    if (quiet) return;
    if (why != "missing")
        fnd::Log::writeLine(
            fmt::format("SampleCache: rebuilt the cache of \"{}\": it was {}", fnd::printable(sample.path), why));
    else if (!saidNew.exchange(true))
        fnd::Log::writeLine(fmt::format("SampleCache: decoding samples into \"{}\" on first use",
                                        fnd::printable(std::filesystem::path(cachePath).parent_path().string())));
}

std::shared_ptr<SampleData> SampleCache::startDecoding(const std::string& path, const std::string& cachePath,
                                                       std::int64_t size, std::int64_t mtime, const std::string& why) {
    auto opened = openSampleFile(path);
    if (!opened) return nullptr;  // the whole read says what is wrong
    const OpenedSample& o = **opened;
    if (o.subtype != SF_FORMAT_PCM_16 || o.compressed || o.info.frames < 1) return nullptr;
    auto data = std::make_shared<SampleData>();
    data->path = path;
    data->sampleRate = o.info.samplerate;
    data->channels = std::uint32_t(std::min(o.info.channels, 2));
    data->format = SampleFormat::int16;
    data->frameCount = o.info.frames;
    readInstrumentChunk(o.file.get(), o.info.frames, *data);
    const std::size_t bytes = std::size_t(data->frameCount) * data->bytesPerFrame();
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    data->loaded_ = memory;
    data->loadedBytes_ = bytes;
    auto decoder = std::make_shared<SampleDecoder>();
    decoder->opened = *opened;
    decoder->cachePath = cachePath;
    decoder->size = size;
    decoder->mtime = mtime;
    decoder->why = why;
    const std::int64_t head =
        std::min<std::int64_t>(data->frameCount, std::int64_t(std::ceil(kHeadSeconds * data->sampleRate)));
    if (decodeFrames(*decoder, *data, 0, head) != head) return nullptr;
    // The file is opened again when the reader decodes the rest: a model's samples waiting hold no
    // descriptors.
    decoder->opened.reset();
    data->ready_.store(head, std::memory_order_release);
    if (head < data->frameCount) {
        auto source = std::make_shared<SampleSource>();
        source->cachePath = cachePath;
        source->size = size;
        source->mtime = mtime;
        source->decoder = std::move(decoder);
        source->decoding.store(true, std::memory_order_relaxed);
        enqueue(Job{data, std::move(source)});
    } else {
        cacheFileMade(cachePath, *data, size, mtime, why);
    }
    return data;
}

// Decodes frames [from, to) of a sample into its memory, in order, as the whole read would (the first
// two channels; non-finite floats as silence); the frames it got.
std::int64_t SampleCache::decodeFrames(SampleDecoder& decoder, SampleData& sample, std::int64_t from, std::int64_t to) {
    const std::size_t all = std::size_t(decoder.opened->info.channels), kept = sample.channels;
    constexpr std::int64_t kBlock = 4096;
    SNDFILE* file = decoder.opened->file.get();
    touchPages(static_cast<char*>(sample.loaded_) + std::size_t(from) * sample.bytesPerFrame(),
               std::size_t(to - from) * sample.bytesPerFrame());
    std::int64_t done = from;
    const auto decode = [&](auto* into, auto& block, auto read, auto keep) {
        block.resize(std::size_t(kBlock) * all);
        while (done < to) {
            const sf_count_t got = read(block.data(), std::min(kBlock, to - done));
            if (got <= 0) break;
            for (sf_count_t i = 0; i < got; ++i)
                for (std::size_t c = 0; c < kept; ++c)
                    into[std::size_t(done + i) * kept + c] = keep(block[std::size_t(i) * all + c]);
            done += got;
        }
    };
    if (sample.format == SampleFormat::int16) {
        decode(
            static_cast<std::int16_t*>(sample.loaded_), decoder.block,
            [&](short* to, sf_count_t n) { return sf_readf_short(file, to, n); },
            [](short v) { return std::int16_t(v); });
    } else {
        decode(
            static_cast<float*>(sample.loaded_), decoder.floats,
            [&](float* to, sf_count_t n) { return sf_readf_float(file, to, n); },
            [](float v) { return std::isfinite(v) ? v : 0.0f; });
    }
    return done - from;
}

bool SampleCache::decodeChunk(SampleDecoder& decoder, const std::shared_ptr<SampleData>& sample, std::int64_t& ready) {
    ready = sample->ready_.load(std::memory_order_relaxed);
    if (!decoder.opened) {
        std::string why;
        if (!reopenSource(decoder, *sample, ready, why)) {
            fnd::Log::writeLine(fmt::format("SampleCache: WARNING: \"{}\" could not be decoded past frame {} ({}); "
                                            "the rest of the sample stays silent",
                                            fnd::printable(sample->path), ready, why));
            return false;
        }
    }
    const std::int64_t until = std::min<std::int64_t>(
        sample->frameCount, ready + std::int64_t(std::max<std::size_t>(1, kChunkBytes / sample->bytesPerFrame())));
    const std::int64_t got = decodeFrames(decoder, *sample, ready, until);
    sample->ready_.store(ready + got, std::memory_order_release);
    ready += got;
    if (ready < until) {
        fnd::Log::writeLine(fmt::format("SampleCache: WARNING: \"{}\" could not be decoded past frame {}; "
                                        "the rest of the sample stays silent",
                                        fnd::printable(sample->path), ready));
        return false;
    }
    if (ready < sample->frameCount) return true;
    decoder.opened.reset();
    cacheFileMade(decoder.cachePath, *sample, decoder.size, decoder.mtime, decoder.why, decoder.said);
    return false;
}

bool SampleCache::decodeRestFromSource(SampleSource& source, const std::shared_ptr<SampleData>& sample,
                                       std::int64_t& ready, const std::string& why, bool removeFile) {
    source.release();
    if (removeFile) ::unlink(source.cachePath.c_str());
    fnd::Log::writeLine(fmt::format("SampleCache: the cache of \"{}\" is {} at frame {}; {}the rest of the sample is "
                                    "decoded from its file",
                                    fnd::printable(sample->path), why, ready, removeFile ? "it is removed and " : ""));
    auto decoder = std::make_shared<SampleDecoder>();
    decoder->cachePath = source.cachePath;
    decoder->size = source.size;
    decoder->mtime = source.mtime;
    decoder->why = why;
    decoder->said = true;
    source.decoder = std::move(decoder);
    source.decoding.store(true, std::memory_order_relaxed);
    return decodeChunk(*source.decoder, sample, ready);
}

bool SampleCache::advance(const Job& job, const std::shared_ptr<SampleData>& sample, std::int64_t& ready) {
    if (!sample) return false;
    if (job.source->decoder) return decodeChunk(*job.source->decoder, sample, ready);
    return readChunk(*job.source, sample, ready);
}

fnd::Result<std::shared_ptr<const SampleData>> SampleCache::load(const std::string& given) {
    std::int64_t size = 0, mtime = 0;
    std::string why;
    const int fd = openRegular(given, why, &size, &mtime);
    if (fd < 0) {
        if (errno == ENOENT) return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("sample not found: \"{}\"", given)};
        return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot read sample \"{}\": {}", given, why)};
    }
    ::close(fd);
    // One file reached by other paths (a linked folder, "..") is one sample: kept once in memory and
    // once in the cache folder, under its real path.
    const std::string path = realPathOf(given);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) {
            if (auto held = it->second.data.lock()) return std::shared_ptr<const SampleData>(held);
        }
    }
    auto read = loadUncached(path, size, mtime);
    if (!read) return read.error();
    std::shared_ptr<const SampleData> data = read.value();
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have read the same file meanwhile: keep one copy.
    auto& entry = entries_[path];
    if (auto held = entry.data.lock(); held && entry.size == size && entry.mtime == mtime) return held;
    entry = Entry{data, size, mtime};
    // Drop entries nobody holds any more.
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.data.expired() ? entries_.erase(it) : std::next(it);
    }
    return data;
}

void SampleCache::enqueue(Job job) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    jobs_.push_back(std::move(job));
    if (readerRunning_) {
        readerWake.post();
    } else if (loading() == Loading::asNeeded) {
        readerRunning_ = true;
        std::thread([this] { readInBackground(); }).detach();
    }
}

// The job the background reader works on next, moved to the front: the sample a voice asked for last
// first, then those asked for before and those decoded from their source (their cache files are written
// once they are whole). None (end) while nothing is asked. Called with the jobs locked.
std::deque<SampleCache::Job>::iterator SampleCache::nextJob() {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        auto s = it->sample.lock();
        if (s && s->wanted_.exchange(false, std::memory_order_relaxed)) {
            it->asked = true;
            std::rotate(jobs_.begin(), it, std::next(it));
            return jobs_.begin();
        }
    }
    const auto next =
        std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.asked || j.source->decoding.load(std::memory_order_relaxed); });
    if (next == jobs_.end()) return next;
    std::rotate(jobs_.begin(), next, std::next(next));
    return jobs_.begin();
}

bool SampleCache::readerHasWork() {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) {
        const auto s = j.sample.lock();
        return s && (j.asked || j.source->decoding.load(std::memory_order_relaxed) ||
                      s->wanted_.load(std::memory_order_relaxed));
    });
}

// Reads the rest of the samples voices ask for and of those decoded from their source, chunk by chunk,
// and marks each chunk ready once it is in memory. Sleeps while nothing is asked; ends when no sample
// is left to read. Holds at most one file open: the one it reads from now.
void SampleCache::readInBackground() {
    std::shared_ptr<SampleSource> open;
    const auto letGo = [&] {
        if (open) open->release();
        open.reset();
    };
    for (;;) {
        std::shared_ptr<SampleData> sample;
        Job job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            readerResumed_.wait(lock, [this] { return !readerHeld_; });
            // Samples nobody holds any more are not read.
            jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.sample.expired(); }),
                        jobs_.end());
            if (jobs_.empty()) {
                letGo();
                readerRunning_ = false;
                jobsDone_.notify_all();
                return;
            }
            const auto next = nextJob();
            if (next == jobs_.end()) {
                jobsDone_.notify_all();
                lock.unlock();
                letGo();
                readerWake.wait();
                readerWakeCount.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            sample = next->sample.lock();
            job = *next;
        }
        if (open != job.source) letGo();
        open = job.source;
        std::int64_t ready = 0;
        const bool finished = !advance(job, sample, ready);
        if (finished) {
            letGo();
            std::lock_guard<std::mutex> lock(jobsMutex_);
            jobs_.pop_front();
        }
    }
}

void SampleCache::holdReader(bool held) {
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        readerHeld_ = held;
    }
    readerResumed_.notify_all();
}

// Reads the next part of a sample from its cache file, opened again if need be, and checks it before
// it may play. A file gone, cut short, replaced or whose part does not check gives way to the source.
bool SampleCache::readChunk(SampleSource& source, const std::shared_ptr<SampleData>& sample, std::int64_t& ready) {
    ready = sample->ready_.load(std::memory_order_relaxed);
    const CacheLayout& layout = source.layout;
    if (source.fd < 0) {
        CacheHeader h{};
        CacheLayout now;
        std::string why;
        source.fd = openCacheFile(source.cachePath, sample->path, source.size, source.mtime, h, now, nullptr, why);
        if (source.fd < 0) {
            if (why == "missing") why = "gone";
            return decodeRestFromSource(source, sample, ready, why, false);
        }
        if (h.checksum != source.headerChecksum)
            return decodeRestFromSource(source, sample, ready, "replaced by another", false);
    }
    const std::size_t perFrame = sample->bytesPerFrame();
    const std::int64_t part = layout.partAt(ready);
    const std::int64_t until = layout.partEnd(part);
    auto* into = static_cast<char*>(sample->loaded_) + std::size_t(ready) * perFrame;
    if (!readIntoSampleMemory(source.fd, into, std::size_t(until - ready) * perFrame,
                              layout.dataOffset + ready * std::int64_t(perFrame)))
        return decodeRestFromSource(source, sample, ready, "truncated (cut short while it was read)", false);
    std::int64_t bad = 0;
    if (ready != layout.partStart(part) || !partsCheck(sample->loaded_, perFrame, layout, source.sums, part, part + 1, bad))
        return decodeRestFromSource(source, sample, ready, "damaged (its data does not check)", true);
    sample->ready_.store(until, std::memory_order_release);
    ready = until;
    return until < sample->frameCount;
}

void SampleCache::readWanted() {
    if (!anyWanted.exchange(false, std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(jobsMutex_);
    if (readerRunning_) return;  // the background reader takes the wanted ones first
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto sample = it->sample.lock();
        if (sample && !sample->wanted_.exchange(false, std::memory_order_relaxed)) {
            ++it;
            continue;
        }
        std::int64_t ready = 0;
        while (advance(*it, sample, ready)) {
        }
        it->source->release();
        it = jobs_.erase(it);
    }
}

bool SampleCache::waitUntilLoaded(double seconds) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    return jobsDone_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !readerHasWork(); });
}

std::uint64_t SampleCache::readerWakes() { return readerWakeCount.load(std::memory_order_relaxed); }

std::size_t SampleCache::residentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](const auto& e) { return !e.second.data.expired(); }));
}

std::size_t SampleCache::residentBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (auto& [path, entry] : entries_) {
        if (auto held = entry.data.lock()) bytes += std::size_t(held->readyFrames()) * held->bytesPerFrame();
    }
    return bytes;
}

fnd::Result<void> writeSampleFile(const std::string& path, const float* interleaved, std::int64_t frameCount,
                                  int channels, int sampleRate, const SampleFileInfo& info) {
    const bool wav = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".wav") == 0 ||
                                          path.compare(path.size() - 4, 4, ".WAV") == 0);
    SF_INFO sfinfo{};
    sfinfo.channels = channels;
    sfinfo.samplerate = sampleRate;
    sfinfo.format = (wav ? SF_FORMAT_WAV : SF_FORMAT_AIFF) | (info.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_WRITE, &sfinfo));
    if (!file) return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot write \"{}\": {}", path, sf_strerror(nullptr))};
    if (info.rootKey >= 0 || info.loop) {
        SF_INSTRUMENT inst{};
        inst.basenote = static_cast<char>(info.rootKey >= 0 ? info.rootKey : 60);
        inst.gain = 1;
        inst.velocity_lo = 1;
        inst.velocity_hi = 127;
        inst.key_lo = 0;
        inst.key_hi = 127;
        if (info.loop) {
            inst.loop_count = 1;
            inst.loops[0].mode = SF_LOOP_FORWARD;
            inst.loops[0].start = static_cast<unsigned>(info.loopStart);
            inst.loops[0].end = static_cast<unsigned>(info.loopEnd);
            inst.loops[0].count = 0;
        }
        sf_command(file.get(), SFC_SET_INSTRUMENT, &inst, sizeof inst);
    }
    if (sf_writef_float(file.get(), interleaved, frameCount) != frameCount) {
        return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot write \"{}\": {}", path, sf_strerror(file.get()))};
    }
    return {};
}

fnd::Result<void> writeSampleFile16(const std::string& path, const std::int16_t* interleaved, std::int64_t frameCount,
                                    int channels, int sampleRate) {
    SF_INFO sfinfo{};
    sfinfo.channels = channels;
    sfinfo.samplerate = sampleRate;
    sfinfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_WRITE, &sfinfo));
    if (!file) return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot write \"{}\": {}", path, sf_strerror(nullptr))};
    if (sf_writef_short(file.get(), interleaved, frameCount) != frameCount) {
        return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot write \"{}\": {}", path, sf_strerror(file.get()))};
    }
    return {};
}

}  // namespace av
