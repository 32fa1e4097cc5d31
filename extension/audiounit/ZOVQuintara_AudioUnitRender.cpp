// The instrument's render block: per slice, the player's events and the host's are merged by the
// three mixers (all keys, even keys, odd keys); host parameter events go back to the main queue to
// be routed; system messages and every channel event go to the host's MIDI output and the monitor;
// then sampler 1 renders the even keys and sampler 2 the odd keys, and the kernel sums and shapes
// them. Nothing here allocates, locks or does I/O.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "platform/foundation/RenderLog.h"
#include "platform/foundation/ScopedFlushDenormals.h"
#include "shared/midi/MIDIConstants.h"

namespace zq {

namespace {

float* channelData(au::AudioBufferList* list, std::uint32_t c) {
    return c < list->mNumberBuffers ? static_cast<float*>(list->mBuffers[c].mData) : nullptr;
}

// Events timed relative to the immediate marker are placed into the slice by the mixers; each one
// is reported with its uncorrected time.
void logTimeCorrections(const au::AURenderEvent* list) {
    for (const au::AURenderEvent* e = list; e; e = e->head.next) {
        const std::uint8_t type = e->head.eventType;
        if (type != au::AURenderEventMIDI && type != au::AURenderEventMIDISysEx) continue;
        const au::AUEventSampleTime when = e->MIDI.eventSampleTime;
        if (when > au::AUEventSampleTimeImmediate + au::AUEventSampleTimeImmediateWindow) continue;
        char line[128];
        std::snprintf(line, sizeof line, "ZOVQuintara_AudioUnit::internalRenderBlock : sample time correction: %lld",
                      static_cast<long long>(when));
        fnd::RenderLog::post(line);
    }
}

}  // namespace

std::optional<double> tempoFactorFromRecord(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes || length < 9) return std::nullopt;
    if (bytes[0] != STATUS_META || bytes[1] != META_SETTEMPO || bytes[3] != 0xFF || bytes[4] != META_SETTEMPO ||
        bytes[5] != 0x03)
        return std::nullopt;
    const double scaled = double(std::uint32_t(bytes[6]) << 24 | std::uint32_t(bytes[7]) << 16 |
                                 std::uint32_t(bytes[8]) << 8);
    return std::clamp(scaled / 500000.0 / 120.0, 0.1, 10.0);
}

au::AUInternalRenderBlock ZOVQuintara_AudioUnit::internalRenderBlock() {
    mixers_[kEvenNotesMixer]->makeNoteFilter(2, 0);
    mixers_[kOddNotesMixer]->makeNoteFilter(2, 1);
    // The block refers to the unit without owning it; the platform keeps it no longer than the unit.
    ZOVQuintara_AudioUnit* unit = this;
    au::AUMIDIOutputEventBlock midiOut = midiOutputEventBlock_;
    return [unit, midiOut](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                           au::AUAudioFrameCount frames, au::NSInteger bus, au::AudioBufferList* output,
                           const au::AURenderEvent* events, const au::AURenderPullInputBlock& pull) -> au::OSStatus {
        return unit->renderSlice(flags, timestamp, frames, bus, output, events, pull, midiOut);
    };
}

void ZOVQuintara_AudioUnit::silence(au::AudioUnitRenderActionFlags* flags, au::AudioBufferList* output,
                                    au::AUAudioFrameCount frames) {
    for (std::uint32_t c = 0; c < output->mNumberBuffers; ++c)
        if (float* d = channelData(output, c)) std::fill_n(d, frames, 0.0f);
    if (flags) *flags |= au::kAudioUnitRenderAction_OutputIsSilence;
}

void ZOVQuintara_AudioUnit::sendOut(const au::AUMIDIOutputEventBlock& midiOut, au::AUEventSampleTime e,
                                    au::AUEventSampleTime t, std::uint8_t type, std::size_t length,
                                    const std::uint8_t* bytes) {
    if (midiOut && midiOut(au::AUEventSampleTimeImmediate + (e - t), 0, length, bytes) != au::noErr)
        fnd::RenderLog::post("MIDI OUT ( ZOV Quintara Vozer ) send out failed!");
    MonitorRecord record;
    record.time = e;
    record.type = type;
    record.length = static_cast<std::uint16_t>(std::min<std::size_t>(length, AUMIDIEventEx::MAXBYTES));
    std::memcpy(record.bytes, bytes, record.length);
    monitorRing_.try_enqueue(record);
}

void ZOVQuintara_AudioUnit::engineFailed(int engine, au::OSStatus status) const {
    char line[fnd::RenderLog::kLineBytes];
    std::snprintf(line, sizeof line, "%s : ZOV Quintara Vozer (%lld)::ERROR: We have a problem with the internal engine %d! %d",
                  internalName_.c_str(), static_cast<long long>(instanceCounter_.load()), engine, static_cast<int>(status));
    fnd::RenderLog::post(line);
}

au::OSStatus ZOVQuintara_AudioUnit::renderSlice(au::AudioUnitRenderActionFlags* flags,
                                                const au::AudioTimeStamp* timestamp, au::AUAudioFrameCount frames,
                                                au::NSInteger bus, au::AudioBufferList* output,
                                                const au::AURenderEvent* hostEvents,
                                                const au::AURenderPullInputBlock& pull,
                                                const au::AUMIDIOutputEventBlock& midiOut) {
    if (outputBusArray_ && outputBusArray_->count() > 0 && !(*outputBusArray_)[0].isEnabled()) return au::noErr;
    if (bus != 0) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "ZOVQuintara_AudioUnit::internalRenderBlock : WARNING: We got bogus output bus numbers %lld here!!! "
                      "Ignoring.",
                      static_cast<long long>(bus));
        fnd::RenderLog::post(line);
        return au::noErr;
    }
    if (!timestamp || !output || output->mNumberBuffers < 2 || frames == 0) return au::noErr;
    // One guard for the whole slice: both samplers and the kernel run under it.
    const fnd::ScopedFlushDenormals flush;
    const double sampleTime = timestamp->mSampleTime;
    if (!std::isfinite(sampleTime) || std::fabs(sampleTime) >= 9.2e18) {
        silence(flags, output, frames);
        return au::noErr;
    }
    const auto t = static_cast<au::AUEventSampleTime>(sampleTime);
    const au::AUEventSampleTime last = t + static_cast<au::AUEventSampleTime>(frames) - 1;
    internalSampletime_.store(t, std::memory_order_relaxed);
    currentSampletime_.store(t, std::memory_order_relaxed);
    currentFrameCount_.store(frames, std::memory_order_relaxed);

    // Player and mixers. Times relative to the immediate marker become t + k.
    const au::AURenderEvent* playerEvents = sequencer_->process(t, frames);
    logTimeCorrections(hostEvents);
    logTimeCorrections(playerEvents);
    au::AURenderEvent* list0 = mixers_[kAllNotesMixer]->mixEvents(hostEvents, playerEvents, 0, 0, true, t);
    au::AURenderEvent* list1 = mixers_[kEvenNotesMixer]->mixEvents(hostEvents, playerEvents, 0, 0, true, t);
    au::AURenderEvent* list2 = mixers_[kOddNotesMixer]->mixEvents(hostEvents, playerEvents, 0, 0, true, t);

    // Host parameter events are routed on the main queue (ramps at their target value). System
    // messages of the host go out whole, however long.
    for (const au::AURenderEvent* e = hostEvents; e; e = e->head.next) {
        const std::uint8_t type = e->head.eventType;
        if (type == au::AURenderEventParameter || type == au::AURenderEventParameterRamp) {
            parameterRing_.try_enqueue(ParameterRecord{e->parameter.parameterAddress, e->parameter.value});
        } else if ((type == au::AURenderEventMIDI || type == au::AURenderEventMIDISysEx) && e->MIDI.length > 0 &&
                   e->MIDI.data[0] >= STATUS_SYSEX) {
            au::AUEventSampleTime when = e->MIDI.eventSampleTime;
            if (au::isImmediateSampleTime(when)) when = t + au::immediateOffset(when);
            when = std::clamp(when, t, last);
            sendOut(midiOut, when, t, type, e->MIDI.length, e->MIDI.data);
        }
    }

    // The player's special records: tempo records set its tempo factor. Every list is emptied every
    // slice, so nothing piles up between notes.
    SpecialEventList& specials = sequencer_->specialEvents;
    for (std::size_t i = 0; i < specials.size(); ++i) {
        const AUMIDIEventEx& record = specials[i];
        if (auto factor = tempoFactorFromRecord(record.data(), record.length())) sequencer_->setTempoFactor(*factor);
    }
    specials.clear();
    for (auto& m : mixers_) m->specialEvents().clear();

    // Channel events of the unsplit list: MIDI output on cable 0, and the monitor.
    for (const au::AURenderEvent* e = list0; e; e = e->head.next) {
        const std::uint8_t type = e->head.eventType;
        if (type != au::AURenderEventMIDI && type != au::AURenderEventMIDISysEx) continue;
        if (e->MIDI.length == 0 || e->MIDI.data[0] < STATUS_NOTEOFF || e->MIDI.data[0] >= STATUS_SYSEX) continue;
        au::AUEventSampleTime when = e->MIDI.eventSampleTime;
        if (au::isImmediateSampleTime(when)) when = t + au::immediateOffset(when);
        when = std::clamp(when, t, last);
        sendOut(midiOut, when, t, type, std::min<std::uint16_t>(e->MIDI.length, 3), e->MIDI.data);
    }

    // Rendering. A sampler failure silences the slice; the kernel drops the unfinished sum.
    InstrumentSampler* s1 = sampler1_.get();
    InstrumentSampler* s2 = sampler2_.get();
    if (!s1 || !s2) {
        silence(flags, output, frames);
        return au::noErr;
    }
    const bool bypass = shouldBypassEffect();
    if (au::OSStatus status = s1->render(*timestamp, frames, list1, output); status != au::noErr) {
        engineFailed(1, status);
        silence(flags, output, frames);
        return au::noErr;
    }
    if (bypass) {
        // The dry sum of both samplers.
        if (frames > scratchL_.size()) {
            silence(flags, output, frames);
            return au::noErr;
        }
        std::copy_n(channelData(output, 0), frames, scratchL_.data());
        std::copy_n(channelData(output, 1), frames, scratchR_.data());
    } else {
        kernelAdapter_->renderAccumulate(flags, timestamp, frames, 0, output, nullptr, nullptr);
    }
    if (au::OSStatus status = s2->render(*timestamp, frames, list2, output); status != au::noErr) {
        engineFailed(2, status);
        silence(flags, output, frames);
        return au::noErr;
    }
    // Both samplers silent: the kernel's chain may skip its effects once their tails have died away.
    const bool silentSamplers = s1->lastRenderSilent() && s2->lastRenderSilent();
    if (bypass) {
        float* l = channelData(output, 0);
        float* r = channelData(output, 1);
        for (au::AUAudioFrameCount i = 0; i < frames; ++i) {
            l[i] += scratchL_[i];
            r[i] += scratchR_[i];
        }
        au::setOutputIsSilence(flags, silentSamplers);
        return au::noErr;
    }
    kernelAdapter_->renderAccumulate(flags, timestamp, frames, 0, output, nullptr, nullptr);
    au::AudioUnitRenderActionFlags chainFlags = silentSamplers ? au::kAudioUnitRenderAction_OutputIsSilence : 0;
    if (kernelAdapter_->render2(&chainFlags, timestamp, frames, 0, output, nullptr, nullptr) != au::noErr) {
        silence(flags, output, frames);
    } else {
        au::setOutputIsSilence(flags, (chainFlags & au::kAudioUnitRenderAction_OutputIsSilence) != 0);
    }
    (void)pull;
    return au::noErr;
}

}  // namespace zq
