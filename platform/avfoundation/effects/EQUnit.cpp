/*
 * Filters audio through a series of biquad bands followed by a global gain, with a parameter table
 * whose length depends on the band count. setNumberOfBands() swaps the table, prepare() then
 * creates that many filters, and parametersChanged() designs their coefficients and decides which
 * bands are active. process() runs the active ones in place, one after another. The band count
 * travels through writeState() and readState().
 */
#include "platform/avfoundation/effects/EQUnit.h"

#include <cmath>

#include <fmt/format.h>

namespace av {

EQUnit::EQUnit() : BuiltInEffectUnit(table(kDefaultBands)) {}

// Static because the constructor calls it to build the argument for the base class, before any
// member exists. The row order fixes the positions that parametersChanged() reads.
std::vector<EffectParameter> EQUnit::table(std::uint32_t bands) {
    std::vector<EffectParameter> t;
    t.push_back({kGlobalGain, "globalGain", "Global Gain", -96, 24, 0, au::kAudioUnitParameterUnit_Decibels});
    const std::vector<std::string> types{"Parametric", "Low Pass", "High Pass", "Resonant Low Pass",
                                         "Resonant High Pass", "Band Pass", "Band Stop", "Low Shelf",
                                         "High Shelf", "Resonant Low Shelf", "Resonant High Shelf"};
    for (std::uint32_t b = 0; b < bands; ++b) {
        const auto n = std::to_string(b);
        // Default frequencies spread over the audible range, one octave apart from 32 Hz.
        const float f = std::min(32.0f * std::pow(2.0f, float(b)), 16000.0f);
        t.push_back({kBypassBand + b, "bypassBand" + n, "Bypass Band " + n, 0, 1, 0, au::kAudioUnitParameterUnit_Boolean});
        t.push_back({kFilterType + b, "filterType" + n, "Filter Type " + n, 0, float(dsp::kFilterTypeCount - 1), 0,
                     au::kAudioUnitParameterUnit_Indexed, types});
        t.push_back({kFrequency + b, "frequency" + n, "Frequency " + n, 10, 24000, f, au::kAudioUnitParameterUnit_Hertz});
        t.push_back({kGain + b, "gain" + n, "Gain " + n, -96, 24, 0, au::kAudioUnitParameterUnit_Decibels});
        t.push_back({kBandwidth + b, "bandwidth" + n, "Bandwidth " + n, 0.05f, 5.0f, 0.5f, au::kAudioUnitParameterUnit_Octaves});
    }
    return t;
}

fnd::Result<void> EQUnit::setNumberOfBands(std::uint32_t bands) {
    if (bands == 0 || bands > kMaximumBands)
        return fnd::Error{au::kAudio_ParamError, fmt::format("{} bands: the equaliser has 1 to {}", bands, kMaximumBands)};
    // The count changes after the table is accepted; on failure the old table and bands_ still
    // agree.
    if (auto ok = replaceParameters(table(bands)); !ok) return ok;
    bands_ = bands;
    return {};
}

fnd::Result<void> EQUnit::prepare(double, std::uint32_t, std::uint32_t) {
    filters_.assign(bands_, Band{});
    return {};
}

void EQUnit::parametersChanged() {
    // Table layout: [global gain, then per band: bypass, type, frequency, gain, bandwidth].
    globalGain_ = std::pow(10.0f, value(0) / 20.0f);
    const double rate = renderSampleRate();
    // Goes by filters_ rather than bands_, so before prepare() has created the filters there is
    // nothing to design.
    for (std::size_t b = 0; b < filters_.size(); ++b) {
        // Band 2 starts at position 11: bypass 11, type 12, frequency 13, gain 14, bandwidth 15.
        const std::size_t i = 1 + 5 * b;
        Band& band = filters_[b];
        const auto type = static_cast<dsp::FilterType>(std::lround(value(i + 1)));
        band.k = dsp::designBiquad(type, value(i + 2), value(i + 4), value(i + 3), rate);
        // A band that would pass its input unchanged is treated like a bypassed one and costs
        // nothing in process().
        const bool active = value(i) < 0.5f && !band.k.isIdentity();
        if (active && !band.active) {
            for (auto& s : band.state) s.reset();  // starts from silence, not from a stale history
        }
        band.active = active;
    }
}

void EQUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    for (auto& band : filters_) {
        if (!band.active) continue;
        for (std::uint32_t c = 0; c < channels; ++c) band.state[c].process(band.k, buffers[c], frames);
    }
    // 0 dB yields exactly 1.0, so the comparison reliably skips the loop at the default setting.
    if (globalGain_ != 1.0f) {
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < frames; ++i) buffers[c][i] *= globalGain_;
    }
}

void EQUnit::resetDSP() {
    for (auto& band : filters_)
        for (auto& s : band.state) s.reset();
}

bool EQUnit::tailHasDiedAway(std::uint32_t) {
    auto small = [](double v) { return std::fabs(v) < double(au::kSilenceThreshold); };
    for (const auto& band : filters_) {
        // Inactive bands may hold old history, but it cannot be heard: it is cleared when the band
        // becomes active again.
        if (!band.active) continue;
        for (const auto& s : band.state)
            if (!small(s.x1) || !small(s.x2) || !small(s.y1) || !small(s.y2)) return false;
    }
    // Drops the remaining sub-threshold history, so the next sound starts from exact zeros.
    resetDSP();
    return true;
}

void EQUnit::writeState(fnd::PlistDictionary& state) const {
    state["numberOfBands"] = fnd::PlistValue(std::int64_t(bands_));
}

void EQUnit::readState(const fnd::PlistDictionary& state) {
    auto it = state.find("numberOfBands");
    if (it == state.end() || it->second.integer() == nullptr) return;
    const auto bands = *it->second.integer();
    // The range is checked on the 64-bit value, before the cast could fold a huge number into a
    // valid count. An equal count is left alone because setting it would rebuild the table and
    // lose the current values.
    if (bands != std::int64_t(bands_) && bands > 0 && bands <= kMaximumBands) setNumberOfBands(std::uint32_t(bands));
}

}  // namespace av
