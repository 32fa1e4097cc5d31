/*
 * Plays a loaded instrument from MIDI and hands instruments between the loading threads and the
 * render thread without a lock on the render side. A load builds the instrument under
 * `stateMutex_` and leaves it in the single slot `next_`; the next `render` takes it from there
 * and lets the old one fade out. Once silent, the old one goes through the `retired` queue back to
 * the loading side, which deletes it at the next load. Gain, pan, tuning and reset requests cross
 * as atomics, MIDI through the event queue. `allocateRenderResources` must succeed before `render`
 * does anything.
 */
#include "platform/avfoundation/sampler/SamplerEngine.h"

#include <malloc.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>

#include "platform/avfoundation/sampler/SamplerEventQueue.h"
#include "platform/avfoundation/sampler/SamplerMidiState.h"
#include "platform/avfoundation/sampler/SamplerVoicePool.h"
#include "platform/foundation/ScopedFlushDenormals.h"

namespace av {

// The render side of the engine: the instrument playing and those fading out, the MIDI state, the
// voices and the mix. Only `render` and the life cycle calls touch it.
struct SamplerEngine::Impl {
    SamplerInstrument* active = nullptr;  // render-owned
    // Previous instruments whose voices are fading out, oldest first. Loads in quick succession can
    // leave several fading at once; only when all slots are taken is the oldest cut short.
    std::array<SamplerInstrument*, 8> fading{};
    // Filled by `render` and emptied by `collectGarbage`. This queue type allows one thread
    // writing and one reading at a time, so neither end may be used from two threads at once.
    moodycamel::ReaderWriterQueue<SamplerInstrument*> retired{64};
    SamplerEventQueue events;
    SamplerMidiState midi;
    SamplerVoicePool voices;
    VoiceContext context{&midi};
    // `mixL` and `mixR` collect the voices of a slice; `ownL` and `ownR` are lent to a caller that
    // brings no buffers. All four hold `maxFrames_` values, so rendering needs no allocation for
    // them.
    std::vector<float> mixL, mixR, ownL, ownR;

    // Stops the voices of `inst` and hands it to the collector.
    void retire(SamplerInstrument* inst) {
        if (!inst) return;
        // Must come before the enqueue: from then on the collector may delete the instrument at
        // any moment, and no voice may still be reading it.
        voices.stopInstrument(inst);
        // The queue was sized for far more swaps than a collector lets pile up; should it ever be
        // full the instrument is leaked rather than freed on the render thread.
        retired.try_enqueue(inst);
    }

    // ---- the stages of a slice ------------------------------------------------------------------
    void readParameters(const SamplerEngine& owner) {
        // Read once per slice, so all its parts use the same values and a change is heard from the
        // next slice on. The three don't depend on each other, so relaxed loads are enough.
        context.masterGain = owner.masterGain_.load(std::memory_order_relaxed);
        context.stereoPan = owner.stereoPan_.load(std::memory_order_relaxed);
        context.globalTuning = owner.globalTuning_.load(std::memory_order_relaxed);
    }

    // A freshly loaded instrument takes over; the voices of the old one fade out.
    void swapInstrument(SamplerInstrument* fresh) {
        if (!fresh) return;
        // The last slot is about to be overwritten, so its instrument is retired first; otherwise
        // nothing would point to it any more.
        if (fading.back()) retire(fading.back());
        // Moves slots 0 to 6 into 1 to 7. The ranges overlap, so the copy runs from the end; a
        // forward copy would spread slot 0 over all of them.
        std::copy_backward(fading.begin(), fading.end() - 1, fading.end());
        fading.front() = active;
        voices.fastReleaseAll();
        active = fresh;
        voices.restartRoundRobin();
    }

    // Voices, MIDI state and waiting events are cleared together, so that no held pedal or queued
    // note from before the reset carries over into what is played after it.
    void resetVoices() {
        voices.stopAll();
        midi.startAfresh();
        events.dropPending();
    }

    // Renders the slice, split at every event so that each one takes effect on its own frame.
    void renderWithEvents(std::int64_t start, au::AUAudioFrameCount frameCount, int dueCount) {
        // Cleared even when no voice plays, because `render` checks these buffers for silence and
        // `writeOutput` copies them as they are.
        std::fill(mixL.begin(), mixL.begin() + frameCount, 0.0f);
        std::fill(mixR.begin(), mixR.begin() + frameCount, 0.0f);
        int at = 0;
        for (int i = 0; i < dueCount; ++i) {
            const SliceEvent& e = events.due()[i];
            const int offset = int(std::min<std::int64_t>(e.offset, frameCount));
            // With 512 frames and events at 0, 100 and 100, the first plays at once, frames 0 to
            // 99 are rendered, both others play, and the rest after the loop covers 100 to 511.
            // Events on the same frame cause no empty render between them.
            if (offset > at) {
                voices.render(start, at, offset, mixL.data(), mixR.data(), context);
                at = offset;
            }
            play(e.bytes, e.length);
        }
        // Whatever follows the last event, or the whole slice when there was none.
        if (int(frameCount) > at) voices.render(start, at, int(frameCount), mixL.data(), mixR.data(), context);
    }

    // The MIDI state takes every message first, also those that lead to no voice action, so pedal
    // and controller values are current when a later note needs them.
    void play(const std::uint8_t* bytes, int length) {
        const MidiCommand c = midi.take(bytes, length);
        switch (c.action) {
            case VoiceAction::none: break;
            case VoiceAction::noteOn:
                // Without an instrument a note-on is dropped; the other actions work on the voices
                // alone and need none.
                if (active) voices.noteOn(*active, c.channel, c.key, c.velocity, context);
                break;
            case VoiceAction::noteOff: voices.noteOff(c.channel, c.key, midi.sustainPedal(), context); break;
            case VoiceAction::pedalUp: voices.releaseHeld(context); break;
            case VoiceAction::allSoundOff: voices.fastReleaseAll(); break;
            case VoiceAction::allNotesOff: voices.releaseAll(context); break;
        }
    }

    // Instruments whose last voice has faded go to the collector.
    void retireSilentInstruments() {
        // Taken by reference, so the slot can be emptied on handing over; a pointer left there
        // would be retired or deleted a second time. An instrument that had no voices at the swap
        // already leaves in that same slice.
        for (SamplerInstrument*& inst : fading) {
            if (inst && !voices.plays(inst)) {
                retire(inst);
                inst = nullptr;
            }
        }
    }

    // Writes (not adds) the mix into the caller's buffers; buffers with null data get the engine's own.
    void writeOutput(au::AudioBufferList& output, au::AUAudioFrameCount frameCount) {
        const std::uint32_t buffers = std::min(output.mNumberBuffers, au::AudioBufferList::kMaxBuffers);
        for (std::uint32_t b = 0; b < buffers; ++b) {
            au::AudioBuffer& buf = output.mBuffers[b];
            if (!buf.mData) {
                buf.mData = b == 0 ? ownL.data() : ownR.data();
                // Set along with the pointer, since the capacity below is computed from it.
                buf.mDataByteSize = frameCount * sizeof(float);
            }
            float* dst = static_cast<float*>(buf.mData);
            // A buffer shorter than the slice is filled only as far as it goes: 1024 bytes hold
            // 256 floats, so 256 of 512 frames are written.
            const std::uint32_t capacity = std::min<std::uint32_t>(frameCount, buf.mDataByteSize / sizeof(float));
            // A single buffer gets the mean of both sides, so equal left and right keep their
            // level instead of doubling. With several buffers the first gets the left side and all
            // others the right.
            if (buffers == 1) {
                for (std::uint32_t i = 0; i < capacity; ++i) dst[i] = 0.5f * (mixL[i] + mixR[i]);
            } else {
                const std::vector<float>& mix = b == 0 ? mixL : mixR;
                std::copy(mix.begin(), mix.begin() + capacity, dst);
            }
        }
    }
};

SamplerEngine::SamplerEngine() : impl_(std::make_unique<Impl>()) {}

// Rendering must have ended by now. Each instrument is in just one place (retired queue, `next_`,
// `active` or a fading slot), so emptying all four frees each of them once.
SamplerEngine::~SamplerEngine() {
    collectGarbage();
    delete next_.exchange(nullptr);
    delete impl_->active;
    for (SamplerInstrument* inst : impl_->fading) delete inst;
}

fnd::Result<void> SamplerEngine::allocateRenderResources(double sampleRate, au::AUAudioFrameCount maximumFrames) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(sampleRate >= 1000 && sampleRate <= 768000)) {
        return fnd::Error{au::kAudioUnitErr_FormatNotSupported, fmt::format("unsupported sample rate {}", sampleRate)};
    }
    if (maximumFrames == 0 || maximumFrames > 65536) {
        return fnd::Error{au::kAudio_ParamError, fmt::format("unsupported maximum frame count {}", maximumFrames)};
    }
    // Taken back while sizes and buffers change; the release store at the end pairs with the
    // acquire load in `render`, which then sees all of them complete.
    allocated_.store(false, std::memory_order_release);
    sampleRate_ = sampleRate;
    maxFrames_ = maximumFrames;
    Impl& s = *impl_;
    s.context.rate = sampleRate;
    s.mixL.assign(maximumFrames, 0.0f);
    s.mixR.assign(maximumFrames, 0.0f);
    s.ownL.assign(maximumFrames, 0.0f);
    s.ownR.assign(maximumFrames, 0.0f);
    // Voices begun before this call don't carry on at the new rate; the instrument itself stays
    // loaded.
    s.voices.stopAll();
    allocated_.store(true, std::memory_order_release);
    return {};
}

// Only closes the gate: buffers and instrument are kept, and `render` answers with an error until
// the next allocation.
void SamplerEngine::deallocateRenderResources() { allocated_.store(false, std::memory_order_release); }

// Leaves a request that the next `render` carries out, as only that side may touch the voices.
// Several requests before one slice act as one.
void SamplerEngine::reset() { resetRequested_.store(true, std::memory_order_release); }

void SamplerEngine::setMasterGain(float dB) {
    // Clamping would let NaN through, so any value that isn't finite, infinity included, becomes 0
    // dB. Pan and tuning follow the same rule.
    masterGain_.store(std::isfinite(dB) ? std::clamp(dB, -90.0f, 12.0f) : 0.0f, std::memory_order_relaxed);
}
void SamplerEngine::setStereoPan(float pan) {
    stereoPan_.store(std::isfinite(pan) ? std::clamp(pan, -100.0f, 100.0f) : 0.0f, std::memory_order_relaxed);
}
void SamplerEngine::setGlobalTuning(float cents) {
    globalTuning_.store(std::isfinite(cents) ? std::clamp(cents, -2400.0f, 2400.0f) : 0.0f,
                        std::memory_order_relaxed);
}

// Deletes here, on the calling thread, what the render side has let go of. Not for the render
// thread, where freeing memory could take too long.
void SamplerEngine::collectGarbage() {
    SamplerInstrument* old = nullptr;
    while (impl_->retired.try_dequeue(old)) delete old;
}

void SamplerEngine::publish(std::unique_ptr<SamplerInstrument> instrument, const fnd::PlistValue& state) {
    collectGarbage();
    // An instrument still waiting was never seen by the render thread: free it here.
    delete next_.exchange(instrument.release(), std::memory_order_acq_rel);
    // Kept in packed form and unpacked again at every `fullState` call.
    state_ = fnd::PackedPlist(state);
    hasState_ = true;
}

fnd::Result<void> SamplerEngine::loadInstrument(fnd::PlistValue preset, const SampleSearch& search) {
    // Held for the whole build, so loads run one after another and `fullState` waits for a load in
    // progress. The render thread never takes this lock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto built = buildInstrument(std::move(preset), search);
    // Nothing has been published yet, so after a failed build the instrument, the state and both
    // flags are those of the last successful load.
    if (!built) return built.error();
    publish(std::move(built.value().instrument), built.value().state);
    sounding_ = built.value().soundingZones > 0;
    return {};
}

fnd::Result<void> SamplerEngine::loadInstrumentFile(const std::string& path, const std::string& soundsFolder) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    if (extension == ".exs") {
        return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("EXS instruments are not supported: \"{}\"", path)};
    }
    if (extension != ".aupreset") {
        return fnd::Error{au::kAudioUnitErr_InvalidFile,
                          fmt::format("not a sampler preset (unknown extension \"{}\"): \"{}\"", extension, path)};
    }
    // Declared outside the block so that the plist read inside it is destroyed before the memory
    // is trimmed.
    fnd::Result<void> loaded;
    {
        auto plist = fnd::PropertyList::readFile(path);
        if (!plist) {
            // The reason without the path again, when it begins with it.
            std::string why = plist.error().description;
            if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
            return fnd::Error{au::kAudioUnitErr_InvalidFile, fmt::format("cannot read sampler preset \"{}\": {}", path, why)};
        }
        // Made absolute first: the parent of a bare "piano.aupreset" would be an empty path, and
        // no folder to look for samples in.
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(path, ec);
        loaded = loadInstrument(std::move(plist.value()), SampleSearch{(ec ? std::filesystem::path(path) : abs).parent_path().string(),
                                                            soundsFolder});
    }
    // The read preset's many small blocks are free now: the pages they leave empty go back to the system
    // instead of staying resident for the rest of the program.
    ::malloc_trim(0);
    return loaded;
}

fnd::Result<void> SamplerEngine::loadAudioFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return fnd::Error{au::kAudio_ParamError, "no audio files to load"};
    struct File {
        std::string path;
        int root;
    };
    std::vector<File> files;
    std::vector<std::shared_ptr<const SampleData>> held;  // keeps the cache warm until the build
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(paths[i], ec);
        const std::string path = (ec ? std::filesystem::path(paths[i]) : abs).lexically_normal().string();
        auto sample = SampleCache::shared().load(path);
        // One file that can't be read fails the whole call, before anything is built.
        if (!sample) return sample.error();
        held.push_back(sample.value());
        int root = sample.value()->fileRootKey;
        // Without a base note in the file, the first run of digits in its name is taken, three at
        // most: "pad_072" gives 72. "hit808" gives 808, which is no MIDI key, so that file falls
        // back like one without digits to 60 plus its place in the list, at most 127.
        if (root < 0) {
            const std::string name = std::filesystem::path(path).stem().string();
            auto digit = std::find_if(name.begin(), name.end(), [](char c) { return std::isdigit(uint8_t(c)); });
            if (digit != name.end()) {
                int value = 0, count = 0;
                for (auto it = digit; it != name.end() && std::isdigit(uint8_t(*it)) && count < 3; ++it, ++count)
                    value = value * 10 + (*it - '0');
                if (value <= 127) root = value;
            }
        }
        if (root < 0) root = int(std::min<std::size_t>(60 + i, 127));
        files.push_back(File{path, root});
    }
    // The key ranges below need ascending roots; files with equal roots keep the caller's order.
    std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.root < b.root; });
    fnd::PlistDictionary refs;
    fnd::PlistArray zones;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The same number names the file reference and the zone's "waveform", which is how a zone
        // finds its file.
        const std::int64_t uid = kFirstSampleWaveform + std::int64_t(i);
        refs[fmt::format("Sample:{}", uid)] = files[i].path;
        // Neighbours split the keys halfway between their roots, and the outer zones reach 0 and
        // 127. Roots 48, 60 and 72 give 0 to 54, 55 to 66 and 67 to 127.
        const int lo = i == 0 ? 0 : (files[i - 1].root + files[i].root) / 2 + 1;
        const int hi = i + 1 == files.size() ? 127 : (files[i].root + files[i + 1].root) / 2;
        fnd::PlistDictionary zone;
        zone["ID"] = std::int64_t(i);
        zone["enabled"] = true;
        zone["waveform"] = uid;
        zone["name"] = std::filesystem::path(files[i].path).stem().string();
        zone["root key"] = files[i].root;
        // Equal roots can put `lo` above `hi`: the middle one of three files at 60 gets 61 and 60.
        // The minimum makes that the single key 60 instead of a reversed range.
        zone["min key"] = std::min(lo, hi);
        zone["max key"] = hi;
        zone["loop enabled"] = false;
        zones.push_back(std::move(zone));
    }
    fnd::PlistDictionary layer;
    layer["Zones"] = std::move(zones);
    layer["name"] = "New Layer";
    fnd::PlistDictionary instrument;
    instrument["Layers"] = fnd::PlistArray{fnd::PlistValue(std::move(layer))};
    instrument["name"] = "New Instrument";
    fnd::PlistDictionary preset;
    preset["Instrument"] = std::move(instrument);
    preset["file-references"] = std::move(refs);
    // The files are sorted by now, so the preset is named after the one with the lowest root.
    preset["name"] = std::filesystem::path(files.front().path).stem().string();
    // Takes the same way as any preset, so `fullState` returns the generated dictionary's state
    // too.
    return loadInstrument(fnd::PlistValue(std::move(preset)));
}

fnd::PlistValue SamplerEngine::fullState() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_.unpack();
}

bool SamplerEngine::hasInstrument() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return hasState_;
}

// True when the last successful load had at least one zone that sounds; an instrument can be
// loaded and still be silent.
bool SamplerEngine::hasSoundingInstrument() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sounding_;
}

// Hands over three bytes whatever the status, to take effect as soon as possible.
bool SamplerEngine::sendMIDIEvent(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    const std::uint8_t bytes[3] = {status, data1, data2};
    return scheduleMIDIEvent(au::AUEventSampleTimeImmediate, 0, 3, bytes);
}

bool SamplerEngine::scheduleMIDIEvent(au::AUEventSampleTime eventSampleTime, std::uint8_t /*cable*/,
                                      std::size_t length, const std::uint8_t* bytes) {
    return impl_->events.push(eventSampleTime, bytes, length);
}

au::OSStatus SamplerEngine::render(const au::AudioTimeStamp& timestamp, au::AUAudioFrameCount frameCount,
                                   const au::AURenderEvent* events, au::AudioBufferList* output) {
    if (!allocated_.load(std::memory_order_acquire)) return au::kAudioUnitErr_Uninitialized;
    // The mix buffers hold `maxFrames_` values, so a longer slice would run past their end.
    if (frameCount > maxFrames_) return au::kAudioUnitErr_TooManyFramesToProcess;
    if (!output) return au::kAudio_ParamError;
    const fnd::ScopedFlushDenormals flush;
    Impl& s = *impl_;
    s.readParameters(*this);
    // Of several loads since the last slice only the newest is found here; `publish` has freed the
    // others.
    s.swapInstrument(next_.exchange(nullptr, std::memory_order_acq_rel));
    // After the swap, so the voices of the instrument just replaced are stopped too, and before
    // `gather`, so events pending from before the reset don't get into this slice.
    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) s.resetVoices();
    const std::int64_t start = std::int64_t(std::llround(timestamp.mSampleTime));
    const int due = s.events.gather(start, frameCount, events);
    s.renderWithEvents(start, frameCount, due);
    s.retireSilentInstruments();
    // Counted after the events have played and the slice is rendered, so it tells how many voices
    // go on into the next one.
    const int active = s.voices.activeCount();
    activeVoices_.store(active, std::memory_order_relaxed);
    // No voice left and nothing in the mix: a voice that started and ended inside the slice still counts.
    lastSliceSilent_ = active == 0 && std::all_of(s.mixL.begin(), s.mixL.begin() + frameCount, [](float v) { return v == 0.0f; }) &&
                       std::all_of(s.mixR.begin(), s.mixR.begin() + frameCount, [](float v) { return v == 0.0f; });
    s.writeOutput(*output, frameCount);
    return au::noErr;
}

}  // namespace av
