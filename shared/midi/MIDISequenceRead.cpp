// MIDISequence: loading standard MIDI files and building the node tree from the platform sequence.

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/midi/FileMemory.h"
#include "shared/midi/Globals.h"
#include "shared/midi/PayloadRecords.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

namespace {

// Printed when readEvent or readMeta is handed data it cannot read. The event is then left out and
// iterateEvents goes on with the next one.
constexpr const char* kNullEvent = "MIDISequence::Fehler: Es wurde ein NULL Pointer als Event übergeben!";

}  // namespace

// Only fills musicSequence; the node tree is read from it by musicSequenceToSequenceNode. The new
// sequence is made first and takes the member's place only once that has worked, so a failure here
// leaves the previous sequence as it was.
void MIDISequence::loadFromFile(const fnd::URL& url) {
    au::MusicSequence fresh;
    OSStatus status = au::NewMusicSequence(&fresh);
    if (status != au::noErr) {
        logFailure(status, "Es konnte keine Sequenz erzeugt werden.");
        return;
    }
    musicSequence = fresh;
    // Asked before the platform loader sees the file, so a refused file is never loaded. The
    // result holds the reason as text, and an empty one means go on. Refusal ends in create(16),
    // the same fallback as a failed load.
    if (auto why = midiFileMemoryRefusal(url.path())) {
        safeprint("MIDISequence: The MIDI file '" + url.path() + "' is not read: " + *why + ".");
        create(16);
        return;
    }
    status = au::MusicSequenceFileLoad(musicSequence, url, au::kMusicSequenceFile_MIDIType, loadFlag);
    if (status != au::noErr) {
        logFailure(status, "Die MIDI Datei konnte nicht geladen werden.");
        checkStatus(status);
        create(16);
    }
}

// Rebuilds the tree from musicSequence: state is reset, then the tempo track is read, then the
// numbered tracks in index order. That order decides the read places handed out by addNode, which
// nodesToAUMIDIEvent can later use to order events at one time.
void MIDISequence::musicSequenceToSequenceNode() {
    if (!musicSequence) {
        safeprint("MIDISequence::Fehler: Die Sequenz ist undefiniert.");
        return;
    }
    // Reset before the tree is checked, so channelAssignments and patches end up empty even when
    // there is no tree to fill.
    channelAssignments.clear();
    patches.fill(0);
    if (!sequenceNode) {
        safeprint("MIDISequence::Fehler: Der Knotenbaum ist undefiniert.");
        return;
    }
    // A rebuild must start from zero: iterateEvents only ever raises sequenceLength, and addNode
    // counts readPlaces_ up, so the first node read gets place 1.
    sequenceNode->clear();
    sequenceLength = 0.0;
    readPlaces_ = 0;

    au::MusicTrack tempoTrack;
    OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &tempoTrack);
    if (status == au::noErr) {
        getTrackLength(tempoTrack);
        getTrackLoopInfo(tempoTrack);
        getTrackTimeResolution(tempoTrack);
        // The index -1 stands for the tempo track: iterateEvents then registers no channel
        // assignment, and nodeTrack turns the negative index into track 0.
        iterateEvents(tempoTrack, -1);
    } else {
        logFailure(status, "Die Tempo Spur konnte nicht ermittelt werden.");
        checkStatus(status);
    }

    std::uint32_t count = 0;
    status = au::MusicSequenceGetTrackCount(musicSequence, &count);
    if (status != au::noErr) {
        logFailure(status, "Die Anzahl der Spuren konnte nicht ermittelt werden.");
        checkStatus(status);
        // A zero count skips the loop, so the tree keeps just what the tempo track gave.
        count = 0;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // A warning only: the track is still read. It is printed for each track past the limit, so
        // 18 tracks against a maximum of 16 would print it twice.
        if (i >= maxTracks)
            safeprint("MIDISequence::Warnung: Die Anzahl der Spuren (" + std::to_string(count) +
                      ") in der Sequenz ist größer als das Maximum: " + std::to_string(maxTracks) + ".");
        au::MusicTrack track;
        status = au::MusicSequenceGetIndTrack(musicSequence, i, &track);
        if (status != au::noErr) {
            logFailure(status, "Für den Index konnte keine Spur ermittelt werden.");
            checkStatus(status);
            // One missing track ends the reading. Nodes and channel assignments of the tracks
            // before it stay in place.
            return;
        }
        getTrackLength(track);
        getTrackLoopInfo(track);
        getTrackOffsetTime(track);
        getTrackMuteStaus(track);
        getTrackSoloStatus(track);
        getTrackAutomatedParameters(track);
        iterateEvents(track, i);
    }
}

// Walks one platform track from its first event to its last and hands each to readEvent. Once the
// iterator exists there is no early return, so every path reaches the dispose call at the end;
// keep it that way when adding error handling.
void MIDISequence::iterateEvents(const au::MusicTrack& track, std::int64_t index) {
    // Made for every track because readEvent writes the channel into it without asking. Only those
    // of indexes 0 to 15 are kept in channelAssignments; the others vanish with this call. The
    // entry is added before the track is checked, so an undefined track still has one.
    auto assignment = std::make_shared<ChannelAssignment>();
    if (index >= 0 && index <= 15) {
        assignment->index = index;
        channelAssignments.push_back(assignment);
    }
    if (!track) {
        safeprint("Fehler: Die Spur ist undefiniert.");
        return;
    }
    au::MusicEventIterator iterator = nullptr;
    OSStatus status = au::NewMusicEventIterator(track, &iterator);
    if (status != au::noErr) {
        logFailure(status, "Es konnte kein Iterator erzeugt werden.");
        return;
    }
    bool hasEvent = false;
    status = au::MusicEventIteratorHasCurrentEvent(iterator, &hasEvent);
    if (status != au::noErr) {
        logFailure(status, "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.");
        // A failed query counts as an empty track; the loop is skipped and the iterator still
        // disposed.
        hasEvent = false;
    }
    while (hasEvent) {
        au::MusicTimeStamp time = 0.0;
        au::MusicEventType type = 0;
        const void* data = nullptr;
        std::uint32_t size = 0;
        status = au::MusicEventIteratorGetEventInfo(iterator, &time, &type, &data, &size);
        if (status != au::noErr) {
            // Nothing is known of this event: it is left out.
            logFailure(status, "Zum Event konnten keine Informationen abgerufen werden.");
        } else {
            // Takes the latest start time over all tracks, in beats. Note durations do not count:
            // a note at beat 8 that lasts 4 beats gives 8, not 12.
            if (time > sequenceLength) sequenceLength = time;
            readEvent(time, type, data, size, index, *assignment);
        }
        // Asked before the step, while the iterator still stands on the current event. The answer
        // becomes the loop condition after the step, so on the last event the loop ends without
        // reading past it.
        bool hasNext = false;
        status = au::MusicEventIteratorHasNextEvent(iterator, &hasNext);
        if (status != au::noErr) {
            logFailure(status, "Das Folge Event konnte nicht ermittelt werden.");
            checkStatus(status);
            hasNext = false;
        }
        status = au::MusicEventIteratorNextEvent(iterator);
        if (status != au::noErr) {
            logFailure(status, "Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).");
            checkStatus(status);
            hasNext = false;  // the iterator did not move: reading on would repeat the same event
        }
        hasEvent = hasNext;
    }
    au::DisposeMusicEventIterator(iterator);
}

// Clamps before narrowing to 16 bits: -1 becomes 0 and 70000 becomes 65535, where a bare cast
// would wrap 70000 to 4464. Without a tree the result is null, which addNode turns into false.
std::shared_ptr<TrackNode> MIDISequence::nodeTrack(std::int64_t index) const {
    if (!sequenceNode) return nullptr;
    if (index < 0) index = 0;
    return sequenceNode->getTrack(static_cast<std::uint16_t>(std::min<std::int64_t>(index, 0xFFFF)));
}

// Stamps the node with its place in the reading order, counted over all tracks together. A node
// without a track takes no number, and the false result keeps addAndReport from telling the
// listener.
bool MIDISequence::addNode(const std::shared_ptr<TrackNode>& track, const std::shared_ptr<EventNode>& node) {
    if (!track) return false;
    node->readPlace = ++readPlaces_;
    track->addEvent(node);
    return true;
}

namespace {

// Adds the node and, when it was added and a listener is set, reports it with `call`.
template <typename Node>
void addAndReport(MIDISequence& sequence, bool added, const std::shared_ptr<Node>& node,
                  void (SequenceFoundDelegate::*call)(const std::shared_ptr<Node>&)) {
    // The adding itself happens in the caller's argument, through addNode, so at this point the
    // node already has its read place and is in the tree.
    if (!added) return;
    // lock() keeps the listener alive during the call and gives null when none is set or it is
    // already gone; the node stays in the tree either way.
    if (auto listener = sequence.delegate.lock()) ((*listener).*call)(node);
}

}  // namespace

// Turns one platform event into a node. Notes and channel messages go to the track numbered like
// their channel, not the one they were read from: a channel 9 note found in track 2 lands in track
// 9. Tempo goes to the tempo track, most other kinds to track 0. Each node is filled before it is
// added, since the listener sees it at once.
void MIDISequence::readEvent(double time, au::MusicEventType type, const void* data, std::uint32_t size,
                             std::int64_t index, ChannelAssignment& assignment) {
    switch (type) {
    case au::kMusicEventType_ExtendedNote: return;
    case au::kMusicEventType_ExtendedTempo: {
        au::ExtendedTempoEvent record;
        if (!storedRecordAs(data, size, record)) {
            safeprint(kNullEvent);
            return;
        }
        auto node = std::make_shared<TempoEvent>();
        node->position = time;
        node->value = record.bpm;
        // The test for a tree is needed because tempoTrack is reached through it; a null track
        // makes addNode return false and nothing is reported.
        addAndReport(*this, addNode(sequenceNode ? sequenceNode->tempoTrack : nullptr, node), node,
                     &SequenceFoundDelegate::foundTempoEvent);
        return;
    }
    case au::kMusicEventType_User: {
        // The record opens with a four-byte length, so anything shorter cannot even give that.
        if (!data || size < 4) {
            safeprint(kNullEvent);
            return;
        }
        const std::uint32_t length = storedU32(data, 0);
        MusicEventUserDataEx ex;
        // ex.length decides how much fillUserData copies, while the node's length keeps the figure
        // stored in the record. The node's data can therefore hold fewer bytes than its length
        // says.
        ex.length = copyStoredPayload(data, size, 4, length, ex);
        auto node = std::make_shared<UserEvent>();
        node->position = time;
        node->length = length;
        fillUserData(&ex, node.get());
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundUserEvent);
        return;
    }
    case au::kMusicEventType_Meta: readMeta(time, data, size, index); return;
    case au::kMusicEventType_MIDINoteMessage: {
        au::MIDINoteMessage record;
        if (!storedRecordAs(data, size, record)) {
            safeprint(kNullEvent);
            return;
        }
        auto node = std::make_shared<MidiNoteEvent>();
        node->position = time;
        node->duration = record.duration;
        node->number = record.note;
        node->velocity = record.velocity;
        node->releaseVelocity = record.releaseVelocity;
        node->channel = record.channel;
        // Each note overwrites this, so the assignment ends with the channel of the last note or
        // channel message read in the track.
        assignment.channel = record.channel;
        addAndReport(*this, addNode(nodeTrack(record.channel), node), node, &SequenceFoundDelegate::foundNoteEvent);
        return;
    }
    case au::kMusicEventType_MIDIChannelMessage: {
        au::MIDIChannelMessage record;
        if (!storedRecordAs(data, size, record)) {
            safeprint(kNullEvent);
            return;
        }
        readChannelMessage(time, record, assignment);
        return;
    }
    case au::kMusicEventType_MIDIRawData: {
        if (!data || size < 4) {
            safeprint("MIDISequence::Error: Sysex event pointer is nil.");
            return;
        }
        const std::uint32_t length = storedU32(data, 0);
        auto node = std::make_shared<SystemExclusiveEvent>();
        node->position = time;
        node->length = length;
        // The whole message, however long: the stored record holds all of it, and a save writes it back.
        const std::uint32_t held = std::min<std::uint32_t>(length, size - 4);
        // Starts after the four length bytes. If the record claims 10 bytes but its size is 9,
        // held is min(10, 5) = 5, so the copy stays inside the record while the node's length
        // still says 10.
        const auto* bytes = static_cast<const std::uint8_t*>(data) + 4;
        node->data.assign(bytes, bytes + held);
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundSysExEvent);
        return;
    }
    // Just the time is kept for this kind; the record's contents are not read. The same goes for
    // the preset and default cases below.
    case au::kMusicEventType_Parameter: {
        auto node = std::make_shared<AParameterEvent>();
        node->position = time;
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundParameterEvent);
        return;
    }
    case au::kMusicEventType_AUPreset: {
        auto node = std::make_shared<AAUPresetEvent>();
        node->position = time;
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundAUPresetEvent);
        return;
    }
    default: {
        auto node = std::make_shared<UnknownEvent>();
        node->position = time;
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundUnknownEvent);
        return;
    }
    }
}

// The record is read as a type byte at offset 0, a 32-bit length at offset 4 and the payload from
// offset 8, hence the minimum size of 8.
void MIDISequence::readMeta(double time, const void* data, std::uint32_t size, std::int64_t index) {
    if (!data || size < 8) {
        safeprint(kNullEvent);
        return;
    }
    const std::uint8_t metaType = *static_cast<const std::uint8_t*>(data);
    const std::uint32_t dataLength = storedU32(data, 4);
    MIDIMetaEventEx ex;
    ex.metaEventType = metaType;
    ex.dataLength = copyStoredPayload(data, size, 8, dataLength, ex);

    // Track names and the like stay with the track they came from; read from the tempo track
    // (index -1) they go to track 0 like every other meta event.
    auto place = [&](auto node, bool ownTrack, auto call) {
        // Everything is set before addNode and the report, so a listener gets a complete node. The
        // payload goes through fillMetaData, which works because the meta nodes are also
        // UserEvents.
        node->position = time;
        node->length = dataLength;
        fillMetaData(&ex, node.get());
        addAndReport(*this, addNode(nodeTrack(ownTrack ? index : 0), node), node, call);
    };
    using D = SequenceFoundDelegate;
    // The flag picks the track: with index 3, a text event (0x01) goes to track 0, a track name
    // (0x03) to track 3. That index is the platform track's, whereas notes are filed by channel,
    // so a name and the notes read beside it can end up in different tracks.
    switch (metaType) {
    case 0x00: place(std::make_shared<MetaSequenceNumberEvent>(), false, &D::foundMetaSequenceNumberEvent); break;
    case 0x01: place(std::make_shared<MetaTextEvent>(), false, &D::foundMetaTextEvent); break;
    case 0x02: place(std::make_shared<MetaCopyrightEvent>(), false, &D::foundMetaCopyrightEvent); break;
    case 0x03: place(std::make_shared<MetaTrackNameEvent>(), true, &D::foundMetaTrackNameEvent); break;
    case 0x04: place(std::make_shared<MetaInstrumentNameEvent>(), true, &D::foundMetaInstrumentNameEvent); break;
    case 0x05: place(std::make_shared<MetaLyricsEvent>(), false, &D::foundMetaLyricsEvent); break;
    case 0x06: place(std::make_shared<MetaMarkerEvent>(), false, &D::foundMetaMarkerEvent); break;
    case 0x07: place(std::make_shared<MetaCuePointEvent>(), false, &D::foundMetaCuePointEvent); break;
    case 0x08: place(std::make_shared<MetaProgramNameEvent>(), true, &D::foundMetaProgramNameEvent); break;
    case 0x09: place(std::make_shared<MetaDeviceNameEvent>(), true, &D::foundMetaDeviceNameEvent); break;
    case 0x20: place(std::make_shared<MetaChannelPrefixEvent>(), true, &D::foundMetaChannelPrefixEvent); break;
    case 0x21: place(std::make_shared<MetaMidiPortEvent>(), false, &D::foundMetaMidiPortEvent); break;
    case 0x2F: place(std::make_shared<MetaEndOfTrackEvent>(), true, &D::foundMetaEndOfTrackEvent); break;
    case 0x51: place(std::make_shared<MetaSetTempoEvent>(), false, &D::foundMetaSetTempoEvent); break;
    case 0x54: place(std::make_shared<MetaSMTPOffsetEvent>(), false, &D::foundMetaSMTPOffsetEvent); break;
    case 0x58: place(std::make_shared<MetaTimeSignatureEvent>(), false, &D::foundMetaTimeSignatureEvent); break;
    case 0x59: place(std::make_shared<MetaKeySignatureEvent>(), false, &D::foundMetaKeySignatureEvent); break;
    case 0x7F: place(std::make_shared<MetaSequencerSpecificEvent>(), false, &D::foundMetaSequencerSpecificEvent); break;
    default:
        place(std::make_shared<MetaUnknownEvent>(), false, &D::foundMetaUnknownEvent);
        safeprint("MIDISequence::Warnung: Unbekanntes Meta Event erhalten.");
        break;
    }
}

// Splits the status byte: 0xB2 is kind 0xB0 on channel 2. The kind picks the node type, the
// channel picks the track.
void MIDISequence::readChannelMessage(double time, const au::MIDIChannelMessage& message,
                                      ChannelAssignment& assignment) {
    const std::uint8_t status = message.status;
    const std::uint8_t ch = status & 0x0F;
    // Must come before assignment.channel is written, because the low four bits of a system status
    // are not a channel.
    if (status >= 0xF0) return;  // system messages have no node
    // Statuses below 0xA0, note-on and note-off bytes among them, become unknown events on track 0
    // and leave the assignment alone. Notes with a duration arrive as note messages in readEvent.
    if (status < 0xA0) {
        auto node = std::make_shared<UnknownEvent>();
        node->position = time;
        addAndReport(*this, addNode(nodeTrack(0), node), node, &SequenceFoundDelegate::foundUnknownEvent);
        return;
    }
    assignment.channel = ch;
    // Call this last in each case: it reports the node, so number and value must already be set.
    auto placed = [&](auto node, auto call) {
        node->position = time;
        node->channel = ch;
        addAndReport(*this, addNode(nodeTrack(ch), node), node, call);
    };
    using D = SequenceFoundDelegate;
    switch (status & 0xF0) {
    case 0xA0: {
        auto node = std::make_shared<MidiPolyPressureEvent>();
        node->number = message.data1;
        node->value = message.data2;
        placed(node, &D::foundPolyPressureEvent);
        break;
    }
    case 0xB0: {
        auto node = std::make_shared<MidiControllerEvent>();
        node->number = message.data1;
        node->value = message.data2;
        placed(node, &D::foundControllerEvent);
        break;
    }
    case 0xC0: {
        auto node = std::make_shared<MidiProgramChangeEvent>();
        node->value = message.data1;
        // Holds the last program read for the channel. Tracks are read one after another, so with
        // several tracks on a channel this need not be the latest in time. The index is at most 15
        // because ch is masked.
        patches[ch] = message.data1;
        placed(node, &D::foundProgramChangeEvent);
        break;
    }
    case 0xD0: {
        auto node = std::make_shared<MidiChannelPressureEvent>();
        node->value = message.data1;
        placed(node, &D::foundChannelPressureEvent);
        break;
    }
    // Only 0xE0 gets here; the checks at the top have already returned for everything below 0xA0
    // and from 0xF0 up.
    default: {
        auto node = std::make_shared<MidiPitchBendEvent>();
        // The first data byte goes to msb and the second to lsb. nodesToAUMIDIEvent sends msb
        // first, so both bytes leave in the order they came; change the two places together or not
        // at all.
        node->bend->msb = message.data1;
        node->bend->lsb = message.data2;
        placed(node, &D::foundPitchBendEvent);
        break;
    }
    }
}

// Appends to the node's data rather than replacing it, so a second call would add the payload
// again. The count is capped at kPayloadCapacity whatever length the source claims.
void MIDISequence::fillUserData(MusicEventUserDataEx* source, UserEvent* dest) {
    if (!source || !dest) return;
    const std::size_t n = std::min<std::size_t>(source->length, kPayloadCapacity);
    dest->data.insert(dest->data.end(), source->data.bytes, source->data.bytes + n);
}

// Works as fillUserData does, but counts by dataLength, the name of the length field in the meta
// record.
void MIDISequence::fillMetaData(MIDIMetaEventEx* source, UserEvent* dest) {
    if (!source || !dest) return;
    const std::size_t n = std::min<std::size_t>(source->dataLength, kPayloadCapacity);
    dest->data.insert(dest->data.end(), source->data.bytes, source->data.bytes + n);
}

// Capped at kPayloadCapacity, unlike the raw data case in readEvent, which copies every stored
// byte straight into the node.
void MIDISequence::fillSysExData(MIDIRawDataEx* source, SystemExclusiveEvent* dest) {
    if (!source || !dest) return;
    const std::size_t n = std::min<std::size_t>(source->length, kPayloadCapacity);
    dest->data.insert(dest->data.end(), source->data.bytes, source->data.bytes + n);
}

}  // namespace zq
