#pragma once
// Helpers of the tests that drive the sampler wrapper: a wrapper on a fresh engine and the log lines
// it posted.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/sampler/AudioUnitSampler.h"

namespace zq::test {

// A wrapper made and created as the instrument makes its samplers.
inline std::shared_ptr<AudioUnitSampler> made(bool withEngine = true) {
    auto s = AudioUnitBase::make<AudioUnitSampler>(withEngine ? std::make_shared<av::AVAudioEngine>() : nullptr);
    s->create("Internal Piano Synth 1");
    return s;
}

// The lines posted so far, after the main queue has run.
inline std::vector<std::string> drained(fnd::LogCapture& log) {
    fnd::MainQueue::drain();
    return log.lines();
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool hasText(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace zq::test
