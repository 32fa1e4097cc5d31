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
#include <functional>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace {

namespace fs = std::filesystem;

// The earliest (seconds) an envelope made to fade like the bank's may begin to fall: past the 0.3 s the
// level is matched over and the 0.3-0.6 s a fall is measured against.
constexpr double kEarliestShapedHold = 0.6;
// The times (s) at which a held note's fall is fitted to the bank's over the whole note: a zone's gain
// curve runs from 0 dB at kEarliestShapedHold through a point at each of them and holds the last.
const std::vector<double> kFallTimes = {1, 2, 4, 8, 12, 20};
// The envelope's decay (s for 96 dB) that keeps the decay control's reach after a hold of `hold` s:
// at its low end (no hold, the decay kRecordedDecayLowFactor as long) a held note kDecayControlReachDB
// softer at 2 s.
double reachingDecay(double hold, double decay);
// How much softer (dB) at 2 s the decay control at its low end makes a held note than the middle position,
// at the least.
constexpr double kDecayControlReachDB = 10.5;
// The velocities at whose level and low-pass a recording's swell may be mixed in, or kAttackVelocity's
// raised by so many dB; the softer velocity its notes should fall like beside kAttackVelocity's, and how
// far (dB) each may miss at 2 s and 4 s.
constexpr int kSwellMixVelocities[] = {40, 48, 56, 64};
constexpr double kSwellMixRaisesDB[] = {0.0, 1.0, 2.0, 3.0, 4.0};
constexpr int kSoftVelocity = 40;
constexpr double kSoftFallDB = 2.0, kMiddleFallDB = 1.0;
// A mix whose misses are within this factor of the best one's fits as well.
constexpr double kSwellMixLatitude = 1.1;
// How far (cents) the tuning found once may still miss before a secant step corrects it.
constexpr double kTuneSecantCents = 0.25;
// How far (dB) what the bank's fall of a key's own recording asks of ours at each of kFallTimes may move
// within one velocity band of its zones.
constexpr double kFallBandDB = 1.4;
// The SoundFont generator of the volume envelope's release, which the Splendid Grand's modulators move.
constexpr std::uint16_t kSoundFontRelease = 38;
// A held note this far (dB) below its level at 0.3-0.6 s is gone: below it a fit asks nothing more.
constexpr double kGoneDB = -60;
// A gain curve whose points all lie within this many dB of 0 is left out.
constexpr double kNegligibleCurveDB = 0.25;
// Velocities between the hearings of that fall.
constexpr int kFallVelocityStep = 4;
// How much closer (dB, at the worse of 2 s and 4 s) a decay other than the bank's must bring a band's fall.
constexpr double kOtherDecayDB = 0.1;
// How much softer (dB) a softer recording is made than the next harder one where they switch. A key played
// again sounds with the tail of its last note (its release and the reverbs): the same recording's tail meets
// the new note in phase and adds up to 0.75 dB, another recording's adds next to nothing. So the first note
// of the harder recording, after one of the softer, loses that much against the velocity's rise (0.3 dB a
// step); this margin keeps it louder than the note before.
constexpr double kSwitchMarginDB = 0.5;
// Where a key's notes switch from a softer recording to a harder one of the same root, the harder one is cut
// later, by at most kAlignMaxSeconds, so that the two are most alike over their first kAlignSeconds (where
// the softer one lags, by a period less that lag: the softer one keeps its attack's cut, which puts its
// onset where every recording's is). A key played again sounds with the string-resonance reverb's ring of
// its notes before; aligned so, the first note of the harder recording meets that ring of the softer one's
// much as another note of the softer one does, so a crescendo's step at the switch does not turn on the
// phases in which two recordings happen to start (as cut at their attacks they are -0.8 to +0.9 alike,
// aligned +0.77 to +0.97).
constexpr double kAlignSeconds = 0.3, kAlignMaxSeconds = 0.006;
// The output rate the attacks' onsets are heard at.
constexpr double kOnsetRate = 48000;
// The output rate the tuning is heard at: a recording transposed up is read through the interpolation
// differently at another rate (a 32 kHz one by up to a cent in the top octave).
constexpr double kTuningRate = 48000;

// The envelope of a recording with a swell mixed in that falls `bare` (dB at 2 s and 4 s) without one,
// for notes that should fall as `target`: the bank's decay, so the note goes on at the late pace the bank
// gives both voices, after the hold (from kEarliestShapedHold to `latestHold`, where the swell's own hold
// ends) under which the mix falls most like it. The mix may hold more of the swell than the bank gives
// these notes, and the bank's own voices part (the recording's falls after its hold while the swell still
// holds): where the bank's decay cannot fit that, another one that misses by kOtherDecayDB less. Either
// keeps the decay control's reach.
struct SwelledEnvelope {
    double hold, decay, worst;  // worst: the larger miss at 2 s and 4 s (dB)
};
SwelledEnvelope fitSwelledEnvelope(std::pair<double, double> bare, std::pair<double, double> target, double hold, double decay,
                                   double latestHold) {
    auto misses = [&](double h, double d) {
        auto envelope = [&](double t) { return t <= h ? 0.0 : -96.0 * (t - h) / d; };
        return std::make_pair(std::fabs(bare.first + envelope(2.0) - target.first), std::fabs(bare.second + envelope(4.0) - target.second));
    };
    auto miss = [&](double h, double d) {
        const auto [m2, m4] = misses(h, d);
        return std::max(m2, m4) + 0.1 * std::min(m2, m4);  // the worse, then the other
    };
    // At its low end (no hold, the decay shortened) the decay control makes a held note
    // kDecayControlReachDB softer at 2 s than this envelope does.
    auto reaches = [&](double h, double d) {
        return 96.0 * 2.0 / (kRecordedDecayLowFactor * d) - 96.0 * std::max(0.0, 2.0 - h) / d >= kDecayControlReachDB;
    };
    const double latest = latestHold + 1e-9;
    struct Fit {
        double hold, decay, miss;
    };
    Fit best{hold, decay, miss(hold, decay)};
    for (double h = kEarliestShapedHold; h <= latest; h += 0.01)
        if (miss(h, decay) < best.miss && reaches(h, decay)) best = {h, decay, miss(h, decay)};
    Fit other = best;
    const double e2 = target.first - bare.first, e4 = target.second - bare.second;
    for (double h = kEarliestShapedHold; h <= latest; h += 0.01) {
        // The pace (dB a second) past the hold that fits both times best: meeting one of them, or missing
        // both by as much.
        const double w2 = std::max(0.0, 2.0 - h), w4 = std::max(0.0, 4.0 - h);
        if (w4 <= 0) break;
        for (double rate : {w2 > 0 ? -e2 / w2 : 0.0, -e4 / w4, -(e2 + e4) / (w2 + w4)}) {
            if (rate <= 96.0 / kLongestDecaySeconds) continue;
            const double d = 96.0 / rate;
            if (miss(h, d) < other.miss && reaches(h, d)) other = {h, d, miss(h, d)};
        }
    }
    const Fit& fit = other.miss < best.miss - kOtherDecayDB ? other : best;
    const auto [m2, m4] = misses(fit.hold, fit.decay);
    return {fit.hold, fit.decay, std::max(m2, m4)};
}

double reachingDecay(double hold, double decay) {
    return std::min(decay, (96.0 * 2.0 / kRecordedDecayLowFactor - 96.0 * std::max(0.0, 2.0 - hold)) / kDecayControlReachDB);
}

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
    double release;      // seconds for 96 dB after the key-up
    const av::SoundFontZone* zone;  // the bank's zone (its modulators)
    bool swells;         // rises slowly: a second voice stacked on another zone of its recording
};

// The format's default modulator from the note-on velocity to the filter's cutoff (above velocity 64).
constexpr av::SoundFontModulator kDefaultVelocityToCutoff = {0x0102, av::kSoundFontFilterCutoff, 0x0C02, 0, -2400};

// A zone that rises over this long or longer is a swell stacked on the zone that sounds its recording.
constexpr double kSwellAttackSeconds = 0.5;

// How a SoundFont player attenuates a zone at `key` and `velocity` (centibels): its generators at four
// tenths, as the format's reference hardware and the players that follow it scale them, and its
// modulators in full.
double playedAttenuation(const av::SoundFontZone& z, int key, int velocity) {
    return 4.0 * z.attenuationDB + av::soundFontModulation(z, av::kSoundFontAttenuation, key, velocity);
}

// The swell the patch stacks on the recording of zone `own`, as heard at `atKey` (by default the recording's
// root key, or the nearest key the zone plays it at) and `wanted` (or the nearest velocity a zone of it
// has): the loudest zone of the same recording at that key and velocity that rises over
// kSwellAttackSeconds or longer, against the loudest that sounds at once. Where the recording sounds
// there without a swell: its own voice beside one far below it.
std::optional<RecordedSwell> swellAt(const av::SoundFontPatch& patch, const av::SoundFontZone& own, int sampleRate, int wanted,
                                     int atKey = -1) {
    const int key = atKey >= 0 ? atKey : std::clamp(own.rootKey, own.minKey, own.maxKey);
    int velocity = std::clamp(wanted, own.minVel, own.maxVel);
    for (const av::SoundFontZone& z : patch.zones)
        if (z.sampleIndex == own.sampleIndex && key >= z.minKey && key <= z.maxKey) {
            const int v = std::clamp(wanted, z.minVel, z.maxVel);
            if (std::abs(v - wanted) < std::abs(velocity - wanted)) velocity = v;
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
    if (!main) return std::nullopt;
    RecordedSwell w;
    w.gainDB = swell ? (playedAttenuation(*main, key, velocity) - playedAttenuation(*swell, key, velocity)) / 10.0 : -240.0;
    // A zone's low-pass as a player sets it for the note (the modulation envelope at its peak): cutoff (0
    // where it passes everything) and linear Q.
    auto lowPass = [&](const av::SoundFontZone& z) {
        const double cents = z.filterCutoffCents + av::soundFontModulation(z, av::kSoundFontFilterCutoff, key, velocity) +
                             z.modEnvToFilterCents + av::soundFontModulation(z, av::kSoundFontModEnvToFilter, key, velocity);
        const double hz = 8.175798915643707 * std::exp2(std::clamp(cents, 1500.0, 13500.0) / 1200.0);
        const double qDB = std::clamp(z.filterQDB + av::soundFontModulation(z, av::kSoundFontFilterQ, key, velocity) / 10.0, 0.0, 96.0);
        return std::make_pair(hz < 0.45 * sampleRate ? hz : 0.0, std::pow(10.0, (qDB - 3.01) / 20.0));
    };
    std::tie(w.voiceCutoffHz, w.voiceQ) = lowPass(*main);
    w.voiceHoldSeconds = main->delay + main->attack + main->hold;
    w.voiceDecaySeconds = main->sustainDB > 0 && main->decay > 0 ? main->decay : kLongestDecaySeconds;
    if (!swell) return w;
    std::tie(w.cutoffHz, w.q) = lowPass(*swell);
    w.attackSeconds = swell->delay + swell->attack * std::exp2(av::soundFontModulation(*swell, av::kSoundFontAttack, key, velocity) / 1200.0);
    w.holdSeconds = swell->hold;
    w.decaySeconds = swell->sustainDB > 0 && swell->decay > 0 ? swell->decay : kLongestDecaySeconds;
    return w;
}

// The swell the patch stacks on the recording, as heard at kAttackVelocity. A swell far below its
// recording there changes nothing one hears.
std::optional<RecordedSwell> swellOf(const av::SoundFontPatch& patch, const av::SoundFontZone& own, int sampleRate) {
    std::optional<RecordedSwell> w = swellAt(patch, own, sampleRate, kAttackVelocity);
    if (!w || w->gainDB < -40) return std::nullopt;
    return w;
}

// The same at every velocity 0-127 (velocity 0 as 1); none where the recording has no swell.
std::vector<RecordedSwell> swellsByVelocity(const av::SoundFontPatch& patch, const av::SoundFontZone& own, int sampleRate) {
    std::vector<RecordedSwell> swells;
    if (!swellOf(patch, own, sampleRate)) return swells;
    for (int v = 0; v <= 127; ++v) {
        std::optional<RecordedSwell> at = swellAt(patch, own, sampleRate, std::max(1, v));
        if (!at) at = RecordedSwell{}, at->gainDB = -240;
        swells.push_back(*at);
    }
    return swells;
}

// One velocity run of a key: the velocities that play the same sample.
struct Run {
    int minVel, maxVel, sample;
    double attenuation;
    double hold = 0, decay = 0;  // the bank's envelope of the zone that plays it
    const av::SoundFontZone* zone = nullptr;  // that zone (its patch is kept while the sets are voiced)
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
    std::vector<RecordedSwell> swellByVelocity;
    double hold, decay;  // the bank's envelope of the recording's own voice at its root
};

// The swell mixed into a recording (`unmixed`): as the bank sounds it at the one of kSwellMixVelocities (or
// at kAttackVelocity raised by one of kSwellMixRaisesDB) whose mix the zones' envelopes can make fall most
// like the bank's notes at kSoftVelocity and kAttackVelocity, at the recording's root (each miss against
// its tolerance; of those within kSwellMixLatitude of the best, the softest). Softer notes have more of the
// swell, and an envelope only takes away, but evenly only so far: the louder the mix, the more the louder
// notes' fall misses.
RecordedSwell mixedSwell(const SampleData& unmixed, const PendingSample& p) {
    const double hz = recordedCutoffHz(kAttackVelocity);
    const auto targets = stackedFallsAsPlayed(unmixed, {p.swellByVelocity[kSoftVelocity], p.swellByVelocity[kAttackVelocity]}, 0,
                                              p.hold, p.decay, {2.0, 4.0});
    const double tolerance[2] = {kSoftFallDB, kMiddleFallDB};
    std::vector<RecordedSwell> candidates;
    for (int v : kSwellMixVelocities) candidates.push_back(p.swellByVelocity[std::size_t(v)]);
    for (double raise : kSwellMixRaisesDB) {
        candidates.push_back(p.swellByVelocity[std::size_t(kAttackVelocity)]);
        candidates.back().gainDB += raise;
    }
    std::vector<std::pair<double, RecordedSwell>> scored;
    double bestScore = 1e9;
    for (const RecordedSwell& w : candidates) {
        if (w.gainDB < -40) continue;
        SampleData mixed = unmixed;
        mixSwell(mixed, w);
        const std::pair<double, double> bare = {fallAsPlayed(mixed, 0, hz, 1e9, 1, 2.0), fallAsPlayed(mixed, 0, hz, 1e9, 1, 4.0)};
        double score = 0;
        for (int i = 0; i < 2; ++i) {
            const SwelledEnvelope e = fitSwelledEnvelope(bare, {targets[std::size_t(i)][0], targets[std::size_t(i)][1]}, p.hold, p.decay,
                                                         p.hold + w.attackSeconds);
            score = std::max(score, e.worst / tolerance[i]);
        }
        scored.emplace_back(score, w);
        bestScore = std::min(bestScore, score);
    }
    // Of those that fit about as well, the softest: the less of the swell a recording holds, the less it
    // moves the recording's pitch as it rises.
    RecordedSwell best = *p.swell;
    double softest = 1e9;
    for (const auto& [score, w] : scored)
        if (score <= bestScore * kSwellMixLatitude && w.gainDB < softest) softest = w.gainDB, best = w;
    return best;
}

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
// `swell`: the swell's level chosen for this recording before (it does not depend on the cut), else chosen here.
// `into`: frames more to cut past the attack's cut (see kAlignSeconds); the cut fades in as the attack's does.
void extract(const PendingSample& p, RecordedSample& out, const std::vector<AttackAlignment>& alignAt = {},
             const std::optional<RecordedSwell>& swell = std::nullopt, std::int64_t into = 0) {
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
        out.swellByVelocity = p.swellByVelocity;
        out.unmixed = d;
        out.swell = swell ? *swell : mixedSwell(d, p);
        mixSwell(d, *out.swell);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] = stereo ? 0.5f * (d.frames[2 * i] + d.frames[2 * i + 1]) : d.frames[i];
    }
    // The attack starts at the first frame: what comes before the first crossing of a tenth of the
    // peak goes, but for a few frames that fade in, so every recording (and every round-robin
    // alternate, whatever its transposition) speaks at the same time after its note-on.
    const std::int64_t trim =
        (alignAt.empty() ? attackTrim(mono, d.sampleRate) : attackTrim(mono, d.sampleRate, alignAt, kOnsetRate)) + std::max<std::int64_t>(0, into);
    out.trimmedFrames = p.loop && trim >= p.loopStart ? 0 : trim;
    const std::size_t cut = std::size_t(out.trimmedFrames);
    const int lead = attackLeadFrames(d.sampleRate);
    for (SampleData* part : {&d, &out.unmixed}) {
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
        const av::SoundFontPatch* patch;      // the set's patch, as the bank sounds each key
    };
    std::vector<SetRuns> setRuns;
    std::vector<std::unique_ptr<av::SoundFontPatch>> patches;  // kept until the sets are voiced

    for (const RecordedSource& source : recordedSources()) {
        const std::string path = (fs::path(soundFontDir) / source.bankFile).string();
        auto& bank = banks[path];
        if (!bank) bank = std::make_unique<MappedFile>(path);
        if (!bank->data()) {
            result.missing.push_back(fmt::format("no {} (Debian package {}): the \"{}\" set is made by the tone model",
                                                 path, source.package, source.setName));
            continue;
        }
        auto read = av::readSoundFontPatch(bank->data(), bank->size(), source.bank, source.program);
        if (!read) {
            result.missing.push_back(fmt::format("{}: {}: the \"{}\" set is made by the tone model", path,
                                                 read.error().description, source.setName));
            continue;
        }
        patches.push_back(std::make_unique<av::SoundFontPatch>(std::move(read.value())));
        const av::SoundFontPatch* patch = patches.back().get();
        // The sets are voiced to fall as FluidSynth plays the bank, and FluidSynth leaves out the format's
        // default velocity-to-cutoff modulator: with it the swell of a note at velocity 64 or more is heard
        // 900 cents darker at velocity 80 (at C4 4.4 dB softer against the recording's voice).
        for (av::SoundFontZone& z : patches.back()->zones)
            z.modulators.erase(std::remove_if(z.modulators.begin(), z.modulators.end(),
                                              [](const av::SoundFontModulator& m) { return m.sameAs(kDefaultVelocityToCutoff); }),
                               z.modulators.end());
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
                                   swellOf(*patch, left, int(ls.sampleRate)), swellsByVelocity(*patch, left, int(ls.sampleRate)),
                                   left.delay + left.attack + left.hold,
                                   left.sustainDB > 0 && left.decay > 0 ? left.decay : kLongestDecaySeconds});
            }
            // A zone that does not fade (no sustain attenuation or no decay) holds as long as the layer allows.
            const double decay = left.sustainDB > 0 && left.decay > 0 ? left.decay : kLongestDecaySeconds;
            pairs.push_back({left.minKey, left.maxKey, left.minVel, left.maxVel, it->second, left.attenuationDB,
                             left.delay + left.attack + left.hold, decay, left.release, &left,
                             left.delay + left.attack >= kSwellAttackSeconds});
        }
        // Each key's velocity runs: at every velocity the zone that sounds it (where the patch stacks
        // several, the least attenuated of those that sound at once), or the nearest velocity's zone
        // below the patch's lowest velocity.
        SetRuns runs;
        runs.patch = patch;
        std::vector<std::array<float, 128>> releases;
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
            std::vector<Run> keyRuns;
            releases.emplace_back();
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
                keyRuns.back().hold = pick->hold, keyRuns.back().decay = pick->decay, keyRuns.back().zone = pick->zone;
                // The bank's release with what its modulators add at this key and velocity (the Splendid
                // Grand's lengthen with the velocity and towards the bass), within a SoundFont player's range.
                const double cents = std::min(8000.0, 1200.0 * std::log2(std::max(1e-3, pick->zone->release)) +
                                                          av::soundFontModulation(*pick->zone, kSoundFontRelease, key, v));
                releases.back()[std::size_t(v)] = float(std::exp2(cents / 1200.0));
            }
            releases.back()[0] = releases.back()[1];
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
        set.releaseSeconds = std::move(releases);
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

    // Recordings of one root that a key switches between, aligned (kAlignSeconds); each recording once.
    std::set<int> aligned;
    for (const SetRuns& runs : setRuns)
        for (const std::vector<Run>& keyRuns : runs.byKey)
            for (std::size_t i = 0; i + 1 < keyRuns.size(); ++i) {
                const int softer = keyRuns[i].sample, harder = keyRuns[i + 1].sample;
                if (softer == harder || aligned.count(softer) || aligned.count(harder)) continue;
                RecordedSample& a = result.samples[std::size_t(softer)];
                RecordedSample& b = result.samples[std::size_t(harder)];
                if (a.data.instrument->rootKey != b.data.instrument->rootKey || a.data.sampleRate != b.data.sampleRate) continue;
                aligned.insert({softer, harder});
                const std::int64_t cut = alignmentCut(a.data, b.data, kAlignSeconds, std::int64_t(kAlignMaxSeconds * a.data.sampleRate));
                if (cut > 0) extract(pending[std::size_t(harder)], b, {}, b.swell, cut);
            }

    // What each key of each set plays, per alternate.
    struct KeyZones {
        std::vector<Run> runs;
        std::vector<double> gains, tunes;
        std::vector<std::pair<double, double>> envelopes;  // hold and decay seconds, as heard at the key
        std::vector<std::vector<std::pair<double, double>>> curves = {};  // gain curves, where a run has one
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
        // one where they switch, as heard at that key and velocity, kSwitchMarginDB below it.
        auto ownGains = [&](int key) {
            const std::vector<Run>& runs = byKey[std::size_t(key - kLowestKey)];
            std::vector<double> g(runs.size());
            for (std::size_t i = runs.size(); i-- > 0;)
                g[i] = i + 1 == runs.size() ? offset - runs[i].attenuation
                                            : g[i + 1] + heard(runs[i + 1], key, runs[i + 1].minVel) - heard(runs[i], key, runs[i + 1].minVel) -
                                                  kSwitchMarginDB;
            return g;
        };
        // The fine tune of run `r` at `key` under its zone's envelope (hold and decay seconds).
        auto tuneAt = [&](const Run& r, int key, std::pair<double, double> envelope) {
            const RecordedSample& sample = sampleOf(r);
            const double hz = recordedCutoffHz((r.minVel + r.maxVel) / 2);
            auto missing = [&](double cents) {
                return tuneAsPlayed(sample.data, key - sample.data.instrument->rootKey + cents / 100.0, key, hz, kTuningRate,
                                    envelope.first, envelope.second);
            };
            const double first = sample.tuneCents, second = first + missing(first);
            // Where the pitch measured moves by more than the tuning does (a swell mixed in that lifts the first
            // partial beside its unison strings' crests), the tuning so found misses: a secant step meets it.
            if (!sample.swell) return second;
            const double stillMissing = missing(second), step = stillMissing - (second - first);
            if (std::fabs(stillMissing) <= kTuneSecantCents || std::fabs(step) < 1e-6) return second;
            const double third = second - stillMissing * (second - first) / step;
            return std::fabs(third - second) <= 5.0 ? third : second;
        };
        // An envelope as the tuning hears it at `key`: one that holds past the measured frames is no envelope
        // there, so the zones (and velocity bands) that differ only later share one measurement.
        auto heardEnvelope = [&](int key, std::pair<double, double> envelope) {
            const double end = 0.1 + double(tuningWindow(440.0 * std::exp2((key - 69) / 12.0), kTuningRate)) / kTuningRate;
            return envelope.first >= end ? std::make_pair(1e9, 1.0) : envelope;
        };
        // The bank's envelope as a SoundFont player sounds the key's own recording: its times are the note's,
        // whatever the transposition.
        auto bankEnvelope = [](const Run& r) { return std::make_pair(r.hold, std::min(kLongestDecaySeconds, r.decay)); };
        // How far the bank transposes run `r`'s recording at `key`: by its own tuning, not ours. A short loop's
        // partials beat, and where a window of the held note falls in that beat moves with the pitch.
        auto bankTransposition = [](const Run& r, int key) { return key - r.zone->rootKey + r.zone->tuneCents / 100.0; };
        // The bank's two voices of run `r`'s recording as this set's patch sounds them at `key` and `velocity`
        // (the patch moves the swell's cutoff by 125 cents a semitone: heard at the key, not the root).
        auto bankVoicesAt = [&](const Run& r, int key, int velocity) {
            std::optional<RecordedSwell> at = swellAt(*setRuns[s].patch, *r.zone, sampleOf(r).data.sampleRate, std::clamp(velocity, 1, 127), key);
            if (!at) at = RecordedSwell{}, at->gainDB = -240;
            return *at;
        };
        // The bank's envelope of run `r`'s recording at `key` and `velocity`: its own voice's there. A patch may
        // sound one recording under other envelopes at other velocities (the Bright Grand's keys 89-90 play their
        // mf recording from velocity 108 on with a shorter hold and a longer decay).
        auto bankEnvelopeAt = [&](const Run& r, int key, int velocity) {
            const RecordedSwell voices = bankVoicesAt(r, key, velocity);
            if (voices.voiceHoldSeconds < 0 || voices.voiceDecaySeconds <= 0) return bankEnvelope(r);
            return std::make_pair(voices.voiceHoldSeconds, std::min(kLongestDecaySeconds, voices.voiceDecaySeconds));
        };
        // How the key's own run `r` falls at each of kFallTimes as the bank plays it at each of `velocities`: the
        // recording's own voice under the bank's envelope there and, where the patch stacks a swell on it, the
        // swell rising beside it as the bank sounds it there (in the time of the note, as a SoundFont player
        // counts it); each through the bank's low-pass of it at that velocity.
        auto targetCurvesAt = [&](const Run& r, int key, const std::vector<int>& velocities) {
            const RecordedSample& sample = sampleOf(r);
            std::vector<RecordedSwell> voices;
            for (int v : velocities) voices.push_back(bankVoicesAt(r, key, v));
            return stackedFallsAsPlayed(sample.swell ? sample.unmixed : sample.data, voices, bankTransposition(r, key), r.hold, r.decay,
                                        kFallTimes);
        };
        // How a run held at `key` falls at kFallTimes with no envelope (the recording, with any swell mixed in,
        // through its loop) through the layers' low-pass at each of `velocities`: a soft note is darker, and a
        // recording's upper partials fall otherwise than its fundamental (at the top keys a soft note is
        // low-passed below its fundamental, and what is left of it is mostly the swell mixed in).
        auto bareCurvesAt = [&](const Run& r, int key, const std::vector<int>& velocities) {
            const RecordedSample& sample = sampleOf(r);
            std::vector<double> cutoffs;
            for (int v : velocities) cutoffs.push_back(recordedCutoffHz(v));
            return fallsAsPlayed(sample.data, transposition(sample, key), cutoffs, 1e9, 1, kFallTimes);
        };
        // The gain curve that brings a run under the envelope `hold`, `decay` to the bank's fall, where it falls
        // `excess` dB less than the bank's with no envelope (at kFallTimes), from 0 dB at kEarliestShapedHold;
        // and the largest point of it where the bank's note still sounds (`sounds`).
        auto curveThrough = [&](const std::vector<double>& excess, const std::vector<bool>& sounds, double hold, double decay) {
            std::vector<std::pair<double, double>> curve = {{kEarliestShapedHold, 0.0}};
            double largest = 0;
            // A fall is measured against the level over 0.3-0.6 s, which an envelope that falls before 0.6 s (the
            // Yamaha's holds for 10 ms) lowers too.
            double power = 0;
            for (int ms = 300; ms < 600; ++ms) power += std::pow(envelopeGain(ms / 1000.0, hold, decay), 2) / 300.0;
            const double reference = 10.0 * std::log10(power);
            for (std::size_t i = 0; i < kFallTimes.size(); ++i) {
                // Within what a zone's curve may hold.
                const double make =
                    std::clamp(excess[i] - 20.0 * std::log10(envelopeGain(kFallTimes[i], hold, decay)) + reference, -96.0, 24.0);
                curve.emplace_back(kFallTimes[i], make);
                // Where the bank's note is gone, the curve need only take ours away too.
                if (sounds[i]) largest = std::max(largest, std::fabs(make));
            }
            return std::make_pair(curve, largest);
        };
        // A key's own run in velocity bands within which the bank's envelope stays the same and what the bank's
        // fall asks of ours (the bank's fall less ours heard without an envelope through the layers' low-pass at
        // that velocity) moves by at most kFallBandDB at each of kFallTimes where the bank's note still sounds.
        // Every band keeps the bank's envelope there (with a swell mixed in, its decay shortened where the decay
        // control would not reach far enough), so the note goes on at the late pace the bank gives it and
        // releases from the level the bank's would; a gain curve takes away (or adds) the rest at the band's
        // middle, over the whole note: what the mix holds more (or less) of the swell than the bank, and what
        // the layers' low-pass makes of the recording's fall at that velocity.
        auto ownBands = [&](const Run& r, int key, double gain, const std::function<double(std::pair<double, double>)>& tune,
                            KeyZones& out) {
            const RecordedSample& sample = sampleOf(r);
            std::vector<std::pair<double, double>> envelopeAt;  // the bank's, from r.minVel
            for (int v = r.minVel; v <= r.maxVel; ++v) envelopeAt.push_back(bankEnvelopeAt(r, key, v));
            // Heard every few velocities, on both sides of each step of the bank's voices (another zone), and
            // at the run's ends; in between it moves smoothly.
            std::vector<int> measured;
            for (int v = r.minVel; v < r.maxVel; v += kFallVelocityStep) measured.push_back(v);
            for (int v = r.minVel; v < r.maxVel; ++v)
                if (std::fabs(bankVoicesAt(r, key, v + 1).gainDB - bankVoicesAt(r, key, v).gainDB) > 0.5 ||
                    envelopeAt[std::size_t(v + 1 - r.minVel)] != envelopeAt[std::size_t(v - r.minVel)])
                    measured.push_back(v), measured.push_back(v + 1);
            measured.push_back(r.maxVel);
            std::sort(measured.begin(), measured.end());
            measured.erase(std::unique(measured.begin(), measured.end()), measured.end());
            const std::vector<std::vector<double>> heard = targetCurvesAt(r, key, measured), bareHeard = bareCurvesAt(r, key, measured);
            std::vector<int> velocities;
            std::vector<std::vector<double>> target, excess;
            for (std::size_t m = 0; m < measured.size(); ++m)
                for (int v = measured[m]; v == measured[m] || (m + 1 < measured.size() && v < measured[m + 1]); ++v) {
                    const double w = m + 1 < measured.size() ? (v - measured[m]) / double(measured[m + 1] - measured[m]) : 0.0;
                    const std::size_t n = std::min(m + 1, measured.size() - 1);
                    velocities.push_back(v);
                    target.emplace_back(), excess.emplace_back();
                    for (std::size_t t = 0; t < kFallTimes.size(); ++t) {
                        target.back().push_back(heard[m][t] + w * (heard[n][t] - heard[m][t]));
                        excess.back().push_back(target.back()[t] - (bareHeard[m][t] + w * (bareHeard[n][t] - bareHeard[m][t])));
                    }
                }
            for (std::size_t lo = 0; lo < velocities.size();) {
                const std::pair<double, double> bank = envelopeAt[std::size_t(velocities[lo] - r.minVel)];
                // Over the band's velocities where the bank's note sounds (else over all of them), at each time.
                std::vector<double> least(kFallTimes.size(), 1e9), most(kFallTimes.size(), -1e9), leastAll = least, mostAll = most;
                auto add = [&](std::size_t i) {
                    for (std::size_t t = 0; t < kFallTimes.size(); ++t) {
                        leastAll[t] = std::min(leastAll[t], excess[i][t]), mostAll[t] = std::max(mostAll[t], excess[i][t]);
                        if (target[i][t] > kGoneDB) least[t] = std::min(least[t], excess[i][t]), most[t] = std::max(most[t], excess[i][t]);
                    }
                };
                auto fits = [&](std::size_t i) {
                    if (envelopeAt[std::size_t(velocities[i] - r.minVel)] != bank) return false;
                    for (std::size_t t = 0; t < kFallTimes.size(); ++t)
                        if (target[i][t] > kGoneDB && most[t] >= least[t] &&
                            std::max(most[t], excess[i][t]) - std::min(least[t], excess[i][t]) > kFallBandDB)
                            return false;
                    return true;
                };
                add(lo);
                std::size_t hi = lo;
                while (hi + 1 < velocities.size() && fits(hi + 1)) add(++hi);
                std::vector<double> middle;
                std::vector<bool> sounds;
                for (std::size_t t = 0; t < kFallTimes.size(); ++t) {
                    sounds.push_back(most[t] >= least[t]);
                    middle.push_back(sounds.back() ? 0.5 * (least[t] + most[t]) : 0.5 * (leastAll[t] + mostAll[t]));
                }
                // The bank's hold, or (with a swell mixed in) that of its swell, which rises first: the one that
                // asks less of the curve. Where the recording's own voice falls fast after its hold the swell
                // still holds in the bank, and a curve can lift the note only so far.
                std::vector<std::pair<double, double>> envelopes = {bank};
                if (sample.swell)
                    envelopes = {{bank.first, reachingDecay(bank.first, bank.second)},
                                 {bank.first + sample.swell->attackSeconds, reachingDecay(bank.first + sample.swell->attackSeconds, bank.second)}};
                std::pair<double, double> envelope = envelopes[0];
                auto fitted = curveThrough(middle, sounds, envelope.first, envelope.second);
                for (std::size_t e = 1; e < envelopes.size(); ++e) {
                    auto other = curveThrough(middle, sounds, envelopes[e].first, envelopes[e].second);
                    if (other.second < fitted.second) envelope = envelopes[e], fitted = std::move(other);
                }
                std::vector<std::pair<double, double>> curve = std::move(fitted.first);
                for (auto& point : curve) point.second = std::round(point.second * 100.0) / 100.0;
                // One that changes next to nothing is left out.
                if (std::all_of(curve.begin(), curve.end(), [](const auto& point) { return std::fabs(point.second) <= kNegligibleCurveDB; }))
                    curve.clear();
                // A band whose curve is the one before's (as the zones keep it) joins it.
                if (!out.runs.empty() && out.runs.back().sample == r.sample && out.runs.back().maxVel + 1 == velocities[lo] &&
                    out.envelopes.back() == envelope && out.curves.back() == curve) {
                    out.runs.back().maxVel = velocities[hi];
                } else {
                    Run band = r;
                    band.minVel = velocities[lo], band.maxVel = velocities[hi];
                    out.runs.push_back(band);
                    out.gains.push_back(gain);
                    out.tunes.push_back(tune(envelope));
                    out.envelopes.push_back(envelope);
                    out.curves.push_back(std::move(curve));
                }
                lo = hi + 1;
            }
        };
        std::array<std::vector<KeyZones>, 2>& plays = setPlays[s];
        plays[0].resize(std::size_t(kHighestKey - kLowestKey + 1));
        plays[1].resize(plays[0].size());
        auto playKey = [&](int key) {
            const std::vector<Run>& own = byKey[std::size_t(key - kLowestKey)];
            const std::vector<double> gains = ownGains(key);
            KeyZones mine;
            for (std::size_t i = 0; i < own.size(); ++i) {
                // Each band tuned under its own envelope, as its voice sounds.
                std::map<std::pair<double, double>, double> tunes;
                auto tune = [&, i](std::pair<double, double> envelope) {
                    envelope = heardEnvelope(key, envelope);
                    auto [it, added] = tunes.try_emplace(envelope, 0.0);
                    if (added) it->second = tuneAt(own[i], key, envelope);
                    return it->second;
                };
                ownBands(own[i], key, gains[i], tune, mine);
            }
            plays[0][std::size_t(key - kLowestKey)] = std::move(mine);
            // The second alternate: the key's own recording again, zone for zone (level, tuning, envelope,
            // velocity bands), so that a repeated note keeps its place in the stereo image, its power and its
            // timbre from strike to strike, as the bank plays it. A neighbour's recording, transposed, sounds
            // from elsewhere between the microphones and brighter or darker (by up to 17 dB in balance and
            // 60 % in centroid), and a fraction of a cent between the strikes makes a fusion's two sets beat
            // otherwise at every strike: see docs/piano-resources.md.
            plays[1][std::size_t(key - kLowestKey)] = plays[0][std::size_t(key - kLowestKey)];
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
                    if (r < k.curves.size())
                        for (const auto& [seconds, db] : k.curves[r]) z.gainCurve.push_back({seconds, std::round(db * 100.0) / 100.0});
                    // A key that plays what the key below it plays joins that key's zone.
                    auto same = std::find_if(zones.begin(), zones.end(), [&](const PianoZone& o) {
                        return o.maxKey == key - 1 && o.file == z.file && o.minVelocity == z.minVelocity &&
                               o.maxVelocity == z.maxVelocity && o.gainDB == z.gainDB && o.fineTuneCents == z.fineTuneCents &&
                               o.holdSeconds == z.holdSeconds && o.decaySeconds == z.decaySeconds && o.gainCurve == z.gainCurve;
                    });
                    if (same != zones.end()) same->maxKey = z.maxKey;
                    else zones.push_back(z);
                }
            }
        }
    };
    for (std::size_t s = 0; s < result.sets.size(); ++s) voice(s, nullptr);

    return result;
}

}  // namespace zq::tools
