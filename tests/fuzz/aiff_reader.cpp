// Fuzz target: the impulse-response loader (AIFF kit over libsndfile) and the samplers' sample reader
// (its AIFF header check, then libsndfile) on arbitrary file contents.

#include "kernel/AIFFLoader.h"
#include "kernel/KernelLog.h"
#include "platform/avfoundation/sampler/SampleCache.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/zq-fuzz-aiff-" + std::to_string(getpid()) + ".aif";
    zq::KernelLog::setSink([](std::string_view) {});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    zq::AiffFileData d = zq::loadAiffFile(path.c_str());
    if (d.result > 0 && (d.left.size() != static_cast<std::size_t>(d.result) || d.right.size() != d.left.size()))
        __builtin_trap();
    zq::findMarkers(path.c_str());
    if (auto sample = av::readSampleFile(path); sample.ok()) {
        const av::SampleData& s = **sample;
        const std::size_t values = s.format == av::SampleFormat::int16 ? s.pcm16.size() : s.frames.size();
        if (values != std::size_t(s.frameCount) * s.channels || !(s.sampleRate >= av::kMinSampleRate)) __builtin_trap();
    }
    return 0;
}
