// The shared sample cache: 16-bit recordings held as 16-bit, decoded cache files that are checked
// against their source and rebuilt when they no longer match, loading as needed (a voice plays what is
// in memory and never waits), and private cache folders.

#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "SamplerFixtures.h"
#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "platform/foundation/Log.h"
#include "support/TemporaryFolders.h"

namespace {
using namespace samplertest;

// Overwrites `count` bytes from `at` with random ones.
void scramble(std::vector<char>& bytes, std::size_t at, std::size_t count) {
    std::uint32_t seed = 0x9e3779b9u;
    for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
}

// Every value of a file as libsndfile reads it as float (the first two channels).
std::vector<float> floatsOf(const std::string& path, int& channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    std::vector<float> all(std::size_t(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    channels = std::min(info.channels, 2);
    std::vector<float> kept;
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int c = 0; c < channels; ++c) kept.push_back(all[std::size_t(i * info.channels + c)]);
    return kept;
}

std::string writeStereo16(const std::string& path, double seconds) {
    const int frames = int(seconds * 44100);
    std::vector<float> data(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        data[std::size_t(2 * i)] = 0.3f * float(std::sin(2 * M_PI * 440.0 * i / 44100));
        data[std::size_t(2 * i + 1)] = 0.2f * float(std::sin(2 * M_PI * 660.0 * i / 44100));
    }
    av::SampleFileInfo info;
    info.bits = 16;
    EXPECT_TRUE(av::writeSampleFile(path, data.data(), frames, 2, 44100, info).ok());
    return path;
}

std::string write16(const std::string& path, double hz, double seconds) {
    av::SampleFileInfo info;
    info.bits = 16;
    return writeTone(path, hz, seconds, 44100, 0.25f, info);
}

void expectSameValues(const av::SampleData& s, const std::string& path) {
    int channels = 0;
    const std::vector<float> expected = floatsOf(path, channels);
    ASSERT_EQ(int(s.channels), channels);
    ASSERT_EQ(std::size_t(s.frameCount) * s.channels, expected.size());
    ASSERT_EQ(s.readyFrames(), s.frameCount);
    std::size_t differing = 0;
    for (std::int64_t i = 0; i < s.frameCount; ++i)
        for (std::uint32_t c = 0; c < s.channels; ++c)
            differing += s.valueAt(i, c) != expected[std::size_t(i) * s.channels + c];
    EXPECT_EQ(differing, 0u);
}

// An engine that plays the samples at `paths` on keys 60, 61, ..., each at its own pitch, loaded as
// needed (or as `loading` says) from their cache files (made here first unless `makeCacheFiles` is false);
// `layerExtra` adds to the layer.
std::unique_ptr<av::SamplerEngine> engineLoadedAsNeeded(const std::vector<std::string>& paths,
                                                        bool makeCacheFiles = true, PlistDictionary layerExtra = {},
                                                        av::SampleCache::Loading loading = av::SampleCache::Loading::asNeeded) {
    av::SampleCache& cache = av::SampleCache::shared();
    PlistDictionary refs;
    PlistArray zones;
    for (int k = 0; k < int(paths.size()); ++k) {
        if (makeCacheFiles) {
            EXPECT_TRUE(cache.load(paths[std::size_t(k)]).ok());  // the cache file
        }
        refs[fmt::format("Sample:{}", k + 1)] = paths[std::size_t(k)];
        ZoneSpec z;
        z.waveform = k + 1, z.root = 60 + k, z.minKey = 60 + k, z.maxKey = 60 + k;
        zones.push_back(zone(z));
    }
    cache.setLoading(loading);
    auto engine = makeEngine(preset(PlistArray{layer(std::move(zones), std::move(layerExtra))}, refs));
    cache.setLoading(av::SampleCache::Loading::whole);
    return engine;
}

TEST(SampleCache, SixteenBitRecordingsStaySixteenBitWhetherReadWholeOrFromTheCache) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        av::SampleFormat format;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {"16-bit mono AIFF", write16(dir.file("mono16.aif"), 440, 0.5), av::SampleFormat::int16, 1},
        {"16-bit stereo AIFF", writeStereo16(dir.file("stereo16.aif"), 0.5), av::SampleFormat::int16, 2},
        {"24-bit mono AIFF", writeTone(dir.file("mono24.aif"), 440, 0.5), av::SampleFormat::float32, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = av::readSampleFile(c.path);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ((*whole)->format, c.format);
        EXPECT_EQ((*whole)->channels, c.channels);
        expectSameValues(**whole, c.path);
        // The first load decodes and writes the cache file, the second reads that file.
        for (int load = 0; load < 2; ++load) {
            auto cached = av::SampleCache::shared().load(c.path);
            ASSERT_TRUE(cached.ok());
            EXPECT_EQ((*cached)->format, c.format);
            EXPECT_EQ(av::SampleCache::shared().residentBytes(),
                      std::size_t((*cached)->frameCount) * c.channels * (c.format == av::SampleFormat::int16 ? 2 : 4));
            expectSameValues(**cached, c.path);
        }
        EXPECT_TRUE(fs::exists(av::sampleCacheFile(c.path)));
    }
}

// A file reached through a linked folder or a ".." is the same sample: held once in memory and decoded
// into one cache file (a program whose resources link to the samples would decode them all again at
// every start otherwise).
TEST(SampleCache, OneFileReachedByOtherPathsIsOneSampleAndOneCacheFile) {
    TempDir dir;
    fs::create_directories(dir.path / "real" / "inner");
    const std::string source = write16((dir.path / "real" / "tone.aif").string(), 330, 0.3);
    fs::create_directory_symlink(dir.path / "real", dir.path / "linked");
    const std::string paths[] = {(dir.path / "linked" / "tone.aif").string(),
                                 (dir.path / "real" / "inner" / ".." / "tone.aif").string(), source};
    const auto files = [&] {
        std::size_t n = 0;
        std::error_code ec;  // no folder before the first load
        for (const auto& e : fs::directory_iterator(av::sampleCacheFolder(), ec)) n += e.path().extension() == ".pcm";
        return n;
    };
    const std::size_t before = files();
    auto first = av::SampleCache::shared().load(paths[0]);
    ASSERT_TRUE(first.ok());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(av::sampleCacheFile(path), av::sampleCacheFile(source));
        auto again = av::SampleCache::shared().load(path);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->get(), first->get());
    }
    EXPECT_EQ(files(), before + 1);
    EXPECT_TRUE(fs::exists(av::sampleCacheFile(source)));
    expectSameValues(**first, source);
}

TEST(SampleCache, ADamagedTruncatedOrStaleCacheFileIsRebuiltWithOneLine) {
    TempDir dir;
    const std::string source = write16(dir.file("tone.aif"), 440, 0.5);
    const std::string cacheFile = av::sampleCacheFile(source);
    ASSERT_FALSE(cacheFile.empty());
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* reason;
    };
    const auto rewrite = [&](std::function<void(std::vector<char>&)> change) {
        std::ifstream in(cacheFile, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        change(bytes);
        std::ofstream(cacheFile, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    };
    double hz = 440;
    const Case cases[] = {
        {"a flipped byte in its header", [&] { rewrite([](auto& b) { b[30] ^= 0x40; }); }, "damaged"},
        {"cut in its data", [&] { rewrite([](auto& b) { b.resize(b.size() - 1000); }); }, "truncated"},
        {"cut inside its header", [&] { rewrite([](auto& b) { b.resize(100); }); }, "truncated"},
        {"replaced by text", [&] { rewrite([](auto& b) { b.assign(5000, 'x'); }); }, "damaged"},
        {"random bytes in its data", [&] { rewrite([](auto& b) { scramble(b, b.size() - 20000, 20000); }); },
         "damaged (its data does not check from frame"},
        {"its data zeroed", [&] { rewrite([](auto& b) { std::fill(b.end() - 20000, b.end(), 0); }); },
         "damaged (its data does not check from frame"},
        {"written in the earlier format", [&] { rewrite([](auto& b) { b[12] = 1; }); },
         "written in another format (version 1)"},
        {"its source changed", [&] {
             hz = 660;
             write16(source, hz, 0.5);
             struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
             ::utimensat(AT_FDCWD, source.c_str(), times, 0);
         }, "stale (its source changed)"},
    };
    ASSERT_TRUE(av::SampleCache::shared().load(source).ok());  // makes the cache file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        {
            fnd::LogCapture log;
            const std::uint64_t rebuilt = av::SampleCache::shared().rebuiltCount();
            auto loaded = av::SampleCache::shared().load(source);
            ASSERT_TRUE(loaded.ok());
            const std::string text = log.text();
            EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1) << text;  // one line
            EXPECT_TRUE(log.contains(fmt::format("SampleCache: rebuilt the cache of \"{}\": it was {}", source, c.reason)))
                << log.text();
            EXPECT_EQ(av::SampleCache::shared().rebuiltCount(), rebuilt + 1);
            expectSameValues(**loaded, source);
        }
        // The rebuilt file serves the next load without a word.
        fnd::LogCapture log;
        auto again = av::SampleCache::shared().load(source);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(log.text(), "");
        expectSameValues(**again, source);
    }
}

// The level and a noise measure of a rendered note: its RMS and that of its second difference (dB),
// which a tone keeps far below its level and random values raise to it.
struct Measured {
    double level = 0, noise = 0;
};
Measured measure(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::vector<float> second;
    for (std::size_t i = from + 2; i < to && i < x.size(); ++i) second.push_back(x[i] - 2 * x[i - 1] + x[i - 2]);
    return {rmsDB(x, from, to), rmsDB(second, 0, second.size())};
}

// A cache file as bytes, changed and written back in place (the same file, so a program holding it
// open reads the change).
void changeCacheFile(const std::string& cacheFile, const std::function<void(std::vector<char>&)>& change) {
    std::ifstream in(cacheFile, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    change(bytes);
    std::ofstream(cacheFile, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The samples the damage cases play: a 16-bit stereo recording (held as 16-bit) and a 24-bit one (held
// as float), each longer than the head and two of the reader's parts.
struct DamageFixture {
    TempDir dir;
    std::vector<std::string> sources{writeStereo16(dir.file("stereo16.aif"), 3.0),
                                     writeTone(dir.file("mono24.aif"), 441, 3.0)};
};

// The damage done to a cache file: the 64 KiB of random bytes behind the header, the same at
// its end, zeros at its end, and (while it plays) a file cut short or removed.
struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
};
const Damage kDamages[] = {
    {"random bytes behind its header",
     [](const std::string& f) { changeCacheFile(f, [](auto& b) { scramble(b, 4096, 65536); }); }},
    {"random bytes at its end",
     [](const std::string& f) { changeCacheFile(f, [](auto& b) { scramble(b, b.size() - 65536, 65536); }); }},
    {"zeros at its end",
     [](const std::string& f) { changeCacheFile(f, [](auto& b) { std::fill(b.end() - 65536, b.end(), 0); }); }},
};
const Damage kWhilePlaying[] = {
    kDamages[1],
    kDamages[2],
    {"cut short", [](const std::string& f) { ::truncate(f.c_str(), std::int64_t(fs::file_size(f)) - 100000); }},
    {"removed", [](const std::string& f) { fs::remove(f); }},
};

// Renders one long note of the sample on key 69 as an offline render does: the rest of a sample is read
// between two render calls once the note asks for it.
Rendered renderOffline(av::SamplerEngine& engine, std::int64_t frames) {
    Rendered out;
    for (std::int64_t at = 0; at < frames; at += 512) {
        std::vector<Event> events;
        if (at == 0) events.push_back({0, 0x90, 69, 127});
        const Rendered slice = renderEvents(engine, 512, events, 512, double(at));
        out.left.insert(out.left.end(), slice.left.begin(), slice.left.end());
        out.right.insert(out.right.end(), slice.right.begin(), slice.right.end());
        av::SampleCache::shared().readWanted();
    }
    return out;
}

constexpr std::int64_t kNoteFrames = 140000;  // the whole sample at its pitch on key 69

// The one line a damaged cache gives, naming the sample's cache; empty, with a failure, when the log holds
// none or more than one, or another line.
std::string theDamageLine(const fnd::LogCapture& log, const std::string& source) {
    const auto lines = log.lines();
    if (std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); }) != 1) {
        ADD_FAILURE() << "not one line: " << log.text();
        return {};
    }
    EXPECT_EQ(lines[0].rfind("SampleCache: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("the cache of \"{}\"", source)), std::string::npos) << lines[0];
    return lines[0];
}

// Level and noise (second difference) as an undamaged cache's.
void expectSoundsAs(const std::vector<float>& played, const Measured& undamaged) {
    const Measured m = measure(played, 2000, std::size_t(kNoteFrames));
    EXPECT_NEAR(m.level, undamaged.level, 0.01);
    EXPECT_NEAR(m.noise, undamaged.noise, 0.01);
}

// A damaged cache file is noticed as it is read, offline and at load: one line names the sample and
// says so, the file is removed and the sample decoded from its source in the same run, so the render is
// that of an undamaged cache (noise would otherwise play, zeros silence), and the next run reads the
// cache file made again.
TEST(SampleCache, ADamagedCacheIsDecodedFromItsSourceAndPlaysAsAnUndamagedOne) {
    DamageFixture f;
    av::SampleCache& cache = av::SampleCache::shared();
    for (const std::string& source : f.sources) {
        ASSERT_TRUE(cache.load(source).ok());  // the cache file
        std::vector<float> reference;
        {
            cache.setLoading(av::SampleCache::Loading::onDemand);
            auto engine = makeEngine(simplePreset(source, 69));
            cache.setLoading(av::SampleCache::Loading::whole);
            reference = renderOffline(*engine, kNoteFrames).left;
        }
        const Measured undamaged = measure(reference, 2000, std::size_t(kNoteFrames));
        ASSERT_GT(undamaged.level, -20.0);
        for (const Damage& d : kDamages) {
            for (const auto loading : {av::SampleCache::Loading::whole, av::SampleCache::Loading::onDemand}) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", source, d.name,
                                         loading == av::SampleCache::Loading::whole ? "read whole" : "read on demand"));
                d.apply(av::sampleCacheFile(source));
                fnd::LogCapture log;
                cache.setLoading(loading);
                auto engine = makeEngine(simplePreset(source, 69));
                cache.setLoading(av::SampleCache::Loading::whole);
                const std::vector<float> played = renderOffline(*engine, kNoteFrames).left;
                const std::string line = theDamageLine(log, source);
                ASSERT_FALSE(line.empty());
                EXPECT_NE(line.find("damaged"), std::string::npos) << line;
                expectSoundsAs(played, undamaged);
                ASSERT_EQ(played, reference);
                // Made again: the next load reads it without a word.
                fnd::LogCapture next;
                engine.reset();
                auto again = cache.load(source);
                ASSERT_TRUE(again.ok());
                EXPECT_EQ(next.text(), "");
                expectSameValues(**again, source);
            }
        }
    }
}

// Played live (the background reader), a cache file damaged before the start, or damaged, cut short or
// removed while the program plays: one line says so, the rest of the sample is decoded from its source,
// and once it is in the note plays as from an undamaged cache.
TEST(SampleCache, PlayedLiveADamagedOrVanishingCacheGivesWayToTheSource) {
    DamageFixture f;
    av::SampleCache& cache = av::SampleCache::shared();
    for (const std::string& source : f.sources) {
        ASSERT_TRUE(cache.load(source).ok());  // the cache file
        std::vector<float> reference;
        {
            auto engine = makeEngine(simplePreset(source, 69));
            reference = renderEvents(*engine, kNoteFrames, {{0, 0x90, 69, 127}}).left;
        }
        const Measured undamaged = measure(reference, 2000, std::size_t(kNoteFrames));
        const auto play = [&](const Damage& d, bool beforeStart) {
            SCOPED_TRACE(fmt::format("{}, {} {}", source, d.name, beforeStart ? "before the start" : "while it plays"));
            const std::string cacheFile = av::sampleCacheFile(source);
            if (beforeStart) d.apply(cacheFile);
            fnd::LogCapture log;
            cache.setLoading(av::SampleCache::Loading::asNeeded);
            auto engine = makeEngine(simplePreset(source, 69));
            cache.setLoading(av::SampleCache::Loading::whole);
            if (!beforeStart) d.apply(cacheFile);
            renderEvents(*engine, 4800, {{0, 0x90, 69, 127}});  // the note asks for the rest
            ASSERT_TRUE(cache.waitUntilLoaded(10));
            ASSERT_FALSE(theDamageLine(log, source).empty());
            engine->reset();
            const std::vector<float> played = renderEvents(*engine, kNoteFrames, {{0, 0x90, 69, 127}}).left;
            expectSoundsAs(played, undamaged);
            EXPECT_EQ(played, reference);
            EXPECT_TRUE(fs::exists(cacheFile));  // made again
        };
        for (const Damage& d : kDamages) play(d, true);
        for (const Damage& d : kWhilePlaying) play(d, false);
    }
}

// Descriptors this process holds open.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// `count` one-second 16-bit recordings, each at its own pitch.
std::vector<std::string> manyRecordings(const TempDir& dir, int count) {
    std::vector<std::string> paths;
    for (int k = 0; k < count; ++k) paths.push_back(write16(dir.file(fmt::format("many{}.aif", k)), 110.0 + 10 * k, 1.0));
    return paths;
}

// Recordings waiting for their rest hold no open file each, read from cache files or decoded from their
// sources (the reader opens only the file it reads from, while it reads); played, each is read whole.
TEST(SampleCache, RecordingsWaitingForTheirRestHoldNoOpenFiles) {
    TempDir dir;
    const std::vector<std::string> paths = manyRecordings(dir, 40);
    av::SampleCache& cache = av::SampleCache::shared();
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "from cache files" : "decoded from their sources");
        if (!cached)
            for (const auto& p : paths) fs::remove(av::sampleCacheFile(p));
        const std::size_t before = openDescriptors();
        cache.holdReader(true);
        auto engine = engineLoadedAsNeeded(paths, cached);
        ASSERT_TRUE(engine);
        EXPECT_LE(openDescriptors(), before + 1);
        cache.holdReader(false);
        std::vector<Event> notes;
        for (int k = 0; k < int(paths.size()); ++k) notes.push_back({std::int64_t(k) * 64, 0x90, std::uint8_t(60 + k), 127});
        renderEvents(*engine, 4096, notes);
        ASSERT_TRUE(cache.waitUntilLoaded(20));
        EXPECT_LE(openDescriptors(), before + 1);
        for (const auto& p : paths) {
            auto held = cache.load(p);
            ASSERT_TRUE(held.ok());
            EXPECT_EQ((*held)->readyFrames(), (*held)->frameCount) << p;
        }
    }
}

// Loads `count` recordings live under a limit of a few open files more than the process holds, plays
// each and says what went wrong on standard error; the number of faults.
int playEveryRecordingUnderALowLimit(int count) {
    int faults = 0;
    const auto fault = [&](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++faults;
    };
    TempDir dir;
    const std::vector<std::string> paths = manyRecordings(dir, count);
    // Half of them have cache files, the others are decoded from their sources.
    for (int k = 0; k < count; k += 2)
        if (!av::SampleCache::shared().load(paths[std::size_t(k)]).ok()) fault("no cache file made");
    const rlimit low{rlim_t(openDescriptors() + 8), rlim_t(openDescriptors() + 8)};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) fault("setrlimit failed");
    {
        PlistDictionary refs;
        PlistArray zones;
        for (int k = 0; k < count; ++k) {
            refs[fmt::format("Sample:{}", k + 1)] = paths[std::size_t(k)];
            ZoneSpec z;
            z.waveform = k + 1, z.root = 60 + k, z.minKey = 60 + k, z.maxKey = 60 + k;
            zones.push_back(zone(z));
        }
        av::SampleCache& cache = av::SampleCache::shared();
        cache.setLoading(av::SampleCache::Loading::asNeeded);
        av::SamplerEngine engine;
        if (!engine.allocateRenderResources(kRate, 512).ok()) fault("no render resources");
        if (auto loaded = engine.loadInstrument(preset(PlistArray{layer(std::move(zones))}, refs)); !loaded)
            fault(loaded.error().description);
        for (int k = 0; k < count; ++k) {
            renderEvents(engine, 256, {{0, 0x90, std::uint8_t(60 + k), 127}});
            if (!cache.waitUntilLoaded(20)) fault("the reader did not finish");
            engine.reset();
            const Rendered note = renderEvents(engine, 24000, {{0, 0x90, std::uint8_t(60 + k), 127}});
            if (!(rmsDB(note.left, 12000, 24000) > -30)) fault(fmt::format("key {} is silent past its head", 60 + k));
        }
    }
    std::error_code ec;
    fs::remove_all(dir.path, ec);
    return faults;
}

TEST(SampleCacheDeathTest, UnderALowOpenFileLimitEveryRecordingPlays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(playEveryRecordingUnderALowLimit(40)), ::testing::ExitedWithCode(0), "");
}

// Programs making the same cache file at once leave one whole file and no temporary ones.
TEST(SampleCache, ProgramsBuildingTheSameCacheAtOnceLeaveOneWholeFile) {
    TempDir dir;
    const std::string source = writeStereo16(dir.file("shared.aif"), 1.0);
    const std::string cacheFile = av::sampleCacheFile(source);
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove(cacheFile);
        std::vector<pid_t> children;
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) _exit(av::readSampleFile(source).ok() && av::SampleCache::shared().load(source).ok() ? 0 : 1);
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (const auto& e : fs::directory_iterator(fs::path(cacheFile).parent_path()))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        fnd::LogCapture log;
        auto loaded = av::SampleCache::shared().load(source);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(log.text(), "");  // read from the file the children made
        expectSameValues(**loaded, source);
    }
}

// Loading as needed: the head is in memory at once; a voice that runs past what is in memory plays
// silence there and counts a miss instead of waiting; once the rest is in, the note plays whole.
TEST(SampleCache, AVoiceNeverWaitsForTheRestOfASampleStillBeingLoaded) {
    TempDir dir;
    const std::string source = write16(dir.file("long.aif"), 441, 2.0);
    av::SampleCache& cache = av::SampleCache::shared();
    { ASSERT_TRUE(cache.load(source).ok()); }  // the cache file
    cache.setLoading(av::SampleCache::Loading::asNeeded);
    cache.holdReader(true);
    auto engine = makeEngine(simplePreset(source, 69));
    ASSERT_TRUE(engine);
    auto held = cache.load(source);
    ASSERT_TRUE(held.ok());
    const std::int64_t head = (*held)->readyFrames();
    EXPECT_EQ(head, std::int64_t(std::ceil(0.2 * 44100)));
    EXPECT_EQ(cache.residentBytes(), std::size_t(head) * 2);

    const std::uint64_t missesBefore = av::SampleCache::misses();
    const auto partial = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}});
    // Sample frame k sounds at output frame k * 48000 / 44100: the head lasts about 9600 frames.
    const std::size_t headEnd = std::size_t(double(head) * 48000 / 44100);
    EXPECT_GT(rmsDB(partial.left, 1000, headEnd - 1000), -30.0);
    EXPECT_EQ(firstNonZero(std::vector<float>(partial.left.begin() + std::ptrdiff_t(headEnd + 64), partial.left.end())),
              partial.left.size() - headEnd - 64);
    EXPECT_GT(av::SampleCache::misses(), missesBefore);

    cache.holdReader(false);
    ASSERT_TRUE(cache.waitUntilLoaded(10));
    cache.setLoading(av::SampleCache::Loading::whole);
    EXPECT_EQ((*held)->readyFrames(), (*held)->frameCount);
    expectSameValues(**held, source);
    engine->reset();
    const auto whole = renderEvents(*engine, 48000, {{0, 0x90, 69, 127}}, 64, 48000);
    EXPECT_GT(rmsDB(whole.left, headEnd + 1000, 40000), -30.0);
    // Up to the head both renders are the same.
    for (std::size_t i = 0; i + 64 < headEnd; ++i) ASSERT_EQ(partial.left[i], whole.left[i]) << i;
}

// Loading as needed, a sample's rest is read only once a voice asks for it: after the load only the
// heads are in memory, a note brings in the whole of its recording and leaves the others at their heads,
// and the reader sleeps while nothing is asked (the ask wakes it, no clock).
TEST(SampleCache, LoadedAsNeededOnlyTheRecordingsVoicesAskForAreReadWhole) {
    TempDir dir;
    av::SampleCache& cache = av::SampleCache::shared();
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) paths.push_back(write16(dir.file(fmt::format("ask{}.aif", k)), 220.0 * (k + 1), 1.0));
    auto engine = engineLoadedAsNeeded(paths);
    ASSERT_TRUE(engine);
    std::vector<std::shared_ptr<const av::SampleData>> samples;
    for (const auto& p : paths) {
        auto held = cache.load(p);  // the engine's
        ASSERT_TRUE(held.ok());
        samples.push_back(*held);
    }
    const std::int64_t head = std::int64_t(std::ceil(0.2 * 44100));
    ASSERT_TRUE(cache.waitUntilLoaded(10));  // nothing is asked for
    for (const auto& s : samples) EXPECT_EQ(s->readyFrames(), head) << s->path;

    // A reader that looked for work on a clock would wake many times over this while.
    const std::uint64_t wakes = av::SampleCache::readerWakes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(av::SampleCache::readerWakes(), wakes + 1);

    renderEvents(*engine, 4800, {{0, 0x90, 61, 127}});
    ASSERT_TRUE(cache.waitUntilLoaded(10));
    expectSameValues(*samples[1], paths[1]);
    EXPECT_EQ(samples[0]->readyFrames(), head);
    EXPECT_EQ(samples[2]->readyFrames(), head);
    EXPECT_EQ(cache.residentBytes(), std::size_t(2 * head + samples[1]->frameCount) * 2);
}

// Played live, a 16-bit sample that has no cache file yet is not decoded whole before it can play: its
// head is decoded at once, the background reader decodes the rest (the first two channels) and then
// writes the cache file, from which the next load reads.
TEST(SampleCache, ASampleWithoutACacheFilePlaysItsHeadWhileTheRestIsDecoded) {
    TempDir dir;
    av::SampleCache& cache = av::SampleCache::shared();
    for (int channels : {1, 2, 3}) {
        SCOPED_TRACE(fmt::format("{} channel(s)", channels));
        const int frames = 2 * 44100;
        std::vector<float> values(std::size_t(frames * channels));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * float(std::sin(0.001 * double(i * i % 100003)));
        av::SampleFileInfo info;
        info.bits = 16;
        const std::string source = dir.file(fmt::format("fresh{}.aif", channels));
        ASSERT_TRUE(av::writeSampleFile(source, values.data(), frames, channels, 44100, info).ok());
        const std::string cacheFile = av::sampleCacheFile(source);
        ASSERT_FALSE(cacheFile.empty());
        const std::uint64_t rebuilt = cache.rebuiltCount();

        cache.setLoading(av::SampleCache::Loading::asNeeded);
        cache.holdReader(true);
        {
            auto held = cache.load(source);
            ASSERT_TRUE(held.ok());
            EXPECT_EQ((*held)->frameCount, frames);
            EXPECT_EQ((*held)->readyFrames(), std::int64_t(std::ceil(0.2 * 44100)));
            EXPECT_FALSE(std::filesystem::exists(cacheFile));
            cache.holdReader(false);
            ASSERT_TRUE(cache.waitUntilLoaded(10));
            cache.setLoading(av::SampleCache::Loading::whole);
            expectSameValues(**held, source);
            EXPECT_TRUE(std::filesystem::exists(cacheFile));
            EXPECT_EQ(cache.rebuiltCount(), rebuilt + 1);
        }  // let go, so that the next load reads again

        auto again = cache.load(source);
        ASSERT_TRUE(again.ok());
        expectSameValues(**again, source);
        EXPECT_EQ(cache.rebuiltCount(), rebuilt + 1) << "read from the cache file made before";
    }
}

// A program ended while it wrote a cache file leaves its temporary file; the next writing of that cache
// file removes it, and leaves those of programs still running.
TEST(SampleCache, TemporariesLeftByEndedProgramsAreRemoved) {
    TempDir dir;
    const std::string source = write16(dir.file("left.aif"), 441, 0.5);
    const std::string cacheFile = av::sampleCacheFile(source);
    ASSERT_FALSE(cacheFile.empty());
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);  // its process id is free now
    std::filesystem::create_directories(std::filesystem::path(cacheFile).parent_path());
    const std::string ended = fmt::format("{}.{}-0.tmp", cacheFile, child);
    const std::string running = fmt::format("{}.{}-0.tmp", cacheFile, getppid());
    std::ofstream(ended) << "cut short";
    std::ofstream(running) << "being written";
    ASSERT_TRUE(av::SampleCache::shared().load(source).ok());
    EXPECT_TRUE(std::filesystem::exists(cacheFile));
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running));
    std::filesystem::remove(running);
}

TEST(SampleCache, CachesStayInPrivateFolders) {
    const fs::path root = zq::test::temporaryRoot() / "private";
    fs::create_directories(root / "home");
    fs::create_directories(root / "open" / "zov-quintara");
    fs::permissions(root / "open" / "zov-quintara", fs::perms(0755));
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::string expected;  // empty: a folder of the process's own under the temporary folder
        bool keepsSamples;
    };
    const std::string xdg = (root / "xdg").string(), home = (root / "home").string(), open = (root / "open").string();
    const Case cases[] = {
        {"XDG_CACHE_HOME", xdg.c_str(), home.c_str(), xdg + "/zov-quintara", true},
        {"HOME only", nullptr, home.c_str(), home + "/.cache/zov-quintara", true},
        {"a folder open to others is narrowed", open.c_str(), nullptr, open + "/zov-quintara", true},
        {"a relative XDG_CACHE_HOME is ignored", "relative", home.c_str(), home + "/.cache/zov-quintara", true},
        {"neither", nullptr, nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zq::test::ScopedEnvironment x("XDG_CACHE_HOME", c.xdg), h("HOME", c.home);
        const std::string folder = av::privateCacheFolder();
        ASSERT_FALSE(folder.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(folder, c.expected);
        } else {
            EXPECT_EQ(folder.rfind((fs::temp_directory_path() / "zov-quintara-cache-").string(), 0), 0u) << folder;
            EXPECT_NE(folder, (fs::temp_directory_path() / "zov-quintara-cache-").string());
        }
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(av::defaultSoundBankCacheFolder(), folder + "/sound-banks");
        EXPECT_EQ(av::sampleCacheFolder(), c.keepsSamples ? folder + "/samples" : std::string());
    }
    // A link in place of the folder is refused.
    fs::create_directories(root / "elsewhere");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(root / "elsewhere", root / "linked" / "zov-quintara");
    zq::test::ScopedEnvironment x("XDG_CACHE_HOME", (root / "linked").c_str());
    std::string why;
    EXPECT_EQ(av::privateCacheFolder(&why), "");
    EXPECT_NE(why.find("is a symbolic link, not a folder of this user's"), std::string::npos) << why;
    // One others can write in may hold anything of theirs: refused, not narrowed.
    fs::create_directories(root / "writable" / "zov-quintara");
    fs::permissions(root / "writable" / "zov-quintara", fs::perms::all);
    zq::test::ScopedEnvironment w("XDG_CACHE_HOME", (root / "writable").c_str());
    EXPECT_EQ(av::privateCacheFolder(&why), "");
    EXPECT_NE(why.find("can be written by other users (mode 0777; it must be 0700)"), std::string::npos) << why;
    // A folder the user names for the samples keeps the mode it has (it may be any folder, /usr as root),
    // and holds the cache.
    const fs::path named = root / "named";
    fs::create_directories(named);
    fs::permissions(named, fs::perms(0755));
    zq::test::ScopedEnvironment s("ZQ_SAMPLE_CACHE", named.c_str());
    TempDir dir;
    const std::string source = write16(dir.file("named.aif"), 440, 0.1);
    ASSERT_TRUE(av::SampleCache::shared().load(source).ok());
    EXPECT_EQ(fs::path(av::sampleCacheFile(source)).parent_path(), named);
    EXPECT_TRUE(fs::exists(av::sampleCacheFile(source)));
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace

namespace {

// The background reader thread fills a sample while voices play it: what they play is either the
// sample's value or silence, never anything else, wherever the reader had got to. The voices' low-pass
// filter is off: it rings after any jump (a voice that had run out of data and goes on at full level
// overshoots by some 11 per cent), which would measure the filter, not what the voices read.
TEST(SampleCache, TheBackgroundReaderThreadFillsSamplesWhileVoicesPlayThem) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int k = 0; k < 6; ++k) paths.push_back(write16(dir.file(fmt::format("dc{}.aif", k)), 0, 1.5));
    av::SampleCache& cache = av::SampleCache::shared();
    PlistDictionary noFilter, layerExtra;
    noFilter["enabled"] = false;
    layerExtra["Filters"] = noFilter;
    std::vector<Event> notes;
    for (int k = 0; k < 6; ++k) notes.push_back({std::int64_t(k) * 960, 0x90, std::uint8_t(60 + k), 127});
    // The six voices' level together, everything in memory: where all six play.
    float level = 0;
    {
        auto whole = engineLoadedAsNeeded(paths, true, layerExtra, av::SampleCache::Loading::whole);
        ASSERT_TRUE(whole);
        const auto out = renderEvents(*whole, 72000, notes);
        level = out.left[60000];
    }
    EXPECT_NEAR(level, 6 * 0.25f, 0.05f);

    auto engine = engineLoadedAsNeeded(paths, true, layerExtra);
    ASSERT_TRUE(engine);
    // Each voice plays its constant, or silence past the last frame in memory. The interpolation
    // (Catmull-Rom) of a constant that stops, points (v, v, v, 0) at a fraction f, gives
    // v (1 + f^2 (1 - f) / 2): at most v (1 + 2/27), at f = 2/3. So no frame is louder than all six at
    // that most; garbage read would be.
    constexpr float kStepOvershoot = 2.0f / 27;
    auto peakOf = [](const std::vector<float>& samples) {
        float peak = 0;
        for (float v : samples) peak = std::isfinite(v) ? std::max(peak, std::fabs(v)) : INFINITY;
        return peak;
    };
    const float whileRead = peakOf(renderEvents(*engine, 72000, notes).left);
    ASSERT_TRUE(cache.waitUntilLoaded(10));
    EXPECT_LE(whileRead, level * (1 + kStepOvershoot) + 1e-4f);
    EXPECT_GT(whileRead, 0.0f);
    // The same notes once the reader is done play what it left in memory, all of it.
    engine->reset();
    EXPECT_LE(peakOf(renderEvents(*engine, 72000, notes).left), level * (1 + kStepOvershoot) + 1e-4f);
}

}  // namespace

namespace {

// Without a cache the samples still load, and one line says why there is none: the folder named with
// the cause. A sample whose header gives an impossible rate is refused in words, not libsndfile's.
TEST(SampleCache, WhatCannotBeCachedOrReadSaysWhy) {
    const fs::path root = zq::test::temporaryRoot() / "messages";
    fs::create_directories(root / "home");
    const std::string file = (root / "a-file").string();
    std::ofstream(file) << "not a folder";
    const std::string sample = write16((root / "tone.aif").string(), 440, 0.1), home = (root / "home").string();
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::string line;
    } cases[] = {
        {"XDG_CACHE_HOME is a file", file.c_str(), home.c_str(),
         "SampleCache: WARNING: no sample cache (\"" + file + "\" (XDG_CACHE_HOME) is not a folder); samples are read whole"},
        {"HOME is a file", nullptr, file.c_str(),
         "SampleCache: WARNING: no sample cache (\"" + file + "\" (HOME) is not a folder); samples are read whole"},
        {"neither is set", nullptr, nullptr,
         "SampleCache: WARNING: no sample cache (neither XDG_CACHE_HOME nor HOME names a folder to keep it in); samples "
         "are read whole"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zq::test::ScopedEnvironment x("XDG_CACHE_HOME", c.xdg), h("HOME", c.home), s("ZQ_SAMPLE_CACHE", nullptr);
        fnd::LogCapture log;
        auto loaded = av::SampleCache::shared().load(sample);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ((*loaded)->frameCount, 4410);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(av::sampleCacheFile(sample), "");
    }
    // A WAV whose header says 0 Hz, or no channels: the file and the real cause.
    const auto wav = [&](const std::string& name, std::uint16_t channels, std::uint32_t rate) {
        std::string bytes = "RIFF";
        const auto le = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) bytes.push_back(char((v >> (8 * i)) & 0xff));
        };
        le(4 + 24 + 8 + 128, 4);
        bytes += "WAVEfmt ";
        le(16, 4);
        le(1, 2), le(channels, 2), le(rate, 4), le(rate * 2u * channels, 4), le(2u * channels, 2), le(16, 2);
        bytes += "data";
        le(128, 4);
        bytes.append(128, '\0');
        const std::string path = (root / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const std::string zeroHz = wav("zero-hz.wav", 1, 0), noChannels = wav("no-channels.wav", 0, 44100);
    const struct {
        std::string path, line;
    } refused[] = {
        {zeroHz, "refused sample \"" + zeroHz + "\": its sample rate 0 Hz is not between 1000 Hz and 384000 Hz"},
        {noChannels, "refused sample \"" + noChannels + "\": it has no channels"},
    };
    for (const auto& r : refused) {
        auto read = av::readSampleFile(r.path);
        ASSERT_FALSE(read.ok()) << r.path;
        EXPECT_EQ(read.error().description, r.line);
    }
}

}  // namespace
