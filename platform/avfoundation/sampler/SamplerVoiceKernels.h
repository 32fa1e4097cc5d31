#pragma once
// The voice's inner loop: forward playback of a stretch of a sample in which every interpolation point
// lies in memory and no loop turn or end can occur, through the filter when it is on, with the gains
// ramping linearly, added into the mix. Three builds of it: portable, with fused multiply-adds, and
// with fused multiply-adds on 256-bit vectors (four frames at a time, the filter's recursion frame by
// frame); the last two give the same bits.
// Render thread only: no allocation, no lock.

#include <cstdint>

#include "platform/avfoundation/sampler/SamplerFilter.h"

namespace av {

struct ForwardRun {
    double pos = 0;   // position in frames, >= 1
    double step = 1;  // frames per output frame
    float gainL = 0, gainR = 0;    // gains before the first frame; each frame adds the deltas first
    float deltaL = 0, deltaR = 0;
};

enum class VoiceKernels { portable, fused, wide };

// The fastest build this processor runs (decided when the library loads).
VoiceKernels bestVoiceKernels();
// True when this processor runs `kernels`.
bool voiceKernelsAvailable(VoiceKernels kernels);

// Plays `count` frames of `channels` (1 or 2) interleaved values at `data` into `outL`, `outR`;
// `filter` null for none. Frames [pos - 1, pos + count * step + 2] must be in memory. Advances `run`.
void playForward(VoiceKernels kernels, int channels, Biquad* filter, const std::int16_t* data, ForwardRun& run,
                 int count, float* outL, float* outR);
void playForward(VoiceKernels kernels, int channels, Biquad* filter, const float* data, ForwardRun& run, int count,
                 float* outL, float* outR);

}  // namespace av
