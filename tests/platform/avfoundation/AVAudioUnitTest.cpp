// Unit nodes in the engine: a generator and an effect unit rendered through the mixer offline,
// formats passed to the unit's buses, allocation, and MIDI sent to an instrument node.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"
#include "support/AllocationCounter.h"

using namespace av;

namespace {

constexpr au::AudioComponentDescription kGenerator{au::fourCC("augn"), au::fourCC("ramp"), au::fourCC("Test"), 0, 0};
constexpr au::AudioComponentDescription kHalver{au::fourCC("aufx"), au::fourCC("half"), au::fourCC("Test"), 0, 0};

// Writes (sample time + frame) / 1000 on channel 0 and its negative on channel 1; records the MIDI
// events of its render lists.
class RampUnit : public au::AUAudioUnit {
public:
    RampUnit() {
        outputBusses().replaceBusses({std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat{44100, 2, false})});
    }
    // The tests compute their expected samples with this same function, so they can compare for
    // equality. For example, at(266, 1) is -0.266.
    static float at(double time, std::uint32_t channel) { return float(time / 1000.0) * (channel == 0 ? 1.0f : -1.0f); }

    struct Seen {
        au::AUEventSampleTime time;
        std::uint8_t bytes[3];
        std::uint16_t length;
    };
    // A fixed array, because the render block fills it and must not allocate. Once 32 events are
    // recorded, further ones are dropped.
    std::array<Seen, 32> seen{};
    std::size_t seenCount = 0;

    au::AUInternalRenderBlock internalRenderBlock() override {
        return [this](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp* ts, au::AUAudioFrameCount frames,
                      au::NSInteger, au::AudioBufferList* out, const au::AURenderEvent* events,
                      const au::AURenderPullInputBlock&) -> au::OSStatus {
            for (auto* e = events; e != nullptr; e = e->head.next) {
                if (e->head.eventType != au::AURenderEventMIDI || seenCount == seen.size()) continue;
                Seen& s = seen[seenCount++];
                s.time = e->MIDI.eventSampleTime;
                s.length = e->MIDI.length;
                // Three bytes are copied whatever the length is, so the third means nothing for a
                // two-byte message; a reader has to check `length` first.
                std::memcpy(s.bytes, e->MIDI.data, 3);
            }
            // Follows the number of buffers it is given, so a mono connection gets channel 0 only.
            // The values come from the time stamp and not from a counter in the unit, so a wrong
            // slice start shows in the samples.
            for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c) {
                auto* d = static_cast<float*>(out->mBuffers[c].mData);
                for (au::AUAudioFrameCount i = 0; i < frames; ++i) d[i] = at(ts->mSampleTime + i, c);
            }
            return au::noErr;
        };
    }
};

// Pulls its input into the output buffers and halves it (or passes it when bypassed).
class HalverUnit : public au::AUAudioUnit {
public:
    HalverUnit() {
        inputBusses().replaceBusses({std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat{44100, 2, false})});
        outputBusses().replaceBusses({std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat{44100, 2, false})});
    }
    au::AUInternalRenderBlock internalRenderBlock() override {
        return [this](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* ts, au::AUAudioFrameCount frames,
                      au::NSInteger, au::AudioBufferList* out, const au::AURenderEvent*,
                      const au::AURenderPullInputBlock& pull) -> au::OSStatus {
            if (!pull) return au::kAudioUnitErr_NoConnection;
            // The input is pulled straight into the output buffers, so the gain below works in
            // place. An upstream error is returned before any sample is scaled.
            if (auto st = pull(flags, ts, frames, 0, out); st != au::noErr) return st;
            const float gain = shouldBypassEffect() ? 1.0f : 0.5f;
            for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c) {
                auto* d = static_cast<float*>(out->mBuffers[c].mData);
                for (au::AUAudioFrameCount i = 0; i < frames; ++i) d[i] *= gain;
            }
            return au::noErr;
        };
    }
};

// Returns the concrete type, because tests read members such as `seen` that the base class does
// not have. The unit is made directly from the class, with no registered component.
template <typename Unit>
std::shared_ptr<Unit> makeUnit(const au::AudioComponentDescription& description) {
    auto unit = au::AUAudioUnit::make<Unit>(description, 0);
    EXPECT_TRUE(unit.ok());
    return unit.value();
}

// An engine in manual mode at 44100 Hz stereo. It is not started here, since the tests attach and
// connect their nodes first and check the result of start() themselves.
struct Offline {
    AVAudioEngine engine;
    explicit Offline(AVAudioFrameCount maximum = 256) {
        EXPECT_TRUE(engine.enableManualRenderingMode(AVAudioFormat(44100, 2), maximum));
    }
    // Makes a new buffer on each call, so a test that counts allocations must bring its own. Later
    // calls go on from the last rendered frame.
    std::unique_ptr<AVAudioPCMBuffer> render(AVAudioFrameCount frames) {
        auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(44100, 2), frames);
        EXPECT_EQ(engine.renderOffline(frames, *buffer), AVAudioEngineManualRenderingStatus::Success);
        return buffer;
    }
};

}  // namespace

TEST(AVAudioUnit, GeneratorAndEffectRenderThroughTheMixerOffline) {
    // Rows: effect in the chain or not, bypassed or not -> expected gain.
    struct Row {
        bool effect, bypass;
        float gain;
    } rows[] = {{false, false, 1.0f}, {true, false, 0.5f}, {true, true, 1.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "effect " << row.effect << " bypass " << row.bypass);
        Offline o;
        auto source = std::make_shared<AVAudioUnit>(makeUnit<RampUnit>(kGenerator));
        o.engine.attach(source);
        std::shared_ptr<AVAudioUnitEffect> halver;
        if (row.effect) {
            halver = std::make_shared<AVAudioUnitEffect>(makeUnit<HalverUnit>(kHalver));
            halver->setBypass(row.bypass);
            o.engine.attach(halver);
            ASSERT_TRUE(o.engine.connect(source, halver, std::nullopt));
            ASSERT_TRUE(o.engine.connect(halver, o.engine.mainMixerNode(), std::nullopt));
        } else {
            ASSERT_TRUE(o.engine.connect(source, o.engine.mainMixerNode(), std::nullopt));
        }
        ASSERT_TRUE(o.engine.start());
        EXPECT_TRUE(source->AUAudioUnit()->renderResourcesAllocated());
        // The first slice is thrown away so that the checked one starts at 256; a unit that was
        // given time 0 again would fail.
        o.render(256);
        auto buffer = o.render(100);  // starts at 256
        int mismatches = 0;
        // Exact comparison works because gains of 0.5 and 1 scale these floats without rounding:
        // frame 44 is at(300, 0) = 0.3, halved 0.15. Mismatches are counted to get one failure
        // instead of up to 200.
        for (std::uint32_t c = 0; c < 2; ++c)
            for (int i = 0; i < 100; ++i)
                mismatches += buffer->floatChannelData()[c][i] != RampUnit::at(256 + i, c) * row.gain;
        EXPECT_EQ(mismatches, 0);
        ASSERT_TRUE(source->lastRenderTime().has_value());
        // The render time is the start of the last slice, 256, and not its end at 356.
        EXPECT_EQ(source->lastRenderTime()->sampleTime(), 256);
    }
}

TEST(AVAudioUnit, RenderingThroughAUnitNodeAllocatesNothing) {
    Offline o(512);
    auto source = std::make_shared<AVAudioUnit>(makeUnit<RampUnit>(kGenerator));
    auto halver = std::make_shared<AVAudioUnitEffect>(makeUnit<HalverUnit>(kHalver));
    o.engine.attach(source);
    o.engine.attach(halver);
    ASSERT_TRUE(o.engine.connect(source, halver, std::nullopt));
    ASSERT_TRUE(o.engine.connect(halver, o.engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(o.engine.start());
    auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(44100, 2), 512);
    o.engine.renderOffline(512, *buffer);  // warm-up
    // The buffer and the first render come before the counter, so allocations made once, on first
    // use, are not counted. What remains must be zero over ten slices of the full 512 frames.
    zq::test::AllocationCounter counter;
    for (int i = 0; i < 10; ++i) o.engine.renderOffline(512, *buffer);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(AVAudioUnit, ConnectionSetsTheUnitsBusFormatAndAllocationFollowsTheEngine) {
    Offline o(1024);
    auto unit = makeUnit<RampUnit>(kGenerator);
    auto node = std::make_shared<AVAudioUnit>(unit);
    EXPECT_EQ(node->numberOfInputs(), 0u);
    EXPECT_EQ(node->numberOfOutputs(), 1u);
    EXPECT_EQ(node->outputFormatForBus(0), AVAudioFormat(44100, 2));
    EXPECT_FALSE(node->outputFormatForBus(1).isValid());
    o.engine.attach(node);

    // The connection decides the bus format: the unit's own bus was 44100 stereo and must now be
    // 48000 mono, and the node has to report the same.
    ASSERT_TRUE(o.engine.connect(node, o.engine.mainMixerNode(), AVAudioFormat(48000, 1)));
    EXPECT_EQ(unit->outputBusses()[0].format(), (au::AUAudioFormat{48000, 1, false}));
    EXPECT_EQ(node->outputFormatForBus(0), AVAudioFormat(48000, 1));
    // Integer samples are refused and leave the bus as it was.
    EXPECT_FALSE(o.engine.connect(node, o.engine.mainMixerNode(),
                                  AVAudioFormat(AVAudioCommonFormat::AVAudioPCMFormatInt16, 44100, 2, false)));
    EXPECT_EQ(unit->outputBusses()[0].format(), (au::AUAudioFormat{48000, 1, false}));

    // Connecting alone takes no resources; starting does, and leaves the unit's maximum at no less
    // than the engine's 1024, so the longest slice fits.
    EXPECT_FALSE(unit->renderResourcesAllocated());
    ASSERT_TRUE(o.engine.start());
    EXPECT_TRUE(unit->renderResourcesAllocated());
    EXPECT_GE(unit->maximumFramesToRender(), 1024u);
    // A format change while allocated by the engine goes through (resources are taken again).
    ASSERT_TRUE(o.engine.connect(node, o.engine.mainMixerNode(), 0, 0, AVAudioFormat(44100, 2)));
    EXPECT_EQ(unit->outputBusses()[0].format(), (au::AUAudioFormat{44100, 2, false}));
    EXPECT_TRUE(unit->renderResourcesAllocated());
    auto buffer = o.render(64);
    EXPECT_EQ(buffer->floatChannelData()[0][10], RampUnit::at(10, 0));

    // Leaving the graph releases what the engine allocated; the format stays.
    o.engine.disconnectNodeOutput(node);
    EXPECT_FALSE(unit->renderResourcesAllocated());
    EXPECT_EQ(node->outputFormatForBus(0), AVAudioFormat(44100, 2));
}

TEST(AVAudioUnit, AHostsOwnAllocationIsKeptAndAShortMaximumIsRefused) {
    auto unit = makeUnit<RampUnit>(kGenerator);
    unit->setMaximumFramesToRender(128);
    ASSERT_TRUE(unit->allocateRenderResources());
    auto node = std::make_shared<AVAudioUnit>(unit);
    Offline o(256);
    o.engine.attach(node);
    ASSERT_TRUE(o.engine.connect(node, o.engine.mainMixerNode(), std::nullopt));
    // The host allocated for 128 frames, but the engine may ask for 256. The start has to be
    // refused, since raising the maximum would mean releasing resources the engine did not take.
    EXPECT_FALSE(o.engine.start());
    EXPECT_TRUE(unit->renderResourcesAllocated());
    unit->deallocateRenderResources();
    unit->setMaximumFramesToRender(512);
    ASSERT_TRUE(unit->allocateRenderResources());
    o.engine.stop();
    ASSERT_TRUE(o.engine.start());
    o.engine.stop();
    EXPECT_TRUE(unit->renderResourcesAllocated());  // the host allocated it, the host releases it
}

TEST(AVAudioUnit, MakeFindsRegisteredComponentsAndRefusesAnEmptyDescription) {
    auto& registry = au::AudioComponentRegistry::shared();
    // The registry creates units through a factory. `make` gives a result holding the concrete
    // type, so it is unwrapped: an error is passed on as it is, and a unit is converted to a
    // pointer to the base class.
    struct Factory : au::AUAudioUnitFactory {
        fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& d) override {
            auto unit = au::AUAudioUnit::make<HalverUnit>(d, 0);
            if (!unit) return unit.error();
            return std::shared_ptr<au::AUAudioUnit>(unit.value());
        }
    };
    // The registered name is split at the colon: "Test" becomes manufacturerName and "Halver",
    // without the space, becomes name. The token is kept to take the entry out of the shared
    // registry at the end.
    const auto token = registry.registerComponent(kHalver, "Test: Halver", 7, [] { return std::make_shared<Factory>(); });
    auto effect = AVAudioUnitEffect::make(kHalver);
    ASSERT_TRUE(effect.ok());
    EXPECT_EQ(effect.value()->name(), "Halver");
    EXPECT_EQ(effect.value()->manufacturerName(), "Test");
    EXPECT_EQ(effect.value()->version(), 7u);
    EXPECT_EQ(effect.value()->audioComponentDescription().componentSubType, au::fourCC("half"));
    EXPECT_EQ(effect.value()->numberOfInputs(), 1u);
    EXPECT_FALSE(AVAudioUnitEffect::make(au::AudioComponentDescription{}).ok());
    // Differs from the registered description in the subtype alone, so a match on type and
    // manufacturer is not enough.
    EXPECT_FALSE(AVAudioUnitEffect::make({au::fourCC("aufx"), au::fourCC("none"), au::fourCC("Test"), 0, 0}).ok());
    registry.unregisterComponent(token);
}

TEST(AVAudioUnitMIDIInstrument, MessagesReachTheUnitsNextRenderList) {
    Offline o;
    auto unit = makeUnit<RampUnit>(kGenerator);
    auto node = std::make_shared<AVAudioUnitMIDIInstrument>(unit);
    o.engine.attach(node);
    ASSERT_TRUE(o.engine.connect(node, o.engine.mainMixerNode(), std::nullopt));
    ASSERT_TRUE(o.engine.start());
    // The channel goes into the low four bits of the status byte, so a note on for channel 1 is
    // 0x91. The messages wait until the next render hands them to the unit.
    node->startNote(60, 100, 1);
    node->stopNote(60, 1);
    node->sendController(7, 200, 15);  // data masked to 7 bits
    // Split into two 7-bit halves, 8192 is 64 * 128 + 0, so the low byte 0 is sent first and 64
    // second.
    node->sendPitchBend(8192, 0);
    // One call gives three messages: the bank as controllers 0 and 32 with the values 1 and 2,
    // then program 5. The bank has to come first, because it applies to the program change that
    // follows. The six calls thus make eight events.
    node->sendProgramChange(5, 1, 2, 3);
    node->sendMIDIEvent(0xD0, 33);
    o.render(64);
    // A two-byte message has no b2; the 0 there is a filler that the loop below does not compare.
    struct Expected {
        std::uint8_t b0, b1, b2;
        std::uint16_t length;
    } expected[] = {{0x91, 60, 100, 3}, {0x81, 60, 0, 3}, {0xBF, 7, 72, 3}, {0xE0, 0, 64, 3},
                    {0xB3, 0, 1, 3},    {0xB3, 32, 2, 3}, {0xC3, 5, 0, 2},  {0xD0, 33, 0, 2}};
    ASSERT_EQ(unit->seenCount, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto& s = unit->seen[i];
        EXPECT_EQ(s.time, au::AUEventSampleTimeImmediate);
        EXPECT_EQ(s.length, expected[i].length);
        EXPECT_EQ(s.bytes[0], expected[i].b0);
        EXPECT_EQ(s.bytes[1], expected[i].b1);
        if (expected[i].length == 3) {
            EXPECT_EQ(s.bytes[2], expected[i].b2);
        }
    }
    o.render(64);
    EXPECT_EQ(unit->seenCount, std::size(expected));  // delivered once
}
