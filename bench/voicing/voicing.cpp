// The default piano as a pianist hears it, measured through the whole instrument (the plug-in at its
// default settings, model 30, as zq_render drives it) and, in the same run, through FluidSynth playing
// the same recordings plainly from MuseScore_General_Full.sf2, on the same MIDI files:
// - repeated notes: level spread (RMS of the first 0.3 s) and onset spread (first crossing of a tenth
//   of the peak), eight notes of keys 48, 60, 72 at velocity 80; the onset both of the output and of
//   each note's own sound (the render with the note less the render without it and the notes after it),
//   on which the reverbs' ring of the notes before has no hold;
// - velocity: key 60 at 1, 10, 20 ... 120, 127, one note each: steps softer than the one before, range;
// - sustain: fall of a held note at 1, 2, 4, 8, 12 and 20 s (keys 36-84, every sixth, and 76 and 80; each key twice,
//   so that both round-robin alternates play it), and the largest difference from the peer's;
// - release: time from the key-up to -20 dB and to -60 dB (against the level just before it) of notes held 1 s
//   at velocity 100, keys 24-96 every twelfth, each key twice, and the largest ratio to the peer's;
// - alike strikes: the same held notes' two strikes (the two round-robin alternates) against each other in
//   stereo power, left/right balance (dB) and spectral centroid (% of the first's), over the first 0.3 s
//   and over 0.3 s around 2 s, the largest over the held keys;
// - pitch: spread of 0.25 s windows over held notes (keys 45-81), left against right, and the largest
//   difference between 44.1, 48 and 96 kHz;
// - loudness: peak of an eight-note chord at velocity 127.
// A second benchmark measures the tone model and its fusions (see BM_ToneModelChordAndFall).
// Every figure is a counter: "<figure>" the instrument's, "<figure>_sampler" the sampler engine's alone
// (the voices before the effect chain, whose room and string-resonance reverbs colour the pitch and
// hold up the fall), "<figure>_peer" FluidSynth's.
// ZQ_BENCH_PIECE_SECONDS below 60 (CI's smoke run sets 10) keeps to a few keys and short notes.

#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "tests/tools/Analysis.h"
#include "tests/tools/BankPeer.h"
#include "tests/tools/LayerSwitches.h"
#include "tools/make_resources/Presets.h"
#include "tools/make_resources/ToneModel.h"
#include "tools/render/Renderer.h"

namespace {

namespace fs = std::filesystem;
namespace an = zq::tools::test;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2";
constexpr double kRate = 48000;

bool smoke() {
    const char* s = std::getenv("ZQ_BENCH_PIECE_SECONDS");
    return s && std::atof(s) < 60;
}

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zq-bench-voicing-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;  // the rendered files; the user's folders are the benchmarks' own (bench/support)
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
const Scratch kScratch;

struct Note {
    double start, length;  // seconds
    int key, velocity;
};

// A MIDI file of `notes` at 120 bpm (a beat is 0.5 s).
std::string writeMidi(const std::string& name, const std::vector<Note>& notes) {
    const auto path = (kScratch.dir / (name + ".mid")).string();
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    au::MusicTrack track;
    au::MusicSequenceNewTrack(sequence, &track);
    for (const Note& n : notes) {
        au::MIDINoteMessage m{};
        m.note = std::uint8_t(n.key);
        m.velocity = std::uint8_t(n.velocity);
        m.duration = float(n.length * 2.0);
        au::MusicTrackNewMIDINoteEvent(track, n.start * 2.0, &m);
    }
    au::MusicSequenceFileCreate(sequence, fnd::URL::fileURL(path), au::kMusicSequenceFile_MIDIType,
                                au::kMusicSequenceFileFlags_EraseFile, 0);
    return path;
}

struct Stereo {
    std::vector<float> left, right, mono;
    double rate = 0;
};

Stereo readWav(const std::string& path) {
    Stereo s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    std::vector<float> frames(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    s.rate = info.samplerate;
    for (sf_count_t i = 0; i < info.frames; ++i) {
        const float l = frames[std::size_t(i * info.channels)];
        const float r = info.channels > 1 ? frames[std::size_t(i * info.channels + 1)] : l;
        s.left.push_back(l), s.right.push_back(r), s.mono.push_back(0.5f * (l + r));
    }
    return s;
}

Stereo renderInstrument(const std::string& midi, double rate) {
    zq::render::RenderOptions options;
    options.midiPath = midi;
    options.outputPath = (kScratch.dir / "instrument.wav").string();
    options.sampleRate = rate;
    options.tailSeconds = 1.0;
    auto summary = zq::render::renderMidiFile(options);
    return summary ? readWav(options.outputPath) : Stereo{};
}

Stereo renderPeer(const std::string& midi, double rate) {
    const std::string wav = (kScratch.dir / "peer.wav").string();
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_settings_setnum(settings, "synth.gain", 1.0);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setstr(settings, "audio.file.name", wav.c_str());
    fluid_settings_setstr(settings, "audio.file.type", "wav");
    fluid_settings_setstr(settings, "audio.file.format", "float");
    fluid_settings_setstr(settings, "player.timing-source", "sample");
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);  // only the piano's samples
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, kSoundFont, 1);
    fluid_player_t* player = new_fluid_player(synth);
    fluid_player_add(player, midi.c_str());
    fluid_file_renderer_t* renderer = new_fluid_file_renderer(synth);
    fluid_player_play(player);
    while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING)
        if (fluid_file_renderer_process_block(renderer) != FLUID_OK) break;
    for (long tail = 0; tail < long(rate); tail += 64) fluid_file_renderer_process_block(renderer);
    delete_fluid_file_renderer(renderer);
    delete_fluid_player(player);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return readWav(wav);
}

// Plays `notes` on a loaded engine at the panel's default controllers, `tail` seconds past the last
// note's end, in 64-frame slices, into `s`, as an offline render does.
constexpr unsigned kEngineSlice = 64;
void playOnEngine(av::SamplerEngine& engine, const std::vector<Note>& notes, double rate, double tail, Stereo& s) {
    constexpr unsigned kSlice = kEngineSlice;
    for (std::uint8_t c : {74, 71, 75, 72}) engine.sendMIDIEvent(0xB0, c, 63);
    struct Ev {
        long frame;
        std::uint8_t status, key, velocity;
    };
    std::vector<Ev> events;
    double end = 0;
    for (const Note& n : notes) {
        events.push_back({std::lround(n.start * rate), 0x90, std::uint8_t(n.key), std::uint8_t(n.velocity)});
        events.push_back({std::lround((n.start + n.length) * rate), 0x80, std::uint8_t(n.key), 0});
        end = std::max(end, n.start + n.length);
    }
    std::stable_sort(events.begin(), events.end(), [](const Ev& a, const Ev& b) { return a.frame < b.frame; });
    std::vector<float> l(kSlice), r(kSlice);
    std::size_t next = 0;
    for (long at = 0; at < long((end + tail) * rate); at += kSlice) {
        while (next < events.size() && events[next].frame < at + long(kSlice))
            engine.sendMIDIEvent(events[next].status, events[next].key, events[next].velocity), ++next;
        au::AudioBufferList abl;
        abl.mNumberBuffers = 2;
        abl.mBuffers[0] = {1, kSlice * 4, l.data()};
        abl.mBuffers[1] = {1, kSlice * 4, r.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(at);
        engine.render(ts, kSlice, nullptr, &abl);
        // An offline render: what the voices asked for is read between render calls (the in-process
        // renderer leaves the cache loading on demand).
        av::SampleCache::shared().readWanted();
        for (unsigned i = 0; i < kSlice; ++i) s.left.push_back(l[i]), s.right.push_back(r[i]), s.mono.push_back(0.5f * (l[i] + r[i]));
    }
}

// The sampler engine alone playing model 30 at the panel's default controllers: the voices before the
// effect chain.
Stereo renderSampler(const std::vector<Note>& notes, double rate) {
    Stereo s;
    s.rate = rate;
    av::SamplerEngine engine;
    if (!engine.allocateRenderResources(rate, kEngineSlice).ok()) return s;
    const fs::path resources = ZQ_STAGED_RESOURCES;
    if (!engine.loadInstrumentFile((resources / "Presets" / "Base Model 30 (RR).aupreset").string(),
                                   (resources / "Sounds").string())
             .ok())
        return s;
    playOnEngine(engine, notes, rate, 1.0, s);
    return s;
}

std::size_t at(const Stereo& s, double seconds) { return std::size_t(seconds * s.rate); }

// One side's figures.
struct Figures {
    double levelSpread = 0, onsetSpread = 0, ownOnsetSpread = 0, softerSteps = 0, velocityRange = 0, chordPeak = 0;
    std::vector<double> fall2[2], fall4[2];  // per held key, first and second strike
    double strikePower[2] = {}, strikeBalance[2] = {}, strikeCentroid[2] = {};  // first 0.3 s, around 2 s
    std::vector<double> fallLate[2][4];       // the same at kLateFallTimes
    std::vector<double> release20[2], release60[2];  // per released key, seconds to -20 and -60 dB
    double pitchSpread = 0, leftRight = 0, rateDifference = 0;
};

const std::vector<int> kHeldKeys = {36, 42, 48, 54, 60, 66, 72, 76, 78, 80, 84};
const double kLateFallTimes[4] = {1, 8, 12, 20};
const std::vector<int> kReleasedKeys = {24, 36, 48, 60, 72, 84, 96};
// Seconds the released notes are held, and after the key-up to the next one (the longest the release is followed).
constexpr double kReleasedHeld = 1.0, kReleaseFollowed = 4.0;
const std::vector<int> kVelocities = {1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 127};

// Every case in one piece, each at its own time, so that a side loads its instrument once per rate.
struct Piece {
    std::vector<Note> notes;
    std::vector<std::string> repeatsUpTo;  // MIDI files of each repeated key alone, strikes 0 ... i
    double repeatsAt[3] = {}, velocityAt = 0, chordAt = 0, pitchAt = 0;
    std::vector<double> heldAt[2], releasedAt[2];
    std::vector<int> pitchKeys, heldKeys;
    int repeats = 8;
    double held = 4.5;
};

Piece makePiece(const std::vector<int>& pitchKeys, const std::vector<int>& heldKeys, int repeats, double held) {
    Piece p;
    p.pitchKeys = pitchKeys, p.heldKeys = heldKeys, p.repeats = repeats, p.held = held;
    double t = 0;
    const int repeatKeys[3] = {48, 60, 72};
    for (int k = 0; k < 3; ++k) {
        p.repeatsAt[k] = t;
        for (int i = 0; i < repeats; ++i) p.notes.push_back({t + 0.6 * i, 0.5, repeatKeys[k], 80});
        t += 0.6 * repeats + 1.5;
    }
    p.velocityAt = t;
    for (std::size_t i = 0; i < kVelocities.size(); ++i) p.notes.push_back({t + 0.6 * double(i), 0.5, 60, kVelocities[i]});
    t += 0.6 * double(kVelocities.size()) + 1.5;
    for (int key : heldKeys)
        for (int strike = 0; strike < 2; ++strike) {
            p.heldAt[strike].push_back(t);
            p.notes.push_back({t, held, key, 80});
            t += held + 1.5;
        }
    for (int key : kReleasedKeys)
        for (int strike = 0; strike < 2; ++strike) {
            p.releasedAt[strike].push_back(t);
            p.notes.push_back({t, kReleasedHeld, key, 100});
            t += kReleasedHeld + kReleaseFollowed + 0.5;
        }
    p.chordAt = t;
    for (int key : {36, 48, 55, 60, 64, 67, 72, 84}) p.notes.push_back({t, 2.0, key, 127});
    t += 3.5;
    p.pitchAt = t;
    for (std::size_t i = 0; i < pitchKeys.size(); ++i) p.notes.push_back({t + 2.5 * double(i), 2.3, pitchKeys[i], 80});
    return p;
}

std::vector<Note> pitchNotes(const Piece& p) {
    std::vector<Note> notes;
    for (std::size_t i = 0; i < p.pitchKeys.size(); ++i) notes.push_back({2.5 * double(i), 2.3, p.pitchKeys[i], 80});
    return notes;
}

// Key `k` of the piece's repeated notes alone, strikes 0 ... `upTo`, from the start.
std::vector<Note> repeatNotes(const Piece& p, int k, int upTo) {
    std::vector<Note> notes;
    for (const Note& n : p.notes)
        if (n.start >= p.repeatsAt[k] - 1e-9 && n.start < p.repeatsAt[k] + 0.6 * (upTo + 0.5))
            notes.push_back({n.start - p.repeatsAt[k], n.length, n.key, n.velocity});
    return notes;
}

// The largest spread over the repeated keys of the onsets of each strike's own sound: the render of the
// key's strikes up to it less the render of the strikes before it (each key on its own, since the keys
// share a sampler's round robin).
template <typename Render>
double ownOnsetSpread(Render&& render, const Piece& p) {
    double spread = 0;
    for (int k = 0; k < 3; ++k) {
        double first = 1e9, last = -1e9;
        Stereo before;
        for (int i = 0; i < p.repeats; ++i) {
            Stereo with = render(p.repeatsUpTo[std::size_t(k * p.repeats + i)], kRate);
            const std::size_t from = at(with, 0.6 * i), n = at(with, 0.5);
            if (with.mono.size() < from + n) return -1;
            std::vector<float> own(with.mono.begin() + std::ptrdiff_t(from), with.mono.begin() + std::ptrdiff_t(from + n));
            for (std::size_t j = 0; j < n && from + j < before.mono.size(); ++j) own[j] -= before.mono[from + j];
            const double onset = double(an::onsetFrames(own, 0, n));
            first = std::min(first, onset), last = std::max(last, onset);
            if (std::getenv("ZQ_BENCH_VERBOSE")) fmt::print(stderr, "repeat {} {}: own sound's onset {}\n", k, i, onset);
            before = std::move(with);
        }
        spread = std::max(spread, last - first);
    }
    return spread;
}

template <typename Render>
Figures measure(Render&& render, const Piece& p, const std::string& piecePath, const std::string& pitchPath) {
    Figures f;
    const Stereo s = render(piecePath, kRate);
    if (s.mono.empty()) return f;
    f.ownOnsetSpread = ownOnsetSpread(render, p);
    for (int k = 0; k < 3; ++k) {
        double lo = 1e9, hi = -1e9, first = 1e9, last = -1e9;
        for (int i = 0; i < p.repeats; ++i) {
            const double start = p.repeatsAt[k] + 0.6 * i;
            const double level = an::levelDB(s.mono, at(s, start), at(s, 0.3));
            const double onset = double(an::onsetFrames(s.mono, at(s, start), at(s, 0.5)));
            lo = std::min(lo, level), hi = std::max(hi, level);
            first = std::min(first, onset), last = std::max(last, onset);
            if (std::getenv("ZQ_BENCH_VERBOSE")) fmt::print(stderr, "repeat {} {}: {:.2f} dB, onset {}\n", k, i, level, onset);
        }
        f.levelSpread = std::max(f.levelSpread, hi - lo);
        f.onsetSpread = std::max(f.onsetSpread, last - first);
    }
    std::vector<double> level;
    for (std::size_t i = 0; i < kVelocities.size(); ++i)
        level.push_back(an::levelDB(s.mono, at(s, p.velocityAt + 0.6 * double(i)), at(s, 0.3)));
    for (std::size_t i = 1; i < level.size(); ++i) f.softerSteps += level[i] < level[i - 1];
    f.velocityRange = std::max(level.back(), -120.0) - std::max(level.front(), -120.0);  // silence as -120 dB
    for (int strike = 0; strike < 2; ++strike)
        for (double start : p.heldAt[strike]) {
            f.fall2[strike].push_back(an::fallDB(s.mono, at(s, start), 2.0, s.rate));
            f.fall4[strike].push_back(p.held >= 4.1 ? an::fallDB(s.mono, at(s, start), 4.0, s.rate) : 0);
            for (int i = 0; i < 4; ++i)
                f.fallLate[strike][i].push_back(p.held >= kLateFallTimes[i] + 0.1 ? an::fallDB(s.mono, at(s, start), kLateFallTimes[i], s.rate) : 0);
        }
    for (int strike = 0; strike < 2; ++strike)
        for (double start : p.releasedAt[strike]) {
            const std::size_t up = at(s, start + kReleasedHeld);
            f.release20[strike].push_back(an::releaseSeconds(s.mono, up, 20.0, s.rate, kReleaseFollowed));
            f.release60[strike].push_back(an::releaseSeconds(s.mono, up, 60.0, s.rate, kReleaseFollowed));
        }
    for (std::size_t k = 0; k < p.heldAt[0].size() && k < p.heldAt[1].size(); ++k)
        for (int w = 0; w < 2; ++w) {
            const double from = w == 0 ? 0.0 : 1.85;
            const an::StereoFigures a = an::stereoFigures(s.left, s.right, at(s, p.heldAt[0][k] + from), at(s, 0.3), s.rate);
            const an::StereoFigures b = an::stereoFigures(s.left, s.right, at(s, p.heldAt[1][k] + from), at(s, 0.3), s.rate);
            f.strikePower[w] = std::max(f.strikePower[w], std::fabs(a.powerDB - b.powerDB));
            f.strikeBalance[w] = std::max(f.strikeBalance[w], std::fabs(a.balanceDB - b.balanceDB));
            f.strikeCentroid[w] = std::max(f.strikeCentroid[w], 100.0 * std::fabs(a.centroidHz - b.centroidHz) /
                                                                    std::max(1.0, std::min(a.centroidHz, b.centroidHz)));
            if (std::getenv("ZQ_BENCH_VERBOSE"))
                fmt::print(stderr, "held key {} {}: power {:.2f} / {:.2f} dB, balance {:+.2f} / {:+.2f} dB, centroid {:.0f} / {:.0f} Hz\n",
                           p.heldKeys[k], w ? "at 2 s" : "first 0.3 s", a.powerDB, b.powerDB, a.balanceDB, b.balanceDB, a.centroidHz,
                           b.centroidHz);
        }
    float peak = 0;
    for (std::size_t i = at(s, p.chordAt); i < at(s, p.chordAt + 2.5) && i < s.left.size(); ++i)
        peak = std::max({peak, std::fabs(s.left[i]), std::fabs(s.right[i])});
    f.chordPeak = 20.0 * std::log10(std::max(1e-9f, peak));
    // Pitch at 48 kHz from the piece; at 44.1 and 96 kHz from the held notes alone.
    std::vector<double> centre[3];
    for (std::size_t i = 0; i < p.pitchKeys.size(); ++i) {
        const int key = p.pitchKeys[i];
        const std::size_t from = at(s, p.pitchAt + 2.5 * double(i));
        f.pitchSpread = std::max(f.pitchSpread, an::pitchSpreadCents(s.mono, from, 2.1, key, s.rate));
        f.leftRight = std::max(f.leftRight, std::fabs(an::pitchCents(s.left, from + at(s, 0.1), at(s, 1.0), key, s.rate) -
                                                      an::pitchCents(s.right, from + at(s, 0.1), at(s, 1.0), key, s.rate)));
        centre[1].push_back(an::pitchCents(s.mono, from + at(s, 0.1), at(s, 1.0), key, s.rate));
    }
    for (int r : {0, 2}) {
        const Stereo other = render(pitchPath, r == 0 ? 44100.0 : 96000.0);
        for (std::size_t i = 0; i < p.pitchKeys.size() && !other.mono.empty(); ++i)
            centre[r].push_back(an::pitchCents(other.mono, at(other, 2.5 * double(i) + 0.1), at(other, 1.0), p.pitchKeys[i], other.rate));
    }
    for (std::size_t i = 0; i < p.pitchKeys.size() && i < centre[0].size() && i < centre[2].size(); ++i)
        f.rateDifference = std::max({f.rateDifference, std::fabs(centre[0][i] - centre[1][i]), std::fabs(centre[2][i] - centre[1][i])});
    return f;
}

void BM_VoicingAgainstFluidSynth(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});
    std::vector<int> pitchKeys;
    for (int key = 45; key <= 81; key += smoke() ? 12 : 1) pitchKeys.push_back(key);
    Piece piece = makePiece(pitchKeys, smoke() ? std::vector<int>{36, 60} : kHeldKeys, smoke() ? 4 : 8, smoke() ? 2.2 : 20.5);
    std::map<std::string, std::vector<Note>> files;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < piece.repeats; ++i) {
            piece.repeatsUpTo.push_back(writeMidi(fmt::format("repeats-{}-{}", k, i), repeatNotes(piece, k, i)));
            files[piece.repeatsUpTo.back()] = repeatNotes(piece, k, i);
        }
    const std::string piecePath = writeMidi("piece", piece.notes), pitchPath = writeMidi("pitch", pitchNotes(piece));
    files[piecePath] = piece.notes, files[pitchPath] = pitchNotes(piece);
    const double held = piece.held;
    // The model's samples stay in the shared cache for the whole run, so every render of the
    // instrument finds them loaded.
    av::SamplerEngine keeper;
    const fs::path resources = ZQ_STAGED_RESOURCES;
    if (!keeper.allocateRenderResources(kRate, 64).ok() ||
        !keeper.loadInstrumentFile((resources / "Presets" / "Base Model 30 (RR).aupreset").string(), (resources / "Sounds").string()).ok()) {
        state.SkipWithError("model 30 does not load");
        return;
    }
    // The sampler engine alone plays the same notes: the voices before the effect chain.
    auto renderDry = [&](const std::string& path, double rate) { return renderSampler(files[path], rate); };
    Figures ours, dry, peer;
    for (auto _ : state) {
        ours = measure(renderInstrument, piece, piecePath, pitchPath);
        dry = measure(renderDry, piece, piecePath, pitchPath);
        peer = measure(renderPeer, piece, piecePath, pitchPath);
    }
    // "<figure>": the instrument; "<figure>_sampler": the sampler engine alone; "<figure>_peer": FluidSynth.
    auto counter = [&](const std::string& name, double Figures::*field) {
        state.counters[name] = ours.*field;
        state.counters[name + "_sampler"] = dry.*field;
        state.counters[name + "_peer"] = peer.*field;
    };
    counter("repeat_level_spread_dB", &Figures::levelSpread);
    counter("repeat_onset_spread_frames", &Figures::onsetSpread);
    counter("repeat_own_onset_spread_frames", &Figures::ownOnsetSpread);
    counter("velocity_softer_steps", &Figures::softerSteps);
    counter("velocity_range_dB", &Figures::velocityRange);
    // Each held key's first strike, and the largest difference from the peer over both strikes (each
    // round-robin alternate) at 2 s and 4 s.
    auto largest = [&](const Figures& f) {
        double d = 0;
        for (int strike = 0; strike < 2; ++strike)
            for (std::size_t k = 0; k < f.fall2[strike].size() && k < peer.fall2[strike].size(); ++k)
                d = std::max({d, std::fabs(f.fall2[strike][k] - peer.fall2[strike][k]), std::fabs(f.fall4[strike][k] - peer.fall4[strike][k])});
        return d;
    };
    // The same over the whole note (1, 2, 4, 8, 12 and 20 s), falls below -60 dB counted as -60 dB (gone).
    auto largestOverTheNote = [&](const Figures& f) {
        double d = largest(f);
        auto gone = [](double x) { return std::max(-60.0, x); };
        for (int strike = 0; strike < 2; ++strike)
            for (int i = 0; i < 4; ++i)
                for (std::size_t k = 0; k < f.fallLate[strike][i].size() && k < peer.fallLate[strike][i].size(); ++k)
                    if (held >= kLateFallTimes[i] + 0.1)
                        d = std::max(d, std::fabs(gone(f.fallLate[strike][i][k]) - gone(peer.fallLate[strike][i][k])));
        return d;
    };
    // The release times' largest ratio to the peer's over both strikes (1.3: 30 % longer or shorter).
    auto releaseRatio = [&](const Figures& f) {
        double r = 1;
        for (int strike = 0; strike < 2; ++strike)
            for (std::size_t k = 0; k < f.release20[strike].size() && k < peer.release20[strike].size(); ++k)
                for (auto [mine, theirs] : {std::make_pair(f.release20[strike][k], peer.release20[strike][k]),
                                            std::make_pair(f.release60[strike][k], peer.release60[strike][k])})
                    if (mine > 0 && theirs > 0) r = std::max({r, mine / theirs, theirs / mine});
        return r;
    };
    if (std::getenv("ZQ_BENCH_VERBOSE"))
        for (int strike = 0; strike < 2; ++strike) {
            for (std::size_t k = 0; k < piece.heldKeys.size() && k < dry.fallLate[strike][0].size() && k < peer.fallLate[strike][0].size(); ++k)
                for (int i = 0; i < 4; ++i)
                    fmt::print(stderr, "held key {} strike {}: {} s {:.1f} / {:.1f} / {:.1f} dB (ours / sampler / peer)\n", piece.heldKeys[k],
                               strike, kLateFallTimes[i], ours.fallLate[strike][i][k], dry.fallLate[strike][i][k], peer.fallLate[strike][i][k]);
            for (std::size_t k = 0; k < kReleasedKeys.size() && k < dry.release20[strike].size() && k < peer.release20[strike].size(); ++k)
                fmt::print(stderr, "released key {} strike {}: -20 dB {:.3f} / {:.3f} / {:.3f} s, -60 dB {:.3f} / {:.3f} / {:.3f} s\n",
                           kReleasedKeys[k], strike, ours.release20[strike][k], dry.release20[strike][k], peer.release20[strike][k],
                           ours.release60[strike][k], dry.release60[strike][k], peer.release60[strike][k]);
        }
    state.counters["fall_whole_note_largest_difference_dB"] = largestOverTheNote(ours);
    state.counters["fall_whole_note_largest_difference_dB_sampler"] = largestOverTheNote(dry);
    state.counters["release_largest_ratio"] = releaseRatio(ours);
    state.counters["release_largest_ratio_sampler"] = releaseRatio(dry);
    for (std::size_t k = 0; k < kReleasedKeys.size() && k < ours.release20[0].size() && k < dry.release20[0].size() && k < peer.release20[0].size(); ++k) {
        const std::string key = std::to_string(kReleasedKeys[k]);
        for (auto [name, field] : {std::make_pair("release_20dB_key", &Figures::release20), std::make_pair("release_60dB_key", &Figures::release60)}) {
            state.counters[name + key + "_s"] = (ours.*field)[0][k];
            state.counters[name + key + "_s_sampler"] = (dry.*field)[0][k];
            state.counters[name + key + "_s_peer"] = (peer.*field)[0][k];
        }
    }
    // The release of a low, a middle and an upper key through the samplers beside the recordings played
    // plainly, first alternate (both are in the counters and, with ZQ_BENCH_VERBOSE, above).
    for (int key : {36, 60, 84}) {
        const auto at = std::find(kReleasedKeys.begin(), kReleasedKeys.end(), key);
        const std::size_t k = std::size_t(at - kReleasedKeys.begin());
        if (k >= dry.release60[0].size() || k >= peer.release60[0].size()) continue;
        fmt::print(stderr, "release of key {} (velocity 100, held {} s) to -20 / -60 dB: samplers {:.3f} / {:.3f} s, plainly {:.3f} / {:.3f} s\n",
                   key, kReleasedHeld, dry.release20[0][k], dry.release60[0][k], peer.release20[0][k], peer.release60[0][k]);
    }
    if (std::getenv("ZQ_BENCH_VERBOSE"))
        for (int strike = 0; strike < 2; ++strike)
            for (std::size_t k = 0; k < piece.heldKeys.size() && k < dry.fall2[strike].size() && k < peer.fall2[strike].size(); ++k)
                fmt::print(stderr, "held key {} strike {}: 2 s {:.1f} / {:.1f} / {:.1f} dB, 4 s {:.1f} / {:.1f} / {:.1f} dB (ours / sampler / peer)\n",
                           piece.heldKeys[k], strike, ours.fall2[strike][k], dry.fall2[strike][k], peer.fall2[strike][k],
                           ours.fall4[strike][k], dry.fall4[strike][k], peer.fall4[strike][k]);
    state.counters["fall_largest_difference_dB"] = largest(ours);
    state.counters["fall_largest_difference_dB_sampler"] = largest(dry);
    for (std::size_t k = 0; k < piece.heldKeys.size() && k < ours.fall2[0].size() && k < dry.fall2[0].size() && k < peer.fall2[0].size(); ++k) {
        const std::string key = std::to_string(piece.heldKeys[k]);
        state.counters["fall_2s_key" + key + "_dB"] = ours.fall2[0][k];
        state.counters["fall_2s_key" + key + "_dB_sampler"] = dry.fall2[0][k];
        state.counters["fall_2s_key" + key + "_dB_peer"] = peer.fall2[0][k];
        for (int i = 0; i < 4; ++i) {
            if (held < kLateFallTimes[i] + 0.1) continue;
            const std::string name = fmt::format("fall_{}s_key{}_dB", kLateFallTimes[i], key);
            state.counters[name] = ours.fallLate[0][i][k];
            state.counters[name + "_sampler"] = dry.fallLate[0][i][k];
            state.counters[name + "_peer"] = peer.fallLate[0][i][k];
        }
        if (held < 4.1) continue;
        state.counters["fall_4s_key" + key + "_dB"] = ours.fall4[0][k];
        state.counters["fall_4s_key" + key + "_dB_sampler"] = dry.fall4[0][k];
        state.counters["fall_4s_key" + key + "_dB_peer"] = peer.fall4[0][k];
    }
    // The two strikes of the held keys against each other: "_0s" over the first 0.3 s, "_2s" around 2 s.
    for (int w = 0; w < 2; ++w) {
        const std::string when = w == 0 ? "_0s" : "_2s";
        for (const auto& [name, field] : {std::make_pair("strike_power_difference_dB", &Figures::strikePower),
                                          std::make_pair("strike_balance_difference_dB", &Figures::strikeBalance),
                                          std::make_pair("strike_centroid_difference_pct", &Figures::strikeCentroid)}) {
            state.counters[name + when] = (ours.*field)[w];
            state.counters[name + when + "_sampler"] = (dry.*field)[w];
            state.counters[name + when + "_peer"] = (peer.*field)[w];
        }
    }
    counter("pitch_spread_cents", &Figures::pitchSpread);
    counter("left_right_cents", &Figures::leftRight);
    counter("rate_difference_cents", &Figures::rateDifference);
    counter("chord_peak_dBFS", &Figures::chordPeak);
    fnd::Log::setSink({});
}
BENCHMARK(BM_VoicingAgainstFluidSynth)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Held notes over the keyboard and the velocities, and the layer switches of every model ----
// BM_HeldNotesOverKeysAndVelocities: the sampler engine alone (models 30, 10 and 20, the panel's controller
// values) at sampler velocity v beside FluidSynth playing the bank's patch the model is made from at v, each
// note held alone: the fall at 1, 2 and 4 s against the level over 0.3-0.6 s (as the held-note tests measure
// it), keys 36-96 every sixth, velocities 10-127 every eighth, 127 and both sides of every switch of the
// bank's zones at that key. It prints model 30's grid and each model's worst cells; a cell counts where the
// bank's note is above -100 dBFS there. Counters: "grid_largest_difference_dB" and "grid_cells_beyond_3dB"
// over the cells that count, "grid_cells" (model 30; "_10", "_20" the others'). Then a line per model: where
// its zones switch from one recording to another, key by key, beside where the banks' patches it is made
// from switch.

constexpr double kGridHeld = 4.5;
const double kGridTimes[3] = {1, 2, 4};
constexpr double kGridToleranceDB = 3, kGridFloorDBFS = -100;

// The grid's velocities at `key` of the bank's patch.
std::vector<int> gridVelocities(const av::SoundFontPatch& patch, int key) {
    std::set<int> v;
    for (int velocity = 10; velocity <= 127; velocity += 8) v.insert(velocity);
    v.insert(127);
    for (const av::SoundFontZone& z : patch.zones)
        if (key >= z.minKey && key <= z.maxKey)
            for (int edge : {z.minVel - 1, z.minVel, z.maxVel, z.maxVel + 1})
                if (edge >= 10 && edge <= 127) v.insert(edge);
    return {v.begin(), v.end()};
}

// One note held alone on the engine: the mono sum over `seconds`.
std::vector<float> heldOnEngine(av::SamplerEngine& engine, int key, int velocity, double seconds) {
    Stereo s;
    s.rate = kRate;
    playOnEngine(engine, {{0, seconds, key, velocity}}, kRate, 0.0, s);
    engine.reset();
    return s.mono;
}

struct GridCell {
    int key, velocity;
    double ours[3], bank[3], bankDBFS[3];
    bool counts(int t) const { return bankDBFS[t] > kGridFloorDBFS; }
    double difference(int t) const { return counts(t) ? std::fabs(ours[t] - bank[t]) : 0.0; }
    double worst() const { return std::max({difference(0), difference(1), difference(2)}); }
};

// The grid of one recorded model against the bank's patch it is made from.
std::vector<GridCell> heldNoteGrid(const std::string& model, int bank, int program, an::BankPeer& peer) {
    std::vector<GridCell> grid;
    const auto patch = an::readPatch(an::BankPeer::kBanks[bank], program);
    av::SamplerEngine engine;
    const fs::path resources = ZQ_STAGED_RESOURCES;
    if (!peer.has(bank) || !patch || !engine.allocateRenderResources(kRate, kEngineSlice).ok() ||
        !engine.loadInstrumentFile((resources / "Presets" / (model + ".aupreset")).string(), (resources / "Sounds").string()).ok())
        return grid;
    const std::vector<int> keys = smoke() ? std::vector<int>{60, 90} : std::vector<int>{36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96};
    const std::size_t frames = std::size_t(kGridHeld * kRate);
    for (int key : keys)
        for (int velocity : smoke() ? std::vector<int>{34, 106, 108} : gridVelocities(*patch, key)) {
            const std::vector<float> ours = heldOnEngine(engine, key, velocity, kGridHeld);
            const std::vector<float> theirs = peer.play(bank, program, key, velocity, frames, frames);
            GridCell c{key, velocity, {}, {}, {}};
            for (int t = 0; t < 3; ++t) {
                c.ours[t] = an::fallDB(ours, 0, kGridTimes[t], kRate);
                c.bank[t] = an::fallDB(theirs, 0, kGridTimes[t], kRate);
                c.bankDBFS[t] = an::levelDB(theirs, std::size_t((kGridTimes[t] - 0.05) * kRate), std::size_t(0.1 * kRate));
            }
            grid.push_back(c);
        }
    return grid;
}

void BM_HeldNotesOverKeysAndVelocities(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});
    an::BankPeer peer(kRate);
    struct GridModel {
        const char* model;
        int bank, program;
    };
    // The default model in full; the other recorded models' worst cells (the smoke run: the default model alone).
    const GridModel models[] = {{"Base Model 30 (RR)", 0, 0}, {"Base Model 10 (RR)", 0, 1}, {"Base Model 20 (RR)", 1, 0}};
    std::vector<std::vector<GridCell>> grids;
    for (auto _ : state) {
        grids.clear();
        for (const GridModel& m : models)
            if (!smoke() || grids.empty()) grids.push_back(heldNoteGrid(m.model, m.bank, m.program, peer));
    }
    if (grids.empty() || grids[0].empty()) {
        state.SkipWithError("no bank or no model 30");
        return;
    }
    // With ZQ_BENCH_VERBOSE, the other models' grids in full too.
    for (std::size_t g = 0; g < (std::getenv("ZQ_BENCH_VERBOSE") ? grids.size() : 1); ++g) {
        fmt::print(stderr, "held notes, {}'s sampler engine at velocity v against the bank at v: fall (dB) at 1 / 2 / 4 s, ours : bank's\n",
                   models[g].model);
        for (const GridCell& c : grids[g]) {
            std::string row = fmt::format("  key {:3} v {:3}", c.key, c.velocity);
            for (int t = 0; t < 3; ++t)
                row += fmt::format(" | {:6.1f} : {:6.1f}{}", c.ours[t], c.bank[t],
                                   !c.counts(t) ? " (below -100 dBFS)" : c.difference(t) > kGridToleranceDB ? " *" : "");
            fmt::print(stderr, "{}\n", row);
        }
    }
    for (std::size_t g = 0; g < grids.size(); ++g) {
        std::vector<GridCell> worst = grids[g];
        std::sort(worst.begin(), worst.end(), [](const GridCell& a, const GridCell& b) { return a.worst() > b.worst(); });
        worst.resize(std::min<std::size_t>(worst.size(), 12));
        std::string line;
        for (const GridCell& c : worst) line += fmt::format(" key {} v {} {:.1f} dB;", c.key, c.velocity, c.worst());
        fmt::print(stderr, "worst cells of {}:{}\n", models[g].model, line);
        double largest = 0, beyond = 0;
        for (const GridCell& c : grids[g]) largest = std::max(largest, c.worst()), beyond += c.worst() > kGridToleranceDB;
        const std::string suffix = g == 0 ? "" : fmt::format("_{}", std::string(models[g].model).substr(11, 2));
        state.counters["grid_largest_difference_dB" + suffix] = largest;
        state.counters["grid_cells_beyond_3dB" + suffix] = beyond;
        state.counters["grid_cells" + suffix] = double(grids[g].size());
    }
    // The layer switches of every model beside its banks'.
    const fs::path resources = ZQ_STAGED_RESOURCES;
    const auto sets = an::recordedSetSwitches(fs::path(an::BankPeer::kBanks[0]).parent_path().string());
    for (const zq::tools::ModelEntry& model : zq::tools::modelTable()) {
        const auto preset = fnd::PropertyList::readFile((resources / "Presets" / (model.name + ".aupreset")).string());
        const auto banks = an::modelBankSwitches(model, sets);
        if (!preset.ok() || !banks) continue;
        const an::LayerSwitches ours = an::presetSwitches(*preset);
        std::string line = fmt::format("layer switches, {}{}:", model.name,
                                       model.primarySet == 3 || model.secondarySet == 3 ? " (and the tone model's own layers)" : "");
        for (int from = 21; from <= 108;) {
            int to = from;
            while (to + 1 <= 108 && ours[std::size_t(to + 1)] == ours[std::size_t(from)] &&
                   (*banks)[std::size_t(to + 1)] == (*banks)[std::size_t(from)])
                ++to;
            line += fmt::format(" keys {}-{} {} (bank {}){};", from, to, an::describe(ours[std::size_t(from)]),
                                an::describe((*banks)[std::size_t(from)]), ours[std::size_t(from)] == (*banks)[std::size_t(from)] ? "" : " DIFFERENT");
            from = to + 1;
        }
        fmt::print(stderr, "{}\n", line);
    }
    fnd::Log::setSink({});
}
BENCHMARK(BM_HeldNotesOverKeysAndVelocities)->Iterations(1)->Unit(benchmark::kSecond);


// ---- The tone model (models 4, 40-44) and its fusions with the recorded sets (14, 24, 34) ----
// Through the sampler engine at the panel's controllers (the samplers' sum, before the effect chain):
// - "tone_chord_peak_dBFS_<model>": the louder of both alternates' peaks of three eight-note chords at
//   velocity 127 (spread from key 36, close from key 72, low from key 24); "_peer": FluidSynth's grand
//   playing the same chords;
// - "tone_fall_<t>s_key<k>_dB": model 40's held note (velocity 80) at 0.3, 1, 2, 4, 8 and 12 s against its
//   level at 0.2 s (0.2 s RMS), with "_documented", the envelope's 80 dB over toneFadeSeconds(key);
// - "tone_fusion_margin_dB_<model>": how far the tone part stays below the recorded part at least (each
//   part alone, keys 36, 60 and 84, velocity 80, both alternates, every 0.2 s to 12 s).

// The notes (and, before each, nothing) through one model; the engine's zones filtered by `keep` on the
// zone's name when given.
Stereo renderToneModel(const std::string& model, const std::vector<Note>& notes, int keepTone = -1) {
    Stereo s;
    s.rate = kRate;
    av::SamplerEngine engine;
    if (!engine.allocateRenderResources(kRate, kEngineSlice).ok()) return s;
    const fs::path resources = ZQ_STAGED_RESOURCES;
    std::string preset = (resources / "Presets" / (model + ".aupreset")).string();
    if (keepTone >= 0) {
        auto value = fnd::PropertyList::readFile(preset);
        if (!value.ok()) return s;
        for (auto& layer : *value->find("Instrument")->find("Layers")->array()) {
            fnd::PlistArray kept;
            for (const auto& zone : *layer.find("Zones")->array())
                if ((zone.find("name")->string()->find("-dark-") != std::string::npos) == (keepTone == 1)) kept.push_back(zone);
            (*layer.dictionary())["Zones"] = kept;
        }
        preset = (kScratch.dir / fmt::format("{} {}.aupreset", model, keepTone)).string();
        if (!fnd::PropertyList::writeFile(*value, preset).ok()) return s;
    }
    if (!engine.loadInstrumentFile(preset, (resources / "Sounds").string()).ok()) return s;
    playOnEngine(engine, notes, kRate, 0.5, s);
    return s;
}

double peakDB(const Stereo& s) {
    float peak = 1e-9f;
    for (const auto* channel : {&s.left, &s.right})
        for (float v : *channel) peak = std::max(peak, std::fabs(v));
    return 20.0 * std::log10(peak);
}

// 0.2 s RMS (mono, dB) centred `seconds` after `start`.
double toneLevelAt(const Stereo& s, double start, double seconds) {
    return an::levelDB(s.mono, at(s, start + std::max(0.0, seconds - 0.1)), at(s, 0.2));
}

void BM_ToneModelChordAndFall(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});
    const std::vector<std::vector<int>> chords = {{36, 48, 55, 60, 64, 67, 72, 84},
                                                  {72, 76, 79, 84, 88, 91, 96, 100},
                                                  {24, 31, 36, 40, 43, 48, 52, 55}};
    // Each chord twice (both alternates), 2 s apart.
    std::vector<Note> chordNotes;
    for (std::size_t c = 0; c < chords.size(); ++c)
        for (int strike = 0; strike < 2; ++strike)
            for (int key : chords[c]) chordNotes.push_back({double(c * 2 + std::size_t(strike)) * 2.0, 1.5, key, 127});
    const double held = smoke() ? 4.2 : 12.2;
    const std::vector<int> heldKeys = {36, 60, 84};
    std::vector<Note> heldNotes;
    for (std::size_t k = 0; k < heldKeys.size(); ++k)
        for (int strike = 0; strike < 2; ++strike)
            heldNotes.push_back({double(k * 2 + std::size_t(strike)) * (held + 0.5), held, heldKeys[k], 80});
    const std::vector<std::string> chordModels = {"Base Model 04", "Base Model 40 (RR)", "Fusion Model 44 (RR)",
                                                  "Fusion Model 14 (RR)", "Fusion Model 24 (RR)", "Fusion Model 34 (RR)"};
    for (auto _ : state) {
        for (const std::string& model : chordModels)
            state.counters["tone_chord_peak_dBFS_" + model.substr(model.find("Model ") + 6, 2)] = peakDB(renderToneModel(model, chordNotes));
        state.counters["tone_chord_peak_dBFS_peer"] = peakDB(renderPeer(writeMidi("tone-chords", chordNotes), kRate));
        const Stereo fall = renderToneModel("Base Model 40 (RR)", heldNotes);
        for (std::size_t k = 0; k < heldKeys.size(); ++k)
            for (double t : {0.3, 1.0, 2.0, 4.0, 8.0, 12.0}) {
                if (t > held - 0.1) continue;
                const double start = double(k * 2) * (held + 0.5);
                const std::string name = fmt::format("tone_fall_{}s_key{}_dB", t, heldKeys[k]);
                state.counters[name] = toneLevelAt(fall, start, t) - toneLevelAt(fall, start, 0.2);
                const double fade = zq::tools::toneFadeSeconds(heldKeys[k]);
                state.counters[name + "_documented"] = -zq::tools::kToneFadeDB * (std::min(t, fade) - 0.2) / fade;
            }
        for (const char* model : {"Fusion Model 14 (RR)", "Fusion Model 24 (RR)", "Fusion Model 34 (RR)"}) {
            const Stereo recorded = renderToneModel(model, heldNotes, 0), tone = renderToneModel(model, heldNotes, 1);
            double margin = 100;
            for (std::size_t n = 0; n < heldNotes.size(); ++n)
                for (double t = 0.1; t < held - 0.1; t += 0.2)
                    if (toneLevelAt(tone, heldNotes[n].start, t) > -120)  // not yet faded away
                        margin = std::min(margin, toneLevelAt(recorded, heldNotes[n].start, t) - toneLevelAt(tone, heldNotes[n].start, t));
            state.counters[fmt::format("tone_fusion_margin_dB_{}", std::string(model).substr(13, 2))] = margin;
        }
    }
    fnd::Log::setSink({});
}
BENCHMARK(BM_ToneModelChordAndFall)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
