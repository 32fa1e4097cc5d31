/*
 * Builds a reverb tail from a mono sum of the input: it passes a pre-delay and four allpass
 * diffusers in series, then enters eight delay lines that feed each other through a Hadamard
 * matrix. prepare allocates the rings and fixes the diffuser lengths, parametersChanged sets the
 * other lengths and fits each line's loop filter, and process runs the network one frame at a
 * time. The matrix is scaled to preserve energy, so the decay is governed by the loop filters.
 * Once the rings have gone quiet, tailHasDiedAway clears them and reports the end of the tail.
 */
#include "platform/avfoundation/effects/ReverbUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace av {

namespace {

// Delay-line lengths at size 1, in milliseconds; no two share a simple ratio.
constexpr std::array<double, ReverbUnit::kLines> kLineMs{47.1, 53.9, 61.3, 67.9, 73.7, 79.3, 89.1, 97.3};
constexpr std::array<double, 4> kDiffuserMs{4.77, 3.59, 12.73, 9.31};
constexpr float kDiffusion = 0.62f;
constexpr double kLongestPreDelay = 0.5;
constexpr double kMiddleHz = 707.0;  // between the 500 Hz and 1 kHz octave bands
// Signs with which the input enters the lines and the lines reach each output (orthogonal rows).
constexpr std::array<float, ReverbUnit::kLines> kIn{1, -1, 1, -1, 1, -1, 1, -1};
constexpr std::array<float, ReverbUnit::kLines> kOutL{1, 1, -1, -1, 1, 1, -1, -1};
constexpr std::array<float, ReverbUnit::kLines> kOutR{1, -1, -1, 1, 1, -1, -1, 1};

// In place, unnormalised: the eight-point Walsh-Hadamard transform.
inline void hadamard(std::array<float, ReverbUnit::kLines>& v) {
    // Three passes of sums and differences at distances 1, 2 and 4 replace a full 8 by 8 matrix
    // product. The result is sqrt(8) times too large, which process corrects with kNormalise.
    for (std::size_t h = 1; h < v.size(); h *= 2)
        for (std::size_t i = 0; i < v.size(); i += 2 * h)
            for (std::size_t j = i; j < i + h; ++j) {
                const float a = v[j], b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
}

}  // namespace

const std::array<ReverbPreset, 13>& ReverbUnit::presets() {
    // An entry's position is its preset number, and the constructor takes its defaults from entry
    // 5, so reordering the table changes both. As a local static it is built on first use, in time
    // for a unit constructed during static initialisation.
    static const std::array<ReverbPreset, 13> table{{
        {"Small Room", 0.4f, 0.25f, 0.002f, 0.50f},
        {"Medium Room", 0.7f, 0.40f, 0.005f, 0.50f},
        {"Large Room", 1.1f, 0.60f, 0.010f, 0.50f},
        {"Medium Hall", 1.6f, 0.70f, 0.015f, 0.45f},
        {"Large Hall", 2.4f, 0.85f, 0.020f, 0.40f},
        {"Plate", 1.8f, 0.50f, 0.000f, 0.30f},
        {"Medium Chamber", 1.2f, 0.50f, 0.008f, 0.55f},
        {"Large Chamber", 1.7f, 0.65f, 0.012f, 0.50f},
        {"Cathedral", 5.0f, 1.00f, 0.035f, 0.65f},
        {"Large Room 2", 1.3f, 0.60f, 0.012f, 0.60f},
        {"Medium Hall 2", 1.8f, 0.72f, 0.018f, 0.50f},
        {"Medium Hall 3", 2.0f, 0.75f, 0.022f, 0.55f},
        {"Large Hall 2", 3.0f, 0.90f, 0.028f, 0.45f},
    }};
    return table;
}

ReverbUnit::ReverbUnit()
    : BuiltInEffectUnit({
          {kWetDryMix, "wetDryMix", "Wet/Dry Mix", 0, 100, 50, au::kAudioUnitParameterUnit_Percent},
          {kDecayTime, "decayTime", "Decay Time", 0.1f, 20, presets()[5].decayTime, au::kAudioUnitParameterUnit_Seconds},
          {kSize, "size", "Size", 0.1f, 1, presets()[5].size, au::kAudioUnitParameterUnit_Generic},
          {kPreDelay, "preDelay", "Pre-Delay", 0, float(kLongestPreDelay), presets()[5].preDelay,
           au::kAudioUnitParameterUnit_Seconds},
          {kDamping, "damping", "Damping", 0, 0.95f, presets()[5].damping, au::kAudioUnitParameterUnit_Generic},
      }) {}

std::vector<au::AUAudioUnitPreset> ReverbUnit::factoryPresets() const {
    std::vector<au::AUAudioUnitPreset> out;
    for (std::size_t i = 0; i < presets().size(); ++i) out.push_back({presets()[i].name, au::NSInteger(i)});
    return out;
}

void ReverbUnit::setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset) {
    // No preset, a negative number or one past the table goes to the base class as it is, with the
    // parameters left alone. A factory number sets four parameters but not the wet/dry mix, and
    // the table's name replaces the caller's.
    if (preset && preset->number >= 0 && std::size_t(preset->number) < presets().size()) {
        const ReverbPreset& p = presets()[std::size_t(preset->number)];
        setParameterValue(kDecayTime, p.decayTime);
        setParameterValue(kSize, p.size);
        setParameterValue(kPreDelay, p.preDelay);
        setParameterValue(kDamping, p.damping);
        AUAudioUnit::setCurrentPreset(au::AUAudioUnitPreset{p.name, preset->number});
        return;
    }
    AUAudioUnit::setCurrentPreset(preset);
}

double ReverbUnit::tailTime() const { return double(parameterValue(kDecayTime)) + double(parameterValue(kPreDelay)); }

void ReverbUnit::Delay::allocate(std::uint32_t longest) {
    // One frame more than the longest delay keeps the mask at or above that delay: 4671 frames
    // give a ring of 8192. A length set earlier is kept but brought into the range from 1 to
    // longest.
    buffer.assign(std::bit_ceil(longest + 1), 0.0f);
    mask = std::uint32_t(buffer.size() - 1);
    write = 0;
    length = std::min<std::uint32_t>(std::max<std::uint32_t>(length, 1), longest);
}

void ReverbUnit::Delay::clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    write = 0;
}

fnd::Result<void> ReverbUnit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    for (std::size_t i = 0; i < kLines; ++i) lines_[i].delay.allocate(std::uint32_t(std::ceil(kLineMs[i] * 1e-3 * sampleRate)));
    for (std::size_t i = 0; i < diffusers_.size(); ++i) {
        diffusers_[i].allocate(std::uint32_t(std::ceil(kDiffuserMs[i] * 1e-3 * sampleRate)));
        // No parameter scales the diffusers, so their lengths are settled here: 4.77 ms at 48 kHz
        // is 229 frames.
        diffusers_[i].length = std::max<std::uint32_t>(1, std::uint32_t(std::lround(kDiffuserMs[i] * 1e-3 * sampleRate)));
    }
    preDelay_.allocate(std::uint32_t(std::ceil(kLongestPreDelay * sampleRate)) + 1);
    return {};
}

void ReverbUnit::resetDSP() {
    for (auto& line : lines_) {
        line.delay.clear();
        line.state = 0;
    }
    for (auto& d : diffusers_) d.clear();
    preDelay_.clear();
}

bool ReverbUnit::tailHasDiedAway(std::uint32_t frames) {
    // Looking at every line costs about as much as a slice of processing: at most every 4096 frames.
    if (framesToNextCheck_ > frames) {
        framesToNextCheck_ -= frames;
        return false;
    }
    framesToNextCheck_ = 4096;
    // The whole ring is tested, including frames older than the delay's length, so the tail may be
    // declared over later than necessary but not early.
    auto quiet = [](const Delay& d) { return au::belowSilenceThreshold(d.buffer.data(), d.buffer.size()); };
    for (const auto& line : lines_)
        if (std::fabs(line.state) >= au::kSilenceThreshold || !quiet(line.delay)) return false;
    for (const auto& d : diffusers_)
        if (!quiet(d)) return false;
    if (!quiet(preDelay_)) return false;
    // What is left lies below the threshold but is not zero; clearing it lets the next sound start
    // from an empty network.
    resetDSP();
    return true;
}

void ReverbUnit::parametersChanged() {
    const double rate = renderSampleRate();
    mix_ = value(0) / 100.0f;
    const double decay = value(1);
    const double size = value(2);
    const double decayAtNyquist = decay * (1.0 - double(value(4)));
    // The minimum of 1 stands for no pre-delay, because process pushes a frame before it reads.
    preDelay_.length = std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(value(3)) * rate)));
    const double cosMiddle = std::cos(2.0 * std::numbers::pi * kMiddleHz / rate);
    for (std::size_t i = 0; i < kLines; ++i) {
        Line& line = lines_[i];
        const auto frames = std::max<std::uint32_t>(1, std::uint32_t(std::lround(kLineMs[i] * 1e-3 * size * rate)));
        line.delay.length = frames;
        // Loop gains that give -60 dB after the decay time: at the middle and at the Nyquist frequency.
        const double middle = std::pow(10.0, -3.0 * frames / (decay * rate));
        const double nyquist = std::pow(10.0, -3.0 * frames / (decayAtNyquist * rate));
        // One-pole low-pass g (1 - p) / (1 - p z^-1): find the pole whose response falls from the middle
        // to the Nyquist frequency by nyquist / middle, then the gain that puts the middle in place.
        const double target = nyquist / middle;
        auto ratio = [&](double p) { return std::sqrt(1.0 - 2.0 * p * cosMiddle + p * p) / (1.0 + p); };
        // The ratio is 1 at p = 0 and falls as p grows, so halving the interval closes in on the
        // one matching pole. With damping 0 the target is 1 and p ends practically at 0.
        double lo = 0.0, hi = 0.995;
        for (int step = 0; step < 50; ++step) {
            const double p = 0.5 * (lo + hi);
            (ratio(p) > target ? lo : hi) = p;
        }
        const double p = 0.5 * (lo + hi);
        const double g = middle * std::sqrt(1.0 - 2.0 * p * cosMiddle + p * p) / (1.0 - p);
        line.pole = float(p);
        // The gain at 0 Hz lies above the one at the middle frequency, so a long decay with strong
        // damping could bring it to 1 or more; the cap keeps the loop from growing.
        line.gain = float(std::min(g, 0.9999));
    }
}

void ReverbUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    float* left = buffers[0];
    float* right = channels > 1 ? buffers[1] : nullptr;
    const float dry = 1.0f - mix_;
    const float wetScale = mix_ * 0.25f;  // the lines' sum grows with sqrt(8); keeps the tail near the input's level
    constexpr float kNormalise = 0.35355339f;  // 1 / sqrt(8): the Hadamard matrix made orthonormal
    std::array<float, kLines> v{};
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;
        preDelay_.push(0.5f * (inL + inR));
        float x = preDelay_.read();
        for (auto& d : diffusers_) {
            // Allpass step: the same coefficient feeds back into w and forward into x with
            // opposite signs, so echoes become denser while the level at each frequency is kept.
            const float delayed = d.read();
            const float w = x + kDiffusion * delayed;
            d.push(w);
            x = delayed - kDiffusion * w;
        }
        float outL = 0, outR = 0;
        for (std::size_t k = 0; k < kLines; ++k) {
            Line& line = lines_[k];
            // Loop filter: decay and damping in one pole; values that died away are flushed.
            float s = line.gain * (1.0f - line.pole) * line.delay.read() + line.pole * line.state;
            if (std::fabs(s) < 1e-25f) s = 0.0f;
            line.state = s;
            v[k] = s;
            outL += kOutL[k] * s;
            outR += kOutR[k] * s;
        }
        // The transform mixes the eight line outputs, so the lines have to be read before the
        // first push.
        hadamard(v);
        for (std::size_t k = 0; k < kLines; ++k) lines_[k].delay.push(v[k] * kNormalise + kIn[k] * x);
        // At mix 0 the buffers are not written, yet the network has taken in the frame, so raising
        // the mix later brings in a tail already under way.
        if (mix_ != 0.0f) {
            left[i] = dry * inL + wetScale * outL;
            if (right != nullptr) right[i] = dry * inR + wetScale * outR;
        }
    }
}

}  // namespace av
