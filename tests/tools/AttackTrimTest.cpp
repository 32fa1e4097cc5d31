// Where the generator cuts a recording's start: before its attack, so that the attack crosses a tenth
// of its peak a few frames in wherever it is played.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tools/make_resources/RecordedPiano.h"

namespace zq::tools {
namespace {

constexpr int kRate = 44100;

// Silence; from frame 200 a click of `click` (20 frames of 4.5 kHz), which the layers' filter at velocity
// 80 lets through less the higher the recording is played; silence; and from frame 400 a 220 Hz tone
// rising over 200 frames to full scale.
std::vector<float> recording(float click) {
    std::vector<float> x(std::size_t(kRate), 0.0f);
    for (int i = 0; i < 20; ++i)
        x[std::size_t(200 + i)] = click * float(std::sin(M_PI * i / 20.0) * std::sin(2.0 * M_PI * 4500.0 * i / kRate));
    for (int i = 0; 400 + i < kRate; ++i)
        x[std::size_t(400 + i)] = float(std::min(1.0, i / 200.0) * std::sin(2.0 * M_PI * 220.0 * i / kRate));
    return x;
}

TEST(AttackTrim, AClickThatReachesATenthOfThePeakOnlyWhereTheRecordingIsPlayedLowIsCutWhereItIsPlayedHigh) {
    struct Case {
        float click;
        double semitones;  // where the recording is to cross by frame 8 at 48 kHz
        bool atClick;      // the click is its attack there (else the tone is)
    };
    const Case cases[] = {
        {0.3f, 4, true}, {0.3f, -4, true},    // loud enough everywhere
        {0.16f, -4, true}, {0.16f, 4, false},  // heard above a tenth of the peak only when played low
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "click " << c.click << " at " << c.semitones << " semitones");
        const std::vector<float> x = recording(c.click);
        // At its root the click is the attack either way.
        const std::int64_t atRoot = attackTrim(x, kRate);
        EXPECT_GE(atRoot, 200 - attackLeadFrames(kRate));
        EXPECT_LE(atRoot, 212);
        const std::int64_t cut = attackTrim(x, kRate, {{c.semitones, kAttackVelocity, 8}, {c.semitones, 127, 8}}, 48000);
        if (c.atClick) {
            EXPECT_EQ(cut, atRoot);
        } else {
            EXPECT_GE(cut, 220);  // past the click
            EXPECT_LE(cut, 425);  // before the tone's tenth
        }
    }
}

}  // namespace
}  // namespace zq::tools
