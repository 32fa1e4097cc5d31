#include "tools/make_resources/RecordedPiano.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace {

namespace fs = std::filesystem;

// A bank file mapped read-only: the reader touches only the preset tables and the piano's samples, not
// the whole file (the MuseScore bank is half a gigabyte).
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p), size_ = std::size_t(st.st_size);
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A stereo pair of the patch's zones (or one zone of a mono sample).
struct PairZone {
    int minKey, maxKey, minVel, maxVel;
    int sample;          // index into the pool
    double attenuation;  // dB, the bank's balance of its keys
};

// One velocity run of a key: the velocities that play the same sample.
struct Run {
    int minVel, maxVel, sample;
    double attenuation;
    bool operator==(const Run& o) const { return minVel == o.minVel && maxVel == o.maxVel && sample == o.sample && attenuation == o.attenuation; }
};

struct PendingSample {
    const MappedFile* bank;
    std::size_t dataOffset;  // bytes: the bank's sample data in the file
    av::SoundFontSample left;
    std::optional<av::SoundFontSample> right;
    int rootKey;
    bool loop;
    std::int64_t loopStart, loopEnd;
};

std::string fileNameFor(const std::string& bankStem, const std::string& sampleName, std::vector<RecordedSample>& pool) {
    std::string base = sampleName;
    for (const char* side : {"(L)", "(R)", "-L", "-R"})
        if (base.size() > 3 && base.compare(base.size() - std::strlen(side), std::strlen(side), side) == 0)
            base.erase(base.size() - std::strlen(side));
    std::string clean;
    for (char c : bankStem + "-" + base) clean += std::isalnum(static_cast<unsigned char>(c)) || c == '#' ? c : '-';
    std::string name = clean + ".aif";
    for (int n = 2; std::any_of(pool.begin(), pool.end(), [&](const RecordedSample& s) { return s.file == name; }); ++n)
        name = fmt::format("{}-{}.aif", clean, n);
    return name;
}

// Where a bank's loop steps at its wrap by more than the signal's own steepest step near either end (a
// click each time round), the loop's last 10 ms are cross-faded into the frames before its start, so the
// wrap continues the signal. Loops that wrap cleanly are left as recorded.
void smoothLoopSeam(SampleData& d, std::int64_t start, std::int64_t end) {
    const int chs = d.channels;
    const std::int64_t near = d.sampleRate / 50;
    auto at = [&](std::int64_t i, int ch) -> float& { return d.frames[std::size_t(i * chs + ch)]; };
    bool clicks = false;
    for (int ch = 0; ch < chs; ++ch) {
        float slope = 0;
        for (std::int64_t i = std::max<std::int64_t>(1, start - near); i <= std::min(end, start + near); ++i)
            slope = std::max(slope, std::fabs(at(i, ch) - at(i - 1, ch)));
        for (std::int64_t i = std::max<std::int64_t>(start + 1, end - near); i <= end; ++i)
            slope = std::max(slope, std::fabs(at(i, ch) - at(i - 1, ch)));
        clicks = clicks || std::fabs(at(start, ch) - at(end, ch)) > slope;
    }
    const std::int64_t fade = std::min({std::int64_t(d.sampleRate / 100), start, (end - start) / 4});
    if (!clicks || fade < 8) return;
    for (int ch = 0; ch < chs; ++ch)
        for (std::int64_t i = 0; i < fade; ++i) {
            const float w = float(i + 1) / float(fade);
            float& x = at(end - fade + 1 + i, ch);
            x = (1.0f - w) * x + w * at(start - fade + i, ch);
        }
}

void extract(const PendingSample& p, RecordedSample& out) {
    const std::uint8_t* smpl = p.bank->data() + p.dataOffset;
    auto frame = [&](const av::SoundFontSample& s, std::size_t i) {
        const std::uint8_t* b = smpl + (std::size_t(s.start) + i) * 2;
        return float(std::int16_t(std::uint16_t(b[0] | b[1] << 8))) / 32768.0f;
    };
    const std::size_t n = p.left.end - p.left.start;
    const bool stereo = p.right && p.right->end - p.right->start == n;
    SampleData& d = out.data;
    d.sampleRate = int(p.left.sampleRate);
    d.channels = stereo ? 2 : 1;
    d.frames.resize(n * std::size_t(d.channels));
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float l = frame(p.left, i), r = stereo ? frame(*p.right, i) : l;
        if (stereo) d.frames[2 * i] = l, d.frames[2 * i + 1] = r;
        else d.frames[i] = l;
        mono[i] = 0.5f * (l + r);
    }
    if (p.loop) smoothLoopSeam(d, p.loopStart, p.loopEnd);
    for (std::size_t i = 0; i < n; ++i)
        mono[i] = stereo ? 0.5f * (d.frames[2 * i] + d.frames[2 * i + 1]) : d.frames[i];
    SampleInstrument inst;
    inst.rootKey = p.rootKey;
    if (p.loop) inst.loop = SampleLoop{p.loopStart, p.loopEnd};
    d.instrument = inst;

    const double rate = d.sampleRate;
    const std::size_t levelFrames = std::min(n, std::size_t(0.3 * rate));
    double sum = 0;
    for (std::size_t i = 0; i < levelFrames; ++i) sum += double(mono[i]) * mono[i];
    out.levelDB = 10.0 * std::log10(std::max(1e-12, sum / double(std::max<std::size_t>(1, levelFrames))));
    float peak = 0;
    for (float v : d.frames) peak = std::max(peak, std::fabs(v));
    out.peakDB = 20.0 * std::log10(std::max(1e-6f, peak));
    // The fundamental past the hammer's noise, over a window long enough to part it from the second partial.
    const double et = 440.0 * std::pow(2.0, (p.rootKey - 69) / 12.0);
    const std::size_t from = std::min(n / 4, std::size_t(0.1 * rate));
    const std::size_t len = std::min(n - from, tuningWindow(et, rate));
    // Weighted as the presets' envelope plays it: held notes fade by 80 dB over heldDecaySeconds(key).
    std::vector<float> heard(mono.begin(), mono.end());
    const double perFrame = std::pow(10.0, -80.0 / 20.0 / (heldDecaySeconds(p.rootKey) * rate));
    double g = 1;
    for (float& v : heard) v = float(v * g), g *= perFrame;
    const double f = measureFundamental(heard, from, len, et, rate);
    out.tuneCents = 1200.0 * std::log2(et / f);
}

}  // namespace

const std::vector<RecordedSource>& recordedSources() {
    static const std::vector<RecordedSource> sources = {
        {"bright-grand", "MuseScore_General_Full.sf2", "musescore-general-soundfont-lossless", 0, 1,
         "Splendid Grand (Steinway D), each key played from the recording below it: brighter"},
        {"yamaha", "FluidR3_GM.sf2", "fluid-soundfont-gm", 0, 0, "Fluid R3 Yamaha Grand Piano"},
        {"grand", "MuseScore_General_Full.sf2", "musescore-general-soundfont-lossless", 0, 0,
         "Splendid Grand (Steinway D), two recorded dynamics"},
    };
    return sources;
}

RecordedPianos loadRecordedPianos(const std::string& soundFontDir, int threads) {
    RecordedPianos result;
    std::map<std::string, std::unique_ptr<MappedFile>> banks;
    std::vector<PendingSample> pending;
    std::map<std::pair<std::string, std::uint32_t>, int> poolIndex;  // (bank, left sample start) -> pool
    struct SetRuns {
        std::vector<std::vector<Run>> byKey;  // keys 21-108
    };
    std::vector<SetRuns> setRuns;

    for (const RecordedSource& source : recordedSources()) {
        const std::string path = (fs::path(soundFontDir) / source.bankFile).string();
        auto& bank = banks[path];
        if (!bank) bank = std::make_unique<MappedFile>(path);
        if (!bank->data()) {
            result.missing.push_back(fmt::format("no {} (Debian package {}): the \"{}\" set is made by the tone model",
                                                 path, source.package, source.setName));
            continue;
        }
        auto patch = av::readSoundFontPatch(bank->data(), bank->size(), source.bank, source.program);
        if (!patch) {
            result.missing.push_back(fmt::format("{}: {}: the \"{}\" set is made by the tone model", path,
                                                 patch.error().description, source.setName));
            continue;
        }
        // Stereo pairs: zones alike in everything but their pan.
        std::vector<PairZone> pairs;
        std::vector<bool> used(patch->zones.size(), false);
        for (std::size_t i = 0; i < patch->zones.size(); ++i) {
            if (used[i]) continue;
            const av::SoundFontZone& a = patch->zones[i];
            std::optional<std::size_t> partner;
            for (std::size_t j = i + 1; j < patch->zones.size() && !partner; ++j) {
                const av::SoundFontZone& b = patch->zones[j];
                if (!used[j] && b.minKey == a.minKey && b.maxKey == a.maxKey && b.minVel == a.minVel && b.maxVel == a.maxVel &&
                    b.rootKey == a.rootKey && b.pan * a.pan < 0)
                    partner = j;
            }
            used[i] = true;
            if (partner) used[*partner] = true;
            const av::SoundFontZone& left = partner && patch->zones[*partner].pan < a.pan ? patch->zones[*partner] : a;
            const av::SoundFontZone* right = partner ? (&left == &a ? &patch->zones[*partner] : &a) : nullptr;
            const av::SoundFontSample& ls = patch->samples[left.sampleIndex];
            const auto key = std::make_pair(path, ls.start);
            auto [it, added] = poolIndex.emplace(key, int(result.samples.size()));
            if (added) {
                RecordedSample s;
                s.file = fileNameFor(fs::path(path).stem().string(), ls.name, result.samples);
                result.samples.push_back(std::move(s));
                pending.push_back({bank.get(), patch->sampleDataOffset, ls,
                                   right ? std::optional<av::SoundFontSample>(patch->samples[right->sampleIndex]) : std::nullopt,
                                   left.rootKey, left.loop, left.loopStart, left.loopEnd});
            }
            pairs.push_back({left.minKey, left.maxKey, left.minVel, left.maxVel, it->second, left.attenuationDB});
        }
        // Each key's velocity runs: at every velocity the zone that sounds it (the least attenuated where
        // the patch stacks several), or the nearest velocity's zone below the patch's lowest velocity.
        SetRuns runs;
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
            std::vector<Run> keyRuns;
            for (int v = 1; v <= 127; ++v) {
                const PairZone* pick = nullptr;
                int bestDistance = 1 << 20;
                for (const PairZone& z : pairs) {
                    if (key < z.minKey || key > z.maxKey) continue;
                    const int distance = v < z.minVel ? z.minVel - v : v > z.maxVel ? v - z.maxVel : 0;
                    if (distance < bestDistance || (distance == bestDistance && pick && z.attenuation < pick->attenuation))
                        pick = &z, bestDistance = distance;
                }
                if (!pick) break;
                // The bank's attenuation steps within one recording are left out: the velocity curve is ours.
                if (!keyRuns.empty() && keyRuns.back().sample == pick->sample)
                    keyRuns.back().maxVel = v, keyRuns.back().attenuation = pick->attenuation;
                else
                    keyRuns.push_back({v, v, pick->sample, pick->attenuation});
            }
            runs.byKey.push_back(std::move(keyRuns));
        }
        if (std::any_of(runs.byKey.begin(), runs.byKey.end(), [](const std::vector<Run>& r) { return r.empty(); })) {
            result.missing.push_back(fmt::format("{}: the patch leaves keys of 21-108 silent: the \"{}\" set is made by the tone model",
                                                 path, source.setName));
            continue;
        }
        RecordedSet set;
        set.source = &source;
        set.bankPath = path;
        set.bankName = patch->bankName;
        result.sets.push_back(std::move(set));
        setRuns.push_back(std::move(runs));
    }

    // Read and measure the samples.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) extract(pending[i], result.samples[i]);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    for (std::size_t s = 0; s < result.sets.size(); ++s) {
        const auto& byKey = setRuns[s].byKey;
        // The set's level: the median key's loudest layer at kRecordedLevelDB.
        std::vector<double> loudest;
        for (const auto& runs : byKey) loudest.push_back(result.samples[std::size_t(runs.back().sample)].levelDB - runs.back().attenuation);
        std::nth_element(loudest.begin(), loudest.begin() + std::ptrdiff_t(loudest.size() / 2), loudest.end());
        double offset = kRecordedLevelDB - loudest[loudest.size() / 2];
        // Gains of a key's runs, from the loudest down: each softer recording meets the next harder one.
        auto gainsOf = [&](const std::vector<Run>& runs) {
            std::vector<double> g(runs.size());
            for (std::size_t i = runs.size(); i-- > 0;)
                g[i] = i + 1 == runs.size() ? offset - runs[i].attenuation
                                            : result.samples[std::size_t(runs[i + 1].sample)].levelDB + g[i + 1] -
                                                  result.samples[std::size_t(runs[i].sample)].levelDB;
            return g;
        };
        // The whole set lower where a recording would peak above kRecordedPeakDB, so that a fusion of two
        // sets stays below full scale; the keys keep their balance and the layers their match.
        double excess = -1e9;
        for (const auto& runs : byKey) {
            const std::vector<double> g = gainsOf(runs);
            for (std::size_t r = 0; r < runs.size(); ++r)
                excess = std::max(excess, result.samples[std::size_t(runs[r].sample)].peakDB + g[r] - kRecordedPeakDB);
        }
        if (excess > 0) offset -= excess;
        for (int alternate = 0; alternate < 2; ++alternate) {
            std::vector<PianoZone>& zones = result.sets[s].alternates[alternate];
            for (int key = kLowestKey; key <= kHighestKey; ++key) {
                std::size_t from = std::size_t(key - kLowestKey);
                if (alternate == 1) {
                    // The nearest key played from another recording (the lower one on a tie).
                    const int own = byKey[from].back().sample;
                    for (int d = 1; d < 128; ++d) {
                        const int lo = key - d, hi = key + d;
                        if (lo >= kLowestKey && byKey[std::size_t(lo - kLowestKey)].back().sample != own) { from = std::size_t(lo - kLowestKey); break; }
                        if (hi <= kHighestKey && byKey[std::size_t(hi - kLowestKey)].back().sample != own) { from = std::size_t(hi - kLowestKey); break; }
                    }
                }
                const std::vector<Run>& runs = byKey[from];
                const std::vector<double> gains = gainsOf(runs);
                for (std::size_t r = 0; r < runs.size(); ++r) {
                    const RecordedSample& sample = result.samples[std::size_t(runs[r].sample)];
                    PianoZone z;
                    z.file = sample.file;
                    z.rootKey = sample.data.instrument->rootKey;
                    z.minKey = key == kLowestKey ? 0 : key;
                    z.maxKey = key == kHighestKey ? 127 : key;
                    z.minVelocity = runs[r].minVel;
                    z.maxVelocity = runs[r].maxVel;
                    z.gainDB = std::round(gains[r] * 100.0) / 100.0;
                    z.fineTuneCents = std::round(sample.tuneCents * 100.0) / 100.0;
                    if (sample.data.instrument->loop) z.loopStart = sample.data.instrument->loop->start, z.loopEnd = sample.data.instrument->loop->end;
                    // A key that plays what the key below it plays joins that key's zone.
                    auto same = std::find_if(zones.begin(), zones.end(), [&](const PianoZone& o) {
                        return o.maxKey == key - 1 && o.file == z.file && o.minVelocity == z.minVelocity &&
                               o.maxVelocity == z.maxVelocity && o.gainDB == z.gainDB;
                    });
                    if (same != zones.end()) same->maxKey = z.maxKey;
                    else zones.push_back(z);
                }
            }
        }
    }
    return result;
}

}  // namespace zq::tools
