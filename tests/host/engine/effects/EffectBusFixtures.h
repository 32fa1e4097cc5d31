#pragma once
// Helpers for the effect-bus tests: subtype codes, captured log lines after the main queue ran, and
// a slice rendered through one slot's render block.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/engine/InternalBusRenderer.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace zq::test {

inline std::uint32_t code(const char* s) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

inline const char* const kKinds[] = {"bpas", "dcmp", "dely", "dist", "hpas", "hshf", "lmtr",
                                     "lpas", "lshf", "nbeq", "nutp", "pmeq", "rvb2", "sdly"};

inline bool attached(const av::AVAudioEngine& engine, const av::AVAudioNode* node) {
    for (const auto& n : engine.attachedNodes())
        if (n.get() == node) return true;
    return false;
}

// The lines logged so far, once the main queue has run.
inline std::vector<std::string> lines(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    auto l = log.lines();
    if (!l.empty() && l.back().empty()) l.pop_back();
    return l;
}

inline bool logged(fnd::LogCapture& log, const std::string& line) {
    for (const auto& l : lines(log))
        if (l == line) return true;
    return false;
}

// One stereo slice of `frames` through a slot's render block, fed `in` on both channels.
inline au::OSStatus renderSlice(const au::AURenderBlock& render, const std::vector<float>& in, std::vector<float>& left,
                                std::vector<float>& right, double sampleTime) {
    const auto frames = std::uint32_t(in.size());
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    au::AURenderPullInputBlock pull = [&in](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                            au::AUAudioFrameCount n, au::NSInteger, au::AudioBufferList* data) {
        for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
            auto* d = static_cast<float*>(data->mBuffers[c].mData);
            for (std::uint32_t i = 0; i < n; ++i) d[i] = in[i % in.size()];
        }
        return au::noErr;
    };
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0].mData = left.data();
    list.mBuffers[1].mData = right.data();
    list.mBuffers[0].mDataByteSize = list.mBuffers[1].mDataByteSize = frames * sizeof(float);
    au::AudioTimeStamp ts;
    ts.mSampleTime = sampleTime;
    ts.mFlags = au::kAudioTimeStampSampleTimeValid;
    au::AudioUnitRenderActionFlags flags = 0;
    return render(&flags, &ts, frames, 0, &list, pull);
}

}  // namespace zq::test
