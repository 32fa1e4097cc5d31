#pragma once
// Synthetic piano tone: stretched (inharmonic) partials, per-partial decay that shortens up the keyboard,
// one to three slightly detuned strings per note, hammer brightness rising with the velocity layer, a short
// attack transient and a seamless loop over the late, steady part. The sample holds its level (its partials
// still fade against each other, so the timbre darkens as a piano's does); the presets' envelope fades it,
// linearly in dB, 80 dB over toneFadeSeconds(key).

#include <cstdint>
#include <string>
#include <vector>

namespace zq::tools {

// The character of one base sample set.
struct Timbre {
    std::string name;        // used in sample file names ("concert")
    double hammerCutoff;     // Hz of the hammer's low-pass at full strength, middle of the keyboard
    double hammerSlope;      // steepness of the hammer's spectral roll-off
    double strikePoint;      // striking position as a fraction of the string length
    double inharmonicity;    // factor on the keyboard's inharmonicity curve
    double decayScale;       // factor on the decay times
    double highDamping;      // extra damping of high partials
    double detuneCents;      // spread of the unison strings
    double attackNoise;      // level of the hammer noise
    double thump;            // level of the low soundboard knock
    double aftersound;       // share of the slow second decay
};

// The four base sets: 1 bright, 2 mellow, 3 concert (balanced, the default model), 4 dark.
const std::vector<Timbre>& baseTimbres();

struct VelocityLayer {
    const char* name;
    int minVelocity;
    int maxVelocity;
    double strength;  // hammer strength 0..1
    double levelDB;   // RMS of the written sample's tone (past its attack), dBFS
};
const std::vector<VelocityLayer>& velocityLayers();

// Keys that get their own sample; each covers its key - 2 ... key + 1 (21 ... 108 in all).
std::vector<int> sampleRootKeys();
constexpr int kLowestKey = 21;
constexpr int kHighestKey = 108;
constexpr int kRootSpacing = 4;
constexpr int kRoundRobins = 2;
constexpr int kSampleRate = 44100;

// The tone model's fade while a key is held: 80 dB, linear in dB, over 12 s at the middle of the keyboard,
// 10 s longer at key 0 and 12 s shorter at key 127 (18.4 s at key 21, 3.3 s at key 108).
constexpr double kToneFadeDB = 80;
constexpr double kToneFadeSeconds = 12;
double toneFadeSeconds(int key);

// Stretch of the tuning against equal temperament, in cents (flat in the bass, sharp in the treble).
double stretchCents(int key);
// Frequency of a key's first partial: equal temperament (A4 = 440 Hz) plus the stretch.
double fundamentalHz(int key);
// Inharmonicity coefficient B of a key's strings (partial n sounds at n f sqrt((1 + B n^2) / (1 + B))).
double inharmonicity(int key, const Timbre& timbre);

// Loop of a key's samples: frames [start, end), the file holding one more frame equal to frames[start].
struct LoopPoints {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
LoopPoints loopPoints(int key);

struct ToneSample {
    std::vector<float> frames;  // mono
    int sampleRate = kSampleRate;
    int rootKey = 60;
    std::int64_t loopStart = 0;  // first frame of the loop
    std::int64_t loopEnd = 0;    // the frame after the loop's last; frames[loopEnd] equals frames[loopStart]
};

// One sample: the key's tone at a velocity layer; roundRobin selects a slightly different strike.
ToneSample synthesizeTone(const Timbre& timbre, int key, int layer, int roundRobin);

// Deterministic pseudo-random numbers (splitmix64), the same on every machine.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double uniform();   // [0, 1)
    double bipolar();   // [-1, 1)
private:
    std::uint64_t state_;
};

}  // namespace zq::tools
