// Phrases, chord phrases and the arranger reading and writing standard MIDI files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIChordPhrase.h"
#include "shared/arrangement/MIDIPhraseArranger.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/SequenceNode.h"
#include "shared/midi/TrackNode.h"
#include "support/SmfBuilder.h"

namespace zq {
namespace {

using test::Bytes;
using test::SmfBuilder;

constexpr int kTicks = 480;  // per beat

// One timed event of a fixture track, at a beat position.
struct At {
    double beat;
    Bytes bytes;
};

// A track chunk's events from beat-positioned events (sorted here, stable).
Bytes trackEvents(std::vector<At> events) {
    // A file stores the distance to the previous event, so events must be in time order; otherwise
    // the unsigned tick - last would wrap around. Being stable, the sort lets events at the same
    // beat keep the order in which the test lists them.
    std::stable_sort(events.begin(), events.end(), [](const At& a, const At& b) { return a.beat < b.beat; });
    Bytes out;
    std::uint32_t last = 0;
    for (const At& e : events) {
        // Adding 0.5 rounds to the nearest tick, so a product that lands just below a whole number
        // is not cut down by one. Events at beats 0.5 and 1.0 become ticks 240 and 480, stored as
        // two steps of 240.
        const auto tick = static_cast<std::uint32_t>(e.beat * kTicks + 0.5);
        const Bytes d = test::vlq(tick - last);
        out.insert(out.end(), d.begin(), d.end());
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
        last = tick;
    }
    return out;
}

// A note as an on and an off event.
std::vector<At> noteOnOff(double beat, double length, int channel, int number, int velocity = 100) {
    const auto ch = static_cast<std::uint8_t>(channel);
    const auto n = static_cast<std::uint8_t>(number);
    // The low four bits of the status byte are the channel: channel 3 gives 0x93 for the start and
    // 0x83 for the end. The release velocity 0x40 is the 64 that shows up as value2 in the
    // expected note records.
    return {{beat, {static_cast<std::uint8_t>(0x90 | ch), n, static_cast<std::uint8_t>(velocity)}},
            {beat + length, {static_cast<std::uint8_t>(0x80 | ch), n, 0x40}}};
}

// A marker meta event.
Bytes marker(const std::string& text) {
    // The length is written as one byte, while the format uses a variable-length number, so the
    // text may have at most 127 bytes.
    return test::cat({{0xFF, 0x06, static_cast<std::uint8_t>(text.size())}, test::text(text)});
}

// The order of the parts matters only for events at the same beat, since trackEvents sorts the
// rest.
std::vector<At> join(std::initializer_list<std::vector<At>> parts) {
    std::vector<At> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A format-1 file: an empty conductor track and one track with the events.
Bytes smf(const std::vector<At>& events) {
    // The track count in the header has to match the two track calls that follow.
    return SmfBuilder().header(1, 2, kTicks).track({}).track(trackEvents(events)).bytes();
}

// A plain copy of a phrase event's fields. The lists hold pointers, so comparing them directly
// would compare identity and not content. The small integer fields are widened to int, which also
// makes them print as numbers instead of characters.
struct Record {
    std::int64_t id, type;
    int channel, number;
    double position, duration;
    int value, value2;
    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{id " << r.id << " type " << r.type << " ch " << r.channel << " n " << r.number << " at " << r.position
              << " dur " << r.duration << " v " << r.value << "/" << r.value2 << "}";
}

std::vector<Record> records(const PhraseEventList& list) {
    std::vector<Record> out;
    for (const auto& e : list)
        out.push_back({e->id, e->type, e->channel, e->number, e->position, e->duration, e->value, e->value2});
    return out;
}

class PhraseFiles : public ::testing::Test {
protected:
    // Tests of one process share this path, but each creates the folder and removes it again, so
    // no file carries over to the next test.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq_phrase_" + std::to_string(::getpid()));
    fnd::LogCapture log;

    PhraseFiles() {
        fnd::MainQueue::drain();
        std::filesystem::create_directories(dir);
    }
    ~PhraseFiles() override {
        // Queued blocks run while the log member still exists, and before the folder is removed.
        fnd::MainQueue::drain();
        std::filesystem::remove_all(dir);
    }
    fnd::URL write(const std::string& name, const Bytes& bytes) {
        auto path = dir / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its URL is handed out. Writing to the same name again replaces
        // the content.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return url(name);
    }
    // Only builds the address; nothing has to exist there, and the tests for missing files rely on
    // that.
    fnd::URL url(const std::string& name) const { return fnd::URL::fileURL((dir / name).string()); }
    // The log after the lines posted to the main queue have run.
    std::string text() {
        fnd::MainQueue::drain();
        return log.text();
    }
};

// Notes on channel 3 and controllers on channels 5 and 6; a note past beat 16, one ending past
// it, one starting exactly on it, and a duplicate.
Bytes mixedFixture() {
    // Beat 16 is the limit that matters here. The note at 16.5 and the controller at 17.0 lie past
    // it and give no records when loaded, whereas the note exactly on 16.0 still does.
    return smf(join({noteOnOff(0.0, 1.0, 3, 60, 90),
                     {{0.5, {0xB5, 7, 90}}},
                     noteOnOff(1.0, 0.5, 3, 62),
                     {{2.0, {0xB6, 10, 64}}},
                     noteOnOff(15.5, 2.0, 3, 64),
                     noteOnOff(16.0, 1.0, 3, 65),
                     noteOnOff(16.5, 1.0, 3, 67),
                     {{17.0, {0xB5, 7, 1}}}}));
}

TEST_F(PhraseFiles, LoadTurnsAFileIntoSortedRecords) {
    auto phrase = std::make_shared<MIDIPhrase>();
    // The file's notes are on channel 3, so the 9 in the records shows that notes take the
    // phrase's channel. Controllers keep theirs, 5 and 6.
    phrase->channel = 9;
    const fnd::URL file = write("mixed.mid", mixedFixture());
    phrase->loadPhrase(file);

    // Channels are read as tracks, track by track: the notes (channel 3) get their ids before the
    // controllers (channels 5 and 6).
    const std::vector<Record> expected = {
        {0, 1, 9, 60, 0.0, 1.0, 90, 64},   {4, 3, 5, 7, 0.5, 0.0, 90, 0},    {0, 2, 9, 60, 1.0, 1.0, 90, 64},
        {1, 1, 9, 62, 1.0, 0.5, 100, 64},  {1, 2, 9, 62, 1.5, 0.5, 100, 64}, {5, 3, 6, 10, 2.0, 0.0, 64, 0},
        {2, 1, 9, 64, 15.5, 2.0, 100, 64}, {2, 2, 9, 64, 16.0, 2.0, 100, 64}, {3, 1, 9, 65, 16.0, 1.0, 100, 64},
        {3, 2, 9, 65, 16.0, 1.0, 100, 64},
    };
    // A note gives two records with one id: type 1 at its start and type 2 at its end, both
    // carrying the duration. Ends are limited to beat 16: the note at 15.5 with length 2.0 would
    // end at 17.5 but gets its end record at 16.0, with the duration still 2.0.
    EXPECT_EQ(records(phrase->events), expected);
    // This is the next free id: four notes took 0 to 3 and two controllers 4 and 5. Events past
    // the limit use up none.
    EXPECT_EQ(phrase->currentID, 6);
    // The latest event is at 17.0, and the length is cut to 16.
    EXPECT_EQ(phrase->currentLength, 16);
    ASSERT_TRUE(phrase->currentURL.has_value());
    EXPECT_EQ(*phrase->currentURL, file);
    ASSERT_NE(phrase->sequence, nullptr);
    // The sequence keeps the phrase as its listener without owning it.
    EXPECT_EQ(phrase->sequence->delegate.lock().get(), static_cast<SequenceFoundDelegate*>(phrase.get()));
    // The latest event is the controller at 17.0 (a note counts by its start).
    EXPECT_TRUE(log.contains("MIDIPhrase: Sequence length is: 17.0\n")) << log.text();
    // The phrase holds the sequence by a shared pointer. If the sequence held the phrase the same
    // way, the two would keep each other alive and the reset would not free the phrase.
    std::weak_ptr<MIDIPhrase> gone = phrase;
    phrase.reset();
    EXPECT_TRUE(gone.expired());
}

TEST_F(PhraseFiles, DuplicateNoteInAFileIsReportedOnce) {
    MIDIPhrase phrase;  // not owned by a shared pointer: it listens only while it reads
    // The first two notes share position and key but differ in channel and length, and still count
    // as duplicates. One of them is dropped, which leaves two notes: four records and two ids.
    phrase.loadPhrase(write("dup.mid", smf(join({noteOnOff(2.0, 1.0, 0, 60), noteOnOff(2.0, 0.5, 1, 60),
                                                    noteOnOff(2.0, 1.0, 0, 61)}))));
    EXPECT_EQ(phrase.events.size(), 4u);
    EXPECT_EQ(phrase.currentID, 2);
    EXPECT_TRUE(log.contains("Warning: Duplicated note event (60) at position 2.0.\n")) << log.text();
    // A phrase on the stack has no shared owner that a weak pointer could follow, so nothing may
    // be left registered once loading is done.
    EXPECT_TRUE(phrase.sequence->delegate.expired());
}

// The printed line has the raw position of the latest event, while currentLength is rounded up and
// then limited: 7.2 becomes 8, 40.0 becomes 16, and a file without events stays at 0.
TEST_F(PhraseFiles, LengthIsTheLatestEventRoundedUpAndLimited) {
    struct Case {
        const char* name;
        std::vector<At> events;
        std::int64_t length;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"latest at 7.2", join({noteOnOff(0.0, 1.0, 0, 60), {{7.2, {0xB0, 1, 2}}}}), 8, "MIDIPhrase: Sequence length is: 7.2\n"},
        {"latest at 40", join({noteOnOff(0.0, 1.0, 0, 60), {{40.0, {0xB0, 1, 2}}}}), 16, "MIDIPhrase: Sequence length is: 40.0\n"},
        {"no events", {}, 0, "MIDIPhrase: Sequence length is: 0.0\n"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a line printed for an earlier case cannot satisfy the check.
        log.clear();
        MIDIPhrase phrase;
        phrase.loadPhrase(write("length.mid", smf(c.events)));
        EXPECT_EQ(phrase.currentLength, c.length) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
    }
}

TEST_F(PhraseFiles, MarkersArePrintedAndMakeNoRecord) {
    MIDIPhrase phrase;
    phrase.loadPhrase(write("marker.mid", smf(join({{{2.5, marker("verse")}}, noteOnOff(0.0, 1.0, 0, 60)}))));
    // Both records and the single id come from the note. The marker just prints its position; its
    // text does not appear in the line.
    EXPECT_EQ(phrase.events.size(), 2u);
    EXPECT_EQ(phrase.currentID, 1);
    EXPECT_TRUE(log.contains("marker: 2.5\n")) << log.text();
}

TEST_F(PhraseFiles, MissingFileChangesNothing) {
    auto phrase = std::make_shared<MIDIPhrase>();
    const fnd::URL first = write("first.mid", mixedFixture());
    phrase->loadPhrase(first);
    const auto before = records(phrase->events);
    // Kept to compare the pointer later: the phrase must still hold the very same sequence object,
    // not an equal one loaded again.
    const auto sequence = phrase->sequence;
    log.clear();
    phrase->loadPhrase(url("missing.mid"));
    phrase->loadPhrase(fnd::URL());
    // The whole log is compared, so each of the two calls prints exactly one line. The empty URL
    // is treated like a path without a file.
    EXPECT_EQ(text(), "MIDIPhrase: Error: The pattern file does not exist.\n"
                      "MIDIPhrase: Error: The pattern file does not exist.\n");
    EXPECT_EQ(records(phrase->events), before);
    EXPECT_EQ(phrase->sequence, sequence);
    EXPECT_EQ(*phrase->currentURL, first);
    EXPECT_EQ(phrase->currentID, 6);
    EXPECT_EQ(phrase->currentLength, 16);
}

// Unlike a missing file, a file that exists but cannot be parsed does replace the phrase's state:
// records, id and length are reset, and the URL already names the new file. The third case stops
// after the key of a note on, before its velocity.
TEST_F(PhraseFiles, UnreadableFileLeavesAnEmptyPhrase) {
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"empty", {}},
        {"text", test::text("this is not a MIDI file")},
        {"truncated track", SmfBuilder().header(0, 1, kTicks).chunk("MTrk", {0x00, 0x90, 0x3C}, 4000).bytes()},
    };
    for (const auto& [name, bytes] : bad) {
        MIDIPhrase phrase;
        // A good file is loaded first, so that the empty list further down proves the old records
        // were dropped and were not merely absent from the start.
        phrase.loadPhrase(write("old.mid", mixedFixture()));
        log.clear();
        const fnd::URL file = write("bad.mid", bytes);
        phrase.loadPhrase(file);
        // The load error of the sequence may still be waiting in the main queue, so the log is
        // read through text(), which drains it first.
        const std::string all = text();
        EXPECT_TRUE(phrase.events.empty()) << name;
        EXPECT_EQ(phrase.currentID, 0) << name;
        EXPECT_EQ(phrase.currentLength, 0) << name;
        EXPECT_EQ(*phrase.currentURL, file) << name;
        EXPECT_NE(all.find("MIDIPhrase: Sequence length is: 0.0\n"), std::string::npos) << name;
        EXPECT_NE(all.find("Die MIDI Datei konnte nicht geladen werden."), std::string::npos) << name << "\n" << all;
    }
}

TEST_F(PhraseFiles, SaveWritesTheSequenceAsLoaded) {
    MIDIPhrase phrase;
    phrase.savePhrase(url("never.mid"));  // nothing loaded: nothing written
    EXPECT_FALSE(std::filesystem::exists(dir / "never.mid"));

    phrase.channel = 2;
    phrase.loadPhrase(write("in.mid", mixedFixture()));
    const auto loaded = records(phrase.events);
    phrase.events.clear();  // the records are not what is written
    phrase.savePhrase(url("out.mid"));
    ASSERT_TRUE(std::filesystem::exists(dir / "out.mid"));

    MIDIPhrase again;
    // Notes take the channel of the phrase that loads them, so both phrases need the same one for
    // their records to be equal.
    again.channel = 2;
    again.loadPhrase(url("out.mid"));
    EXPECT_EQ(records(again.events), loaded);
    EXPECT_EQ(again.currentLength, 16);
    // The sequence's error lines contain this word, so its absence means that loading and saving
    // reported no error.
    EXPECT_EQ(text().find("Fehler"), std::string::npos) << text();
}

TEST_F(PhraseFiles, SaveFailureIsLoggedAndWritesNothing) {
    MIDIPhrase phrase;
    phrase.loadPhrase(write("in.mid", mixedFixture()));
    log.clear();
    phrase.savePhrase(url("no/such/folder/out.mid"));
    const std::string all = text();
    // rfind with start position 0 tests for a prefix: the error has to be the first thing in the
    // log since it was cleared. The number behind the colon is left open.
    EXPECT_EQ(all.rfind("MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : ", 0), 0u) << all;
    // Saving does not create missing parent folders, so not even the first one may appear.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(PhraseFiles, ChordPhraseFindsItsChordsInAFile) {
    auto master = std::make_shared<MIDIChordPhrase>();
    // Set before loading, because the chords are searched for as part of loadPhrase.
    master->isMasterTrack = true;
    master->loadPhrase(write("chords.mid", smf(join({noteOnOff(0.0, 4.0, 0, 60), noteOnOff(0.0, 4.0, 0, 64),
                                                      noteOnOff(0.0, 4.0, 0, 67), noteOnOff(8.0, 4.0, 0, 55),
                                                      noteOnOff(8.0, 4.0, 0, 59), noteOnOff(8.0, 4.0, 0, 62)}))));
    ASSERT_EQ(master->chords().size(), 2u);
    EXPECT_TRUE(log.contains("0 : C Major at 0.0 (1.0)\n1 : G Major at 8.0 (3.0)\n")) << log.text();
    // The chord tones are placed from this base: the file's C at 60 becomes 48 in events1.
    EXPECT_EQ(master->baseC, 48);
    // Two chords of three tones each, chord after chord, so index 3 is the first tone of the
    // second chord.
    ASSERT_EQ(master->events1.size(), 6u);
    EXPECT_EQ(master->events1[0]->number, 48);
    // A chord lasts until just before the next one at beat 8, whatever its length in the file,
    // where these notes end after 4 beats.
    EXPECT_EQ(master->events1[0]->duration, 8.0 - 0.0001);
    EXPECT_EQ(master->events1[3]->position, 8.0);

    // A missing file keeps the records and finds the same chords again.
    log.clear();
    master->loadPhrase(url("missing.mid"));
    // The error comes first and the chord search still runs after it. events1 stays at six
    // entries, so it is rebuilt and not appended to.
    EXPECT_EQ(log.lines().front(), "MIDIPhrase: Error: The pattern file does not exist.");
    EXPECT_TRUE(log.contains("MIDIChordPhrase: Following chord sequence (reduced) was detected: \n")) << log.text();
    EXPECT_EQ(master->chords().size(), 2u);
    EXPECT_EQ(master->events1.size(), 6u);
}

// Every note of a saved file, as (position, channel, number, velocity, length).
using Note = std::tuple<double, int, int, int, double>;
// Reads the file through the sequence class and not through a phrase, so the limit at beat 16 and
// the removal of duplicates cannot hide anything that was written. otherEvents is an output: it is
// reset here and counts events that are neither notes nor meta events.
std::vector<Note> notesOf(const fnd::URL& file, std::size_t& otherEvents) {
    auto s = MIDISequence16::make();
    s->loadFromFile(file);
    // Fills the node tree from the platform sequence, so it has to follow the load and come before
    // the tracks are read.
    s->musicSequenceToSequenceNode();
    std::vector<Note> out;
    otherEvents = 0;
    for (const auto& track : s->sequenceNode->tracks)
        for (const auto& e : track->events) {
            if (auto n = std::dynamic_pointer_cast<MidiNoteEvent>(e))
                out.emplace_back(n->position, n->channel, n->number, n->velocity, static_cast<double>(n->duration));
            else if (!std::dynamic_pointer_cast<MetaEvent>(e))
                ++otherEvents;
        }
    // Tuples sort by position, then channel, then key, so the track an event came from does not
    // affect the comparison.
    std::sort(out.begin(), out.end());
    return out;
}

class ArrangerFiles : public PhraseFiles {
protected:
    MIDIPhraseArranger arranger;

    // The channels in the chord and pad files do not decide the output. The pad notes are written
    // on channel 0 here but come out on 13, the channel of the pad track.
    void loadTracks() {
        // C major at beat 0, G major at beat 8 on the chord track.
        arranger.chordTrack->loadPhrase(write("chord.mid", smf(join({noteOnOff(0.0, 4.0, 0, 60), noteOnOff(0.0, 4.0, 0, 64),
                                                                      noteOnOff(0.0, 4.0, 0, 67), noteOnOff(8.0, 4.0, 0, 67),
                                                                      noteOnOff(8.0, 4.0, 0, 71), noteOnOff(8.0, 4.0, 0, 74)}))));
        // A minor at beat 1 on the pad track, played for two beats.
        arranger.padTrack->loadPhrase(write("pad.mid", smf(join({noteOnOff(1.0, 2.0, 0, 57), noteOnOff(1.0, 2.0, 0, 60),
                                                                  noteOnOff(1.0, 2.0, 0, 64)}))));
        // A kick at 1.5 (velocity 90) and a controller at 2.0 on the drum track.
        arranger.drumTrack->loadPhrase(write("drum.mid", smf(join({noteOnOff(1.5, 0.5, 9, 36, 90), {{2.0, {0xB9, 7, 99}}}}))));
    }
};

TEST_F(ArrangerFiles, MixedListFromFilesInRenderForm) {
    loadTracks();
    // Ten notes give 20 entries and the controller one more, 21 in all.
    const auto out = arranger.phraseEventsToAUMIDIEvents();
    // Chord track: 3 + 3 tones; pad: 3 tones moved onto C major; drum: a note and a controller.
    // Every note gives an on and an off.
    ASSERT_EQ(out.size(), 2u * (6 + 3 + 1) + 1);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].eventSampleTime, out[i].eventSampleTime);

    std::vector<std::tuple<std::int64_t, int, int, int>> head;
    // Sample times run at 24000 per beat: beat 1.5 is 36000 and beat 3 is 72000. The first data
    // byte is status and channel, so 0x9D is a note on for channel 13. Note ends are sent as a
    // note on with velocity 0, not as 0x80.
    for (const auto& e : out) head.emplace_back(e.eventSampleTime, e.data[0], e.data[1], e.data[2]);
    const std::vector<std::tuple<std::int64_t, int, int, int>> first = {
        {0, 0x90, 60, 100},     {0, 0x90, 64, 100},     {0, 0x90, 67, 100},      // chord track, C major
        {24000, 0x9D, 48, 100}, {24000, 0x9D, 52, 100}, {24000, 0x9D, 60, 100},  // pad: A minor onto C major
        {36000, 0x99, 36, 90},                                                     // kick
        {48000, 0x99, 36, 0},   {48000, 0xB9, 7, 99},                              // kick off, controller
        {72000, 0x9D, 48, 0},   {72000, 0x9D, 52, 0},   {72000, 0x9D, 60, 0},      // pad ends after two beats
    };
    // Has to stop the test when the list is too short, because the range built next would
    // otherwise run past its end.
    ASSERT_GE(head.size(), first.size());
    // Only the first twelve entries are compared, up to the end of the pad chord at beat 3. Later
    // ones are covered by the size and the order checks.
    EXPECT_EQ(std::vector(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
    // The chord records in the mix come first at beat 0 and are shared with the chord track.
    EXPECT_EQ(arranger.mixedEvents().front(), arranger.chordTrack->events1.front());
}

// The render form needs two entries per note, a file note just one: the start record already
// carries the duration, so end records are skipped when saving.
TEST_F(ArrangerFiles, SaveWritesOneNotePerStartRecord) {
    loadTracks();
    arranger.save(url("mix.mid"));
    ASSERT_TRUE(std::filesystem::exists(dir / "mix.mid"));
    ASSERT_NE(arranger.savedSequence(), nullptr);
    std::size_t others = 0;
    const auto notes = notesOf(url("mix.mid"), others);
    const double first = 8.0 - 0.0001;  // until the next chord
    const double rest = 8.0 - 0.0001;   // until beat 16
    // The chord track's tones are regenerated from the detected chords. The D that the file has at
    // 74 is therefore saved as 62, an octave lower, and the chord lengths are 7.9999 beats instead
    // of 4. The kick keeps its key and length.
    std::vector<Note> expected = {
        {0.0, 0, 60, 100, first}, {0.0, 0, 64, 100, first}, {0.0, 0, 67, 100, first},
        {1.0, 13, 48, 100, 2.0},  {1.0, 13, 52, 100, 2.0},  {1.0, 13, 60, 100, 2.0},
        {1.5, 9, 36, 90, 0.5},    {8.0, 0, 67, 100, rest},  {8.0, 0, 71, 100, rest},
        {8.0, 0, 62, 100, rest},  // G major from C4: the fifth of the chord's rule lies below
    };
    // notesOf returns its notes sorted, so the expected list needs the same order before the two
    // are compared index by index.
    std::sort(expected.begin(), expected.end());
    // Stops on a size mismatch, so the loop cannot index past the shorter list.
    ASSERT_EQ(notes.size(), expected.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_DOUBLE_EQ(std::get<0>(notes[i]), std::get<0>(expected[i])) << i;
        EXPECT_EQ(std::get<1>(notes[i]), std::get<1>(expected[i])) << i;
        EXPECT_EQ(std::get<2>(notes[i]), std::get<2>(expected[i])) << i;
        EXPECT_EQ(std::get<3>(notes[i]), std::get<3>(expected[i])) << i;
        // Lengths get a tolerance of one tick, about 0.002 beats. At 480 ticks per beat, 7.9999
        // beats would be 3839.952 ticks, and a file stores whole ticks only.
        EXPECT_NEAR(std::get<4>(notes[i]), std::get<4>(expected[i]), 1.0 / kTicks) << i;
    }
    EXPECT_EQ(others, 1u);  // the drum controller; no separate note ends
}

TEST_F(ArrangerFiles, SaveWritesEveryRecordKind) {
    // Puts a record straight into the drum track without loading a file, which allows kinds and
    // values that loading need not produce.
    auto add = [&](std::int64_t type, int number, int value, double at) {
        auto r = std::make_shared<PhraseEvent>();
        r->type = type;
        r->channel = 9;
        r->number = static_cast<std::uint8_t>(number);
        r->value = static_cast<std::uint8_t>(value);
        r->position = at;
        arranger.drumTrack->events.push_back(r);
    };
    // The number field holds the program, 5. The 100 in value must not turn up in the file, and
    // the same goes for the channel pressure below, where 33 is the pressure.
    add(PhraseEvent::ProgramChange, 5, 100, 0.0);
    // A pitch bend uses both fields: number is the high part, 64, and value the low part, 3.
    add(PhraseEvent::PitchBend, 64, 3, 1.0);
    add(PhraseEvent::ChannelPressure, 33, 100, 2.0);
    // An end record without a start writes nothing, and neither does the unknown type 99 after it.
    add(PhraseEvent::NoteEnd, 60, 0, 3.0);
    add(99, 1, 1, 3.0);
    arranger.save(url("kinds.mid"));
    auto s = MIDISequence16::make();
    s->loadFromFile(url("kinds.mid"));
    s->musicSequenceToSequenceNode();
    std::vector<std::tuple<double, int, int>> found;
    for (const auto& track : s->sequenceNode->tracks)
        for (const auto& e : track->events) {
            // The status bytes in these tuples are fixed labels that tell the kinds apart; they
            // are not read from the file.
            if (auto p = std::dynamic_pointer_cast<MidiProgramChangeEvent>(e)) found.emplace_back(p->position, 0xC9, p->value);
            // Both halves of the bend are packed into one number: 64 * 1000 + 3 = 64003. A 7-bit
            // low part stays below 1000, so the halves cannot mix.
            if (auto b = std::dynamic_pointer_cast<MidiPitchBendEvent>(e))
                found.emplace_back(b->position, 0xE9, b->bend->msb * 1000 + b->bend->lsb);
            if (auto c = std::dynamic_pointer_cast<MidiChannelPressureEvent>(e)) found.emplace_back(c->position, 0xD9, c->value);
            // Guards against the lone end record coming back as a note.
            EXPECT_EQ(std::dynamic_pointer_cast<MidiNoteEvent>(e), nullptr);
        }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::tuple<double, int, int>>{{0.0, 0xC9, 5}, {1.0, 0xE9, 64003}, {2.0, 0xD9, 33}}));
}

TEST_F(ArrangerFiles, SaveFailureIsLogged) {
    loadTracks();
    // Drops the lines printed while the tracks were loaded, so the error has to come from the
    // save. Unlike in the phrase's own save test, it may stand anywhere in the log.
    log.clear();
    arranger.save(url("missing/folder/mix.mid"));
    EXPECT_NE(text().find("MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : "), std::string::npos)
        << text();
}

TEST_F(ArrangerFiles, LoadTrackLoadsNothing) {
    // A valid file that really exists, so empty tracks afterwards cannot be put down to a failed
    // read.
    const fnd::URL file = write("chord.mid", smf(noteOnOff(0.0, 1.0, 0, 60)));
    for (std::int64_t t = 0; t < 6; ++t) arranger.loadTrack(t, file);
    EXPECT_TRUE(arranger.chordTrack->events.empty());
    EXPECT_TRUE(arranger.drumTrack->events.empty());
    EXPECT_FALSE(arranger.chordTrack->currentURL.has_value());
}

}  // namespace
}  // namespace zq
