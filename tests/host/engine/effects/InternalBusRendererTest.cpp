// The effect-bus engine: creating each kind with its line, lookups, refusing indices outside the
// grid, destroyed slots, render resources and blocks, bypass, and render calls that allocate nothing.

#include <gtest/gtest.h>

#include "EffectBusFixtures.h"
#include "support/AllocationCounter.h"

namespace zq {
namespace {

using test::code;

// Drives the effect grid directly: filling slots, looking units up, growing the grid, destroying
// effects and rendering through single slots. A slot holds a wrapper, got by `getUnitFor`, whose
// hosted unit comes from `getAudioUnit`. `getRenderBlock` gives null until
// `allocateRenderResources` has run, and the tests set the slice size before that call. Lines from
// the setup are drained from the main queue before a capture begins, because the log is compared
// too.
TEST(InternalBusRenderer, CreatesEachKindInItsSlotWithItsContextNameAndLine) {
    struct Case {
        const char* subtype;
        const char* contextName;
        const char* line;  // empty: no line
    };
    const std::string created = "InternalBusRenderer::createEffect(): Created an internal '";
    // The third column is only the name between the quotes. The `bpas` row expects "Created an
    // internal 'bandpass' effect at bus1/slot3.", while `dist`, `hpas` and `lmtr` are created
    // without such a line.
    const Case cases[] = {
        {"bpas", "WU AUBandPassFilter", "bandpass"},  {"dcmp", "WU AUDynamicsProcessor", "dynamics"},
        {"dely", "WU AUDelay", "delay"},              {"dist", "WU AUDistortion", ""},
        {"hpas", "WU AUHighPassFilter", ""},          {"hshf", "WU AUHighShelfFilter", "highshelf"},
        {"lmtr", "WU AUPeakLimiter", ""},             {"lpas", "WU AULowPassFilter", "lowpass"},
        {"lshf", "WU AULowShelfFilter", "lowshelf"},  {"nbeq", "WU AUNBandEQ", "multiband"},
        {"nutp", "WU AUNewTimePitch", "pitch"},       {"pmeq", "WU AUParametricEQ", "parametric"},
        {"rvb2", "WU AUReverb2", "reverb2"},          {"sdly", "WU AUSampleDelay", "sample delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtype);
        InternalBusRenderer r(2, 4);
        fnd::MainQueue::drain();  // earlier lines out of the way
        fnd::LogCapture log;
        // Bus 1 and slot 3 are the last legal indices of a 2 by 4 grid, so a limit that is off by
        // one would refuse them.
        r.createEffect(code(c.subtype), 1, 3);
        auto unit = r.getUnitFor(1, 3);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->index, 3);
        EXPECT_EQ(unit->contextName, c.contextName);
        EXPECT_EQ(r.getBusFor(unit.get()), 1);
        EXPECT_EQ(r.getSlotFor(unit.get()), 3);
        EXPECT_EQ(r.getAudioUnit(1, 3)->componentDescription().componentSubType, code(c.subtype));
        EXPECT_TRUE(test::attached(*r.engine, unit->avAudioUnit.get()));
        // Other lines may be logged during creation, so only the creation lines are kept for the
        // comparison.
        std::vector<std::string> lines;
        for (const auto& s : test::lines(log))
            if (s.find("Created an internal") != std::string::npos) lines.push_back(s);
        // The bus number follows the text without a blank.
        EXPECT_EQ(lines, *c.line ? std::vector<std::string>{created + c.line + "' effect at bus1/slot3."}
                                 : std::vector<std::string>{});
    }
}

TEST(InternalBusRenderer, IndicesOutsideTheGridAreRefusedAndTheGridKept) {
    struct Case {
        std::int64_t bus, slot;
        const char* line;
    };
    // Legal indices run from 0 to 3 in both directions, so bus 4 is the first one past the end.
    const Case cases[] = {
        {4, 0, "InternalBusRenderer::createEffect(): ERROR: The bus number 4 exeeds the available bus count. The effect is not created."},
        {-1, 0, "InternalBusRenderer::createEffect(): ERROR: The bus number -1 exeeds the available bus count. The effect is not created."},
        {0, 9, "InternalBusRenderer::createEffect(): ERROR: The slot number 9 exeeds the available slot count. The effect is not created."},
        {2, -3, "InternalBusRenderer::createEffect(): ERROR: The slot number -3 exeeds the available slot count. The effect is not created."},
    };
    for (const auto& c : cases) {
        InternalBusRenderer r(4, 4);
        r.createEffect(code("lpas"), 0, 0);
        // Held to show later that the slot still contains the same object, not a fresh one of the
        // same kind.
        auto kept = r.getUnitFor(0, 0);
        fnd::MainQueue::drain();  // earlier lines out of the way
        fnd::LogCapture log;
        r.createEffect(code("rvb2"), c.bus, c.slot);
        // The lists must be equal, so a refusal logs exactly this one line.
        EXPECT_EQ(test::lines(log), std::vector<std::string>{c.line});
        EXPECT_EQ(r.busses.size(), 4u);
        EXPECT_EQ(r.slotCount(), 4);
        EXPECT_EQ(r.getUnitFor(0, 0), kept);
        EXPECT_EQ(r.getAudioUnit(c.bus, c.slot), nullptr);
        EXPECT_EQ(r.getRenderBlock(c.bus, c.slot), nullptr);
    }
    // Lookups with such indices log and give nothing.
    InternalBusRenderer r(2, 2);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    EXPECT_EQ(r.getUnitFor(-1, 0), nullptr);
    EXPECT_EQ(r.getFullState(-1, 0), std::nullopt);
    EXPECT_EQ(r.getParameterTree(0, 5), nullptr);
    r.setShouldBypassEffect(0, -1, true);
    EXPECT_EQ(r.getFullState(0, 0), std::nullopt);  // an empty slot: no line
    EXPECT_EQ(test::lines(log), (std::vector<std::string>{
                                    "InternalBusRenderer::getUnitFor(): ERROR: The unit for bus -1 / slot 0 was not found.",
                                    "InternalBusRenderer::getFullState(): ERROR: The bus number -1 is invalid.",
                                    "InternalBusRenderer::getParameterTree(): ERROR: The slot number 5 is invalid.",
                                    "InternalBusRenderer::setShouldBypassEffect(): ERROR: The slot number -1 is invalid.",
                                }));
}

TEST(InternalBusRenderer, TheGridGrowsOnlyWhenAskedAndNeverShrinks) {
    InternalBusRenderer r(2, 2);
    r.createEffect(code("pmeq"), 1, 1);
    // The first number is how many buses to add, not the total: 2 + 1 = 3. The second applies to
    // the whole grid, so the two older buses widen to five slots as well.
    r.createBusses(1, 5);
    EXPECT_EQ(r.busses.size(), 3u);
    EXPECT_EQ(r.slotCount(), 5);
    for (std::size_t i = 0; i < r.busses.size(); ++i) {
        // A bus's index must equal its position, for the added bus too.
        EXPECT_EQ(r.busses[i]->index, std::int64_t(i));
        EXPECT_EQ(r.busses[i]->chain.size(), 5u);
    }
    EXPECT_NE(r.getAudioUnit(1, 1), nullptr);
    r.createBusses(1, 1);  // fewer slots asked: the buses keep five
    EXPECT_EQ(r.slotCount(), 5);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    r.createBusses(-2, 3);
    // One slot more than the limit is refused as a whole, without adding a bus.
    r.createBusses(1, InternalBusRenderer::kMostSlots + 1);
    EXPECT_EQ(test::lines(log).size(), 2u);
    // Three buses from before plus the one added by the second call; the two refused calls add
    // none.
    EXPECT_EQ(r.busses.size(), 4u);
}

TEST(InternalBusRenderer, DestroyedSlotsKeepTheirUnitWithoutNode) {
    InternalBusRenderer r(1, 2);
    r.createEffect(code("dcmp"), 0, 1);
    auto unit = r.getUnitFor(0, 1);
    // A copy of the pointer, so the node can still be looked up after the effect is destroyed.
    const auto node = unit->avAudioUnit;
    r.destroyEffect(0, 1);
    EXPECT_FALSE(test::attached(*r.engine, node.get()));
    EXPECT_EQ(r.getUnitFor(0, 1), unit);
    EXPECT_EQ(r.getAudioUnit(0, 1), nullptr);
    // Allocation has to pass over the slot without a node, which then still has no render block.
    r.allocateRenderResources(av::AVAudioFormat(48000, 2));
    EXPECT_EQ(r.getRenderBlock(0, 1), nullptr);
    // The bus keeps its entry in the saved state, but the destroyed effect is left out of it.
    EXPECT_EQ(r.toDictionary().at("bus0").dictionary()->size(), 0u);
}

TEST(InternalBusRenderer, RenderBlocksAfterAllocationRenderAndBypass) {
    InternalBusRenderer r(1, 1);
    r.createEffect(code("sdly"), 0, 0);
    // Set before resources are allocated; the output below shows that the value survives the
    // allocation.
    r.getAudioUnit(0, 0)->parameterTree()->parameterWithAddress(0)->setValue(3);
    EXPECT_EQ(r.getRenderBlock(0, 0), nullptr);
    r.setMaximumFramesToRender(64);
    fnd::MainQueue::drain();  // earlier lines out of the way
    fnd::LogCapture log;
    // The wrapped unit starts at 48000 and must take over the rate passed in, which is why a
    // different one is used here.
    r.allocateRenderResources(av::AVAudioFormat(44100, 2));
    EXPECT_TRUE(test::logged(log, "InternalBusRenderer::allocateRenderResources(): Native wrapped samplerate (in): 48000.0."));
    EXPECT_TRUE(test::logged(log, "InternalBusRenderer::allocateRenderResources(): New wrapped samplerate (out): 44100.0."));
    const auto* render = r.getRenderBlock(0, 0);
    ASSERT_NE(render, nullptr);
    const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> left, right;
    ASSERT_EQ(test::renderSlice(*render, in, left, right, 0), au::noErr);
    // A delay of three samples puts three zeros in front, so 6, 7 and 8 do not fit into this
    // slice.
    EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5}));
    r.setShouldBypassEffect(0, 0, true);
    ASSERT_EQ(test::renderSlice(*render, in, left, right, 8), au::noErr);
    // Bypass acts on the block already fetched. The output is the input itself, without the 6, 7
    // and 8 held back by the slice before.
    EXPECT_EQ(right, in);
    r.deallocateRenderResources();
    EXPECT_EQ(r.getRenderBlock(0, 0), nullptr);
}

TEST(InternalBusRenderer, RenderCallsAllocateNothingAfterWarmUp) {
    InternalBusRenderer r(1, 14);
    // Slot `i` holds kind `i` of the list, so slot 10 below is `nutp`. Reordering `kKinds` would
    // send the value 700 to another effect.
    for (std::int64_t i = 0; i < 14; ++i) r.createEffect(code(test::kKinds[i]), 0, i);
    // Time-pitch stretching, the path with its own slices.
    r.getAudioUnit(0, 10)->parameterTree()->parameterWithAddress(1)->setValue(700);
    r.setMaximumFramesToRender(64);
    r.allocateRenderResources(av::AVAudioFormat(48000, 2));
    // `left` and `right` get their storage during the warm-up. `renderSlice` assigns them at the
    // same size afterwards, which reuses it.
    std::vector<float> in(64), left, right;
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.1f * float(i));
    for (std::int64_t i = 0; i < 14; ++i) {
        const auto* render = r.getRenderBlock(0, i);
        ASSERT_NE(render, nullptr) << test::kKinds[i];
        for (int k = 0; k < 200; ++k) test::renderSlice(*render, in, left, right, 64.0 * k);  // warm-up
        // The buffers exist before counting; only the render call is counted.
        std::size_t count = 0;
        // The sample time carries on from the warm-up, 64 frames a slice, so the effect sees no
        // jump when counting begins.
        for (int k = 200; k < 400; ++k) {
            zq::test::AllocationCounter counter;
            test::renderSlice(*render, in, left, right, 64.0 * k);
            count += counter.count();
        }
        EXPECT_EQ(count, 0u) << test::kKinds[i];
    }
}

}  // namespace
}  // namespace zq
