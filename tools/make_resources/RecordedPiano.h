#pragma once
// Recorded grand pianos taken from installed SoundFont banks through the sampler's SoundFont reader. A
// bank's piano patch becomes a list of zones over keys 21-108 and velocities 1-127, each naming a stereo
// sample file of the shared pool, and the pool's samples (16-bit stereo AIFF at the bank's rate, with root
// key and loop). The zone layout and levels are ours:
// - tuning: each zone's fundamental is measured where it plays and its fine tune puts it on equal
//   temperament (A4 = 440 Hz), whatever the bank's own tuning and stretch;
// - level: the bank's per-sample attenuation balances the keys; where the bank switches to another
//   recording at a velocity (a harder strike), the softer recording is raised or lowered to the harder
//   one's level, so the velocity curve rises without a step at the switch;
// - round robin: the second alternate plays each key from a neighbouring key's recordings (the one
//   that fades most like the key's own; a gain curve past the strike makes up what its envelope cannot),
//   at the level, tuning and onset of the first;
// - attack: each recording starts where its attack does (leading silence and the quiet lead-in cut).

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Result.h"
#include "tools/make_resources/SampleFile.h"

namespace zq::tools {

// A zone of a model preset, whatever made its sample.
struct PianoZone {
    std::string file;  // in Sounds/Piano/
    int rootKey = 60;
    int minKey = 0, maxKey = 127, minVelocity = 1, maxVelocity = 127;
    double gainDB = 0;
    double fineTuneCents = 0;
    double pan = 0;
    std::int64_t loopStart = 0, loopEnd = 0;  // frames, end inclusive
    // The zone's own envelope, seconds as heard at its keys: held (the recording's own fade) until the
    // late decay begins, then 96 dB over `decaySeconds` (linear in dB). Negative: the layer's.
    double holdSeconds = -1, decaySeconds = -1;
    // Gain (dB) at seconds after the note-on, linear between the points from 0 dB at the note-on and held
    // after the last, on top of the envelope; none: 0 dB throughout.
    std::vector<std::pair<double, double>> gainCurve;
    bool operator==(const PianoZone&) const = default;
};

// A bank's patch that makes a base set.
struct RecordedSource {
    const char* setName;    // "grand"
    const char* bankFile;   // "MuseScore_General_Full.sf2", looked for in the SoundFont folder
    const char* package;    // Debian package that installs it
    int bank, program;
    const char* description;
};
const std::vector<RecordedSource>& recordedSources();

// A second voice of a recording that the bank stacks on its zone and lets rise slowly (the Splendid
// Grand's mf recordings have a darker copy rising over 2.5 s, which carries the treble's sustain). Its
// level follows the velocity otherwise than the recording's own voice (softer notes have more of it). The
// generator mixes it into the recording as it sounds at the recording's root key and a velocity softer
// than most; the louder velocities' zones have envelopes that take the excess away again.
struct RecordedSwell {
    double gainDB = 0;          // at its full level, against the recording's own voice
    double cutoffHz = 0;        // its low-pass; 0: none
    double q = M_SQRT1_2;       // the low-pass's, linear
    double attackSeconds = 0;   // its rise, linear in amplitude
    double holdSeconds = 0, decaySeconds = 0;  // after the rise: held, then 96 dB over the decay
    // The recording's own voice beside it as the bank sounds that key and velocity: its low-pass (0: none;
    // in the treble the bank's soft notes are filtered below the fundamental) and the low-pass's Q, linear;
    // and its envelope there, held and then falling 96 dB over the decay (negative: not known here).
    double voiceCutoffHz = 0, voiceQ = M_SQRT1_2;
    double voiceHoldSeconds = -1, voiceDecaySeconds = -1;
};

struct RecordedSample {
    std::string file;
    SampleData data;          // stereo (or mono) frames with root key and loop; with the swell mixed in
    std::optional<RecordedSwell> swell;
    SampleData unmixed;       // with a swell: the recording alone
    std::vector<RecordedSwell> swellByVelocity;  // the swell as the bank sounds it at each velocity 0-127
    double tuneCents = 0;     // fine tune that puts the fundamental on equal temperament
    double levelDB = 0;       // RMS of the first 0.3 s, dBFS
    double peakDB = 0;        // largest value of either channel, dBFS
    std::int64_t trimmedFrames = 0;  // frames cut from the recording's start
};

struct RecordedSet {
    const RecordedSource* source = nullptr;
    std::string bankPath;
    std::string bankName;     // the bank's INAM
    std::vector<PianoZone> alternates[2];
    // The bank's release of each key (from kLowestKey) at each velocity (0 as 1): seconds for 96 dB, linear
    // in dB, as the zone that sounds it there gives it.
    std::vector<std::array<float, 128>> releaseSeconds;
};

// What the recorded sets need: the samples once each, and each set's zones.
struct RecordedPianos {
    std::vector<RecordedSet> sets;            // the sources found, in the order of recordedSources()
    std::vector<RecordedSample> samples;      // shared by the sets
    std::vector<std::string> missing;         // log lines for the sources not found
};

// Reads every source found in `soundFontDir`; a source whose bank is missing or unusable is left out with
// a line in `missing`. Samples are measured on up to `threads` threads.
RecordedPianos loadRecordedPianos(const std::string& soundFontDir, int threads);

// Level every recorded set's loudest layer is brought to: RMS of its first 0.3 s, dBFS.
// That is the tone model's level; a set whose recordings would then peak above kRecordedPeakDB is lowered.
constexpr double kRecordedLevelDB = -14.0;
// The decay of a recording whose bank zone does not fade: as long as a zone's envelope may be.
constexpr double kLongestDecaySeconds = 600.0;
// The key's own recordings play both round-robin alternates: an eight-note fortissimo chord of the default
// model (its notes' peaks partly in phase) and a set fused with its own other strike (the same recording,
// coherent) stay below -1 dBFS only when each zone peaks this far below full scale as loud as it plays.
constexpr double kRecordedPeakDB = -10.0;
// What the recorded layers' velocity connection takes off at velocity 0 (none at 127), dB.
constexpr double kRecordedVelocityGainDB = -40.0;

// Filter cutoff (absolute pitch cents) of the recorded layers at the panel's default brightness, and
// what the velocity takes off it: all of it at velocity 0, none at 127.
constexpr double kRecordedCutoffCents = 7200.0 + 12000.0 * 63.0 / 127.0;
constexpr double kRecordedVelocityCutoff = -4800;
double recordedCutoffHz(int velocity);

// Frames a recording keeps (and fades in) before the first crossing of a tenth of its peak: few enough
// that alternates transposed by up to three semitones still speak within two frames of each other (4
// at 44.1 kHz, rounded down elsewhere: a recording at a lower rate played below its root stretches them).
int attackLeadFrames(int sampleRate);
// Frames to cut from the start of `mono` so that its attack begins attackLeadFrames() before that
// crossing (0 when it already does), as heard through the layers' filter at kAttackVelocity.
constexpr int kAttackVelocity = 80;
std::int64_t attackTrim(const std::vector<float>& mono, int sampleRate);
// Where a recording's attack is to have crossed a tenth of its peak: played `semitones` from its root at
// `velocity` (through the layers' filter), by `latestFrame` at the output rate, and not before
// `earliestFrame`; a negative frame bounds nothing. A bound that is not `firm` (where the recording
// already speaks with another one, and a further cut would part them) is kept where some cut keeps it
// with the firm ones, and given up where none does.
struct AttackAlignment {
    double semitones = 0;
    int velocity = kAttackVelocity;
    int latestFrame = 0;
    int earliestFrame = -1;
    bool firm = true;
};
// The same, then further where needed (by up to 20 ms) so that the attack crosses a tenth of its peak
// (by kAttackMargin) within each alignment's frames, as a voice plays it at `outputRate`: a first bump
// that reaches just that level at its root and falls short of it elsewhere goes too, so that the
// recording speaks with its tone there, at the time another recording playing the same key does.
constexpr float kAttackMargin = 1.05f;
std::int64_t attackTrim(const std::vector<float>& mono, int sampleRate, const std::vector<AttackAlignment>& where,
                        double outputRate);
// Gain of the lead-in's fade at `frame` of the cut recording.
float attackFadeGain(std::size_t frame, int lead);
// RMS (dBFS) of `seconds` from `fromSeconds` into a sample as a voice plays it `semitones` away from its
// root (cubic interpolation, as the sampler reads it) through the layers' low-pass at `cutoffHz`: what a
// listener hears of it.
double levelAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double seconds = 0.3,
                     double fromSeconds = 0);
// Two samples sounding together (each as a voice plays it `semitones` from its root at `outputRate`, through
// the layers' low-pass at each of `cutoffsHz`, under its gain in dB at each time after the note-on, reckoned
// every 64 frames), over their first `seconds`: how much louder (dB) their two powers together are than their
// sum, which is softer where they meet out of phase. Each sample is read once for all the cutoffs. With
// `heard`, each sound and their sum are measured (mono) as that stage (linear, stereo, in place) passes them,
// and `dry` takes the amounts without it.
struct VoiceAsPlayed {
    const SampleData* sample;
    double semitones;
    std::function<double(double)> gainDB;
};
std::vector<double> pairShortfallsDB(const VoiceAsPlayed& a, const VoiceAsPlayed& b, const std::vector<double>& cutoffsHz,
                                     double seconds, double outputRate,
                                     const std::function<void(std::vector<float>&, std::vector<float>&)>& heard = {},
                                     std::vector<double>* dry = nullptr);
// Frames from the start of that sound, as a voice plays it at `outputRate`, to its first crossing of a
// tenth of its peak in the first half second: its onset.
double onsetAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double outputRate);
// How many frames to cut from the start of `harder` (at most `maxCut`) for its first `seconds` to be most
// like those of `softer` (mono, at their own rate): the first cut at which they are as alike as at the best
// one (within 0.03); `alike`: their correlation there (-1 to 1).
std::int64_t alignmentCut(const SampleData& softer, const SampleData& harder, double seconds, std::int64_t maxCut,
                          double* alike = nullptr);
// The first `seconds` of that sound (mono, at `outputRate`, or at the sample's rate when none is given);
// with `channel`, that channel of it alone (a mono sample's one channel for either).
std::vector<float> soundAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double seconds,
                                 bool looped = false, double outputRate = 0, int channel = -1);
// The gain (amplitude) of a zone envelope that holds for `holdSeconds` and then falls 96 dB over
// `decaySeconds` (linear in dB, down to -240 dB), `seconds` after the note-on.
double envelopeGain(double seconds, double holdSeconds, double decaySeconds);
// The fall (dB) of a held note at `atSeconds` (100 ms around it) against its level from 0.3 s to 0.6 s:
// the sample played so, through its loop, with a zone envelope that holds for `holdSeconds` and then
// falls 96 dB over `decaySeconds`.
double fallAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double holdSeconds, double decaySeconds,
                    double atSeconds);
// The same at each of `atSeconds` from one hearing of the sample (past the loop's first round the sound is
// read a whole number of loops earlier, so a late time costs no longer hearing).
std::vector<double> fallsAsPlayed(const SampleData& sample, double semitones, double cutoffHz, double holdSeconds,
                                  double decaySeconds, const std::vector<double>& atSeconds);
// The same through the layers' low-pass at each of `cutoffsHz` (a velocity's), from one hearing of the
// sample. Indexed [cutoff][time].
std::vector<std::vector<double>> fallsAsPlayed(const SampleData& sample, double semitones, const std::vector<double>& cutoffsHz,
                                               double holdSeconds, double decaySeconds, const std::vector<double>& atSeconds);
// The fall of a held note (as fallAsPlayed) made of two voices of a recording, as a SoundFont player
// sounds a zone with a swell stacked on it: `sample` held for `holdSeconds` and then falling 96 dB over
// `decaySeconds`, and `swellSound` rising over `swell.attackSeconds`, then held and falling as `swell`
// says; both in the time of the note, through the loop and the layers' low-pass.
double stackedFallAsPlayed(const SampleData& sample, const SampleData& swellSound, const RecordedSwell& swell,
                           double semitones, double cutoffHz, double holdSeconds, double decaySeconds, double atSeconds);
// The falls (as stackedFallAsPlayed) at each of `atSeconds` of `sample` held with each of `swells` stacked on
// it, as a SoundFont player sounds the bank's two voices: the recording's own through the low-pass the
// swell names for it (`voiceCutoffHz`) under the envelope it names (else `holdSeconds`, `decaySeconds`), the
// swell (the recording itself) through its own at its gain, each
// filtered once as a player's filter runs and levelled by 1/sqrt(Q) as a player levels a resonant one. No
// filter of ours: this is what the bank plays. One hearing of the recording serves them all. Indexed
// [swell][time].
std::vector<std::vector<double>> stackedFallsAsPlayed(const SampleData& sample, const std::vector<RecordedSwell>& swells,
                                                      double semitones, double holdSeconds, double decaySeconds,
                                                      const std::vector<double>& atSeconds);
// The swell mixed into `sample` (its own voice alone): low-passed without moving the phase, at its gain,
// rising over its attack from the strike's end on (where the loop starts sooner, the loop holds the level
// reached there). Returns the swell's sound at its full level.
SampleData mixSwell(SampleData& sample, const RecordedSwell& swell);

// Cents to add so that the fundamental of that sound, measured over forty periods from 0.1 s as the
// tuning is everywhere, lies on the equal-tempered pitch of `key`: a recording's pitch glides a little
// as it decays, so a transposed recording (a round-robin alternate above all) is tuned where it plays.
// Heard as a voice plays it at `outputRate`, through its loop, under a zone envelope that holds for
// `holdSeconds` and then falls 96 dB over `decaySeconds`.
double tuneAsPlayed(const SampleData& sample, double semitones, int key, double cutoffHz, double outputRate,
                    double holdSeconds = 1e9, double decaySeconds = 1);

// Frames the fundamental is measured over, from 0.1 s into the note: forty periods, 0.5 s to 1.5 s. The
// strike's early part, where a piano's pitch is heard, weighs alike whatever envelope plays the sample.
std::size_t tuningWindow(double frequency, double sampleRate);
// Measured fundamental (Hz) of frames[from, from + n) near `guess`, to a fraction of a cent: in the bass
// (or with `threePartials` everywhere, as the ear takes a tone's pitch from its partials together) from
// the first three partials, each divided by its number and weighted by its power.
double measureFundamental(const std::vector<float>& mono, std::size_t from, std::size_t n, double guess, double sampleRate,
                          bool threePartials = false);

}  // namespace zq::tools
