#pragma once
// Impulse-response files for the loader and hall tests, written with libsndfile into a temporary folder.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace zq::test {

// A temporary folder removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-kernel-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sample k of channel c of the test response: a decaying alternating pattern, below full scale.
inline float irSample(int c, std::int64_t k) {
    const double decay = std::exp(-static_cast<double>(k) / 2000.0);
    return static_cast<float>((c == 0 ? 0.9 : -0.6) * decay * std::cos(0.05 * static_cast<double>(k)));
}

// Writes an AIFF file of `frames` frames with libsndfile; `subtype` is an SF_FORMAT_* sample encoding.
// With `samples` given, they are written as interleaved floats; otherwise irSample is used.
inline bool writeAiff(const std::string& path, int channels, int subtype, std::int64_t frames, int rate = 48000,
                      const std::vector<float>* samples = nullptr) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_AIFF | subtype;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    std::vector<float> data;
    if (samples) {
        data = *samples;
    } else {
        data.resize(static_cast<std::size_t>(frames * channels));
        for (std::int64_t k = 0; k < frames; ++k)
            for (int c = 0; c < channels; ++c) data[static_cast<std::size_t>(k * channels + c)] = irSample(c, k);
    }
    const sf_count_t n = static_cast<sf_count_t>(data.size() / static_cast<std::size_t>(channels));
    const bool ok = n == 0 || sf_writef_float(sf, data.data(), n) == n;
    return sf_close(sf) == 0 && ok;
}

// Writes raw 16-bit stereo samples exactly as given.
inline bool writeAiff16(const std::string& path, const std::vector<short>& interleaved, int channels = 2) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    const sf_count_t n = static_cast<sf_count_t>(interleaved.size());
    const bool ok = sf_write_short(sf, interleaved.data(), n) == n;
    return sf_close(sf) == 0 && ok;
}

// A resources folder holding "Sounds/IRs/Default.aif" (16-bit stereo, `frames` frames).
inline std::string makeResources(const TempDir& dir, std::int64_t frames = 24000, int rate = 48000) {
    const auto folder = dir.path() / "Resources";
    std::filesystem::create_directories(folder / "Sounds" / "IRs");
    writeAiff((folder / "Sounds" / "IRs" / "Default.aif").string(), 2, SF_FORMAT_PCM_16, frames, rate);
    return folder.string();
}

}  // namespace zq::test
