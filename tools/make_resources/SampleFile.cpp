#include "tools/make_resources/SampleFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace zq::tools {

fnd::Result<void> writeAiff16(const std::string& path, const SampleData& data) {
    if (data.channels <= 0 || data.sampleRate <= 0) return fnd::Error{-1, "no channels or sample rate: " + path};
    SF_INFO info{};
    info.samplerate = data.sampleRate;
    info.channels = data.channels;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return fnd::Error{-1, fmt::format("cannot write {}: {}", path, sf_strerror(nullptr))};
    if (data.instrument) {
        const SampleInstrument& in = *data.instrument;
        SF_INSTRUMENT inst;
        std::memset(&inst, 0, sizeof inst);
        inst.gain = 1;
        inst.basenote = char(in.rootKey);
        inst.key_lo = char(in.minKey);
        inst.key_hi = char(in.maxKey);
        inst.velocity_lo = char(in.minVelocity);
        inst.velocity_hi = char(in.maxVelocity);
        if (in.loop) {
            inst.loop_count = 1;
            inst.loops[0].mode = SF_LOOP_FORWARD;
            inst.loops[0].start = unsigned(in.loop->start);
            inst.loops[0].end = unsigned(in.loop->end);
            inst.loops[0].count = 0;
        }
        if (sf_command(file, SFC_SET_INSTRUMENT, &inst, sizeof inst) == SF_FALSE) {
            sf_close(file);
            return fnd::Error{-1, "cannot write the instrument chunk of " + path};
        }
    }
    // Our own rounding, so the bytes do not depend on libsndfile's conversion settings.
    std::vector<short> pcm(data.frames.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double v = std::clamp(double(data.frames[i]), -1.0, 32767.0 / 32768.0) * 32768.0;
        pcm[i] = short(std::lrint(v));
    }
    const sf_count_t frames = sf_count_t(pcm.size()) / data.channels;
    const sf_count_t written = sf_writef_short(file, pcm.data(), frames);
    const int closed = sf_close(file);
    if (written != frames || closed != 0) return fnd::Error{-1, "cannot write all frames of " + path};
    return {};
}

fnd::Result<SampleData> readSampleFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return fnd::Error{-1, fmt::format("cannot read {}: {}", path, sf_strerror(nullptr))};
    SampleData data;
    data.sampleRate = info.samplerate;
    data.channels = info.channels;
    if (info.channels <= 0 || info.frames < 0 || info.frames > (sf_count_t(1) << 28) / info.channels) {
        sf_close(file);
        return fnd::Error{-1, "implausible sample file: " + path};
    }
    data.frames.resize(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, data.frames.data(), info.frames);
    data.frames.resize(std::size_t(got * info.channels));
    SF_INSTRUMENT inst;
    std::memset(&inst, 0, sizeof inst);
    if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        SampleInstrument in;
        in.rootKey = inst.basenote;
        in.minKey = inst.key_lo;
        in.maxKey = inst.key_hi;
        in.minVelocity = inst.velocity_lo;
        in.maxVelocity = inst.velocity_hi;
        if (inst.loop_count > 0) in.loop = SampleLoop{inst.loops[0].start, inst.loops[0].end};
        data.instrument = in;
    }
    sf_close(file);
    return data;
}

}  // namespace zq::tools
