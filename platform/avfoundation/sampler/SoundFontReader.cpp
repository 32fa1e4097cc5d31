/*
 * Flattens one preset of a SoundFont 2 bank into a list of zones, and from those builds a
 * property-list preset for the sampler. `readSoundFontPatch` works purely on bytes in memory: it
 * maps the chunks, looks up the preset header, and follows it to instruments and samples, with
 * `zonesOf` resolving the bag ranges at both levels. `soundFontPreset` reads the file, calls that
 * parser, extracts the samples it named, and then writes one layer per zone. The tables are views
 * into the caller's buffer, so the bytes must outlive the parse. `soundFontModulation` is
 * separate: it evaluates a finished zone's modulators for a given key and velocity.
 */
#include "platform/avfoundation/sampler/SoundFontReader.h"

// GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies of property-list trees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/foundation/RegularFile.h"

namespace av {

namespace {

// One GiB. `soundFontPreset` passes it to the file reader and reports a larger file as an invalid
// bank rather than an unreadable one.
constexpr std::size_t kMaxFileBytes = std::size_t(1) << 30;

// Built from single bytes, so neither the host's byte order nor the pointer's alignment matters.
// Neither reader checks bounds; the caller must know that two or four bytes are there.
std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24; }

// A view that owns nothing. The default, empty one stands in for an optional chunk the bank does
// not have.
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Parse failures share one error code; only the text tells them apart.
fnd::Error bad(const std::string& what) { return fnd::Error{au::kAudioUnitErr_InvalidFile, "not a usable SoundFont: " + what}; }

// Sub-chunks of a LIST body, by four-character id.
std::map<std::string, Span> subChunks(Span list) {
    // `emplace` keeps the first chunk of a given id, so a later duplicate is ignored.
    std::map<std::string, Span> out;
    std::size_t at = 4;  // after the list type
    while (at + 8 <= list.size) {
        const std::string id(reinterpret_cast<const char*>(list.data + at), 4);
        const std::size_t length = u32(list.data + at + 4);
        // A chunk that overruns the list ends the walk without an error. What was found before it
        // stays usable, and the caller reports any required chunk that is missing. The loop
        // condition keeps the subtraction from wrapping below zero.
        if (length > list.size - at - 8) break;
        out.emplace(id, Span{list.data + at + 8, length});
        // Chunks are padded to even length and the pad byte is not counted: a length of 5 advances
        // 8 + 5 + 1 = 14 bytes.
        at += 8 + length + (length & 1);
    }
    return out;
}

// The name fields have a fixed width and need no terminating zero when full, so the length is
// bounded by `n` as well as by the first zero byte.
std::string fixedName(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    std::string s(reinterpret_cast<const char*>(p), len);
    // Control characters would end up in names and error texts. The cast keeps bytes from 0x80 up
    // out of the test, since as signed chars they would compare below 0x20.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return s;
}

// The values are the bank's own generator numbers and also index the arrays in `Gens`, so a number
// added here must stay below `kGenCount`.
enum Gen : std::uint16_t {
    kInitialFilterFc = 8,
    kInitialFilterQ = 9,
    kModEnvToFilterFc = 11,
    kPan = 17,
    kDelayVolEnv = 33,
    kAttackVolEnv = 34,
    kHoldVolEnv = 35,
    kDecayVolEnv = 36,
    kSustainVolEnv = 37,
    kReleaseVolEnv = 38,
    kInstrument = 41,
    kKeyRange = 43,
    kVelRange = 44,
    kStartLoopCoarse = 45,
    kInitialAttenuation = 48,
    kEndLoopCoarse = 50,
    kCoarseTune = 51,
    kFineTune = 52,
    kSampleID = 53,
    kSampleModes = 54,
    kOverridingRootKey = 58,
    kStartLoopFine = 2,
    kEndLoopFine = 3,
    kGenCount = 61,
};

// Generator values of one zone, with a flag for those it sets.
struct Gens {
    // `set` tells a generator given as 0 from one not given at all, which is what lets `get` fall
    // back to a default.
    std::int16_t value[kGenCount] = {};
    bool set[kGenCount] = {};
    // Applying the same generator twice keeps the last amount, which is how a zone overrides the
    // global zone. Numbers from `kGenCount` up are dropped, so a bank cannot index past the
    // arrays.
    void apply(std::uint16_t op, std::int16_t amount) {
        if (op < kGenCount) value[op] = amount, set[op] = true;
    }
    // Range generators pack two bytes into one amount, the low bound in the low byte: 0x7F3C gives
    // `lo` 60 and `hi` 127.
    int lo(Gen g, int fallback) const { return set[g] ? std::uint16_t(value[g]) & 0xFF : fallback; }
    int hi(Gen g, int fallback) const { return set[g] ? (std::uint16_t(value[g]) >> 8) & 0xFF : fallback; }
    int get(Gen g, int fallback) const { return set[g] ? value[g] : fallback; }
};

struct Table {
    Span span;
    std::size_t record;
    // Rounds down, so an incomplete record at the end of a chunk is not counted. `at` does no
    // check of its own; indices have to be compared with this count first.
    std::size_t count() const { return span.size / record; }
    const std::uint8_t* at(std::size_t i) const { return span.data + i * record; }
};

// Modulators read of one zone at most: real banks carry a handful; a broken one that names thousands
// would cost time and memory for every zone it plays.
constexpr std::size_t kMaxZoneModulators = 64;

// A zone's generators and modulators.
struct Zone {
    Gens gens;
    std::vector<SoundFontModulator> mods;
};

// `mods` with `more` put in: one alike in source, destination, amount source and transform replaces the one
// before it.
void overlay(std::vector<SoundFontModulator>& mods, const std::vector<SoundFontModulator>& more) {
    for (const SoundFontModulator& m : more) {
        // The search also sees modulators added earlier in this loop, so of two alike in `more`
        // the later one wins.
        auto same = std::find_if(mods.begin(), mods.end(), [&](const SoundFontModulator& o) { return o.sameAs(m); });
        // The size limit holds for additions alone; a replacement goes through even when the list
        // is full. The limit of 128 leaves room for 64 modulators from the global zone and 64 of
        // the zone's own.
        if (same != mods.end()) *same = m;
        else if (mods.size() < 2 * kMaxZoneModulators) mods.push_back(m);
    }
}

// The zones of a header's bag range: generators and modulators of each bag over the global zone's. A
// bag whose modulators lie outside the table (or a bank without one) has none; one reads at most
// kMaxZoneModulators.
fnd::Result<std::vector<Zone>> zonesOf(const Table& bags, const Table& gens, const Table& mods, std::size_t bagFrom,
                                       std::size_t bagTo, Gen terminal) {
    std::vector<Zone> zones;
    std::optional<Zone> global;
    // `bagTo` itself must be a valid record, because each bag ends where the next one begins and
    // the last turn of the loop reads bag `b + 1` == `bagTo`.
    if (bagTo < bagFrom || bagTo >= bags.count()) return bad("bag index out of range");
    for (std::size_t b = bagFrom; b < bagTo; ++b) {
        const std::size_t g0 = u16(bags.at(b)), g1 = u16(bags.at(b + 1));
        // A bad generator range fails the whole read, unlike a bad modulator range, since without
        // its generators a zone has no instrument or sample.
        if (g1 < g0 || g1 > gens.count()) return bad("generator index out of range");
        // Starting from a copy of the global zone and applying the bag's own generators on top
        // makes the local values win.
        Zone z = global.value_or(Zone{});
        // A generator record is four bytes: the number, then a signed 16-bit amount.
        for (std::size_t g = g0; g < g1; ++g) z.gens.apply(u16(gens.at(g)), std::int16_t(u16(gens.at(g) + 2)));
        const std::size_t m0 = u16(bags.at(b) + 2), m1 = u16(bags.at(b + 1) + 2);
        std::vector<SoundFontModulator> own;
        // The table bound is tested as part of the loop condition, so a range reaching outside it
        // reads nothing instead of being cut short. A reversed range also reads nothing.
        for (std::size_t m = m0; m < m1 && m1 <= mods.count() && m - m0 < kMaxZoneModulators; ++m) {
            const std::uint8_t* r = mods.at(m);
            // The record stores the amount at offset 4, between destination and amount source,
            // while the struct has it last; hence the offsets out of sequence.
            own.push_back({u16(r), u16(r + 2), u16(r + 6), u16(r + 8), std::int16_t(u16(r + 4))});
        }
        overlay(z.mods, own);
        // The terminal generator links a zone to the next level: `kInstrument` for preset zones,
        // `kSampleID` for instrument zones. Zones that are returned have it set, so callers read
        // its value without a fallback.
        bool hasTerminal = false;
        for (std::size_t g = g0; g < g1; ++g) hasTerminal = hasTerminal || u16(gens.at(g)) == terminal;
        // A bag without the terminal that is not the first in the range is dropped: it neither
        // plays nor changes the global zone.
        if (!hasTerminal) {
            if (b == bagFrom) global = z;  // a first zone without one is the global zone
            continue;
        }
        zones.push_back(z);
    }
    return zones;
}

// The format's default modulators that a note at rest reads: velocity to attenuation (concave, 96 dB)
// and velocity to filter cutoff (-2400 cents, in the upper half of the velocities).
const std::vector<SoundFontModulator>& defaultModulators() {
    // The source 0x0502 reads as velocity (2), reversed (0x100), concave (1 << 10). At velocity 64
    // it yields about 0.125, so 960 centibels become roughly 120, or 12 dB. The second entry's
    // amount source 0x0C02 is a switch on velocity: at 64 it gives 1 and the cutoff drops by 1200
    // cents, at 63 it gives 0 and nothing changes.
    static const std::vector<SoundFontModulator> defaults = {{0x0502, kInitialAttenuation, 0, 0, 960},
                                                             {0x0102, kInitialFilterFc, 0x0C02, 0, -2400}};
    return defaults;
}

// A modulator source's value for a note at rest, or nothing for a source other than none, the key or
// the velocity. `primary`: a primary source of none gives 0, an amount source of none 1.
std::optional<double> sourceValue(std::uint16_t source, int key, int velocity, bool primary) {
    if ((source & 0x7F) == 0 && (source & 0x80) == 0) return primary ? 0.0 : 1.0;
    // Bit 0x80 marks a MIDI controller number. Having no value here makes `soundFontModulation`
    // leave out the whole modulator.
    if ((source & 0x80) != 0) return std::nullopt;
    double x;
    switch (source & 0x7F) {
        // Divided by 128, not 127, so full velocity gives 0.992 and the top of the range is not
        // quite reached.
        case 2: x = velocity / 128.0; break;
        case 3: x = key / 128.0; break;
        default: return std::nullopt;
    }
    // The direction bit flips the input before the curve is applied, so a reversed velocity of 127
    // enters the curve as 1/128.
    if (source & 0x100) x = 1.0 - x;
    const bool bipolar = (source & 0x200) != 0;
    // The bits above 0x200 choose the curve. Concave at 1 and convex at 0 would take the logarithm
    // of zero, so both ends are pinned; the convex curve is also cut at 0, where very small inputs
    // would turn it negative.
    auto shape = [&](double v) {  // v in 0..1
        switch (source >> 10) {
            case 1: return v >= 1 ? 1.0 : -(40.0 / 96.0) * std::log10(1.0 - v);                 // concave
            case 2: return v <= 0 ? 0.0 : std::max(0.0, 1.0 + (40.0 / 96.0) * std::log10(v));  // convex
            case 3: return v >= 0.5 ? 1.0 : 0.0;                                                 // switch
            default: return v;
        }
    };
    if (!bipolar) return shape(x);
    // Linear and switch curves are simply stretched from 0..1 to -1..1: a linear input of 0.25
    // gives -0.5.
    if ((source >> 10) == 0 || (source >> 10) == 3) return 2.0 * shape(x) - 1.0;
    // Concave and convex curves are mirrored about the middle instead, so inputs of 0.75 and 0.25
    // give the same amount, `shape(0.5)`, with opposite signs.
    return x >= 0.5 ? shape(2.0 * x - 1.0) : -shape(1.0 - 2.0 * x);
}

// An envelope time: the instrument zone's timecents plus the preset zone's, which only offsets them.
double seconds(const Gens& instrument, const Gens& preset, Gen gen) {
    // Without an instrument value the time starts from -12000 timecents, which counts as no time
    // at all; a missing preset value offsets it by 0.
    const int tc = instrument.get(gen, -12000) + preset.get(gen, 0);
    // 1200 timecents double the time: -1200 in the instrument and +2400 in the preset make 1200,
    // that is 2 seconds. The result is capped at 100 seconds.
    return tc <= -12000 ? 0.0 : std::min(100.0, std::pow(2.0, tc / 1200.0));
}

}  // namespace

int soundFontBank(std::uint8_t bankMSB, std::uint8_t bankLSB) { return bankMSB == 0x78 ? 128 : bankLSB; }

// Broken indices and sample bounds fail the whole patch, while zones that merely cannot sound (a
// ROM sample, an empty key or velocity range) are skipped. The patch copies what it needs except
// the sample data, which it refers to by offset, so the caller must keep `data` to read the
// frames.
fnd::Result<SoundFontPatch> readSoundFontPatch(const std::uint8_t* data, std::size_t size, int bank, int program) {
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "sfbk", 4) != 0)
        return bad("no RIFF sfbk header");
    // The declared size is cut to what the buffer holds, so a truncated file does not lead the
    // walk past its end. `size` is at least 12 here, so the subtraction cannot wrap.
    const std::size_t riffSize = std::min<std::size_t>(u32(data + 4), size - 8);
    std::map<std::string, Span> lists;
    for (std::size_t at = 12; at + 12 <= riffSize + 8;) {
        const std::size_t length = u32(data + at + 4);
        // At this level an overrun is an error, where `subChunks` merely stops. The check runs
        // against the buffer and not the declared RIFF size.
        if (length > size - at - 8) return bad("a chunk runs past the end of the file");
        if (std::memcmp(data + at, "LIST", 4) == 0 && length >= 4)
            lists.emplace(std::string(reinterpret_cast<const char*>(data + at + 8), 4), Span{data + at + 8, length});
        at += 8 + length + (length & 1);
    }
    if (!lists.count("sdta") || !lists.count("pdta")) return bad("sample or preset data missing");
    // Kept as non-const maps because the lookups below use `operator[]`; each required id is
    // tested first, since that operator would insert an empty span for a missing one.
    auto sdta = subChunks(lists["sdta"]);
    auto pdta = subChunks(lists["pdta"]);
    if (!sdta.count("smpl")) return bad("no 16-bit sample data");
    for (const char* id : {"phdr", "pbag", "pgen", "inst", "ibag", "igen", "shdr"})
        if (!pdta.count(id)) return bad(fmt::format("no \"{}\" chunk", id));
    // The second value is the record size in bytes, from which `Table` derives its count and
    // offsets.
    const Table phdr{pdta["phdr"], 38}, pbag{pdta["pbag"], 4}, pgen{pdta["pgen"], 4}, inst{pdta["inst"], 22},
        ibag{pdta["ibag"], 4}, igen{pdta["igen"], 4}, shdr{pdta["shdr"], 46};
    // The modulator tables are optional: an empty span counts 0 records, and `zonesOf` then reads
    // no modulators.
    const Table pmod{pdta.count("pmod") ? pdta["pmod"] : Span{}, 10}, imod{pdta.count("imod") ? pdta["imod"] : Span{}, 10};
    // The last preset and instrument records are terminators whose bag index closes the record
    // before them, so one usable entry takes two records.
    if (phdr.count() < 2 || inst.count() < 2 || shdr.count() < 1) return bad("empty preset tables");

    SoundFontPatch patch;
    const Span smpl = sdta["smpl"];
    // Counted from the start of the file, so `soundFontPreset` can apply it to the same bytes
    // again.
    patch.sampleDataOffset = std::size_t(smpl.data - data);
    patch.sampleDataFrames = smpl.size / 2;
    if (lists.count("INFO")) {
        auto info = subChunks(lists["INFO"]);
        if (info.count("INAM")) patch.bankName = fixedName(info["INAM"].data, info["INAM"].size);
    }

    // The record count doubles as "not found", as no valid index reaches it.
    std::size_t presetIndex = phdr.count();
    // Leaves out the terminator. The first preset with a matching program and bank wins.
    for (std::size_t i = 0; i + 1 < phdr.count(); ++i) {
        if (u16(phdr.at(i) + 20) == program && u16(phdr.at(i) + 22) == bank) {
            presetIndex = i;
            break;
        }
    }
    if (presetIndex == phdr.count()) return bad(fmt::format("no preset {} in bank {}", program, bank));
    patch.presetName = fixedName(phdr.at(presetIndex), 20);
    // Offset 24 holds the first bag of a preset; the next header's value is where it ends.
    auto presetZones = zonesOf(pbag, pgen, pmod, u16(phdr.at(presetIndex) + 24), u16(phdr.at(presetIndex + 1) + 24), kInstrument);
    if (!presetZones) return presetZones.error();

    // Zones that share a sample share one entry, so the sample is listed and extracted once.
    std::map<std::size_t, std::uint32_t> sampleSlots;  // shdr index -> patch sample index
    for (const Zone& presetZone : presetZones.value()) {
        const Gens& pz = presetZone.gens;
        const std::size_t instrument = std::uint16_t(pz.value[kInstrument]);
        // The record after the instrument has to exist too, since its bag index ends this one's
        // range; this also rules out the terminator.
        if (instrument + 1 >= inst.count()) return bad("instrument index out of range");
        auto instZones = zonesOf(ibag, igen, imod, u16(inst.at(instrument) + 20), u16(inst.at(instrument + 1) + 20), kSampleID);
        if (!instZones) return instZones.error();
        for (const Zone& instrumentZone : instZones.value()) {
            const Gens& iz = instrumentZone.gens;
            const std::size_t s = std::uint16_t(iz.value[kSampleID]);
            if (s + 1 >= shdr.count()) return bad("sample index out of range");
            const std::uint8_t* h = shdr.at(s);
            SoundFontSample sample;
            sample.name = fixedName(h, 20);
            sample.start = u32(h + 20);
            sample.end = u32(h + 24);
            const std::uint32_t loopStart = u32(h + 28), loopEnd = u32(h + 32);
            sample.sampleRate = u32(h + 36);
            const int originalPitch = h[40];
            // The correction byte is signed: 0xFE means -2 cents.
            const int correction = std::int8_t(h[41]);
            const std::uint16_t type = u16(h + 44);
            if ((type & 0x8000) != 0) continue;  // samples in ROM are not in the file
            // `end` is exclusive. `soundFontPreset` copies frames relying on this check without
            // repeating it. It comes before the range tests below, so a broken sample fails the
            // patch even if this pair of zones would have been skipped.
            if (sample.end <= sample.start || sample.end > patch.sampleDataFrames || sample.sampleRate < 400 ||
                sample.sampleRate > 384000)
                return bad(fmt::format("sample \"{}\" lies outside the sample data", sample.name));

            SoundFontZone z;
            // A preset zone can narrow the instrument zone's range but not widen it: keys 0 to 60
            // and 48 to 127 leave 48 to 60.
            z.minKey = std::max(iz.lo(kKeyRange, 0), pz.lo(kKeyRange, 0));
            z.maxKey = std::min(iz.hi(kKeyRange, 127), pz.hi(kKeyRange, 127));
            // The floor is 1 because a note-on with velocity 0 means note off in MIDI.
            z.minVel = std::max({1, iz.lo(kVelRange, 0), pz.lo(kVelRange, 0)});
            z.maxVel = std::min(iz.hi(kVelRange, 127), pz.hi(kVelRange, 127));
            // Ranges that do not meet are normal in layered presets, so the pair is passed over
            // without an error.
            if (z.minKey > z.maxKey || z.minVel > z.maxVel || z.maxKey > 127 || z.maxVel > 127) continue;
            const int root = iz.get(kOverridingRootKey, -1);
            // The overriding key counts only within 0..127; otherwise the sample header's pitch is
            // used, and if that is above 127 too, middle C (60).
            z.rootKey = root >= 0 && root <= 127 ? root : (originalPitch <= 127 ? originalPitch : 60);
            // Coarse tune is in semitones: coarse 1, fine -20 and a correction of 5 give 85 cents.
            z.tuneCents = float((iz.get(kCoarseTune, 0) + pz.get(kCoarseTune, 0)) * 100 + iz.get(kFineTune, 0) +
                                pz.get(kFineTune, 0) + correction);
            // Attenuation comes in centibels, so a sum of 60 becomes 6 dB; the clamp allows no
            // boost and at most 144 dB.
            z.attenuationDB = float(std::clamp(iz.get(kInitialAttenuation, 0) + pz.get(kInitialAttenuation, 0), 0, 1440)) / 10.0f;
            // The bank's pan runs from -500 to 500, so 250 becomes 0.25.
            z.pan = float(std::clamp(iz.get(kPan, 0) + pz.get(kPan, 0), -500, 500)) / 1000.0f;
            const int modes = iz.get(kSampleModes, 0) & 3;
            // Made relative to the sample's start in 64 bits, so a loop that begins before the
            // sample comes out negative and is rejected below instead of wrapping. Coarse offsets
            // count in steps of 32768 frames.
            const std::int64_t ls = std::int64_t(loopStart) - sample.start + iz.get(kStartLoopFine, 0) +
                                    std::int64_t(iz.get(kStartLoopCoarse, 0)) * 32768;
            // The bank's loop end is exclusive; the final -1 makes it inclusive. With a start of
            // 1000 and a loop end of 2000, `le` is 999.
            const std::int64_t le = std::int64_t(loopEnd) - sample.start + iz.get(kEndLoopFine, 0) +
                                    std::int64_t(iz.get(kEndLoopCoarse, 0)) * 32768 - 1;
            // Modes 1 and 3 both loop. Loop points outside the sample turn looping off, and the
            // zone still plays.
            z.loop = (modes == 1 || modes == 3) && ls >= 0 && le > ls && le < std::int64_t(sample.end - sample.start);
            if (z.loop) z.loopStart = ls, z.loopEnd = le;
            z.delay = seconds(iz, pz, kDelayVolEnv);
            z.attack = seconds(iz, pz, kAttackVolEnv);
            z.hold = seconds(iz, pz, kHoldVolEnv);
            z.decay = seconds(iz, pz, kDecayVolEnv);
            z.release = seconds(iz, pz, kReleaseVolEnv);
            z.sustainDB = std::clamp(iz.get(kSustainVolEnv, 0) + pz.get(kSustainVolEnv, 0), 0, 1440) / 10.0;
            z.filterCutoffCents = iz.get(kInitialFilterFc, 13500) + pz.get(kInitialFilterFc, 0);
            z.filterQDB = (iz.get(kInitialFilterQ, 0) + pz.get(kInitialFilterQ, 0)) / 10.0;
            z.modEnvToFilterCents = iz.get(kModEnvToFilterFc, 0) + pz.get(kModEnvToFilterFc, 0);
            // Instrument modulators go over the defaults, so a bank can weaken or cancel one by
            // repeating it with another amount.
            z.modulators = defaultModulators();
            overlay(z.modulators, instrumentZone.mods);
            // Appended rather than overlaid: a preset modulator like one already present must add
            // to it, and `soundFontModulation` sums both.
            z.modulators.insert(z.modulators.end(), presetZone.mods.begin(), presetZone.mods.end());
            // The candidate slot is the current list size, taken before the sample is added, so
            // slot and position agree. For a known sample `emplace` returns the earlier slot.
            auto [slot, added] = sampleSlots.emplace(s, std::uint32_t(patch.samples.size()));
            if (added) patch.samples.push_back(sample);
            z.sampleIndex = slot->second;
            patch.zones.push_back(z);
        }
    }
    if (patch.zones.empty()) return bad(fmt::format("preset {} of bank {} has no playable zones", program, bank));
    return patch;
}

double soundFontModulation(const SoundFontZone& zone, std::uint16_t destination, int key, int velocity) {
    double sum = 0;
    for (const SoundFontModulator& m : zone.modulators) {
        if (m.destination != destination) continue;
        const auto a = sourceValue(m.source, key, velocity, true), b = sourceValue(m.amountSource, key, velocity, false);
        // One source without a value is enough to drop the modulator.
        if (!a || !b) continue;
        const double value = m.amount * *a * *b;
        // Transform 2 takes the absolute value; any other is treated as linear.
        sum += m.transform == 2 ? std::fabs(value) : value;
    }
    return sum;
}

std::string defaultSoundBankCacheFolder() {
    const std::string base = privateCacheFolder();
    // An empty base stays empty instead of becoming a relative path; `soundFontPreset` refuses an
    // empty folder.
    return base.empty() ? std::string() : (std::filesystem::path(base) / "sound-banks").string();
}

// Parsing comes before any folder is touched, so a bad bank or a missing preset leaves nothing on
// disk. If extraction fails midway, samples already written stay and are reused next time.
fnd::Result<fnd::PlistValue> soundFontPreset(const std::string& path, int bank, int program, const std::string& cacheFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto read = fnd::readRegularFile(path, kMaxFileBytes);
    if (!read && read.error().code == EFBIG)
        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("sound bank too large: \"{}\"", path)};
    if (!read) return fnd::Error{au::kAudioUnitErr_InvalidFilePath, fmt::format("cannot read sound bank: {}", read.error().description)};
    const std::vector<std::uint8_t>& bytes = *read;
    const std::uint64_t size = bytes.size();
    auto patch = readSoundFontPatch(bytes.data(), bytes.size(), bank, program);
    if (!patch) return fnd::Error{patch.error().code, fmt::format("{} (\"{}\")", patch.error().description, path)};
    const SoundFontPatch& p = patch.value();

    // One folder per bank file and version of it, so a changed bank is extracted again.
    const auto mtime = fs::last_write_time(path, ec).time_since_epoch().count();
    // The hash covers absolute path, size, modification time and the sample format tag, so a
    // change in any of them leads to a new folder. The file's stem just makes the folder
    // recognisable.
    const std::string key = fmt::format("{}-{:016x}", fs::path(path).stem().string(),
                                        std::hash<std::string>{}(fmt::format("{}|{}|{}|wav16", fs::absolute(path, ec).string(), size, mtime)));
    if (cacheFolder.empty())
        return fnd::Error{au::kAudioUnitErr_InvalidFilePath,
                          fmt::format("no private cache folder for the samples of sound bank \"{}\"", path)};
    const fs::path folder = fs::path(cacheFolder) / key;
    std::string why;
    // The parent has to exist before the bank's own folder; the second call is skipped if the
    // first fails, so `why` describes the failing one.
    if (!makePrivateFolder(cacheFolder, &why) || !makePrivateFolder(folder.string(), &why))
        return fnd::Error{au::kAudioUnitErr_InvalidFilePath, fmt::format("cannot keep the samples of \"{}\": {}", path, why)};

    fnd::PlistDictionary refs;
    refs["Bank:1"] = fs::absolute(path, ec).string();
    std::vector<std::int16_t> frames;
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        const SoundFontSample& s = p.samples[i];
        const fs::path file = folder / fmt::format("{}-{}.wav", s.start, s.end);
        if (!fs::exists(file, ec)) {
            // The bank's 16-bit values as they are, in a WAV file (the temporary name ends in .wav too,
            // so it is written as what its final name says).
            frames.resize(s.end - s.start);
            // Widened before doubling, since a frame index times two can exceed 32 bits.
            const std::uint8_t* src = bytes.data() + p.sampleDataOffset + std::size_t(s.start) * 2;
            for (std::size_t f = 0; f < frames.size(); ++f) frames[f] = std::int16_t(u16(src + 2 * f));
            // Written under another name and then renamed, so an interrupted write does not leave
            // a partial file that the existence test above would take for finished.
            const fs::path temporary = folder / fmt::format("{}-{}.part.wav", s.start, s.end);
            auto written = writeSampleFile16(temporary.string(), frames.data(), std::int64_t(frames.size()), 1,
                                             int(s.sampleRate));
            if (!written) return written.error();
            fs::rename(temporary, file, ec);
            if (ec) return fnd::Error{au::kAudioUnitErr_InvalidFilePath, fmt::format("cannot write \"{}\"", file.string())};
        }
        // The number must equal the zone's "waveform" below; both are `kFirstSampleWaveform` plus
        // the index into `p.samples`.
        refs[fmt::format("Sample:{}", kFirstSampleWaveform + std::int64_t(i))] = file.string();
    }

    fnd::PlistArray layers;
    // Each zone gets a layer to itself because the envelope belongs to the layer and differs from
    // zone to zone.
    for (std::size_t i = 0; i < p.zones.size(); ++i) {
        const SoundFontZone& z = p.zones[i];
        fnd::PlistDictionary zone;
        zone["ID"] = std::int64_t(0);
        zone["enabled"] = true;
        zone["waveform"] = kFirstSampleWaveform + std::int64_t(z.sampleIndex);
        zone["name"] = p.samples[z.sampleIndex].name;
        zone["root key"] = z.rootKey;
        zone["min key"] = z.minKey;
        zone["max key"] = z.maxKey;
        zone["min vel"] = z.minVel;
        zone["max vel"] = z.maxVel;
        zone["coarse tune"] = std::int64_t(0);
        // Carries the whole tuning in cents, semitones included, which is why the coarse tune
        // stays 0.
        zone["fine tune"] = double(z.tuneCents);
        // Attenuation is positive for quieter, gain the reverse: 6 dB of attenuation is a gain of
        // -6.
        zone["gain"] = double(-z.attenuationDB);
        zone["pan"] = double(z.pan);
        zone["loop enabled"] = z.loop;
        if (z.loop) {
            zone["looping mode"] = presetNumber(LoopMode::forward);
            zone["loop start"] = z.loopStart;
            zone["loop end"] = z.loopEnd;
        }
        zone["key group"] = std::int64_t(0);
        zone["pitch tracking"] = true;
        fnd::PlistArray stages;
        // Appends a timed stage, so the order of the calls is the order of the stages in the
        // preset.
        auto stage = [&](EnvelopeStage n, double time) {
            fnd::PlistDictionary st;
            st["stage"] = presetNumber(n);
            st["time"] = time;
            st["curve"] = presetNumber(EnvelopeCurve::linear);
            stages.push_back(fnd::PlistValue(std::move(st)));
        };
        stage(EnvelopeStage::delay, z.delay);
        stage(EnvelopeStage::attack, z.attack);
        stage(EnvelopeStage::hold, z.hold);
        stage(EnvelopeStage::decay, z.decay);
        // Sustain has a level and no time, so it does not go through `stage`. The level is
        // negative because `sustainDB` counts downwards from the peak.
        fnd::PlistDictionary sustain;
        sustain["stage"] = presetNumber(EnvelopeStage::sustain);
        sustain["level"] = -z.sustainDB;
        stages.push_back(fnd::PlistValue(std::move(sustain)));
        stage(EnvelopeStage::release, z.release);
        // A fixed 5 ms; this stage has no counterpart among the zone's values.
        stage(EnvelopeStage::fastRelease, 0.005);
        fnd::PlistDictionary envelope;
        envelope["ID"] = std::int64_t(0);
        envelope["enabled"] = true;
        envelope["Stages"] = std::move(stages);
        fnd::PlistDictionary layer;
        layer["ID"] = std::int64_t(i);
        layer["name"] = fmt::format("Zone {}", i);
        layer["Zones"] = fnd::PlistArray{fnd::PlistValue(std::move(zone))};
        layer["Envelopes"] = fnd::PlistArray{fnd::PlistValue(std::move(envelope))};
        layer["self exclusive"] = false;
        layers.push_back(fnd::PlistValue(std::move(layer)));
    }
    // Assembled from the inside out, with each part moved into its parent, so a part must be
    // complete before it is handed over.
    fnd::PlistDictionary instrument;
    instrument["Layers"] = std::move(layers);
    instrument["name"] = p.presetName;
    fnd::PlistDictionary preset;
    preset["Instrument"] = std::move(instrument);
    preset["file-references"] = std::move(refs);
    preset["name"] = p.presetName;
    return fnd::PlistValue(std::move(preset));
}

}  // namespace av
