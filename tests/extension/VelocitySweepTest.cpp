// A velocity sweep through the whole instrument at the panel's defaults: on each key of the table every
// velocity 1-127 in turn (0.6 s apart, as a pianist tries a key), no note softer than the one before, on
// the recorded models, their round-robin models and fusions. The two samplers' reverbs ring with the
// notes before; where the two round-robin strikes of a key sound from other places between the
// microphones, the reverbs hear them otherwise and every other step may come out softer.
//
// The panel's velocity table maps some neighbouring input velocities to one sampler velocity (more of
// them the higher): those two notes are the same note played twice, and only the tails of the notes
// before them differ (the release and the reverbs of the same recording, in or out of phase with the new
// note: up to 0.8 dB where the note before the first of them played the mf recording and the first the
// ff one). Such a pair is held to kSameNoteDB; every other step must rise.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ExtensionFixtures.h"
#include "InstrumentHarness.h"
#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "kernel/ParameterAddresses.h"
#include "support/Sanitizers.h"

namespace zq {
namespace {

using test::Harness;
using test::Scheduled;

constexpr double kRate = 48000;
constexpr double kSpacing = 0.6, kLength = 0.5, kWindow = 0.3;  // seconds
// A step counts as softer when it loses more than this (dB); two input velocities that play one sampler
// velocity may differ by kSameNoteDB.
constexpr double kSofterDB = 0.05, kSameNoteDB = 1.0;

class VelocitySweepTest : public test::InstrumentInstanceTest {
protected:
    // Levels (dB, mono RMS of each note's first 0.3 s) of velocities 1-127 on `key` with model `model`.
    // Also the sampler velocity each input velocity plays (the panel's velocity table).
    std::vector<double> sweep(int model, int key, std::vector<int>* played = nullptr) {
        ZOVQuintara_AudioUnit::Locations where{fnd::URL::fileURL(test::stagedResources(), true),
                                               fnd::URL::fileURL(docs.path().string(), true)};
        auto made = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(kZOVQuintaraComponent, 0, where);
        EXPECT_TRUE(made.ok());
        if (!made.ok()) return {};
        fnd::MainQueue::drain();
        std::shared_ptr<ZOVQuintara_AudioUnit> unit = *made;
        unit->setParameter(kClavorineModel, float(model));
        if (played) {
            played->clear();
            for (int v = 1; v <= 127; ++v) played->push_back(int(unit->getParameter(std::int64_t(velocityAddress(std::uint64_t(v))))));
        }
        Harness host(unit, kRate, 512);
        EXPECT_TRUE(host.allocated);
        std::vector<Scheduled> events;
        const auto frames = [](double seconds) { return std::int64_t(std::lround(seconds * kRate)); };
        for (int v = 1; v <= 127; ++v) {
            const double on = 0.1 + kSpacing * (v - 1);
            events.push_back({frames(on), {0x90, std::uint8_t(key), std::uint8_t(v)}});
            events.push_back({frames(on + kLength), {0x80, std::uint8_t(key), 0}});
        }
        host.render(frames(0.1 + kSpacing * 127), events);
        std::vector<double> levels;
        for (int v = 1; v <= 127; ++v) {
            const std::size_t from = std::size_t(frames(0.1 + kSpacing * (v - 1))), n = std::size_t(frames(kWindow));
            double sum = 0;
            for (std::size_t i = from; i < from + n && i < host.left.size(); ++i) {
                const double m = 0.5 * (double(host.left[i]) + host.right[i]);
                sum += m * m;
            }
            levels.push_back(10.0 * std::log10(std::max(1e-24, sum / double(n))));
        }
        return levels;
    }
};

// The models (the recorded sets' round-robin models and a fusion of two of them) and keys of the table: the
// bass, the middle and the treble, where the ff recording's switch lost most.
TEST_F(VelocitySweepTest, NoVelocityStepIsSofterThanTheOneBeforeAtTheDefaults) {
    const int models[] = {10, 20, 30, 13};
    const int keys[] = {24, 60, 84};
    for (int model : models) {
        int softer = 0;
        double worst = 0;
        for (int key : keys) {
            if (zq::test::kSanitized && (model != 30 || key != 60)) continue;  // one sweep walks the code
            std::vector<int> played;
            const std::vector<double> levels = sweep(model, key, &played);
            ASSERT_EQ(levels.size(), 127u);
            ASSERT_EQ(played.size(), 127u);
            for (std::size_t i = 1; i < levels.size(); ++i) {
                const double step = levels[i] - levels[i - 1];
                const bool sameNote = played[i] == played[i - 1];
                if (!sameNote) worst = std::min(worst, step);
                if (step < -(sameNote ? kSameNoteDB : kSofterDB)) {
                    ++softer;
                    ADD_FAILURE() << "model " << model << " key " << key << ": velocity " << i + 1 << " is "
                                  << fmt::format("{:.2f}", -step) << " dB softer than " << i;
                }
            }
        }
        fnd::Log::writeLine(fmt::format("model {}: {} of {} velocity steps softer; largest fall between two velocities {:.3f} dB", model, softer,
                                        126 * std::size(keys), -worst));
    }
}

}  // namespace
}  // namespace zq
