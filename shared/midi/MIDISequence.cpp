// MIDISequence: creation, tracks, track properties, sequence accessors, status texts, channel
// assignments and diagnostics.

#include "shared/midi/MIDISequence.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Builds the platform music sequence with its node tree, then reads and changes the platform side
// track by track. Creation runs in two steps: make() constructs the object, then init() calls
// create(), which makes the platform tracks first and a tree with the same number of tracks last.
// From then on, the track operations work on the shared platform sequence and leave the tree
// alone. A refused platform call ends in German log lines and a neutral return value, so callers
// learn of failures from the value or the log, never from an exception.
std::atomic<const char*> gModuleName{"ZOV_Quintara_Extension"};

// Statuses outside the listed cases get the general default text, so the result is never null. The
// texts are literals and need no freeing.
const char* statusText(std::int32_t status) {
    switch (status) {
    case -10863: return "Aktion im momentanen Kontext nicht möglich.";
    case -10859: return "Falscher Spur Index.";
    case -10858: return "Spur wurde nicht gefunden.";
    case -10857: return "Ende der Spur.";
    case -10856: return "Anfang der Spur.";
    case -10855: return "Ungültiges Spurenziel.";
    case -10854: return "Keine Sequenz.";
    case -10853: return "Ungültiger Event Typ.";
    case -10852: return "Ungültiger Player Status.";
    case -10846: return "Ungültiger Sequenztyp.";
    default: return "Etwas ist fehlgeschlagen.";
    }
}

constexpr const char* kNoSequence = "MIDISequence::Fehler: Die Sequenz ist undefiniert.";

}  // namespace

std::string osStatusDescription(std::int32_t status) {
    return "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(status) + ".)";
}

// Only the pointer is stored, so the characters must stay valid for as long as the name may be
// read; a string literal does. Null is ignored, which keeps moduleName() from ever returning null.
void MIDISequence::setModuleName(const char* name) {
    if (name) gModuleName.store(name, std::memory_order_relaxed);
}
const char* MIDISequence::moduleName() { return gModuleName.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<MIDISequence> MIDISequence::make() {
    // The constructor is protected, so std::make_shared could not call it. init() has to wait
    // until the shared_ptr exists: virtual calls reach a subclass only after construction, and
    // shared_from_this() works only once the object has an owner.
    std::shared_ptr<MIDISequence> sequence(new MIDISequence());
    sequence->init();
    return sequence;
}

void MIDISequence::init() { create(1); }

// The platform sequence is shared: whoever else holds it (a caller of getMusicSequence, the owner
// of a sequence handed in through setMusicSequence) keeps it intact, so nothing is cleared here.
MIDISequence::~MIDISequence() = default;

std::shared_ptr<MIDISequence16> MIDISequence16::make() {
    std::shared_ptr<MIDISequence16> sequence(new MIDISequence16());
    sequence->init();
    return sequence;
}

// create() runs twice here: the base makes a one-track sequence, then create(16) puts a new
// sequence and tree in its place. An override of create() must therefore cope with being called
// first with 1 and then with 16.
void MIDISequence16::init() {
    MIDISequence::init();
    maxTracks = 16;
    create(trackCount);
}

void MIDISequence::logFailure(std::int32_t status, const char* text) {
    safeprint("MIDISequence::Fehler: " + std::to_string(status) + ". \n" + text);
}

void MIDISequence::create(std::uint16_t numberOfTracks) {
    // A request for 0 tracks becomes 1.
    const std::uint16_t n = std::max<std::uint16_t>(numberOfTracks, 1);
    au::MusicSequence fresh;
    // The new sequence goes into a local first, so a failure here leaves the sequence and tree
    // held so far in place.
    OSStatus status = au::NewMusicSequence(&fresh);
    if (status != au::noErr) {
        logFailure(status, "Es konnte keine Sequenz erzeugt werden.");
        return;
    }
    musicSequence = fresh;
    for (std::uint16_t i = 0; i < n; ++i) {
        au::MusicTrack track;
        status = au::MusicSequenceNewTrack(musicSequence, &track);
        if (status != au::noErr) {
            safeprint("MIDISequence::Fehler: Die Spuren für die Aufnahme konnten nicht erzeugt werden. : " +
                      std::to_string(status));
            checkStatus(status);
            return;
        }
    }
    // The tree comes last and takes the same n as the loop, so tree track i stands for platform
    // track i.
    sequenceNode = SequenceNode::create(n);
}

// Removes the platform track only; the tree and sequenceLength keep their values.
void MIDISequence::deleteTrack(const au::MusicTrack& track) {
    OSStatus status = au::MusicSequenceDisposeTrack(musicSequence, track);
    if (status != au::noErr) {
        safeprint("MIDISequence::Fehler: Die Spur konnte nicht gelöscht werden. : " + std::to_string(status));
        checkStatus(status);
    }
}

void MIDISequence::clear() {
    // The count is signed because it is -1 without a platform sequence; the loop then does not
    // run, but the length is still reset. The tempo track is not counted, so tempo changes
    // survive.
    const std::int64_t count = getNumberOfTracks();
    for (std::int64_t i = 0; i < count; ++i) clear(getTrack(i));
    sequenceLength = 0.0;
}

void MIDISequence::clear(const au::MusicTrack& track) {
    const double length = getTrackLength(track);
    // A track whose events all sit at beat 0 has length 0 and still holds them, so emptiness is
    // decided by the events, not by the length.
    if (isEmpty(track)) {
        // Warns only when a track has a length but no events, for example after
        // setTrackLength(track, 8.0) on an empty one. Length 0 without events is the normal empty
        // case and stays silent.
        if (length > 0.0) safeprint("MIDISequence::Warnung: Die Spur ist leer.");
        return;
    }
    // The whole extent: the service's range end is exclusive, so a range ending at the length
    // would keep the events that sit exactly there.
    constexpr double kFar = std::numeric_limits<double>::max();
    // The start is -kFar because numeric_limits<double>::min() is the smallest positive double,
    // not the most negative; events before beat 0 are covered too.
    if (au::MusicTrackClear(track, -kFar, kFar) != au::noErr)
        safeprint("MIDISequence::Warnung: Die Spur konnte nicht geleert werden oder hatte keine Events.");
}

// The two failure answers differ on purpose for clear(track): no track counts as empty, so nothing
// is cleared, while a failed query counts as not empty, so clearing is still tried.
bool MIDISequence::isEmpty(const au::MusicTrack& track) {
    if (!track) {
        safeprint("MIDISequence::Fehler: Die Spur ist undefiniert.");
        return true;
    }
    au::MusicEventIterator iterator = nullptr;
    OSStatus status = au::NewMusicEventIterator(track, &iterator);
    if (status != au::noErr) {
        logFailure(status, "Es konnte kein Iterator erzeugt werden.");
        return false;  // unknown: let the caller try
    }
    bool hasCurrent = false;
    // A new iterator stands on the first event, so having a current event means the track holds at
    // least one.
    status = au::MusicEventIteratorHasCurrentEvent(iterator, &hasCurrent);
    // Disposed before the status is looked at, so both ways out release the iterator.
    au::DisposeMusicEventIterator(iterator);
    if (status != au::noErr) {
        logFailure(status, "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.");
        return false;
    }
    return !hasCurrent;
}

// 0 is the index of the first track as well as the result on failure; only the log line tells them
// apart.
std::uint32_t MIDISequence::getTrackIndex(const au::MusicTrack& track) {
    std::uint32_t index = 0;
    if (au::MusicSequenceGetTrackIndex(musicSequence, track, &index) != au::noErr) {
        safeprint("MIDISequence::Fehler: Der Spur Index konnte nicht ermittelt werden.");
        return 0;
    }
    return index;
}

// ---------------------------------------------------------------------------------------------
// Track properties

namespace {

// Reads into a copy, so on failure the caller's value keeps the default it came with; each getter
// below picks its fallback that way. T must match the property's own type, since the platform
// writes straight into it; the on/off properties are therefore read as one byte, not as bool.
template <typename T>
bool readProperty(const au::MusicTrack& track, std::uint32_t property, T& value, OSStatus& status) {
    std::uint32_t size = 0;
    T read = value;
    status = au::MusicTrackGetProperty(track, property, &read, &size);
    if (status != au::noErr) return false;
    value = read;
    return true;
}

}  // namespace

double MIDISequence::getTrackLength(const au::MusicTrack& track) {
    double value = 0.0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_TrackLength, value, status))
        logFailure(status, "Die Länge der Spur konnte nicht ermittelt werden.");
    return value;
}

au::MusicTrackLoopInfo MIDISequence::getTrackLoopInfo(const au::MusicTrack& track) {
    au::MusicTrackLoopInfo value{0.0, 0};
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_LoopInfo, value, status))
        logFailure(status, "Loop Info für die Spur konnte nicht ermittelt werden.");
    return value;
}

double MIDISequence::getTrackOffsetTime(const au::MusicTrack& track) {
    // Falls back to -1.0 rather than 0.0, which would look like a track without an offset.
    double value = -1.0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_OffsetTime, value, status))
        logFailure(status, "Der Zeitverstaz der Spur konnte nicht ermittelt werden.");
    return value;
}

bool MIDISequence::getTrackMuteStaus(const au::MusicTrack& track) {
    std::uint8_t value = 0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_MuteStatus, value, status))
        logFailure(status, "Die Stumm Schaltung der Spur konnte nicht ermittelt werden.");
    return value != 0;
}

bool MIDISequence::getTrackSoloStatus(const au::MusicTrack& track) {
    std::uint8_t value = 0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_SoloStatus, value, status))
        logFailure(status, "Die Solo Schaltung der Spur konnte nicht ermittelt werden.");
    return value != 0;
}

bool MIDISequence::getTrackAutomatedParameters(const au::MusicTrack& track) {
    std::uint8_t value = 0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_AutomatedParameters, value, status))
        logFailure(status, "Die Automations Info der Spur konnte nicht ermittelt werden.");
    return value != 0;
}

std::int16_t MIDISequence::getTrackTimeResolution(const au::MusicTrack& track) {
    std::int16_t value = 0;
    OSStatus status;
    if (!readProperty(track, au::kSequenceTrackProperty_TimeResolution, value, status))
        logFailure(status, "Die Zeitauflösung der Spur konnte nicht ermittelt werden.");
    return value;
}

void MIDISequence::setTrackLength(const au::MusicTrack& track, double value) {
    // Negative lengths become 0. With 0.0 as the first argument, std::max also turns NaN into 0.0,
    // because the comparison with NaN is false.
    const double length = std::max(0.0, value);
    OSStatus status = au::MusicTrackSetProperty(track, au::kSequenceTrackProperty_TrackLength, &length, sizeof length);
    if (status != au::noErr) logFailure(status, "Die Länge der Spur konnte nicht gesetzt werden.");
}

void MIDISequence::setLoopInfo(const au::MusicTrack& track, double from, double to, std::int32_t times) {
    // Only the distance is passed on, not the start: from 4 to 12 gives a loop of 8 beats. A
    // reversed range such as 12 to 4 gives -8 and falls back to 4 beats; equal ends keep 0.
    au::MusicTrackLoopInfo info{to - from, times};
    if (info.loopDuration < 0.0) info.loopDuration = 4.0;
    OSStatus status = au::MusicTrackSetProperty(track, au::kSequenceTrackProperty_LoopInfo, &info, sizeof info);
    if (status != au::noErr)
        safeprint("MIDISequence::Fehler: Die Loop Information konnte nicht zur Spur hinzugefügt werden: " +
                  std::to_string(status));
}

// Unlike the track length, the offset is passed on unclamped, so negative values reach the
// platform.
void MIDISequence::setOfssetTime(const au::MusicTrack& track, double offset) {
    OSStatus status = au::MusicTrackSetProperty(track, au::kSequenceTrackProperty_OffsetTime, &offset, sizeof offset);
    if (status != au::noErr) logFailure(status, "Der Zeitverstaz der Spur konnte nicht gestzt werden.");
}

void MIDISequence::setMuteStatus(const au::MusicTrack& track, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    OSStatus status = au::MusicTrackSetProperty(track, au::kSequenceTrackProperty_MuteStatus, &byte, 1);
    if (status != au::noErr) logFailure(status, "Die Stumm Schaltung der Spur konnte nicht gestzt werden.");
}

void MIDISequence::setSoloStatus(const au::MusicTrack& track, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    OSStatus status = au::MusicTrackSetProperty(track, au::kSequenceTrackProperty_SoloStatus, &byte, 1);
    if (status != au::noErr) logFailure(status, "Die Solo Schaltung der Spur konnte nicht gesetzt werden.");
}

void MIDISequence::setAutomatedParameters(const std::vector<au::MusicTrack>& /*tracks*/) {}
void MIDISequence::setTimeResolution(const std::vector<au::MusicTrack>& /*tracks*/) {}

// ---------------------------------------------------------------------------------------------
// Sequence accessors

void MIDISequence::setMusicSequence(const au::MusicSequence& sequence) { musicSequence = sequence; }
// The caller becomes a further owner and keeps this sequence even after create() or
// setMusicSequence() replaces the one held here.
au::MusicSequence MIDISequence::getMusicSequence() { return musicSequence; }
std::shared_ptr<SequenceNode> MIDISequence::getSequenceNode() { return sequenceNode; }
double MIDISequence::getLength() { return sequenceLength; }

std::int64_t MIDISequence::getNumberOfTracks() {
    if (!musicSequence) {
        safeprint(kNoSequence);
        return -1;
    }
    std::uint32_t count = 0;
    OSStatus status = au::MusicSequenceGetTrackCount(musicSequence, &count);
    if (status != au::noErr) {
        logFailure(status, "Die Anzahl der Spuren konnte nicht ermittelt werden.");
        checkStatus(status);
        return 0;
    }
    // The unsigned 32-bit count is widened to 64 bits, so no real count can collide with the -1
    // above.
    return count;
}

au::MusicTrack MIDISequence::getTrack(std::int64_t trackIndex) {
    if (!musicSequence) {
        safeprint(kNoSequence);
        return nullptr;
    }
    au::MusicTrack track;
    // Starts as the index error, so an index outside the 32-bit range takes the same failure path
    // without a platform call.
    OSStatus status = au::kAudioToolboxErr_TrackIndexError;
    // The range is checked before the cast: -1 would turn into 4294967295, and 4294967296 into 0,
    // the first track. Whether an index within the range has a track is left to the platform.
    if (trackIndex >= 0 && trackIndex <= std::numeric_limits<std::uint32_t>::max())
        status = au::MusicSequenceGetIndTrack(musicSequence, static_cast<std::uint32_t>(trackIndex), &track);
    if (status != au::noErr) {
        logFailure(status, "Für den Index konnte keine Spur gefunden werden.");
        checkStatus(status);
        return nullptr;
    }
    return track;
}

void MIDISequence::ensureSongLength(double length) {
    // Only ever raises the length: after 8.0, a call with 4.0 changes nothing. Clearing the whole
    // sequence sets it back to 0.
    if (length > sequenceLength) sequenceLength = length;
}

// Callers log their own sentence first; this adds the number, the platform's wording and the
// German meaning.
void MIDISequence::checkStatus(std::int32_t status) {
    safeprint("Fehler: " + std::to_string(status));
    safeprint(osStatusDescription(status));
    safeprint(statusText(status));
}

// ---------------------------------------------------------------------------------------------
// Channel assignments, patches, diagnostics

const std::vector<std::shared_ptr<MIDISequence::ChannelAssignment>>& MIDISequence::getChannelAssignments() const {
    return channelAssignments;
}
void MIDISequence::setChannelAssignments(std::vector<std::shared_ptr<ChannelAssignment>> assignments) {
    channelAssignments = std::move(assignments);
}
const std::array<std::uint8_t, 16>& MIDISequence::getPatches() const { return patches; }
void MIDISequence::setPatches(const std::array<std::uint8_t, 16>& values) { patches = values; }

std::uint8_t MIDISequence::getChannelAssignment(std::uint8_t channel) {
    // The size test must come first, as it guards the element access. A missing or null entry
    // gives 0, which is also a valid channel.
    if (channel < channelAssignments.size() && channelAssignments[channel]) return channelAssignments[channel]->channel;
    return 0;
}

// Channels run from 0 to 15; 16 and above give patch 0 instead of reading past the array.
std::uint8_t MIDISequence::getPatchForChannel(std::uint8_t channel) { return channel > 15 ? 0 : patches[channel]; }

void MIDISequence::diagnostics() {
    if (musicSequence)
        au::CAShow(musicSequence);
    else
        safeprint(kNoSequence);
}

}  // namespace zq
