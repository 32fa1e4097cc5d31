/*
 * Exercises an audio unit the way a host would: events enter through the MIDI and parameter
 * scheduling blocks, the render block turns them into a time-ordered linked list, and the test
 * unit's internal render block copies that list out for the assertions. A helper normally enables
 * the bus buffer and allocates render resources first, because a slice is refused as uninitialized
 * until that is done. Tests of formats, frame limits and parameter state start from an unallocated
 * unit instead. Recorded events pile up across slices, so a test that checks a second slice clears
 * them in between or counts them together.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/foundation/Log.h"
#include "support/AllocationCounter.h"

using namespace au;

namespace {

// The subtype matters beyond creation: the full-state test expects it in the saved state and swaps
// it for another code to have that state ignored.
constexpr AudioComponentDescription kDesc{fourCC("aumu"), fourCC("test"), fourCC("ZqTs"), 0, 0};

// A unit that records the event lists its render block receives and fills its output with 0.5.
class RecordingUnit : public AUAudioUnit {
public:
    // A copy of one list node that can still be read after the slice has returned. Fields that
    // don't belong to the event's type keep their defaults, which is why parameter events are
    // expected to have length 0.
    struct Event {
        std::uint8_t type = 0;
        AUEventSampleTime time = 0;
        std::uint16_t length = 0;
        std::uint8_t cable = 0;
        std::vector<std::uint8_t> bytes;
        std::uint32_t ramp = 0;
        AUParameterAddress address = 0;
        AUValue value = 0;
    };

    RecordingUnit() {
        auto bus = std::make_shared<AUAudioUnitBus>(AUAudioFormat::standard(48000, 2));
        bus->setMaximumChannelCount(2);
        // The array is given the unit itself as owner, which the bus test reads back through
        // ownerAudioUnit.
        outputs_ = std::make_unique<AUAudioUnitBusArray>(this, AUAudioUnitBusType::Output,
                                                         std::vector<std::shared_ptr<AUAudioUnitBus>>{bus});
    }
    AUAudioUnitBusArray& outputBusses() override { return *outputs_; }
    // Read as a pair, no input channels and two output channels. The bus test leans on it to have
    // a mono output refused at allocation.
    std::vector<int> channelCapabilities() const override { return {0, 2}; }

    AUInternalRenderBlock internalRenderBlock() override {
        // RenderBlockIsBuiltOnce uses this count to show that the block is fetched a single time
        // and then kept.
        ++internalBlockReads;
        // The block holds the unit by raw pointer, so it must not run after the unit is gone.
        return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames, NSInteger,
                      AudioBufferList* out, const AURenderEvent* list, const AURenderPullInputBlock&) -> OSStatus {
            ++calls;
            for (const AURenderEvent* e = list; e != nullptr; e = e->head.next) {
                ++eventCount;
                // Copying an event allocates memory, so the allocation test turns recording off;
                // the count above still proves that the events arrived.
                if (!record) continue;
                Event r;
                r.type = e->head.eventType;
                r.time = e->head.eventSampleTime;
                if (r.type == AURenderEventMIDI || r.type == AURenderEventMIDISysEx) {
                    r.length = e->MIDI.length;
                    r.cable = e->MIDI.cable;
                    // The payload is addressed from the start of the node and its extent comes
                    // from length alone, so a three-byte note and a 1000-byte SysEx message are
                    // read the same way.
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(e) + offsetof(AUMIDIEvent, data);
                    r.bytes.assign(bytes, bytes + r.length);
                } else {
                    r.ramp = e->parameter.rampDurationSampleFrames;
                    r.address = e->parameter.parameterAddress;
                    r.value = e->parameter.value;
                }
                events.push_back(std::move(r));
            }
            // Each channel gets its own level, 0.5 for the first and 1.5 for the second, so
            // swapped channels would be noticed.
            for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c) {
                auto* d = static_cast<float*>(out->mBuffers[c].mData);
                for (AUAudioFrameCount i = 0; i < frames; ++i) d[i] = 0.5f + float(c);
            }
            return noErr;
        };
    }

    std::vector<Event> events;
    bool record = true;
    int internalBlockReads = 0;
    std::size_t calls = 0;
    std::size_t eventCount = 0;

private:
    std::unique_ptr<AUAudioUnitBusArray> outputs_;
};

// With allocate false the caller has to allocate before rendering, and the bus buffer stays off,
// so that null output pointers are then refused. The buffer flag is set ahead of the allocation
// that acts on it.
std::shared_ptr<RecordingUnit> makeUnit(bool allocate = true) {
    auto unit = AUAudioUnit::make<RecordingUnit>(kDesc, 0);
    EXPECT_TRUE(unit.ok());
    if (allocate) {
        (*unit)->outputBusses()[0].setShouldAllocateBuffer(true);
        EXPECT_TRUE((*unit)->allocateRenderResources().ok());
    }
    return *unit;
}

// Two owned channels of `frames` floats.
struct Buffers {
    // Samples start at -1, which the recording unit doesn't write, so an untouched sample can be
    // told from a rendered one. The list points into the two vectors: a copy of this struct would
    // still point at the original's samples, and resizing a vector would leave its pointer
    // dangling.
    explicit Buffers(AUAudioFrameCount frames) : left(frames, -1.0f), right(frames, -1.0f) {
        list.mNumberBuffers = 2;
        // One channel per buffer with four bytes per float sample, so 512 frames give 2048 bytes.
        list.mBuffers[0] = {1, frames * 4, left.data()};
        list.mBuffers[1] = {1, frames * 4, right.data()};
    }
    std::vector<float> left, right;
    AudioBufferList list;
};

// Only the sample time is filled in and flagged as valid. The pull block is empty because the test
// unit takes no input.
OSStatus renderSlice(AUAudioUnit& unit, double sampleTime, AUAudioFrameCount frames, AudioBufferList* list) {
    AudioTimeStamp ts;
    ts.mSampleTime = sampleTime;
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    return unit.renderBlock()(&flags, &ts, frames, 0, list, AURenderPullInputBlock{});
}

// The vector is destroyed when this returns, long before the slice is rendered, so the tests
// depend on the scheduling block having copied the bytes.
void scheduleMIDI(AUAudioUnit& unit, AUEventSampleTime time, std::vector<std::uint8_t> bytes, std::uint8_t cable = 0) {
    unit.scheduleMIDIEventBlock()(time, cable, bytes.size(), bytes.data());
}

// Added offsets make times relative to the coming slice. The sorting test expects such times to
// come before a small absolute time such as 100.
constexpr AUEventSampleTime kNow = AUEventSampleTimeImmediate;

}  // namespace

TEST(AUAudioUnit, InitFailsForADescriptionWithoutType) {
    auto bad = AUAudioUnit::make<RecordingUnit>(AudioComponentDescription{}, 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, kAudioUnitErr_FailedInitialization);
    // Searching for a part of the text leaves the rest of the message free to change.
    EXPECT_NE(bad.error().description.find("invalid component description"), std::string::npos);

    auto good = AUAudioUnit::make<RecordingUnit>(kDesc, 0);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ((*good)->componentDescription(), kDesc);
}

TEST(AUAudioUnit, ScheduledEventsBecomeTheSortedEventList) {
    auto unit = makeUnit();
    std::vector<std::uint8_t> sysex(1000);
    // Data bytes inside a SysEx message must stay below 128, hence the modulo; the first and last
    // bytes are then replaced by the start and end markers.
    for (std::size_t i = 0; i < sysex.size(); ++i) sysex[i] = std::uint8_t(i % 128);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;

    // Scheduled out of order, from another thread, mixing immediate-relative and absolute times.
    std::thread host([&] {
        scheduleMIDI(*unit, kNow + 20, {0x80, 60, 0});
        scheduleMIDI(*unit, 100, {0x91, 62, 90}, 1);  // absolute time
        scheduleMIDI(*unit, kNow + 5, {0x90, 60, 100});
        unit->scheduleMIDIEventBlock()(kNow + 5, 0, sysex.size(), sysex.data());  // same time: after the note-on
        unit->scheduleParameterBlock()(kNow + 10, 0, 7, 0.25f);
        unit->scheduleParameterBlock()(kNow + 12, 64, 8, 0.75f);
        scheduleMIDI(*unit, kNow + 0, {0xC0, 5});  // two-byte message
    });
    // Joining first guarantees that the seven events are queued before the slice, so a single
    // render has to deliver them together.
    host.join();

    Buffers b(512);
    ASSERT_EQ(renderSlice(*unit, 0, 512, &b.list), noErr);
    const auto& ev = unit->events;
    ASSERT_EQ(ev.size(), 7u);
    struct Expect {
        std::uint8_t type;
        AUEventSampleTime time;
        std::uint16_t length;
    };
    // Scheduling order was 20, absolute 100, 5, 5, 10, 12, 0; the list must come out as 0, 5, 5,
    // 10, 12, 20, absolute 100, with the two events at 5 in the order they were scheduled. A ramp
    // duration of 0 yields a plain parameter event, while 64 yields a ramp event.
    const Expect expected[] = {{AURenderEventMIDI, kNow + 0, 2},       {AURenderEventMIDI, kNow + 5, 3},
                               {AURenderEventMIDISysEx, kNow + 5, 1000}, {AURenderEventParameter, kNow + 10, 0},
                               {AURenderEventParameterRamp, kNow + 12, 0}, {AURenderEventMIDI, kNow + 20, 3},
                               {AURenderEventMIDI, 100, 3}};
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].type, expected[i].type) << i;
        EXPECT_EQ(ev[i].time, expected[i].time) << i;
        EXPECT_EQ(ev[i].length, expected[i].length) << i;
    }
    EXPECT_EQ(ev[0].bytes, (std::vector<std::uint8_t>{0xC0, 5}));
    EXPECT_EQ(ev[1].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(ev[2].bytes, sysex);
    EXPECT_EQ(ev[3].address, 7u);
    EXPECT_EQ(ev[3].value, 0.25f);
    EXPECT_EQ(ev[4].ramp, 64u);
    EXPECT_EQ(ev[4].address, 8u);
    EXPECT_EQ(ev[6].cable, 1);
    EXPECT_EQ(ev[6].bytes, (std::vector<std::uint8_t>{0x91, 62, 90}));

    // Each event is delivered once.
    unit->events.clear();
    ASSERT_EQ(renderSlice(*unit, 512, 512, &b.list), noErr);
    EXPECT_TRUE(unit->events.empty());
}

TEST(AUAudioUnit, ManyProducersLoseNothingAndStaySorted) {
    auto unit = makeUnit();
    constexpr int kThreads = 4, kPerThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The four threads interleave without gaps: message 3 of thread 2 gets offset 3 *
                // 4 + 2 = 14, and the offsets together cover 0 to 599.
                const AUEventSampleTime time = kNow + i * kThreads + t;  // unique per event
                if (i % 10 == 0) {
                    // The size differs by thread, so producers compete with records of mixed
                    // lengths and a mixed-up message shows in its length.
                    std::vector<std::uint8_t> sx(100 + t, 0x11);
                    sx.front() = 0xF0;
                    sx.back() = 0xF7;
                    scheduleMIDI(*unit, time, sx);
                } else {
                    scheduleMIDI(*unit, time, {0x90, std::uint8_t(t), std::uint8_t(i % 128)});
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unit->droppedScheduledEventCount(), 0u);
    Buffers b(64);
    // One slice of 64 frames must hand over the whole queue, although the offsets run up to 599.
    ASSERT_EQ(renderSlice(*unit, 0, 64, &b.list), noErr);
    ASSERT_EQ(unit->events.size(), std::size_t(kThreads * kPerThread));
    for (std::size_t i = 0; i < unit->events.size(); ++i) {
        const auto& e = unit->events[i];
        // Because the offsets have no gaps, the position in the sorted list equals the offset. A
        // lost, doubled or misplaced event breaks this at its index.
        ASSERT_EQ(e.time, kNow + AUEventSampleTime(i));
        // Reverses the time formula to find the sender. Index 41 gives thread 1 and message 10,
        // which is a multiple of ten and so a SysEx of 101 bytes.
        const int t = int(i % kThreads);
        if ((i / kThreads) % 10 == 0) {
            ASSERT_EQ(e.length, 100 + t);
            ASSERT_EQ(e.bytes.back(), 0xF7);
        } else {
            ASSERT_EQ(e.bytes[1], t);
        }
    }
}

TEST(AUAudioUnit, AFullQueueDropsAndCountsThenRecovers) {
    auto unit = makeUnit();
    std::vector<std::uint8_t> big(4000, 0x22);
    big.front() = 0xF0;
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        const auto before = unit->droppedScheduledEventCount();
        unit->scheduleMIDIEventBlock()(kNow + i, 0, big.size(), big.data());
        // How many messages fit is measured, not assumed: one counts as accepted when the drop
        // counter didn't move. A different queue size therefore doesn't break the test.
        if (unit->droppedScheduledEventCount() == before) ++accepted;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(unit->droppedScheduledEventCount(), std::uint64_t(100 - accepted));
    // A message longer than a record can hold is refused outright; empty ones too.
    std::vector<std::uint8_t> huge(70000, 0x33);
    huge.front() = 0xF0;
    unit->scheduleMIDIEventBlock()(kNow, 0, huge.size(), huge.data());
    unit->scheduleMIDIEventBlock()(kNow, 0, 0, big.data());
    // The two refusals count as drops too: 100 - accepted from the loop plus 2.
    EXPECT_EQ(unit->droppedScheduledEventCount(), std::uint64_t(102 - accepted));

    Buffers b(64);
    ASSERT_EQ(renderSlice(*unit, 0, 64, &b.list), noErr);
    EXPECT_EQ(unit->events.size(), std::size_t(accepted));
    // Comparing whole messages shows that a refused one left no partial bytes in its neighbours.
    for (const auto& e : unit->events) EXPECT_EQ(e.bytes, big);
    unit->events.clear();
    // The render above emptied the queue, so a new message must find room again.
    scheduleMIDI(*unit, kNow, {0x90, 1, 1});
    ASSERT_EQ(renderSlice(*unit, 64, 64, &b.list), noErr);
    EXPECT_EQ(unit->events.size(), 1u);
}

TEST(AUAudioUnit, RenderBlockChecksFramesAndAllocation) {
    auto unit = makeUnit(false);
    Buffers b(1024);
    EXPECT_EQ(renderSlice(*unit, 0, 64, &b.list), kAudioUnitErr_Uninitialized);
    ASSERT_TRUE(unit->allocateRenderResources().ok());

    struct Case {
        AUAudioFrameCount maximum, frames;
        OSStatus status;
    };
    for (const Case c : {Case{512, 512, noErr}, Case{512, 513, kAudioUnitErr_TooManyFramesToProcess},
                         Case{1024, 1024, noErr}, Case{64, 65, kAudioUnitErr_TooManyFramesToProcess}}) {
        // The limit can't be changed while resources are allocated, so each case has to release
        // them, set the limit and allocate again, in that order.
        unit->deallocateRenderResources();
        unit->setMaximumFramesToRender(c.maximum);
        ASSERT_TRUE(unit->allocateRenderResources().ok());
        const auto before = unit->calls;
        EXPECT_EQ(renderSlice(*unit, 0, c.frames, &b.list), c.status) << c.maximum << " " << c.frames;
        // A refused slice must be stopped before the internal render block, so the call count may
        // grow for successful cases only.
        EXPECT_EQ(unit->calls - before, c.status == noErr ? 1u : 0u);
    }
    // While allocated the limit stays: what was sized for it stays enough.
    {
        fnd::LogCapture log;
        unit->setMaximumFramesToRender(1024);
        // The 64 comes from the last case in the loop; reordering the cases changes what this
        // block and the slices below expect.
        EXPECT_EQ(unit->maximumFramesToRender(), 64u);
        EXPECT_TRUE(log.contains("maximumFramesToRender stays 64 while render resources are allocated (1024 refused)"))
            << log.text();
        EXPECT_EQ(renderSlice(*unit, 0, 1024, &b.list), kAudioUnitErr_TooManyFramesToProcess);
    }
    // Refused slices keep their events for the next slice.
    scheduleMIDI(*unit, kNow, {0x90, 60, 1});
    EXPECT_EQ(renderSlice(*unit, 0, 65, &b.list), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(renderSlice(*unit, 0, 64, &b.list), noErr);
    // The event scheduled before the refused slice appears once, in the slice that succeeded.
    EXPECT_EQ(unit->events.size(), 1u);

    unit->deallocateRenderResources();
    EXPECT_FALSE(unit->renderResourcesAllocated());
    EXPECT_EQ(renderSlice(*unit, 0, 64, &b.list), kAudioUnitErr_Uninitialized);
}

TEST(AUAudioUnit, NullBuffersRenderIntoTheBusBuffer) {
    auto unit = makeUnit();
    auto& bus = unit->outputBusses()[0];
    AudioBufferList list;
    list.mNumberBuffers = 2;
    // A null pointer with size 0 asks the unit to supply the memory; rendering then writes both
    // the pointer and the byte size back into this list.
    list.mBuffers[0] = {1, 0, nullptr};
    list.mBuffers[1] = {1, 0, nullptr};
    ASSERT_EQ(renderSlice(*unit, 0, 256, &list), noErr);
    ASSERT_EQ(list.mBuffers[0].mData, bus.renderBuffer(0));
    ASSERT_EQ(list.mBuffers[1].mData, bus.renderBuffer(1));
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 256u * 4);
    EXPECT_EQ(bus.renderBuffer(0)[255], 0.5f);
    EXPECT_EQ(bus.renderBuffer(1)[0], 1.5f);
    // The bus buffer is sized for the maximum of 512 frames per slice, not for the 256 just
    // rendered.
    EXPECT_EQ(bus.renderBufferFrames(), 512u);

    // A host buffer given is used as it is.
    Buffers b(256);
    ASSERT_EQ(renderSlice(*unit, 256, 256, &b.list), noErr);
    EXPECT_EQ(b.list.mBuffers[0].mData, b.left.data());
    EXPECT_EQ(b.left[0], 0.5f);

    // Without a bus buffer a null pointer is an error, not a crash.
    auto plain = makeUnit(false);
    ASSERT_TRUE(plain->allocateRenderResources().ok());
    // The first render left the other unit's bus pointers in this list, so they are cleared to ask
    // for memory again.
    list.mBuffers[0].mData = list.mBuffers[1].mData = nullptr;
    EXPECT_EQ(renderSlice(*plain, 0, 64, &list), kAudioUnitErr_NoConnection);
    EXPECT_EQ(plain->calls, 0u);
}

TEST(AUAudioUnit, RenderBlockIsBuiltOnce) {
    auto unit = makeUnit();
    // Comparing addresses works because the block is returned by reference; a block built per call
    // would also raise the read count.
    const AURenderBlock* first = &unit->renderBlock();
    EXPECT_EQ(first, &unit->renderBlock());
    EXPECT_EQ(unit->internalBlockReads, 1);
}

TEST(AUAudioUnit, RenderPathAllocatesNothingAfterWarmUp) {
    auto unit = makeUnit();
    unit->record = false;
    Buffers b(512);
    std::vector<std::uint8_t> sysex(300, 0x44);
    sysex.front() = 0xF0;
    // Work done once, on the first slice, such as fetching the internal block, stays out of the
    // count.
    ASSERT_EQ(renderSlice(*unit, 0, 512, &b.list), noErr);  // warm-up
    std::size_t allocations = 0;
    for (int slice = 1; slice <= 50; ++slice) {
        // Times fall from 20 to 1 within each batch, so the renderer has real sorting to do while
        // its allocations are counted.
        for (int i = 0; i < 20; ++i) scheduleMIDI(*unit, kNow + 20 - i, {0x90, std::uint8_t(i), 64});
        unit->scheduleMIDIEventBlock()(kNow + 3, 0, sysex.size(), sysex.data());
        unit->scheduleParameterBlock()(kNow + 1, 0, 3, 0.5f);
        AudioBufferList nulls;
        nulls.mNumberBuffers = 2;
        // Created after the scheduling calls, so the count covers the render and not the vectors
        // built for the events.
        zq::test::AllocationCounter counter;
        // Odd slices bring host buffers and even ones null pointers, so both output paths are
        // measured.
        EXPECT_EQ(renderSlice(*unit, slice * 512.0, 512, slice % 2 ? &b.list : &nulls), noErr);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Each slice carries 20 notes, one SysEx and one parameter change: 22 events, or 1100 over 50
    // slices.
    EXPECT_EQ(unit->eventCount, 50u * 22);
}

TEST(AUAudioUnitBus, FormatChangesAreCheckedAndAllocationValidatesChannels) {
    auto unit = makeUnit(false);
    auto& bus = unit->outputBusses()[0];
    EXPECT_EQ(bus.index(), 0);
    EXPECT_EQ(bus.busType(), AUAudioUnitBusType::Output);
    EXPECT_EQ(bus.ownerAudioUnit(), unit.get());
    EXPECT_TRUE(bus.isEnabled());

    // Three channels exceed the maximum of 2 set on the bus; the next two formats fail on their
    // sample rate.
    EXPECT_EQ(bus.setFormat(AUAudioFormat::standard(44100, 3)).error().code, kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(bus.setFormat(AUAudioFormat::standard(0, 2)).error().code, kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(AUAudioUnitBus::create(AUAudioFormat::standard(-1, 2)).error().code, kAudioUnitErr_FormatNotSupported);

    // Mono is not among the unit's channel capabilities [0, 2].
    ASSERT_TRUE(bus.setFormat(AUAudioFormat::standard(44100, 1)).ok());
    auto refused = unit->allocateRenderResources();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kAudioUnitErr_FormatNotSupported);
    EXPECT_FALSE(unit->renderResourcesAllocated());

    ASSERT_TRUE(bus.setFormat(AUAudioFormat::standard(44100, 2)).ok());
    ASSERT_TRUE(unit->allocateRenderResources().ok());
    EXPECT_EQ(bus.format().sampleRate, 44100);
    // The format is locked while resources are allocated, and the refused call must leave the old
    // rate in place.
    EXPECT_EQ(bus.setFormat(AUAudioFormat::standard(96000, 2)).error().code, kAudioUnitErr_PropertyNotWritable);
    EXPECT_EQ(bus.format().sampleRate, 44100);
    EXPECT_EQ(bus.format().description(), "2 ch, 44100 Hz, Float32, non-interleaved");
}

TEST(AUAudioUnit, BaseAnswersAndFullStateRoundTrip) {
    auto unit = makeUnit(false);
    EXPECT_EQ(unit->maximumFramesToRender(), 512u);
    EXPECT_FALSE(unit->shouldBypassEffect());
    EXPECT_TRUE(unit->MIDIOutputNames().empty());
    EXPECT_EQ(unit->virtualMIDICableCount(), 0);
    EXPECT_TRUE(unit->isMusicDeviceOrEffect());
    EXPECT_EQ(unit->inputBusses().count(), 0u);
    EXPECT_EQ(unit->supportedViewConfigurations({{200, 271, false}, {800, 600, true}}), (std::set<std::size_t>{0, 1}));
    EXPECT_FALSE(unit->presetState({"x", 1}).ok());

    auto p0 = AUParameterTree::createParameter("a", "A", 0, 0, 1, kAudioUnitParameterUnit_Generic, std::nullopt, 0);
    auto p5 = AUParameterTree::createParameter("b", "B", 5, 0, 1, kAudioUnitParameterUnit_Generic, std::nullopt, 0);
    unit->setParameterTree(AUParameterTree::createTree({p0, p5}));
    p0->setValue(0.25f);
    // 3 lies outside the parameter's range of 0 to 1 and still has to survive the round trip
    // unclamped.
    p5->setValue(3);
    const auto state = unit->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->at("subtype"), fnd::PlistValue(std::int64_t(fourCC("test"))));
    // Both values are zeroed first, so the old numbers can only return from the saved state.
    p0->setValue(0);
    p5->setValue(0);
    unit->setFullState(state);
    EXPECT_EQ(p0->value(), 0.25f);
    EXPECT_EQ(p5->value(), 3);

    auto foreign = *state;
    foreign["subtype"] = fnd::PlistValue(std::int64_t(fourCC("othr")));
    p0->setValue(0);
    unit->setFullState(foreign);
    // The state still holds 0.25 for this parameter, but its subtype belongs to another unit, so
    // nothing may be applied and the 0 stays.
    EXPECT_EQ(p0->value(), 0);
}
