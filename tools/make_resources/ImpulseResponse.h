#pragma once
// A synthetic stereo room response: direct sound, early reflections and a diffuse, exponentially
// decaying tail whose highs die faster than its lows.

#include "tools/make_resources/SampleFile.h"

namespace zq::tools {

constexpr int kImpulseSampleRate = 48000;
constexpr double kImpulseSeconds = 2.0;
constexpr double kImpulseRT60 = 1.6;  // seconds for the low band to fall by 60 dB

SampleData makeImpulseResponse();

}  // namespace zq::tools
