#pragma once
// The voices of a sampler and who gets one: a note-on picks the zones that sound (layer and zone
// ranges, round-robin groups), cuts what they replace (the same key in a self-exclusive layer or its
// round-robin group, the same key group), and takes a free voice, stealing within the instrument's
// voice count (the oldest released voice first, else the oldest sounding one, each with a fast release
// so nothing clicks).
// Render thread only.

#include <array>
#include <cstdint>
#include <span>

#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/avfoundation/sampler/SamplerVoice.h"

namespace av {

class SamplerVoicePool {
public:
    static constexpr int kMaxSounding = SamplerEngine::kMaxVoices;
    static constexpr int kSize = kMaxSounding + 64;  // extra voices fade out after a steal

    void noteOn(const SamplerInstrument& instrument, int channel, int key, int velocity, const VoiceContext& context);
    // Releases the voices of `key` on `channel`, or holds them for the pedal.
    void noteOff(int channel, int key, bool pedalDown, const VoiceContext& context);
    void releaseHeld(const VoiceContext& context);  // the pedal let go
    void releaseAll(const VoiceContext& context);   // all notes off
    void fastReleaseAll();                          // all sound off, or a new instrument
    void stopAll();                                 // silent at once
    void stopInstrument(const SamplerInstrument* instrument);
    bool plays(const SamplerInstrument* instrument) const;
    // A new instrument starts its round-robin groups from their first layer.
    void restartRoundRobin() { roundRobin_.fill(0); }

    // Renders frames [from, to) of the slice starting at sample time `start` for every voice, in the
    // voices' order.
    void render(std::int64_t start, int from, int to, float* mixL, float* mixR, const VoiceContext& context) {
        for (SamplerVoice& v : inUse()) {
            if (v.active) v.render(start, from, to, mixL, mixR, context);
        }
        while (span_ > 0 && !voices_[std::size_t(span_ - 1)].active) --span_;
    }

    // Read-only view of every voice, for diagnostics and tests.
    const std::array<SamplerVoice, kSize>& voices() const { return voices_; }
    int activeCount() const;
    // Active voices that are not fading: what the voice count limits.
    int soundingCount() const;

private:
    void start(const SamplerInstrument& instrument, const SamplerLayer& layer, const SamplerZone& zone, int channel,
               int key, int note, int velocity, const VoiceContext& context);
    void stealFor(const SamplerInstrument& instrument);
    SamplerVoice& freeVoice();

    // The voices that may be active: a voice starts in the first free place, so they stay at the front,
    // and a slice at rest looks at none.
    std::span<SamplerVoice> inUse() { return {voices_.data(), std::size_t(span_)}; }
    std::span<const SamplerVoice> inUse() const { return {voices_.data(), std::size_t(span_)}; }

    std::array<SamplerVoice, kSize> voices_{};
    int span_ = 0;  // every active voice lies below it
    std::uint64_t started_ = 0;  // voices started so far: each one's order
    std::array<std::uint32_t, 256> roundRobin_{};  // note-ons per round-robin group
};

}  // namespace av
