// Silence through the built-in effects: with input flagged silent, a unit whose tail has died away
// leaves zeros and flags its output silent; until then, and from the first slice with sound again, it
// renders exactly what a unit that is never told of silence renders.

#include <gtest/gtest.h>

#include <random>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/EQUnit.h"
#include "platform/avfoundation/effects/PeakLimiterUnit.h"
#include "platform/avfoundation/effects/ReverbUnit.h"

namespace av {
namespace {

using test::Signal;

constexpr std::uint32_t kSlice = 64;

struct Rendered {
    Signal out;                      // first channel
    std::vector<bool> flaggedSilent;  // per slice
};

// Runs `in` (on both channels) through `unit` in slices. With `flagSilence`, slices of the input that
// are all zeros come flagged silent, as a silent source flags them.
Rendered render(au::AUAudioUnit& unit, const Signal& in, bool flagSilence) {
    Rendered r{Signal(in.size()), {}};
    Signal right(in.size());
    const au::AURenderBlock& block = unit.renderBlock();
    for (std::size_t at = 0; at < in.size(); at += kSlice) {
        const auto n = std::uint32_t(std::min<std::size_t>(kSlice, in.size() - at));
        const bool zeros = std::all_of(in.begin() + long(at), in.begin() + long(at + n), [](float v) { return v == 0.0f; });
        au::AURenderPullInputBlock pull = [&](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp*,
                                              au::AUAudioFrameCount frames, au::NSInteger, au::AudioBufferList* data) {
            for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
                std::copy_n(in.data() + at, frames, static_cast<float*>(data->mBuffers[c].mData));
            if (flags != nullptr && flagSilence && zeros) *flags |= au::kAudioUnitRenderAction_OutputIsSilence;
            return au::noErr;
        };
        au::AudioBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0].mData = r.out.data() + at;
        list.mBuffers[1].mData = right.data() + at;
        list.mBuffers[0].mDataByteSize = list.mBuffers[1].mDataByteSize = n * sizeof(float);
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(at);
        ts.mFlags = au::kAudioTimeStampSampleTimeValid;
        au::AudioUnitRenderActionFlags flags = 0;
        EXPECT_EQ(block(&flags, &ts, n, 0, &list, pull), au::noErr);
        r.flaggedSilent.push_back((flags & au::kAudioUnitRenderAction_OutputIsSilence) != 0);
    }
    return r;
}

struct Case {
    const char* name;
    au::AudioComponentDescription description;
    std::vector<std::pair<au::AUParameterAddress, float>> parameters;
    float level;        // of the noise bursts
    double silenceSeconds;  // between them: long enough for the reference's tail to reach exact zeros
};

TEST(EffectSilence, SilentInputAfterTheTailIsSkippedAndSoundResumesBitIdentical) {
    const Case cases[] = {
        {"reverb (plate, half wet)", kReverbDescription, {{ReverbUnit::kWetDryMix, 50}}, 0.5f, 16},
        {"reverb (dry, as the host uses it)", kReverbDescription, {{ReverbUnit::kWetDryMix, 0}}, 0.5f, 16},
        {"equaliser (one band boosted)", kNBandEQDescription,
         {{EQUnit::kBypassBand, 0}, {EQUnit::kGain, 12}, {EQUnit::kFrequency, 200}, {EQUnit::kBandwidth, 1}}, 0.5f, 2},
        {"peak limiter (limiting)", kPeakLimiterDescription, {}, 3.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto skipping = test::makeUnit(c.description), reference = test::makeUnit(c.description);
        ASSERT_TRUE(skipping && reference);
        for (auto* u : {skipping.get(), reference.get()})
            for (const auto& [address, value] : c.parameters) test::setParameter(*u, address, value);
        test::EffectHarness a(skipping, 48000, 2, kSlice), b(reference, 48000, 2, kSlice);

        // Noise, silence, then noise again from frame 17 of a slice.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-c.level, c.level);
        const std::size_t burst = 9600, gap = std::size_t(c.silenceSeconds * 48000) / kSlice * kSlice;
        Signal in(burst + gap + 17 + burst, 0.0f);
        for (std::size_t i = 0; i < burst; ++i) in[i] = noise(rng);
        const std::size_t resume = burst + gap + 17;
        for (std::size_t i = resume; i < in.size(); ++i) in[i] = noise(rng);

        const Rendered got = render(*skipping, in, true), want = render(*reference, in, false);
        std::size_t firstSilent = SIZE_MAX, silentSlices = 0;
        for (std::size_t s = 0; s < got.flaggedSilent.size(); ++s) {
            const std::size_t from = s * kSlice, to = std::min(from + kSlice, in.size());
            if (!got.flaggedSilent[s]) {
                for (std::size_t i = from; i < to; ++i)
                    ASSERT_EQ(got.out[i], want.out[i]) << "frame " << i << " of a processed slice";
                continue;
            }
            // Flagged: zeros, where the reference's tail is below the silence threshold.
            ++silentSlices;
            firstSilent = std::min(firstSilent, s);
            ASSERT_GE(from, burst) << "flagged while sound came in";
            ASSERT_LT(to, resume + 1) << "flagged once sound came back";
            for (std::size_t i = from; i < to; ++i) {
                ASSERT_EQ(got.out[i], 0.0f);
                ASSERT_LT(std::fabs(want.out[i]), 4 * au::kSilenceThreshold) << "frame " << i;
            }
        }
        EXPECT_GT(silentSlices, got.flaggedSilent.size() / 4) << "the unit hardly rested";
        EXPECT_FALSE(got.flaggedSilent.back());
        // Bypass passes the flag through as it is.
        skipping->setShouldBypassEffect(true);
        const Rendered bypassed = render(*skipping, Signal(256, 0.0f), true);
        EXPECT_TRUE(bypassed.flaggedSilent.back());
    }
}

}  // namespace
}  // namespace av
