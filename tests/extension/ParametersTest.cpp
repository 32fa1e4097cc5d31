// The instrument's parameter tree: layout, defaults, lookups and the binding to the kernel's slots.

#include <gtest/gtest.h>

#include "extension/audiounit/ZOVQuintara_Parameters.h"
#include "kernel/ParameterAddresses.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/foundation/Log.h"

namespace zq {
namespace {

// Checks the parameter tree that ZOVQuintara_Parameters builds over a kernel adapter, against
// expected values written out here. The tree has two groups in a fixed order, 20 globals at
// addresses from 0 and 128 velocity entries at addresses from 1000, with nothing between them.
// Values live in the kernel's slots: a write through the tree must be readable from the adapter
// and the reverse. The tests that need a tree build their own over the fixture's adapter, so a
// value changed in one does not reach the next.
struct GlobalCase {
    // Also the parameter's position in the global group, since the test uses it as an index.
    au::AUParameterAddress address;
    const char* identifier;
    const char* name;
    // The value is the default expected right after the tree is built.
    float min, max, value;
    // Selects the expected flags; the reserved entries are the ones set to false.
    bool writable;
};

// One row for each of the 20 global addresses. The test loops over these rows, so a new parameter
// without a row is noticed only through the group's size. Model is the one with a range other than
// 0 to 1.
const GlobalCase kGlobals[] = {
    {kClavorineVolume, "kClavorineVolume", "Volume", 0, 1, 0.78f, true},
    {kClavorineExpression, "kClavorineExpression", "Expression", 0, 1, 1.0f, true},
    {kClavorinePan, "kClavorinePan", "Pan", 0, 1, 0.5f, true},
    {kClavorineCutoff, "kClavorineCutoff", "Brightness", 0, 1, 0.5f, true},
    {kClavorineResonance, "kClavorineResonance", "Tonal Presence", 0, 1, 0.5f, true},
    {kClavorineDecay, "kClavorineDecay", "Tonal Decay", 0, 1, 0.5f, true},
    {kClavorineRelease, "kClavorineRelease", "Tonal Release", 0, 1, 0.5f, true},
    {kClavorineModel, "kClavorineModel", "Model Select", 1, 44, 30, true},
    {kClavorineSterowidth, "kClavorineSterowidth", "Stereo", 0, 1, 0.5f, true},
    {kClavorineTonalBalance, "kClavorineTonalBalance", "Tonal Balance", 0, 1, 0.5f, true},
    {kClavorineAmbience, "kClavorineAmbience", "Ambience", 0, 1, 0.5f, true},
    {kClavorineBodyResonance, "kClavorineBodyResonance", "Body Tone", 0, 1, 0.5f, true},
    {kClavorineStringsPresence, "kClavorineStringsPresence", "String Presence", 0, 1, 0.5f, true},
    {kClavorineStringsResonance, "kClavorineStringsResonance", "String Resonance", 0, 1, 0.5f, true},
    {kClavorineEQPeak, "kClavorineEQPeak", "Tonal Adjust 1", 0, 1, 0.5f, true},
    {kClavorineEQFrequency, "kClavorineEQFrequency", "Tonal Adjust 2", 0, 1, 0.5f, true},
    {kClavorineEQGain, "kClavorineEQGain", "Tonal Adjust 3", 0, 1, 0.5f, true},
    {kClavorineReserved1, "kClavorineReserved1", "Reserved 1", 0, 1, 0, false},
    {kClavorineReserved2, "kClavorineReserved2", "Reserved 2", 0, 1, 0, false},
    {kClavorineReserved3, "kClavorineReserved3", "Reserved 3", 0, 1, 0, false},
};

class ParametersTest : public ::testing::Test {
protected:
    std::shared_ptr<ZOVQuintaraDSPKernelAdapter> adapter{ZOVQuintaraDSPKernelAdapter::create(std::string())};
};

// The names only name the published numbers: presets, hosts and the panel keep using these.
TEST(ParameterAddresses, AreThePublishedNumbers) {
    // Written as plain numbers on purpose: comparing against the constants would hide a
    // renumbering. Velocity addresses are 1000 plus the index, so index 127 gives 1127.
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {kClavorineVolume, 0},         {kClavorineRelease, 6},   {kClavorineModel, 7},
        {kClavorineSterowidth, 8},     {kClavorineBodyResonance, 11}, {kClavorineStringsResonance, 13},
        {kClavorineReserved3, 19},     {kGlobalParameterCount, 20},   {velocityAddress(0), 1000},
        {velocityAddress(127), 1127},
    };
    for (const auto& [name, number] : table) EXPECT_EQ(name, number);
}

TEST_F(ParametersTest, GlobalGroupMatchesTheTable) {
    ZOVQuintara_Parameters parameters(adapter);
    auto& tree = *parameters.parameterTree;
    // Stops the test here on a wrong size, because the lines below index both groups.
    ASSERT_EQ(tree.children().size(), 2u);
    EXPECT_EQ(tree.children()[0]->identifier(), "kGlobalParameters");
    EXPECT_EQ(tree.children()[0]->displayName(), "Quintara Vozer Parameters");
    EXPECT_EQ(tree.children()[1]->identifier(), "kVelocityTable");
    EXPECT_EQ(tree.children()[1]->displayName(), "Quintara Vozer Velocity");
    ASSERT_EQ(parameters.groups.size(), 2u);
    auto globals = parameters.groups[0]->allParameters();
    // Must hold before the loop, which indexes this list by address.
    ASSERT_EQ(globals.size(), kGlobalParameterCount);
    for (const auto& c : kGlobals) {
        SCOPED_TRACE(c.identifier);
        const auto& p = globals[c.address];
        EXPECT_EQ(p->address(), c.address);
        EXPECT_EQ(p->identifier(), c.identifier);
        EXPECT_EQ(p->displayName(), c.name);
        EXPECT_EQ(p->minValue(), c.min);
        EXPECT_EQ(p->maxValue(), c.max);
        EXPECT_FLOAT_EQ(p->value(), c.value);
        EXPECT_EQ(p->unit(), au::kAudioUnitParameterUnit_CustomUnit);
        EXPECT_FALSE(p->unitName().has_value());
        // Both values share the bit 0x40000000; a writable parameter has the top bit 0x80000000 as
        // well.
        EXPECT_EQ(p->flags(), c.writable ? 0xC0000000u : 0x40000000u);
        // The tree reads the kernel's slot.
        EXPECT_FLOAT_EQ(adapter->valueForParameter(*p), c.value);
    }
}

TEST_F(ParametersTest, VelocityCurveDefaultsAndNames) {
    ZOVQuintara_Parameters parameters(adapter);
    auto velocities = parameters.groups[1]->allParameters();
    ASSERT_EQ(velocities.size(), kVelocityTableSize);
    for (int i = 0; i < 128; ++i) {
        const auto& p = velocities[i];
        EXPECT_EQ(p->address(), velocityAddress(i));
        // The closing parenthesis is part of the identifier, as in "kClavorineVelocity5)". A
        // lookup by identifier has to include it.
        EXPECT_EQ(p->identifier(), "kClavorineVelocity" + std::to_string(i) + ")");
        EXPECT_EQ(p->displayName(), "Velocity " + std::to_string(i));
        EXPECT_EQ(p->unit(), au::kAudioUnitParameterUnit_MIDIController);
        EXPECT_EQ(p->minValue(), 1);
        EXPECT_EQ(p->maxValue(), 127);
    }
    EXPECT_EQ(velocities[0]->value(), 1.0f);
    // The expected figures fit the square root of 127 times the index: index 1 gives 11.269427,
    // index 64 gives the root of 8128, about 90.1554, and index 127 gives 127. Index 0 would give
    // 0 but is held at the minimum of 1.
    EXPECT_NEAR(velocities[1]->value(), 11.269427f, 1e-5);
    EXPECT_NEAR(velocities[64]->value(), 90.155418f, 1e-4);
    EXPECT_EQ(velocities[127]->value(), 127.0f);
    EXPECT_EQ(parameters.parameterTree->parameterWithAddress(velocityAddress(5))->identifier(), "kClavorineVelocity5)");
}

TEST_F(ParametersTest, LookupsOutsideTheLayoutFindNothing) {
    ZOVQuintara_Parameters parameters(adapter);
    EXPECT_EQ(parameters.parameterTree->allParameters().size(), 148u);
    // The addresses just outside the layout: 20 after the last global, the one below the velocity
    // table, and 1128 after its last entry.
    for (au::AUParameterAddress a : {kGlobalParameterCount, kVelocityTableBase - 1, velocityAddress(kVelocityTableSize)})
        EXPECT_EQ(parameters.parameterTree->parameterWithAddress(a), nullptr) << a;
    // The first and last address of each group. A braced list needs one element type, so the two
    // named constants are converted to match velocityAddress.
    for (au::AUParameterAddress a : {std::uint64_t{kClavorineVolume}, std::uint64_t{kClavorineReserved3},
                                     velocityAddress(0), velocityAddress(127)})
        EXPECT_NE(parameters.parameterTree->parameterWithAddress(a), nullptr) << a;
}

TEST_F(ParametersTest, ValuesSetOnTheTreeLandInTheKernel) {
    ZOVQuintara_Parameters parameters(adapter);
    auto volume = parameters.parameterTree->parameterWithAddress(kClavorineVolume);
    volume->setValue(0.25f);
    EXPECT_FLOAT_EQ(adapter->getParameterEx(kClavorineVolume), 0.25f);
    // The other direction: the kernel is written behind the tree's back, and the tree must report
    // the new value and not one it remembered.
    adapter->setParameterEx(kClavorineCutoff, 0.125f);
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(kClavorineCutoff)->value(), 0.125f);
    // Velocity slots are clamped by the kernel; the tree reads the clamped value back.
    parameters.parameterTree->parameterWithAddress(velocityAddress(10))->setValue(200.0f);
    // 200 is above the velocity maximum, so the slot holds 127 and the tree does not echo the
    // number it was given.
    EXPECT_FLOAT_EQ(parameters.parameterTree->parameterWithAddress(velocityAddress(10))->value(), 127.0f);
    EXPECT_FALSE(volume->stringFromValue().empty());
}

TEST_F(ParametersTest, BuilderPrintsTheLineFourteen) {
    // Has to exist before the tree is built, since the line is printed during construction.
    fnd::LogCapture log;
    ZOVQuintara_Parameters parameters(adapter);
    // Matches the end of a line only, so a line ending in "114" would satisfy it too.
    EXPECT_NE(log.text().find("14\n"), std::string::npos);
}

}  // namespace
}  // namespace zq
