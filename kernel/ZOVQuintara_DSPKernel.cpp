/*
 * Sums the samplers' renderings and runs the effects over the sum in place. accumulate adds what
 * stands in the output buffer to two accumulators; processEffectChain moves that sum back, empties
 * them and applies the stages. Parameter values from direct setters and from render events meet in
 * storeParameter, which fills atomic slots that the chain reads once per slice. processWithEvents
 * is a separate path that cuts a slice at its event times and calls process, which writes silence.
 * Once the input is silent, effectsAtRest watches the tails until the chain can be skipped.
 */
#include "kernel/ZOVQuintara_DSPKernel.h"

#include "kernel/KernelLog.h"
#include "platform/foundation/Bundle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace zq {

// ---------------------------------------------------------------------------------------------------
// DSPKernel

void DSPKernel::handleOneEvent(const au::AURenderEvent& event) {
    switch (event.head.eventType) {
        case au::AURenderEventMIDI:
        case au::AURenderEventMIDISysEx: handleMIDIEvent(event); break;
        case au::AURenderEventParameter:
        // A ramp is treated like a plain change: only its value is passed on, so the parameter
        // jumps there at once.
        case au::AURenderEventParameterRamp:
            handleParameterEvent(event.parameter.parameterAddress, event.parameter.value);
            break;
        default: break;
    }
}

// Handles the first event without testing its time, so the caller must have established that it is
// due and not null. The pointer is a reference and comes back at the first event still in the
// future, or null.
void DSPKernel::performAllSimultaneousEvents(std::int64_t now, const au::AURenderEvent*& event) {
    do {
        handleOneEvent(*event);
        event = event->head.next;
    } while (event && event->head.eventSampleTime <= now);
}

// Alternates between rendering up to the next event and handling what is due there. With now 1000,
// 512 frames and an event at 1100, it calls process(100, 0), handles the event, then calls
// process(412, 100).
void DSPKernel::processWithEvents(const au::AudioTimeStamp* timestamp, std::uint32_t frameCount,
                                  const au::AURenderEvent* events, const KernelMIDIOutputBlock* midiOutBlock) {
    midiOut = midiOutBlock;
    if (frameCount == 0) return;
    std::int64_t now = timestamp ? static_cast<std::int64_t>(timestamp->mSampleTime) : 0;
    std::uint32_t remaining = frameCount;
    const au::AURenderEvent* event = events;
    while (event) {
        // An event whose time has already passed gives 0 instead of a negative length and is
        // handled at once.
        const std::int64_t ahead = std::max<std::int64_t>(0, event->head.eventSampleTime - now);
        // A segment never runs past the frames that remain in the cycle.
        const std::uint32_t segment = static_cast<std::uint32_t>(std::min<std::int64_t>(ahead, remaining));
        if (segment > 0) {
            process(segment, frameCount - remaining);
            remaining -= segment;
            now += segment;
        }
        // Equality passes: an event at 1512 in a cycle of 512 frames from 1000 is still handled,
        // after the last frame has been rendered.
        if (event->head.eventSampleTime > now) return;  // beyond the end of this cycle
        performAllSimultaneousEvents(now, event);
        if (remaining == 0) return;
    }
    process(remaining, frameCount - remaining);
}

// ---------------------------------------------------------------------------------------------------
// ZOVQuintara_DSPKernel

ZOVQuintara_DSPKernel::ZOVQuintara_DSPKernel()
    : accumulationBufferL(kDefaultAccumulatorFrames, 0.0f), accumulationBufferR(kDefaultAccumulatorFrames, 0.0f) {
    // The atomics have no initialisers in the class, so they get a value here before anything
    // reads them. The stores bypass the clamping in storeParameter.
    for (auto& v : fVelocities) v.store(0.0f, std::memory_order_relaxed);
    for (auto& p : fParameters) p.store(0.0f, std::memory_order_relaxed);
    // A default only; setResourcesPath can replace it, with effect on loads that come later.
    resourcesPath = fnd::Bundle::main().resourcePath();
    // No block of the effect chain goes through the hall.
    convolution.setInSignalPath(false);
}

void ZOVQuintara_DSPKernel::init(std::uint32_t channelCount, double sampleRate) {
    // The rate comes first so that the convolution already has it when the impulse response is
    // loaded below. A rate that is refused leaves the former one in force.
    setSamplerate(static_cast<float>(sampleRate));
    numChannels = static_cast<std::int32_t>(channelCount);
    reset();
    loadDefaultImpulseResponse();
}

void ZOVQuintara_DSPKernel::setSamplerate(float sr) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(sr > 0.0f) || !std::isfinite(sr)) return;
    fSamplerate = sr;
    convolution.setSampleRate(sr);
    reverb2.setSamplerate(sr);
    for (VCEQ* eq : {&trebble[0], &trebble[1], &peak[0], &peak[1], &bass[0], &bass[1]}) eq->setSamplerate(sr);
    limiter1.setSamplerate(sr);
    compander.setSamplerate(sr);
}

void ZOVQuintara_DSPKernel::reset() {
    for (VCShaper& s : shaper) {
        s.fDrive = 0.0f;
        s.lMode = VCShaper::kLimit;
        s.init();
    }
    for (VCEQ* eq : {&trebble[0], &trebble[1], &peak[0], &peak[1], &bass[0], &bass[1]}) eq->init();
    limiter1.init();
    for (Follower& f : compander.inputFollower) f.currentPeak = 0.0;
    for (Follower& f : compander.outputFollower) f.currentPeak = 0.0;
    compander.factor[0] = compander.factor[1] = 1.0f;
    reverb1.mute();
    reverb2.mute();
    convolution.resume();
    std::fill(accumulationBufferL.begin(), accumulationBufferL.end(), 0.0f);
    std::fill(accumulationBufferR.begin(), accumulationBufferR.end(), 0.0f);
    // Both accumulators have just been zeroed over their whole length, so no partial sum is left
    // to clear.
    pendingFrames = 0;
}

bool ZOVQuintara_DSPKernel::storeParameter(std::uint64_t address, float value) {
    if (isGlobalAddress(address)) {
        // Returns true although nothing is stored: the address is known, so the caller must not
        // report it as wrong. The slot keeps its last value.
        if (!std::isfinite(value)) return true;
        // The model selector has a range of its own; the other global parameters are held to 0 to
        // 1.
        const float low = address == kClavorineModel ? kModelSelectMin : 0.0f;
        const float high = address == kClavorineModel ? kModelSelectMax : 1.0f;
        fParameters[address].store(std::clamp(value, low, high), std::memory_order_relaxed);
        return true;
    }
    if (isVelocityAddress(address)) {
        if (!std::isfinite(value)) return true;
        // The slot index is the distance from the table's base address. Relaxed order is enough,
        // because no slot announces data held elsewhere.
        fVelocities[address - kVelocityTableBase].store(std::clamp(value, kVelocityMin, kVelocityMax),
                                                        std::memory_order_relaxed);
        return true;
    }
    return false;
}

void ZOVQuintara_DSPKernel::setParameter(std::uint64_t address, float value) {
    if (!storeParameter(address, value))
        KernelLog::print("kernel: we got wrong parameter address (%llu)", static_cast<unsigned long long>(address));
}

void ZOVQuintara_DSPKernel::handleParameterEvent(std::uint64_t address, float value) {
    // Same storing as setParameter, but the message goes through the render log because this runs
    // inside the render cycle.
    if (!storeParameter(address, value))
        KernelLog::printFromRender("kernel: we got wrong parameter address (%llu)",
                                   static_cast<unsigned long long>(address));
}

float ZOVQuintara_DSPKernel::getParameter(std::uint64_t address) const {
    if (isGlobalAddress(address)) return fParameters[address].load(std::memory_order_relaxed);
    if (isVelocityAddress(address)) return fVelocities[address - kVelocityTableBase].load(std::memory_order_relaxed);
    KernelLog::print("kernel: we got wrong parameter address (%llu)", static_cast<unsigned long long>(address));
    return 0.0f;
}

void ZOVQuintara_DSPKernel::loadDefaultImpulseResponse() {
    // Without a folder no load is attempted, and the convolution stays as it was.
    if (resourcesPath.empty()) {
        KernelLog::print("Failed to get app's resources path!\n");
        return;
    }
    KernelLog::print("App's resource location is: %s\n", resourcesPath.c_str());
    const std::string path = resourcesPath + "/Sounds/IRs/Default.aif";
    convolution.loadFile(0, path.c_str());
}

void ZOVQuintara_DSPKernel::allocateAccumulators(std::uint32_t frames) {
    // The default is a floor: 512 frames give 4096, 8192 frames give 8192.
    const std::size_t n = std::max(frames, kDefaultAccumulatorFrames);
    if (accumulationBufferL.size() != n) {
        accumulationBufferL.assign(n, 0.0f);
        accumulationBufferR.assign(n, 0.0f);
    }
    pendingFrames = 0;
}

void ZOVQuintara_DSPKernel::clearAccumulators() {
    // accumulate writes only below pendingFrames, so clearing that many frames removes the partial
    // sum without touching the rest.
    const std::size_t n = std::min<std::size_t>(pendingFrames, accumulationBufferL.size());
    std::fill_n(accumulationBufferL.begin(), n, 0.0f);
    std::fill_n(accumulationBufferR.begin(), n, 0.0f);
    pendingFrames = 0;
}

au::AudioBufferList* ZOVQuintara_DSPKernel::currentInput() const {
    return inBufferListPtrs && currentInBusIndex >= 0 ? inBufferListPtrs[currentInBusIndex] : nullptr;
}

au::AudioBufferList* ZOVQuintara_DSPKernel::currentOutput() const {
    return outBufferListPtrs && currentOutBusIndex >= 0 ? outBufferListPtrs[currentOutBusIndex] : nullptr;
}

float* ZOVQuintara_DSPKernel::channel(au::AudioBufferList* list, std::uint32_t index) const {
    // The bound is the capacity of the buffer array. The result can still be null when the buffer
    // has no data, so callers test it.
    if (!list || index >= au::AudioBufferList::kMaxBuffers) return nullptr;
    return static_cast<float*>(list->mBuffers[index].mData);
}

// Writes silence to the slice. Under bypass, or beyond the frame limit, it returns early and
// leaves the output as it stands.
void ZOVQuintara_DSPKernel::process(std::uint32_t n, std::uint32_t o) {
    au::AudioBufferList* out = currentOutput();
    if (!currentInput() || !out || n > maxFrames.load(std::memory_order_relaxed) ||
        bBypass.load(std::memory_order_relaxed) || numChannels < 1)
        return;
    const std::uint32_t channels = std::min<std::uint32_t>(static_cast<std::uint32_t>(numChannels),
                                                           au::AudioBufferList::kMaxBuffers);
    for (std::uint32_t c = 0; c < channels; ++c)
        if (float* b = channel(out, c)) std::memset(b + o, 0, n * sizeof(float));
}

// Has to run after each sampler's rendering and before the next one overwrites the output buffer.
void ZOVQuintara_DSPKernel::accumulate(std::uint32_t n, std::uint32_t o) {
    au::AudioBufferList* out = currentOutput();
    if (!currentInput() || !out || n > accumulationBufferL.size() || numChannels < 1) return;
    const float* l = channel(out, 0);
    const float* r = numChannels >= 2 ? channel(out, 1) : nullptr;
    if (!l) return;
    float* accL = accumulationBufferL.data();
    float* accR = accumulationBufferR.data();
    // The offset applies to the output only; the sum starts at index 0. With an offset of 256,
    // output frame 256 goes to accumulator frame 0, and processEffectChain shifts it back.
    for (std::uint32_t i = 0; i < n; ++i) accL[i] += l[o + i];
    if (r)
        for (std::uint32_t i = 0; i < n; ++i) accR[i] += r[o + i];
    // Keeps the longest slice added so far, so that clearing covers it even if a later one is
    // shorter.
    pendingFrames = std::max(pendingFrames, n);
}

void ZOVQuintara_DSPKernel::processEffectChain(std::uint32_t n, std::uint32_t o) {
    // Taken and dropped before any early return, so that a silence flag cannot carry over to a
    // later slice. The output counts as not silent until a path below shows otherwise.
    const bool silentInput = inputIsSilence;
    inputIsSilence = false;
    outputSilent = false;
    au::AudioBufferList* out = currentOutput();
    if (!currentInput() || !out || n > accumulationBufferL.size()) return;
    float* L = channel(out, 0);
    float* R = numChannels >= 2 ? channel(out, 1) : nullptr;
    if (!L || numChannels < 1) return;
    // Move the sum to the output; the accumulators are left zero.
    L += o;
    // Overwrites the last rendering in the buffer, which is kept only because accumulate has
    // already added it.
    std::memcpy(L, accumulationBufferL.data(), n * sizeof(float));
    if (R) {
        R += o;
        std::memcpy(R, accumulationBufferR.data(), n * sizeof(float));
    }
    // An earlier rendering may have been longer than this slice: with 512 frames pending and n at
    // 256, all 512 are cleared, or the rest would sound in the next cycle.
    const std::size_t used = std::max<std::size_t>(n, pendingFrames);
    std::fill_n(accumulationBufferL.begin(), used, 0.0f);
    std::fill_n(accumulationBufferR.begin(), used, 0.0f);
    pendingFrames = 0;

    // Bypass skips only the effects; the effects run on stereo only.
    if (bBypass.load(std::memory_order_relaxed) || numChannels != 2 || !R || n == 0) {
        // The output is the bare sum here, so it is silent exactly when the input was declared so.
        outputSilent = silentInput;
        return;
    }
    const float width = fParameters[kClavorineSterowidth].load(std::memory_order_relaxed);
    const float balance = fParameters[kClavorineTonalBalance].load(std::memory_order_relaxed);
    const float body = fParameters[kClavorineBodyResonance].load(std::memory_order_relaxed);
    const float strings = fParameters[kClavorineStringsResonance].load(std::memory_order_relaxed);
    const auto count = static_cast<std::int32_t>(n);

    // True when both shelves hold no history. Anything left in them would sound even on silent
    // input, so the chain must not be skipped.
    auto bassAtZero = [this] {
        for (const VCEQ& eq : bass)
            if (eq.xnm1 != 0.0f || eq.xnm2 != 0.0f || eq.ynm1 != 0.0f || eq.ynm2 != 0.0f) return false;
        return true;
    };
    // A stage that was out of use at rest and is taken up again with a history of its own processes.
    if (silentInput && effectsResting && (body == 0.5f || bassAtZero()) && (strings == 0.0f || reverb2AtZero)) {
        // Zeros through stages at rest stay zeros. The bass shelves run anyway (their state is zero):
        // they are cheap and keep their coefficient cadence.
        if (body != 0.5f) {
            bass[0].processBuffer(L, L, count);
            bass[1].processBuffer(R, R, count);
        }
        outputSilent = true;
        return;
    }
    // Any slice that gets this far wakes the chain; the last line of the method may put it back to
    // rest.
    effectsResting = false;
    if (!silentInput) {
        // A counter of 0 makes the first silent slice after sound look at the reverb lines at
        // once.
        framesToRestCheck = 0;
        linesQuiet = false;
    }

    // 0.5 is the neutral setting: the boost formula gives 0.5 there, 0.3 for a body of 0 and 0.7
    // for 1. At neutral the shelves are left out and keep their history.
    if (body != 0.5f) {
        for (VCEQ& eq : bass) {
            eq.fFrequency = 0.00001f;
            eq.fFilterQ = 0.5f;
            eq.fMode = VCEQ::kLowShelf;
            eq.fBoost = body * 0.4f + 0.3f;
        }
        bass[0].processBuffer(L, L, count);
        bass[1].processBuffer(R, R, count);
    }

    limiter1.fPreGain = 1.0f;
    limiter1.processBuffer(L, R, count);

    reverb1.setTonalBalance(balance);
    reverb1.processmix(L, R, L, R, count, 1);

    // At 0 the string reverb does not run and its lines stand still, so an old tail can remain in
    // it; reverb2AtZero records whether that is so.
    if (strings != 0.0f) {
        reverb2.setStringResonance(strings);
        reverb2.processmix(L, R, L, R, count, 1);
    }

    // Maps the 0 to 1 parameter onto -1 to 1: 0.5 gives 0, where the stage is skipped, and 0.75
    // gives 0.5.
    const float w = width + width - 1.0f;
    if (w != 0.0f) {
        stereo.fAdjust = std::clamp(w, -1.0f, 1.0f);
        stereo.processBuffer(L, R, n);
    }

    compander.processBuffer(L, R, count);
    // Judged after the whole chain has run, so the states examined already include this slice.
    if (silentInput) effectsResting = effectsAtRest(n, body, strings);
}

bool ZOVQuintara_DSPKernel::effectsAtRest(std::uint32_t n, float body, float strings) {
    const float level = au::kSilenceThreshold;
    // Scanning the reverb lines is spaced out. With slices of 512 frames the first silent one
    // scans and sets 4096; seven more only count down to 512, and the eighth scans again.
    if (framesToRestCheck > n) {
        framesToRestCheck -= n;
    } else {
        framesToRestCheck = kRestCheckFrames;
        // The reverbs are cleared together once all their lines are below the level, whatever the
        // limiter and the compander do: the compander waits for exact zeros, which a reverb tail
        // reaches only much later on its own.
        linesQuiet = reverb1.tailBelow(level) && (strings == 0.0f || reverb2.tailBelow(level));
        // The shelves are tested at the same level, but only while they are in use.
        if (body != 0.5f)
            for (const VCEQ& eq : bass)
                if (std::fabs(eq.xnm1) >= level || std::fabs(eq.xnm2) >= level || std::fabs(eq.ynm1) >= level ||
                    std::fabs(eq.ynm2) >= level)
                    linesQuiet = false;
        if (linesQuiet) {
            // Cuts off what remains of the tail, so that the stages after the reverb receive exact
            // zeros from the next silent slice on.
            reverb1.mute();
            // The string reverb out of use keeps what it held; cleared only when that is below the level.
            reverb2AtZero = strings != 0.0f || reverb2.tailBelow(level);
            if (reverb2AtZero) reverb2.mute();
        }
    }
    // Between scans the last verdict stands, and the cheap tests below run on every silent slice.
    if (!linesQuiet) return false;
    // The limiter and the compander's followers rest exactly where silence leaves them.
    if (limiter1.fMax > limiter1.fThreshold) return false;
    for (const Follower* f : {&compander.inputFollower[0], &compander.inputFollower[1], &compander.outputFollower[0],
                              &compander.outputFollower[1]})
        if (f->currentPeak != 0.0) return false;
    // Small leftovers are set to exact zero; otherwise bassAtZero would fail on the next silent
    // slice and the chain would never be skipped.
    if (body != 0.5f)
        for (VCEQ& eq : bass) eq.xnm1 = eq.xnm2 = eq.ynm1 = eq.ynm2 = eq.xn = 0.0f;
    return true;
}

}  // namespace zq
