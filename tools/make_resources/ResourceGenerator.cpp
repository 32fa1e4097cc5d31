/*
 * Builds the instrument's resource folder in one run: it empties the folders it fills, then writes
 * samples, the impulse response, MIDI files, presets, a notice and pictures, and adds up the file
 * sizes. The recordings and the piano sets are made once near the start and shared by the sample
 * writer, the presets and the notice, so they have to come before those steps. Sample files are
 * written by several threads taking jobs from one list, while the steps themselves run one after
 * another. A failing step hands back its error and generateResources returns it without running
 * the later ones.
 */
#include "tools/make_resources/ResourceGenerator.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tools/make_resources/Engravings.h"
#include "tools/make_resources/ImpulseResponse.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/Log.h"
#include "tools/make_resources/RecordedPiano.h"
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

// Leaves an empty folder at `dir`. A folder that does not exist yet is no error for remove_all,
// and create_directories also makes missing parents, so a first run and a repeated one take the
// same path.
fnd::Result<void> freshFolder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return fnd::Error{-1, "cannot clear " + dir.string() + ": " + ec.message()};
    fs::create_directories(dir, ec);
    if (ec) return fnd::Error{-1, "cannot create " + dir.string() + ": " + ec.message()};
    return {};
}

// The tone model's samples of the sets it makes (those synthesised with the sets written from there, the others
// synthesised here), and the recorded samples.
fnd::Result<void> writeSamples(const fs::path& dir, int threads, const PianoSets& sets, const std::vector<RecordedSample>& recorded,
                               int& count) {
    struct Job {
        std::string file;
        // Borrowed, not owned: the samples must stay alive and in place until the threads are
        // joined.
        const SampleData* data;  // none: synthesised from the rest
        int set, key, layer, roundRobin;
    };
    std::vector<Job> jobs;
    // The position `s` is passed to sampleFileName and later picks the entry of baseTimbres(), so
    // sets synthesised here must stand in the same order as the timbres.
    for (int s = 0; s < int(sets.size()); ++s) {
        const PianoSet& set = sets[std::size_t(s)];
        // A recorded set's files come from `recorded` below.
        if (set.recorded) continue;
        for (int key : sampleRootKeys())
            for (int l = 0; l < int(velocityLayers().size()); ++l)
                for (int rr = 0; rr < kRoundRobins; ++rr) {
                    const std::string file = sampleFileName(s, key, l, rr);
                    const auto made = set.sounds.find(file);
                    jobs.push_back({file, made == set.sounds.end() ? nullptr : made->second, s, key, l, rr});
                }
    }
    // The -1 and the zeros are never read: `data` is set, so the synthesis branch is skipped.
    for (const RecordedSample& r : recorded) jobs.push_back({r.file, &r.data, -1, 0, 0, 0});
    // The job list is complete before a thread starts and is only read afterwards, so this counter
    // is all the threads need to share the work: fetch_add gives each index to one thread.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string firstError;
    // Run by each thread until the indices pass the end of the list. A failed write does not stop
    // the others; the remaining jobs are still tried.
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            const Job& j = jobs[i];
            SampleData synthesised;
            if (!j.data) {
                const ToneSample tone = synthesizeTone(baseTimbres()[std::size_t(j.set)], j.key, j.layer, j.roundRobin);
                const VelocityLayer& vl = velocityLayers()[std::size_t(j.layer)];
                synthesised.sampleRate = tone.sampleRate;
                synthesised.channels = 1;
                synthesised.frames = tone.frames;
                // A tone covers four keys, from two below its root to one above, kept within 0 to
                // 127: root 60 gives 58 to 61, root 1 gives 0 to 2.
                synthesised.instrument = SampleInstrument{j.key, std::max(0, j.key - 2), std::min(127, j.key + 1), vl.minVelocity,
                                                          vl.maxVelocity, SampleLoop{tone.loopStart, tone.loopEnd}};
            }
            if (auto written = writeAiff16((dir / j.file).string(), j.data ? *j.data : synthesised); !written) {
                std::lock_guard<std::mutex> lock(mutex);
                // Only one error is kept, and which one depends on the threads' timing.
                if (firstError.empty()) firstError = written.error().description;
            }
        }
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works too: with `threads` at 1 the pool stays empty
    // and the jobs run in order.
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // Joining comes before `firstError` is read without the lock, and before the locals that
    // `work` captured by reference go away.
    for (std::thread& t : pool) t.join();
    if (!firstError.empty()) return fnd::Error{-1, firstError};
    count = int(jobs.size());
    return {};
}

// Turns each .score file of `sourceDir` into a .mid file. With `useTitle` the name comes from the
// score's own fileName, otherwise from the source file: a.score becomes a.mid. `count` is added
// to, not set, so several calls can share one total.
fnd::Result<void> writeScores(const fs::path& sourceDir, const fs::path& outDir, bool useTitle, int& count) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sourceDir, ec))
        if (entry.path().extension() == ".score") files.push_back(entry.path());
    // When the folder cannot be opened the iterator equals the end, the loop body never runs, and
    // the failure shows only here.
    if (ec) return fnd::Error{-1, "cannot list " + sourceDir.string() + ": " + ec.message()};
    // Directory order is unspecified; sorting makes the order of writing, and so the first error
    // met, the same from run to run.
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

// The engraved pieces of resources/engravings/, checked against their checksums.
fnd::Result<void> writePieces(const fs::path& sourceDir, const fs::path& outDir, int& count) {
    auto pieces = readPieceManifest((sourceDir / "engravings.txt").string());
    if (!pieces) return pieces.error();
    for (const EngravedPiece& piece : *pieces) {
        std::ifstream in(sourceDir / piece.file, std::ios::binary);
        if (!in) return fnd::Error{-1, "cannot read " + (sourceDir / piece.file).string()};
        const std::vector<std::uint8_t> original{std::istreambuf_iterator<char>(in), {}};
        // The staged bytes may be refused; returning here, before the output is opened, leaves no
        // file for that piece.
        auto bytes = stagedPieceBytes(piece, original);
        if (!bytes) return bytes.error();
        std::ofstream out(outDir / (piece.name + ".mid"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        if (!out) return fnd::Error{-1, "cannot write " + (outDir / (piece.name + ".mid")).string()};
        ++count;
    }
    return {};
}

// An empty file gives an empty string; only a file that cannot be opened is an error.
fnd::Result<std::string> readText(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return fnd::Error{-1, "cannot read " + path.string()};
    return std::string{std::istreambuf_iterator<char>(in), {}};
}

// The bundle's notice: every source the bundle carries with its licence. A bank that was not found is
// not carried, so it is not listed.
fnd::Result<void> writeNotice(const fs::path& src, const fs::path& path, const RecordedPianos& recorded) {
    // The whole notice is gathered in memory and written last, so a missing licence text ends the
    // step before the output file is touched.
    std::string text =
        "ZOV Quintara: sources and licences of the instrument's resources\n"
        "================================================================\n\n";
    // Appends a title, a line of dashes as long as the title, and the file's text: "Our own" gets
    // seven dashes.
    auto section = [&](const std::string& title, const fs::path& file) -> fnd::Result<void> {
        auto body = readText(file);
        if (!body) return body.error();
        text += title + "\n" + std::string(title.size(), '-') + "\n" + *body + "\n";
        return {};
    };
    std::vector<std::string> packages;
    // Several sets can come from one package; each package is listed once, in the order first met.
    for (const RecordedSet& set : recorded.sets)
        if (std::find(packages.begin(), packages.end(), set.source->package) == packages.end()) packages.push_back(set.source->package);
    for (const std::string& package : packages)
        if (auto r = section("Recorded piano: " + package, src / "notice" / (package + ".txt")); !r) return r.error();
    if (recorded.sets.size() < recordedSources().size())
        text += "Sets without their SoundFont bank at build time are made by the tone model below.\n\n";
    if (auto r = section("Engraved pieces (MIDI/Classical Piano/)", src / "notice" / "mutopia.txt"); !r) return r.error();
    // The same manifest that writePieces reads, so the list follows the pieces that were staged.
    auto pieces = readPieceManifest((src / "engravings" / "engravings.txt").string());
    if (!pieces) return pieces.error();
    text += "\n";
    for (const EngravedPiece& p : *pieces)
        text += fmt::format("  {}.mid\n    {}; typeset by {}; Mutopia id {}; {} bars; public-domain dedication\n"
                            "    source file {} (SHA-256 {})\n",
                            p.name, p.work, p.typesetter, p.mutopiaId, p.bars, p.file, p.sha256);
    text += "\n";
    if (auto r = section("Our own", src / "notice" / "own.txt"); !r) return r.error();
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return fnd::Error{-1, "cannot write " + path.string()};
    return {};
}

fnd::Result<void> writePreset(const fnd::PlistValue& value, const fs::path& path) {
    return fnd::PropertyList::writeFile(value, path.string());
}

// A model's preset in the binary form, which the instrument reads several times faster than the XML
// of its thousands of zones. It holds what the XML form reads back as, so the instrument is given the
// very values it was given from XML (the sound stays the same to the bit); checked by reading it back.
fnd::Result<void> writeModelPreset(const fnd::PlistValue& value, const fs::path& path) {
    auto xml = fnd::PropertyList::writeXML(value);
    if (!xml) return xml.error();
    auto asRead = fnd::PropertyList::read(*xml);
    if (!asRead) return asRead.error();
    // Encodes `asRead`, not `value`: whatever the XML form changes in a number has to be in the
    // binary form too.
    auto binary = fnd::PropertyList::writeBinary(*asRead);
    if (!binary) return binary.error();
    auto back = fnd::PropertyList::read(*binary);
    // `back` is tested first, because it may be dereferenced only when the read succeeded.
    if (!back || !(*back == *asRead))
        return fnd::Error{-1, fmt::format("{}: the binary preset does not read back as its XML", path.string())};
    return fnd::writeFileAtomically(*binary, path.string());
}

}  // namespace

fnd::Result<GeneratorSummary> generateResources(const GeneratorOptions& options) {
    GeneratorSummary summary;
    const fs::path out(options.outputDir);
    const fs::path src(options.sourceDir);
    int threads = options.threads > 0 ? options.threads : int(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0, which becomes 1 here. The upper bound also holds for a
    // requested number: 12 becomes 8.
    threads = std::clamp(threads, 1, 8);

    // Has to run before anything is written. Only these four folders are emptied; files directly
    // in `out` are replaced by name.
    for (const fs::path& dir : {out / "Sounds" / "Piano", out / "Sounds" / "IRs", out / "Presets", out / "MIDI" / "Classical Piano"})
        if (auto r = freshFolder(dir); !r) return r.error();

    // Stays empty when samples are skipped. It is kept to the end of the run because the sample
    // jobs point into it and the notice lists its sets.
    RecordedPianos recorded;
    if (options.samples) {
        recorded = loadRecordedPianos(options.soundFontDir, threads);
        // A missing recording is logged and the run goes on.
        for (const std::string& line : recorded.missing) fnd::Log::writeLine("make_resources: " + line);
    }
    // Needed even when samples are skipped, since the presets are made from the sets.
    const PianoSets sets = pianoSets(recorded, threads, options.samples);
    if (options.samples)
        if (auto r = writeSamples(out / "Sounds" / "Piano", threads, sets, recorded.samples, summary.samples); !r)
            return r.error();

    if (auto r = writeAiff16((out / "Sounds" / "IRs" / "Default.aif").string(), makeImpulseResponse()); !r)
        return r.error();

    if (auto r = writeScores(src / "scores", out / "MIDI" / "Classical Piano", true, summary.midiFiles); !r)
        return r.error();
    if (auto r = writePieces(src / "engravings", out / "MIDI" / "Classical Piano", summary.midiFiles); !r) return r.error();
    // These go directly into `out` under their source names, outside the player's collection.
    if (auto r = writeScores(src / "midi", out, false, summary.midiFiles); !r) return r.error();

    for (const ModelEntry& m : modelTable()) {
        if (auto r = writeModelPreset(makeModelPreset(m, sets, threads), out / "Presets" / (m.name + ".aupreset")); !r)
            return r.error();
        ++summary.presets;
    }
    if (auto r = writeNotice(src, out / "NOTICE.txt", recorded); !r) return r.error();
    if (auto r = writePreset(makeDefaultPreset(sets), out / "default.aupreset"); !r) return r.error();
    if (auto r = writePreset(makeMinimalPreset(sets), out / "minimal.aupreset"); !r) return r.error();
    // The default and minimal presets, counted once both are written.
    summary.presets += 2;

    if (auto r = writePanelPicture((out / "ZOV Quintara.png").string()); !r) return r.error();
    if (auto r = writeAppIcon((out / "AppIcon.png").string()); !r) return r.error();
    if (auto r = writeButtonIcons(out.string()); !r) return r.error();

    std::error_code ec;
    // Walks the folder last so that everything written above is counted, along with files already
    // in `out` outside the emptied folders.
    for (const auto& entry : fs::recursive_directory_iterator(out, ec))
        if (entry.is_regular_file()) summary.bytes += entry.file_size();
    return summary;
}

}  // namespace zq::tools
