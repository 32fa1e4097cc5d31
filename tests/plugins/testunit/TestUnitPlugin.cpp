// The test plug-in: one instrument unit that outputs a constant level on both channels, key/127 times
// its "level" parameter, from the frame of each note-on; note-offs return it to 0. Its factory refuses
// the subtype 'fail'. Subtype 'mute' stands for an instrument whose sounds could not be loaded: it
// logs an ordinary line and an error when it is made, and renders silence. Subtype 'cnts' sounds the
// count of note-ons it has taken, a thousandth each. Subtype 'full' stands for a unit whose event queue
// something else keeps filling: every render call fills it with active-sensing messages for the next.

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/foundation/Log.h"
#include "plugins/testunit/TestUnitProbe.h"

namespace {

using namespace au;

// Holds one level, current_, and writes it to every output buffer; MIDI events change it at their
// own frame, so the output is a series of steps a test can predict. The constructor sets up the
// parameters and the output bus, and internalRenderBlock does the sounding. Parameter changes
// reach rendering through the atomic level_, while the note count and the current level are
// touched by the render block alone and carry over from one call to the next. The factory below
// picks the kind once, when the unit is made.
class TestUnit final : public AUAudioUnit {
public:
    enum class Kind { plain, mute, counting, full };
    explicit TestUnit(Kind kind) : mute_(kind == Kind::mute), counting_(kind == Kind::counting), full_(kind == Kind::full) {
        auto probe = AUParameterTree::createParameter("probe", "Probe", zq::test::kTestUnitProbeAddress, 0, 1000,
                                                      kAudioUnitParameterUnit_Generic, std::nullopt,
                                                      kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable);
        auto level = AUParameterTree::createParameter("level", "Level", zq::test::kTestUnitLevelAddress, 0, 1,
                                                      kAudioUnitParameterUnit_LinearGain, std::nullopt,
                                                      kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable);
        auto tree = AUParameterTree::createTree({probe, level});
        // Parameter writes land here. The probe is cut to a whole number, so 2.7 is stored as 2,
        // and goes to the module's own static rather than to this unit, so units in the same
        // module share it.
        tree->setImplementorValueObserver([this](AUParameter& p, AUValue v) {
            if (p.address() == zq::test::kTestUnitProbeAddress) zq::test::testUnitProbe() = int(v);
            if (p.address() == zq::test::kTestUnitLevelAddress) level_ = v;
        });
        // Reads go to the live values, so a probe changed by other code in this module shows up
        // without a parameter write.
        tree->setImplementorValueProvider([this](AUParameter& p) -> AUValue {
            return p.address() == zq::test::kTestUnitProbeAddress ? AUValue(zq::test::testUnitProbe()) : level_.load();
        });
        setParameterTree(tree);
        outputs_ = std::make_unique<AUAudioUnitBusArray>(
            this, AUAudioUnitBusType::Output,
            std::vector<std::shared_ptr<AUAudioUnitBus>>{std::make_shared<AUAudioUnitBus>(AUAudioFormat::standard(48000, 2))});
        (*outputs_)[0].setMaximumChannelCount(2);
    }

    AUAudioUnitBusArray& outputBusses() override { return *outputs_; }
    // A pair of input and output channel counts: no input, two outputs.
    std::vector<int> channelCapabilities() const override { return {0, 2}; }
    bool canPerformOutput() const override { return true; }

    // The block captures this, so the unit must outlive it.
    AUInternalRenderBlock internalRenderBlock() override {
        return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frames, NSInteger,
                      AudioBufferList* out, const AURenderEvent* events, const AURenderPullInputBlock&) -> OSStatus {
            const auto start = static_cast<AUEventSampleTime>(timestamp->mSampleTime);
            AUAudioFrameCount frame = 0;
            // Writes the present level from the first unwritten frame up to end. Calling it before
            // each change of level is what places the change on the exact frame; an end already
            // reached writes nothing.
            const auto fillTo = [&](AUAudioFrameCount end) {
                for (; frame < end; ++frame) {
                    for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c) static_cast<float*>(out->mBuffers[c].mData)[frame] = current_;
                }
            };
            // The list is expected in time order. An event earlier than one already handled takes
            // effect at the frame reached so far, since written frames are not revisited.
            for (const AURenderEvent* e = events; e != nullptr; e = e->head.next) {
                if (e->head.eventType != AURenderEventMIDI) continue;
                AUEventSampleTime t = e->MIDI.eventSampleTime;
                // Times just above the immediate marker are offsets into this buffer: marker + 10
                // gives frame 10. Others are absolute, so 48100 with a start of 48000 gives frame
                // 100.
                t = t < AUEventSampleTimeImmediate + (AUEventSampleTime(1) << 31) ? t - AUEventSampleTimeImmediate : t - start;
                // A late event, say -10, acts at once. One past the end, say 600 of 512 frames,
                // fills the buffer first and its level is heard from the next call.
                fillTo(AUAudioFrameCount(std::clamp<AUEventSampleTime>(t, frame, frames)));
                // Drops the channel, so 0x93 counts as 0x90 and all channels play alike.
                const std::uint8_t status = e->MIDI.data[0] & 0xF0;
                if (counting_) {
                    // Key and level play no part and note-offs are ignored here: the third note-on
                    // gives 0.003 and it holds until the fourth.
                    if (status == 0x90 && e->MIDI.data[2] > 0) current_ = float(++noteOns_) / 1000.0f;
                } else if (status == 0x90 && e->MIDI.data[2] > 0 && !mute_) {
                    // Key 64 at level 0.5 gives about 0.252. The level is read at the note-on, so
                    // a later parameter change leaves a sounding note as it is.
                    current_ = level_.load() * float(e->MIDI.data[1]) / 127.0f;
                } else if (status == 0x80 || status == 0x90) {
                    // Also reached by a note-on of velocity 0, which MIDI treats as a note-off,
                    // and by note-ons of a mute unit. The key is not compared: any note-off
                    // silences the output.
                    current_ = 0;
                }
            }
            fillTo(frames);
            if (full_) {
                // Masked to 0xF0 this matches neither note-on nor note-off, so the flood leaves
                // the level alone when it comes back as events.
                const std::uint8_t sensing = 0xFE;
                const auto& schedule = scheduleMIDIEventBlock();
                // Timed at the first frame after this buffer, so the messages fall due in the next
                // call.
                for (int i = 0; i < 1024; ++i) schedule(start + frames, 0, 1, &sensing);
            }
            return noErr;
        };
    }

private:
    std::unique_ptr<AUAudioUnitBusArray> outputs_;
    const bool mute_, counting_, full_;
    std::uint32_t noteOns_ = 0;
    std::atomic<AUValue> level_{1};
    float current_ = 0;
};

class TestUnitFactory final : public AUAudioUnitFactory {
public:
    fnd::Result<std::shared_ptr<AUAudioUnit>> createAudioUnit(const AudioComponentDescription& description) override {
        if (description.componentSubType == fourCC("fail")) {
            return fnd::Error{kAudioUnitErr_FailedInitialization, "the test unit refuses subtype 'fail'"};
        }
        const bool mute = description.componentSubType == fourCC("mute");
        // Any subtype not named here makes a plain unit.
        const TestUnit::Kind kind = mute ? TestUnit::Kind::mute
                                    : description.componentSubType == fourCC("cnts") ? TestUnit::Kind::counting
                                    : description.componentSubType == fourCC("full") ? TestUnit::Kind::full
                                                                                     : TestUnit::Kind::plain;
        // Logged before the unit is made, so the lines appear even if making it then fails.
        if (mute) {
            fnd::Log::writeLine("TestUnit: loading the sounds");
            fnd::Log::writeLine("TestUnit: ERROR: the sounds could not be loaded.");
        }
        auto unit = AUAudioUnit::make<TestUnit>(description, 0, kind);
        if (!unit) return unit.error();
        return std::shared_ptr<AUAudioUnit>(*unit);
    }
};

}  // namespace

// C linkage keeps the symbol's name unmangled, so it can be looked up by name. Each call returns a
// new factory that nothing here keeps or deletes.
extern "C" __attribute__((visibility("default"))) au::AUAudioUnitFactory* ZQTestUnitFactoryCreate() {
    return new TestUnitFactory();
}

// Default visibility in the source, yet kept local by the version script.
extern "C" __attribute__((visibility("default"))) int zqTestUnitUnexported() { return 1; }
