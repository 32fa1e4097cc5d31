// The sampler unit inside an audio engine in manual rendering mode: identity, pitch and level
// measured on rendered audio, event timing from the schedule block, shared samples, state both
// ways, loading errors, render status codes and allocation-free rendering.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnitSampler.h"
#include "platform/avfoundation/sampler/SamplerFixtures.h"
#include "platform/foundation/Log.h"
#include "support/AllocationCounter.h"

using namespace samplertest;
using av::AVAudioFormat;
using av::AVAudioUnitSampler;

namespace {

// An engine in manual rendering mode with one sampler wired to the main mixer, already started.
// Manual mode is enabled before the connection and the start, so no audio device takes part. The
// setup checks are EXPECTs because a constructor cannot use ASSERT.
struct Rig {
    av::AVAudioEngine engine;
    std::shared_ptr<AVAudioUnitSampler> sampler = std::make_shared<AVAudioUnitSampler>();
    std::unique_ptr<av::AVAudioPCMBuffer> buffer;

    explicit Rig(av::AVAudioFrameCount maximum = 512) {
        EXPECT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(kRate, 2), maximum));
        engine.attach(sampler);
        EXPECT_TRUE(engine.connect(sampler, engine.mainMixerNode(), AVAudioFormat(kRate, 2)));
        EXPECT_TRUE(engine.start());
        // The buffer holds `maximum` frames, so the slice passed to render must not exceed it; a
        // Rig(64) has to be rendered in slices of 64 or fewer.
        buffer = av::AVAudioPCMBuffer::create(AVAudioFormat(kRate, 2), maximum);
    }
    void load(const PlistValue& preset) {
        sampler->samplerUnit().setFullState(*preset.dictionary());
        EXPECT_EQ(sampler->samplerUnit().lastStateError(), "");
    }
    // Renders `frames` frames in slices of `slice` and appends them to `out`.
    void render(Rendered& out, std::int64_t frames, av::AVAudioFrameCount slice = 512) {
        for (std::int64_t at = 0; at < frames;) {
            const auto n = av::AVAudioFrameCount(std::min<std::int64_t>(slice, frames - at));
            // ASSERT returns from the function, which is why this overload is void and fills a
            // reference. On failure `out` keeps the slices rendered so far.
            ASSERT_EQ(engine.renderOffline(n, *buffer), av::AVAudioEngineManualRenderingStatus::Success);
            out.left.insert(out.left.end(), buffer->floatChannelData()[0], buffer->floatChannelData()[0] + n);
            out.right.insert(out.right.end(), buffer->floatChannelData()[1], buffer->floatChannelData()[1] + n);
            at += n;
        }
    }
    // Starts an empty signal but not a new timeline: the engine goes on from the last rendered
    // frame, so index 0 is the first frame after the previous call.
    Rendered render(std::int64_t frames, av::AVAudioFrameCount slice = 512) {
        Rendered out;
        render(out, frames, slice);
        return out;
    }
};

}  // namespace

TEST(AVAudioUnitSampler, IsTheRegisteredMusicDeviceWithAStereoOutputAndThreeParameters) {
    AVAudioUnitSampler sampler;
    auto& unit = sampler.samplerUnit();
    EXPECT_EQ(sampler.AUAudioUnit().get(), &unit);
    const auto& d = sampler.audioComponentDescription();
    EXPECT_EQ(au::fourCCString(d.componentType), "aumu");
    EXPECT_EQ(au::fourCCString(d.componentSubType), "samp");
    EXPECT_EQ(au::fourCCString(d.componentManufacturer), "appl");
    EXPECT_EQ(unit.componentName(), "Apple: AUSampler");
    EXPECT_EQ(au::AudioComponentRegistry::shared().componentsMatching(d).size(), 1u);
    EXPECT_EQ(sampler.numberOfInputs(), 0u);
    ASSERT_EQ(sampler.numberOfOutputs(), 1u);
    EXPECT_TRUE(sampler.outputFormatForBus(0).isStandard());
    EXPECT_EQ(sampler.outputFormatForBus(0).channelCount(), 2u);
    EXPECT_EQ(unit.maximumFramesToRender(), 512u);
    EXPECT_TRUE(unit.MIDIOutputNames().empty());
    EXPECT_TRUE(unit.scheduleMIDIEventBlock());
    EXPECT_TRUE(unit.isMusicDeviceOrEffect());
    ASSERT_NE(unit.parameterTree(), nullptr);
    EXPECT_EQ(unit.parameterTree()->allParameters().size(), 3u);
    // The tree and the node's properties are the same values.
    unit.parameterTree()->parameterWithAddress(av::SamplerAudioUnit::kMasterGain)->setValue(-6);
    EXPECT_EQ(sampler.masterGain(), -6.0f);
    sampler.setStereoPan(40);
    EXPECT_EQ(unit.parameterTree()->parameterWithAddress(av::SamplerAudioUnit::kStereoPan)->value(), 40.0f);
    sampler.setGlobalTuning(-100);
    EXPECT_EQ(unit.engine().globalTuning(), -100.0f);
    // Before any load the state is already a sampler preset.
    auto state = unit.fullState();
    ASSERT_TRUE(state.has_value());
    for (const char* key : {"Instrument", "file-references", "name", "type", "subtype", "manufacturer", "voice count"})
        EXPECT_TRUE(state->count(key)) << key;
    // 1935764848 is 0x73616D70, the characters "samp" packed with the first in the highest byte,
    // the same subtype as in the component description above.
    EXPECT_EQ(*state->at("subtype").integer(), 1935764848);
}

TEST(AVAudioUnitSampler, NotesPlayAtTheirPitchThroughTheEngine) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    // Rows: note, global tuning (cents) -> expected frequency.
    struct Row {
        int note;
        float tuning;
        double hz;
    } rows[] = {{69, 0, 440}, {81, 0, 880}, {57, 0, 220}, {69, 1200, 880}, {69, -1200, 220}};
    // The tone is 440 Hz with root key 69, so the expected pitch is 440 * 2^((note - 69) / 12 +
    // tuning / 1200): note 81 gives 880, and note 69 tuned by -1200 cents gives 220.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "note " << row.note << " tuning " << row.tuning);
        Rig rig;
        rig.load(simplePreset(a4, 69));
        rig.sampler->setGlobalTuning(row.tuning);
        rig.sampler->startNote(std::uint8_t(row.note), 100, 0);
        auto out = rig.render(24000);
        // The search band reaches from hz / 2 + 20 to hz * 1.5, for 440 from 240 to 660, which
        // leaves out both neighbouring octaves, 220 and 880.
        EXPECT_NEAR(spectralPeak(out.left, 4800, 16384, row.hz / 2 + 20, row.hz * 1.5), row.hz, 1.0);
        EXPECT_GT(rmsDB(out.left, 4800, 21184), -30.0);
        expectCleanSignal(out.left);
    }
}

TEST(AVAudioUnitSampler, MasterGainAndStereoPanChangeTheLevels) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    // Returns the left and right level in dB of the same note under the given settings. A Rig of
    // its own per call carries over no voice or setting, and the first 2400 frames stay out of the
    // average.
    auto levels = [&](float gain, float pan) {
        Rig rig;
        rig.load(simplePreset(a4, 69));
        rig.sampler->setMasterGain(gain);
        rig.sampler->setStereoPan(pan);
        rig.sampler->startNote(69, 127, 0);
        auto out = rig.render(9600);
        return std::pair<double, double>(rmsDB(out.left, 2400, 9600), rmsDB(out.right, 2400, 9600));
    };
    const auto [l0, r0] = levels(0, 0);
    const auto [l6, r6] = levels(-6, 0);
    // Comparing two renders cancels the unknown level of the preset: whatever l0 is, a gain of -6
    // must put l6 6 dB below it, within 0.3.
    EXPECT_NEAR(l0 - l6, 6.0, 0.3);
    EXPECT_NEAR(r0 - r6, 6.0, 0.3);
    EXPECT_NEAR(l0, r0, 0.1);
    const auto [lLeft, rLeft] = levels(0, -100);
    const auto [lRight, rRight] = levels(0, 100);
    EXPECT_GT(lLeft - rLeft, 30.0);
    EXPECT_GT(rRight - lRight, 30.0);
}

TEST(AVAudioUnitSampler, ScheduledAndSentEventsStartAtTheirFrames) {
    TempDir dir;
    // The onset is read as the first non-zero output frame, so the sample has to be non-zero from
    // its own first frame. A sine starts at zero and would shift the reading.
    const std::string dc = writeTone(dir.file("dc.aif"), 0.0, 1.0, 48000);
    // Rows: how the note is sent, the frame it must start at, the slice length.
    struct Row {
        const char* path;
        au::AUEventSampleTime delay;
        std::size_t onset;
        av::AVAudioFrameCount slice;
    } rows[] = {{"schedule", 1000, 1000, 512}, {"schedule", 37, 37, 64}, {"send", 0, 0, 512}};
    // Frame 1000 in slices of 512 lies at offset 488 of the second slice, so the event must be
    // kept past the first render. Frame 37 in slices of 64 lies inside the first one.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.path << " +" << row.delay);
        Rig rig(512);
        rig.load(simplePreset(dc, 69));
        const std::uint8_t on[3] = {0x90, 69, 100};
        // `path` is a C string, so it is wrapped to compare characters and not pointers. The delay
        // added to the immediate marker counts from the start of the next render.
        if (std::string(row.path) == "schedule")
            rig.sampler->AUAudioUnit()->scheduleMIDIEventBlock()(au::AUEventSampleTimeImmediate + row.delay, 0, 3, on);
        else
            rig.sampler->sendMIDIEvent(0x90, 69, 100);
        auto out = rig.render(2048, row.slice);
        EXPECT_EQ(firstNonZero(out.left), row.onset);
    }
}

TEST(AVAudioUnitSampler, NoteOffDecaysAndResetSilencesButKeepsTheInstrument) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 2.0);
    Rig rig;
    rig.load(simplePreset(a4, 69));
    rig.sampler->startNote(69, 100, 0);
    auto out = rig.render(4800);
    rig.sampler->stopNote(69, 0);
    // `out` grows across the calls: frames 0 to 4800 are the held note, 4800 to 14400 what follows
    // the note off. The quiet window starts at 9600, which gives the release 4800 frames to end.
    rig.render(out, 9600);  // release 50 ms
    EXPECT_GT(rmsDB(out.left, 2400, 4800), -30.0);
    EXPECT_LT(rmsDB(out.left, 4800 + 4800, 14400), -80.0);

    rig.sampler->startNote(69, 100, 0);
    // The note must be sounding when reset is called, or the silence afterwards would prove
    // nothing.
    rig.render(out, 2400);
    rig.sampler->reset();
    // A separate result, so its frame 0 is the first after the reset. Measuring from there
    // requires that the voice is cut at once, with no release tail.
    auto after = rig.render(2400);
    EXPECT_LT(rmsDB(after.left, 0, 2400), -120.0);
    rig.sampler->startNote(69, 100, 0);  // the instrument is still loaded
    auto again = rig.render(4800);
    EXPECT_GT(rmsDB(again.left, 2400, 4800), -30.0);
}

TEST(AVAudioUnitSampler, TwoSamplersWithTheSamePresetShareTheSamples) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    const std::string a5 = writeTone(dir.file("a5.aif"), 880.0, 1.0);
    PlistDictionary refs;
    refs["Sample:268435457"] = a4;
    refs["Sample:268435458"] = a5;
    ZoneSpec low, high;
    low.maxKey = 74;
    // The waveform number must match the digits after "Sample:" in the references, so `high` plays
    // a5, while `low` keeps the fixture's default. Keys 74 and 75 meet without overlapping.
    high.waveform = 268435458, high.root = 81, high.minKey = 75;
    const PlistValue p = preset(PlistArray{layer(PlistArray{zone(low), zone(high)})}, refs);
    auto& cache = av::SampleCache::shared();
    // The cache is shared by the process, so the byte counts are compared with this baseline and
    // not with zero.
    const std::size_t before = cache.residentBytes();
    AVAudioUnitSampler one, two;
    one.samplerUnit().setFullState(*p.dictionary());
    const std::size_t afterOne = cache.residentBytes();
    two.samplerUnit().setFullState(*p.dictionary());
    // Two files of one second as mono floats are 2 * 44100 * 4 = 352800 bytes. The second sampler
    // is loaded while `one` is still alive and must add nothing.
    EXPECT_EQ(afterOne, before + 2 * 44100 * sizeof(float));
    EXPECT_EQ(cache.residentBytes(), afterOne);
}

TEST(AVAudioUnitSampler, StateGoesBothWaysAndGivesTheSameSound) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    Rig first;
    first.load(simplePreset(a4, 60));
    auto state = first.sampler->samplerUnit().fullState();
    ASSERT_TRUE(state.has_value());
    Rig second;
    second.sampler->samplerUnit().setFullState(state);
    EXPECT_EQ(second.sampler->samplerUnit().lastStateError(), "");
    EXPECT_EQ(second.sampler->samplerUnit().fullState(), state);
    // Key 64 is four semitones above the root 60, so both samplers have to resample, at a ratio of
    // about 1.26. The outputs are compared for equality, so a lost setting that alters the sound
    // fails the test.
    first.sampler->startNote(64, 90, 0);
    second.sampler->startNote(64, 90, 0);
    auto a = first.render(4096);
    auto b = second.render(4096);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);

    // A state naming a missing sample loads as every bad sample does: its zones stay silent, one line names it.
    fnd::LogCapture log;
    PlistDictionary broken = *simplePreset(dir.file("missing.aif"), 69).dictionary();
    second.sampler->samplerUnit().setFullState(broken);
    EXPECT_EQ(second.sampler->samplerUnit().lastStateError(), "");
    EXPECT_NE(log.text().find("cannot read sample \"" + dir.file("missing.aif") + "\": it is missing; the zones that play it stay silent"),
              std::string::npos)
        << log.text();
    second.sampler->startNote(64, 90, 0);
    auto c = second.render(4096);
    EXPECT_LT(rmsDB(c.left, 1024, 4096), -120.0);
}

TEST(AVAudioUnitSampler, LoadingPathsAndTheirErrors) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    const std::string c4 = writeTone(dir.file("Piano 060.wav"), 262.0, 0.5);
    const std::string c5 = writeTone(dir.file("Piano 072.wav"), 523.0, 0.5);
    // The preset names its sample by a relative path. After the load the reference must be the
    // full path in a4, so the loader has to resolve it against the folder of the preset.
    ASSERT_TRUE(fnd::PropertyList::writeFile(simplePreset("a4.aif", 69), dir.file("p.aupreset")));
    std::FILE* junk = std::fopen(dir.file("junk.aupreset").c_str(), "w");
    std::fputs("not a property list", junk);
    std::fclose(junk);

    AVAudioUnitSampler sampler;
    ASSERT_TRUE(sampler.loadInstrument(fnd::URL::fileURL(dir.file("p.aupreset"))));
    EXPECT_EQ(*sampler.samplerUnit().fullState()->at("file-references").dictionary()->at("Sample:268435457").string(), a4);

    // Rows: what is loaded -> a word the error must contain.
    struct Row {
        std::string path;
        const char* word;
    } rows[] = {{dir.file("x.exs"), "EXS"}, {dir.file("x.wav"), "extension"}, {dir.file("junk.aupreset"), "junk"},
                {dir.file("none.aupreset"), "none"}};
    // x.exs and x.wav are never written, so their errors have to come from the extension alone.
    // The sampler is kept between rows: after a failed load the reference to a4 must still be
    // there.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto loaded = sampler.loadInstrument(fnd::URL::fileURL(row.path));
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().description.find(row.word), std::string::npos) << loaded.error().description;
        EXPECT_EQ(*sampler.samplerUnit().fullState()->at("file-references").dictionary()->at("Sample:268435457").string(),
                  a4);
    }
    auto bank = sampler.loadSoundBankInstrument(fnd::URL::fileURL(dir.file("bank.sf2")), 0, 0x79, 0);
    ASSERT_FALSE(bank.ok());
    EXPECT_NE(bank.error().description.find("bank.sf2"), std::string::npos);

    // The files are given with the higher one first, yet the zones must come in rising root key,
    // and the top zone has to reach up to key 127.
    ASSERT_TRUE(sampler.loadAudioFiles({fnd::URL::fileURL(c5), fnd::URL::fileURL(c4)}));
    const auto state = sampler.samplerUnit().fullState();
    const auto& zones = *state->at("Instrument").dictionary()->at("Layers").array()->at(0).dictionary()->at("Zones").array();
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(*zones[0].dictionary()->at("root key").integer(), 60);
    EXPECT_EQ(*zones[1].dictionary()->at("root key").integer(), 72);
    EXPECT_EQ(*zones[1].dictionary()->at("max key").integer(), 127);
}

TEST(AVAudioUnitSampler, RenderBlockStatusCodes) {
    AVAudioUnitSampler sampler;
    auto& unit = sampler.samplerUnit();
    // The block is taken once, before any allocation, and used through the whole test, so it must
    // look at the unit's current state and maximum when called, not when made.
    auto block = unit.internalRenderBlock();
    std::vector<float> l(1024), r(1024);
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    abl.mBuffers[0].mData = l.data();
    abl.mBuffers[0].mDataByteSize = 4096;
    abl.mBuffers[1].mData = r.data();
    abl.mBuffers[1].mDataByteSize = 4096;
    au::AudioTimeStamp ts;
    au::AudioUnitRenderActionFlags flags = 0;
    EXPECT_EQ(block(&flags, &ts, 64, 0, &abl, nullptr, {}), au::kAudioUnitErr_Uninitialized);
    ASSERT_TRUE(unit.allocateRenderResources());
    EXPECT_EQ(block(&flags, &ts, 64, 0, &abl, nullptr, {}), au::noErr);
    EXPECT_EQ(block(&flags, &ts, 513, 0, &abl, nullptr, {}), au::kAudioUnitErr_TooManyFramesToProcess);
    unit.deallocateRenderResources();
    unit.setMaximumFramesToRender(1024);
    EXPECT_EQ(unit.maximumFramesToRender(), 1024u);
    ASSERT_TRUE(unit.allocateRenderResources());
    EXPECT_EQ(block(&flags, &ts, 1024, 0, &abl, nullptr, {}), au::noErr);
    unit.setForcedRenderStatus(au::kAudio_ParamError);
    EXPECT_EQ(block(&flags, &ts, 64, 0, &abl, nullptr, {}), au::kAudio_ParamError);
    unit.setForcedRenderStatus(au::noErr);
    // Null buffers are pointed at the unit's own.
    abl.mBuffers[0].mData = nullptr;
    abl.mBuffers[1].mData = nullptr;
    EXPECT_EQ(block(&flags, &ts, 64, 0, &abl, nullptr, {}), au::noErr);
    EXPECT_NE(abl.mBuffers[0].mData, nullptr);
    EXPECT_NE(abl.mBuffers[1].mData, nullptr);
}

TEST(AVAudioUnitSampler, RenderingInTheEngineAllocatesNothingAfterWarmUp) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 1.0);
    Rig rig(64);
    rig.load(simplePreset(a4, 69));
    // Keys 48 to 71 hold 24 notes, and the loop below retriggers them in turn: i = 30 stops and
    // starts key 48 + 6 = 54.
    for (int note = 48; note < 72; ++note) rig.sampler->startNote(std::uint8_t(note), 100, 0);
    rig.render(2048, 64);  // warm-up
    std::size_t allocations = 0;
    {
        for (int i = 0; i < 64; ++i) {
            // Notes sent from another thread between the counted slices.
            std::thread([&] {
                rig.sampler->stopNote(std::uint8_t(48 + i % 24), 0);
                rig.sampler->startNote(std::uint8_t(48 + i % 24), 100, 0);
            }).join();
            // The counter starts after the join, because creating a thread allocates. Only the
            // render call lies between its start and its reading.
            zq::test::AllocationCounter counter;
            rig.engine.renderOffline(64, *rig.buffer);
            allocations += counter.count();
        }
    }
    EXPECT_EQ(allocations, 0u);
    // Zero allocations would mean little if nothing played, so more than 16 voices must still be
    // active at the end.
    EXPECT_GT(rig.sampler->samplerUnit().engine().activeVoiceCount(), 16);
}

TEST(AVAudioUnitSampler, FlagsItsOutputSilentExactlyWhileNoVoiceSounds) {
    TempDir dir;
    const std::string a4 = writeTone(dir.file("a4.aif"), 440.0, 2.0);
    Rig rig;
    rig.load(simplePreset(a4, 69));
    auto& unit = rig.sampler->samplerUnit();
    // One slice through the unit's own render block: whether it was flagged, and its peak.
    auto slice = [&](std::uint32_t frames) {
        // The buffers start at 1.0, so a peak of 0 proves that the unit wrote zeros; buffers left
        // untouched would give a peak of 1.
        std::vector<float> l(frames, 1.0f), r(frames, 1.0f);
        au::AudioBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0].mData = l.data();
        list.mBuffers[1].mData = r.data();
        list.mBuffers[0].mDataByteSize = list.mBuffers[1].mDataByteSize = frames * sizeof(float);
        au::AudioTimeStamp ts;
        ts.mFlags = au::kAudioTimeStampSampleTimeValid;
        au::AudioUnitRenderActionFlags flags = 0;
        // The render block is called directly and not through the engine, which keeps the action
        // flags visible. The Rig has already started its engine, so the render resources are in
        // place.
        EXPECT_EQ(unit.renderBlock()(&flags, &ts, frames, 0, &list, nullptr), au::noErr);
        float peak = 0;
        for (std::uint32_t i = 0; i < frames; ++i) peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
        return std::pair{(flags & au::kAudioUnitRenderAction_OutputIsSilence) != 0, peak};
    };
    EXPECT_EQ(slice(64), std::pair(true, 0.0f));  // nothing played yet
    rig.sampler->startNote(69, 100, 0);
    const auto sounding = slice(64);
    EXPECT_FALSE(sounding.first);
    EXPECT_GT(sounding.second, 0.0f);
    rig.sampler->stopNote(69, 0);
    EXPECT_FALSE(slice(64).first);  // the release sounds
    for (int i = 0; i < 200; ++i) slice(64);  // well past the 50 ms release
    EXPECT_EQ(slice(64), std::pair(true, 0.0f));
}
