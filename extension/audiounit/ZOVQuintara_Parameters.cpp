/*
 * Fills a parameter tree from a table of global rows and a computed velocity curve, then ties it
 * to the kernel adapter. The order in the constructor matters: the tree is built with its
 * defaults, the defaults are copied into the adapter, and the callbacks are set last. From then on
 * writes to the tree go to the adapter and reads are answered by it. The tree object is replaced
 * while it is built, so callbacks set any earlier would be lost with the old one.
 */
#include "extension/audiounit/ZOVQuintara_Parameters.h"

#include <cmath>
#include <fmt/format.h>

#include "kernel/ParameterAddresses.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace zq {

namespace {

// A row holds no address: its index in kGlobals is the address, so moving a row renumbers the
// parameter.
struct GlobalRow {
    const char* identifier;
    const char* name;
    float min;
    float max;
    float value;
    // False drops the writable flag, which leaves the parameter readable to a host but not
    // settable.
    bool writable;
};

// In address order.
constexpr GlobalRow kGlobals[kGlobalParameterCount] = {
    {"kClavorineVolume", "Volume", 0, 1, 0.78f, true},
    {"kClavorineExpression", "Expression", 0, 1, 1.0f, true},
    {"kClavorinePan", "Pan", 0, 1, 0.5f, true},
    {"kClavorineCutoff", "Brightness", 0, 1, 0.5f, true},
    {"kClavorineResonance", "Tonal Presence", 0, 1, 0.5f, true},
    {"kClavorineDecay", "Tonal Decay", 0, 1, 0.5f, true},
    {"kClavorineRelease", "Tonal Release", 0, 1, 0.5f, true},
    {"kClavorineModel", "Model Select", kModelSelectMin, kModelSelectMax, 30, true},
    {"kClavorineSterowidth", "Stereo", 0, 1, 0.5f, true},
    {"kClavorineTonalBalance", "Tonal Balance", 0, 1, 0.5f, true},
    {"kClavorineAmbience", "Ambience", 0, 1, 0.5f, true},
    {"kClavorineBodyResonance", "Body Tone", 0, 1, 0.5f, true},
    {"kClavorineStringsPresence", "String Presence", 0, 1, 0.5f, true},
    {"kClavorineStringsResonance", "String Resonance", 0, 1, 0.5f, true},
    {"kClavorineEQPeak", "Tonal Adjust 1", 0, 1, 0.5f, true},
    {"kClavorineEQFrequency", "Tonal Adjust 2", 0, 1, 0.5f, true},
    {"kClavorineEQGain", "Tonal Adjust 3", 0, 1, 0.5f, true},
    {"kClavorineReserved1", "Reserved 1", 0, 1, 0, false},
    {"kClavorineReserved2", "Reserved 2", 0, 1, 0, false},
    {"kClavorineReserved3", "Reserved 3", 0, 1, 0, false},
};

constexpr au::AudioUnitParameterOptions kReadWrite =
    au::kAudioUnitParameterFlag_IsReadable | au::kAudioUnitParameterFlag_IsWritable;

}  // namespace

// Entry 32 gives sqrt(32 / 127) * 127, about 63.75; entry 0 gives 0 and is raised to kVelocityMin.
// A negative i must not be passed: the root is NaN, which passes both comparisons.
float ZOVQuintara_Parameters::defaultVelocity(int i) {
    float v = std::sqrt(static_cast<float>(i) / 127.0f) * 127.0f;
    if (v < kVelocityMin) v = kVelocityMin;
    else if (v > kVelocityMax) v = kVelocityMax;
    return v;
}

ZOVQuintara_Parameters::ZOVQuintara_Parameters(std::shared_ptr<ZOVQuintaraDSPKernelAdapter> kernelAdapter)
    : parameterTree(au::AUParameterTree::createTree({})) {
    buildParameterTree();
    // No observer is bound yet, so the defaults set during the build have not reached the adapter
    // and are sent here. The adapter must not be null; the lambdas below share ownership of it.
    for (const auto& p : parameterTree->allParameters()) kernelAdapter->setParameter(*p, p->value());

    parameterTree->setImplementorValueObserver(
        [kernelAdapter](au::AUParameter& param, au::AUValue value) { kernelAdapter->setParameter(param, value); });
    parameterTree->setImplementorValueProvider(
        [kernelAdapter](au::AUParameter& param) { return kernelAdapter->valueForParameter(param); });
    parameterTree->setImplementorStringFromValueCallback([](au::AUParameter& param, const au::AUValue* value) {
        // A null value asks for the text of the parameter's current value.
        const au::AUValue v = value ? *value : param.value();
        // The cast cuts off the fraction, so a velocity of 63.75 reads "63".
        if (isVelocityAddress(param.address())) return fmt::format("{}", static_cast<int>(v));
        if (param.address() == kClavorineModel) return fmt::format("{}", static_cast<int>(v));
        return fmt::format("{:.2f}", v);
    });
}

void ZOVQuintara_Parameters::buildParameterTree() {
    std::vector<std::shared_ptr<au::AUParameterNode>> globals;
    for (std::size_t address = 0; address < std::size(kGlobals); ++address) {
        const GlobalRow& row = kGlobals[address];
        auto p = au::AUParameterTree::createParameter(row.identifier, row.name, address, row.min, row.max,
                                                      au::kAudioUnitParameterUnit_CustomUnit, std::nullopt,
                                                      row.writable ? kReadWrite : au::kAudioUnitParameterFlag_IsReadable);
        p->setValue(row.value);
        globals.push_back(p);
        if (address == kClavorineStringsResonance) fnd::Log::write("14\n");
    }
    groups.push_back(au::AUParameterTree::createGroup("kGlobalParameters", "Quintara Vozer Parameters", globals));

    std::vector<std::shared_ptr<au::AUParameterNode>> velocities;
    for (int i = 0; i < static_cast<int>(kVelocityTableSize); ++i) {
        auto p = au::AUParameterTree::createParameter(
            fmt::format("kClavorineVelocity{})", i), fmt::format("Velocity {}", i), velocityAddress(std::uint64_t(i)),
            kVelocityMin, kVelocityMax, au::kAudioUnitParameterUnit_MIDIController, std::nullopt, kReadWrite);
        p->setValue(std::sqrt(static_cast<float>(i) / 127.0f) * 127.0f);
        // Clamps what the parameter now holds, to the same limits as defaultVelocity.
        if (p->value() < kVelocityMin) p->setValue(kVelocityMin);
        else if (p->value() > kVelocityMax) p->setValue(kVelocityMax);
        velocities.push_back(p);
    }
    groups.push_back(au::AUParameterTree::createGroup("kVelocityTable", "Quintara Vozer Velocity", velocities));

    // A vector of group pointers does not convert to a vector of node pointers, so the elements
    // are copied over.
    std::vector<std::shared_ptr<au::AUParameterNode>> children(groups.begin(), groups.end());
    parameterTree = au::AUParameterTree::createTree(children);
}

}  // namespace zq
