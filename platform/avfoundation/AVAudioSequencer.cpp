/*
 * Turns a loaded MIDI sequence into time-stamped messages and sends them to audio units while the
 * engine renders. Loading reads the platform tracks, converts beats to seconds with the tempo map
 * and merges the messages of the tracks into one playing order. That result is published through
 * an atomic pointer, and engineWillRender() walks it with a cursor, slice by slice. Control calls
 * only leave requests in atomics, which the next slice picks up. A pass counter, odd while a slice
 * runs, tells the control side when replaced data can be released.
 */
#include "platform/avfoundation/AVAudioSequencer.h"

#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"
#include "platform/foundation/Format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace av {

namespace detail {

// Starts with 0.5 seconds per beat, or 120 beats per minute, from beat 0. The list is therefore
// never empty, which the look-ups below rely on.
SequencerTempoMap::SequencerTempoMap() : segments_{{0.0, 0.0, 0.5}} {}

// Builds segments with rising beats, each storing the seconds already passed at its start. With
// 120 bpm at beat 0 and 60 bpm at beat 4, the second segment starts at 4 * 0.5 = 2 seconds and
// lasts 1 second per beat. Changes with non-finite values or a tempo of zero or less are skipped.
SequencerTempoMap::SequencerTempoMap(std::vector<std::pair<double, double>> changes) : SequencerTempoMap() {
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [beat, bpm] : changes) {
        if (!std::isfinite(beat) || !std::isfinite(bpm) || bpm <= 0) continue;
        // Changes before the start are moved to beat 0, where they replace the tempo of the first
        // segment.
        const double at = std::max(0.0, beat);
        const double spb = 60.0 / bpm;
        Segment& last = segments_.back();
        if (at <= last.beat) {
            last.secondsPerBeat = spb;  // a later change at the same beat wins
            continue;
        }
        segments_.push_back({at, last.seconds + (at - last.beat) * last.secondsPerBeat, spb});
    }
}

// Finds the last segment that starts at or before the given beat and goes on from there: in the
// example above, beat 6 gives 2 + (6 - 4) * 1 = 4 seconds. Negative beats use the first tempo, and
// NaN gives 0.
double SequencerTempoMap::secondsForBeats(double beats) const {
    if (!(beats > 0)) return beats < 0 ? beats * segments_.front().secondsPerBeat : 0.0;
    auto it = std::upper_bound(segments_.begin(), segments_.end(), beats,
                               [](double b, const Segment& s) { return b < s.beat; });
    // The first segment starts at 0 and the position is above 0 here, so upper_bound returns at
    // least the second place and stepping back is valid.
    const Segment& s = *(it - 1);
    return s.seconds + (beats - s.beat) * s.secondsPerBeat;
}

// Inverse of secondsForBeats(), searching by seconds: 4 seconds in the same example gives 4 + (4 -
// 2) / 1 = beat 6.
double SequencerTempoMap::beatsForSeconds(double seconds) const {
    if (!(seconds > 0)) return seconds < 0 ? seconds / segments_.front().secondsPerBeat : 0.0;
    auto it = std::upper_bound(segments_.begin(), segments_.end(), seconds,
                               [](double t, const Segment& s) { return t < s.seconds; });
    const Segment& s = *(it - 1);
    return s.beat + (seconds - s.seconds) / s.secondsPerBeat;
}

}  // namespace detail

namespace {

using detail::SequencerEvent;

// A note-on with velocity 0 is a note-off in MIDI, so both forms must clear the sounding bit in
// deliver().
bool isNoteOff(const std::uint8_t* m, std::size_t n) {
    return n == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0));
}
bool isNoteOn(const std::uint8_t* m, std::size_t n) { return n == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0; }

// Reads one platform track into messages; `beats` of each message collected beside them.
struct TrackReader {
    // The event's seconds stay 0 until loadSequence() has the tempo map at hand. Events refer to
    // their data by offset, since `bytes` may move while it grows.
    std::vector<std::pair<double, SequencerEvent>> events;  // (beat, event)
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<double, double>> tempos;
    std::string title, copyright;
    // Messages too long to be kept (system-exclusive messages of 64 KiB and more): the first one's beat and length.
    std::size_t tooLong = 0, firstTooLongLength = 0;
    double firstTooLongBeat = 0;

    void add(double beat, const std::uint8_t* m, std::size_t n,
             au::OrderAtOneTime order = au::OrderAtOneTime::inSequence) {
        // Each overlong message is counted, but only the first one read sets the beat and length.
        if (n > 0xFFFF && tooLong++ == 0) {
            firstTooLongBeat = beat;
            firstTooLongLength = n;
        }
        // An event stores its length in 16 bits and its offset in 32, so a message that would
        // exceed either limit is left out before the casts below can cut it off.
        if (n == 0 || n > 0xFFFF || bytes.size() + n > 0xFFFFFFFFu) return;
        events.push_back(
            {beat, {0.0, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint16_t>(n), order}});
        bytes.insert(bytes.end(), m, m + n);
    }

    void read(const au::MusicTrack& track) {
        // Sized once from a first count (a note gives two messages of three bytes), not grown by doubling.
        std::size_t expected = 0;
        au::forEachMusicEvent(track, [&](double, au::MusicEventType type, const std::uint8_t*, std::uint32_t) {
            expected += type == au::kMusicEventType_MIDINoteMessage ? 2 : 1;
        });
        events.reserve(expected);
        bytes.reserve(3 * expected);
        au::forEachMusicEvent(track, [this](double beat, au::MusicEventType type, const std::uint8_t* data,
                                            std::uint32_t size) { take(beat, type, data, size); });
    }

    // Converts one platform event into messages, tempo changes or texts. Each case checks the size
    // before it reads the payload, and events that are too short or of another type are ignored.
    // Structures are copied out with memcpy, so the payload needs no particular alignment.
    void take(double beat, au::MusicEventType type, const std::uint8_t* data, std::uint32_t size) {
        switch (type) {
        case au::kMusicEventType_MIDINoteMessage: {
            if (size < sizeof(au::MIDINoteMessage)) return;
            au::MIDINoteMessage note;
            std::memcpy(&note, data, sizeof note);
            if (note.velocity == 0) return;  // would only end itself
            const std::uint8_t ch = note.channel & 0x0F, key = note.note & 0x7F;
            const std::uint8_t on[3]{std::uint8_t(0x90 | ch), key, std::uint8_t(note.velocity & 0x7F)};
            const std::uint8_t off[3]{std::uint8_t(0x80 | ch), key, std::uint8_t(note.releaseVelocity & 0x7F)};
            // A negative or non-finite duration becomes 0, so the note-off cannot land before its
            // note-on or at an unusable beat.
            const double duration = std::isfinite(note.duration) ? std::max(0.0f, note.duration) : 0.0;
            add(beat, on, 3);
            // The order value decides where the note-off goes among messages at the same beat once
            // loadSequence() sorts them.
            add(beat + duration, off, 3, au::noteOffOrder(duration));
            return;
        }
        case au::kMusicEventType_MIDIChannelMessage: {
            if (size < sizeof(au::MIDIChannelMessage)) return;
            const std::uint8_t status = data[0];
            // Accepts channel messages only: a status byte has its top bit set, and 0xF0 and above
            // are system messages.
            if (status < 0x80 || status >= 0xF0) return;
            const std::uint8_t m[3]{status, std::uint8_t(data[1] & 0x7F), std::uint8_t(data[2] & 0x7F)};
            const std::uint8_t kind = status & 0xF0;
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel messages two.
            add(beat, m, (kind == 0xC0 || kind == 0xD0) ? 2 : 3);
            return;
        }
        case au::kMusicEventType_MIDIRawData: {
            if (size < 4) return;
            std::uint32_t length = 0;
            std::memcpy(&length, data, 4);
            // The payload is a 4-byte length followed by the message. The size check above keeps
            // size - 4 from wrapping round, and the first byte must be a status byte, so data
            // without one is dropped.
            if (length > size - 4 || length == 0 || data[4] < 0x80) return;
            add(beat, data + 4, length);
            return;
        }
        case au::kMusicEventType_ExtendedTempo: {
            if (size < sizeof(au::ExtendedTempoEvent)) return;
            double bpm = 0;
            std::memcpy(&bpm, data, sizeof bpm);
            // Stored unchecked; the tempo map's constructor leaves out unusable values.
            tempos.push_back({beat, bpm});
            return;
        }
        case au::kMusicEventType_Meta: {
            if (size < 8) return;
            std::uint32_t length = 0;
            std::memcpy(&length, data + 4, 4);
            // The text starts at byte 8, after the type in byte 0 and the length in bytes 4 to 7,
            // so the length may claim no more than what follows.
            if (length > size - 8) return;
            std::string text(reinterpret_cast<const char*>(data + 8), length);
            if (data[0] == 0x03 && title.empty()) title = std::move(text);
            if (data[0] == 0x02 && copyright.empty()) copyright = std::move(text);
            return;
        }
        default:
            return;
        }
    }
};

double trackLength(const au::MusicTrack& track) {
    au::MusicTimeStamp length = 0;
    std::uint32_t size = 0;
    if (au::MusicTrackGetProperty(track, au::kSequenceTrackProperty_TrackLength, &length, &size) != au::noErr) return 0;
    return std::isfinite(length) ? std::max(0.0, length) : 0.0;
}

fnd::Error loadError(au::OSStatus status, const std::string& what) {
    std::string reason;
    switch (status) {
    case au::kAudioFileFileNotFoundError: reason = "the file does not exist"; break;
    case au::kAudioFileIOError: reason = "the file could not be read"; break;
    case au::kAudioFileInvalidFileError: reason = "it is not a valid standard MIDI file"; break;
    case au::kAudioFileUnsupportedFileTypeError: reason = "the file type is not supported"; break;
    default: reason = "the music sequence service refused it"; break;
    }
    return fnd::Error{status, fmt::format("The MIDI data of {} could not be loaded: {} (status {}).", what, reason, status)};
}

}  // namespace

void AVMusicTrack::setDestinationAudioUnit(std::shared_ptr<AVAudioUnit> unit) {
    const au::AUScheduleMIDIEventBlock* block = nullptr;
    if (unit != nullptr && unit->AUAudioUnit() != nullptr) {
        const auto& b = unit->AUAudioUnit()->scheduleMIDIEventBlock();
        if (b) block = &b;
    }
    // The render thread reads this raw pointer without a lock, and destination_ keeps the unit
    // behind it alive. The new pointer must therefore be published before the old unit is let go.
    schedule_.store(block, std::memory_order_release);
    // The previous unit may go once no slice sends to it any more.
    if (renderPass_ != nullptr) AVAudioSequencer::waitForRenderPass(*renderPass_);
    destination_ = std::move(unit);
}

AVAudioSequencer::AVAudioSequencer(std::shared_ptr<AVAudioEngine> engine)
    : engine_(std::move(engine)), tempoMap_(std::make_shared<detail::SequencerTempoMap>()) {
    if (engine_ != nullptr) engine_->addRenderObserver(this);
}

AVAudioSequencer::~AVAudioSequencer() {
    // Ends the engine's callbacks before the members they use are destroyed.
    if (engine_ != nullptr) engine_->removeRenderObserver(this);
}

fnd::Result<void> AVAudioSequencer::load(const fnd::URL& fileURL, AVMusicSequenceLoadOptions options) {
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    const au::OSStatus status = au::MusicSequenceFileLoad(sequence, fileURL, au::kMusicSequenceFile_MIDIType, options);
    // A failure returns before loadSequence(), so what was loaded earlier stays in place.
    if (status != au::noErr) return loadError(status, fmt::format("\"{}\"", fnd::printable(fileURL.path())));
    return loadSequence(sequence);
}

fnd::Result<void> AVAudioSequencer::load(std::span<const std::uint8_t> data, AVMusicSequenceLoadOptions options) {
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    const au::OSStatus status = au::MusicSequenceFileLoadData(sequence, data, au::kMusicSequenceFile_MIDIType, options);
    if (status != au::noErr) return loadError(status, fmt::format("{} bytes", data.size()));
    return loadSequence(sequence);
}

// Prepares everything on the calling thread and hands it over only at the end, through
// replaceLoaded(). The tempo track is read first because each other track needs the finished map
// to turn beats into seconds.
fnd::Result<void> AVAudioSequencer::loadSequence(const au::MusicSequence& sequence) {
    au::MusicTrack tempo;
    if (au::MusicSequenceGetTempoTrack(sequence, &tempo) != au::noErr)
        return fnd::Error{au::kAudioToolboxErr_NoSequence, "The loaded sequence has no tempo track."};
    TrackReader tempoReader;
    tempoReader.read(tempo);
    auto map = std::make_shared<detail::SequencerTempoMap>(tempoReader.tempos);

    auto makeTrack = [&](TrackReader& reader, double beats, bool isTempo) {
        auto track = std::make_shared<AVMusicTrack>();
        // Tracks share the pass counter so that setDestinationAudioUnit() can wait for a running
        // slice by itself.
        track->renderPass_ = renderPass_;
        track->tempoTrack_ = isTempo;
        track->lengthInBeats_ = beats;
        track->lengthInSeconds_ = map->secondsForBeats(beats);
        // Sorts by beat, then by the order value at equal beats; the stable sort leaves the
        // remaining ties as they were read.
        std::stable_sort(reader.events.begin(), reader.events.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return a.second.order < b.second.order;
        });
        track->events_.reserve(reader.events.size());
        for (auto& [beat, event] : reader.events) {
            // Worked out once here, so the render thread needs no tempo look-up for each message.
            event.seconds = map->secondsForBeats(beat);
            track->events_.push_back(event);
        }
        track->bytes_ = std::move(reader.bytes);
        return track;
    };

    auto loaded = std::make_unique<Loaded>();
    std::vector<std::shared_ptr<AVMusicTrack>> tracks;
    std::uint32_t count = 0;
    au::MusicSequenceGetTrackCount(sequence, &count);
    std::string title = tempoReader.title, copyright = tempoReader.copyright;
    LongMessages tooLong;
    for (std::uint32_t i = 0; i < count; ++i) {
        au::MusicTrack t;
        if (au::MusicSequenceGetIndTrack(sequence, i, &t) != au::noErr) continue;
        TrackReader reader;
        reader.read(t);
        const double at = map->secondsForBeats(reader.firstTooLongBeat);
        // Keeps the earliest of the tracks' first overlong messages, while the count below adds up
        // those of all tracks read.
        if (reader.tooLong > 0 && (tooLong.count == 0 || at < tooLong.firstSeconds)) {
            tooLong.firstSeconds = at;
            tooLong.firstLength = reader.firstTooLongLength;
        }
        tooLong.count += reader.tooLong;
        if (title.empty()) title = reader.title;
        if (copyright.empty()) copyright = reader.copyright;
        tracks.push_back(makeTrack(reader, trackLength(t), false));
    }
    // The tempo track is built with a length but without messages, so it has nothing to send.
    TrackReader none;
    auto tempoTrack = makeTrack(none, trackLength(tempo), true);
    // A copy, so that the loaded set holds its own share of the tracks and they outlive the
    // replacement of tracks_ while the render thread still uses them.
    loaded->tracks = tracks;
    // One order for all tracks, so a crowd holds back every track's messages after it alike.
    std::size_t messages = 0;
    for (const auto& track : tracks) messages += track->events_.size();
    loaded->order.reserve(messages);
    for (std::uint32_t t = 0; t < tracks.size(); ++t)
        for (std::uint32_t e = 0; e < tracks[t]->events_.size(); ++e) loaded->order.push_back({t, e});
    // Each track's messages are in its order already (sorted stably by beat), so their index is their place.
    std::sort(loaded->order.begin(), loaded->order.end(), [&](Loaded::Ref a, Loaded::Ref b) {
        const SequencerEvent &x = eventAt(*loaded, a), &y = eventAt(*loaded, b);
        return au::playsBefore({x.seconds, x.order, a.track, a.event}, {y.seconds, y.order, b.track, b.event});
    });

    replaceLoaded(std::move(loaded));
    tracks_ = std::move(tracks);
    tempoTrack_ = std::move(tempoTrack);
    tempoMap_ = std::move(map);
    tooLong_ = tooLong;
    userInfo_.clear();
    if (!title.empty()) userInfo_["title"] = fnd::PlistValue(title);
    if (!copyright.empty()) userInfo_["copyright"] = fnd::PlistValue(copyright);
    return {};
}

// Publishes a new set and frees the ones that are no longer needed. Sets are owned here and the
// render thread sees raw pointers, so the order is fixed: store the pointer, wait out the running
// slice, read which set it held, then erase the others. Playback stops and the position returns to
// 0.
void AVAudioSequencer::replaceLoaded(std::unique_ptr<Loaded> loaded) {
    playing_.store(false, std::memory_order_release);
    Loaded* raw = loaded.get();
    if (loaded != nullptr) owned_.push_back(std::move(loaded));
    loaded_.store(raw, std::memory_order_release);
    // A slice from now on starts with the new one; the render thread touches, besides it, only the
    // one it held at the end of its last slice (it still sends that one's note-offs).
    waitForRenderPass();
    Loaded* held = renderHeld_.load(std::memory_order_acquire);
    owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                                [&](const auto& l) { return l.get() != raw && l.get() != held; }),
                 owned_.end());
    requestPosition(0.0);
}

// Returns once a slice that was running at the time of the call has ended. The counter is odd
// during a slice: reading 6 returns at once, reading 7 waits until it changes. A slice begun later
// is no concern, as it already loads the newly published pointers. Must not be called from within
// a slice, which would wait for itself.
void AVAudioSequencer::waitForRenderPass(const std::atomic<std::uint64_t>& counter) {
    const std::uint64_t pass = counter.load(std::memory_order_acquire);
    if ((pass & 1) == 0) return;
    while (counter.load(std::memory_order_acquire) == pass) std::this_thread::yield();
}

fnd::Result<void> AVAudioSequencer::start() {
    if (loaded_.load(std::memory_order_acquire) == nullptr)
        return fnd::Error{au::kAudioToolboxErr_NoSequence, "The sequencer has nothing loaded to play."};
    if (engine_ == nullptr || !engine_->isRunning())
        return fnd::Error{au::kAudioToolboxErr_CannotDoInCurrentContext,
                          "The sequencer cannot play: its audio engine is not running."};
    if (isPlaying()) return {};
    // Asks for the position already reached, so the next slice sets its anchor and pacer afresh
    // instead of going on with those from before the stop. This comes before playing_ is set: a
    // slice that sees playing_ as true then sees the request too.
    requestPosition(currentPositionInSeconds());
    playing_.store(true, std::memory_order_release);
    return {};
}

// Returns without waiting; the next slice ends the notes still sounding.
void AVAudioSequencer::stop() { playing_.store(false, std::memory_order_release); }

void AVAudioSequencer::requestPosition(double seconds) {
    if (!std::isfinite(seconds)) return;
    // The position is written before the generation is raised, so a slice that sees the new
    // generation also sees this position or a later one. Negative positions become 0.
    requestedSeconds_.store(std::max(0.0, seconds), std::memory_order_relaxed);
    seekGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

double AVAudioSequencer::currentPositionInSeconds() const {
    // While the generations differ, no slice has taken up the last request, so the requested
    // position is reported. A caller that sets a position thus reads it back at once, even when
    // nothing renders.
    if (seekGeneration_.load(std::memory_order_acquire) != renderSeekGeneration_.load(std::memory_order_acquire))
        return requestedSeconds_.load(std::memory_order_relaxed);
    return renderSeconds_.load(std::memory_order_relaxed);
}

void AVAudioSequencer::setCurrentPositionInSeconds(double seconds) { requestPosition(seconds); }

void AVAudioSequencer::setCurrentPositionInBeats(AVMusicTimeStamp beats) {
    if (std::isfinite(beats)) requestPosition(secondsForBeats(std::max(0.0, beats)));
}

void AVAudioSequencer::setRate(float rate) {
    // Other values are ignored and the old rate stays, since the render code divides by it.
    if (std::isfinite(rate) && rate > 0) rate_.store(rate, std::memory_order_relaxed);
}

// ---- render thread

void AVAudioSequencer::deliver(AVMusicTrack& track, const SequencerEvent& event, au::AUEventSampleTime when) {
    const std::uint8_t* m = track.bytes_.data() + event.offset;
    const bool off = isNoteOff(m, event.length);
    const bool on = isNoteOn(m, event.length);
    // One bit for each channel and key. Channel 2, key 60 gives 2 * 128 + 60 = 316, which is bit
    // 60 of word 4. Other messages get 0 as a placeholder, and their word is neither tested nor
    // changed.
    const std::size_t bit = off || on ? (std::size_t(m[0] & 0x0F) << 7) | (m[1] & 0x7F) : 0;
    const std::uint64_t mask = std::uint64_t(1) << (bit & 63);
    std::uint64_t& word = track.sounding_[bit >> 6];
    if (off) {
        // A muted track still ends the notes it started before the mute.
        if (track.isMuted() && (word & mask) == 0) return;
        // Cleared even if the bit was not set; an unmuted track passes on such a note-off as well.
        word &= ~mask;
    } else if (track.isMuted()) {
        // Everything else from a muted track is dropped, controllers and program changes included.
        return;
    } else if (on) {
        word |= mask;
    }
    // Without a destination nothing is sent, though the sounding bits have been updated all the
    // same.
    if (const auto* schedule = track.schedule_.load(std::memory_order_acquire)) (*schedule)(when, 0, event.length, m);
}

// Sends a note-off for each note that deliver() marked as sounding and clears the marks, even when
// there is no destination. Needed when playback stops, jumps or changes to another set, because
// the matching note-offs may then not be reached.
void AVAudioSequencer::silence(AVMusicTrack& track, au::AUEventSampleTime when) {
    const auto* schedule = track.schedule_.load(std::memory_order_acquire);
    for (std::size_t w = 0; w < track.sounding_.size(); ++w) {
        std::uint64_t bits = track.sounding_[w];
        track.sounding_[w] = 0;
        while (bits != 0 && schedule != nullptr) {
            // Takes the lowest set bit and then removes it, so the loop runs once for each
            // sounding note.
            const int b = __builtin_ctzll(bits);
            bits &= bits - 1;
            const std::size_t key = w * 64 + std::size_t(b);
            // Reverses the numbering used in deliver(): 316 gives status 0x82 and key 60.
            const std::uint8_t m[3]{std::uint8_t(0x80 | (key >> 7)), std::uint8_t(key & 0x7F), 0};
            (*schedule)(when, 0, 3, m);
        }
    }
}

void AVAudioSequencer::seekTracks(Loaded& loaded, double seconds) {
    // Puts the cursor on the first message at or after the position, so one exactly there is still
    // played. Earlier messages are skipped, not sent late. The binary search needs `order` to be
    // sorted by time.
    loaded.cursor = std::size_t(std::lower_bound(loaded.order.begin(), loaded.order.end(), seconds,
                                                 [&](Loaded::Ref r, double s) { return eventAt(loaded, r).seconds < s; }) -
                                loaded.order.begin());
}

void AVAudioSequencer::engineWillRender(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames,
                                        double sampleRate) {
    // Makes the counter odd before any shared pointer is loaded, so that a waiting control thread
    // notices this slice.
    renderPass_->fetch_add(1, std::memory_order_acq_rel);
    const auto sliceStart = static_cast<au::AUEventSampleTime>(std::llround(timeStamp.mSampleTime));

    Loaded* current = loaded_.load(std::memory_order_acquire);
    if (current != renderLoaded_) {
        // The former set is still alive here because renderHeld_ named it at the end of the last
        // slice. Its notes must be ended through its own tracks, as the new set knows nothing of
        // them.
        if (renderLoaded_ != nullptr && renderPlaying_)
            for (const auto& track : renderLoaded_->tracks) silence(*track, sliceStart);
        renderLoaded_ = current;
        renderPlaying_ = false;
    }

    // playing_ is read before the generation, matching the reverse order of writing in start().
    const bool playing = playing_.load(std::memory_order_acquire) && current != nullptr;
    const std::uint64_t generation = seekGeneration_.load(std::memory_order_acquire);
    const bool seek = generation != renderSeekGeneration_.load(std::memory_order_relaxed);
    // Stopping and jumping both leave notes open, so they are ended at the start of the slice,
    // before any new message is sent.
    if (renderPlaying_ && (!playing || seek) && current != nullptr)
        for (const auto& track : current->tracks) silence(*track, sliceStart);
    if (seek) {
        // Event times are measured from this anchor, with the pacer counting frames from zero
        // again.
        anchorSeconds_ = requestedSeconds_.load(std::memory_order_relaxed);
        pacer_.restart();
        if (current != nullptr) seekTracks(*current, anchorSeconds_);
        // Stored before the generation, so that currentPositionInSeconds() cannot find matching
        // generations and still read the position from before the jump.
        renderSeconds_.store(anchorSeconds_, std::memory_order_relaxed);
        renderSeekGeneration_.store(generation, std::memory_order_release);
    }
    renderPlaying_ = playing;
    if (!playing) waiting_.store(false, std::memory_order_relaxed);

    if (playing && sampleRate > 0) {
        const float rate = rate_.load(std::memory_order_relaxed);
        if (rate != renderRate_ || sampleRate != renderSampleRate_) {
            // Go on from where the slices so far got to, at the new speed.
            if (renderSampleRate_ > 0)
                anchorSeconds_ += double(pacer_.pieceFrame()) * renderRate_ / renderSampleRate_;
            pacer_.restart();
            renderRate_ = rate;
            renderSampleRate_ = sampleRate;
        }
        // Output frames for each second of music. At 48000 Hz and rate 2 this is 24000, so a
        // message 1 second after the anchor falls on frame 24000.
        const double framesPerSecond = sampleRate / rate;
        // Rounded to the nearest frame; a double, so far-off times cannot overflow.
        const auto frameOf = [&](Loaded::Ref r) {
            return std::floor((eventAt(*current, r).seconds - anchorSeconds_) * framesPerSecond + 0.5);
        };
        const auto& order = current->order;
        std::size_t& next = current->cursor;
        pacer_.beginSlice(sliceStart, frames);
        // Sends messages in order until one does not fit into this slice. The cursor then stays on
        // that message, so the next slice begins with it and none is skipped or sent twice.
        for (; next < order.size() && pacer_.fits(frameOf(order[next]), eventAt(*current, order[next]).length); ++next) {
            AVMusicTrack& track = *current->tracks[order[next].track];
            const SequencerEvent& event = eventAt(*current, order[next]);
            deliver(track, event, pacer_.take(static_cast<std::int64_t>(frameOf(order[next])), event.length));
        }
        // True when the loop stopped at a message whose time has come but which was not taken, as
        // opposed to one that lies in a later slice.
        const bool waiting = next < order.size() && pacer_.due(frameOf(order[next]));
        pacer_.endSlice(waiting);
        waiting_.store(waiting, std::memory_order_relaxed);
        // Converts the frames back to music time and adds the anchor, which gives the position
        // reported to other threads.
        renderSeconds_.store(anchorSeconds_ + double(pacer_.pieceFrame()) / framesPerSecond, std::memory_order_relaxed);
    }

    // Must be stored before the counter turns even, since replaceLoaded() reads it right after its
    // wait to decide which sets to keep.
    renderHeld_.store(renderLoaded_, std::memory_order_release);
    renderPass_->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace av
