// Reading a platform sequence into sections, and songs saved as standard MIDI files and read back.

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "shared/arrangement/MIDIPatternSequence.h"
#include "tests/shared/arrangement/PatternTestUtil.h"

namespace zq {
namespace {

using test::describe;
using test::occurrences;

// Records the name of every callback it hears.
class FoundRecorder : public SequenceFoundDelegate {
public:
    // Filled in the order of the callbacks; tests compare the whole list, so order and repeats
    // count.
    std::vector<std::string> calls;
// #Name turns the method name into the recorded text, so the strings in the tables below must be
// spelled like the methods. override makes the compiler refuse a name or event type the delegate
// does not have.
#define ZQ_RECORD(Name, Type) \
    void Name(const std::shared_ptr<Type>&) override { calls.push_back(#Name); }
    ZQ_RECORD(foundNoteEvent, MidiNoteEvent)
    ZQ_RECORD(foundPolyPressureEvent, MidiPolyPressureEvent)
    ZQ_RECORD(foundControllerEvent, MidiControllerEvent)
    ZQ_RECORD(foundProgramChangeEvent, MidiProgramChangeEvent)
    ZQ_RECORD(foundChannelPressureEvent, MidiChannelPressureEvent)
    ZQ_RECORD(foundPitchBendEvent, MidiPitchBendEvent)
    ZQ_RECORD(foundSysExEvent, SystemExclusiveEvent)
    ZQ_RECORD(foundTempoEvent, TempoEvent)
    ZQ_RECORD(foundParameterEvent, AParameterEvent)
    ZQ_RECORD(foundAUPresetEvent, AAUPresetEvent)
    ZQ_RECORD(foundMetaSequenceNumberEvent, MetaSequenceNumberEvent)
    ZQ_RECORD(foundMetaTextEvent, MetaTextEvent)
    ZQ_RECORD(foundMetaCopyrightEvent, MetaCopyrightEvent)
    ZQ_RECORD(foundMetaTrackNameEvent, MetaTrackNameEvent)
    ZQ_RECORD(foundMetaInstrumentNameEvent, MetaInstrumentNameEvent)
    ZQ_RECORD(foundMetaLyricsEvent, MetaLyricsEvent)
    ZQ_RECORD(foundMetaMarkerEvent, MetaMarkerEvent)
    ZQ_RECORD(foundMetaCuePointEvent, MetaCuePointEvent)
    ZQ_RECORD(foundMetaProgramNameEvent, MetaProgramNameEvent)
    ZQ_RECORD(foundMetaDeviceNameEvent, MetaDeviceNameEvent)
    ZQ_RECORD(foundMetaChannelPrefixEvent, MetaChannelPrefixEvent)
    ZQ_RECORD(foundMetaMidiPortEvent, MetaMidiPortEvent)
    ZQ_RECORD(foundMetaEndOfTrackEvent, MetaEndOfTrackEvent)
    ZQ_RECORD(foundMetaSetTempoEvent, MetaSetTempoEvent)
    ZQ_RECORD(foundMetaSMTPOffsetEvent, MetaSMTPOffsetEvent)
    ZQ_RECORD(foundMetaTimeSignatureEvent, MetaTimeSignatureEvent)
    ZQ_RECORD(foundMetaKeySignatureEvent, MetaKeySignatureEvent)
    ZQ_RECORD(foundMetaSequencerSpecificEvent, MetaSequencerSpecificEvent)
    ZQ_RECORD(foundMetaUnknownEvent, MetaUnknownEvent)
    ZQ_RECORD(foundUserEvent, UserEvent)
    ZQ_RECORD(foundExtendedNoteEvent, AExtendedNoteOnEvent)
    ZQ_RECORD(foundUnknownEvent, UnknownEvent)
#undef ZQ_RECORD
};

using Writer = std::function<void(const au::MusicTrack&)>;

// A pattern sequence whose sections are empty, a listener on it, and a platform sequence of one
// track to read from.
struct Reader {
    // First member, so it captures what the sequence prints while it is built and is destroyed
    // after everything else here.
    fnd::LogCapture log;
    std::shared_ptr<MIDIPatternSequence> seq = MIDIPatternSequence::make();
    std::shared_ptr<FoundRecorder> found = std::make_shared<FoundRecorder>();
    std::shared_ptr<test::SectionRecorder> sections = std::make_shared<test::SectionRecorder>();
    au::MusicSequence source;
    au::MusicTrack track;

    Reader() {
        // A new pattern comes with a name event; without clearing it, the first pattern would not
        // be empty at the start of a read.
        seq->sections[0]->patterns[0]->clearEvents();
        seq->delegate = found;
        seq->pattern_delegate = sections;
        au::NewMusicSequence(&source);
        au::MusicSequenceNewTrack(source, &track);
        // Queued work of the setup is run before the log is cleared, so that its lines do not turn
        // up in a test.
        fnd::MainQueue::drain();
        log.clear();
    }
    ~Reader() { fnd::MainQueue::drain(); }
    // The source has to be handed over first; the second call then walks its tracks, fills the
    // sections and the node tree and calls the listeners. Events have to be written to the track
    // before this.
    void read() {
        seq->setMusicSequence(source);
        seq->musicSequenceToSequenceNode();
    }
    // s is the section and c the pattern within it; at() throws if the reader made fewer sections
    // than a test expects.
    const PatternNode& pattern(std::size_t s, std::size_t c) const { return *seq->sections.at(s)->patterns.at(c); }
};

// The upper four bits of status give the kind of message and the lower four its channel: 0xE4 is a
// pitch bend on channel 4. The event is put at beat 1. A failed ASSERT leaves just this helper,
// not the test calling it.
void channel(const au::MusicTrack& t, std::uint8_t status, std::uint8_t d1, std::uint8_t d2 = 0) {
    au::MIDIChannelMessage m{status, d1, d2, 0};
    ASSERT_EQ(au::MusicTrackNewMIDIChannelEvent(t, 1.0, &m), au::noErr);
}
// Writes a record of zero bytes under the given event type; the size is chosen to suit the type
// or, for the broken records, to be too short.
void record(const au::MusicTrack& t, au::MusicEventType type, std::size_t size = 16) {
    std::vector<std::uint8_t> bytes(size, 0);
    ASSERT_EQ(au::MusicTrackNewEventRecord(t, 1.0, type, bytes), au::noErr);
}
void meta(const au::MusicTrack& t, std::uint8_t type, std::vector<std::uint8_t> payload, double at = 1.0) {
    // A platform meta record has the type in byte 0, three unused bytes, the payload length in
    // bytes 4 to 7 and the payload from byte 8. The length is copied in the byte order of the
    // machine, as the record is then read as a struct.
    std::vector<std::uint8_t> rec(8 + payload.size());
    rec[0] = type;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::memcpy(rec.data() + 4, &n, 4);
    std::copy(payload.begin(), payload.end(), rec.begin() + 8);
    ASSERT_EQ(au::MusicTrackNewMetaEvent(t, at, reinterpret_cast<const au::MIDIMetaEvent*>(rec.data())), au::noErr);
}

TEST(PatternSequenceReader, PlacesEachEventTypeAsTheTableSays) {
    // Where the node must end up: in the first pattern, in track 0 of the node tree, in the tree's
    // tempo track, or nowhere. A null kind and a null callback go with events that make no node
    // and are not reported.
    enum Place { InPattern, InTreeTrack, InTempoTrack, Nowhere };
    struct Row {
        const char* what;
        Writer write;
        const std::type_info* kind;
        Place place;
        const char* callback;
    };
    const Row rows[] = {
        {"null event", [](auto& t) { record(t, 0); }, &typeid(UnknownEvent), InPattern, "foundUnknownEvent"},
        {"extended note", [](auto& t) { record(t, 1, 32); }, nullptr, Nowhere, nullptr},
        {"extended control", [](auto& t) { record(t, 2); }, &typeid(UnknownEvent), InPattern, "foundUnknownEvent"},
        {"tempo", [](auto& t) { au::MusicTrackNewExtendedTempoEvent(t, 1.0, 90.0); }, &typeid(TempoEvent),
         InTempoTrack, "foundTempoEvent"},
        {"user", [](auto& t) { record(t, 4, 8); }, &typeid(UserEvent), InTreeTrack, "foundUserEvent"},
        {"note",
         [](auto& t) {
             au::MIDINoteMessage n{3, 60, 100, 0, 1.0f};
             au::MusicTrackNewMIDINoteEvent(t, 1.0, &n);
         },
         &typeid(MidiNoteEvent), InPattern, "foundNoteEvent"},
        {"poly pressure", [](auto& t) { channel(t, 0xA3, 60, 5); }, &typeid(MidiPolyPressureEvent), InPattern,
         "foundPolyPressureEvent"},
        {"controller", [](auto& t) { channel(t, 0xB1, 7, 100); }, &typeid(MidiControllerEvent), InPattern,
         "foundControllerEvent"},
        {"program", [](auto& t) { channel(t, 0xC2, 5); }, &typeid(MidiProgramChangeEvent), InPattern,
         "foundProgramChangeEvent"},
        {"channel pressure", [](auto& t) { channel(t, 0xD0, 9); }, &typeid(MidiChannelPressureEvent), InPattern,
         "foundChannelPressureEvent"},
        {"pitch bend", [](auto& t) { channel(t, 0xE4, 1, 64); }, &typeid(MidiPitchBendEvent), InPattern,
         "foundPitchBendEvent"},
        {"system message", [](auto& t) { channel(t, 0xF8, 0); }, nullptr, Nowhere, nullptr},
        {"note-on as channel message", [](auto& t) { channel(t, 0x90, 60, 1); }, &typeid(UnknownEvent), InPattern,
         "foundUnknownEvent"},
        {"raw data",
         [](auto& t) {
             // Raw data starts with a 4-byte length, here 3 with the low byte first, followed by
             // the bytes F0 01 F7; the last 0 is padding.
             std::uint8_t rec[8] = {3, 0, 0, 0, 0xF0, 0x01, 0xF7, 0};
             au::MusicTrackNewMIDIRawDataEvent(t, 1.0, reinterpret_cast<const au::MIDIRawData*>(rec));
         },
         &typeid(SystemExclusiveEvent), InPattern, "foundSysExEvent"},
        {"parameter", [](auto& t) { record(t, 9); }, &typeid(AParameterEvent), InPattern, "foundParameterEvent"},
        {"preset", [](auto& t) { record(t, 10); }, &typeid(AAUPresetEvent), InPattern, "foundAUPresetEvent"},
    };
    for (const auto& row : rows) {
        // A fresh reader per row keeps the counts and callbacks of one event apart from the next.
        Reader r;
        row.write(r.track);
        r.read();
        const auto& pattern = r.pattern(0, 0);
        const auto& tree = *r.seq->sequenceNode;
        // The last event in the list is the one just read; an empty list gives null, which fails
        // the check below for rows that expect a node.
        const auto& lastOf = [](const PatternNode& p) -> const EventNode* {
            return p.events.empty() ? nullptr : p.events.back().get();
        };
        const EventNode* node = nullptr;
        switch (row.place) {
        case InPattern: node = lastOf(pattern); break;
        case InTreeTrack: node = lastOf(*tree.getTrack(0)); break;
        case InTempoTrack: node = lastOf(*tree.tempoTrack); break;
        case Nowhere: break;
        }
        if (row.kind) {
            ASSERT_NE(node, nullptr) << row.what;
            // typeid compares the exact class, so a base class or a related kind of event does not
            // pass.
            EXPECT_EQ(typeid(*node), *row.kind) << row.what;
            EXPECT_EQ(node->position, 1.0) << row.what;
        }
        // Tempo and user events leave the pattern empty and are still reported to the listener.
        EXPECT_EQ(pattern.events.size(), row.place == InPattern ? 1u : 0u) << row.what;
        EXPECT_EQ(r.found->calls, row.callback ? std::vector<std::string>{row.callback} : std::vector<std::string>{})
            << row.what;
        // The length is the start of the last event, not its end: the note lasts one beat more and
        // still gives 1. Dropped events count as well.
        EXPECT_EQ(r.seq->sequenceLength, 1.0) << row.what;
    }
}

TEST(PatternSequenceReader, DecodesChannelMessageFields) {
    Reader r;
    channel(r.track, 0xE4, 1, 64);
    channel(r.track, 0xB1, 7, 100);
    au::MIDINoteMessage n{3, 60, 100, 20, 1.5f};
    au::MusicTrackNewMIDINoteEvent(r.track, 2.0, &n);
    r.read();
    // Channels 4, 1 and 3 land in one pattern: without a channel prefix the channel in a message
    // does not choose the pattern. Events at the same beat keep the order in which they were
    // written.
    EXPECT_EQ(describe(r.pattern(0, 0)),
              (std::vector<std::string>{"bend@1 ch4 1/64", "cc@1 ch1 7=100", "note@2 ch3 key60 vel100 rel20 dur1.5"}));
}

TEST(PatternSequenceReader, MetaTypesMakeTheirNodes) {
    // typeField is the type kept in the node. The types without a class of their own, 0x0A and
    // 0x80, get 0xFF there, so that field no longer tells them apart. Types 0x00 and 0x20 are left
    // out because they choose the section and the pattern; the tests after this one cover them.
    struct Row {
        std::uint8_t type;
        const std::type_info* kind;
        std::uint8_t typeField;
        const char* callback;
    };
    const Row rows[] = {
        {0x01, &typeid(MetaTextEvent), 0x01, "foundMetaTextEvent"},
        {0x02, &typeid(MetaCopyrightEvent), 0x02, "foundMetaCopyrightEvent"},
        {0x03, &typeid(MetaTrackNameEvent), 0x03, "foundMetaTrackNameEvent"},
        {0x04, &typeid(MetaInstrumentNameEvent), 0x04, "foundMetaInstrumentNameEvent"},
        {0x05, &typeid(MetaLyricsEvent), 0x05, "foundMetaLyricsEvent"},
        {0x06, &typeid(MetaMarkerEvent), 0x06, "foundMetaMarkerEvent"},
        {0x07, &typeid(MetaCuePointEvent), 0x07, "foundMetaCuePointEvent"},
        {0x08, &typeid(MetaProgramNameEvent), 0x08, "foundMetaProgramNameEvent"},
        {0x09, &typeid(MetaDeviceNameEvent), 0x09, "foundMetaDeviceNameEvent"},
        {0x21, &typeid(MetaMidiPortEvent), 0x21, "foundMetaMidiPortEvent"},
        {0x2F, &typeid(MetaEndOfTrackEvent), 0x2F, "foundMetaEndOfTrackEvent"},
        {0x51, &typeid(MetaSetTempoEvent), 0x51, "foundMetaSetTempoEvent"},
        {0x54, &typeid(MetaSMTPOffsetEvent), 0x54, "foundMetaSMTPOffsetEvent"},
        {0x58, &typeid(MetaTimeSignatureEvent), 0x58, "foundMetaTimeSignatureEvent"},
        {0x59, &typeid(MetaKeySignatureEvent), 0x59, "foundMetaKeySignatureEvent"},
        {0x7F, &typeid(MetaSequencerSpecificEvent), 0x7F, "foundMetaSequencerSpecificEvent"},
        {0x0A, &typeid(MetaUnknownEvent), 0xFF, "foundMetaUnknownEvent"},
        {0x80, &typeid(MetaUnknownEvent), 0xFF, "foundMetaUnknownEvent"},
    };
    for (const auto& row : rows) {
        Reader r;
        meta(r.track, row.type, {1, 2, 3});
        r.read();
        const auto& pattern = r.pattern(0, 0);
        ASSERT_EQ(pattern.events.size(), 1u) << int(row.type);
        const auto* node = dynamic_cast<const MetaEvent*>(pattern.events[0].get());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(typeid(*node), *row.kind) << int(row.type);
        EXPECT_EQ(node->type, row.typeField) << int(row.type);
        EXPECT_EQ(node->data, (std::vector<std::uint8_t>{1, 2, 3})) << int(row.type);
        EXPECT_EQ(node->length, 3u);
        EXPECT_EQ(r.found->calls, std::vector<std::string>{row.callback}) << int(row.type);
        EXPECT_EQ(r.log.contains("Warnung: Unbekanntes Meta Event erhalten."), row.typeField == 0xFF)
            << int(row.type);
    }
}

TEST(PatternSequenceReader, SequenceNumberAndChannelPrefixChooseThePattern) {
    Reader r;
    // The sequence number is two bytes, high byte first: 0 * 256 + 3 selects section 3. The prefix
    // then selects pattern 2 in it, and the controller goes there although its own channel is 0.
    meta(r.track, 0x00, {0, 3}, 0.0);
    meta(r.track, 0x20, {2}, 0.0);
    channel(r.track, 0xB0, 1, 2);
    r.read();
    EXPECT_EQ(occurrences(r.log, "Warnung: Der Index ist größer als die Anzahl der verfügbaren Sektionen."), 1);
    // Asking for section 3 makes the list grow to 3 + 2 = 5; the first section was there already,
    // so four are created.
    ASSERT_EQ(r.seq->sections.size(), 5u);
    EXPECT_EQ(r.sections->calls, (std::vector<std::string>{"created 2", "created 3", "created 4", "created 5"}));
    // The sequence number goes with the channel prefix beside it.
    EXPECT_TRUE(r.pattern(3, 0).events.empty());
    EXPECT_EQ(describe(r.pattern(3, 2)),
              (std::vector<std::string>{"meta@0 type0 [0,3]", "meta@0 type32 [2]", "cc@1 ch0 1=2"}));
    // Sections made by the reader hold only what the file holds.
    EXPECT_TRUE(r.pattern(1, 0).events.empty());
    EXPECT_EQ(r.seq->currentPattern, r.seq->sections[3]->patterns[2]);
}

TEST(PatternSequenceReader, ATrackWithoutMarksGoesOnWhereThePreviousEnded) {
    Reader r;
    meta(r.track, 0x00, {0, 1}, 0.0);
    meta(r.track, 0x20, {5}, 0.0);
    au::MusicTrack second;
    au::MusicSequenceNewTrack(r.source, &second);
    channel(second, 0xC0, 9);
    r.read();
    // Section 1 and pattern 5 were set by the first track and still hold for the second.
    EXPECT_EQ(describe(r.pattern(1, 5)).back(), "pc@1 ch0 9");
}

TEST(PatternSequenceReader, ChannelPrefixOf16PlacesNothingUntilTheNextPrefix) {
    Reader r;
    meta(r.track, 0x20, {16}, 0.0);
    channel(r.track, 0xB0, 1, 2);
    channel(r.track, 0xB0, 3, 4);
    meta(r.track, 0x20, {1}, 2.0);
    r.read();
    // Patterns go from 0 to 15, so 16 selects none. The three messages come from the prefix itself
    // and the two controllers after it.
    EXPECT_EQ(occurrences(r.log, "Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle."), 3);
    for (const auto& p : r.seq->sections[0]->patterns) {
        if (p != r.seq->sections[0]->patterns[1]) {
            EXPECT_TRUE(p->events.empty());
        }
    }
    EXPECT_EQ(describe(r.pattern(0, 1)), std::vector<std::string>{"meta@2 type32 [1]"});
    // Unplaced events are still reported.
    EXPECT_EQ(r.found->calls.size(), 4u);
}

TEST(PatternSequenceReader, SequenceNumbersBeyondTheWritableSectionsAreRefused) {
    Reader r;
    // 0xFFFF is 65535, above the highest section 16383. Refusing it keeps a single number in a
    // file from creating tens of thousands of sections. The next number is valid again, and asking
    // for section 1 grows the list to three.
    meta(r.track, 0x00, {0xFF, 0xFF}, 0.0);
    channel(r.track, 0xB0, 1, 2);
    meta(r.track, 0x00, {0, 1}, 2.0);
    r.read();
    // The number itself and the controller find no pattern; the list does not grow for them.
    EXPECT_EQ(occurrences(r.log, "Fehler: Der Index ist größer als die größte mögliche Sektion (16383)."), 2);
    ASSERT_EQ(r.seq->sections.size(), 3u);
    EXPECT_TRUE(r.pattern(0, 0).events.empty());
    EXPECT_EQ(describe(r.pattern(1, 0)), (std::vector<std::string>{"meta@2 type0 [0,1]"}));
    EXPECT_EQ(r.found->calls.size(), 3u);
}

TEST(PatternSequenceReader, BrokenRecordsMakeNoNode) {
    Reader r;
    // A meta record needs 8 bytes before its payload and raw data 4 for the length, so with 4 and
    // 2 bytes there is no whole length to read. The reader prints a line for each and goes on to
    // the controller.
    record(r.track, au::kMusicEventType_Meta, 4);
    record(r.track, au::kMusicEventType_MIDIRawData, 2);
    channel(r.track, 0xB0, 1, 2);
    r.read();
    EXPECT_TRUE(r.log.contains("Fehler: Es wurde ein NULL Pointer als Event übergeben!"));
    EXPECT_TRUE(r.log.contains("MIDISequence::Error: Sysex event pointer is nil."));
    EXPECT_EQ(describe(r.pattern(0, 0)), std::vector<std::string>{"cc@1 ch0 1=2"});
}

TEST(PatternSequenceReader, FramesTheReadWithDiagnosticLines) {
    Reader r;
    r.read();
    const std::string text = r.log.text();
    const std::string start =
        "\nDiagnose:\n--------------------------------- Pattern Sequence ------------------------------------START\n";
    const std::string stop =
        "\nDiagnose:\n--------------------------------- Pattern Sequence -------------------------------------STOP\n\n";
    // Position 0 and the very end: nothing may be printed before the first frame or after the
    // last. This rests on the log being cleared by Reader.
    EXPECT_EQ(text.find(start), 0u) << text;
    EXPECT_EQ(text.rfind(stop), text.size() - stop.size()) << text;
}

TEST(PatternSequenceReader, ReadsNoMoreThanMaxTracks) {
    Reader r;
    // With the track made by Reader the source has four. The limit of 2 covers that empty one and
    // the first of these, so program 0 arrives and 1 and 2 do not.
    for (int i = 0; i < 3; ++i) {
        au::MusicTrack t;
        au::MusicSequenceNewTrack(r.source, &t);
        channel(t, 0xC0, static_cast<std::uint8_t>(i));
    }
    r.seq->maxTracks = 2;
    r.read();
    EXPECT_TRUE(r.log.contains("Warnung: Die Anzahl der Spuren in der Sequenz ist größer als das Maximum: 2."));
    EXPECT_EQ(describe(r.pattern(0, 0)), std::vector<std::string>{"pc@1 ch0 0"});
}

TEST(PatternSequenceReader, PrintsNumberedLinesForPlatformFailures) {
    using C = au::MusicSequenceCall;
    struct Row {
        C call;
        const char* line;
        std::size_t placed;  // events of the two written that still arrive
    };
    // A lost tempo track costs no events here, while losing the count, the track or the iterator
    // costs both. A failed event info skips that event and keeps the other. A failed look ahead
    // for the next event is just a warning, but a failed step to it ends the track after the first
    // event.
    const Row rows[] = {
        {C::MusicSequenceGetTempoTrack, "188 Fehler: -10863. \nDie Tempo Spur konnte nicht ermittelt werden.", 2},
        {C::MusicSequenceGetTrackCount, "206 Fehler: -10863. \nDie Anzahl der Spuren konnte nicht ermittelt werden.", 0},
        {C::MusicSequenceGetIndTrack, "225 Fehler: -10863. \nFür den Index konnte keine Spur ermittelt werden.", 0},
        {C::NewMusicEventIterator, "266 Fehler: -10863. \nEs konnte kein Iterator erzeugt werden.", 0},
        {C::MusicEventIteratorHasCurrentEvent,
         "275 Fehler: -10863. \nEs konnte nicht festgestellt werden, ob sich Daten in der Spur befinden.", 0},
        {C::MusicEventIteratorGetEventInfo,
         "296 Fehler: -10863. \nZum Event konnten keine Informationen abgerufen werden.", 1},
        {C::MusicEventIteratorHasNextEvent, "1150 Warnung: -10863. \nDas Folge Event konnte nicht ermittelt werden.", 2},
        {C::MusicEventIteratorNextEvent,
         "1157 Warnung: -10863. \nDas Folge Event konnte nicht abgerufen werden (Ende der Spur?).", 1},
    };
    for (const auto& row : rows) {
        Reader r;
        channel(r.track, 0xB0, 1, 2);
        channel(r.track, 0xB0, 3, 4);
        test::FailureGuard guard;
        // The tempo track is walked first: iterator failures are aimed at the track after it.
        const bool iteratorCall = row.call == C::NewMusicEventIterator || row.call == C::MusicEventIteratorHasCurrentEvent;
        au::test::failCall(row.call, au::kAudioToolboxErr_CannotDoInCurrentContext, iteratorCall ? 1 : 0);
        r.read();
        au::test::clearCallFailures();
        EXPECT_TRUE(r.log.contains(row.line)) << row.line << "\n" << r.log.text();
        EXPECT_EQ(r.pattern(0, 0).events.size(), row.placed) << row.line;
    }
}

TEST(PatternSequenceFile, ASongOfSeveralSectionsReadsBackEqual) {
    fnd::LogCapture log;
    test::TempDir dir("patternsong");
    auto song = MIDIPatternSequence::make();
    // s and c choose the section and the pattern in the song; getPattern makes missing sections on
    // the way.
    auto add = [&](std::uint16_t s, std::uint8_t c, std::shared_ptr<EventNode> e) {
        song->getPattern(s, c)->addEvent(std::move(e));
    };
    auto noteAt = [](double pos, int key, int ch) {
        auto n = std::make_shared<MidiNoteEvent>();
        n->position = pos;
        n->number = static_cast<std::uint8_t>(key);
        n->velocity = 80;
        n->releaseVelocity = 0;
        n->duration = 0.5f;
        n->channel = static_cast<std::uint8_t>(ch);
        return n;
    };
    // The channel of an event and the pattern holding it can differ, as channel 9 in pattern 3
    // does: the file has to bring back both.
    add(0, 0, noteAt(0.0, 60, 0));
    add(0, 0, noteAt(1.0, 62, 0));
    add(0, 3, noteAt(0.5, 36, 9));
    auto cc = std::make_shared<MidiControllerEvent>();
    cc->position = 2.0;
    cc->channel = 1;
    cc->number = 7;
    cc->value = 99;
    add(1, 5, cc);
    auto bend = std::make_shared<MidiPitchBendEvent>();
    bend->position = 3.0;
    bend->channel = 2;
    bend->bend->msb = 0;
    bend->bend->lsb = 64;
    add(2, 15, bend);
    add(2, 15, noteAt(3.5, 70, 2));
    song->getPattern(1, 0)->clearEvents();  // a section without the name of a new pattern
    auto pc = std::make_shared<MidiProgramChangeEvent>();
    pc->position = 0.0;
    pc->value = 12;
    add(3, 1, pc);
    ASSERT_EQ(song->sections.size(), 5u);  // the list grows two past the last index it was asked for

    const auto url = dir.url("song.mid");
    song->saveToFile(url);
    song->saveToFile(url);  // a second save gives the same file
    const auto written = describe(*song);

    auto loaded = MIDIPatternSequence::make();
    auto listener = std::make_shared<test::SectionRecorder>();
    loaded->pattern_delegate = listener;
    loaded->loadFromFile(url);
    fnd::MainQueue::drain();
    EXPECT_EQ(describe(*loaded), written);
    // Loading drops the starting section and builds the list anew, up to the five sections the
    // song had.
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"deleted 0", "created 1", "created 2", "created 3", "created 4", "created 5"}));
    // The last note starts at 3.5; its half beat of duration does not count.
    EXPECT_EQ(loaded->sequenceLength, 3.5);

    // Saving the loaded song writes one track per pattern that holds events, no more (the seven
    // filled ones and the named first pattern of the section past the last one used).
    loaded->saveToFile(dir.url("again.mid"));
    // Five patterns were filled by add, and the first patterns of sections 2, 3 and 4 hold their
    // name event: 5 + 3 = 8 tracks. The cleared first pattern of section 1 gets none.
    EXPECT_EQ(test::trackCount(loaded->musicSequence), 8u);
    auto again = MIDIPatternSequence::make();
    again->loadFromFile(dir.url("again.mid"));
    // A second round through a file must lose nothing either.
    EXPECT_EQ(describe(*again), written);
    fnd::MainQueue::drain();
}

TEST(PatternSequenceFile, AFileThatCannotBeLoadedLeavesOneEmptySection) {
    fnd::LogCapture log;
    auto seq = MIDIPatternSequence::make();
    seq->loadFromFile(fnd::URL::fileURL("/nonexistent/zq/song.mid"));
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("Die MIDI Datei konnte nicht geladen werden."));
    ASSERT_EQ(seq->sections.size(), 1u);
    // The patterns hold no name event here, unlike those of a newly made sequence.
    for (const auto& p : seq->sections[0]->patterns) EXPECT_TRUE(p->events.empty());
}

TEST(PatternSequenceFile, SaveWithoutSequenceLogsIt) {
    fnd::LogCapture log;
    test::TempDir dir("patternnoseq");
    auto seq = MIDIPatternSequence::make();
    // Two lines are expected from the one save: one for the missing sequence and one for the
    // undefined target.
    seq->musicSequence.reset();
    seq->saveToFile(dir.url("x.mid"));
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden."));
    EXPECT_TRUE(log.contains("Fehler: Die Ziel Sequenz ist undefiniert."));
}

}  // namespace
}  // namespace zq
