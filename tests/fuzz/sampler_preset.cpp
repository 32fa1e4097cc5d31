// Sampler presets and sample files from arbitrary bytes: the first part of the input becomes a sample
// file, the rest a property-list tree built from the preset's own keys. The instrument is built and
// played; nothing may crash, hang or produce non-finite audio.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/avfoundation/sampler/SamplerEngine.h"

namespace {

// Turns the input into a stream of choices. Past the end byte() gives 0 and leaves `at` where it
// is, so decoding needs no error path and finishes on any input.
struct Reader {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // Takes eight bytes, highest first: six zeros, then 1 and 2, give 258.
    std::int64_t integer() {
        std::int64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
    bool done() const { return at >= size; }
};

// An entry is picked by a byte modulo the table's length, so adding or moving one changes what
// existing inputs mean.
const char* kKeys[] = {"Instrument", "file-references", "Layers", "Zones", "Connections", "Envelopes", "Stages",
                       "Filters", "LFOs", "waveform", "root key", "min key", "max key", "min vel", "max vel",
                       "loop enabled", "looping mode", "loop start", "loop end", "key group", "pitch tracking",
                       "gain", "pan", "coarse tune", "fine tune", "voice count", "zone select", "key offset",
                       "vel offset", "self exclusive", "enabled", "stage", "time", "curve", "level", "source",
                       "destination", "transform", "scale", "min value", "max value", "inverse", "control",
                       "cutoff", "resonance", "type", "Sample:268435457", "Sample:1", "rate", "name",
                       "hold scale", "decay scale", "gain curve"};

fnd::PlistValue value(Reader& r, const std::string& samplePath, int depth) {
    // Kinds 0 and 1 nest. Deeper than 6 the choice is limited to 2 to 5, which are leaves, so
    // recursion ends at depth 7. On spent input the byte is 0, which gives an empty dictionary at
    // the shallower depths.
    const int kind = depth > 6 ? 2 + r.byte() % 4 : r.byte() % 7;
    switch (kind) {
        case 0: {
            fnd::PlistDictionary d;
            const int n = r.byte() % 8;
            // The right side of an assignment is evaluated first, so the nested value is read from
            // the input before the byte that picks its key. A repeated key overwrites the earlier
            // value.
            for (int i = 0; i < n && !r.done(); ++i)
                d[kKeys[r.byte() % (sizeof kKeys / sizeof *kKeys)]] = value(r, samplePath, depth + 1);
            return d;
        }
        case 1: {
            fnd::PlistArray a;
            const int n = r.byte() % 6;
            for (int i = 0; i < n && !r.done(); ++i) a.push_back(value(r, samplePath, depth + 1));
            return a;
        }
        case 2: return std::int64_t(r.byte() % 2 ? std::int64_t(std::int8_t(r.byte())) : r.integer());
        case 3: {
            const std::int64_t bits = r.integer();
            double v;
            static_assert(sizeof v == sizeof bits);
            // Copying raw bits lets NaN and infinities reach the preset as well as ordinary
            // numbers.
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case 4: return bool(r.byte() & 1);
        case 5: return r.byte() % 2 ? samplePath : std::string("/*SOUNDS*/none.aif");
        default: return 268435457;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        char pattern[] = "/tmp/zq-fuzz-sampler-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    Reader r{data, size};
    // The first byte counts in units of 16. With 100 bytes of input and a first byte of 2, bytes 1
    // to 32 become the sample and the tree starts at 33; a first byte of 16 is cut to 100, leaving
    // nothing for the tree.
    const std::size_t sampleBytes = std::min<std::size_t>(size, r.byte() * 16u);
    const std::string samplePath = dir + "/sample.wav";
    if (FILE* f = std::fopen(samplePath.c_str(), "wb")) {
        std::fwrite(data + r.at, 1, std::min(sampleBytes, size - r.at), f);
        std::fclose(f);
    }
    r.at = std::min(size, r.at + sampleBytes);
    const fnd::PlistValue preset = value(r, samplePath, 0);

    av::SamplerEngine engine;
    engine.allocateRenderResources(48000, 64);
    if (!engine.loadInstrument(preset, av::SampleSearch{dir, dir}).ok()) return 0;
    float left[64], right[64];
    for (int slice = 0; slice < 8; ++slice) {
        if (slice == 0) {
            engine.sendMIDIEvent(0x90, 60, 100);
            engine.sendMIDIEvent(0x90, 0, 1);
            engine.sendMIDIEvent(0x90, 127, 127);
            engine.sendMIDIEvent(0xB0, 74, 3);
        }
        // Key 60 is released after five slices while keys 0 and 127 get no note-off, so the last
        // three slices follow a release.
        if (slice == 5) engine.sendMIDIEvent(0x80, 60, 0);
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, sizeof left, left};
        abl.mBuffers[1] = {1, sizeof right, right};
        au::AudioTimeStamp ts;
        ts.mSampleTime = slice * 64.0;
        engine.render(ts, 64, nullptr, &abl);
        for (float v : left) {
            if (!std::isfinite(v)) std::abort();
        }
    }
    return 0;
}
