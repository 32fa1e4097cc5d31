#pragma once
// AIFF files through libsndfile: 16-bit PCM, optionally with marker and instrument chunks (root key, key and
// velocity range, one forward loop).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace zq::tools {

struct SampleLoop {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct SampleInstrument {
    int rootKey = 60;
    int minKey = 0, maxKey = 127;
    int minVelocity = 1, maxVelocity = 127;
    std::optional<SampleLoop> loop;
};

struct SampleData {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> frames;  // interleaved
    std::optional<SampleInstrument> instrument;
    std::int64_t frameCount() const { return channels ? std::int64_t(frames.size()) / channels : 0; }
};

// Writes interleaved float frames as 16-bit AIFF (values rounded, clipped to full scale).
fnd::Result<void> writeAiff16(const std::string& path, const SampleData& data);
// Reads any file libsndfile knows, with its instrument chunk when present.
fnd::Result<SampleData> readSampleFile(const std::string& path);

}  // namespace zq::tools
