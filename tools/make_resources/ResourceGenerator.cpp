#include "tools/make_resources/ResourceGenerator.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tools/make_resources/ImpulseResponse.h"
#include "tools/make_resources/MidiWriter.h"
#include "tools/make_resources/ButtonIcons.h"
#include "tools/make_resources/PanelPicture.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/SampleFile.h"
#include "tools/make_resources/Score.h"
#include "tools/make_resources/ToneModel.h"

namespace zq::tools {

namespace fs = std::filesystem;

namespace {

struct SampleJob {
    int set, key, layer, roundRobin;
};

std::vector<SampleJob> sampleJobs() {
    std::vector<SampleJob> jobs;
    for (int s = 0; s < int(baseTimbres().size()); ++s)
        for (int key : sampleRootKeys())
            for (int l = 0; l < int(velocityLayers().size()); ++l)
                for (int rr = 0; rr < kRoundRobins; ++rr) jobs.push_back({s, key, l, rr});
    return jobs;
}

fnd::Result<void> freshFolder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return fnd::Error{-1, "cannot clear " + dir.string() + ": " + ec.message()};
    fs::create_directories(dir, ec);
    if (ec) return fnd::Error{-1, "cannot create " + dir.string() + ": " + ec.message()};
    return {};
}

fnd::Result<void> writeSamples(const fs::path& dir, int threads, int& count) {
    const std::vector<SampleJob> jobs = sampleJobs();
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string firstError;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            const SampleJob& j = jobs[i];
            const ToneSample tone = synthesizeTone(baseTimbres()[std::size_t(j.set)], j.key, j.layer, j.roundRobin);
            const VelocityLayer& vl = velocityLayers()[std::size_t(j.layer)];
            SampleData data;
            data.sampleRate = tone.sampleRate;
            data.channels = 1;
            data.frames = tone.frames;
            data.instrument = SampleInstrument{j.key, std::max(0, j.key - 2), std::min(127, j.key + 1),
                                               vl.minVelocity, vl.maxVelocity, SampleLoop{tone.loopStart, tone.loopEnd}};
            const auto written = writeAiff16((dir / sampleFileName(j.set, j.key, j.layer, j.roundRobin)).string(), data);
            if (!written) {
                std::lock_guard<std::mutex> lock(mutex);
                if (firstError.empty()) firstError = written.error().description;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (!firstError.empty()) return fnd::Error{-1, firstError};
    count = int(jobs.size());
    return {};
}

fnd::Result<void> writeScores(const fs::path& sourceDir, const fs::path& outDir, bool useTitle, int& count) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sourceDir, ec))
        if (entry.path().extension() == ".score") files.push_back(entry.path());
    if (ec) return fnd::Error{-1, "cannot list " + sourceDir.string() + ": " + ec.message()};
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        auto score = readScoreFile(f.string());
        if (!score) return score.error();
        const std::string name = useTitle ? score->fileName : f.stem().string();
        if (auto w = writeMidiFile(*score, (outDir / (name + ".mid")).string()); !w) return w.error();
        ++count;
    }
    return {};
}

fnd::Result<void> writePreset(const fnd::PlistValue& value, const fs::path& path) {
    return fnd::PropertyList::writeFile(value, path.string());
}

}  // namespace

int samplePoolSize() { return int(sampleJobs().size()); }

fnd::Result<GeneratorSummary> generateResources(const GeneratorOptions& options) {
    GeneratorSummary summary;
    const fs::path out(options.outputDir);
    const fs::path src(options.sourceDir);
    int threads = options.threads > 0 ? options.threads : int(std::thread::hardware_concurrency());
    threads = std::clamp(threads, 1, 8);

    for (const fs::path& dir : {out / "Sounds" / "Piano", out / "Sounds" / "IRs", out / "Presets", out / "MIDI" / "Classical Piano"})
        if (auto r = freshFolder(dir); !r) return r.error();

    if (options.samples)
        if (auto r = writeSamples(out / "Sounds" / "Piano", threads, summary.samples); !r) return r.error();

    if (auto r = writeAiff16((out / "Sounds" / "IRs" / "Default.aif").string(), makeImpulseResponse()); !r)
        return r.error();

    if (auto r = writeScores(src / "scores", out / "MIDI" / "Classical Piano", true, summary.midiFiles); !r)
        return r.error();
    if (auto r = writeScores(src / "midi", out, false, summary.midiFiles); !r) return r.error();

    for (const ModelEntry& m : modelTable()) {
        if (auto r = writePreset(makeModelPreset(m), out / "Presets" / (m.name + ".aupreset")); !r) return r.error();
        ++summary.presets;
    }
    if (auto r = writePreset(makeDefaultPreset(), out / "default.aupreset"); !r) return r.error();
    if (auto r = writePreset(makeMinimalPreset(), out / "minimal.aupreset"); !r) return r.error();
    summary.presets += 2;

    if (auto r = writePanelPicture((out / "ZOV Quintara.png").string()); !r) return r.error();
    if (auto r = writeButtonIcons(out.string()); !r) return r.error();

    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(out, ec))
        if (entry.is_regular_file()) summary.bytes += entry.file_size();
    return summary;
}

}  // namespace zq::tools
