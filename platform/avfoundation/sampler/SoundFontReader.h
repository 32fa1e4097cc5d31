#pragma once
// Reads one patch of a SoundFont 2 bank into the sampler's zone model: the RIFF chunks are checked
// against the file's bounds, the preset and instrument zones are combined (key and velocity ranges
// intersected, tuning, attenuation and pan added), and each zone names a slice of the bank's 16-bit
// sample data. `soundFontPreset` turns a patch into a sampler-preset dictionary whose samples are
// written once as WAV files into a cache folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"

namespace av {

// A modulator as the bank stores it: source, destination generator, amount, amount source, transform.
struct SoundFontModulator {
    std::uint16_t source = 0, destination = 0, amountSource = 0, transform = 0;
    std::int16_t amount = 0;
    bool sameAs(const SoundFontModulator& o) const {
        return source == o.source && destination == o.destination && amountSource == o.amountSource && transform == o.transform;
    }
};

struct SoundFontZone {
    int minKey = 0, maxKey = 127, minVel = 1, maxVel = 127;
    int rootKey = 60;
    float tuneCents = 0;      // coarse and fine tune plus the sample's pitch correction
    float attenuationDB = 0;  // positive: quieter
    float pan = 0;            // -0.5 left .. 0.5 right
    bool loop = false;
    std::int64_t loopStart = 0, loopEnd = 0;  // frames from the sample's start, end inclusive
    // Volume envelope, seconds; sustain as attenuation in dB.
    double delay = 0, attack = 0, hold = 0, decay = 0, release = 0;
    double sustainDB = 0;
    // The low-pass filter: cutoff (absolute cents) and resonance (dB), and how far the modulation
    // envelope moves the cutoff at its peak (cents; the envelope holds and decays with the volume's).
    double filterCutoffCents = 13500, filterQDB = 0, modEnvToFilterCents = 0;
    // The modulators that sound the zone: the instrument zone's over the format's defaults for the
    // note-on velocity, then the preset zone's, which add to them.
    std::vector<SoundFontModulator> modulators;
    std::uint32_t sampleIndex = 0;  // into SoundFontPatch::samples
};

struct SoundFontSample {
    std::string name;
    std::uint32_t start = 0, end = 0;  // frames into the bank's sample data, end exclusive
    std::uint32_t sampleRate = 44100;
};

struct SoundFontPatch {
    std::string bankName;
    std::string presetName;
    std::vector<SoundFontZone> zones;
    std::vector<SoundFontSample> samples;  // only those the zones use
    // The bank's sample data (16-bit little-endian frames) as offset and frame count in the file.
    std::size_t sampleDataOffset = 0;
    std::size_t sampleDataFrames = 0;
};

// Finds preset `program` of `bank` (128 for percussion) in the bytes of a SoundFont 2 file.
fnd::Result<SoundFontPatch> readSoundFontPatch(const std::uint8_t* data, std::size_t size, int bank, int program);

// Generator numbers of the modulators' destinations that playing a note at rest reads.
enum SoundFontGenerator : std::uint16_t {
    kSoundFontFilterCutoff = 8,
    kSoundFontFilterQ = 9,
    kSoundFontModEnvToFilter = 11,
    kSoundFontAttack = 34,
    kSoundFontAttenuation = 48,
};
// What the zone's modulators add to generator `destination` (in its own unit: cents, centibels,
// timecents) for a note of `key` at `velocity` with every controller at rest: the sources read here are
// the note-on key and velocity; a modulator with any other source adds nothing.
double soundFontModulation(const SoundFontZone& zone, std::uint16_t destination, int key, int velocity);

// The bank number a patch is asked for with: MSB 0x78 is the percussion bank (128), otherwise the LSB
// names the bank.
int soundFontBank(std::uint8_t bankMSB, std::uint8_t bankLSB);

// Reads the patch from the file at `path` and makes a sampler preset of it; the samples are written
// into `cacheFolder` (made when missing) once per bank file and version of it. The preset names the
// bank as "Bank:1" in "file-references".
fnd::Result<fnd::PlistValue> soundFontPreset(const std::string& path, int bank, int program,
                                             const std::string& cacheFolder);

// Default folder for extracted samples: sound-banks/ in the user's private cache folder
// ($XDG_CACHE_HOME/zov-quintara, ~/.cache/zov-quintara, or one made for the process; mode 0700).
// Empty when there is no private folder to be had.
std::string defaultSoundBankCacheFolder();

}  // namespace av
