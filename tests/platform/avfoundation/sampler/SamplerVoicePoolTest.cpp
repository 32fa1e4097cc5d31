// Who gets a voice: stealing within the instrument's voice count, checked on the pool alone with an
// instrument built in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/avfoundation/sampler/SamplerVoicePool.h"

namespace {

using av::SamplerMidiState;
using av::SamplerVoicePool;
using av::VoiceContext;

// One layer, one full-range zone on a second of constant sound; `voices` voices at most.
struct Instrument {
    std::shared_ptr<av::SampleData> sample = std::make_shared<av::SampleData>();
    av::SamplerInstrument instrument;
    explicit Instrument(int voices) {
        sample->frames.assign(48000, 0.25f);
        sample->frameCount = 48000;
        sample->sampleRate = 48000;
        av::SamplerZone zone;
        zone.sample = sample.get();
        av::SamplerLayer layer;
        layer.zones.push_back(zone);
        instrument.layers.push_back(layer);
        instrument.voiceCount = voices;
    }
};

// Keys of the voices that still sound (not cut short), in ascending order.
std::vector<int> soundingKeys(const SamplerVoicePool& pool) {
    std::vector<int> keys;
    for (const av::SamplerVoice& v : pool.voices()) {
        if (v.active && !v.fading()) keys.push_back(v.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct Step {
    enum Kind { on, off, pedalDown } kind;
    int key;
};

TEST(SamplerVoicePool, StealsTheOldestReleasedVoiceElseTheOldest) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after them, key 65 is played on a full instrument of three voices
        std::vector<int> sounding;
    } cases[] = {
        {"none released: the oldest", {{Step::on, 60}, {Step::on, 62}, {Step::on, 64}}, {62, 64, 65}},
        {"a released voice before an older held one",
         {{Step::on, 60}, {Step::on, 62}, {Step::on, 64}, {Step::off, 62}},
         {60, 64, 65}},
        {"the oldest of the released, not the first released",
         {{Step::on, 60}, {Step::on, 62}, {Step::on, 64}, {Step::off, 64}, {Step::off, 62}},
         {60, 64, 65}},
        {"the oldest of the released, not the last released",
         {{Step::on, 60}, {Step::on, 62}, {Step::on, 64}, {Step::off, 62}, {Step::off, 64}},
         {60, 64, 65}},
        {"a voice the pedal holds is not released",
         {{Step::pedalDown, 0}, {Step::on, 60}, {Step::on, 62}, {Step::on, 64}, {Step::off, 62}},
         {62, 64, 65}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instrument inst(3);
        SamplerMidiState midi;
        const VoiceContext context{&midi, 48000};
        SamplerVoicePool pool;
        bool pedal = false;
        for (const Step& s : c.steps) {
            if (s.kind == Step::on) pool.noteOn(inst.instrument, 0, s.key, 100, context);
            if (s.kind == Step::off) pool.noteOff(0, s.key, pedal, context);
            if (s.kind == Step::pedalDown) pedal = true;
        }
        pool.noteOn(inst.instrument, 0, 65, 100, context);
        EXPECT_EQ(soundingKeys(pool), c.sounding);
        EXPECT_EQ(pool.soundingCount(), 3);
        EXPECT_EQ(pool.activeCount(), 4) << "the stolen voice fades out";
    }
}

// Voices that ended below one that still sounds leave it sounding, and a new note takes the first
// free place; with every voice ended, a new note still sounds.
TEST(SamplerVoicePool, AVoiceAboveEndedOnesKeepsSoundingAndFreedPlacesAreTakenFirst) {
    Instrument inst(256);
    SamplerMidiState midi;
    const VoiceContext context{&midi, 48000};
    SamplerVoicePool pool;
    std::vector<float> l(64), r(64);
    std::int64_t at = 0;
    const auto slice = [&] {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        pool.render(at, 0, 64, l.data(), r.data(), context);
        at += 64;
        return *std::max_element(l.begin(), l.end());
    };
    for (int key = 40; key < 49; ++key) pool.noteOn(inst.instrument, 0, key, 100, context);
    pool.noteOn(inst.instrument, 0, 60, 100, context);
    slice();
    for (int key = 40; key < 49; ++key) pool.noteOff(0, key, false, context);
    for (int i = 0; i < 48000 / 64 && pool.activeCount() > 1; ++i) slice();
    ASSERT_EQ(pool.activeCount(), 1);
    ASSERT_EQ(pool.voices()[9].key, 60);
    EXPECT_GT(slice(), 0.0f) << "the voice above the ended ones is rendered";
    pool.noteOn(inst.instrument, 0, 61, 100, context);
    EXPECT_TRUE(pool.voices()[0].active);
    EXPECT_EQ(pool.voices()[0].key, 61);
    EXPECT_EQ(pool.activeCount(), 2);

    pool.stopAll();
    EXPECT_EQ(slice(), 0.0f);
    EXPECT_EQ(pool.activeCount(), 0);
    pool.noteOn(inst.instrument, 0, 62, 100, context);
    EXPECT_EQ(pool.voices()[0].key, 62);
    EXPECT_GT(slice(), 0.0f);
}

// A key struck again ends its last note (fast release) in whichever layer of the round-robin group
// played it, as a hammer strikes the same string again; another key, channel or group, or layers that
// are not self-exclusive, keep it sounding.
TEST(SamplerVoicePool, ANoteEndsTheKeysLastNoteInEveryLayerOfItsRoundRobinGroup) {
    struct Note {
        int channel, key, velocity;
    };
    struct Case {
        const char* name;
        bool selfExclusive;
        std::vector<Note> notes;
        std::vector<int> soundingLayers;  // layers of the voices still sounding after the notes
    } cases[] = {
        {"the same key in the group's other layer", true, {{0, 60, 40}, {0, 60, 40}}, {1}},
        {"the same key, back in the first layer", true, {{0, 60, 40}, {0, 60, 40}, {0, 60, 40}}, {0}},
        {"another key", true, {{0, 60, 40}, {0, 62, 40}}, {0, 1}},
        {"another channel", true, {{0, 60, 40}, {1, 60, 40}}, {0, 1}},
        {"layers that are not self-exclusive", false, {{0, 60, 40}, {0, 60, 40}}, {0, 1}},
        {"another round-robin group (another velocity range)", true, {{0, 60, 40}, {0, 60, 100}}, {0, 2}},
        {"the other group's own alternates", true, {{0, 60, 100}, {0, 60, 100}}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two round-robin groups of two layers each: velocities 1-63 and 64-127.
        Instrument inst(64);
        const av::SamplerLayer one = inst.instrument.layers[0];
        inst.instrument.layers.clear();
        for (int i = 0; i < 4; ++i) {
            av::SamplerLayer l = one;
            l.selfExclusive = c.selfExclusive;
            l.minVel = i < 2 ? 1 : 64;
            l.maxVel = i < 2 ? 63 : 127;
            l.zoneSelect = av::ZoneSelect::roundRobin;
            l.roundRobinGroup = i / 2;
            l.roundRobinIndex = i % 2;
            inst.instrument.layers.push_back(l);
        }
        inst.instrument.roundRobinGroups = 2;
        inst.instrument.roundRobinSizes = {2, 2};
        SamplerMidiState midi;
        const VoiceContext context{&midi, 48000};
        SamplerVoicePool pool;
        for (const Note& n : c.notes) pool.noteOn(inst.instrument, n.channel, n.key, n.velocity, context);
        std::vector<int> layers;
        for (const av::SamplerVoice& v : pool.voices())
            if (v.active && !v.fading()) layers.push_back(int(v.layer - inst.instrument.layers.data()));
        std::sort(layers.begin(), layers.end());
        EXPECT_EQ(layers, c.soundingLayers);
        EXPECT_EQ(pool.activeCount(), int(c.notes.size())) << "a note cut short fades out";
    }
}

}  // namespace
