#include "tools/make_resources/RecordedPiano.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace {

namespace fs = std::filesystem;

// Largest spread (dB) of the level difference between the alternates within one velocity band.
constexpr double kAlternateBandDB = 0.2;
// How far (dB) the second alternate's held note may fall from the first's at 2 s and 4 s before a
// farther neighbour that keeps within it is preferred.
constexpr double kAlternateFadeDB = 2.5;
// The earliest (seconds) a second alternate's envelope made to fade like the first may begin to fall: past
// the 0.3 s its level is matched over and the 0.3-0.6 s its fall is measured against.
constexpr double kEarliestShapedHold = 0.6;
// How far (dB) the second alternate's loudest recording may peak above the first's, at the same level.
constexpr double kAlternateCrestDB = 1.0;
// Velocities between the level measurements of an alternate's run.
constexpr int kAlternateVelocityStep = 4;
// How far apart (frames at kOnsetRate) the alternates' onsets may be.
constexpr double kAlternateOnsetFrames = 2, kOnsetRate = 48000;
// Times at most the recordings are cut again and the sets voiced anew for the alternates' onsets.
constexpr int kOnsetPasses = 3;
// How far (semitones) from its root a neighbour's recording may play a key as its second alternate.
constexpr int kFarthestAlternateRoot = 6;
// The output rate the tuning is heard at: a recording transposed up is read through the interpolation
// differently at another rate (a 32 kHz one by up to a cent in the top octave).
constexpr double kTuningRate = 48000;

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
    double hold, decay;  // seconds: the bank's envelope, held until the decay, then 96 dB over the decay
    bool swells;         // rises slowly: a second voice stacked on another zone of its recording
};

// A zone that rises over this long or longer is a swell stacked on the zone that sounds its recording.
constexpr double kSwellAttackSeconds = 0.5;

// How a SoundFont player attenuates a zone at `key` and `velocity` (centibels): its generators at four
// tenths, as the format's reference hardware and the players that follow it scale them, and its
// modulators in full.
double playedAttenuation(const av::SoundFontZone& z, int key, int velocity) {
    return 4.0 * z.attenuationDB + av::soundFontModulation(z, av::kSoundFontAttenuation, key, velocity);
}

// The swell the patch stacks on the recording of zone `own`, as heard at the recording's root key (or the
// nearest key the zone plays it at) and kAttackVelocity (or the nearest velocity a zone of it has): the
// loudest zone of the same recording at that key and velocity that rises over kSwellAttackSeconds or
// longer, against the loudest that sounds at once.
std::optional<RecordedSwell> swellOf(const av::SoundFontPatch& patch, const av::SoundFontZone& own, int sampleRate) {
    const int key = std::clamp(own.rootKey, own.minKey, own.maxKey);
    int velocity = std::clamp(kAttackVelocity, own.minVel, own.maxVel);
    for (const av::SoundFontZone& z : patch.zones)
        if (z.sampleIndex == own.sampleIndex && key >= z.minKey && key <= z.maxKey) {
            const int v = std::clamp(kAttackVelocity, z.minVel, z.maxVel);
            if (std::abs(v - kAttackVelocity) < std::abs(velocity - kAttackVelocity)) velocity = v;
        }
    const av::SoundFontZone* main = nullptr;
    const av::SoundFontZone* swell = nullptr;
    for (const av::SoundFontZone& z : patch.zones) {
        if (z.sampleIndex != own.sampleIndex || key < z.minKey || key > z.maxKey || velocity < z.minVel || velocity > z.maxVel)
            continue;
        const bool slow = z.delay + z.attack >= kSwellAttackSeconds;
        const av::SoundFontZone*& pick = slow ? swell : main;
        if (!pick || playedAttenuation(z, key, velocity) < playedAttenuation(*pick, key, velocity)) pick = &z;
    }
    if (!main || !swell) return std::nullopt;
    RecordedSwell w;
    w.gainDB = (playedAttenuation(*main, key, velocity) - playedAttenuation(*swell, key, velocity)) / 10.0;
    const double cents = swell->filterCutoffCents + av::soundFontModulation(*swell, av::kSoundFontFilterCutoff, key, velocity) +
                         swell->modEnvToFilterCents + av::soundFontModulation(*swell, av::kSoundFontModEnvToFilter, key, velocity);
    const double hz = 8.175798915643707 * std::exp2(std::clamp(cents, 1500.0, 13500.0) / 1200.0);
    w.cutoffHz = hz < 0.45 * sampleRate ? hz : 0;
    const double qDB = std::clamp(swell->filterQDB + av::soundFontModulation(*swell, av::kSoundFontFilterQ, key, velocity) / 10.0, 0.0, 96.0);
    w.q = std::pow(10.0, (qDB - 3.01) / 20.0);
    w.attackSeconds = swell->delay + swell->attack * std::exp2(av::soundFontModulation(*swell, av::kSoundFontAttack, key, velocity) / 1200.0);
    w.holdSeconds = swell->hold;
    w.decaySeconds = swell->sustainDB > 0 && swell->decay > 0 ? swell->decay : kLongestDecaySeconds;
    // A swell far below its recording changes nothing one hears.
    if (w.gainDB < -40) return std::nullopt;
    return w;
}

// One velocity run of a key: the velocities that play the same sample.
struct Run {
    int minVel, maxVel, sample;
    double attenuation;
    double hold = 0, decay = 0;  // the bank's envelope of the zone that plays it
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
    std::optional<RecordedSwell> swell;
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

// `alignAt`: where the attack must have crossed a tenth of its peak (see attackTrim), at kOnsetRate;
// none: only as the layers' filter at kAttackVelocity hears it at its root.
void extract(const PendingSample& p, RecordedSample& out, const std::vector<AttackAlignment>& alignAt = {}) {
    const std::uint8_t* smpl = p.bank->data() + p.dataOffset;
    auto frame = [&](const av::SoundFontSample& s, std::size_t i) {
        const std::uint8_t* b = smpl + (std::size_t(s.start) + i) * 2;
        return float(std::int16_t(std::uint16_t(b[0] | b[1] << 8))) / 32768.0f;
    };
    std::size_t n = p.left.end - p.left.start;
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
    SampleInstrument inst;
    inst.rootKey = p.rootKey;
    if (p.loop) inst.loop = SampleLoop{p.loopStart, p.loopEnd};
    d.instrument = inst;
    // The swell mixed in before the attack is found, so the attack found is the mix's.
    if (p.swell) {
        out.swell = p.swell;
        out.unmixed = d;
        out.swellSound = mixSwell(d, *p.swell);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] = stereo ? 0.5f * (d.frames[2 * i] + d.frames[2 * i + 1]) : d.frames[i];
    }
    // The attack starts at the first frame: what comes before the first crossing of a tenth of the
    // peak goes, but for a few frames that fade in, so every recording (and every round-robin
    // alternate, whatever its transposition) speaks at the same time after its note-on.
    const std::int64_t trim = alignAt.empty() ? attackTrim(mono, d.sampleRate) : attackTrim(mono, d.sampleRate, alignAt, kOnsetRate);
    out.trimmedFrames = p.loop && trim >= p.loopStart ? 0 : trim;
    const std::size_t cut = std::size_t(out.trimmedFrames);
    const int lead = attackLeadFrames(d.sampleRate);
    for (SampleData* part : {&d, &out.unmixed, &out.swellSound}) {
        if (part->frames.empty()) continue;
        part->frames.erase(part->frames.begin(), part->frames.begin() + std::ptrdiff_t(cut * std::size_t(d.channels)));
        for (std::size_t i = 0; cut > 0 && i < std::size_t(lead) && i * std::size_t(d.channels) < part->frames.size(); ++i)
            for (int ch = 0; ch < d.channels; ++ch) part->frames[i * std::size_t(d.channels) + std::size_t(ch)] *= attackFadeGain(i, lead);
        if (p.loop) part->instrument->loop = SampleLoop{p.loopStart - out.trimmedFrames, p.loopEnd - out.trimmedFrames};
    }
    n -= cut;
    mono.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        mono[i] = stereo ? 0.5f * (d.frames[2 * i] + d.frames[2 * i + 1]) : d.frames[i];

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
    const double f = measureFundamental(mono, from, len, et, rate);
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
                                   left.rootKey, left.loop, left.loopStart, left.loopEnd,
                                   swellOf(*patch, left, int(ls.sampleRate))});
            }
            // A zone that does not fade (no sustain attenuation or no decay) holds as long as the layer allows.
            const double decay = left.sustainDB > 0 && left.decay > 0 ? left.decay : kLongestDecaySeconds;
            pairs.push_back({left.minKey, left.maxKey, left.minVel, left.maxVel, it->second, left.attenuationDB,
                             left.delay + left.attack + left.hold, decay, left.delay + left.attack >= kSwellAttackSeconds});
        }
        // Each key's velocity runs: at every velocity the zone that sounds it (where the patch stacks
        // several, the least attenuated of those that sound at once), or the nearest velocity's zone
        // below the patch's lowest velocity.
        SetRuns runs;
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
            std::vector<Run> keyRuns;
            for (int v = 1; v <= 127; ++v) {
                const PairZone* pick = nullptr;
                int bestDistance = 1 << 20;
                for (const PairZone& z : pairs) {
                    if (key < z.minKey || key > z.maxKey) continue;
                    const int distance = v < z.minVel ? z.minVel - v : v > z.maxVel ? v - z.maxVel : 0;
                    if (distance < bestDistance ||
                        (distance == bestDistance && pick &&
                         (z.swells != pick->swells ? !z.swells : z.attenuation < pick->attenuation)))
                        pick = &z, bestDistance = distance;
                }
                if (!pick) break;
                // The bank's attenuation steps within one recording are left out: the velocity curve is ours.
                if (!keyRuns.empty() && keyRuns.back().sample == pick->sample)
                    keyRuns.back().maxVel = v, keyRuns.back().attenuation = pick->attenuation;
                else
                    keyRuns.push_back({v, v, pick->sample, pick->attenuation});
                keyRuns.back().hold = pick->hold, keyRuns.back().decay = pick->decay;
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

    // What each key of each set plays, per alternate.
    struct KeyZones {
        std::vector<Run> runs;
        std::vector<double> gains, tunes;
        std::vector<std::pair<double, double>> envelopes;  // hold and decay seconds, as heard at the key
    };
    std::vector<std::array<std::vector<KeyZones>, 2>> setPlays(result.sets.size());
    // Voices the keys of set `s` (`only` those, when given), then writes the set's zones.
    auto voice = [&](std::size_t s, const std::vector<int>* only) {
        const auto& byKey = setRuns[s].byKey;
        auto sampleOf = [&](const Run& r) -> const RecordedSample& { return result.samples[std::size_t(r.sample)]; };
        auto transposition = [](const RecordedSample& sample, int key) {
            return key - sample.data.instrument->rootKey + sample.tuneCents / 100.0;
        };
        // What a run sounds like at `key` and `velocity`, through the layers' velocity filter.
        auto heard = [&](const Run& r, int key, int velocity) {
            const RecordedSample& sample = sampleOf(r);
            return levelAsPlayed(sample.data, transposition(sample, key), recordedCutoffHz(velocity));
        };
        // The set's level: the median key's loudest layer at kRecordedLevelDB.
        std::vector<double> loudest;
        for (const auto& runs : byKey) loudest.push_back(sampleOf(runs.back()).levelDB - runs.back().attenuation);
        std::nth_element(loudest.begin(), loudest.begin() + std::ptrdiff_t(loudest.size() / 2), loudest.end());
        const double offset = kRecordedLevelDB - loudest[loudest.size() / 2];
        // Gains of a key's own runs, from the loudest down: each softer recording meets the next harder
        // one where they switch, as heard at that key and velocity.
        auto ownGains = [&](int key) {
            const std::vector<Run>& runs = byKey[std::size_t(key - kLowestKey)];
            std::vector<double> g(runs.size());
            for (std::size_t i = runs.size(); i-- > 0;)
                g[i] = i + 1 == runs.size() ? offset - runs[i].attenuation
                                            : g[i + 1] + heard(runs[i + 1], key, runs[i + 1].minVel) - heard(runs[i], key, runs[i + 1].minVel);
            return g;
        };
        // The fine tune of run `r` at `key` under its zone's envelope (hold and decay seconds).
        auto tuneAt = [&](const Run& r, int key, std::pair<double, double> envelope) {
            const RecordedSample& sample = sampleOf(r);
            return sample.tuneCents + tuneAsPlayed(sample.data, transposition(sample, key), key, recordedCutoffHz((r.minVel + r.maxVel) / 2),
                                                   kTuningRate, envelope.first, envelope.second);
        };
        // A run's envelope where it plays `key`: the bank's, in the time of the recording as transposed
        // there, so the hold ends where the recording reaches its loop and the late decay keeps its pace.
        auto envelopeAt = [&](const Run& r, int key) {
            const double speed = std::exp2(transposition(sampleOf(r), key) / 12.0);
            return std::make_pair(r.hold / speed, std::min(kLongestDecaySeconds, r.decay / speed));
        };
        // How a run held at `key` falls at 2 s and 4 s against its level from 0.3 s to 0.6 s, through its
        // loop and its envelope.
        auto fadesAt = [&](const Run& r, int key) {
            const RecordedSample& sample = sampleOf(r);
            const auto [hold, decay] = envelopeAt(r, key);
            const double semitones = transposition(sample, key), hz = recordedCutoffHz(kAttackVelocity);
            return std::make_pair(fallAsPlayed(sample.data, semitones, hz, hold, decay, 2.0),
                                  fallAsPlayed(sample.data, semitones, hz, hold, decay, 4.0));
        };
        // How the key's own run `r` falls at 2 s and 4 s as the bank plays it: with a swell, the recording's
        // own voice under the bank's envelope and the swell rising beside it (in the time of the note, as a
        // SoundFont player counts it); else as fadesAt.
        auto targetFades = [&](const Run& r, int key) {
            const RecordedSample& sample = sampleOf(r);
            if (!sample.swell) return fadesAt(r, key);
            const double semitones = transposition(sample, key), hz = recordedCutoffHz(kAttackVelocity);
            auto fall = [&](double t) {
                return stackedFallAsPlayed(sample.unmixed, sample.swellSound, *sample.swell, semitones, hz, r.hold, r.decay, t);
            };
            return std::make_pair(fall(2.0), fall(4.0));
        };
        // The envelope under which run `r`, a neighbour's recording held at `key`, falls at 2 s and 4 s
        // as `target` does: its bank's own when that keeps within kAlternateFadeDB / 2, else a hold and a
        // decay through the falls still missing from its recording (an envelope can only take away, so a
        // recording that already falls further keeps its hold to 4 s). With how far it then misses (dB,
        // summed).
        struct Shaped {
            double hold, decay, miss;
        };
        auto shapeTo = [&](const Run& r, int key, std::pair<double, double> target) {
            const auto [hold, decay] = envelopeAt(r, key);
            const auto own = fadesAt(r, key);
            const double ownMiss = std::fabs(own.first - target.first) + std::fabs(own.second - target.second);
            if (std::max(std::fabs(own.first - target.first), std::fabs(own.second - target.second)) <= kAlternateFadeDB / 2)
                return Shaped{hold, decay, ownMiss};
            const RecordedSample& sample = sampleOf(r);
            const double semitones = transposition(sample, key), hz = recordedCutoffHz(kAttackVelocity);
            const double bare2 = fallAsPlayed(sample.data, semitones, hz, 1e9, 1, 2.0), bare4 = fallAsPlayed(sample.data, semitones, hz, 1e9, 1, 4.0);
            const double e2 = std::min(0.0, target.first - bare2), e4 = std::min(e2, target.second - bare4);
            const double lateRate = 96.0 / decay;
            Shaped s{std::max(hold, 4.0), decay, 0};
            if (e2 < 0) {
                // Not before kEarliestShapedHold, so that the strike (its level and onset) stays the recording's.
                double rate = (e2 - e4) / 2.0, start = rate > 0 ? 2.0 + e2 / rate : -1;
                if (start < kEarliestShapedHold) start = kEarliestShapedHold, rate = -e2 / (2.0 - kEarliestShapedHold);
                s = {start, 96.0 / rate, 0};
            } else if (e4 < 0) {
                double start = 4.0 + e4 / lateRate, rate = lateRate;
                if (start < 2) start = 2, rate = -e4 / 2.0;
                s = {start, 96.0 / rate, 0};
            }
            s.decay = std::min(kLongestDecaySeconds, s.decay);
            auto fall = [&](double t) {
                return bare2 * (t == 2.0) + bare4 * (t == 4.0) + (t <= s.hold ? 0.0 : -96.0 * (t - s.hold) / s.decay);
            };
            s.miss = std::fabs(fall(2.0) - target.first) + std::fabs(fall(4.0) - target.second);
            return s.miss < ownMiss ? s : Shaped{hold, decay, ownMiss};
        };
        // The envelope of a key's own run whose recording has a swell mixed in: the bank's decay, so the
        // note goes on at the late pace the bank gives both voices, after a hold (from kEarliestShapedHold
        // to where the swell's own hold ends) that makes the mix fall most like `target` at 2 s and 4 s.
        auto swelledEnvelope = [&](const Run& r, int key, std::pair<double, double> target) {
            const std::pair<double, double> bank = envelopeAt(r, key);
            const double hold = bank.first, decay = bank.second;
            const RecordedSample& sample = sampleOf(r);
            const double semitones = transposition(sample, key), hz = recordedCutoffHz(kAttackVelocity);
            const double bare2 = fallAsPlayed(sample.data, semitones, hz, 1e9, 1, 2.0), bare4 = fallAsPlayed(sample.data, semitones, hz, 1e9, 1, 4.0);
            auto miss = [&](double h) {
                auto envelope = [&](double t) { return t <= h ? 0.0 : -96.0 * (t - h) / decay; };
                return std::fabs(bare2 + envelope(2.0) - target.first) + std::fabs(bare4 + envelope(4.0) - target.second);
            };
            double best = hold;
            for (double h = kEarliestShapedHold; h <= hold + sample.swell->attackSeconds + 1e-9; h += 0.01)
                if (miss(h) < miss(best)) best = h;
            return std::make_pair(best, decay);
        };
        std::array<std::vector<KeyZones>, 2>& plays = setPlays[s];
        plays[0].resize(std::size_t(kHighestKey - kLowestKey + 1));
        plays[1].resize(plays[0].size());
        auto playKey = [&](int key) {
            const std::vector<Run>& own = byKey[std::size_t(key - kLowestKey)];
            const std::vector<double> gains = ownGains(key);
            KeyZones mine{own, gains, {}, {}};
            // What each of the key's own runs should sound like held; a recording with a swell mixed in
            // gets the envelope that makes the mix fall so (one envelope holds both voices).
            std::vector<std::pair<double, double>> targets;
            for (const Run& r : own) targets.push_back(targetFades(r, key));
            for (std::size_t i = 0; i < own.size(); ++i) {
                if (!sampleOf(own[i]).swell) mine.envelopes.push_back(envelopeAt(own[i], key));
                else mine.envelopes.push_back(swelledEnvelope(own[i], key, targets[i]));
                mine.tunes.push_back(tuneAt(own[i], key, mine.envelopes.back()));
            }
            plays[0][std::size_t(key - kLowestKey)] = std::move(mine);
            // The second alternate: a key up to three semitones away played from other recordings rooted
            // within four semitones, the one whose held note can be made to fade most like the key's own
            // at 2 s and 4 s (each semitone away counts as half a dB, missing by more than kAlternateFadeDB
            // ten), as played at the key through its envelope; failing that the nearest key played from
            // other recordings rooted within six. Each of its runs at the level of the first alternate's
            // run at the same velocities, and with the envelope that makes it fade like it.
            auto runIndex = [](const std::vector<Run>& runs, int velocity) {
                std::size_t i = 0;
                while (i + 1 < runs.size() && runs[i].maxVel < velocity) ++i;
                return i;
            };
            auto runAt = [&](const std::vector<Run>& runs, int velocity) -> const Run& { return runs[runIndex(runs, velocity)]; };
            const auto ownFades = targets[runIndex(own, kAttackVelocity)];
            std::size_t from = std::size_t(key - kLowestKey);
            double best = 1e9;
            for (int d = 1; d < 128 && (best == 1e9 || d <= 3); ++d) {
                for (int candidate : {key - d, key + d}) {
                    if (candidate < kLowestKey || candidate > kHighestKey) continue;
                    const std::vector<Run>& runs = byKey[std::size_t(candidate - kLowestKey)];
                    if (runs.back().sample == own.back().sample) continue;
                    // Transposed by no more than a few semitones, where the neighbour's timbre still fits.
                    bool near = true;
                    for (const Run& r : runs) near = near && std::abs(sampleOf(r).data.instrument->rootKey - key) <= (d <= 3 ? 4 : kFarthestAlternateRoot);
                    if (!near) continue;
                    const Run& middle = runAt(runs, kAttackVelocity);
                    const Shaped shaped = shapeTo(middle, key, ownFades);
                    // A loudest recording whose peak stands further above its level as heard at the key than
                    // the key's own would peak above it once matched in level, and lower the whole set.
                    const double crest = sampleOf(runs.back()).peakDB - heard(runs.back(), key, 127);
                    const double ownCrest = sampleOf(own.back()).peakDB - heard(own.back(), key, 127);
                    const double score = shaped.miss + 0.5 * d + (shaped.miss > kAlternateFadeDB ? 10.0 : 0.0) +
                                         (crest > ownCrest + kAlternateCrestDB ? 20.0 : 0.0);
                    if (score < best) best = score, from = std::size_t(candidate - kLowestKey);
                }
            }
            // The filter follows the velocity and hears two recordings differently where their partials
            // near its cutoff differ, so a run is split into velocity bands, each matched on its own
            // within kAlternateBandDB.
            KeyZones other;
            for (const Run& r : byKey[from]) {
                const Shaped shaped = shapeTo(r, key, targets[runIndex(own, r.maxVel)]);
                const double tune = tuneAt(r, key, {shaped.hold, shaped.decay});
                // Measured every few velocities (and at both ends of each run) and interpolated between:
                // the filter's cutoff moves smoothly with the velocity.
                std::vector<double> difference(std::size_t(r.maxVel - r.minVel + 1), 0.0);
                auto differenceAt = [&](int v) {
                    std::size_t match = 0;
                    while (match + 1 < own.size() && own[match].maxVel < v) ++match;
                    return gains[match] + heard(own[match], key, v) - heard(r, key, v);
                };
                std::vector<int> measured;
                for (int v = r.minVel; v < r.maxVel; v += kAlternateVelocityStep) measured.push_back(v);
                for (const Run& o : own)  // the first alternate's switches of recording
                    if (o.minVel > r.minVel && o.minVel <= r.maxVel) measured.push_back(o.minVel - 1), measured.push_back(o.minVel);
                measured.push_back(r.maxVel);
                std::sort(measured.begin(), measured.end());
                measured.erase(std::unique(measured.begin(), measured.end()), measured.end());
                std::vector<double> values;
                for (int v : measured) values.push_back(differenceAt(v));
                // A switch of recording has a measurement on either side, so no stretch between two
                // measurements crosses one.
                for (std::size_t m = 0; m < measured.size(); ++m) {
                    difference[std::size_t(measured[m] - r.minVel)] = values[m];
                    for (int v = measured[m] + 1; m + 1 < measured.size() && v < measured[m + 1]; ++v)
                        difference[std::size_t(v - r.minVel)] =
                            values[m] + (values[m + 1] - values[m]) * (v - measured[m]) / double(measured[m + 1] - measured[m]);
                }
                for (int lo = r.minVel; lo <= r.maxVel;) {
                    double least = difference[std::size_t(lo - r.minVel)], most = least;
                    int hi = lo;
                    while (hi < r.maxVel) {
                        const double d = difference[std::size_t(hi + 1 - r.minVel)];
                        if (std::max(most, d) - std::min(least, d) > kAlternateBandDB) break;
                        least = std::min(least, d), most = std::max(most, d), ++hi;
                    }
                    Run band = r;
                    band.minVel = lo, band.maxVel = hi;
                    other.runs.push_back(band);
                    other.gains.push_back(0.5 * (least + most));
                    other.tunes.push_back(tune);
                    other.envelopes.push_back({shaped.hold, shaped.decay});
                    lo = hi + 1;
                }
            }
            plays[1][std::size_t(key - kLowestKey)] = std::move(other);
        };
        // How far a zone peaks above kRecordedPeakDB as loud as it plays: at the top of its velocity run,
        // under the velocity's gain.
        auto excessOf = [&](const KeyZones& k, std::size_t r) {
            const double velocityGain = kRecordedVelocityGainDB * (1.0 - k.runs[r].maxVel / 127.0);
            return sampleOf(k.runs[r]).peakDB + k.gains[r] + velocityGain - kRecordedPeakDB;
        };
        auto playKeys = [&](const std::vector<int>& keys) {
            std::atomic<std::size_t> next{0};
            auto work = [&] {
                for (std::size_t i; (i = next.fetch_add(1)) < keys.size();) playKey(keys[i]);
            };
            std::vector<std::thread> keyThreads;
            for (int t = 1; t < std::max(1, threads); ++t) keyThreads.emplace_back(work);
            work();
            for (std::thread& t : keyThreads) t.join();
        };
        std::vector<int> keys;
        for (int key = kLowestKey; key <= kHighestKey; ++key) keys.push_back(key);
        playKeys(only ? *only : keys);
        // The whole set lower where a recording would peak above kRecordedPeakDB, so that a fusion of two
        // sets stays below full scale; the keys keep their balance and the layers their match.
        double excess = -1e9;
        for (const auto& alternate : plays)
            for (const KeyZones& k : alternate)
                for (std::size_t r = 0; r < k.runs.size(); ++r) excess = std::max(excess, excessOf(k, r));
        const double lower = std::max(0.0, excess);
        for (int alternate = 0; alternate < 2; ++alternate) {
            std::vector<PianoZone>& zones = result.sets[s].alternates[alternate];
            zones.clear();
            for (int key = kLowestKey; key <= kHighestKey; ++key) {
                const KeyZones& k = plays[alternate][std::size_t(key - kLowestKey)];
                for (std::size_t r = 0; r < k.runs.size(); ++r) {
                    const RecordedSample& sample = sampleOf(k.runs[r]);
                    PianoZone z;
                    z.file = sample.file;
                    z.rootKey = sample.data.instrument->rootKey;
                    z.minKey = key == kLowestKey ? 0 : key;
                    z.maxKey = key == kHighestKey ? 127 : key;
                    z.minVelocity = k.runs[r].minVel;
                    z.maxVelocity = k.runs[r].maxVel;
                    z.gainDB = std::round((k.gains[r] - lower) * 100.0) / 100.0;
                    z.fineTuneCents = std::round(k.tunes[r] * 100.0) / 100.0;
                    if (sample.data.instrument->loop) z.loopStart = sample.data.instrument->loop->start, z.loopEnd = sample.data.instrument->loop->end;
                    const auto [hold, decay] = k.envelopes[r];
                    z.holdSeconds = std::round(hold * 1000.0) / 1000.0;
                    z.decaySeconds = std::round(decay * 1000.0) / 1000.0;
                    // A key that plays what the key below it plays joins that key's zone.
                    auto same = std::find_if(zones.begin(), zones.end(), [&](const PianoZone& o) {
                        return o.maxKey == key - 1 && o.file == z.file && o.minVelocity == z.minVelocity &&
                               o.maxVelocity == z.maxVelocity && o.gainDB == z.gainDB && o.fineTuneCents == z.fineTuneCents &&
                               o.holdSeconds == z.holdSeconds && o.decaySeconds == z.decaySeconds;
                    });
                    if (same != zones.end()) same->maxKey = z.maxKey;
                    else zones.push_back(z);
                }
            }
        }
    };
    for (std::size_t s = 0; s < result.sets.size(); ++s) voice(s, nullptr);

    // The alternates' onsets as played (first crossing of a tenth of the peak) at the middle and top
    // velocities, at kOnsetRate. Where the second is later than the first by more than
    // kAlternateOnsetFrames, or the other way round, the later recording's attack starts with a bump that
    // only just reaches a tenth of its peak at its root, or rises more slowly there: it is cut again so
    // that it crosses within kAlternateOnsetFrames - 1 of the other's onset where these keys play it,
    // and the sets are voiced anew on the recordings so cut (a few times: a recording cut further
    // speaks sooner at its other keys too, and the alternates may change).
    std::map<std::string, std::size_t> byFile;
    for (std::size_t i = 0; i < result.samples.size(); ++i) byFile[result.samples[i].file] = i;
    std::vector<std::vector<AttackAlignment>> alignAt(result.samples.size());
    for (int pass = 0; pass < kOnsetPasses; ++pass) {
        std::map<std::tuple<std::string, double, int>, double> onsets;
        auto onsetOf = [&](const PianoZone& z, int key, int velocity) {
            const double semitones = key - z.rootKey + z.fineTuneCents / 100.0;
            auto [it, added] = onsets.emplace(std::make_tuple(z.file, semitones, velocity), 0.0);
            if (added) it->second = onsetAsPlayed(result.samples[byFile[z.file]].data, semitones, recordedCutoffHz(velocity), kOnsetRate);
            return it->second;
        };
        std::vector<std::size_t> recut;
        for (const RecordedSet& set : result.sets)
            for (int key = kLowestKey; key <= kHighestKey; ++key)
                for (int velocity : {kAttackVelocity, 127}) {
                    const PianoZone* z[2] = {};
                    for (int a = 0; a < 2; ++a)
                        for (const PianoZone& o : set.alternates[a])
                            if (key >= o.minKey && key <= o.maxKey && velocity >= o.minVelocity && velocity <= o.maxVelocity) z[a] = &o;
                    if (!z[0] || !z[1]) continue;
                    const double first = onsetOf(*z[0], key, velocity), second = onsetOf(*z[1], key, velocity);
                    if (std::fabs(first - second) <= kAlternateOnsetFrames) continue;
                    const PianoZone& later = *z[first > second ? 0 : 1];
                    const std::size_t i = byFile[later.file];
                    alignAt[i].push_back({key - later.rootKey + later.fineTuneCents / 100.0, velocity,
                                          int(std::min(first, second) + kAlternateOnsetFrames - 1)});
                    if (recut.empty() || recut.back() != i) recut.push_back(i);
                }
        std::sort(recut.begin(), recut.end());
        recut.erase(std::unique(recut.begin(), recut.end()), recut.end());
        std::atomic<bool> changed{false};
        next = 0;
        auto again = [&] {
            for (std::size_t j; (j = next.fetch_add(1)) < recut.size();) {
                const std::size_t i = recut[j];
                RecordedSample cut;
                cut.file = result.samples[i].file;
                extract(pending[i], cut, alignAt[i]);
                if (cut.trimmedFrames != result.samples[i].trimmedFrames) result.samples[i] = std::move(cut), changed = true;
            }
        };
        pool.clear();
        for (int t = 1; t < std::max(1, threads); ++t) pool.emplace_back(again);
        again();
        for (std::thread& t : pool) t.join();
        if (!changed) break;
        // Anew: the keys a recording cut again plays, or may play as a neighbour's alternate.
        for (std::size_t s = 0; s < result.sets.size(); ++s) {
            std::vector<bool> ours(result.samples.size(), false);  // the set's recordings cut again
            for (const auto& runs : setRuns[s].byKey)
                for (const Run& r : runs) ours[std::size_t(r.sample)] = std::binary_search(recut.begin(), recut.end(), std::size_t(r.sample));
            std::vector<int> keys;
            for (int key = kLowestKey; key <= kHighestKey; ++key) {
                bool near = false;
                for (std::size_t i : recut)
                    near = near || (ours[i] && std::abs(result.samples[i].data.instrument->rootKey - key) <= kFarthestAlternateRoot);
                for (const Run& r : setRuns[s].byKey[std::size_t(key - kLowestKey)]) near = near || ours[std::size_t(r.sample)];
                if (near) keys.push_back(key);
            }
            if (!keys.empty()) voice(s, &keys);
        }
    }
    return result;
}

}  // namespace zq::tools
