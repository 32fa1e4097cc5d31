// EXS instruments from arbitrary bytes: load, walk, analyse, read the zones as a sampler preset and
// rewrite the sample paths. Nothing
// may crash, hang, read or write outside the buffer, and a rewrite keeps the buffer's length.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "shared/sampler/EXSInstrument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        fnd::Log::setSink([](std::string_view) {});
        char pattern[] = "/tmp/zq-fuzz-exs-XXXXXX";
        return std::string(::mkdtemp(pattern)) + "/input.exs";
    }();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto instrument = zq::EXSInstrument::create();
    instrument->loadAndAnalyze(path);
    // Also walk the bytes whatever their first word says.
    instrument->reset();
    instrument->data = std::vector<std::uint8_t>(data, data + size);
    zq::exsBigEndian = size > 0 && (data[0] & 1);
    instrument->parse();
    instrument->analyze();
    (void)instrument->samplerPreset();
    instrument->rewritePaths(std::string(255, 'p'));
    if (instrument->data->size() != size) std::abort();
    for (const auto& sample : instrument->samples()) {
        (void)sample->path();
        (void)sample->fileName();
    }
    instrument->reset();
    return 0;
}
