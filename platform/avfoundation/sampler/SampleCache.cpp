#include "platform/avfoundation/sampler/SampleCache.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "platform/audiotoolbox/MusicSequence.h"

namespace av {

namespace {
// Longest sample we accept: 30 minutes at 192 kHz, far above any instrument sample, so a broken
// header cannot make us reserve unbounded memory.
constexpr std::int64_t kMaxFrames = std::int64_t(192000) * 60 * 30;

bool statFile(const std::string& path, std::int64_t& size, std::int64_t& mtime) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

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

}  // namespace

fnd::Result<void> checkAiffFile(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        return fnd::Error{kSampleRefused, fmt::format("refused sample \"{}\": {}", path, why)};
    };
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return {};  // the reader says why it cannot open it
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
    if (!(rate >= 1.0 && rate <= kMaxSampleRate))
        return refuse(fmt::format("its sample rate {} Hz is not between 1 Hz and 1 MHz", rate));
    if (channels < 1) return refuse("it has no channels");
    if (frames > 0 && !haveSound) return refuse("the file is cut short: it has no SSND chunk");
    if (frameBytes > 0 && soundBytes < std::uint64_t(frames) * std::uint64_t(frameBytes))
        return refuse(fmt::format("the file is cut short: {} frames need {} bytes of sound, it holds {}", frames,
                                  std::uint64_t(frames) * std::uint64_t(frameBytes), soundBytes));
    return {};
}

fnd::Result<std::shared_ptr<SampleData>> readSampleFile(const std::string& path) {
    if (auto checked = checkAiffFile(path); !checked) return checked.error();
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("cannot read sample \"{}\": {}", path, sf_strerror(nullptr))};
    }
    if (info.channels < 1 || info.frames < 0 || info.frames > kMaxFrames || info.samplerate <= 0) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("cannot read sample \"{}\": unsupported format", path)};
    }
    auto data = std::make_shared<SampleData>();
    data->path = path;
    data->sampleRate = info.samplerate;
    data->channels = std::min(info.channels, 2);
    const std::int64_t total = info.frames;
    data->frames.resize(std::size_t(total) * data->channels);

    // Read in blocks of the file's layout and keep the first one or two channels.
    std::vector<float> block(std::size_t(4096) * info.channels);
    std::int64_t done = 0;
    while (done < total) {
        const sf_count_t want = std::min<sf_count_t>(4096, total - done);
        const sf_count_t got = sf_readf_float(file.get(), block.data(), want);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            for (std::uint32_t c = 0; c < data->channels; ++c) {
                data->frames[std::size_t(done + i) * data->channels + c] = block[std::size_t(i) * info.channels + c];
            }
        }
        done += got;
    }
    data->frameCount = done;
    data->frames.resize(std::size_t(done) * data->channels);
    if (done == 0) return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("cannot read sample \"{}\": no audio frames", path)};
    // Non-finite values would poison the mix: replace them with silence.
    for (float& v : data->frames) {
        if (!std::isfinite(v)) v = 0.0f;
    }

    SF_INSTRUMENT inst{};
    if (sf_command(file.get(), SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        if (inst.basenote > 0) data->fileRootKey = int(inst.basenote);
        if (inst.loop_count > 0 && inst.loops[0].mode != SF_LOOP_NONE) {
            const std::int64_t s = inst.loops[0].start;
            const std::int64_t e = inst.loops[0].end;
            if (s >= 0 && e > s && e < done) {
                data->hasFileLoop = true;
                data->fileLoopStart = s;
                data->fileLoopEnd = e;
                data->fileLoopMode = inst.loops[0].mode == SF_LOOP_ALTERNATING ? LoopMode::alternating
                                     : inst.loops[0].mode == SF_LOOP_BACKWARD  ? LoopMode::backward
                                                                               : LoopMode::forward;
            }
        }
    }
    return data;
}

SampleCache& SampleCache::shared() {
    static SampleCache cache;
    return cache;
}

fnd::Result<std::shared_ptr<const SampleData>> SampleCache::load(const std::string& path) {
    std::int64_t size = 0, mtime = 0;
    if (!statFile(path, size, mtime)) {
        return fnd::Error{au::kAudioFileFileNotFoundError, fmt::format("sample not found: \"{}\"", path)};
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) {
            if (auto held = it->second.data.lock()) return std::shared_ptr<const SampleData>(held);
        }
    }
    auto read = readSampleFile(path);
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

std::size_t SampleCache::residentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](const auto& e) { return !e.second.data.expired(); }));
}

std::size_t SampleCache::residentBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (auto& [path, entry] : entries_) {
        if (auto held = entry.data.lock()) bytes += held->frames.size() * sizeof(float);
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
    sfinfo.format = (wav ? SF_FORMAT_WAV : SF_FORMAT_AIFF) | SF_FORMAT_PCM_24;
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

}  // namespace av
