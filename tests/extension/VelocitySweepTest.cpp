// A velocity sweep through the whole instrument at the panel's defaults: on each key of the table every
// velocity 1-127 in turn (0.6 s apart, as a pianist tries a key), no note softer than the one before, on
// the recorded models, their round-robin models and fusions. A note ends the key's last one whichever
// round-robin layer played it; the two samplers' reverbs still ring with the notes before.
//
// The panel's velocity table maps some neighbouring input velocities to one sampler velocity (more of
// them the higher): those two notes are the same note played twice, and only the reverbs' ring of the
// notes before them differs (one more note of the same loudness in it, in or out of phase with the new
// note: up to 0.35 dB, most right after a switch of recordings). Such a pair is held to kSameNoteDB; every
// other step must rise.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
constexpr double kSofterDB = 0.05, kSameNoteDB = 0.5;

// Levels (dB, mono RMS of each note's first 0.3 s) of a crescendo on one key: velocities 1-127 in turn,
// 0.6 s apart, on a unit at the panel's defaults but for its model. Also the sampler velocity each input
// velocity plays (the panel's velocity table).
struct Crescendo {
    int first = 1;  // the first input velocity
    std::vector<double> levels;
    std::vector<int> played;
};

// `spacing` seconds apart, each onset moved by up to `jitter` seconds (the same draw for a key).
Crescendo crescendo(const std::shared_ptr<ZOVQuintara_AudioUnit>& unit, int key, int first = 1, double spacing = kSpacing,
                    double jitter = 0) {
    Crescendo c;
    c.first = first;
    for (int v = first; v <= 127; ++v) c.played.push_back(int(unit->getParameter(std::int64_t(velocityAddress(std::uint64_t(v))))));
    Harness host(unit, kRate, 512);
    EXPECT_TRUE(host.allocated);
    std::vector<Scheduled> events;
    const auto frames = [](double seconds) { return std::int64_t(std::lround(seconds * kRate)); };
    std::vector<double> onsets;
    std::uint32_t seed = std::uint32_t(key) * 2654435761u + 12345u;
    for (int v = first; v <= 127; ++v) {
        seed = seed * 1664525u + 1013904223u;
        onsets.push_back(0.1 + spacing * (v - first) + jitter * (double(seed >> 8) / double(1u << 24) * 2.0 - 1.0) + jitter);
    }
    for (int v = first; v <= 127; ++v) {
        const double on = onsets[std::size_t(v - first)];
        events.push_back({frames(on), {0x90, std::uint8_t(key), std::uint8_t(v)}});
        events.push_back({frames(on + kLength), {0x80, std::uint8_t(key), 0}});
    }
    host.render(frames(onsets.back() + spacing), events);
    for (const double on : onsets) {
        const std::size_t from = std::size_t(frames(on)), n = std::size_t(frames(kWindow));
        double sum = 0;
        for (std::size_t i = from; i < from + n && i < host.left.size(); ++i) {
            const double m = 0.5 * (double(host.left[i]) + host.right[i]);
            sum += m * m;
        }
        c.levels.push_back(10.0 * std::log10(std::max(1e-24, sum / double(n))));
    }
    return c;
}

// A step that is softer than the one before: input velocity `velocity` against velocity - 1.
struct SofterStep {
    int velocity;
    double fallDB;
    bool sameNote;  // both input velocities play one sampler velocity
};

// A crescendo taken up part-way: its first notes sound without the reverbs' ring that the notes before
// them would leave, so the steps to its first kLeadIn notes are not judged.
constexpr std::size_t kLeadIn = 4;

// The softer steps of a crescendo (beyond kSofterDB, a same-note pair beyond kSameNoteDB), and the largest
// fall between two sampler velocities.
std::vector<SofterStep> softerSteps(const Crescendo& c, double* worst = nullptr) {
    std::vector<SofterStep> out;
    for (std::size_t i = c.first > 1 ? kLeadIn : 1; i < c.levels.size() && i < c.played.size(); ++i) {
        const double step = c.levels[i] - c.levels[i - 1];
        const bool sameNote = c.played[i] == c.played[i - 1];
        if (worst && !sameNote) *worst = std::min(*worst, step);
        if (step < -(sameNote ? kSameNoteDB : kSofterDB)) out.push_back({c.first + int(i), -step, sameNote});
    }
    return out;
}

class VelocitySweepTest : public test::InstrumentInstanceTest {
protected:
    bool bypassed = false;  // the units made play with their effects bypassed

    std::shared_ptr<ZOVQuintara_AudioUnit> unitWith(int model, float stringResonance = -1) {
        ZOVQuintara_AudioUnit::Locations where{fnd::URL::fileURL(test::stagedResources(), true),
                                               fnd::URL::fileURL(docs.path().string(), true)};
        auto made = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(kZOVQuintaraComponent, 0, where);
        EXPECT_TRUE(made.ok());
        if (!made.ok()) return nullptr;
        fnd::MainQueue::drain();
        std::shared_ptr<ZOVQuintara_AudioUnit> unit = *made;
        unit->setParameter(kClavorineModel, float(model));
        if (const char* r = std::getenv("ZQ_SWEEP_RESONANCE")) stringResonance = float(std::atof(r));
        if (stringResonance >= 0) unit->setParameter(kClavorineStringsResonance, stringResonance);
        if (bypassed || std::getenv("ZQ_SWEEP_BYPASS")) unit->setShouldBypassEffect(true);  // the samplers alone
        // ZQ_SWEEP_SET="address=value,...": other panel settings for measuring.
        if (const char* set = std::getenv("ZQ_SWEEP_SET"))
            for (const char* p = set; *p;) {
                char* end = nullptr;
                const long address = std::strtol(p, &end, 10);
                if (*end != '=') break;
                const float value = std::strtof(end + 1, &end);
                unit->setParameter(std::uint64_t(address), value);
                p = *end ? end + 1 : end;
            }
        return unit;
    }

    // Checks the crescendo from `first` on `key` with model `model` on a fresh unit: every softer step
    // fails. Returns the softer steps' count and keeps the largest fall between two sampler velocities.
    int expectRising(int model, int key, double* worst, int first = 1) {
        const auto unit = unitWith(model);
        if (!unit) return 0;
        const Crescendo c = crescendo(unit, key, first);
        EXPECT_EQ(c.levels.size(), std::size_t(128 - first));
        const std::vector<SofterStep> softer = softerSteps(c, worst);
        for (const SofterStep& s : softer)
            ADD_FAILURE() << "model " << model << " key " << key << ": velocity " << s.velocity << " is "
                          << fmt::format("{:.2f}", s.fallDB) << " dB softer than " << s.velocity - 1;
        return int(softer.size());
    }

    struct ModelKey {
        int model, key;
    };
    // The same from `first` at keys where the sampler changes its sample, logging each one's smallest rise
    // between two sampler velocities; under the sanitizers only `walked`.
    void expectRisingAcrossSwitches(const std::vector<ModelKey>& cases, ModelKey walked, int first) {
        for (const ModelKey& c : cases) {
            if (zq::test::kSanitized && (c.model != walked.model || c.key != walked.key)) continue;
            double smallest = 1e9;
            expectRising(c.model, c.key, &smallest, first);
            fnd::Log::writeLine(
                fmt::format("model {} key {}: smallest rise between two sampler velocities {:.3f} dB", c.model, c.key, smallest));
        }
    }
};

// The whole keyboard, for measuring (not run by default): ZQ_SWEEP_MODELS="10,13" ZQ_SWEEP_KEYS="21-108"
// (defaults: models 10, 13, 30, 40-43, keys 21-108). Prints every softer step and each model's count;
// ZQ_SWEEP_PRINT=1 every level. Other crescendos: ZQ_SWEEP_SPACING (seconds), ZQ_SWEEP_JITTER (each onset
// moved by up to that many seconds), ZQ_SWEEP_LOCK=1 (a whole number of the key's periods near the
// spacing) or -1 (half a period more), ZQ_SWEEP_RESONANCE ("String Resonance", 0-1), ZQ_SWEEP_SET (any
// panel setting: "address=value,..."), ZQ_SWEEP_BYPASS=1 (the effects bypassed).
TEST_F(VelocitySweepTest, DISABLED_WholeKeyboardCrescendo) {
    std::vector<int> models{10, 13, 30, 40, 41, 42, 43};
    int firstKey = 21, lastKey = 108;
    if (const char* m = std::getenv("ZQ_SWEEP_MODELS")) {
        models.clear();
        for (const char* p = m; *p;) {
            char* end = nullptr;
            models.push_back(int(std::strtol(p, &end, 10)));
            p = *end ? end + 1 : end;
        }
    }
    if (const char* k = std::getenv("ZQ_SWEEP_KEYS")) std::sscanf(k, "%d-%d", &firstKey, &lastKey);
    const double spacing = std::getenv("ZQ_SWEEP_SPACING") ? std::atof(std::getenv("ZQ_SWEEP_SPACING")) : kSpacing;
    const double jitter = std::getenv("ZQ_SWEEP_JITTER") ? std::atof(std::getenv("ZQ_SWEEP_JITTER")) : 0.0;
    const bool print = std::getenv("ZQ_SWEEP_PRINT") != nullptr;  // every level
    for (int model : models) {
        int softer = 0, steps = 0;
        double worst = 0, worstSoftest = 0;
        for (int key = firstKey; key <= lastKey; ++key) {
            const auto unit = unitWith(model);
            ASSERT_TRUE(unit);
            double keySpacing = spacing;
            if (const char* lock = std::getenv("ZQ_SWEEP_LOCK")) {  // a whole number of the key's periods, or half a period off
                const double hz = 440.0 * std::pow(2.0, (key - 69) / 12.0);
                keySpacing = std::round(spacing * hz) / hz + (std::atoi(lock) < 0 ? 0.5 / hz : 0.0);
            }
            const Crescendo c = crescendo(unit, key, 1, keySpacing, jitter);
            steps += 126;
            if (print)
                for (std::size_t i = 0; i < c.levels.size(); ++i)
                    fnd::Log::writeLine(fmt::format("level {} {} {} {:.3f}", key, i + 1, c.played[i], c.levels[i]));
            for (const SofterStep& s : softerSteps(c, &worst)) {
                ++softer;
                worstSoftest = std::max(worstSoftest, s.fallDB);
                fnd::Log::writeLine(fmt::format("model {} key {}: velocity {} {:.2f} dB softer than {}{}", model, key, s.velocity,
                                                s.fallDB, s.velocity - 1, s.sameNote ? " (same note)" : ""));
            }
        }
        fnd::Log::writeLine(fmt::format("model {}: {} of {} steps softer (largest {:.2f} dB); largest fall between two sampler "
                                        "velocities {:.3f} dB",
                                        model, softer, steps, worstSoftest, -worst));
    }
}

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
            softer += expectRising(model, key, &worst);
        }
        fnd::Log::writeLine(fmt::format("model {}: {} of {} velocity steps softer; largest fall between two velocities {:.3f} dB", model, softer,
                                        126 * std::size(keys), -worst));
    }
}

// The tone model's top keys in its fusions with a recorded set: their zones release as the recorded set's
// undamped top keys do, so the key's last note still rings when the next one strikes in the other
// round-robin layer; unless the new note ends it, the two strikes' samples meet in one phase or another and
// every other step came out softer (by up to 5 dB). Under the sanitizers one short crescendo.
TEST_F(VelocitySweepTest, AToneFusionsTrebleRisesWithTheKeysLastNoteEndedByTheNext) {
    const int models[] = {41, 43};
    const int keys[] = {99, 103};
    for (int model : models) {
        int softer = 0;
        double worst = 0;
        for (int key : keys) {
            if (zq::test::kSanitized && (model != 43 || key != 103)) continue;
            softer += expectRising(model, key, &worst, zq::test::kSanitized ? 96 : 1);
        }
        fnd::Log::writeLine(fmt::format("model {}: {} velocity steps softer; largest fall between two velocities {:.3f} dB", model, softer, -worst));
    }
}

// The tone model's velocity layers switch at sampler velocities 51 and 96 (inputs 21-22 and 73-75). Its
// layers share their partials' phases, so the string-resonance reverb's ring of the notes before meets the
// first note of the next layer as it met the last of the layer before. Were each layer's phases its own, the
// ring would meet the new layer in another phase and the switch's step came out up to 0.6 dB softer (at
// these keys of the tone model and its fusions). Under the sanitizers one short crescendo.
TEST_F(VelocitySweepTest, TheToneModelsLayerSwitchesRiseThroughTheStringResonancesRing) {
    expectRisingAcrossSwitches({{40, 35}, {40, 73}, {40, 97}, {41, 66}, {42, 87}}, {40, 73}, zq::test::kSanitized ? 66 : 1);
}

// Where a recorded set switches to its ff recording (sampler velocity 108) the key's notes before it played
// the mf one. The string-resonance reverb rings for seconds; fed the same recording every 0.6 s it adds the
// notes before in one phase, by up to 1.75 dB at keys whose partials lie near a whole number of cycles in
// 0.6 s. The ff recording is cut to start as alike to the mf one as it can, so the first ff note meets that
// ring as another mf note would. Were each to start as its attack was cut, in phases of their own, the
// switch's step was softer than the one before at these keys (model 10 key 54 by 0.69 dB, 13 key 66 by
// 0.90, 30 key 89 by 0.54) and the same note again after it by up to 1.5 dB (model 10 key 85, 30 key 58).
// Now every step rises, from 16 mf notes before the switch.
TEST_F(VelocitySweepTest, TheFFSwitchRisesThroughTheStringResonancesRing) {
    expectRisingAcrossSwitches({{10, 54}, {13, 66}, {30, 89}, {10, 85}, {30, 58}}, {30, 89}, 76);
}

// A fusion's bands are each as loud as its two parts' powers together as the instrument sounds them at the
// panel's defaults: through its room and its string resonance, each ringing a partial in a phase that hangs
// on the partial's pitch, each channel through lines of its own. Levelled as the samplers alone sound them,
// the step where the fused Splendid Grand takes its ff recording came out softer through the effects though
// the samplers rose there (model 23 keys 89 and 90 by 0.40 and 0.61 dB, model 14 key 87 by 0.15 dB).
TEST_F(VelocitySweepTest, AFusionsSwitchRisesAsTheEffectsSoundIt) {
    expectRisingAcrossSwitches({{23, 89}, {23, 90}, {14, 87}}, {23, 90}, 76);
}

// With the effects bypassed the samplers alone sound a fusion. Where either part changes its sample the band
// is raised at least as much as the samplers alone ask, so that step rises there too; levelled as the effects
// sound them alone, it fell at these keys (model 32 key 85 by 0.84 dB, 12 key 85 by 0.16, 21 key 79 by 0.15).
TEST_F(VelocitySweepTest, AFusionsSwitchRisesWithTheEffectsBypassed) {
    bypassed = true;
    expectRisingAcrossSwitches({{32, 85}, {12, 85}, {21, 79}}, {32, 85}, 76);
}

}  // namespace
}  // namespace zq
