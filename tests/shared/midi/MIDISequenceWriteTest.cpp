// Writing: node tree into the platform sequence (by each event's channel, tracks emptied once),
// single nodes by status and meta type, and the platform sequence out to a standard MIDI file and
// back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "PlatformTrackReader.h"
#include "SequenceTestSupport.h"
#include "shared/midi/MIDISequence.h"
#include "support/SmfBuilder.h"

namespace {

using namespace zq;
using zq::test::eventCount;
using zq::test::metaRecord;
using zq::test::noteRecord;
using zq::test::rawRecord;
using zq::test::readTrack;
using zq::test::SequenceTest;
using Call = au::MusicSequenceCall;
using Bytes = std::vector<std::uint8_t>;

using SequenceWriting = SequenceTest;

// The entire line logged for channel and system messages that have no text of their own; the dot
// is all the message there is.
constexpr const char* kDot = "MIDISequence::Info: .";
constexpr const char* kUnassigned = "MIDISequence::Warnung: Ein Element konnte der Sequenz nicht zugeordnet werden.";

// Builds a node of type T at a position. The channel is overwritten in any case, with 0 when none
// is given, whatever the constructor of T had set. The status stays as T sets it, and the rows
// below rely on that.
template <typename T>
std::shared_ptr<T> at(double position, std::uint8_t channel = 0) {
    auto n = std::make_shared<T>();
    n->position = position;
    n->channel = channel;
    return n;
}

TEST_F(SequenceWriting, EachNodeGoesToItsHandlerWithItsLine) {
    // make is a function rather than a finished node, so every row builds its own. lines is the
    // complete log expected, which means that an empty list demands silence.
    struct Row {
        const char* name;
        std::function<std::shared_ptr<EventNode>()> make;
        int platformTrack;  // -1: nothing written
        Bytes record;
        std::vector<std::string> lines;
    };
    // Channel messages land in the platform track of their channel, with the channel in the low
    // half of the status byte: a controller on channel 9 becomes 0xB0 + 9 = 0xB9 in track 9, a
    // program change on channel 15 becomes 0xCF in track 15. Records of short messages have four
    // bytes, the unused ones zero. System and meta events go to track 0. Metas are written without
    // a log line, while system messages log the dot.
    const std::vector<Row> rows = {
        {"note", [] { auto n = at<MidiNoteEvent>(1, 5); n->number = 60; n->velocity = 90; n->duration = 1; return n; },
         5, noteRecord(5, 60, 90, 0, 1.0f), {"MIDISequence::Info: Eine Note wurde hinzugefügt."}},
        {"note off", [] { auto n = at<UnknownEvent>(1, 2); n->statusMask = 0x80; return n; }, -1, {},
         {"MIDISequence::Info: Note Off nicht unterstützt."}},
        {"poly", [] { auto n = at<MidiPolyPressureEvent>(1, 1); n->number = 3; n->value = 4; return n; }, 1,
         {0xA1, 3, 4, 0}, {"MIDISequence::Info: Es wurde ein Polyphonic Aftertouch Event hinzugefügt."}},
        {"controller", [] { auto n = at<MidiControllerEvent>(1, 9); n->number = 7; n->value = 100; return n; }, 9,
         {0xB9, 7, 100, 0}, {kDot}},
        {"program", [] { auto n = at<MidiProgramChangeEvent>(1, 15); n->value = 5; return n; }, 15, {0xCF, 5, 0, 0},
         {kDot}},
        {"pressure", [] { auto n = at<MidiChannelPressureEvent>(1, 3); n->value = 5; return n; }, 3, {0xD3, 5, 0, 0},
         {kDot}},
        {"bend", [] { auto n = at<MidiPitchBendEvent>(1, 4); n->bend->msb = 1; n->bend->lsb = 2; return n; }, 4,
         {0xE4, 1, 2, 0}, {kDot}},
        {"sysex on channel 5 goes to track 0",
         [] { auto n = at<SystemExclusiveEvent>(1, 5); n->data = {0xF0, 1, 0xF7}; n->length = 3; return n; }, 0,
         rawRecord({0xF0, 1, 0xF7}), {kDot}},
        {"clock", [] { return at<SystemClockEvent>(1); }, 0, {0xF8, 0, 0, 0}, {kDot}},
        {"song position", [] { auto n = at<SystemSongPositionPointerEvent>(1); n->msb = 1; n->lsb = 2; return n; }, 0,
         {0xF2, 1, 2, 0}, {kDot}},
        {"reset", [] { return at<SystemResetEvent>(1); }, 0, {0xFF, 0, 0, 0}, {kDot}},
        {"time code", [] { auto n = at<SystemTimeCodeEvent>(1); n->value = 9; return n; }, 0, {0xF1, 9, 0, 0}, {kDot}},
        {"song select", [] { auto n = at<SystemSongSelectEvent>(1); n->value = 4; return n; }, 0, {0xF3, 4, 0, 0},
         {kDot}},
        {"tune request", [] { return at<SystemTuneRequestEvent>(1); }, 0, {0xF6, 0, 0, 0}, {kDot}},
        {"start", [] { return at<SystemStartEvent>(1); }, 0, {0xFA, 0, 0, 0}, {kDot}},
        {"continue", [] { return at<SystemContinueEvent>(1); }, 0, {0xFB, 0, 0, 0}, {kDot}},
        {"stop", [] { return at<SystemStopEvent>(1); }, 0, {0xFC, 0, 0, 0}, {kDot}},
        {"active sensing", [] { return at<SystemActiveSensingEvent>(1); }, 0, {0xFE, 0, 0, 0}, {kDot}},
        {"sequence number", [] { auto n = at<MetaSequenceNumberEvent>(1); n->setSequenceNumber(2); return n; }, 0,
         metaRecord(0x00, {0, 2}), {}},
        {"text", [] { auto n = at<MetaTextEvent>(1); n->setText("t"); return n; }, 0, metaRecord(0x01, {'t'}), {}},
        {"copyright", [] { auto n = at<MetaCopyrightEvent>(1); n->setText("c"); return n; }, 0,
         metaRecord(0x02, {'c'}), {}},
        {"track name", [] { auto n = at<MetaTrackNameEvent>(1); n->setText("P"); return n; }, 0, metaRecord(0x03, {'P'}),
         {}},
        {"instrument name", [] { auto n = at<MetaInstrumentNameEvent>(1); n->setText("i"); return n; }, 0,
         metaRecord(0x04, {'i'}), {}},
        {"lyrics", [] { auto n = at<MetaLyricsEvent>(1); n->setText("l"); return n; }, 0, metaRecord(0x05, {'l'}), {}},
        {"marker", [] { auto n = at<MetaMarkerEvent>(1); n->setText("m"); return n; }, 0, metaRecord(0x06, {'m'}), {}},
        {"cue point", [] { auto n = at<MetaCuePointEvent>(1); n->setText("q"); return n; }, 0, metaRecord(0x07, {'q'}),
         {}},
        {"program name", [] { auto n = at<MetaProgramNameEvent>(1); n->setText("p"); return n; }, 0,
         metaRecord(0x08, {'p'}), {}},
        {"device name", [] { auto n = at<MetaDeviceNameEvent>(1); n->setText("d"); return n; }, 0,
         metaRecord(0x09, {'d'}), {}},
        {"channel prefix", [] { auto n = at<MetaChannelPrefixEvent>(1); n->setPrefix(3); return n; }, 0,
         metaRecord(0x20, {3}), {}},
        {"midi port", [] { auto n = at<MetaMidiPortEvent>(1); n->setPort(1); return n; }, 0, metaRecord(0x21, {1}), {}},
        {"end of track", [] { return at<MetaEndOfTrackEvent>(1); }, 0, metaRecord(0x2F, {}), {}},
        {"set tempo", [] { auto n = at<MetaSetTempoEvent>(1); n->setTempo(0x07, 0xA1, 0x20); return n; }, 0,
         metaRecord(0x51, {0x07, 0xA1, 0x20}), {}},
        {"smpte offset", [] { auto n = at<MetaSMTPOffsetEvent>(1); n->setOffset(1, 2, 3, 4, 5); return n; }, 0,
         metaRecord(0x54, {1, 2, 3, 4, 5}), {}},
        {"time signature", [] { auto n = at<MetaTimeSignatureEvent>(1); n->setSignature(6, 3, 24, 8); return n; }, 0,
         metaRecord(0x58, {6, 3, 24, 8}), {}},
        {"key signature", [] { auto n = at<MetaKeySignatureEvent>(1); n->setSignature(2, 1); return n; }, 0,
         metaRecord(0x59, {2, 1}), {}},
        {"sequencer specific", [] { auto n = at<MetaSequencerSpecificEvent>(1); n->setData(0, {9}); return n; }, 0,
         metaRecord(0x7F, {9}), {}},
        {"unknown meta", [] { return at<MetaUnknownEvent>(1); }, -1, {}, {}},
        {"status 0x85", [] { auto n = at<UnknownEvent>(1); n->statusMask = 0x85; return n; }, -1, {}, {kUnassigned}},
        {"status 0xF4", [] { auto n = at<UnknownEvent>(1); n->statusMask = 0xF4; return n; }, -1, {}, {kUnassigned}},
        {"user event", [] { auto n = at<UserEvent>(1); n->data = {1}; return n; }, -1, {}, {kUnassigned}},
        {"sysex changed to 0xB0", [] { auto n = at<SystemExclusiveEvent>(1); n->statusMask = 0xB0; return n; }, -1, {},
         {kUnassigned}},
        {"tempo in a track", [] { auto n = at<TempoEvent>(1); n->channel = 0; return n; }, -1, {},
         {"MIDISequence::Warnung: Ein üngültiges META Element (0x00) wurde gefunden."}},
        {"parameter", [] { return at<AParameterEvent>(1); }, -1, {},
         {"MIDISequence::Warnung: Ein üngültiges META Element (0x00) wurde gefunden."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new sequence per row keeps the counts below down to the one event of this row.
        auto seq = MIDISequence16::make();
        // Cleared after creation and before the write, so that the comparison covers nothing but
        // the write.
        log.clear();
        // Track 0 is passed each time, yet the note on channel 5 is found in track 5: for channel
        // messages the event's channel decides, not the argument. The status picks the handler,
        // but the node's type has to fit too. A system exclusive node whose status was changed to
        // 0xB0 is not written as a controller and ends as unassigned.
        seq->eventsToMusicTrack(row.make(), seq->getTrack(0), 0.0);
        if (row.platformTrack < 0) {
            EXPECT_EQ(eventCount(seq->musicSequence), 0u);
        } else {
            auto stored = readTrack(seq->musicSequence, static_cast<std::uint32_t>(row.platformTrack));
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].bytes, row.record);
            // readTrack saw one track; the total over the sequence shows that no second copy went
            // to another one.
            EXPECT_EQ(eventCount(seq->musicSequence), 1u);
        }
        EXPECT_EQ(log.lines(), row.lines);
    }
}

TEST_F(SequenceWriting, MissingPiecesOnlyLog) {
    auto seq = MIDISequence16::make();
    auto track = seq->getTrack(0);
    seq->eventsToMusicTrack(nullptr, track, 0);
    seq->eventsToMusicTrack(at<SystemClockEvent>(0), nullptr, 0);
    seq->trackNodeToMusicTrack(nullptr, track);
    seq->patternNodeToMusicTrack(nullptr, track);
    seq->patternNodeToMusicTrack(std::make_shared<PatternNode>(), nullptr);
    // Each of the five calls logs exactly one line, in the order of the calls. The missing source
    // and the missing target have separate texts, and tracks and patterns are told apart only on
    // the source side.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MIDISequence::Fehler: Das Event ist undefiniert.",
                               "MIDISequence::Fehler: Die Ziel Spur ist undefiniert.",
                               "MIDISequence::Fehler: Die Quell Spur ist undefiniert.",
                               "MIDISequence::Fehler: Das Quell Pattern ist undefiniert.",
                               "MIDISequence::Fehler: Die Ziel Spur ist undefiniert.",
                           }));

    log.clear();
    // From here on the object has a tree but no platform sequence. track was fetched earlier and
    // is still passed to the last call, which reports the missing sequence all the same.
    seq->musicSequence.reset();
    seq->sequenceNodeToMusicSequence();
    // The missing sequence is noticed in saveToFile itself and gets a text of its own, different
    // from that of the two write calls around it.
    seq->saveToFile(fnd::URL::fileURL("/tmp/never.mid"));
    seq->eventsToMusicTrack(at<SystemClockEvent>(0), track, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MIDISequence::Fehler: Die Ziel Sequenz ist undefiniert.",
                               "MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden.",
                               "MIDISequence::Fehler: Die Ziel Sequenz ist undefiniert.",
                           }));
    auto other = MIDISequence16::make();
    // The reverse case: the platform sequence exists and the tree is missing, so the source is
    // named instead of the target.
    other->sequenceNode.reset();
    log.clear();
    other->sequenceNodeToMusicSequence();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MIDISequence::Fehler: Die Quell Sequenz ist undefiniert."}));
}

TEST_F(SequenceWriting, OffsetShiftsTheWriteNotTheNode) {
    auto seq = MIDISequence16::make();
    auto note = at<MidiNoteEvent>(1.5, 2);
    note->number = 64;
    // The same node is written twice on purpose. If the offset were added to the node itself, the
    // second write would land at 1.5 + 2.0 + 2.0 = 5.5 instead of 3.5.
    seq->eventsToMusicTrack(note, seq->getTrack(2), 2.0);
    seq->eventsToMusicTrack(note, seq->getTrack(2), 2.0);
    EXPECT_EQ(note->position, 1.5);
    auto stored = readTrack(seq->musicSequence, 2);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].time, 3.5);
    EXPECT_EQ(stored[1].time, 3.5);
    // The length follows the shifted position, 1.5 + 2.0, and not the position stored in the node.
    EXPECT_EQ(seq->sequenceLength, 3.5);

    // Also when nothing is written for it.
    auto off = at<UnknownEvent>(1.0);
    off->statusMask = 0x80;
    seq->eventsToMusicTrack(off, seq->getTrack(0), 2.0);
    EXPECT_EQ(off->position, 1.0);
}

TEST_F(SequenceWriting, TreeIsWrittenByEventChannelsAfterOneClear) {
    auto seq = MIDISequence16::make();
    // Stale platform content that the rebuild removes, including events at beat 0.
    seq->createControllerEvent(0, 7, 1, 2);
    // The create call put the controller into both the tree and the platform track. Emptying the
    // tree track leaves just the platform copy, which the rebuild has to remove.
    seq->sequenceNode->tracks[7]->clearEvents();

    auto tree = seq->sequenceNode;
    auto foreign = at<MidiNoteEvent>(1, 5);  // channel 5, filed under track 0
    foreign->number = 60;
    tree->tracks[0]->addEvent(foreign);
    auto own = at<MidiNoteEvent>(2, 5);
    own->number = 62;
    tree->tracks[5]->addEvent(own);
    auto pattern = std::make_shared<PatternNode>();
    pattern->offset = 8;  // not used
    auto patterned = at<MidiControllerEvent>(3, 5);
    pattern->addEvent(patterned);
    tree->tracks[5]->addPattern(pattern);
    // Built directly instead of with at(), so the channel stays as the constructor set it.
    auto tempo = std::make_shared<TempoEvent>();
    tempo->position = 4;
    tempo->value = 90;
    tree->tempoTrack->addEvent(tempo);
    auto stray = at<MidiControllerEvent>(0, 0);  // not a tempo change: passed over
    tree->tempoTrack->addEvent(stray);

    seq->sequenceNodeToMusicSequence();
    EXPECT_TRUE(readTrack(seq->musicSequence, 7).empty());
    // Three events from two tree tracks meet here: the note at beat 1 filed under track 0, the
    // note at beat 2, and the pattern's controller. The first one shows why all tracks are emptied
    // once before any writing. If each track were emptied just before its own events, the turn of
    // track 5 would wipe the note that track 0 had already put there.
    auto five = readTrack(seq->musicSequence, 5);
    ASSERT_EQ(five.size(), 3u);
    EXPECT_EQ(five[0].bytes, noteRecord(5, 60, 0, 0, 0.0f));
    EXPECT_EQ(five[1].bytes, noteRecord(5, 62, 0, 0, 0.0f));
    // The position is the event's own 3.0, not 3 + 8 with the pattern's offset.
    EXPECT_EQ(five[2].time, 3.0);
    // The total doesn't include the tempo change, which sits in the tempo track.
    EXPECT_EQ(eventCount(seq->musicSequence), 3u);
    // The tempo change at beat 4 doesn't lengthen the sequence; the last track event, at beat 3,
    // sets the length.
    EXPECT_EQ(seq->sequenceLength, 3.0);

    auto tempoEvents = readTrack(seq->getTempoTrack());
    // One event and not two: the stray controller was left out. ASSERT protects the index access
    // below.
    ASSERT_EQ(tempoEvents.size(), 1u);
    EXPECT_EQ(tempoEvents[0].type, au::kMusicEventType_ExtendedTempo);
    EXPECT_EQ(tempoEvents[0].time, 4.0);
    double bpm = 0;
    // The tempo record begins with the beats per minute as an 8-byte double. Copying the bytes
    // avoids reading a double through a pointer into a byte buffer, which may not be aligned for
    // it.
    std::memcpy(&bpm, tempoEvents[0].bytes.data(), 8);
    EXPECT_EQ(bpm, 90.0);
    auto lines = log.lines();
    // The single warning belongs to the stray controller, so it is passed over but not silently.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kUnassigned)), 1);

    // Writing the same tree again gives the same file.
    Bytes first, second;
    ASSERT_EQ(au::MusicSequenceFileCreateData(seq->musicSequence, au::kMusicSequenceFile_MIDIType, 1, 480, &first),
              au::noErr);
    // If the second write didn't empty the platform tracks and the tempo track first, every event
    // would be there twice and the files would differ.
    seq->sequenceNodeToMusicSequence();
    ASSERT_EQ(au::MusicSequenceFileCreateData(seq->musicSequence, au::kMusicSequenceFile_MIDIType, 1, 480, &second),
              au::noErr);
    EXPECT_EQ(first, second);
}

TEST_F(SequenceWriting, TrackWithoutPlatformTrackIsSkipped) {
    auto seq = MIDISequence16::make();
    // The tree now has 17 tracks while the platform sequence still has 16.
    const std::uint16_t id = seq->sequenceNode->addTrack();
    auto extra = seq->sequenceNode->tracks.back();
    (void)id;
    // The platform tracks run from 0 to 15, so no track can be found for channel 20. The event
    // inside carries channel 1: if the track were written in spite of that, the event would turn
    // up in platform track 1, which is checked at the end.
    extra->channel = 20;
    extra->addEvent(at<MidiControllerEvent>(1, 1));
    seq->sequenceNode->tracks[2]->addEvent(at<MidiControllerEvent>(1, 2));
    // The extra track comes last; put it first so the next one is seen to be written.
    std::rotate(seq->sequenceNode->tracks.rbegin(), seq->sequenceNode->tracks.rbegin() + 1,
                seq->sequenceNode->tracks.rend());
    log.clear();
    seq->sequenceNodeToMusicSequence();
    auto lines = log.lines();
    // The log is searched rather than compared as a whole, because the failed lookup may add lines
    // of its own.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MIDISequence::Fehler: Eine Spur 20 konnte nicht abgerufen werden."),
              lines.end());
    // Track 2 now comes after the failing one, so its event shows that the loop goes on. It also
    // shows that a tree track is matched by its channel and not by its place in the list, since
    // the rotation moved each track up by one.
    EXPECT_EQ(readTrack(seq->musicSequence, 2).size(), 1u);
    EXPECT_TRUE(readTrack(seq->musicSequence, 1).empty());
}

TEST_F(SequenceWriting, PlatformFailuresStopWithTheirLines) {
    // Both rows fail while the tempo track is written. tracksWritten is false for them because the
    // tempo comes before the tracks and a failure there ends the whole write.
    struct Row {
        const char* name;
        Call call;
        std::vector<std::string> lines;  // the line that names the failure
        bool tracksWritten;
    };
    const std::vector<Row> rows = {
        {"tempo track", Call::MusicSequenceGetTempoTrack,
         {"MIDISequence::Fehler: Die Tempo Spur konnte nicht abgerufen werden."}, false},
        {"tempo event", Call::MusicTrackNewExtendedTempoEvent,
         {"MIDISequence::Fehler: Das Tempo Event konnte nicht eingefügt werden."}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto seq = MIDISequence16::make();
        auto tempo = std::make_shared<TempoEvent>();
        // Without a tempo change in the tree, the second row's platform call would never be made
        // and nothing would fail.
        seq->sequenceNode->tempoTrack->addEvent(tempo);
        seq->sequenceNode->tracks[1]->addEvent(at<MidiControllerEvent>(1, 1));
        log.clear();
        au::test::failCall(row.call, -10858);
        seq->sequenceNodeToMusicSequence();
        // Resets the failure before the checks, so that the reading done by eventCount and the
        // next row run undisturbed.
        au::test::clearCallFailures();
        auto lines = log.lines();
        for (const auto& l : row.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
        // The controller on channel 1 is still missing after the failure. A write that carried on
        // with the tracks would give 1.
        EXPECT_EQ(eventCount(seq->musicSequence), row.tracksWritten ? 1u : 0u);
    }
}

// Gives each test a directory of its own and removes it afterwards with everything in it. The
// process id in the name keeps test processes running at the same time apart. Within one process
// the path is reused, which works because the tests run one after another and each removes the
// directory when it ends.
class SavedFiles : public SequenceTest {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq_seqwrite_" + std::to_string(::getpid()));
    SavedFiles() { std::filesystem::create_directories(dir); }
    ~SavedFiles() override { std::filesystem::remove_all(dir); }
    fnd::URL url(const std::string& name) { return fnd::URL::fileURL((dir / name).string()); }
};

TEST_F(SavedFiles, SaveFailureLogsTheStatus) {
    auto seq = MIDISequence16::make();
    log.clear();
    au::test::failCall(Call::MusicSequenceFileCreate, -10863);
    seq->saveToFile(url("x.mid"));
    // The first line names the action and carries the status; the other three come from
    // checkStatus. The system's text is fetched through osStatusDescription instead of being
    // spelled out here.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : -10863",
                               "Fehler: -10863", osStatusDescription(-10863),
                               "Aktion im momentanen Kontext nicht möglich."}));
    // A failed save must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.mid"));
}

TEST_F(SavedFiles, SavingReplacesAnExistingFile) {
    // The unnamed stream closes at the end of this statement, so the old content is on disk before
    // the save starts.
    std::ofstream(dir / "old.mid") << "not a midi file at all, and longer than the new one would be? no";
    auto seq = MIDISequence16::make();
    seq->createNoteEvent(0, 0, 60, 100, 0, 1);
    seq->saveToFile(url("old.mid"));
    std::ifstream in(dir / "old.mid", std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    // A standard MIDI file begins with these four letters. Had the save been refused because the
    // file exists, or had it appended, the file would still begin with the old text. The length is
    // passed because head has no terminating zero.
    EXPECT_EQ(std::string(head, 4), "MThd");
}

// One node as comparable text, without uid and track.
std::string describe(const EventNode& n) {
    // typeid on a reference to a polymorphic object gives the type of the actual node, so two
    // nodes of different classes never look the same. The spelling of the name depends on the
    // compiler; the texts written out in a later test use the form of GCC and Clang. to_string
    // prints six decimals, so smaller differences in position don't show.
    std::string s = typeid(n).name() + std::string(" @") + std::to_string(n.position) + " ch" + std::to_string(n.channel);
    if (auto* note = dynamic_cast<const MidiNoteEvent*>(&n))
        s += " n" + std::to_string(note->number) + " v" + std::to_string(note->velocity) + " r" +
             std::to_string(note->releaseVelocity) + " d" + std::to_string(note->duration);
    if (auto* c = dynamic_cast<const MidiControllerEvent*>(&n)) s += " " + std::to_string(c->number) + "=" + std::to_string(c->value);
    if (auto* p = dynamic_cast<const MidiProgramChangeEvent*>(&n)) s += " p" + std::to_string(p->value);
    if (auto* p = dynamic_cast<const MidiChannelPressureEvent*>(&n)) s += " a" + std::to_string(p->value);
    if (auto* p = dynamic_cast<const MidiPolyPressureEvent*>(&n))
        s += " k" + std::to_string(p->number) + "=" + std::to_string(p->value);
    if (auto* b = dynamic_cast<const MidiPitchBendEvent*>(&n))
        s += " b" + std::to_string(b->bend->msb) + "," + std::to_string(b->bend->lsb);
    if (auto* t = dynamic_cast<const TempoEvent*>(&n)) s += " bpm" + std::to_string(t->value);
    // This part and the next both apply to a meta event, in this order: a marker holding "hi" ends
    // in "[104, 105] t6". The texts written out by hand below depend on that order.
    if (auto* u = dynamic_cast<const UserEvent*>(&n)) s += " " + byteListText(u->data);
    if (auto* m = dynamic_cast<const MetaEvent*>(&n)) s += " t" + std::to_string(m->type);
    return s;
}

std::vector<std::string> describeTrack(const TrackNode& t) {
    std::vector<std::string> out;
    for (const auto& e : t.events) out.push_back(describe(*e));
    // Sorting makes the comparison independent of the order in which the events sit in the tree.
    // It goes by text and not by beat, which is enough for checking that two lists hold the same
    // nodes.
    std::stable_sort(out.begin(), out.end());
    return out;
}

TEST_F(SavedFiles, CreatedTreeSurvivesSaveAndLoad) {
    // Every create call below fills the tree and the platform sequence together. That is why
    // saving works without writing the tree first, and why the tree can serve as the expected
    // result.
    auto seq = MIDISequence16::make();
    seq->setTempo(100.0);
    seq->createMetaTrackNameEvent(0, "Piano");
    seq->createMetaTimeSignatureEvent(0, 3, 2, 24, 8);
    seq->createMetaMarkerEvent(2, "B");
    seq->createProgramChangeEvent(0, 0, 5);
    seq->createNoteEvent(0, 0, 60, 100, 40, 1.0f);
    seq->createNoteEvent(1.5, 0, 64, 90, 0, 0.5f);
    seq->createControllerEvent(0.25, 3, 7, 100);
    seq->createPitchWheelEvent(1, 3, 0x00, 0x40);
    seq->createAfterTouchEvent(2, 3, 30);
    seq->createPolyphonicPressureEvent(2, 9, 38, 11);
    seq->createNoteEvent(3, 9, 38, 127, 64, 0.25f);
    seq->createSysExEvent(1, 6, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    seq->saveToFile(url("round.mid"));

    auto back = MIDISequence16::make();
    back->loadFromFile(url("round.mid"));
    // Turns the loaded platform sequence into nodes; the comparisons below look at the tree.
    back->musicSequenceToSequenceNode();

    // Channel events come back into the tree track of their channel.
    for (std::uint8_t ch : {0, 3, 9}) {
        // 0, 3 and 9 are the channels used by the events above. The cast in the trace makes the
        // channel print as a number and not as a character.
        SCOPED_TRACE(int(ch));
        auto mine = describeTrack(*seq->sequenceNode->tracks[ch]);
        auto theirs = describeTrack(*back->sequenceNode->tracks[ch]);
        // Metas and sysex are compared separately: only channel events here.
        auto channelOnly = [](std::vector<std::string> v) {
            // The filter works on the class name at the start of each text, so it depends on
            // describe() putting the type there.
            v.erase(std::remove_if(v.begin(), v.end(),
                                   [](const std::string& s) {
                                       return s.find("Meta") != std::string::npos ||
                                              s.find("SystemExclusive") != std::string::npos;
                                   }),
                    v.end());
            return v;
        };
        EXPECT_EQ(channelOnly(theirs), channelOnly(mine));
    }
    // Metas and sysex come back somewhere in the tree (the reader files metas by the track they
    // were found in), each once.
    std::multiset<std::string> metasMine, metasBack;
    // Both metas and system exclusive events are user events, so one cast catches them. A multiset
    // keeps duplicates, which means an event that came back twice would be noticed.
    auto collect = [](const SequenceNode& tree, std::multiset<std::string>& out) {
        for (const auto& t : tree.tracks)
            for (const auto& e : t->events)
                if (dynamic_cast<const UserEvent*>(e.get())) {
                    std::string d = describe(*e);
                    // Cuts off the type name and keeps everything from the position on. The track
                    // isn't part of the text in the first place, so it makes no difference where
                    // the reader filed the node.
                    out.insert(d.substr(d.find(" @")));
                }
    };
    collect(*seq->sequenceNode, metasMine);
    collect(*back->sequenceNode, metasBack);
    EXPECT_EQ(metasBack, metasMine);
    // The tempo comes back as the tempo track's one tempo change.
    ASSERT_EQ(back->sequenceNode->tempoTrack->events.size(), 1u);
    auto t = std::dynamic_pointer_cast<TempoEvent>(back->sequenceNode->tempoTrack->events[0]);
    ASSERT_TRUE(t);
    // The file stores the tempo as whole microseconds per quarter note. 100 beats per minute are
    // 600000 of them, an exact value, so the tolerance has to cover no more than floating-point
    // rounding.
    EXPECT_NEAR(t->value, 100.0, 1e-9);
}


// Every node of the tree, described, by where it sits: "track <i>" or "tempo".
std::multiset<std::string> placedNodes(const SequenceNode& tree) {
    // The label uses the place in the track list and not the node's channel, so an event filed
    // under the wrong track changes the result. Events inside patterns are not visited.
    std::multiset<std::string> out;
    for (std::size_t i = 0; i < tree.tracks.size(); ++i)
        for (const auto& e : tree.tracks[i]->events) out.insert("track " + std::to_string(i) + ": " + describe(*e));
    for (const auto& e : tree.tempoTrack->events) out.insert("tempo: " + describe(*e));
    return out;
}

TEST_F(SavedFiles, EveryCreatedKindComesBackWhereTheReaderFilesIt) {
    // Notes on channels 0, 3 and 9 give platform tracks 0-2 on loading; metas and sysex come back
    // from the fourth, the meta track, and six meta kinds are filed under that track's index.
    constexpr int kMetaTrack = 3;
    // The markers are negative so that they can't be mistaken for a track index. kDropped is
    // tested in the loop below; a kTempo row is recognised there by its expected text, not by the
    // number.
    constexpr int kDropped = -1;  // not in a standard MIDI file, or not kept as an event
    constexpr int kTempo = -2;    // comes back as a tempo change
    struct Row {
        const char* name;
        std::function<void(MIDISequence&)> create;
        int track;                // where the node comes back
        const char* expected;     // the node read back when it differs from the one created
    };
    using S = MIDISequence;
    // Channel events return to the track of their channel, so poly pressure on channel 9 is
    // expected in track 9. The tempo row follows from its three bytes: 0x07A120 is 500000, and
    // 60000000 / 500000 gives 120 beats per minute. In the raw meta, 0xFF, the type 0x06 and the
    // length 2 are framing, which leaves 104 and 105, the codes of 'h' and 'i'.
    const std::vector<Row> rows = {
        {"note", [](S& s) { s.createNoteEvent(0.5, 0, 60, 100, 40, 1.0f); }, 0, nullptr},
        {"poly", [](S& s) { s.createPolyphonicPressureEvent(2, 9, 38, 11); }, 9, nullptr},
        {"controller", [](S& s) { s.createControllerEvent(0.25, 3, 7, 100); }, 3, nullptr},
        {"program", [](S& s) { s.createProgramChangeEvent(0, 0, 5); }, 0, nullptr},
        {"aftertouch", [](S& s) { s.createAfterTouchEvent(2, 3, 30); }, 3, nullptr},
        {"pitch", [](S& s) { s.createPitchWheelEvent(1, 3, 0x00, 0x40); }, 3, nullptr},
        {"sysex", [](S& s) { s.createSysExEvent(1, 6, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}); }, 0, nullptr},
        {"time code", [](S& s) { s.createSystemTimeCodeEvent(1, 0x31); }, kDropped, nullptr},
        {"song position", [](S& s) { s.createSystemSongPositionPointerEvent(1, 1, 2); }, kDropped, nullptr},
        {"song select", [](S& s) { s.createSystemSongSelectEvent(1, 2); }, kDropped, nullptr},
        {"tune request", [](S& s) { s.createSystemTuneRequestEvent(1); }, kDropped, nullptr},
        {"clock", [](S& s) { s.createSystemTimingClockEvent(1); }, kDropped, nullptr},
        {"start", [](S& s) { s.createSystemStartEvent(1); }, kDropped, nullptr},
        {"continue", [](S& s) { s.createSystemContinueEvent(1); }, kDropped, nullptr},
        {"stop", [](S& s) { s.createSystemStopEvent(1); }, kDropped, nullptr},
        {"active sensing", [](S& s) { s.createSystemActiveSensingEvent(1); }, kDropped, nullptr},
        {"reset", [](S& s) { s.createSystemResetEvent(1); }, kDropped, nullptr},
        {"sequence number", [](S& s) { s.createMetaSequenceNumberEvent(0, 5); }, 0, nullptr},
        {"text", [](S& s) { s.createMetaTextEvent(1, "text"); }, 0, nullptr},
        {"copyright", [](S& s) { s.createMetaCopyrightEvent(0, "(c)"); }, 0, nullptr},
        {"track name", [](S& s) { s.createMetaTrackNameEvent(0, "Piano"); }, kMetaTrack, nullptr},
        {"instrument", [](S& s) { s.createMetaInstrumentNameEvent(0, "Grand"); }, kMetaTrack, nullptr},
        {"lyrics", [](S& s) { s.createMetaLyricsEvent(1.5, "la"); }, 0, nullptr},
        {"marker", [](S& s) { s.createMetaMarkerEvent(2, "B"); }, 0, nullptr},
        {"cue", [](S& s) { s.createMetaCuePointEvent(2.5, "go"); }, 0, nullptr},
        {"program name", [](S& s) { s.createMetaProgramNameEvent(0, "P1"); }, kMetaTrack, nullptr},
        {"device name", [](S& s) { s.createMetaDeviceNameEvent(0, "Dev"); }, kMetaTrack, nullptr},
        {"channel prefix", [](S& s) { s.createMetaChannelPrefixEvent(0, 3); }, kMetaTrack, nullptr},
        {"port", [](S& s) { s.createMetaMidiPortEvent(0, 1); }, 0, nullptr},
        {"end of track", [](S& s) { s.createMetaEndOfTrackEvent(3); }, kDropped, nullptr},
        // 500000 microseconds per quarter note.
        {"set tempo", [](S& s) { s.createMetaSetTempoEvent(2, 0x07, 0xA1, 0x20); }, kTempo,
         "tempo: N2zq10TempoEventE @2.000000 ch255 bpm120.000000"},
        {"smpte offset", [](S& s) { s.createMetaSMTPOffsetEvent(0, 1, 2, 3, 4, 5); }, 0, nullptr},
        {"time signature", [](S& s) { s.createMetaTimeSignatureEvent(0, 3, 2, 24, 8); }, 0, nullptr},
        {"key signature", [](S& s) { s.createMetaKeySignatureEvent(0, 0xFE, 1); }, 0, nullptr},
        {"sequencer specific", [](S& s) { s.createMetaSequencerSpecificEvent(1, 3, {1, 2, 3}); }, 0, nullptr},
        // A raw meta comes back as the node of its type, holding the payload alone.
        {"raw meta", [](S& s) { s.createMetaEvent(3, 5, {0xFF, 0x06, 0x02, 'h', 'i'}, 0x06); }, 0,
         "track 0: N2zq15MetaMarkerEventE @3.000000 ch0 [104, 105] t6"},
    };

    // All rows write into this one sequence, which is saved once. The kinds are thus also checked
    // for not disturbing each other.
    auto seq = MIDISequence16::make();
    std::multiset<std::string> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.create(*seq);
        // The event was created and gets saved with the rest; it is merely not expected back. If
        // the reader did return it, the final comparison would find one node too many.
        if (row.track == kDropped) continue;
        if (row.expected) {
            expected.insert(row.expected);
            continue;
        }
        // The node just made is the last of the tree track of its channel.
        std::shared_ptr<EventNode> made;
        // Searches all tracks for the highest uid instead of working out where the row put its
        // node. This needs uids that grow with every node created.
        for (const auto& t : seq->sequenceNode->tracks)
            for (const auto& e : t->events)
                if (!made || e->uid > made->uid) made = e;
        ASSERT_TRUE(made);
        // Combines the node as it was created with the track where the reader should file it. A
        // track name made in tree track 0 is therefore expected under "track 3".
        expected.insert("track " + std::to_string(row.track) + ": " + describe(*made));
    }
    seq->saveToFile(url("every.mid"));

    auto back = MIDISequence16::make();
    back->loadFromFile(url("every.mid"));
    back->musicSequenceToSequenceNode();
    // One comparison covers missing, surplus, altered and misplaced nodes, in the tracks as well
    // as in the tempo track.
    EXPECT_EQ(placedNodes(*back->sequenceNode), expected);
}

TEST_F(SavedFiles, LongSystemExclusiveSurvivesLoadSaveAndLoad) {
    using test::Bytes;
    // A 3000-byte dump: more than the 1024 bytes of a payload record.
    Bytes dump(3000);
    // The remainder keeps the values between 0 and 126, below 0x80 as data bytes must be: index
    // 126 gives 126 and index 127 starts again at 0. The last byte is then replaced by 0xF7, which
    // ends the message.
    for (std::size_t i = 0; i < dump.size(); ++i) dump[i] = std::uint8_t(i % 127);
    dump.back() = 0xF7;
    test::SmfBuilder smf;
    // One event at delta time 0: 0xF0, the length as a variable-length number, then the data. The
    // length counts the bytes after 0xF0, here 3000, which is stored as 0x97 0x38 because 23 * 128
    // + 56 = 3000.
    smf.header(1, 1, 480).track(test::cat({{0x00, 0xF0}, test::vlq(std::uint32_t(dump.size())), dump}));
    const Bytes file = smf.bytes();
    std::ofstream(dir / "long.mid", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // The node is expected to hold the message with its leading 0xF0, so it is one byte longer
    // than the dump: 3001.
    Bytes whole{0xF0};
    whole.insert(whole.end(), dump.begin(), dump.end());

    // Returns the data of the first system exclusive event in the tree, or nothing if there is
    // none, which then fails the comparison with the full message.
    auto sysexOf = [](MIDISequence& seq) -> Bytes {
        for (const auto& track : seq.sequenceNode->tracks)
            for (const auto& e : track->events)
                if (auto* x = dynamic_cast<const SystemExclusiveEvent*>(e.get())) return x->data;
        return {};
    };
    auto first = MIDISequence16::make();
    first->loadFromFile(url("long.mid"));
    first->musicSequenceToSequenceNode();
    EXPECT_EQ(sysexOf(*first), whole);
    // Writes the platform events anew from the nodes. Without this step, the second file would be
    // saved from the events as loaded, and writing a long message would go untested.
    first->sequenceNodeToMusicSequence();
    first->saveToFile(url("again.mid"));

    auto second = MIDISequence16::make();
    second->loadFromFile(url("again.mid"));
    second->musicSequenceToSequenceNode();
    EXPECT_EQ(sysexOf(*second), whole);
}

TEST_F(SavedFiles, LoadedTreeWrittenBackKeepsEachEventOnce) {
    // Time and key signatures come back from the platform tempo track but are filed under tree
    // track 0: writing the tree back must not leave a second copy in the tempo track.
    auto seq = MIDISequence16::make();
    seq->setTempo(100.0);
    seq->createMetaTimeSignatureEvent(0, 3, 2, 24, 8);
    seq->createMetaKeySignatureEvent(0, 1, 0);
    seq->createMetaSMTPOffsetEvent(0, 1, 2, 3, 4, 5);
    seq->createMetaTrackNameEvent(0, "Piano");
    seq->createNoteEvent(0, 0, 60, 100, 0, 1.0f);
    seq->createControllerEvent(1, 2, 7, 90);
    seq->saveToFile(url("a.mid"));

    auto first = MIDISequence16::make();
    first->loadFromFile(url("a.mid"));
    first->musicSequenceToSequenceNode();
    // A copy as text, so later changes to the first object can't alter what the second one is
    // compared with.
    const auto tree = placedNodes(*first->sequenceNode);
    first->sequenceNodeToMusicSequence();
    first->saveToFile(url("b.mid"));

    auto second = MIDISequence16::make();
    second->loadFromFile(url("b.mid"));
    second->musicSequenceToSequenceNode();
    // Nodes are compared together with their track, so an event that was duplicated or moved on
    // the way through the second file shows up.
    EXPECT_EQ(placedNodes(*second->sequenceNode), tree);

    // And once settled, writing and saving again gives the same file.
    second->sequenceNodeToMusicSequence();
    // The second object was loaded from b.mid, so c.mid is one more round of loading, writing and
    // saving. a.mid stays out of the byte comparison, since it was saved from created events and
    // not from a loaded tree.
    second->saveToFile(url("c.mid"));
    auto bytes = [this](const char* name) {
        // Binary mode and stream buffer iterators deliver every byte unchanged; formatted reading
        // would skip bytes that happen to be whitespace.
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes("c.mid"), bytes("b.mid"));
}

}  // namespace
