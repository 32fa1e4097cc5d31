// MIDIPatternSequence: writing the sections into the platform sequence and reading them back.

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIPatternSequence.h"
#include "shared/midi/Globals.h"
#include "shared/midi/PayloadRecords.h"

namespace zq {

namespace {

void print(const std::string& line) { fnd::Log::writeLine(line); }

// "<number> Fehler: <status>. \n<text>" as one line.
void printNumbered(int number, const char* kind, OSStatus status, const char* text) {
    print(fmt::format("{} {}: {}. \n{}", number, kind, status, text));
}

// Locking the weak pointer keeps the listener alive for the length of the call; with no listener,
// or one already destroyed, the report is dropped silently. Node is deduced both from the node and
// from the member function's parameter, so the two must match exactly: a TempoEvent pointer
// together with foundNoteEvent does not compile.
template <typename Node>
void report(const std::weak_ptr<SequenceFoundDelegate>& delegate, const std::shared_ptr<Node>& node,
            void (SequenceFoundDelegate::*call)(const std::shared_ptr<Node>&)) {
    if (auto listener = delegate.lock()) ((*listener).*call)(node);
}

// The marks a write adds to a pattern, so that a new write can replace them.
bool isSectionMark(const std::shared_ptr<EventNode>& event) {
    // The test goes by type, not by origin, so marks that came in from a read file count as well.
    // A file that is loaded and saved again therefore ends up with one number and one prefix per
    // written pattern instead of a growing pile.
    return std::dynamic_pointer_cast<MetaSequenceNumberEvent>(event) ||
           std::dynamic_pointer_cast<MetaChannelPrefixEvent>(event);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void MIDIPatternSequence::sectionsToMusicSequence() {
    // Rebuilds the platform tracks from nothing: forget the links, delete the tracks, then write
    // section after section. The order matters, because links kept past the deletion would name
    // tracks that are no longer part of the sequence.
    if (!musicSequence) {
        print("Fehler: Die Ziel Sequenz ist undefiniert.");
        return;
    }
    // Every track goes, not only the linked ones: tracks of a loaded file would otherwise stay
    // behind empty and pile up with each load and save.
    dropLinks();
    // The count is taken once, before anything is deleted, which bounds the loop even if a
    // deletion fails. Index 0 is fetched each time because the remaining tracks move down after a
    // deletion; counting the index up would skip every second track. The qualified call goes past
    // this class's own getTrack, which serves the writing of patterns.
    const std::int64_t count = getNumberOfTracks();
    for (std::int64_t i = 0; i < count; ++i)
        if (auto track = MIDISequence::getTrack(0)) deleteTrack(track);
    sequenceLength = 0.0;
    for (std::size_t s = 0; s < sections.size(); ++s) sectionToMusicSequence(static_cast<std::uint16_t>(s));
}

// Writes one section: for each pattern with events it renews the two marks, drops the old track,
// creates a new one and hands both to patternNodeToMusicTrack. It can be called alone for a single
// section; new tracks then join those already in the platform sequence, so track order follows
// section order only when sectionsToMusicSequence drives the calls.
void MIDIPatternSequence::sectionToMusicSequence(std::uint16_t sectionIndex) {
    if (sectionIndex >= sections.size()) {
        print("Fehler: Mit der Anzahl der Sektionen stimmt etwas nicht.");
        return;
    }
    // Section 3 gets offset 12. The highest index that can be written, 16383, gives 65532 and
    // still fits into 16 bits; index 16384 would give 65536 and wrap round to 0.
    const auto offset = static_cast<std::uint16_t>(4u * sectionIndex);
    // Counts the patterns written so far in this section, while c below is the place in the
    // section. With events in places 0 and 5, k is 0 and then 1, but the prefixes are 0 and 5. The
    // reader goes by the prefix, so the two must not be exchanged.
    std::uint8_t k = 0;
    const auto& patterns = sections[sectionIndex]->patterns;
    for (std::size_t c = 0; c < patterns.size(); ++c) {
        const auto& pattern = patterns[c];
        if (!pattern) continue;
        // The marks of an earlier write are replaced, not repeated.
        std::erase_if(pattern->events, isSectionMark);
        // This check has to follow the removal of the marks: a pattern holding nothing but marks
        // from an earlier write counts as empty and gets no track.
        if (pattern->events.empty()) continue;

        // Section first, then channel, both ahead of the pattern's own events at beat 0: a reader
        // then knows where the events go before it meets any of them. The prefix names the
        // pattern's channel index, which is where the reader puts what follows.
        auto number = std::make_shared<MetaSequenceNumberEvent>();
        number->position = 0.0;
        number->setSequenceNumber(sectionIndex);
        auto prefix = std::make_shared<MetaChannelPrefixEvent>();
        prefix->position = 0.0;
        prefix->setPrefix(static_cast<std::uint8_t>(c));
        // The rotation takes the last two list entries to the front and keeps their order, so it
        // depends on both marks standing at the end, number before prefix. A list of a, b, number,
        // prefix becomes number, prefix, a, b. Adding anything between these lines and the
        // rotation would move the wrong entries.
        pattern->addEvent(number);
        pattern->addEvent(prefix);
        std::rotate(pattern->events.begin(), pattern->events.end() - 2, pattern->events.end());

        pattern->channel = k;
        pattern->offset = offset;
        // The old link must go before the new one is stored. Overwriting it first would lose the
        // way to the earlier track, which would stay in the sequence and repeat the pattern's
        // events.
        unlink(*pattern);

        au::MusicTrack track;
        const OSStatus status = au::MusicSequenceNewTrack(musicSequence, &track);
        if (status != au::noErr || !track) {
            // A failed creation skips this pattern alone and the loop goes on. The pattern keeps
            // its marks but stays unlinked, and k is not raised, so the next written pattern takes
            // the same number.
            safeprint("MIDISequence::Fehler: Die Spur konnte nicht erzeugt werden. : " + std::to_string(status));
            checkStatus(status);
            continue;
        }
        // The pattern stores just the bare address, which serves as the key; the map entry holds
        // the track itself. Both have to be set and removed together, or linkedTrack cannot find
        // the pattern's track.
        pattern->link = track.get();
        links_[pattern->link] = track;
        patternNodeToMusicTrack(pattern, track);
        ++k;
    }
}

void MIDIPatternSequence::patternNodeToMusicTrack(const std::shared_ptr<PatternNode>& patternNode,
                                                  const au::MusicTrack& musicTrack) {
    if (!musicSequence) {
        print("Fehler: Die Ziel Sequenz ist undefiniert.");
        return;
    }
    if (!patternNode) {
        print("Fehler: Das Quell Pattern ist undefiniert.");
        return;
    }
    if (!musicTrack) {
        print("Fehler: Die Ziel Spur ist undefiniert.");
        return;
    }
    // The event writers pick a track by the event's channel; here every event belongs to the
    // pattern's own track.
    writeTarget_ = musicTrack;
    for (const auto& event : patternNode->events) eventsToMusicTrack(event, musicTrack, 0.0);
    writeTarget_.reset();
}

// ---------------------------------------------------------------------------------------------
// Reading

void MIDIPatternSequence::musicSequenceToSequenceNode() {
    // Reads the tempo track first and then the numbered tracks, passing each to iterateEvents. The
    // platform sequence must already be loaded. This method does not empty the sections itself;
    // events are added to whatever patterns the current section and channel choose.
    if (!musicSequence) {
        print("Fehler: Die Sequenz ist undefiniert.");
        return;
    }
    // The read position starts at section 0, channel 0 and is carried from track to track, not
    // reset for each one. A file without sequence numbers and channel prefixes therefore lands
    // entirely in the first pattern, and a track without marks continues where the previous one
    // left off.
    currentPattern.reset();
    currentChannelIndex = 0;
    currentPatternIndex = 0;
    sequenceLength = 0.0;
    pendingNumber_.reset();
    // The previous value is restored at the end instead of plain false, so a caller that had
    // already switched reading on finds it still on.
    const bool wasReading = reading_;
    reading_ = true;

    print("\nDiagnose:");
    print("--------------------------------- Pattern Sequence ------------------------------------START");

    au::MusicTrack tempoTrack;
    OSStatus status = au::MusicSequenceGetTempoTrack(musicSequence, &tempoTrack);
    if (status == au::noErr) {
        getTrackLength(tempoTrack);
        getTrackTimeResolution(tempoTrack);
        // The index -1 tells readEvent that these events come from the tempo track, which has no
        // number among the ordinary tracks.
        iterateEvents(tempoTrack, -1);
    } else {
        printNumbered(188, "Fehler", status, "Die Tempo Spur konnte nicht ermittelt werden.");
        checkStatus(status);
    }

    std::uint32_t count = 0;
    status = au::MusicSequenceGetTrackCount(musicSequence, &count);
    if (status != au::noErr) {
        printNumbered(206, "Fehler", status, "Die Anzahl der Spuren konnte nicht ermittelt werden.");
        checkStatus(status);
        // With a count of zero the loop is skipped but the method still runs to its end, where the
        // closing lines are printed and the reading flag is restored. An early return here would
        // leave the flag set.
        count = 0;
    }
    std::uint32_t i = 0;
    for (; i < count && i < maxTracks; ++i) {
        au::MusicTrack track;
        status = au::MusicSequenceGetIndTrack(musicSequence, i, &track);
        if (status != au::noErr) {
            printNumbered(225, "Fehler", status, "Für den Index konnte keine Spur ermittelt werden.");
            checkStatus(status);
            break;
        }
        getTrackLength(track);
        getTrackLoopInfo(track);
        getTrackOffsetTime(track);
        getTrackMuteStaus(track);
        getTrackSoloStatus(track);
        getTrackAutomatedParameters(track);
        iterateEvents(track, i);
    }
    // Both conditions are needed to tell the limit from the other ways out of the loop. A break
    // after a failed lookup leaves i below maxTracks, and a sequence with exactly maxTracks tracks
    // leaves i equal to count; neither prints the warning.
    if (i >= maxTracks && i < count)
        print(fmt::format("Warnung: Die Anzahl der Spuren in der Sequenz ist größer als das Maximum: {}.", maxTracks));

    print("\nDiagnose:");
    print("--------------------------------- Pattern Sequence -------------------------------------STOP\n");
    reading_ = wasReading;
}

void MIDIPatternSequence::iterateEvents(const au::MusicTrack& track, std::int64_t index) {
    if (!track) {
        print("Fehler: Die Spur ist undefiniert.");
        return;
    }
    au::MusicEventIterator iterator = nullptr;
    OSStatus status = au::NewMusicEventIterator(track, &iterator);
    if (status != au::noErr) {
        printNumbered(266, "Fehler", status, "Es konnte kein Iterator erzeugt werden.");
        return;
    }
    // An empty track has no current event, so this is asked before the first access. From the
    // creation of the iterator on, every way out must dispose of it, as the failure path below
    // does.
    bool hasEvent = false;
    status = au::MusicEventIteratorHasCurrentEvent(iterator, &hasEvent);
    if (status != au::noErr) {
        printNumbered(275, "Fehler", status,
                      "Es konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.");
        au::DisposeMusicEventIterator(iterator);
        return;
    }
    while (hasEvent) {
        au::MusicTimeStamp time = 0.0;
        au::MusicEventType type = 0;
        const void* data = nullptr;
        std::uint32_t size = 0;
        status = au::MusicEventIteratorGetEventInfo(iterator, &time, &type, &data, &size);
        if (status != au::noErr) {
            // An event whose data cannot be fetched is left out, but the iterator still moves on
            // below, so the rest of the track is read.
            printNumbered(296, "Fehler", status, "Zum Event konnten keine Informationen abgerufen werden.");
        } else {
            ensureSongLength(time);
            readEvent(time, type, data, size, index);
        }
        // Whether another event follows is asked before the step, and the answer decides about the
        // next round. If the question itself fails, the loop assumes there is one and leaves it to
        // the step to end the reading.
        bool hasNext = hasEvent;
        status = au::MusicEventIteratorHasNextEvent(iterator, &hasNext);
        if (status != au::noErr) {
            printNumbered(1150, "Warnung", status, "Das Folge Event konnte nicht ermittelt werden.");
            checkStatus(status);
            hasNext = hasEvent;
        }
        status = au::MusicEventIteratorNextEvent(iterator);
        if (status != au::noErr) {
            printNumbered(1157, "Warnung", status, "Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).");
            checkStatus(status);
            // The iterator stands where it stood: reading on would repeat the same event forever.
            hasNext = false;
        }
        hasEvent = hasNext;
    }
    // A sequence number that was the last event of its track is still waiting here. Left until the
    // next track, it could be placed after that track had changed the section or channel.
    placePendingNumber();
    au::DisposeMusicEventIterator(iterator);
}

void MIDIPatternSequence::placePendingNumber() {
    if (!pendingNumber_) return;
    // The member is emptied before the node is placed, so the same number cannot be placed a
    // second time.
    auto node = std::move(pendingNumber_);
    pendingNumber_.reset();
    placeInCurrentPattern(node);
}

bool MIDIPatternSequence::placeInCurrentPattern(const std::shared_ptr<EventNode>& node) {
    // The pattern is looked up anew for each event because section and channel may have changed
    // since the last one; the lookup also appends missing sections. Without a pattern at that
    // place the node is not stored, yet the reading code still reports it to the listener, since
    // it ignores the result.
    currentPattern = getPattern(currentPatternIndex, currentChannelIndex);
    if (!currentPattern) return false;
    currentPattern->addEvent(node);
    return true;
}

void MIDIPatternSequence::readEvent(double time, au::MusicEventType type, const void* data, std::uint32_t size,
                                    std::int64_t index) {
    // A waiting sequence number is placed now, unless this is the channel prefix beside it.
    const bool prefixBeside = pendingNumber_ && type == au::kMusicEventType_Meta && data && size >= 1 &&
                              *static_cast<const std::uint8_t*>(data) == 0x20 && time == pendingNumber_->position;
    if (!prefixBeside) placePendingNumber();

    using D = SequenceFoundDelegate;
    auto inPattern = [&](auto node, auto call) {
        node->position = time;
        placeInCurrentPattern(node);
        report(delegate, node, call);
    };
    switch (type) {
    case au::kMusicEventType_ExtendedNote: return;
    case au::kMusicEventType_ExtendedTempo: {
        au::ExtendedTempoEvent record;
        if (!storedRecordAs(data, size, record)) {
            print("Fehler: Es wurde ein NULL Pointer als Event übergeben!");
            return;
        }
        auto node = std::make_shared<TempoEvent>();
        node->position = time;
        node->value = record.bpm;
        // Tempo events go to the tempo track of the sequence tree and not into a pattern; without
        // a tree they are still reported to the listener.
        if (sequenceNode && sequenceNode->tempoTrack) sequenceNode->tempoTrack->addEvent(node);
        report(delegate, node, &D::foundTempoEvent);
        return;
    }
    case au::kMusicEventType_User: {
        if (!data || size < 4) {
            print("Fehler: Es wurde ein NULL Pointer als Event übergeben!");
            return;
        }
        // The record starts with a four-byte length, followed by the bytes. The node is given the
        // length the record states, while ex.length is what was really copied, at most
        // kPayloadCapacity, so the two differ when the record is cut short or too long for the
        // buffer.
        const std::uint32_t length = storedU32(data, 0);
        MusicEventUserDataEx ex;
        ex.length = std::min<std::uint32_t>(copyStoredPayload(data, size, 4, length, ex), kPayloadCapacity);
        auto node = std::make_shared<UserEvent>();
        node->position = time;
        node->length = length;
        fillUserData(&ex, node.get());
        // The tempo track has no tree track of its own number: its user events go to track 0.
        if (sequenceNode) {
            // The tree's track number has 16 bits, so the wider index is limited before the cast:
            // -1 becomes 0 and 70000 becomes 65535 instead of wrapping round.
            const auto at = static_cast<std::uint16_t>(std::clamp<std::int64_t>(index, 0, 0xFFFF));
            if (auto treeTrack = sequenceNode->getTrack(at)) treeTrack->addEvent(node);
        }
        report(delegate, node, &D::foundUserEvent);
        return;
    }
    case au::kMusicEventType_Meta: readMeta(time, data, size); return;
    case au::kMusicEventType_MIDINoteMessage: {
        au::MIDINoteMessage record;
        if (!storedRecordAs(data, size, record)) {
            print("Fehler: Es wurde ein NULL Pointer als Event übergeben!");
            return;
        }
        auto node = std::make_shared<MidiNoteEvent>();
        node->duration = record.duration;
        node->number = record.note;
        node->velocity = record.velocity;
        node->releaseVelocity = record.releaseVelocity;
        node->channel = record.channel;
        // Notes belong to the pattern they were written from, like every other channel event.
        inPattern(node, &D::foundNoteEvent);
        return;
    }
    case au::kMusicEventType_MIDIChannelMessage: {
        au::MIDIChannelMessage record;
        if (!storedRecordAs(data, size, record)) {
            print("Fehler: Es wurde ein NULL Pointer als Event übergeben!");
            return;
        }
        // The low half of the status byte is the channel, the high half the kind of message: 0xB2
        // is a controller on channel 2. This channel is stored in the node but does not choose the
        // pattern; the current section and channel do that.
        const std::uint8_t ch = record.status & 0x0F;
        switch (record.status & 0xF0) {
        case 0xA0: {
            auto node = std::make_shared<MidiPolyPressureEvent>();
            node->channel = ch;
            node->number = record.data1;
            node->value = record.data2;
            inPattern(node, &D::foundPolyPressureEvent);
            return;
        }
        case 0xB0: {
            auto node = std::make_shared<MidiControllerEvent>();
            node->channel = ch;
            node->number = record.data1;
            node->value = record.data2;
            inPattern(node, &D::foundControllerEvent);
            return;
        }
        case 0xC0: {
            auto node = std::make_shared<MidiProgramChangeEvent>();
            node->channel = ch;
            node->value = record.data1;
            inPattern(node, &D::foundProgramChangeEvent);
            return;
        }
        case 0xD0: {
            auto node = std::make_shared<MidiChannelPressureEvent>();
            node->channel = ch;
            node->value = record.data1;
            inPattern(node, &D::foundChannelPressureEvent);
            return;
        }
        case 0xE0: {
            auto node = std::make_shared<MidiPitchBendEvent>();
            node->channel = ch;
            node->bend->msb = record.data1;
            node->bend->lsb = record.data2;
            inPattern(node, &D::foundPitchBendEvent);
            return;
        }
        case 0xF0: return;
        // Note-on and note-off status bytes, 0x90 and 0x80, also end up here, because notes are
        // read from MIDINoteMessage records above.
        default: inPattern(std::make_shared<UnknownEvent>(), &D::foundUnknownEvent); return;
        }
    }
    case au::kMusicEventType_MIDIRawData: {
        if (!data || size < 4) {
            print("MIDISequence::Error: Sysex event pointer is nil.");
            return;
        }
        const std::uint32_t length = storedU32(data, 0);
        MIDIRawDataEx ex;
        ex.length = std::min<std::uint32_t>(copyStoredPayload(data, size, 4, length, ex), kPayloadCapacity);
        auto node = std::make_shared<SystemExclusiveEvent>();
        node->length = length;
        fillSysExData(&ex, node.get());
        inPattern(node, &D::foundSysExEvent);
        return;
    }
    case au::kMusicEventType_Parameter: inPattern(std::make_shared<AParameterEvent>(), &D::foundParameterEvent); return;
    case au::kMusicEventType_AUPreset: inPattern(std::make_shared<AAUPresetEvent>(), &D::foundAUPresetEvent); return;
    default: inPattern(std::make_shared<UnknownEvent>(), &D::foundUnknownEvent); return;
    }
}

void MIDIPatternSequence::readMeta(double time, const void* data, std::uint32_t size) {
    // The payload begins at byte 8, after the type at byte 0 and the length at byte 4, so a
    // shorter record cannot be decoded.
    if (!data || size < 8) {
        print("Fehler: Es wurde ein NULL Pointer als Event übergeben!");
        return;
    }
    const std::uint8_t metaType = *static_cast<const std::uint8_t*>(data);
    const std::uint32_t dataLength = storedU32(data, 4);
    MIDIMetaEventEx ex;
    ex.metaEventType = metaType;
    ex.dataLength = std::min<std::uint32_t>(copyStoredPayload(data, size, 8, dataLength, ex), kPayloadCapacity);

    using D = SequenceFoundDelegate;
    // `before` moves the current section or channel by the node's value before it is placed.
    auto place = [&](auto node, auto call, auto before) {
        node->position = time;
        node->length = dataLength;
        fillMetaData(&ex, node.get());
        // This step stands between two others for a reason: it needs the decoded payload, and it
        // must change the section or channel before the node is placed by them.
        before(*node);
        placeInCurrentPattern(node);
        report(delegate, node, call);
    };
    auto nothing = [](auto&) {};
    switch (metaType) {
    case 0x00: {
        auto node = std::make_shared<MetaSequenceNumberEvent>();
        node->position = time;
        node->length = dataLength;
        fillMetaData(&ex, node.get());
        // The section changes at once, but the node waits for a prefix. readEvent has already
        // placed any number still waiting, so the assignment loses none and the earlier one went
        // by the old section. The listener hears of the number now, before it stands in a pattern.
        currentPatternIndex = node->getSequenceNumber();
        pendingNumber_ = node;
        report(delegate, node, &D::foundMetaSequenceNumberEvent);
        break;
    }
    case 0x01: place(std::make_shared<MetaTextEvent>(), &D::foundMetaTextEvent, nothing); break;
    case 0x02: place(std::make_shared<MetaCopyrightEvent>(), &D::foundMetaCopyrightEvent, nothing); break;
    case 0x03: place(std::make_shared<MetaTrackNameEvent>(), &D::foundMetaTrackNameEvent, nothing); break;
    case 0x04: place(std::make_shared<MetaInstrumentNameEvent>(), &D::foundMetaInstrumentNameEvent, nothing); break;
    case 0x05: place(std::make_shared<MetaLyricsEvent>(), &D::foundMetaLyricsEvent, nothing); break;
    case 0x06: place(std::make_shared<MetaMarkerEvent>(), &D::foundMetaMarkerEvent, nothing); break;
    case 0x07: place(std::make_shared<MetaCuePointEvent>(), &D::foundMetaCuePointEvent, nothing); break;
    case 0x08: place(std::make_shared<MetaProgramNameEvent>(), &D::foundMetaProgramNameEvent, nothing); break;
    case 0x09: place(std::make_shared<MetaDeviceNameEvent>(), &D::foundMetaDeviceNameEvent, nothing); break;
    case 0x20:
        place(std::make_shared<MetaChannelPrefixEvent>(), &D::foundMetaChannelPrefixEvent,
              [this](MetaChannelPrefixEvent& n) {
                  // The channel is set first, then the waiting number is placed, and the prefix
                  // itself follows after this call. The pattern thus receives number and prefix in
                  // the order in which they were written.
                  currentChannelIndex = n.getPrefix();
                  placePendingNumber();
              });
        break;
    case 0x21: place(std::make_shared<MetaMidiPortEvent>(), &D::foundMetaMidiPortEvent, nothing); break;
    case 0x2F: place(std::make_shared<MetaEndOfTrackEvent>(), &D::foundMetaEndOfTrackEvent, nothing); break;
    case 0x51: place(std::make_shared<MetaSetTempoEvent>(), &D::foundMetaSetTempoEvent, nothing); break;
    case 0x54: place(std::make_shared<MetaSMTPOffsetEvent>(), &D::foundMetaSMTPOffsetEvent, nothing); break;
    case 0x58: place(std::make_shared<MetaTimeSignatureEvent>(), &D::foundMetaTimeSignatureEvent, nothing); break;
    case 0x59: place(std::make_shared<MetaKeySignatureEvent>(), &D::foundMetaKeySignatureEvent, nothing); break;
    case 0x7F:
        place(std::make_shared<MetaSequencerSpecificEvent>(), &D::foundMetaSequencerSpecificEvent, nothing);
        break;
    default:
        place(std::make_shared<MetaUnknownEvent>(), &D::foundMetaUnknownEvent,
              [](MetaUnknownEvent& n) { n.type = 0xFF; });
        print("Warnung: Unbekanntes Meta Event erhalten.");
        break;
    }
}

}  // namespace zq
