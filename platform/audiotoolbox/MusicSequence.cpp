/*
 * Holds music as tracks of timed event records and loads, edits, dumps and writes it as standard
 * MIDI files. A sequence owns its numbered tracks and one separate tempo track, and each track
 * keeps its events ordered by time, with large records stored in a shared byte arena. Calls that
 * add events pass through one checked insertion path, while range edits either change the list in
 * place or copy events out and rebuild the track. A track's owner pointer and a sequence's tempo
 * track mark whether a handle is still live, so both are cleared on disposal. Iterators are plain
 * positions in a track's event list, so an edit made elsewhere can change which event they name.
 */
#include "platform/audiotoolbox/MusicSequence.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/audiotoolbox/MusicSequenceModel.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RegularFile.h"

namespace au {

// ---------------------------------------------------------------------------------------------
// Failure injection

namespace {

// One planned failure for one kind of call. `skip` counts the calls still to be let through,
// `active` says the slot is armed, and `always` keeps it armed after it has fired.
struct InjectedFailure {
    OSStatus status = noErr;
    int skip = 0;
    bool active = false;
    bool always = false;
};

// One slot per call, indexed by the enumerator's value, so `Count` must stay above every call that
// is used as an index. Being thread-local, a failure set on one thread does not reach calls made
// on another.
thread_local std::array<InjectedFailure, static_cast<std::size_t>(MusicSequenceCall::Count)> tFailures{};
// Lets the usual case, with no failure planned, return after one test. It stays set after a
// one-shot failure has fired, until `clearCallFailures`.
thread_local bool tAnyFailure = false;

// Consumes one step of the plan for `call`. With a skip of 2, the first two calls get `noErr`, the
// third gets the planned status, and the fourth gets `noErr` again unless the failure is
// permanent.
OSStatus injected(MusicSequenceCall call) {
    if (!tAnyFailure) return noErr;
    InjectedFailure& f = tFailures[static_cast<std::size_t>(call)];
    if (!f.active) return noErr;
    if (f.skip > 0) {
        --f.skip;
        return noErr;
    }
    // A one-shot failure disarms itself as it fires, so a retry of the same call goes through.
    if (!f.always) f.active = false;
    return f.status;
}

// Returns the planned status from the enclosing function, which must therefore return OSStatus. It
// has to stand before the function changes anything, so that an injected failure leaves sequences,
// tracks and iterators as they were. The do-while makes it a single statement.
#define ZQ_INJECT(call)                                                     \
    do {                                                                    \
        if (OSStatus injectedStatus = injected(MusicSequenceCall::call))    \
            return injectedStatus;                                          \
    } while (0)

}  // namespace

namespace test {
// Replaces whatever was planned for this call, as there is one slot per call and no queue.
void failCall(MusicSequenceCall call, OSStatus status, int skip) {
    tFailures[static_cast<std::size_t>(call)] = {status, skip, true, false};
    tAnyFailure = true;
}
// Fires from the next call on and stays armed until it is replaced or cleared.
void failCallAlways(MusicSequenceCall call, OSStatus status) {
    tFailures[static_cast<std::size_t>(call)] = {status, 0, true, true};
    tAnyFailure = true;
}
// Clears the calling thread's plans only, so it must run on the thread that set them.
void clearCallFailures() {
    tFailures = {};
    tAnyFailure = false;
}
}  // namespace test

// ---------------------------------------------------------------------------------------------
// Track model

using detail::StoredEvent;

// Builds the stored form of a record without placing it in the list. A small record is copied into
// the event itself; a larger one goes to the end of the arena and the event keeps its offset. An
// offset stays valid when the arena grows and moves, where a pointer would not.
StoredEvent OpaqueMusicTrack::makeEvent(MusicTimeStamp time, std::uint8_t type, const void* rec,
                                        std::uint32_t size) {
    StoredEvent e;
    e.time = time;
    e.size = size;
    e.type = type;
    e.pad[0] = e.pad[1] = e.pad[2] = 0;
    // Cleared before the copy, so a record shorter than the offset field leaves no undefined bytes
    // there.
    e.u.offset = 0;
    if (size <= detail::kInlineRecordSize) {
        // An empty record may come with a null pointer, which `memcpy` must not be given even for
        // zero bytes.
        if (size) std::memcpy(e.u.inlineBytes, rec, size);
    } else {
        // Rounds the arena's end up to a multiple of 8, so that each large record starts at an
        // aligned offset: an arena of 13 bytes puts the next record at 16, and one of 16 bytes
        // also at 16.
        std::size_t at = (arena.size() + 7) & ~std::size_t(7);
        arena.resize(at + size);
        std::memcpy(arena.data() + at, rec, size);
        e.u.offset = at;
    }
    return e;
}

// Keeps the list sorted by time, with events at one time in the order they were inserted. The
// searches in this code rely on that order. The time must be finite, since NaN would break the
// comparisons; `addRecord` checks this for the public calls.
void OpaqueMusicTrack::insert(MusicTimeStamp time, std::uint8_t type, const void* rec, std::uint32_t size) {
    StoredEvent e = makeEvent(time, type, rec, size);
    // Events that arrive in time order are simply appended, without a search or any shifting.
    if (events.empty() || events.back().time <= time) {
        events.push_back(e);
        return;
    }
    // Finds the first event later than `time`, so the new one lands behind those already at that
    // time.
    auto pos = std::upper_bound(events.begin(), events.end(), time,
                                [](MusicTimeStamp t, const StoredEvent& x) { return t < x.time; });
    events.insert(pos, e);
}

// The time at which an event stops: a note at beat 3 with duration 1.5 ends at 4.5. Other events,
// and notes whose duration is zero, negative or not finite, end where they start.
MusicTimeStamp OpaqueMusicTrack::eventEnd(const StoredEvent& e) const {
    if (e.type == kMusicEventType_MIDINoteMessage && e.size >= sizeof(MIDINoteMessage)) {
        MIDINoteMessage n;
        // Copied out by bytes, so the record's address need not be aligned for the struct.
        std::memcpy(&n, record(e), sizeof n);
        if (n.duration > 0 && std::isfinite(n.duration)) return e.time + n.duration;
    }
    return e.time;
}

// Looks at every event, since the last one to start need not be the last to end: a note at 0
// lasting 8 beats outlasts one at 4 lasting 1. The result is 0 for an empty track and never
// negative.
MusicTimeStamp OpaqueMusicTrack::contentEnd() const {
    MusicTimeStamp end = 0.0;
    for (const StoredEvent& e : events) end = std::max(end, eventEnd(e));
    return end;
}

// The stored length can lengthen a track but not cut it short: stored 4 with content to 6 gives 6,
// and stored 8 gives 8.
MusicTimeStamp OpaqueMusicTrack::length() const { return std::max(storedLength, contentEnd()); }

// Like `contentEnd`, but counts only notes, channel messages and raw MIDI data. A tempo or meta
// event behind the last note therefore does not extend the result.
MusicTimeStamp OpaqueMusicTrack::heardEndOfEvents() const {
    MusicTimeStamp end = 0.0;
    for (const StoredEvent& e : events) {
        if (!std::isfinite(e.time)) continue;
        if ((e.type == kMusicEventType_MIDINoteMessage && e.size >= sizeof(MIDINoteMessage)) ||
            e.type == kMusicEventType_MIDIChannelMessage || e.type == kMusicEventType_MIDIRawData)
            end = std::max(end, eventEnd(e));
    }
    return end;
}

// Compares the present end of the events with the one noted at reading, and returns the file's
// exact figure while they agree. An edit that leaves that end in place keeps the exact figure; one
// that moves it switches to the computed value. A negative `asRead` means there is no figure to
// use.
MusicTimeStamp OpaqueMusicTrack::heardEnd() const {
    const MusicTimeStamp ofEvents = heardEndOfEvents();
    // Unchanged since it was read: the file's own figure.
    return readHeardEnd.asRead >= 0 && ofEvents == readHeardEnd.asRead ? readHeardEnd.exact : ofEvents;
}

namespace {

bool validTime(MusicTimeStamp t) { return std::isfinite(t); }

// A usable track: present and still in a sequence.
bool usable(const MusicTrack& track) { return track && track->owner; }

// A view into the track's storage, not a copy, so it must not be kept across a change to the
// track.
std::span<const std::uint8_t> recordOf(const OpaqueMusicTrack& t, const StoredEvent& e) {
    return {t.record(e), e.size};
}

// Copies the events of [start, end) of `source` (as time, type, record bytes).
struct CopiedEvent {
    MusicTimeStamp time;
    std::uint8_t type;
    // Owned bytes, so the copy survives when the track's list or arena is cleared or moved.
    std::vector<std::uint8_t> bytes;
};
// Selects by start time alone: a note that starts inside the range is taken whole even if it ends
// beyond it, and one that started earlier is left out. The result keeps the track's order.
std::vector<CopiedEvent> copyRange(const OpaqueMusicTrack& source, MusicTimeStamp start, MusicTimeStamp end) {
    std::vector<CopiedEvent> out;
    for (const StoredEvent& e : source.events) {
        if (e.time >= start && e.time < end) {
            auto rec = recordOf(source, e);
            out.push_back({e.time, e.type, std::vector<std::uint8_t>(rec.begin(), rec.end())});
        }
    }
    return out;
}

// Rebuilds a track's storage from a list of events (compacts the arena).
void rebuild(OpaqueMusicTrack& track, const std::vector<CopiedEvent>& list) {
    // The old storage goes first, so `list` must hold its own bytes, as `CopiedEvent` does, and
    // not views of this track.
    track.clearEvents();
    track.events.reserve(list.size());
    for (const CopiedEvent& c : list)
        track.append(c.time, c.type, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    // The list may be out of order after times were changed or events added at its end. The sort
    // must be stable, or events at one time could change places, such as a controller and the note
    // it should precede.
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const StoredEvent& a, const StoredEvent& b) { return a.time < b.time; });
}

// With infinite bounds, every event with a finite time passes the half-open test.
std::vector<CopiedEvent> allEvents(const OpaqueMusicTrack& t) {
    return copyRange(t, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
}

// Equal ends are accepted and give an empty range, as the end is exclusive.
bool validRange(MusicTimeStamp start, MusicTimeStamp end) {
    return validTime(start) && validTime(end) && start <= end;
}

// The owner is a plain back pointer that does not keep the sequence alive. It has to be cleared
// when the track leaves the sequence, because `usable` goes by it.
MusicTrack makeTrack(OpaqueMusicSequence* owner, bool tempo) {
    auto t = std::make_shared<OpaqueMusicTrack>();
    t->owner = owner;
    t->isTempoTrack = tempo;
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sequences

OSStatus NewMusicSequence(MusicSequence* outSequence) {
    if (!outSequence) return kAudio_ParamError;
    ZQ_INJECT(NewMusicSequence);
    auto seq = std::make_shared<OpaqueMusicSequence>();
    // A sequence has its tempo track from the start. Other calls treat a missing tempo track as
    // the sign of a disposed sequence.
    seq->tempoTrack = makeTrack(seq.get(), true);
    *outSequence = std::move(seq);
    return noErr;
}

// Empties the sequence rather than relying on the last handle going away. Other copies of the
// handle then see a sequence without tracks, and track handles still held are refused because
// their owner is null. Disposing the same sequence again finds nothing to do and returns `noErr`.
OSStatus DisposeMusicSequence(MusicSequence sequence) {
    if (!sequence) return kAudio_ParamError;
    for (auto& t : sequence->tracks) t->owner = nullptr;
    sequence->tracks.clear();
    if (sequence->tempoTrack) sequence->tempoTrack->owner = nullptr;
    sequence->tempoTrack.reset();
    return noErr;
}

OSStatus MusicSequenceNewTrack(const MusicSequence& sequence, MusicTrack* outTrack) {
    if (!sequence || !outTrack) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceNewTrack);
    if (!sequence->tempoTrack) return kAudioToolboxErr_NoSequence;
    // New tracks go to the end, so the indices of existing tracks do not change.
    sequence->tracks.push_back(makeTrack(sequence.get(), false));
    *outTrack = sequence->tracks.back();
    return noErr;
}

// Removes a track from the numbered list; the tracks behind it move down by one index. The tempo
// track is not in that list, so passing it gives `kAudioToolboxErr_TrackNotFound`.
OSStatus MusicSequenceDisposeTrack(const MusicSequence& sequence, const MusicTrack& track) {
    if (!sequence || !track) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceDisposeTrack);
    auto it = std::find(sequence->tracks.begin(), sequence->tracks.end(), track);
    if (it == sequence->tracks.end()) return kAudioToolboxErr_TrackNotFound;
    (*it)->owner = nullptr;
    sequence->tracks.erase(it);
    return noErr;
}

// The tempo track is not counted. A disposed sequence has 0 tracks here and gives no error.
OSStatus MusicSequenceGetTrackCount(const MusicSequence& sequence, std::uint32_t* outNumberOfTracks) {
    if (!sequence || !outNumberOfTracks) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceGetTrackCount);
    *outNumberOfTracks = static_cast<std::uint32_t>(sequence->tracks.size());
    return noErr;
}

// Indices run from 0 to the track count less one and shift when an earlier track is disposed of,
// so a caller that removes tracks in a loop should go from the last to the first.
OSStatus MusicSequenceGetIndTrack(const MusicSequence& sequence, std::uint32_t trackIndex, MusicTrack* outTrack) {
    if (!sequence || !outTrack) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceGetIndTrack);
    if (trackIndex >= sequence->tracks.size()) return kAudioToolboxErr_TrackIndexError;
    *outTrack = sequence->tracks[trackIndex];
    return noErr;
}

// Searches by identity, not by content: two tracks with equal events are still different tracks.
OSStatus MusicSequenceGetTrackIndex(const MusicSequence& sequence, const MusicTrack& track, std::uint32_t* outIndex) {
    if (!sequence || !track || !outIndex) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceGetTrackIndex);
    auto it = std::find(sequence->tracks.begin(), sequence->tracks.end(), track);
    if (it == sequence->tracks.end()) return kAudioToolboxErr_TrackNotFound;
    *outIndex = static_cast<std::uint32_t>(it - sequence->tracks.begin());
    return noErr;
}

// This is the way to reach the tempo track, since it has no index.
OSStatus MusicSequenceGetTempoTrack(const MusicSequence& sequence, MusicTrack* outTrack) {
    if (!sequence || !outTrack) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceGetTempoTrack);
    if (!sequence->tempoTrack) return kAudioToolboxErr_NoSequence;
    *outTrack = sequence->tempoTrack;
    return noErr;
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

bool acceptedFileType(MusicSequenceFileTypeID type) {
    return type == kMusicSequenceFile_AnyType || type == kMusicSequenceFile_MIDIType;
}

// Whether a line about a file, as it is now (`key`), has not been said yet in this process: a program may
// read one piece several times as it loads it (to count its notes, to check it, to play it), and says
// what its reading had to guess at once.
bool firstTimeSaid(const std::string& key) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    // Bounds the memory of a long-running process. After 1024 different lines the set starts
    // afresh, so a line said earlier may be said once more.
    if (said.size() >= 1024) said.clear();
    return said.insert(key).second;
}

// `once`: the file's identity, so that its warnings are said once; empty: said at every load.
OSStatus loadBytes(const MusicSequence& sequence, std::span<const std::uint8_t> data, MusicSequenceLoadFlags flags,
                   const std::string& source, std::string* outReason, const std::string& once = {}) {
    // Checked before parsing, so unknown flags leave both the sequence and `outReason` untouched.
    if (flags > kMusicSequenceLoadSMF_ChannelsToTracks) return kAudio_ParamError;
    detail::LoadedSequence loaded;
    std::string why;
    OSStatus status = detail::readStandardMIDIFile(data, flags, loaded, why);
    if (status != noErr) {
        fnd::Log::writeLine(fmt::format("MusicSequenceFileLoad: {} is not a readable standard MIDI file: {} ({})",
                                        fnd::printable(source), why, status));
        if (outReason) *outReason = why;
        return status;
    }
    // These are the reader's remarks on a file it could still load. The note's text is part of the
    // key, so two different notes on one file are both said.
    for (const std::string& note : loaded.notes)
        if (once.empty() || firstTimeSaid(once + '\n' + note))
            fnd::Log::writeLine(fmt::format("MusicSequenceFileLoad: WARNING: {}: {}", fnd::printable(source), note));
    // Swap in only now, so a failed load never leaves a half-filled sequence.
    for (auto& t : sequence->tracks) t->owner = nullptr;
    // The tracks held until now lose their owner, so a handle taken before the load is refused
    // afterwards instead of editing a track that no longer belongs to the sequence.
    if (sequence->tempoTrack) sequence->tempoTrack->owner = nullptr;
    sequence->tempoTrack = std::move(loaded.tempo);
    sequence->tempoTrack->owner = sequence.get();
    sequence->tracks = std::move(loaded.tracks);
    for (auto& t : sequence->tracks) t->owner = sequence.get();
    return noErr;
}

// Picks the ticks per quarter note for writing: a positive argument wins, then the tempo track's
// own resolution, then the default. An argument of 0 with a tempo track at 960 gives 960. The
// tempo track must exist, which both callers check first.
std::uint16_t divisionFor(const MusicSequence& sequence, std::int16_t resolution) {
    std::int16_t d = resolution > 0 ? resolution : sequence->tempoTrack->timeResolution;
    if (d <= 0) d = kMusicSequenceDefaultResolution;
    return static_cast<std::uint16_t>(d);
}

}  // namespace

// Reads the whole file into memory and hands it to `loadBytes`, which changes the sequence only
// once parsing has succeeded. Failures to open, read or accept the size are logged and, if
// `outReason` is given, explained there.
OSStatus MusicSequenceFileLoad(const MusicSequence& sequence, const fnd::URL& fileURL,
                               MusicSequenceFileTypeID fileTypeHint, MusicSequenceLoadFlags flags, std::string* outReason) {
    if (!sequence) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceFileLoad);
    if (!acceptedFileType(fileTypeHint)) return kAudioFileUnsupportedFileTypeError;
    const std::string& path = fileURL.path();
    // A file that cannot be opened or read is described in the system's own words. It is opened without
    // waiting (a FIFO would block an open for ever) and refused unless it is a regular file.
    const auto refuse = [&](OSStatus status, const std::string& words) {
        fnd::Log::writeLine(fmt::format("MusicSequenceFileLoad: cannot read {}: {}", fnd::printable(path), words));
        if (outReason) *outReason = words;
        return status;
    };
    std::string why;
    auto opened = fnd::openRegularFile(path, &why);
    // Only a missing file gets the not-found status; every other failure to open counts as an
    // input error.
    if (!opened) return refuse(opened.error().code == ENOENT ? kAudioFileFileNotFoundError : kAudioFileIOError, why);
    const std::uint64_t size = opened->size;
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMusicSequenceMaxFileSize) {
        fnd::Log::writeLine(
            fmt::format("MusicSequenceFileLoad: {} is too large ({} bytes)", fnd::printable(path), size));
        if (outReason) *outReason = fmt::format("the file is too large ({} bytes)", size);
        return kAudioFileInvalidFileError;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // One `read` may deliver less than was asked for, so it repeats until the buffer is full. An
    // interrupted call is tried again. A result of 0 means the file is now shorter than when it
    // was opened, and bytes added since then are not read.
    while (got < bytes.size()) {
        const ssize_t n = ::read(opened->fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(kAudioFileIOError, std::strerror(errno));
        if (n == 0) break;
        got += std::size_t(n);
    }
    // Drops the unfilled tail, so the parser does not take zeros for file content.
    bytes.resize(got);
    struct stat st {};
    // Path, device, inode, size and modification time together name this state of the file, so an
    // edited or replaced file has its warnings said again. If `fstat` fails the identity is empty
    // and the warnings are said at every load.
    const std::string identity =
        ::fstat(opened->fd.get(), &st) == 0
            ? fmt::format("{}\n{}:{}:{}:{}.{}", path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
            : std::string();
    return loadBytes(sequence, bytes, flags, path, outReason, identity);
}

// As the load from a file, but for bytes already in memory. It shares the injection slot of
// `MusicSequenceFileLoad`, and having no file identity it repeats its warnings at each load.
OSStatus MusicSequenceFileLoadData(const MusicSequence& sequence, std::span<const std::uint8_t> data,
                                   MusicSequenceFileTypeID fileTypeHint, MusicSequenceLoadFlags flags,
                                   std::string* outReason) {
    if (!sequence) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceFileLoad);
    if (!acceptedFileType(fileTypeHint)) return kAudioFileUnsupportedFileTypeError;
    if (data.size() > kMusicSequenceMaxFileSize) {
        if (outReason) *outReason = "the data is too large";
        return kAudioFileInvalidFileError;
    }
    return loadBytes(sequence, data, flags, "data", outReason);
}

// Builds the whole file in memory first, then writes it out. A `resolution` of 0 leaves the choice
// to `divisionFor`. Unlike loading, it takes the MIDI type only and not the "any" type.
OSStatus MusicSequenceFileCreate(const MusicSequence& sequence, const fnd::URL& fileURL,
                                 MusicSequenceFileTypeID fileType, MusicSequenceFileFlags flags,
                                 std::int16_t resolution) {
    if (!sequence || fileURL.path().empty() || resolution < 0) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceFileCreate);
    if (fileType != kMusicSequenceFile_MIDIType) return kAudioFileUnsupportedFileTypeError;
    if (!sequence->tempoTrack) return kAudioToolboxErr_NoSequence;
    const std::string& path = fileURL.path();
    std::error_code ec;
    // An existing target is replaced only if the caller passed the erase flag.
    if (std::filesystem::exists(path, ec) && !(flags & kMusicSequenceFileFlags_EraseFile))
        return kAudioFileDuplicateError;
    std::vector<std::uint8_t> bytes;
    detail::writeStandardMIDIFile(*sequence, divisionFor(sequence, resolution), bytes);
    // Write beside the target and rename, so a failed write never leaves a broken file.
    std::string temp = path + ".partial";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return kAudioFileIOError;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // `fclose` writes out what is still buffered, so a full disk may show up only here. It stands
    // first in the expression so that the file is closed even when the write has already failed.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::filesystem::remove(temp, ec);
        return kAudioFileIOError;
    }
    // The temporary file lies in the target's folder, hence normally on the same file system,
    // where a rename replaces the target in one step. Readers see the old file or the new one, not
    // a part.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return kAudioFileIOError;
    }
    return noErr;
}

// Writes the same bytes as `MusicSequenceFileCreate` would, but into `outData`, whose earlier
// content is discarded. The flags are ignored, as there is no file to replace.
OSStatus MusicSequenceFileCreateData(const MusicSequence& sequence, MusicSequenceFileTypeID fileType,
                                     MusicSequenceFileFlags /*flags*/, std::int16_t resolution,
                                     std::vector<std::uint8_t>* outData) {
    if (!sequence || !outData || resolution < 0) return kAudio_ParamError;
    ZQ_INJECT(MusicSequenceFileCreateData);
    if (fileType != kMusicSequenceFile_MIDIType) return kAudioFileUnsupportedFileTypeError;
    if (!sequence->tempoTrack) return kAudioToolboxErr_NoSequence;
    outData->clear();
    detail::writeStandardMIDIFile(*sequence, divisionFor(sequence, resolution), *outData);
    return noErr;
}

// ---------------------------------------------------------------------------------------------
// Dump

namespace {

// Shows at most `limit` bytes and marks the rest with dots: 20 bytes give the first 16 followed by
// " ...".
std::string hexBytes(const std::uint8_t* p, std::size_t n, std::size_t limit = 16) {
    std::string s;
    for (std::size_t i = 0; i < n && i < limit; ++i) s += fmt::format("{}{:02X}", i ? " " : "", p[i]);
    if (n > limit) s += " ...";
    return s;
}

// Turns one record into the text of a dump line, reading it by the layouts in MusicEventTypes.h.
// Types without a case of their own are shown as plain bytes.
std::string describe(const OpaqueMusicTrack& t, const StoredEvent& e) {
    const std::uint8_t* r = t.record(e);
    switch (e.type) {
    case kMusicEventType_MIDINoteMessage: {
        MIDINoteMessage n;
        std::memcpy(&n, r, sizeof n);
        return fmt::format("note ch {} key {} vel {} rel {} dur {}", n.channel, n.note, n.velocity,
                           n.releaseVelocity, fnd::shortest(n.duration));
    }
    case kMusicEventType_MIDIChannelMessage:
        return fmt::format("channel {:02X} {:02X} {:02X}", r[0], r[1], r[2]);
    case kMusicEventType_ExtendedTempo: {
        double bpm;
        std::memcpy(&bpm, r, sizeof bpm);
        return fmt::format("tempo {} bpm", fnd::shortest(bpm));
    }
    case kMusicEventType_Meta: {
        std::uint32_t len;
        // In a meta record the length stands at offset 4, behind the type and three unused bytes,
        // and the payload starts at 8.
        std::memcpy(&len, r + 4, 4);
        return fmt::format("meta {:02X} length {} [{}]", r[0], len, hexBytes(r + 8, len));
    }
    case kMusicEventType_MIDIRawData:
    // Raw MIDI data and user data share one layout, a 32-bit length and then the payload at offset
    // 4, so one branch serves both.
    case kMusicEventType_User: {
        std::uint32_t len;
        std::memcpy(&len, r, 4);
        return fmt::format("{} length {} [{}]", e.type == kMusicEventType_User ? "user" : "raw", len,
                           hexBytes(r + 4, len));
    }
    default:
        return fmt::format("type {} size {} [{}]", e.type, e.size, hexBytes(r, e.size));
    }
}

void dumpTrack(std::string& out, const OpaqueMusicTrack& t, const std::string& title) {
    // The length shown is the effective one from `length()`, which can be greater than the stored
    // length.
    out += fmt::format("{}: {} events, length {}, loop ({}, {}), offset {}, mute {}, solo {}", title,
                       t.events.size(), fnd::shortest(t.length()), fnd::shortest(t.loopInfo.loopDuration),
                       t.loopInfo.numberOfLoops, fnd::shortest(t.offsetTime), int(t.mute), int(t.solo));
    if (t.isTempoTrack) out += fmt::format(", resolution {}", t.timeResolution);
    out += '\n';
    for (const StoredEvent& e : t.events) out += fmt::format("  {:>12.6f}  {}\n", e.time, describe(t, e));
}

}  // namespace

// A null handle and a disposed sequence give the same text. The track numbers shown are the
// indices that `MusicSequenceGetIndTrack` takes.
std::string MusicSequenceDump(const MusicSequence& sequence) {
    if (!sequence || !sequence->tempoTrack) return "MusicSequence: none\n";
    std::string out = fmt::format("MusicSequence: {} tracks\n", sequence->tracks.size());
    dumpTrack(out, *sequence->tempoTrack, "tempo track");
    for (std::size_t i = 0; i < sequence->tracks.size(); ++i)
        dumpTrack(out, *sequence->tracks[i], fmt::format("track {}", i));
    return out;
}

void CAShow(const MusicSequence& sequence) { fnd::Log::write(MusicSequenceDump(sequence)); }

// ---------------------------------------------------------------------------------------------
// Properties

namespace {

// The exact byte size of each property's value. 0 means an unknown property, which both the getter
// and the setter turn into `kAudioUnitErr_InvalidProperty`, so a new property has to be added here
// as well as in their switches.
std::uint32_t propertySize(std::uint32_t id) {
    switch (id) {
    case kSequenceTrackProperty_LoopInfo: return sizeof(MusicTrackLoopInfo);
    case kSequenceTrackProperty_OffsetTime:
    case kSequenceTrackProperty_TrackLength: return sizeof(MusicTimeStamp);
    case kSequenceTrackProperty_MuteStatus:
    case kSequenceTrackProperty_SoloStatus:
    case kSequenceTrackProperty_AutomatedParameters: return 1;
    case kSequenceTrackProperty_TimeResolution: return sizeof(std::int16_t);
    default: return 0;
    }
}

}  // namespace

// Does not ask for an owner, so it also answers for a track that has left its sequence. A null
// track gives 0.
MusicTimeStamp lastHeardTime(const MusicTrack& track) { return track ? track->heardEnd() : 0.0; }

// Copies a property's value into the caller's buffer. `ioLength` gives the buffer's size on entry
// and receives the value's size on success. If it is null or points to 0, no size is checked and
// the caller must provide enough room.
OSStatus MusicTrackGetProperty(const MusicTrack& track, std::uint32_t propertyID, void* outData,
                               std::uint32_t* ioLength) {
    if (!usable(track) || !outData) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackGetProperty);
    std::uint32_t size = propertySize(propertyID);
    if (size == 0) return kAudioUnitErr_InvalidProperty;
    if (propertyID == kSequenceTrackProperty_TimeResolution && !track->isTempoTrack)
        return kAudioUnitErr_InvalidProperty;
    if (ioLength && *ioLength != 0 && *ioLength < size) return kAudio_ParamError;
    const OpaqueMusicTrack& t = *track;
    switch (propertyID) {
    case kSequenceTrackProperty_LoopInfo: std::memcpy(outData, &t.loopInfo, size); break;
    case kSequenceTrackProperty_OffsetTime: std::memcpy(outData, &t.offsetTime, size); break;
    case kSequenceTrackProperty_MuteStatus: *static_cast<std::uint8_t*>(outData) = t.mute; break;
    case kSequenceTrackProperty_SoloStatus: *static_cast<std::uint8_t*>(outData) = t.solo; break;
    case kSequenceTrackProperty_AutomatedParameters:
        *static_cast<std::uint8_t*>(outData) = t.automatedParameters;
        break;
    case kSequenceTrackProperty_TrackLength: {
        // Reports the effective length: after storing 4 on a track whose content ends at 6, the
        // value read back is 6.
        MusicTimeStamp len = t.length();
        std::memcpy(outData, &len, size);
        break;
    }
    case kSequenceTrackProperty_TimeResolution: std::memcpy(outData, &t.timeResolution, size); break;
    }
    if (ioLength) *ioLength = size;
    return noErr;
}

// Checks a value before storing it, so a refused value leaves the track as it was. `length` may be
// more than the property needs; the surplus is not read.
OSStatus MusicTrackSetProperty(const MusicTrack& track, std::uint32_t propertyID, const void* data,
                               std::uint32_t length) {
    if (!usable(track) || !data) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackSetProperty);
    std::uint32_t size = propertySize(propertyID);
    if (size == 0) return kAudioUnitErr_InvalidProperty;
    if (length < size) return kAudio_ParamError;
    OpaqueMusicTrack& t = *track;
    switch (propertyID) {
    case kSequenceTrackProperty_LoopInfo: {
        MusicTrackLoopInfo info;
        std::memcpy(&info, data, size);
        // A loop duration of 0 is accepted, but not a negative one. The number of loops is stored
        // as given.
        if (!validTime(info.loopDuration) || info.loopDuration < 0) return kAudio_ParamError;
        t.loopInfo = info;
        break;
    }
    case kSequenceTrackProperty_OffsetTime: {
        MusicTimeStamp v;
        std::memcpy(&v, data, size);
        // Must be finite but may be negative, unlike the track length.
        if (!validTime(v)) return kAudio_ParamError;
        t.offsetTime = v;
        break;
    }
    case kSequenceTrackProperty_MuteStatus: t.mute = *static_cast<const std::uint8_t*>(data) != 0; break;
    case kSequenceTrackProperty_SoloStatus: t.solo = *static_cast<const std::uint8_t*>(data) != 0; break;
    case kSequenceTrackProperty_AutomatedParameters:
        t.automatedParameters = *static_cast<const std::uint8_t*>(data) != 0;
        break;
    case kSequenceTrackProperty_TrackLength: {
        MusicTimeStamp v;
        std::memcpy(&v, data, size);
        if (!validTime(v) || v < 0) return kAudio_ParamError;
        // Stored even if it is shorter than the content. `length()` goes on returning the
        // content's end, and the stored value takes effect if later edits shorten the content
        // below it.
        t.storedLength = v;
        break;
    }
    case kSequenceTrackProperty_TimeResolution: {
        // Only the tempo track has a resolution; `divisionFor` uses it when the writer is given
        // none.
        if (!t.isTempoTrack) return kAudioUnitErr_InvalidProperty;
        std::int16_t v;
        std::memcpy(&v, data, size);
        if (v <= 0) return kAudio_ParamError;
        t.timeResolution = v;
        break;
    }
    }
    return noErr;
}

// ---------------------------------------------------------------------------------------------
// Adding events

namespace {

// The common path of the calls that add events: checks the track, the time and the size, then
// copies the record into the track, so the caller's memory is not needed afterwards.
OSStatus addRecord(const MusicTrack& track, MusicTimeStamp time, MusicEventType type, const void* rec,
                   std::size_t size) {
    if (!usable(track) || !validTime(time)) return kAudio_ParamError;
    // The 8 allows for the longest header before a payload, that of a meta event. The huge size
    // that `variableSize` returns for an overlong payload is refused here too, before any of the
    // record is copied.
    if (size > kMusicSequenceMaxEventSize + 8) return kAudio_ParamError;
    track->insert(time, static_cast<std::uint8_t>(type), rec, static_cast<std::uint32_t>(size));
    return noErr;
}

// Size of a record with a 32-bit length at `lengthOffset` and the payload at `dataOffset`.
std::size_t variableSize(const void* rec, std::size_t lengthOffset, std::size_t dataOffset) {
    // Raw data with 5 payload bytes come to 4 + 5 = 9, and a meta event with 3 to 8 + 3 = 11. A
    // length above the limit gives the greatest possible size, which `addRecord` refuses.
    std::uint32_t len;
    std::memcpy(&len, static_cast<const std::uint8_t*>(rec) + lengthOffset, 4);
    if (len > kMusicSequenceMaxEventSize) return std::numeric_limits<std::size_t>::max();
    return dataOffset + len;
}

}  // namespace

// A fixed-size record: a single event holds both the start and the duration, so no separate
// note-off is added.
OSStatus MusicTrackNewMIDINoteEvent(const MusicTrack& track, MusicTimeStamp time, const MIDINoteMessage* message) {
    if (!message) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewMIDINoteEvent);
    return addRecord(track, time, kMusicEventType_MIDINoteMessage, message, sizeof *message);
}

OSStatus MusicTrackNewMIDIChannelEvent(const MusicTrack& track, MusicTimeStamp time,
                                       const MIDIChannelMessage* message) {
    if (!message) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewMIDIChannelEvent);
    return addRecord(track, time, kMusicEventType_MIDIChannelMessage, message, sizeof *message);
}

// The size is taken from the record's own length field, so the caller must provide that many bytes
// behind the header, beyond the one byte the struct declares.
OSStatus MusicTrackNewMIDIRawDataEvent(const MusicTrack& track, MusicTimeStamp time, const MIDIRawData* rawData) {
    if (!rawData) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewMIDIRawDataEvent);
    return addRecord(track, time, kMusicEventType_MIDIRawData, rawData, variableSize(rawData, 0, 4));
}

OSStatus MusicTrackNewExtendedNoteEvent(const MusicTrack& track, MusicTimeStamp time, const ExtendedNoteOnEvent* info) {
    if (!info) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewExtendedNoteEvent);
    return addRecord(track, time, kMusicEventType_ExtendedNote, info, sizeof *info);
}

OSStatus MusicTrackNewExtendedControlEvent(const MusicTrack& track, MusicTimeStamp time,
                                           const ExtendedControlEvent* info) {
    if (!info) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewExtendedControlEvent);
    return addRecord(track, time, kMusicEventType_ExtendedControl, info, sizeof *info);
}

OSStatus MusicTrackNewParameterEvent(const MusicTrack& track, MusicTimeStamp time, const ParameterEvent* info) {
    if (!info) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewParameterEvent);
    return addRecord(track, time, kMusicEventType_Parameter, info, sizeof *info);
}

// Takes the tempo as a plain number and wraps it in a record. Zero, negative and non-finite tempos
// are refused, since a beat would then have no usable duration.
OSStatus MusicTrackNewExtendedTempoEvent(const MusicTrack& track, MusicTimeStamp time, double bpm) {
    ZQ_INJECT(MusicTrackNewExtendedTempoEvent);
    if (!std::isfinite(bpm) || bpm <= 0) return kAudio_ParamError;
    ExtendedTempoEvent e{bpm};
    return addRecord(track, time, kMusicEventType_ExtendedTempo, &e, sizeof e);
}

// As for raw data, `dataLength` bytes of payload must really follow the header, because they are
// all copied.
OSStatus MusicTrackNewMetaEvent(const MusicTrack& track, MusicTimeStamp time, const MIDIMetaEvent* metaEvent) {
    if (!metaEvent) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewMetaEvent);
    return addRecord(track, time, kMusicEventType_Meta, metaEvent, variableSize(metaEvent, 4, 8));
}

OSStatus MusicTrackNewUserEvent(const MusicTrack& track, MusicTimeStamp time, const MusicEventUserData* userData) {
    if (!userData) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewUserEvent);
    return addRecord(track, time, kMusicEventType_User, userData, variableSize(userData, 0, 4));
}

// Copies the record with its preset pointer, not what the pointer refers to. The preset must stay
// alive for as long as the event may be used.
OSStatus MusicTrackNewAUPresetEvent(const MusicTrack& track, MusicTimeStamp time, const AUPresetEvent* presetEvent) {
    if (!presetEvent) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackNewAUPresetEvent);
    return addRecord(track, time, kMusicEventType_AUPreset, presetEvent, sizeof *presetEvent);
}

// Takes a record as bytes with its type given separately. The size comes from the span and is not
// compared with the record's own length field, so the caller must supply a complete record that
// fits its type.
OSStatus MusicTrackNewEventRecord(const MusicTrack& track, MusicTimeStamp time, MusicEventType type,
                                  std::span<const std::uint8_t> record) {
    if (type > kMusicEventType_AUPreset) return kAudioToolboxErr_InvalidEventType;
    return addRecord(track, time, type, record.data(), record.size());
}

// ---------------------------------------------------------------------------------------------
// Range operations

OSStatus MusicTrackClear(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime) {
    if (!usable(track) || !validRange(startTime, endTime)) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackClear);
    auto& ev = track->events;
    ev.erase(std::remove_if(ev.begin(), ev.end(),
                            [&](const StoredEvent& e) { return e.time >= startTime && e.time < endTime; }),
             ev.end());
    // The offsets of the remaining events point into the arena, so it can be emptied only when no
    // event is left. Until then the bytes of removed large records stay in it.
    if (ev.empty()) track->arena.clear();
    return noErr;
}

// As `MusicTrackClear`, but closes the gap: after cutting beats 4 to 8, an event at 10 stands at
// 6.
OSStatus MusicTrackCut(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime) {
    if (!usable(track) || !validRange(startTime, endTime)) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackCut);
    const MusicTimeStamp span = endTime - startTime;
    auto& ev = track->events;
    ev.erase(std::remove_if(ev.begin(), ev.end(),
                            [&](const StoredEvent& e) { return e.time >= startTime && e.time < endTime; }),
             ev.end());
    for (StoredEvent& e : ev)
        if (e.time >= endTime) e.time -= span;  // order is kept: everything later moves by the same amount
    MusicTimeStamp& len = track->storedLength;
    // Shortens the stored length by whatever part of it lay in the cut. Cutting 4 to 8 turns a
    // length of 10 into 6, one of 6 into 4, and leaves 3 as it is.
    len = len >= endTime ? len - span : std::min(len, startTime);
    if (ev.empty()) track->arena.clear();
    return noErr;
}

// `moveTime` is a distance, not a target: moving beats 4 to 8 by -2 puts an event at 5 at 3. Moved
// events can pass others, so the track is rebuilt and sorted. Events that would land before 0 are
// placed at 0.
OSStatus MusicTrackMoveEvents(const MusicTrack& track, MusicTimeStamp startTime, MusicTimeStamp endTime,
                              MusicTimeStamp moveTime) {
    if (!usable(track) || !validRange(startTime, endTime) || !validTime(moveTime)) return kAudio_ParamError;
    ZQ_INJECT(MusicTrackMoveEvents);
    std::vector<CopiedEvent> list = allEvents(*track);
    for (CopiedEvent& c : list)
        if (c.time >= startTime && c.time < endTime) c.time = std::max(0.0, c.time + moveTime);
    rebuild(*track, list);
    return noErr;
}

// Adds the source's events among those of the destination without shifting the latter: from beats
// 4 to 8 inserted at 16, an event at 5 goes to 17. At equal times the merged events come after
// those already there.
OSStatus MusicTrackMerge(const MusicTrack& sourceTrack, MusicTimeStamp sourceStartTime, MusicTimeStamp sourceEndTime,
                         const MusicTrack& destTrack, MusicTimeStamp destInsertTime) {
    if (!usable(sourceTrack) || !usable(destTrack) || !validRange(sourceStartTime, sourceEndTime) ||
        !validTime(destInsertTime))
        return kAudio_ParamError;
    ZQ_INJECT(MusicTrackMerge);
    // Tempo events belong in the tempo track and the rest in ordinary tracks, so a mix of the two
    // kinds is refused.
    if (sourceTrack->isTempoTrack != destTrack->isTempoTrack) return kAudioToolboxErr_IllegalTrackDestination;
    // Copied before anything is inserted, since source and destination may be the same track,
    // whose list and arena change with each insertion.
    std::vector<CopiedEvent> copied = copyRange(*sourceTrack, sourceStartTime, sourceEndTime);
    for (const CopiedEvent& c : copied)
        destTrack->insert(c.time - sourceStartTime + destInsertTime, c.type, c.bytes.data(),
                          static_cast<std::uint32_t>(c.bytes.size()));
    return noErr;
}

// Unlike `MusicTrackMerge`, first makes room in the destination. Copying beats 0 to 4 to beat 8
// moves an event at 8 to 12, and the source's event at 1 arrives at 9.
OSStatus MusicTrackCopyInsert(const MusicTrack& sourceTrack, MusicTimeStamp sourceStartTime,
                              MusicTimeStamp sourceEndTime, const MusicTrack& destTrack,
                              MusicTimeStamp destInsertTime) {
    if (!usable(sourceTrack) || !usable(destTrack) || !validRange(sourceStartTime, sourceEndTime) ||
        !validTime(destInsertTime))
        return kAudio_ParamError;
    ZQ_INJECT(MusicTrackCopyInsert);
    if (sourceTrack->isTempoTrack != destTrack->isTempoTrack) return kAudioToolboxErr_IllegalTrackDestination;
    const MusicTimeStamp span = sourceEndTime - sourceStartTime;
    // Both copies are taken before any time changes, so a track can be inserted into itself and
    // still supplies its original events.
    std::vector<CopiedEvent> copied = copyRange(*sourceTrack, sourceStartTime, sourceEndTime);
    std::vector<CopiedEvent> dest = allEvents(*destTrack);
    for (CopiedEvent& c : dest)
        if (c.time >= destInsertTime) c.time += span;
    for (CopiedEvent& c : copied) {
        c.time = c.time - sourceStartTime + destInsertTime;
        dest.push_back(std::move(c));
    }
    rebuild(*destTrack, dest);
    // A stored length that reaches past the insertion point grows by the inserted span; one that
    // ends before it stays, and the content then decides the effective length.
    if (destTrack->storedLength > destInsertTime) destTrack->storedLength += span;
    return noErr;
}

// ---------------------------------------------------------------------------------------------
// Iterators

namespace {

// Asks only for a track, not for an owner, so an iterator goes on working on a track that has been
// taken out of its sequence.
bool iteratorUsable(MusicEventIterator it) { return it && it->track; }

}  // namespace

OSStatus NewMusicEventIterator(const MusicTrack& track, MusicEventIterator* outIterator) {
    if (!usable(track) || !outIterator) return kAudio_ParamError;
    ZQ_INJECT(NewMusicEventIterator);
    // Allocated with `new` and handed over as a plain pointer, so the caller must release it with
    // `DisposeMusicEventIterator`. It shares ownership of the track, which therefore outlives it.
    auto* it = new OpaqueMusicEventIterator;
    it->track = track;
    it->index = 0;
    *outIterator = it;
    return noErr;
}

OSStatus DisposeMusicEventIterator(MusicEventIterator iterator) {
    if (!iterator) return kAudio_ParamError;
    delete iterator;
    return noErr;
}

// Goes to the first event at or after the time. With events at 0, 1, 1 and 2, seeking 1 gives
// index 1, seeking 1.5 gives 3, and seeking 5 gives 4, the end position, which is not an error.
OSStatus MusicEventIteratorSeek(MusicEventIterator iterator, MusicTimeStamp timeStamp) {
    if (!iteratorUsable(iterator) || !validTime(timeStamp)) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorSeek);
    const auto& ev = iterator->track->events;
    auto pos = std::lower_bound(ev.begin(), ev.end(), timeStamp,
                                [](const StoredEvent& x, MusicTimeStamp t) { return x.time < t; });
    iterator->index = static_cast<std::size_t>(pos - ev.begin());
    return noErr;
}

// From the last event it still succeeds and stops at the position behind it, where there is no
// current event. Only a further call returns `kAudioToolboxErr_EndOfTrack`.
OSStatus MusicEventIteratorNextEvent(MusicEventIterator iterator) {
    if (!iteratorUsable(iterator)) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorNextEvent);
    if (iterator->index >= iterator->track->events.size()) return kAudioToolboxErr_EndOfTrack;
    ++iterator->index;
    return noErr;
}

OSStatus MusicEventIteratorPreviousEvent(MusicEventIterator iterator) {
    if (!iteratorUsable(iterator)) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorPreviousEvent);
    if (iterator->index == 0) return kAudioToolboxErr_StartOfTrack;
    // Other edits may have shortened the track and left the index far behind its end. With index 9
    // and 4 events left, this gives 4, the end position, and the next step back reaches the last
    // event.
    iterator->index = std::min(iterator->index - 1, iterator->track->events.size());
    return noErr;
}

// Each output pointer may be null if the caller does not want that value. The data pointer leads
// into the track's own storage, so it must be used or copied before the track is changed.
OSStatus MusicEventIteratorGetEventInfo(MusicEventIterator iterator, MusicTimeStamp* outTimeStamp,
                                        MusicEventType* outEventType, const void** outEventData,
                                        std::uint32_t* outEventDataSize) {
    if (!iteratorUsable(iterator)) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorGetEventInfo);
    const OpaqueMusicTrack& t = *iterator->track;
    if (iterator->index >= t.events.size()) return kAudioToolboxErr_EndOfTrack;
    // Must remain a reference: a small record lies inside the event itself, so the pointer
    // returned below would dangle if it were taken from a local copy.
    const StoredEvent& e = t.events[iterator->index];
    if (outTimeStamp) *outTimeStamp = e.time;
    if (outEventType) *outEventType = e.type;
    if (outEventData) *outEventData = t.record(e);
    if (outEventDataSize) *outEventDataSize = e.size;
    return noErr;
}

// Moves the current event to a new time and keeps the iterator on it. The record's bytes stay
// where they are in the arena; only the event entry changes place. With events at 0, 1 and 2,
// setting the first to 1 puts it behind the one already there, at index 1.
OSStatus MusicEventIteratorSetEventTime(MusicEventIterator iterator, MusicTimeStamp timeStamp) {
    if (!iteratorUsable(iterator) || !validTime(timeStamp)) return kAudio_ParamError;
    auto& ev = iterator->track->events;
    if (iterator->index >= ev.size()) return kAudioToolboxErr_EndOfTrack;
    StoredEvent e = ev[iterator->index];
    ev.erase(ev.begin() + static_cast<std::ptrdiff_t>(iterator->index));
    e.time = timeStamp;
    auto pos = std::upper_bound(ev.begin(), ev.end(), timeStamp,
                                [](MusicTimeStamp t, const StoredEvent& x) { return t < x.time; });
    // Worked out before the insertion, which may reallocate the list and invalidate `pos`.
    iterator->index = static_cast<std::size_t>(pos - ev.begin());
    ev.insert(pos, e);
    return noErr;
}

// After deleting the last event of the list, the iterator stands at the end position. Other
// iterators on the track are not adjusted, so theirs may now name a different event.
OSStatus MusicEventIteratorDeleteEvent(MusicEventIterator iterator) {
    if (!iteratorUsable(iterator)) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorDeleteEvent);
    auto& ev = iterator->track->events;
    if (iterator->index >= ev.size()) return kAudioToolboxErr_EndOfTrack;
    ev.erase(ev.begin() + static_cast<std::ptrdiff_t>(iterator->index));  // the index now names the next event
    if (ev.empty()) iterator->track->arena.clear();
    return noErr;
}

// True at the end position as well, as long as the track has any event, so a track can be walked
// backwards from its end.
OSStatus MusicEventIteratorHasPreviousEvent(MusicEventIterator iterator, bool* outHasPrevEvent) {
    if (!iteratorUsable(iterator) || !outHasPrevEvent) return kAudio_ParamError;
    *outHasPrevEvent = iterator->index > 0 && !iterator->track->events.empty();
    return noErr;
}

// Asks whether an event follows the current one, so it is false on the last event, although
// `MusicEventIteratorNextEvent` can still step to the end position from there.
OSStatus MusicEventIteratorHasNextEvent(MusicEventIterator iterator, bool* outHasNextEvent) {
    if (!iteratorUsable(iterator) || !outHasNextEvent) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorHasNextEvent);
    *outHasNextEvent = iterator->index + 1 < iterator->track->events.size();
    return noErr;
}

// The condition for a forward loop: it is false at once on an empty track, and it turns false when
// a step goes past the last event.
OSStatus MusicEventIteratorHasCurrentEvent(MusicEventIterator iterator, bool* outHasCurrentEvent) {
    if (!iteratorUsable(iterator) || !outHasCurrentEvent) return kAudio_ParamError;
    ZQ_INJECT(MusicEventIteratorHasCurrentEvent);
    *outHasCurrentEvent = iterator->index < iterator->track->events.size();
    return noErr;
}

}  // namespace au
